#include <gtest/gtest.h>

#include <sndfile.h>
#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tools/voicetables/test_talker.h"
#include "voice/engine/codec_table.h"
#include "voice/engine/conference.h"
#include "voice/engine/decpool.h"
#include "voice/engine/jbuf_stats.h"
#include "voice/engine/output_decoder.h"
#include "voice/engine/param_access.h"
#include "voice/engine/payload.h"
#include "voice/engine/tests/ConferenceFixture.h"
#include "voice/engine/translator.h"

namespace {

using cdsp_test::ConferenceFixture;
using cdsp_test::ProducedLog;
using cdsp_test::TestBlock;

enum Row : uint32_t {
  IN_MUTE = 1,
  IN_MUTED = 2,
  NET_CONCEALS = 8,
  LOG_EVENT = 10,
  DTMF_TONE_LEVEL = 12,
  DTMF_TONE_DURATION = 13,
  DTMF_PAUSE_DURATION = 14,
  MIN_PROBE_DURATION = 18,
  MAX_SILENCE_DURATION = 19,
  DOWNLINK_MIN_LATENCY = 20,
};

constexpr uint32_t kBlock = 640;

// The output lane as the tests need it: a decoder set, each conference's frames summed into
// mono, decoders without a frame this block rendered on to play their tail.
struct TestLane {
  TestLane() {
    const decoder_set_config config{0, 32000, 32, 20, 24000, 48000, 8};
    EXPECT_EQ(output_decoder_create(&set, &config), 0);
  }
  ~TestLane() { output_decoder_destroy(&set); }

  void Decode(void* d, pspace* frame, float* into) {
    float* planes[kDecpoolPlanes] = {plane.data(), nullptr, nullptr, nullptr, nullptr};
    float gain = 1.0f;
    decpool_decode(nullptr, static_cast<decpool*>(d), frame, planes, nullptr, &gain);
    for (uint32_t i = 0; i < kBlock; ++i) into[i] += plane[i] * gain;
  }
  static void RenderFrame(void* lane, uint32_t conference, pspace* frame, float, float* mix) {
    auto* self = static_cast<TestLane*>(lane);
    self->frames.push_back({frame->activity, pspace_port_gain(frame), frame->kind, conference,
                            uint32_t(self->out[conference].size() / kBlock)});
    if (void* d = output_decoder_find(self->set, conference, 0, frame, nullptr)) self->Decode(d, frame, mix);
  }
  static void AddBlock(void* lane, uint32_t conference, const float* mix, float gain) {
    auto* self = static_cast<TestLane*>(lane);
    std::vector<float> block(mix, mix + kBlock);
    uint32_t index = 0;
    while (void* d = output_decoder_next_of(self->set, conference, &index)) self->Decode(d, nullptr, block.data());
    output_decoder_sweep(self->set);
    for (float x : block) self->out[conference].push_back(x * gain);
  }
  cdsp_conf_renderer Renderer() { return {&RenderFrame, &AddBlock, this}; }

  struct Frame {
    int32_t activity;
    float gain;
    uint32_t kind;
    uint32_t conference;
    uint32_t block;  // the conference's downlink block
  };
  decoder_set* set = nullptr;
  std::vector<float> plane = std::vector<float>(kBlock);
  std::map<uint32_t, std::vector<float>> out;  // by conference
  std::vector<Frame> frames;
};

// Time samples at 32000 Hz into kind-2 values, as the capture chain hands them on.
struct Analyser {
  Analyser() {
    const pspace_translator_config config{3, kBlock, kBlock};
    EXPECT_EQ(pspace_translator_new(&t, &config), 0);
  }
  ~Analyser() { pspace_translator_free(&t); }
  void Run(const float* samples, std::vector<float>& values) {
    std::vector<float> spectrum(2 * kBlock);
    pspace_translator_analyse(t, samples, spectrum.data());
    for (uint32_t k = 0; k < kBlock; ++k) values[k] = spectrum[2 * k];
  }
  pspace_translator* t = nullptr;
};

class Conference : public ConferenceFixture {};

TEST_F(Conference, OpeningRefusesWhatItCannotRun) {
  struct Case {
    cdsp_conf_config config;
    uint32_t switches;
    uint32_t last;
    int expected;
  };
  const Case cases[] = {
      {{15, 24000, 24000, 0}, 5, 1, CDSP_ERR_CODEC_SETTINGS},  // the full band needs 48000
      {{15, 24000, 48000, 0}, 5, 1, CDSP_OK},
      {{3, 24000, 48000, 0}, 5, 1, CDSP_ERR_CODEC_SETTINGS},   // no such codec
      {{4, 24000, 48000, 1}, 5, 1, CDSP_ERR_CODEC_SETTINGS},   // OVC2 takes no standard flag
      {{6, 64000, 48000, 0}, 5, 1, CDSP_ERR_CODEC_SETTINGS},   // G.711 needs it
      {{6, 64000, 48000, 1}, 1, 1, CDSP_OK},
      {{12, 15200, 48000, 1}, 1, 1, CDSP_ERR_CODEC_SETTINGS},  // no iLBC coder here
      {{14, 13330, 48000, 1}, 1, 1, CDSP_ERR_CODEC_SETTINGS},  // 30 ms frames
      {{15, 24000, 48000, 0}, 1, 2, CDSP_ERR_CREATE},          // no tuning preset 2
      {{15, 24000, 48000, 0}, 1 | 8, 200, CDSP_OK},            // a fixed depth of 200 ms
  };
  for (const Case& c : cases) {
    int32_t id = -1;
    const int result = cdsp_conf_open(engine_, &id, &c.config, nullptr, nullptr, c.switches, 1, 1, c.last);
    EXPECT_EQ(result, c.expected) << "codec " << c.config.codec << " switches " << c.switches;
    if (result == CDSP_OK) cdsp_conf_close(engine_, id);
    else EXPECT_EQ(id, -1);
  }
  // Without the engine's packet callbacks nothing can be received.
  cdsp_config bare = cdsp_test::DeviceManagerConfig();
  cdsp_engine* engine = nullptr;
  ASSERT_EQ(cdsp_init_with_clock(&engine, &bare, clock_.source()), CDSP_OK);
  int32_t id = -1;
  const cdsp_conf_config config{15, 24000, 48000, 0};
  EXPECT_EQ(cdsp_conf_open(engine, &id, &config, nullptr, nullptr, 5, 1, 1, 1), CDSP_ERR_NO_PACKET_CALLBACKS);
  cdsp_shutdown(engine);
}

// A full pool refuses the next conference; the open ones keep sending and receiving.
TEST_F(Conference, ThirtyFirstConferenceFindsThePoolFull) {
  std::vector<ProducedLog> logs(30);
  std::vector<int32_t> ids(30);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Open(&ids[i], 15, 24000, 5, 0, &logs[i]), CDSP_OK);
  int32_t extra = -1;
  EXPECT_EQ(Open(&extra, 15, 24000), CDSP_ERR_POOL_FULL);
  TestBlock block;
  std::fill(block.values.begin(), block.values.end(), 0.01f);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Uplink(ids[i], block.Get(2), 3, 1), CDSP_OK);
    ASSERT_EQ(logs[i].packets.size(), 1u);
    ASSERT_EQ(Push(ids[(i + 1) % 30], logs[i].packets[0].bytes), CDSP_OK);
  }
  TestLane lane;
  const cdsp_conf_renderer renderer = lane.Renderer();
  for (int n = 0; n < 10; ++n) {
    clock_.now_us += 20000;
    cdsp_render_conferences(engine_, &renderer, nullptr, cdsp_time{clock_.now_us});
  }
  EXPECT_EQ(lane.frames.size(), 30u);
}

// Mute, discontinuous sending and the produced packets' time stamps and markers.
TEST_F(Conference, MuteEndsTheBurstAndTimeStampsCountBlocks) {
  ProducedLog log;
  int32_t id = -1;
  ASSERT_EQ(Open(&id, 15, 24000, 5, 0, &log), CDSP_OK);
  TestBlock block;
  std::fill(block.values.begin(), block.values.end(), 0.02f);
  uint32_t seq = 0, burst = 0, voice = 0, fec = 0;
  auto header = [&](size_t i) {
    const auto& b = log.packets[i].bytes;
    ASSERT_EQ(ovc_parse_payload_header(15, b.data(), uint32_t(b.size()), &seq, &burst, &voice, &fec), 0);
  };
  for (int n = 0; n < 3; ++n) ASSERT_EQ(Uplink(id, block.Get(2, 20000), 3, n == 0), CDSP_OK);
  ASSERT_EQ(log.packets.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log.packets[i].timestamp, 160 * i);
    EXPECT_EQ(log.packets[i].marker, i == 0 ? 1u : 0u);
  }
  EXPECT_LT(Get(id, 0), 0);  // IN_LEVEL follows the voiced blocks
  EXPECT_GT(Get(id, 0), -800);

  ASSERT_EQ(Set(id, IN_MUTE, 1), CDSP_OK);
  for (int n = 0; n < 5; ++n) ASSERT_EQ(Uplink(id, block.Get(2, 20000), 3), CDSP_OK);
  // The first muted block goes out as it was, without voice; then nothing.
  ASSERT_EQ(log.packets.size(), 4u);
  header(3);
  EXPECT_EQ(voice, 0u);
  EXPECT_EQ(log.packets[3].timestamp, 480u);
  EXPECT_EQ(Get(id, IN_MUTED), 1);
  EXPECT_EQ(Get(id, 0), -800);

  // Unmuting with voice starts a talk burst.
  ASSERT_EQ(Set(id, IN_MUTE, 0), CDSP_OK);
  ASSERT_EQ(Uplink(id, block.Get(2, 20000), 3), CDSP_OK);
  ASSERT_EQ(log.packets.size(), 5u);
  EXPECT_EQ(log.packets[4].marker, 1u);
  EXPECT_EQ(log.packets[4].timestamp, 8u * 160);

  // A standard codec sends every block; muted ones are silence.
  ProducedLog pcmu;
  int32_t std_id = -1;
  ASSERT_EQ(Open(&std_id, 6, 64000, 1, 1, &pcmu), CDSP_OK);
  ASSERT_EQ(Set(std_id, IN_MUTE, 1), CDSP_OK);
  for (int n = 0; n < 4; ++n) ASSERT_EQ(Uplink(std_id, block.Get(0), 0), CDSP_OK);
  ASSERT_EQ(pcmu.packets.size(), 4u);
  for (const auto& p : pcmu.packets) {
    ASSERT_EQ(p.bytes.size(), 160u);
    for (uint8_t b : p.bytes) ASSERT_LE(std::abs(ulaw_to_linear(b)), 8);
  }
}

// The capture path's voice-activity value sets the block's voice state: 0 and 1 none, 2 and 3
// voice, anything larger leaves the block's own state. Each case follows a voiced block, so
// the block is sent either way and its header tells its state.
TEST_F(Conference, VoiceActivityValuesMapToVoiceStates) {
  struct Case {
    uint32_t vad;
    int32_t block_activity;
    uint32_t voice;
  };
  const Case cases[] = {{0, 2, 0}, {1, 2, 0}, {2, 0, 1}, {3, 0, 1}, {4, 2, 1}, {4, 0, 0}};
  ProducedLog log;
  int32_t id = -1;
  ASSERT_EQ(Open(&id, 15, 24000, 5, 0, &log), CDSP_OK);
  TestBlock block;
  std::fill(block.values.begin(), block.values.end(), 0.02f);
  for (const Case& c : cases) {
    ASSERT_EQ(Uplink(id, block.Get(2), 3), CDSP_OK);
    const size_t before = log.packets.size();
    ASSERT_EQ(Uplink(id, block.Get(c.block_activity), c.vad), CDSP_OK);
    ASSERT_EQ(log.packets.size(), before + 1) << c.vad;
    uint32_t seq = 0, burst = 0, voice = 0, fec = 0;
    const auto& b = log.packets.back().bytes;
    ASSERT_EQ(ovc_parse_payload_header(15, b.data(), uint32_t(b.size()), &seq, &burst, &voice, &fec), 0);
    EXPECT_EQ(voice, c.voice) << "value " << c.vad << ", block state " << c.block_activity;
  }
}

// LOG_EVENT marks the blocks the capture path hands on from the block after it is taken up
// through the block at which a clearing write is taken up; the mark travels in the packets of
// the codecs whose elements carry it (types 2 and 5).
TEST_F(Conference, LogEventMarksTheBlocksWhileItIsSet) {
  for (const uint32_t codec : {2u, 9u}) {
    ProducedLog log;
    int32_t id = -1;
    ASSERT_EQ(Open(&id, codec, 24000, 5, 0, &log), CDSP_OK);
    const payload_reader_config rc{int(codec), 1, 20};
    payload_reader* reader = nullptr;
    ASSERT_EQ(payload_reader_new(&rc, &reader), 0);
    TestBlock block, frame;
    std::fill(block.values.begin(), block.values.end(), 0.02f);
    std::string marks;
    for (uint32_t n = 0; n < 10; ++n) {
      if (n == 3) ASSERT_EQ(Set(id, LOG_EVENT, 1), CDSP_OK);
      if (n == 6) ASSERT_EQ(Set(id, LOG_EVENT, 0), CDSP_OK);
      pspace* b = block.Get(2);
      cdsp_conf_mark_log_event(cdsp_test::ConfOf(engine_, id), b);
      ASSERT_EQ(Uplink(id, b, 3), CDSP_OK);
      ASSERT_EQ(log.packets.size(), n + 1);
      const auto& bytes = log.packets.back().bytes;
      payload_reader_load(reader, bytes.data(), uint32_t(bytes.size()));
      uint32_t word = 0;
      ASSERT_EQ(payload_reader_unpack(reader, frame.record, &word), 0);
      marks += pspace_has_tag(frame.record, PSPACE_TAG_LOG_EVENT) ? '1' : '0';
    }
    EXPECT_EQ(marks, "0000111000") << "codec " << codec;
    payload_reader_free(&reader);
    Close(id);
  }
}

// Which silent blocks of codec 15 go out for each probing setting, and a voiced burst's end.
TEST_F(Conference, ProbingBurstsFollowTheirSettings) {
  struct Case {
    int32_t probe_ms, silence_s;
    uint32_t blocks;
    std::vector<uint32_t> sent;
  };
  auto range = [](uint32_t first, uint32_t last, std::vector<uint32_t> more = {}) {
    std::vector<uint32_t> v;
    for (uint32_t i = first; i <= last; ++i) v.push_back(i);
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  std::vector<uint32_t> hour = range(0, 499);
  for (uint32_t i = 180500; i < 180505; ++i) hour.push_back(i);
  const Case cases[] = {
      {0, 0, 300, {}},
      {100, 0, 300, range(0, 4)},
      {100, 1, 120, range(0, 4, {55, 56, 57, 58, 59, 110, 111, 112, 113, 114})},
      {10000, 3600, 180505, hour},
      {0, 1, 300, {}},
  };
  TestBlock block;  // digital silence
  for (const Case& c : cases) {
    ProducedLog log;
    int32_t id = -1;
    ASSERT_EQ(Open(&id, 15, 24000, 5, 0, &log), CDSP_OK);
    ASSERT_EQ(Set(id, MIN_PROBE_DURATION, c.probe_ms), CDSP_OK);
    ASSERT_EQ(Set(id, MAX_SILENCE_DURATION, c.silence_s), CDSP_OK);
    std::vector<uint32_t> sent;
    for (uint32_t n = 0; n < c.blocks; ++n) {
      const size_t before = log.packets.size();
      ASSERT_EQ(Uplink(id, block.Get(0), 0), CDSP_OK);
      if (log.packets.size() != before) sent.push_back(n);
    }
    EXPECT_EQ(sent, c.sent) << c.probe_ms << " ms, " << c.silence_s << " s";
    Close(id);
  }

  ProducedLog log;
  int32_t id = -1;
  ASSERT_EQ(Open(&id, 15, 24000, 5, 0, &log), CDSP_OK);
  std::fill(block.values.begin(), block.values.end(), 0.02f);
  for (int n = 0; n < 10; ++n) ASSERT_EQ(Uplink(id, block.Get(2), 3, n == 0), CDSP_OK);
  std::fill(block.values.begin(), block.values.end(), 0.0f);
  for (int n = 0; n < 10; ++n) ASSERT_EQ(Uplink(id, block.Get(0), 0), CDSP_OK);
  ASSERT_EQ(log.packets.size(), 11u);
  uint32_t seq = 0, burst = 0, voice = 0, fec = 0;
  const auto& last = log.packets.back().bytes;
  ASSERT_EQ(ovc_parse_payload_header(15, last.data(), uint32_t(last.size()), &seq, &burst, &voice, &fec), 0);
  EXPECT_EQ(voice, 0u);
  EXPECT_EQ(seq, 10u);
}

TEST_F(Conference, DownlinkMinimumLatencyReadsBackWholeFrames) {
  int32_t id = -1;
  ASSERT_EQ(Open(&id, 15, 24000), CDSP_OK);
  ASSERT_EQ(Set(id, DOWNLINK_MIN_LATENCY, 50), CDSP_OK);
  EXPECT_EQ(Set(id, DOWNLINK_MIN_LATENCY, 1000), CDSP_ERR_VALUE);
  cdsp_render_conferences(engine_, nullptr, nullptr, cdsp_time{clock_.now_us});
  EXPECT_EQ(Get(id, DOWNLINK_MIN_LATENCY), 60);
}

TEST_F(Conference, StatisticsTakeTheBufferRecordsWordsInOrder) {
  jbuf_stats_record record{};
  uint32_t words[22];
  for (uint32_t i = 0; i < 22; ++i) words[i] = 0x01010101u * (i + 1);
  std::memcpy(&record, words, sizeof words);
  uint32_t stats[kConfStatsWords] = {};
  cdsp_conf_stats_from_record(&record, stats);
  const uint32_t expected[kConfStatsWords] = {
      words[17], words[15], words[16], words[19], words[20], words[18], words[0], words[1], words[2],
      words[3],  words[4],  words[5],  words[6],  words[7],  words[8],  words[9], 0x1616u, 0x1616u};
  for (uint32_t i = 0; i < kConfStatsWords; ++i) EXPECT_EQ(stats[i], expected[i]) << i;

  int32_t with = -1, without = -1;
  ASSERT_EQ(Open(&with, 15, 24000, 5), CDSP_OK);
  ASSERT_EQ(Open(&without, 15, 24000, 4), CDSP_OK);
  EXPECT_EQ(cdsp_conf_get_stats(engine_, with, stats), CDSP_OK);
  EXPECT_EQ(cdsp_conf_get_stats(engine_, without, stats), CDSP_ERR_NO_RECEIVE_SIDE);
  EXPECT_EQ(cdsp_conf_get_stats(engine_, 30, stats), CDSP_ERR_RANGE);
  Close(without);
  EXPECT_EQ(cdsp_conf_get_stats(engine_, without, stats), CDSP_ERR_NO_OBJECT);
}

// Packets that cannot be read go straight back; without a receive side the newest pending
// packet replaces the one before it, which goes back at once.
TEST_F(Conference, ReceivedPacketsAlwaysGoBackOnce) {
  int32_t buffered = -1, direct = -1, ovc2 = -1;
  ASSERT_EQ(Open(&buffered, 15, 24000, 5), CDSP_OK);
  ASSERT_EQ(Open(&direct, 15, 24000, 4), CDSP_OK);
  ASSERT_EQ(Open(&ovc2, 4, 24000, 1), CDSP_OK);
  EXPECT_EQ(Push(buffered, {0x01}), CDSP_OK);  // too short for a header
  EXPECT_EQ(Push(buffered, {}), CDSP_OK);      // no bytes
  EXPECT_EQ(Push(ovc2, std::vector<uint8_t>(200, 0xAB)), CDSP_OK);
  EXPECT_EQ(Push(direct, {0x00, 0x01}), CDSP_OK);
  EXPECT_EQ(Push(direct, {0x00, 0x02}), CDSP_OK);
  EXPECT_EQ(net_.count(), 5u);
  EXPECT_EQ(Push(29, {0x00, 0x03}), CDSP_ERR_NO_OBJECT);
  cdsp_render_conferences(engine_, nullptr, nullptr, cdsp_time{clock_.now_us});
}

// The output level is the rendered block's RMS after the gain; muted, or not a number, it
// reads as silence.
TEST_F(Conference, OutputLevelFollowsGainAndMute) {
  int32_t id = -1;
  ASSERT_EQ(Open(&id, 15, 24000), CDSP_OK);
  struct Case {
    int32_t gain_q3, mute;
    float sample;
    int32_t level_q3, muted;
  };
  const Case cases[] = {
      {0, 0, 0.5f, -48, 0},      // -6.02 dB, truncated
      {-48, 0, 0.5f, -96, 0},    // -12.04 dB
      {0, 1, 0.5f, -800, 1},
      {0, 0, 0.0f, -800, 0},     // below -100 dB
      {0, 0, NAN, -800, 0},
  };
  cdsp_conf* conf = cdsp_test::ConfOf(engine_, id);
  for (const Case& c : cases) {
    ASSERT_EQ(Set(id, 5, c.gain_q3), CDSP_OK);
    ASSERT_EQ(Set(id, 6, c.mute), CDSP_OK);
    const std::vector<float> mix(kBlock, c.sample);
    cdsp_conf_downlink_begin(conf, cdsp_time{clock_.now_us});
    EXPECT_EQ(conf->block_gain, c.mute ? 0.0f : std::pow(10.0f, float(c.gain_q3) / 160.0f));
    cdsp_conf_downlink_end(conf, mix.data());
    EXPECT_EQ(Get(id, 3), c.level_q3) << c.gain_q3 << " " << c.mute << " " << c.sample;
    EXPECT_EQ(Get(id, 7), c.muted);
  }
}

// A lost packet is reported once through NET_CONCEALS, which clears when read.
TEST_F(Conference, LossIsReportedUntilRead) {
  ProducedLog log;
  int32_t a = -1, b = -1;
  ASSERT_EQ(Open(&a, 15, 24000, 5, 0, &log), CDSP_OK);
  ASSERT_EQ(Open(&b, 15, 24000, 5), CDSP_OK);
  TestBlock block;
  std::fill(block.values.begin(), block.values.end(), 0.02f);
  std::vector<int32_t> conceals, lengths;
  for (uint32_t n = 0; n < 30; ++n) {
    ASSERT_EQ(Uplink(a, block.Get(2), 3, n == 0), CDSP_OK);
    if (n != 3) ASSERT_EQ(Push(b, log.packets.back().bytes), CDSP_OK);
    cdsp_render_conferences(engine_, nullptr, nullptr, cdsp_time{clock_.now_us});
    conceals.push_back(Get(b, NET_CONCEALS));
    lengths.push_back(Get(b, 4));
    clock_.now_us += 20000;
  }
  EXPECT_EQ(std::count(conceals.begin(), conceals.end(), 1), 1);
  EXPECT_GT(*std::max_element(lengths.begin(), lengths.end()), 0);
}

// Two conferences back to back: A's packets of a talker reach B, whose frames the lane decodes
// into the talker again, whatever the engine clock reads.
struct BackToBack {
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<float> played;
  std::vector<uint32_t> burst_of_packet;
  std::vector<uint32_t> vad_of_packet;
};

class ConferencePair : public ConferenceFixture {
 protected:
  BackToBack Run(uint32_t origin_us, double loss, const std::vector<float>& talker) {
    BackToBack r;
    ProducedLog log;
    int32_t a = -1, b = -1;
    EXPECT_EQ(Open(&a, 15, 24000, 5, 0, &log), CDSP_OK);
    EXPECT_EQ(Open(&b, 15, 24000, 5), CDSP_OK);
    TestLane lane;
    const cdsp_conf_renderer renderer = lane.Renderer();
    Analyser analyser;
    TestBlock block;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0, 1);
    uint32_t previous_vad = 0;
    for (size_t at = 0; at + kBlock <= talker.size(); at += kBlock) {
      const uint32_t n = uint32_t(at / kBlock);
      clock_.now_us = origin_us + n * 20000;
      analyser.Run(talker.data() + at, block.values);
      // Voice from one block ahead: the block before an onset carries half of its window.
      double energy = 0;
      for (size_t i = at; i < std::min(talker.size(), at + 2 * kBlock); ++i) energy += double(talker[i]) * talker[i];
      const uint32_t vad = energy > 1e-4 * kBlock ? 3 : 0;
      const size_t before = log.packets.size();
      EXPECT_EQ(Uplink(a, block.Get(vad ? 2 : 0), vad, vad && !previous_vad), CDSP_OK);
      previous_vad = vad;
      if (log.packets.size() != before) {
        const auto& p = log.packets.back().bytes;
        r.payloads.push_back(p);
        uint32_t seq = 0, burst = 0, voice = 0, fec = 0;
        ovc_parse_payload_header(15, p.data(), uint32_t(p.size()), &seq, &burst, &voice, &fec);
        r.burst_of_packet.push_back(burst);
        r.vad_of_packet.push_back(vad);
        if (unit(rng) >= loss) Push(b, p, clock_.now_us + 30000 ? clock_.now_us + 30000 : 1);
      }
      cdsp_render_conferences(engine_, &renderer, nullptr, cdsp_time{clock_.now_us + 30000});
    }
    Close(a);
    Close(b);
    r.played = lane.out[uint32_t(b)];
    return r;
  }
};

// The mean SNR of the talker's voiced blocks, each against the played block at the lag that
// matches it best: the buffer restarts its timing at each talk burst, so the delay may change
// from burst to burst. The lag most blocks take comes back in `lag_out`.
double BestSnr(const std::vector<float>& talker, const std::vector<float>& played, uint32_t* lag_out) {
  constexpr uint32_t kLags = 16;
  std::vector<uint32_t> votes(kLags);
  double sum = 0;
  int frames = 0;
  for (size_t at = 0; at + kBlock <= talker.size(); at += kBlock) {
    double signal = 0;
    for (uint32_t i = 0; i < kBlock; ++i) signal += double(talker[at + i]) * talker[at + i];
    if (signal < 1e-4 * kBlock) continue;
    double best = -100;
    uint32_t best_lag = 0;
    for (uint32_t lag = 0; lag < kLags && at + (lag + 1) * kBlock <= played.size(); ++lag) {
      double error = 0;
      for (uint32_t i = 0; i < kBlock; ++i) {
        const double d = talker[at + i] - played[at + lag * kBlock + i];
        error += d * d;
      }
      const double snr = 10 * std::log10(signal / std::max(error, 1e-20));
      if (snr > best) {
        best = snr;
        best_lag = lag;
      }
    }
    sum += best;
    ++frames;
    ++votes[best_lag];
  }
  *lag_out = uint32_t(std::max_element(votes.begin(), votes.end()) - votes.begin());
  return frames ? sum / frames : -100;
}

TEST_F(ConferencePair, TalkerCrossesTwoConferences) {
  const std::vector<float> talker = voicetables::TestTalker(32000, 6.0);
  const BackToBack clean = Run(0, 0.0, talker);
  uint32_t lag = 0;
  const double snr = BestSnr(talker, clean.played, &lag);
  EXPECT_GE(snr, 20.0);
  // Each burst carries a new talk-burst number; its packets keep it.
  for (size_t i = 1; i < clean.burst_of_packet.size(); ++i) {
    if (clean.vad_of_packet[i] && !clean.vad_of_packet[i - 1]) EXPECT_NE(clean.burst_of_packet[i], clean.burst_of_packet[i - 1]) << i;
    else if (clean.vad_of_packet[i]) EXPECT_EQ(clean.burst_of_packet[i], clean.burst_of_packet[i - 1]) << i;
  }
  const BackToBack lossy = Run(0, 0.05, talker);
  uint32_t lossy_lag = 0;
  const double lossy_snr = BestSnr(talker, lossy.played, &lossy_lag);
  EXPECT_GE(lossy_snr, snr - 6.0);
  // The engine clock wrapping 5 s into the run changes no payload and no sample.
  const BackToBack wrapped = Run(0xFFFFFFFFu - 5000000u + 1u, 0.05, talker);
  EXPECT_EQ(wrapped.payloads, lossy.payloads);
  EXPECT_EQ(wrapped.played, lossy.played);
  std::printf("back to back: SNR %.2f dB clean (lag %u), %.2f dB with 5%% loss\n", snr, lag, lossy_snr);
}

// Standard codecs: the produced payloads are the codec's own (read back by an independent
// decoder); a standard-codec downlink starts silent and its frames carry the gate's activity.
std::vector<float> ReadRaw(const std::vector<uint8_t>& bytes, int subformat) {
  char path[] = "/tmp/ovc_conf_rawXXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_RAW | subformat;
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  EXPECT_NE(file, nullptr);
  std::vector<float> out(bytes.size());
  if (file) {
    out.resize(size_t(sf_readf_float(file, out.data(), sf_count_t(out.size()))));
    sf_close(file);
  }
  std::remove(path);
  return out;
}

TEST_F(Conference, StandardCodecsCarryTheToneBothWays) {
  struct Case {
    uint32_t codec;
    int subformat;
  };
  for (const Case& c : {Case{6, SF_FORMAT_ULAW}, Case{5, SF_FORMAT_ALAW}}) {
    ProducedLog log;
    int32_t a = -1, b = -1;
    ASSERT_EQ(Open(&a, c.codec, 64000, 1, 1, &log), CDSP_OK);
    ASSERT_EQ(Open(&b, c.codec, 64000, 1, 1), CDSP_OK);
    TestLane lane;
    const cdsp_conf_renderer renderer = lane.Renderer();
    Analyser analyser;
    TestBlock block;
    const uint32_t blocks = 50;
    std::vector<float> tone(blocks * kBlock);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = float(0.3 * std::sin(2 * std::numbers::pi * 440.0 * i / 32000));
    std::vector<uint8_t> stream;
    for (uint32_t n = 0; n < blocks; ++n) {
      analyser.Run(tone.data() + n * kBlock, block.values);
      ASSERT_EQ(Uplink(a, block.Get(2), 3), CDSP_OK);
      ASSERT_EQ(log.packets.size(), n + 1);
      const auto& p = log.packets.back();
      stream.insert(stream.end(), p.bytes.begin(), p.bytes.end());
      Push(b, p.bytes, 0, n, p.timestamp, p.marker);
      cdsp_render_conferences(engine_, &renderer, nullptr, cdsp_time{clock_.now_us});
      clock_.now_us += 20000;
    }
    const std::vector<float> heard = ReadRaw(stream, c.subformat);
    ASSERT_EQ(heard.size(), blocks * 160u);
    double best = 0;
    for (uint32_t lag = 0; lag < 400; ++lag) {
      double xy = 0, xx = 0, yy = 0;
      for (size_t i = 2000; i + lag < heard.size(); ++i) {
        const double x = 0.3 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / 8000);
        const double y = heard[i + lag];
        xy += x * y;
        xx += x * x;
        yy += y * y;
      }
      best = std::max(best, xy / std::sqrt(xx * yy + 1e-30));
    }
    EXPECT_GE(best, 0.99) << "codec " << c.codec;

    ASSERT_FALSE(lane.frames.empty());
    for (const auto& f : lane.frames) {
      EXPECT_EQ(f.conference, uint32_t(b));
      EXPECT_TRUE(f.activity == 2 || f.activity == 0);
      EXPECT_EQ(f.gain, f.block < 15 ? 0.0f : 1.0f) << f.block;
    }
    EXPECT_LT(lane.frames.front().block, 15u);
    const std::vector<float>& out = lane.out[uint32_t(b)];
    ASSERT_EQ(out.size(), size_t(blocks) * kBlock);
    for (size_t i = 0; i < 15 * kBlock; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    double late = 0;
    for (size_t i = 30 * kBlock; i < out.size(); ++i) late += double(out[i]) * out[i];
    EXPECT_GT(late / double(out.size() - 30 * kBlock), 0.01) << "codec " << c.codec;
    EXPECT_EQ(lane.frames.back().activity, 2);
    Close(a);
    Close(b);
  }
}

// Keypad digits queued on a PCMU conference reach the network as tones that an independent
// detector hears, at the level and duration limits; a cancel ends after the digit playing.
class ConferenceDtmf : public ConferenceFixture {
 protected:
  std::string Hear(int32_t id, ProducedLog& log, uint32_t blocks, int cancel_at = -1) {
    TestBlock block;
    for (uint32_t n = 0; n < blocks; ++n) {
      if (int(n) == cancel_at) EXPECT_EQ(cdsp_conf_cancel_dtmf(engine_, id), CDSP_OK);
      EXPECT_EQ(Uplink(id, block.Get(0), 0), CDSP_OK);
    }
    std::vector<int16_t> pcm;
    for (const auto& p : log.packets)
      for (uint8_t b : p.bytes) pcm.push_back(ulaw_to_linear(b));
    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    dtmf_rx(rx, pcm.data(), int(pcm.size()));
    char digits[64] = {};
    dtmf_rx_get(rx, digits, sizeof(digits) - 1);
    dtmf_rx_free(rx);
    return digits;
  }
};

TEST_F(ConferenceDtmf, DetectorHearsTheQueuedDigits) {
  struct Case {
    int32_t level_q3, tone_ms, pause_ms;
  };
  std::vector<uint32_t> codes;
  for (uint32_t code = 0; code <= 15; ++code) codes.push_back(code);
  for (const Case& c : {Case{-88, 65, 65}, Case{-72, 75, 75}}) {
    ProducedLog log;
    int32_t id = -1;
    ASSERT_EQ(Open(&id, 6, 64000, 1, 1, &log), CDSP_OK);
    ASSERT_EQ(Set(id, DTMF_TONE_LEVEL, c.level_q3), CDSP_OK);
    ASSERT_EQ(Set(id, DTMF_TONE_DURATION, c.tone_ms), CDSP_OK);
    ASSERT_EQ(Set(id, DTMF_PAUSE_DURATION, c.pause_ms), CDSP_OK);
    ASSERT_EQ(cdsp_conf_send_dtmf(engine_, id, codes.data(), 8), CDSP_OK);
    ASSERT_EQ(cdsp_conf_send_dtmf(engine_, id, codes.data() + 8, 8), CDSP_OK);
    EXPECT_EQ(Hear(id, log, 140), "0123456789ABCD#*") << c.level_q3 << " " << c.tone_ms;
    Close(id);
  }
  // Cancelled while the first digit plays: that digit ends, nothing follows.
  ProducedLog log;
  int32_t id = -1;
  ASSERT_EQ(Open(&id, 6, 64000, 1, 1, &log), CDSP_OK);
  ASSERT_EQ(cdsp_conf_send_dtmf(engine_, id, codes.data() + 1, 3), CDSP_OK);
  EXPECT_EQ(Hear(id, log, 40, 5), "1");
  // An OVC conference has no generator: digits are accepted and play nowhere.
  int32_t ovc = -1;
  ASSERT_EQ(Open(&ovc, 15, 24000), CDSP_OK);
  EXPECT_EQ(cdsp_conf_send_dtmf(engine_, ovc, codes.data(), 3), CDSP_OK);
}


// G.729's packets count 10 ms frames: its buffer pulls twice per block. A peer's 20 ms packets
// and the same frames sent as two 10 ms packets each play every frame once, nothing concealed,
// and sound the same.
TEST_F(Conference, G729PacketsEachPlayOnce) {
  ProducedLog log;
  int32_t a = -1, whole = -1, halves = -1;
  ASSERT_EQ(Open(&a, 17, 8000, 1, 1, &log), CDSP_OK);
  ASSERT_EQ(Open(&whole, 17, 8000, 1, 1), CDSP_OK);
  ASSERT_EQ(Open(&halves, 17, 8000, 1, 1), CDSP_OK);
  TestLane lane;
  const cdsp_conf_renderer renderer = lane.Renderer();
  Analyser analyser;
  TestBlock block;
  std::vector<float> tone(kBlock);
  int32_t conceals = 0;
  for (uint32_t n = 0; n < 75; ++n) {
    if (n < 60) {
      for (uint32_t i = 0; i < kBlock; ++i)
        tone[i] = float(0.3 * std::sin(2 * std::numbers::pi * 440.0 * (n * kBlock + i) / 32000));
      analyser.Run(tone.data(), block.values);
      ASSERT_EQ(Uplink(a, block.Get(2), 3), CDSP_OK);
      const auto& p = log.packets.back();
      ASSERT_EQ(p.bytes.size(), 20u);
      ASSERT_EQ(Push(whole, p.bytes, 0, n, p.timestamp, p.marker), CDSP_OK);
      const std::vector<uint8_t> first(p.bytes.begin(), p.bytes.begin() + 10), second(p.bytes.begin() + 10, p.bytes.end());
      ASSERT_EQ(Push(halves, first, 0, 2 * n, p.timestamp, p.marker), CDSP_OK);
      ASSERT_EQ(Push(halves, second, 0, 2 * n + 1, p.timestamp + 80, 0), CDSP_OK);
    }
    cdsp_render_conferences(engine_, &renderer, nullptr, cdsp_time{clock_.now_us});
    conceals += Get(whole, NET_CONCEALS) + Get(halves, NET_CONCEALS);
    clock_.now_us += 20000;
  }
  for (int32_t b : {whole, halves})
    EXPECT_EQ(std::count_if(lane.frames.begin(), lane.frames.end(),
                            [&](const TestLane::Frame& f) { return f.conference == uint32_t(b); }),
              60)
        << b;
  EXPECT_EQ(conceals, 0);
  // Both heard the same frames: the same samples, at most a block apart in time.
  const std::vector<float>& x = lane.out[uint32_t(whole)];
  const std::vector<float>& y = lane.out[uint32_t(halves)];
  ASSERT_EQ(x.size(), y.size());
  double energy = 0;
  for (float v : x) energy += double(v) * v;
  ASSERT_GT(energy, 1.0);
  double best = 1e30;
  for (uint32_t lag : {0u, kBlock}) {
    for (const auto& [p, q] : {std::pair{&x, &y}, std::pair{&y, &x}}) {
      double error = 0;
      for (size_t i = lag; i < p->size(); ++i) error += std::pow(double((*p)[i]) - (*q)[i - lag], 2);
      best = std::min(best, error);
    }
  }
  EXPECT_LT(best, 1e-6 * energy);
}

}  // namespace
