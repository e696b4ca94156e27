// The receive path of conferences of every codec family: each record of the input is a packet
// (conference, payload bytes, sequence, time stamp, marker and arrival step) pushed from the
// network, or a downlink block that plays what was received through a lane's decoders. Every
// pushed packet must come back exactly once, and the decoders play only finite samples.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "voice/engine/conference.h"
#include "voice/engine/decpool.h"
#include "voice/engine/engine.h"
#include "voice/engine/output_decoder.h"
#include "voice/engine/stream.h"

namespace {

struct Packet {
  std::vector<uint8_t> bytes;
  uint32_t releases = 0;
};

struct Network {
  std::vector<Packet*> packets;
  static void Release(void*, void* packet) {
    if (static_cast<Packet*>(packet)->releases++) std::abort();
  }
  static const uint8_t* Data(void*, void* packet) {
    auto* p = static_cast<Packet*>(packet);
    return p->bytes.empty() ? nullptr : p->bytes.data();
  }
};

struct Clock {
  uint32_t now = 0xFFF00000u;  // the clock wraps during a long input
  static cdsp_time Read(void* context) { return cdsp_time{static_cast<Clock*>(context)->now}; }
};

struct Lane {
  decoder_set* set = nullptr;
  // The mono plane and the three planes a transform frame decodes into.
  float planes[4][640];
  static void Render(void* lane, uint32_t conference, pspace* frame, float, float* mix) {
    auto* self = static_cast<Lane*>(lane);
    void* d = output_decoder_find(self->set, conference, 0, frame, nullptr);
    if (!d) return;
    float* planes[kDecpoolPlanes] = {self->planes[0], self->planes[1], self->planes[2], self->planes[3], nullptr};
    // A plane the decoder leaves unwritten would show as not a number.
    for (float* plane : self->planes) std::fill(plane, plane + 640, std::numeric_limits<float>::quiet_NaN());
    decpool_decode(nullptr, static_cast<decpool*>(d), frame, planes, nullptr, nullptr);
    // Whatever arrived, the decoders play numbers.
    for (const float* plane : self->planes)
      for (uint32_t i = 0; i < 640; ++i)
        if (!std::isfinite(plane[i])) std::abort();
    for (uint32_t i = 0; i < 640; ++i) mix[i] += self->planes[0][i];
  }
  static void Add(void* lane, uint32_t, const float*, float) { output_decoder_sweep(static_cast<Lane*>(lane)->set); }
};

struct Opening {
  uint32_t codec, bitrate, standard_flag, switches;
};
// OVC3 with and without a receive side, an older OVC3 id, OVC2, G.711, G.722 and G.729B.
constexpr Opening kOpenings[] = {{15, 24000, 0, 5}, {15, 16000, 0, 4}, {2, 24000, 0, 1}, {4, 24000, 0, 1},
                                 {6, 64000, 1, 1},  {7, 64000, 1, 1},  {18, 8000, 0, 1}};
constexpr uint32_t kConferences = sizeof(kOpenings) / sizeof(kOpenings[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Network net;
  Clock clock;
  cdsp_config config{};
  config.max_input_lanes = 1;
  config.max_output_lanes = 1;
  config.max_conferences = kConferences;
  config.block_ms = 20;
  config.packet_release_fn = &Network::Release;
  config.packet_data_fn = &Network::Data;
  cdsp_engine* engine = nullptr;
  if (cdsp_init_with_clock(&engine, &config, cdsp_clock_source{&Clock::Read, &clock}) != 0) return 0;
  int32_t ids[kConferences];
  for (uint32_t i = 0; i < kConferences; ++i) {
    const Opening& o = kOpenings[i];
    const cdsp_conf_config cc{o.codec, o.bitrate, 48000, o.standard_flag};
    if (cdsp_conf_open(engine, &ids[i], &cc, nullptr, nullptr, o.switches, 0, 0, 1) != 0) std::abort();
    // The receive and play taps record what arrives; the packet tap's ring wraps.
    for (uint32_t tap : {0u, 1u, 2u, 3u, 5u}) cdsp_conf_start_audio_log(engine, ids[i], tap, 2);
  }
  Lane lane;
  const decoder_set_config dc{0, 32000, 16, 20, 24000, 48000, 8};
  if (output_decoder_create(&lane.set, &dc) != 0) std::abort();
  const cdsp_conf_renderer renderer{&Lane::Render, &Lane::Add, &lane};

  // Record: op, length, sequence (2), time-stamp step (2), arrival step, marker; then the bytes.
  size_t at = 0;
  uint32_t timestamp = 0;
  while (at + 8 <= size) {
    const uint8_t* r = data + at;
    at += 8;
    clock.now += uint32_t(r[6]) * 250;
    if (r[0] & 0x80) {
      cdsp_render_conferences(engine, &renderer, nullptr, cdsp_time{clock.now});
      continue;
    }
    const size_t length = r[1] <= size - at ? r[1] : size - at;
    auto* p = new Packet;
    p->bytes.assign(data + at, data + at + length);
    at += length;
    net.packets.push_back(p);
    timestamp += uint32_t(r[4] | r[5] << 8);
    const uint32_t arrival = (r[0] & 0x40) ? clock.now - uint32_t(r[6]) * 1000 : 0;
    cdsp_packet packet{p, uint32_t(length), arrival, arrival ? 1u : 0u, uint32_t(r[2] | r[3] << 8), timestamp,
                       uint32_t(r[7] & 1)};
    if (cdsp_conf_push_packet(engine, ids[r[0] % kConferences], &packet) != 0) std::abort();
  }
  for (int i = 0; i < 3; ++i) cdsp_render_conferences(engine, &renderer, nullptr, cdsp_time{clock.now += 20000});
  uint32_t stats[kConfStatsWords];
  for (int32_t id : ids) {
    cdsp_conf_get_stats(engine, id, stats);
    for (uint32_t tap : {0u, 1u, 5u}) {
      cdsp_stream stream;
      cdsp_stream_open_memory(&stream, "wb");
      cdsp_conf_write_audio_log(engine, id, tap, &stream);
      cdsp_stream_close(&stream);
    }
    cdsp_conf_close(engine, id);
  }
  output_decoder_destroy(&lane.set);
  cdsp_shutdown(engine);
  for (Packet* p : net.packets) {
    if (p->releases != 1) std::abort();
    delete p;
  }
  return 0;
}
