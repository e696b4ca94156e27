#include "audio/audio_processing/aec/aec_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "audio/audio_processing/aec/aec_core_internal.h"
#include "audio/audio_processing/echo_path/echo_path.h"

namespace {

using aec::kFrameLen;
using aec::kPartLen;

std::vector<float> Speech(int samples, std::uint32_t seed = 1234u) {
  const std::vector<std::int16_t> s = echo_path::SpeechLike(samples, seed);
  return {s.begin(), s.end()};
}

// A short room: the far end `delay` samples late at half level, with two weaker reflections.
std::vector<float> Echo(const std::vector<float>& far, int delay, float gain = 0.5f) {
  std::vector<float> echo(far.size(), 0.0f);
  for (std::size_t i = 0; i < far.size(); ++i) {
    for (const auto& [lag, g] : {std::pair{0, 1.0f}, {3, -0.4f}, {11, 0.2f}}) {
      if (i >= static_cast<std::size_t>(delay + lag)) echo[i] += gain * g * far[i - delay - lag];
    }
  }
  return echo;
}

std::vector<float> Noise(int samples, float rms, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> white(0.0f, rms);
  std::vector<float> v(samples);
  for (float& x : v) x = white(gen);
  return v;
}

double PowerDb(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 1e-9;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return 10.0 * std::log10(sum / static_cast<double>(to - from));
}

struct Core {
  aec::AecCore* core = aec::AecCore_Create();
  explicit Core(int rate, int partitions = aec::kDefaultPartitions) {
    EXPECT_EQ(aec::AecCore_SetPartitions(core, partitions), 0);
    EXPECT_EQ(aec::AecCore_Init(core, rate), 0);
  }
  ~Core() { aec::AecCore_Free(core); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Frames of 80 over [from, to) of the signals; the linear output goes to `linear`.
  void Run(const std::vector<float>& far, const std::vector<float>& near, std::size_t from, std::size_t to,
           std::vector<float>* linear = nullptr, const std::function<void()>& each_frame = {}) {
    float out[kFrameLen], out_h[kFrameLen], lin[kFrameLen];
    for (std::size_t at = from; at + kFrameLen <= to; at += kFrameLen) {
      aec::AecCore_BufferFarend(core, far.data() + at, kFrameLen);
      aec::AecCore_ProcessFrame(core, near.data() + at, near.data() + at, 0, out, out_h, lin);
      if (linear != nullptr)
        std::copy(lin, lin + kFrameLen, linear->begin() + static_cast<std::ptrdiff_t>(at));
      if (each_frame) each_frame();
    }
  }
};

TEST(AecCore, PartitionCountIsKeptAcrossInitialisation) {
  Core c(16000);
  const std::vector<float> silence(kFrameLen, 0.0f);
  c.Run(silence, silence, 0, kFrameLen);
  EXPECT_EQ(c.core->num_partitions, 30);
  EXPECT_EQ(aec::AecCore_SetPartitions(c.core, 45), 0);
  for (int bad : {9, 61, -1}) EXPECT_EQ(aec::AecCore_SetPartitions(c.core, bad), -1) << bad;
  ASSERT_EQ(aec::AecCore_Init(c.core, 8000), 0);
  c.Run(silence, silence, 0, kFrameLen);
  EXPECT_EQ(c.core->num_partitions, 45);
  EXPECT_EQ(aec::AecCore_Init(c.core, 44100), -1);
}

TEST(AecCore, FrameRefusedBeforeInitialisationAndWithoutTheUpperBand) {
  aec::AecCore* core = aec::AecCore_Create();
  ASSERT_NE(core, nullptr);
  float in[kFrameLen] = {}, out[kFrameLen], out_h[kFrameLen];
  EXPECT_EQ(aec::AecCore_ProcessFrame(core, in, in, 0, out, out_h), -1);
  ASSERT_EQ(aec::AecCore_Init(core, 32000), 0);
  EXPECT_EQ(aec::AecCore_ProcessFrame(core, in, nullptr, 0, out, out_h), -1);
  EXPECT_EQ(aec::AecCore_ProcessFrame(core, in, in, 0, out, nullptr), -1);
  EXPECT_EQ(aec::AecCore_ProcessFrame(core, in, in, 0, out, out_h), 0);
  ASSERT_EQ(aec::AecCore_Init(core, 16000), 0);
  EXPECT_EQ(aec::AecCore_ProcessFrame(core, in, nullptr, 0, out, nullptr), 0);
  aec::AecCore_Free(core);
}

// An echo 80 ms late sits in partitions 20 and 21 at 16000 Hz: out of reach with P 10.
TEST(AecCore, PartitionsBeyondPKeepTheirCoefficientsAndComeBack) {
  constexpr int kRate = 16000;
  const std::vector<float> far = Speech(9 * kRate);
  const std::vector<float> near = Echo(far, 20 * kPartLen + 10);
  std::vector<float> linear(far.size(), 0.0f), fresh_linear(far.size(), 0.0f);
  Core c(kRate);
  c.Run(far, near, 0, 4 * kRate, &linear);
  const double before = PowerDb(near, 3 * kRate, 4 * kRate) - PowerDb(linear, 3 * kRate, 4 * kRate);
  ASSERT_GT(before, 20.0);

  const auto kept = c.core->wf_buf;
  ASSERT_EQ(aec::AecCore_SetPartitions(c.core, 10), 0);
  c.Run(far, near, 4 * kRate, 6 * kRate, &linear);
  for (int p = 10; p < 30; ++p) EXPECT_EQ(c.core->wf_buf[p], kept[p]) << p;
  EXPECT_LT(PowerDb(near, 5 * kRate, 6 * kRate) - PowerDb(linear, 5 * kRate, 6 * kRate), 3.0);

  ASSERT_EQ(aec::AecCore_SetPartitions(c.core, 30), 0);
  c.Run(far, near, 6 * kRate, 7 * kRate, &linear);
  Core fresh(kRate);
  fresh.Run(far, near, 6 * kRate, 7 * kRate, &fresh_linear);
  // The kept partitions cancel again as soon as the history behind them has refilled, while
  // a fresh filter is still converging.
  const double back =
      PowerDb(near, 6 * kRate + kRate / 4, 7 * kRate) - PowerDb(linear, 6 * kRate + kRate / 4, 7 * kRate);
  const double converging = PowerDb(near, 6 * kRate + kRate / 4, 7 * kRate) -
                            PowerDb(fresh_linear, 6 * kRate + kRate / 4, 7 * kRate);
  EXPECT_GT(back, converging + 6.0);
}

// Delay logging tells the echo's delay from the spectra alone, with no help from the filter.
// After P is lowered the block position may lie beyond the new P for a while; the history is
// still read inside its slots and the filter still converges.
TEST(AecCore, PLoweredBelowTheBlockPositionKeepsToTheHistory) {
  constexpr int kRate = 16000;
  const std::vector<float> far = Speech(4 * kRate);
  const std::vector<float> near = Echo(far, 5 * kPartLen + 10);
  std::vector<float> linear(far.size(), 0.0f);
  Core c(kRate, aec::kMaxPartitions);
  c.Run(far, near, 0, 2 * kFrameLen, &linear);
  ASSERT_GE(c.core->xf_buf_block_pos, 2 * aec::kMinPartitions);
  ASSERT_EQ(aec::AecCore_SetPartitions(c.core, aec::kMinPartitions), 0);
  c.Run(far, near, 2 * kFrameLen, far.size(), &linear);
  EXPECT_GT(PowerDb(near, 3 * kRate, 4 * kRate) - PowerDb(linear, 3 * kRate, 4 * kRate), 20.0);
}

TEST(AecCore, DelayLoggingCountsTheEchoDelay) {
  constexpr int kRate = 16000;
  const std::vector<float> far = Speech(6 * kRate);
  const std::vector<float> near = Echo(far, 7 * kPartLen + 10);
  for (bool on : {true, false}) {
    Core core(kRate);
    aec::AecCore_SetDelayLogging(core.core, on);
    core.Run(far, near, 0, far.size());
    const auto histogram = aec::AecCore_TakeDelayHistogram(core.core);
    int total = 0;
    for (int n : histogram) total += n;
    if (!on) {
      EXPECT_EQ(total, 0);
      continue;
    }
    ASSERT_GT(total, 0);
    EXPECT_EQ(std::max_element(histogram.begin(), histogram.end()) - histogram.begin(), 7);
    EXPECT_GT(histogram[7], total / 2);
    const auto taken = aec::AecCore_TakeDelayHistogram(core.core);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), 0), aec::kDelayHistoryBlocks);
  }
}

// Energies per partition written straight into the coefficients, then one search.
struct SearchCase {
  const char* name;
  std::vector<std::pair<int, float>> energies;  // partition, coefficient value
  int partitions;
  int strongest;
};

TEST(AecCore, DelaySearchPicksTheFirstStrongestPartitionBelowP) {
  const SearchCase cases[] = {
      {"zero filter", {}, 30, 0},
      {"single peak", {{7, 2.0f}, {3, 1.0f}}, 30, 7},
      {"tie goes to the lower index", {{5, 2.0f}, {2, 2.0f}}, 30, 2},
      {"partitions from P on are not searched", {{40, 9.0f}, {3, 1.0f}}, 30, 3},
  };
  for (const SearchCase& c : cases) {
    Core core(16000, c.partitions);
    core.core->num_partitions = c.partitions;
    for (const auto& [p, v] : c.energies) core.core->wf_buf[p][0][1] = v;
    aec::internal::DelaySearch(*core.core);
    EXPECT_EQ(aec::AecCore_DelayIndex(core.core), c.strongest) << c.name;
    for (const auto& [p, v] : c.energies) {
      if (p < c.partitions) EXPECT_FLOAT_EQ(core.core->partition_energy[p], v * v) << c.name;
    }
  }
}

TEST(AecCore, DelayFilterTakesOverAfterEightSearches) {
  Core core(16000);
  aec::AecCore_SetDelayFiltering(core.core, true);
  core.core->delay_filtering = true;
  core.core->wf_buf[3][0][1] = 1.0f;
  for (int i = 0; i < 20; ++i) aec::internal::DelaySearch(*core.core);
  ASSERT_EQ(core.core->delay_counter[3], 15);
  core.core->wf_buf[7][0][1] = 2.0f;
  for (int search = 1; search <= 8; ++search) {
    aec::internal::DelaySearch(*core.core);
    EXPECT_EQ(aec::AecCore_DelayIndex(core.core), search < 8 ? 3 : 7) << search;
  }
  // Off, the strongest partition is reported at once.
  core.core->delay_filtering = false;
  core.core->wf_buf[12][0][1] = 3.0f;
  aec::internal::DelaySearch(*core.core);
  EXPECT_EQ(aec::AecCore_DelayIndex(core.core), 12);
}

TEST(AecCore, CorrelationDetectorSequence) {
  Core core(16000);
  core.core->detector_idle = 0;
  std::vector<float> d(kPartLen), zero(kPartLen, 0.0f);
  for (int i = 0; i < kPartLen; ++i) d[i] = 1000.0f * std::sin(0.3f * i);
  struct Step {
    const float* y;
    float decision;
    int state;
  };
  const Step steps[] = {{zero.data(), 0.5f, 0},
                        {zero.data(), 0.75f, 0},
                        {zero.data(), 0.875f, 1},
                        {d.data(), 0.4375f, 0}};  // ratio about 0.7: at or above 0.25 clears it
  for (const Step& s : steps) {
    aec::internal::UpdateCorrelation(*core.core, d.data(), s.y);
    EXPECT_FLOAT_EQ(core.core->smoothed_decision, s.decision);
    EXPECT_EQ(core.core->correlation_state.load(), s.state);
  }
  float ratio = 0;
  int state = -1;
  aec::AecCore_EchoCorrelation(core.core, &ratio, &state);
  EXPECT_NEAR(ratio, 0.7f / (1.0f - 0.3f * 0.3f * 0.3f * 0.3f), 1e-3f);  // near smoothing after 4 blocks
  EXPECT_EQ(state, 0);
}

TEST(AecCore, SilentNearBlockCountsAsEnergy100) {
  Core core(16000);
  const std::vector<float> zero(kPartLen, 0.0f);
  aec::internal::UpdateCorrelation(*core.core, zero.data(), zero.data());
  EXPECT_FLOAT_EQ(core.core->smoothed_near, 70.0f);  // 0.7 of 100 from 0
  aec::internal::UpdateCorrelation(*core.core, zero.data(), zero.data());
  EXPECT_FLOAT_EQ(core.core->smoothed_near, 91.0f);
}

// Echo for 5 s (the filter converges, the ratio is high), then for 1 s a near talker with the
// far end silent: the echo estimate explains none of it.
struct DetectorCase {
  const char* name;
  bool metrics;
  float far_gain;  // 1: about -20 dBFS; 0.03 keeps the frame level below 50000
  bool armed;
  int final_state;
};

TEST(AecCore, DetectorArmsOnlyWithMetricsOnAndALoudFarEnd) {
  constexpr int kRate = 16000;
  const DetectorCase cases[] = {
      {"metrics on, loud far end", true, 1.0f, true, 1},
      {"metrics off", false, 1.0f, false, 0},
      {"metrics on, quiet far end", true, 0.03f, false, 0},
  };
  for (const DetectorCase& c : cases) {
    std::vector<float> far = Speech(6 * kRate);
    for (float& v : far) v *= c.far_gain;
    std::vector<float> near = Echo(far, 300);
    const std::vector<float> other = Speech(kRate, 777u);
    for (int i = 0; i < kRate; ++i) {
      far[5 * kRate + i] = 0.0f;
      near[5 * kRate + i] = other[i] * c.far_gain;
    }
    Core core(kRate);
    aec::AecCore_SetMetrics(core.core, c.metrics);
    float high_ratio = 0;
    core.Run(far, near, 0, 5 * kRate, nullptr,
             [&] { high_ratio = std::max(high_ratio, core.core->correlation_ratio.load()); });
    EXPECT_GT(high_ratio, 0.5f) << c.name;
    EXPECT_EQ(core.core->detector_idle == 0, c.armed) << c.name;
    core.Run(far, near, 5 * kRate, 6 * kRate);
    float ratio = 1;
    int state = -1;
    aec::AecCore_EchoCorrelation(core.core, &ratio, &state);
    EXPECT_LT(ratio, 0.25f) << c.name;
    EXPECT_EQ(state, c.final_state) << c.name;
  }
}

// While the detector reports the near end unexplained, the far-end and near-end trackers
// stand still; the output trackers run on.
TEST(AecCore, CorrelationStateGatesTheFarAndNearTrackers) {
  const std::vector<float> loud(kPartLen, 3000.0f);
  for (int state : {1, 0}) {
    Core core(16000);
    core.core->metrics_on = true;
    core.core->correlation_state = state;
    for (int block = 0; block < 8; ++block) {
      aec::internal::UpdateLevelsAndMetrics(*core.core, loud.data(), loud.data(), loud.data(), loud.data());
    }
    const bool moved = state == 0;
    EXPECT_EQ(core.core->farlevel.frcounter == 2, moved) << state;
    EXPECT_EQ(core.core->nearlevel.frcounter == 2, moved) << state;
    EXPECT_EQ(core.core->linoutlevel.frcounter, 2) << state;
    EXPECT_EQ(core.core->nlpoutlevel.frcounter, 2) << state;
  }
}

// On a far talker's echo the metrics come out where the room puts them: ERL as the far end's
// power over the echo's, and the canceller removes far more (ERLE).
TEST(AecCore, EchoMetricsOnAFarTalkersEcho) {
  constexpr int kRate = 16000;
  const std::vector<float> far = Speech(12 * kRate);
  const std::vector<float> near = Echo(far, 300);
  Core core(kRate);
  aec::AecCore_SetMetrics(core.core, true);
  core.Run(far, near, 0, far.size());
  aec::EchoStats erl, erle, a_nlp;
  aec::AecCore_EchoStats(core.core, &erl, &erle, &a_nlp);
  ASSERT_GT(erl.counter, 0);
  std::printf("ERL %.1f dB, ERLE %.1f dB, A_NLP %.1f dB over %d updates; instant ERLE %.1f dB\n", erl.instant,
              erle.instant, a_nlp.instant, erl.counter, aec::AecCore_InstantErleDb(core.core));
  const double true_erl = PowerDb(far, 0, far.size()) - PowerDb(near, 0, near.size());
  EXPECT_NEAR(erl.instant, true_erl, 1.5);
  EXPECT_GT(erle.instant, 20.0f);
  EXPECT_GT(a_nlp.instant, 10.0f);
  EXPECT_GT(aec::AecCore_InstantErleDb(core.core), 10.0f);
}

std::vector<std::int32_t> ReadInts(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::vector<std::int32_t> v;
  std::int32_t x;
  while (std::fread(&x, sizeof x, 1, f) == 1) v.push_back(x);
  return v;
}

long SizeOf(std::FILE* f) {
  std::fflush(f);
  std::fseek(f, 0, SEEK_END);
  return std::ftell(f);
}

// The echo path goes dead (the microphone hears only its noise) after the filter has
// converged: the error outgrows the near end and the filter is reset.
TEST(AecCore, ResetFlagIsHeldUntilTakenAndRecorded) {
  constexpr int kRate = 16000;
  const std::vector<float> far = Speech(6 * kRate);
  std::vector<float> near = Echo(far, 5 * kPartLen);
  const std::vector<float> noise = Noise(6 * kRate, 3.0f, 5u);
  for (int i = 3 * kRate; i < 6 * kRate; ++i) near[i] = noise[i];
  Core core(kRate);
  core.Run(far, near, 0, 3 * kRate);
  ASSERT_EQ(aec::AecCore_DelayIndex(core.core), 5);
  ASSERT_EQ(aec::AecCore_TakeResetFlag(core.core), 0);

  std::FILE* reset = std::tmpfile();
  ASSERT_NE(reset, nullptr);
  aec::AecCore_EnableMetricsLogging(core.core, {nullptr, nullptr, nullptr, reset});
  auto coefficient_energy = [&] {
    double e = 0;
    for (const aec::Spectrum& w : core.core->wf_buf) {
      for (int k = 0; k < aec::kPartLen1; ++k) e += w[0][k] * w[0][k] + w[1][k] * w[1][k];
    }
    return e;
  };
  const double converged = coefficient_energy();
  double at_reset = -1;
  core.Run(far, near, 3 * kRate, 4 * kRate, nullptr, [&] {
    if (at_reset < 0 && core.core->reset_flag == 1) at_reset = coefficient_energy();
  });
  // Zeroed, and at most one block of adaptation since.
  EXPECT_GE(at_reset, 0.0);
  EXPECT_LT(at_reset, converged * 1e-2);
  const std::vector<std::int32_t> held = ReadInts(reset);
  EXPECT_EQ(aec::AecCore_TakeResetFlag(core.core), 1);
  EXPECT_EQ(aec::AecCore_TakeResetFlag(core.core), 0);
  // Records of three values; from the first reset on, every one carries 1 until the take.
  ASSERT_EQ(held.size() % 3, 0u);
  std::size_t first = held.size();
  for (std::size_t r = 0; r < held.size(); r += 3) {
    if (held[r] == 1 && first == held.size()) first = r;
    if (first != held.size()) EXPECT_EQ(held[r], 1) << r / 3;
  }
  EXPECT_LT(first, 3u * 100);  // within the first blocks of the dead path
  core.Run(far, near, 4 * kRate, 5 * kRate);
  const std::vector<std::int32_t> after = ReadInts(reset);
  for (std::size_t r = held.size(); r < after.size(); r += 3) EXPECT_EQ(after[r], 0) << r / 3;
  aec::AecCore_DisableMetricsLogging(core.core);
}

// A non-finite value in the state (the filter or the NLP's smoothed levels) fails every
// comparison, the divergence reset's included: it used to stay for good and the canceller sent a
// full-scale constant. The core starts again and the near end comes through.
TEST(AecCore, NonFiniteStateStartsTheCancellerAgain) {
  constexpr int kRate = 16000;
  const std::vector<float> far = Speech(4 * kRate);
  const std::vector<float> near = Speech(4 * kRate, 99u);
  const std::vector<std::function<void(aec::AecCore&)>> poisons = {
      [](aec::AecCore& c) { c.wf_buf[0][0][5] = NAN; },
      [](aec::AecCore& c) { c.over_drive_sm = INFINITY; },
      [](aec::AecCore& c) { c.sde[0][7] = NAN; },
  };
  for (std::size_t p = 0; p < poisons.size(); ++p) {
    SCOPED_TRACE(p);
    Core core(kRate), clean(kRate);
    core.Run(far, near, 0, kRate);
    ASSERT_EQ(aec::AecCore_TakeResetFlag(core.core), 0);
    poisons[p](*core.core);
    auto run = [&](Core& c) {
      std::vector<float> out(far.size(), 0.0f);
      float o[kFrameLen], oh[kFrameLen], lin[kFrameLen];
      for (std::size_t at = kRate; at + kFrameLen <= far.size(); at += kFrameLen) {
        aec::AecCore_BufferFarend(c.core, far.data() + at, kFrameLen);
        aec::AecCore_ProcessFrame(c.core, near.data() + at, near.data() + at, 0, o, oh, lin);
        std::copy(o, o + kFrameLen, out.begin() + static_cast<std::ptrdiff_t>(at));
      }
      return out;
    };
    const std::vector<float> out = run(core);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_EQ(aec::AecCore_TakeResetFlag(core.core), 1);
    // A second later it sounds like a canceller that started on the same signals then.
    const std::vector<float> reference = run(clean);
    EXPECT_NEAR(PowerDb(out, 3 * kRate, 4 * kRate), PowerDb(reference, 3 * kRate, 4 * kRate), 1.0);
  }
}

struct SizeCase {
  int rate;
  int blocks_per_search;
};

TEST(AecCore, RecordSizes) {
  for (const SizeCase& c : {SizeCase{8000, 10}, SizeCase{16000, 20}, SizeCase{32000, 20}}) {
    constexpr int kBlocks = 50;
    const std::vector<float> far = Noise(kBlocks * kPartLen, 3000.0f, 1u);
    const std::vector<float> near = Echo(far, 40);
    Core core(c.rate);
    aec::RecordFiles files{std::tmpfile(), std::tmpfile(), std::tmpfile(), std::tmpfile()};
    aec::AecCore_EnableMetricsLogging(core.core, files);
    core.Run(far, near, 0, far.size());
    EXPECT_EQ(SizeOf(files.nlp_mode), kBlocks * 28) << c.rate;
    EXPECT_EQ(SizeOf(files.part_energy), kBlocks / c.blocks_per_search * 240) << c.rate;
    EXPECT_EQ(SizeOf(files.reset), kBlocks * 12) << c.rate;
    EXPECT_EQ(SizeOf(files.inst_erle), 0) << c.rate;
    aec::AecCore_DisableMetricsLogging(core.core);
    EXPECT_EQ(core.core->records.nlp_mode, nullptr);
    // Off, nothing more is written (the handles are gone, so a new set is needed to see it).
    aec::RecordFiles again{std::tmpfile(), nullptr, nullptr, nullptr};
    aec::AecCore_EnableMetricsLogging(core.core, again);
    aec::AecCore_DisableMetricsLogging(core.core);
  }
}

// Logging switched on and off from another thread while frames run: a block never writes to
// a file that has been closed (the sanitizer build reports the use of a freed FILE).
TEST(AecCore, LoggingSwitchedWhileFramesRun) {
  constexpr int kRate = 16000;
  const std::vector<float> far = Speech(2 * kRate);
  const std::vector<float> near = Echo(far, 100);
  Core core(kRate);
  std::atomic<bool> done{false};
  std::atomic<int> frames{0};
  std::thread front_end([&] {
    int partitions = 10;
    while (!done) {
      aec::AecCore_EnableMetricsLogging(core.core,
                                        {std::tmpfile(), std::tmpfile(), std::tmpfile(), std::tmpfile()});
      const int seen = frames;
      while (!done && frames == seen) std::this_thread::yield();
      aec::AecCore_DisableMetricsLogging(core.core);
      aec::AecCore_SetPartitions(core.core, partitions);
      partitions = partitions == 60 ? 10 : partitions + 10;
    }
  });
  core.Run(far, near, 0, far.size(), nullptr, [&] { ++frames; });
  done = true;
  front_end.join();
  aec::AecCore_DisableMetricsLogging(core.core);
}

// At 32000 Hz the upper band passes a near talker with no far end, and follows the lower
// band's suppression under echo.
TEST(AecCore, HighBandFollowsTheLowerBandsGain) {
  constexpr int kRate = 16000;  // each band
  const std::vector<float> far = Speech(4 * kRate);
  const std::vector<float> echo = Echo(far, 200);
  const std::vector<float> talker = Speech(4 * kRate, 99u);
  const std::vector<float> silence(far.size(), 0.0f);
  struct Case {
    const char* name;
    const std::vector<float>* far;
    const std::vector<float>* low;
    const std::vector<float>* high;
    double min_db, max_db;  // output against input power of the upper band, over the last 2 s
  };
  const Case cases[] = {{"talker alone", &silence, &talker, &talker, -1.0, 1.0},
                        {"echo alone", &far, &echo, &echo, -200.0, -20.0}};
  for (const Case& c : cases) {
    Core core(32000);
    std::vector<float> out_h(far.size(), 0.0f);
    float out[kFrameLen];
    for (std::size_t at = 0; at + kFrameLen <= far.size(); at += kFrameLen) {
      aec::AecCore_BufferFarend(core.core, c.far->data() + at, kFrameLen);
      aec::AecCore_ProcessFrame(core.core, c.low->data() + at, c.high->data() + at, 0, out,
                                out_h.data() + at);
    }
    const double db = PowerDb(out_h, 2 * kRate, 4 * kRate) - PowerDb(*c.high, 2 * kRate, 4 * kRate);
    EXPECT_GE(db, c.min_db) << c.name;
    EXPECT_LE(db, c.max_db) << c.name;
  }
}

}  // namespace
