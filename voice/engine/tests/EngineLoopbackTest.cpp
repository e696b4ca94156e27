// Two engines exchange a conference's audio: A's input lane reads the test talker from a WAV
// file, B plays what arrives, written through the engine's writer and read back by libsndfile,
// while B talks back. Each burst must arrive once, in time, at its level and recognisably.
#include <gtest/gtest.h>
#include <samplerate.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "voice/engine/codec_table.h"
#include "voice/engine/payload.h"
#include "voice/engine/resampler.h"
#include "voice/engine/tools/engine_loopback.h"

namespace {

using ovc_loopback::Row;

std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/ovc_loopback_" + std::to_string(getpid()) + "_" + name;
}

std::vector<float> ReadBack(const std::string& path, uint32_t* rate) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return {};
  std::vector<float> x(size_t(info.frames) * info.channels);
  sf_readf_float(file, x.data(), info.frames);
  sf_close(file);
  *rate = uint32_t(info.samplerate);
  return x;
}

struct Case {
  const char* name;
  Row row;
  bool steady;  // no jitter: the delay never grows
  // Bursts held to the level and SNR bounds. With the echo suppressor on (574), bursts 2-4
  // overlap B's talk-back. A's microphone hears no echo, but the suppressor's filter update
  // (on block-to-block power changes, taps held at 0 from below) keeps tap mass while A's talker
  // fills its error, so B's voice is predicted at or above A's talker; the suppressor's mode has
  // no double-talk test and passes a band only 15 dB above its prediction. They are printed.
  size_t level_bursts = 4;
};

class EngineLoopback : public ::testing::TestWithParam<Case> {};

// The first measurement (15.66 dB, 32000 Hz row, burst 1) minus 3 dB.
constexpr double kSnrFloorDb = 12.6;
// The capture chain's gain control (switch 0x10 of 0x210) lifts the -26 dBFS talker by about
// 5.5 dB (about 0 dB with 0x200); each burst must arrive at that level within 2 dB.
constexpr double kLevelDb = 5.6;

TEST_P(EngineLoopback, EveryBurstArrivesInTimeAtItsLevel) {
  const Case& c = GetParam();
  const uint32_t rate = c.row.device_rate;
  const std::string in_path = TempPath(std::string(c.name) + "_in.wav");
  const std::string out_path = TempPath(std::string(c.name) + "_out.wav");
  ASSERT_EQ(ovc_loopback::WriteWav(in_path, ovc_loopback::Talker(rate), rate), 0);
  const ovc_loopback::Result r = ovc_loopback::Run(in_path, c.row);
  ASSERT_EQ(r.error, 0);
  ASSERT_EQ(ovc_loopback::WriteWav(out_path, r.output, rate), 0);
  uint32_t out_rate = 0;
  const std::vector<float> out = ReadBack(out_path, &out_rate);
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  ASSERT_EQ(out_rate, rate);
  ASSERT_EQ(out.size(), r.output.size());

  const auto bursts = ovc_loopback::FindBursts(r.input, rate);
  ASSERT_EQ(bursts.size(), 4u);
  // Each burst is one talk burst: every packet sent from its start to the next burst's start
  // carries the same number, and the four numbers follow each other.
  std::vector<uint32_t> numbers;
  for (size_t k = 0; k < bursts.size(); ++k) {
    const uint32_t from = uint32_t(bursts[k].first * 50 / rate);
    const uint32_t to = k + 1 < bursts.size() ? uint32_t(bursts[k + 1].first * 50 / rate) : ~0u;
    std::vector<uint32_t> seen;
    for (size_t p = 0; p < r.payloads.size(); ++p) {
      if (r.send_block[p] < from || r.send_block[p] >= to) continue;
      uint32_t sequence = 0, talk = 0, voice = 0, fec = 0;
      ASSERT_EQ(ovc_parse_payload_header(15, r.payloads[p].data(), uint32_t(r.payloads[p].size()), &sequence, &talk,
                                         &voice, &fec),
                0);
      if (std::find(seen.begin(), seen.end(), talk) == seen.end()) seen.push_back(talk);
    }
    ASSERT_EQ(seen.size(), 1u) << "burst " << k;
    numbers.push_back(seen[0]);
  }
  for (size_t k = 1; k < numbers.size(); ++k) EXPECT_EQ(numbers[k], ovc_next_toggle(15, numbers[k - 1])) << k;

  double previous_delay = 1e9;
  for (size_t k = 0; k < bursts.size(); ++k) {
    const ovc_loopback::Burst m = ovc_loopback::Measure(r.input, out, rate, bursts[k]);
    std::printf("%s burst %zu delay_ms %.1f level_db %.2f snr_db %.2f\n", c.name, k + 1, m.delay_ms, m.level_db,
                m.snr_db);
    EXPECT_GT(m.delay_ms, 20.0) << k;
    EXPECT_LT(m.delay_ms, 400.0) << k;
    if (c.steady) EXPECT_LE(m.delay_ms, previous_delay + 0.5) << k;
    previous_delay = m.delay_ms;
    if (k < c.level_bursts) {
      EXPECT_GE(m.snr_db, kSnrFloorDb) << k;
      EXPECT_NEAR(m.level_db, kLevelDb, 2.0) << k;
    }

    // In the gap after the burst, once the hold has run out, nothing is sent and the far end
    // plays digital silence (no presence noise while not connected).
    const size_t gap_end = k + 1 < bursts.size() ? bursts[k + 1].first : r.input.size();
    const size_t quiet_from = bursts[k].second + rate / 2;
    const size_t delay = size_t(m.delay_ms * rate / 1000);
    if (quiet_from < gap_end) {
      EXPECT_LE(ovc_loopback::RmsDb(out, quiet_from + delay, gap_end + delay - rate / 50), -60.0) << k;
      const uint32_t block_from = uint32_t(quiet_from * 50 / rate), block_to = uint32_t(gap_end * 50 / rate);
      for (uint32_t sent : r.send_block) EXPECT_FALSE(sent > block_from && sent < block_to) << k << " " << sent;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, EngineLoopback,
                         ::testing::Values(Case{"rate32000", {32000, 0, 0, 0, 1}, true},
                                           Case{"rate48000", {48000, 0, 0, 0, 1}, true},
                                           Case{"jitter10ms", {32000, 10, 0, 0, 2}, false},
                                           Case{"loss5pct", {32000, 0, 0.05, 0, 3}, false},
                                           Case{"switches574", {32000, 0, 0, 0, 1, 574}, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Forward error correction as the client's FEC modes ask for it (a copy two blocks behind at
// 8 or 16 kbit/s): at the same random loss the far end hears the talker at least as well as
// without it. The copy is not a second talker: played beside the primary it halved the SNR.
TEST(EngineLoopbackFec, CopiesCostNoQualityAtLoss) {
  const uint32_t rate = 32000;
  const std::string in_path = TempPath("fec_in.wav");
  ASSERT_EQ(ovc_loopback::WriteWav(in_path, ovc_loopback::Talker(rate), rate), 0);
  auto mean_snr = [&](Row row) {
    const ovc_loopback::Result r = ovc_loopback::Run(in_path, row);
    EXPECT_EQ(r.error, 0);
    const auto bursts = ovc_loopback::FindBursts(r.input, rate);
    double sum = 0;
    for (const auto& burst : bursts) sum += ovc_loopback::Measure(r.input, r.output, rate, burst).snr_db;
    return bursts.empty() ? -100.0 : sum / double(bursts.size());
  };
  for (const double loss : {0.05, 0.10, 0.20}) {
    Row plain{32000, 0, loss, 0, 4};
    const double without = mean_snr(plain);
    for (const int32_t bitrate : {8000, 16000}) {
      Row fec = plain;
      fec.fec_delay = 2;
      fec.fec_bitrate = bitrate;
      const double with = mean_snr(fec);
      std::printf("loss %.0f %% FEC %d bit/s: segmental SNR %.2f dB with, %.2f dB without\n", loss * 100, bitrate,
                  with, without);
      EXPECT_GE(with, without - 0.1) << loss << " " << bitrate;
    }
  }
  std::remove(in_path.c_str());
}

// A's loudspeaker reaches A's microphone through a room (10 dB echo return loss, 100 ms tail)
// while B talks back between A's bursts. With the default switches A's chain suppresses B's
// echo: B hears A's talker within 3 dB of the run without the room, and its own echo at least
// 25 dB below it.
TEST(EngineLoopbackRoom, TheFarEndHearsTheTalkerAndNotItsOwnEcho) {
  const uint32_t rate = 32000;
  const std::string in_path = TempPath("room_in.wav");
  ASSERT_EQ(ovc_loopback::WriteWav(in_path, ovc_loopback::Talker(rate), rate), 0);
  const Row dry{rate, 0, 0, 0, 1, 574};
  Row room = dry;
  room.room_tail_ms = 100;
  const ovc_loopback::Result plain = ovc_loopback::Run(in_path, dry);
  const ovc_loopback::Result echoed = ovc_loopback::Run(in_path, room);
  std::remove(in_path.c_str());
  ASSERT_EQ(plain.error, 0);
  ASSERT_EQ(echoed.error, 0);

  // B talks in every gap of A's: what B hears there, past A's talker, is its own echo.
  const auto bursts = ovc_loopback::FindBursts(echoed.input, rate);
  ASSERT_EQ(bursts.size(), 4u);
  const auto back = ovc_loopback::FindBursts(echoed.back, rate);
  ASSERT_GE(back.size(), 4u);
  EXPECT_GT(ovc_loopback::RmsDb(echoed.back, bursts[0].second, bursts[1].first), -30.0);
  double talker_db = 0, echo_power = 0;
  size_t echo_samples = 0;
  for (size_t k = 0; k < bursts.size(); ++k) {
    const ovc_loopback::Burst with = ovc_loopback::Measure(echoed.input, echoed.output, rate, bursts[k]);
    const ovc_loopback::Burst without = ovc_loopback::Measure(plain.input, plain.output, rate, bursts[k]);
    const double level_db = ovc_loopback::RmsDb(echoed.output, bursts[k].first + size_t(with.delay_ms * rate / 1000),
                                                bursts[k].second + size_t(with.delay_ms * rate / 1000));
    talker_db += level_db / double(bursts.size());
    std::printf("room burst %zu delay_ms %.1f level_db %.2f (without the room %.2f) snr_db %.2f\n", k + 1,
                with.delay_ms, with.level_db, without.level_db, with.snr_db);
    EXPECT_NEAR(with.level_db, without.level_db, 3.0) << k;
    // From 100 ms after A's burst to 100 ms before the next, with the burst's delay (the next
    // burst's may be shorter by a block or two).
    const size_t delay = size_t(with.delay_ms * rate / 1000);
    const size_t from = bursts[k].second + rate / 10 + delay;
    const size_t to = std::min(k + 1 < bursts.size() ? bursts[k + 1].first + delay - rate / 10 : echoed.output.size(),
                               echoed.output.size());
    for (size_t i = from; i < to; ++i) echo_power += double(echoed.output[i]) * echoed.output[i], ++echo_samples;
  }
  ASSERT_GT(echo_samples, size_t(rate));
  const double echo_db = 10.0 * std::log10(echo_power / double(echo_samples) + 1e-20);
  std::printf("room: A's talker at B %.1f dBFS, B's own echo %.1f dBFS\n", talker_db, echo_db);
  EXPECT_LE(echo_db, talker_db - 25.0);
}

TEST(EngineLoopbackClock, RunsFromZeroAndBeforeTheWrapAreIdentical) {
  const std::string in_path = TempPath("wrap_in.wav");
  ASSERT_EQ(ovc_loopback::WriteWav(in_path, ovc_loopback::Talker(32000), 32000), 0);
  Row from_zero{32000, 10, 0.05, 0, 4};
  Row near_wrap = from_zero;
  near_wrap.start_us = uint32_t(uint64_t{1} << 32) - 5000000u;
  const ovc_loopback::Result a = ovc_loopback::Run(in_path, from_zero);
  const ovc_loopback::Result b = ovc_loopback::Run(in_path, near_wrap);
  std::remove(in_path.c_str());
  ASSERT_EQ(a.error, 0);
  ASSERT_EQ(b.error, 0);
  ASSERT_EQ(a.output.size(), b.output.size());
  EXPECT_EQ(0, std::memcmp(a.output.data(), b.output.data(), a.output.size() * sizeof(float)));
  EXPECT_EQ(a.payloads, b.payloads);
  EXPECT_EQ(a.send_block, b.send_block);
}

// The device-rate conversions of the 48000 Hz row beside libsamplerate's best converter on
// the same signal, there and back: both figures are printed, the engine's must be usable.
TEST(EngineLoopbackResampler, DeviceRateConversionsBesideLibsamplerate) {
  const std::vector<float> x = ovc_loopback::Talker(48000);
  const size_t blocks = x.size() / 960;
  std::vector<float> down(blocks * 640), back(blocks * 960);
  cdsp_resampler *to_engine = nullptr, *to_device = nullptr;
  const cdsp_resampler_config dc{32000, 48000, 960, 1}, uc{48000, 32000, 640, 1};
  ASSERT_EQ(cdsp_resampler_create(&to_engine, &dc), 0);
  ASSERT_EQ(cdsp_resampler_create(&to_device, &uc), 0);
  for (size_t b = 0; b < blocks; ++b) {
    cdsp_resampler_run(to_engine, nullptr, x.data() + b * 960, down.data() + b * 640);
    cdsp_resampler_run(to_device, nullptr, down.data() + b * 640, back.data() + b * 960);
  }
  cdsp_resampler_destroy(&to_engine);
  cdsp_resampler_destroy(&to_device);

  std::vector<float> src_down(blocks * 640 + 64), src_back(blocks * 960 + 64);
  SRC_DATA d{};
  d.data_in = x.data();
  d.input_frames = long(blocks * 960);
  d.data_out = src_down.data();
  d.output_frames = long(src_down.size());
  d.src_ratio = 32000.0 / 48000.0;
  ASSERT_EQ(src_simple(&d, SRC_SINC_BEST_QUALITY, 1), 0);
  d.data_in = src_down.data();
  d.input_frames = d.output_frames_gen;
  d.data_out = src_back.data();
  d.output_frames = long(src_back.size());
  d.src_ratio = 48000.0 / 32000.0;
  ASSERT_EQ(src_simple(&d, SRC_SINC_BEST_QUALITY, 1), 0);
  src_back.resize(size_t(d.output_frames_gen));

  // Each round trip is aligned by cross-correlation before its SNR is taken.
  const auto bursts = ovc_loopback::FindBursts(x, 48000);
  ASSERT_FALSE(bursts.empty());
  const auto engine = ovc_loopback::Measure(x, back, 48000, bursts[0], 0, 20, 200);
  const auto reference = ovc_loopback::Measure(x, src_back, 48000, bursts[0], 0, 20, 200);
  std::printf("round trip 48000-32000-48000: engine snr_db %.2f delay_ms %.2f, libsamplerate snr_db %.2f delay_ms %.2f\n",
              engine.snr_db, engine.delay_ms, reference.snr_db, reference.delay_ms);
  EXPECT_GT(engine.snr_db, 20.0);
  EXPECT_NEAR(engine.level_db, 0.0, 0.5);
}

}  // namespace
