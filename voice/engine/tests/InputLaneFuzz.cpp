// Input: two selector bytes, then a device database payload from outside. The input-device
// record read out of it (channels, switches, delay, band gains, scaling words) opens an input
// lane, which then captures a few blocks while played audio comes back as its echo reference.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "voice/engine/device_db.h"
#include "voice/engine/engine.h"

namespace {

// Channels are laid out one after another in a single buffer, and channel c starts at c * frames:
// with 160 frames, channel 1 begins at sample 160. The buffer lives only until the call returns.
int Push(cdsp_engine* engine, int32_t lane, uint32_t frames, uint32_t channels, float value, bool echo) {
  std::vector<float> samples(size_t{frames} * channels, value);
  std::vector<void*> ptrs(channels);
  for (uint32_t c = 0; c < channels; ++c) ptrs[c] = samples.data() + size_t{c} * frames;
  const cdsp_channel_buffers chunk{channels, 1, CDSP_SAMPLE_FLOAT32, ptrs.data()};
  return echo ? cdsp_output_lane_push_echo(engine, lane, &chunk, frames, cdsp_time{0})
              : cdsp_process_input(engine, lane, &chunk, frames, cdsp_time{0});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t type = data[0] % 10;
  static const uint32_t kRates[] = {8000, 16000, 32000, 44100, 48000};
  const uint32_t device_rate = kRates[data[1] % 5];
  auto payload = std::make_unique<uint8_t[]>(size);
  std::memcpy(payload.get(), data + 2, size - 2);
  // The zero sits just past the length given to verification; an input of 2 bytes leaves an empty
  // payload with the zero at index 0.
  payload[size - 2] = 0;
  if (cdsp_verify_database(payload.get(), size - 2) != 0) return 0;
  const cdsp_device_key key{"d", "h", 1, 1151, 292, 0, "Linux", "6", 0, 0, type, 0};
  cdsp_input_device_info* info = nullptr;
  cdsp_get_input_device_info(&key, &info, payload.get());

  cdsp_config config{};
  config.max_input_lanes = 1;
  config.max_output_lanes = 1;
  config.max_conferences = 1;
  config.block_ms = 20;
  cdsp_engine* engine = nullptr;
  // A payload can pass verification and still yield no record for this key; the engine is then
  // never started, but the free below still runs.
  if (info && cdsp_init(&engine, &config) == 0) {
    int32_t out = -1, in = -1;
    if (cdsp_open_output_lane(engine, &out, device_rate, 0, 5, nullptr) == 0) {
      cdsp_open_echo_reference(engine, out, 1, device_rate);
      cdsp_set_primary_output_lane(engine, out);
    }
    if (cdsp_open_input_lane(engine, &in, device_rate, type, info) == 0) {
      cdsp_set_primary_input_lane(engine, in);
      const uint32_t channels = info->channels ? info->channels : 1;
      const uint32_t chunk = device_rate / 100;
      // Each chunk is 10 ms, 441 frames at 44100 Hz, so the eight rounds make 80 ms, or four
      // engine blocks.
      for (int b = 0; b < 8; ++b) {
        // The echo goes in before the microphone chunk of the same round. If the output lane did
        // not open, out is still -1 here.
        Push(engine, out, chunk, 1, 0.2f, true);
        // The record's channel count comes from the input, so the cap at 7 bounds the allocation
        // in Push.
        Push(engine, in, chunk, channels > 7 ? 7 : channels, 0.05f * float(b), false);
      }
      cdsp_close_input_lane(engine, in);
    }
    if (out >= 0) {
      cdsp_close_echo_reference(engine, out);
      cdsp_close_output_lane(engine, out);
    }
    cdsp_shutdown(engine);
  }
  cdsp_free_input_device_info(&info);
  return 0;
}
