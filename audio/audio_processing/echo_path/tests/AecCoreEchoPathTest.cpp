// The canceller core on the synthetic rooms beside 0.3's canceller (normal and extended
// filter) and speexdsp's with its residual suppression, all in one run; the table is printed.
// The far end reaches our core aligned by the room's true bulk delay; 0.3 is told that delay.
#include <gtest/gtest.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "audio/audio_processing/aec/aec_core.h"
#include "audio/audio_processing/echo_path/apm03_loader.h"
#include "audio/audio_processing/echo_path/double_talk.h"
#include "audio/audio_processing/echo_path/echo_path.h"

// 0.3 keeps a few small allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libkst_apm03.so\n";
}

namespace {

using echo_path::kFrame;
using echo_path::kRate;

constexpr int kBulkMs = 60;

class Delay {
 public:
  explicit Delay(int samples) : line_(samples, 0) {}
  void Run(const int16_t* in, int16_t* out) {
    for (int i = 0; i < kFrame; ++i) {
      line_.push_back(in[i]);
      out[i] = line_.front();
      line_.pop_front();
    }
  }

 private:
  std::deque<int16_t> line_;
};

// Our core on 16 kHz frames of 160: two core frames each. `linear` takes the filter's output
// instead of the NLP's.
class CoreRunner {
 public:
  CoreRunner(int partitions, bool linear, int bulk_ms = kBulkMs, int nlp_mode = 1)
      : delay_(bulk_ms * kRate / 1000), linear_(linear) {
    core_ = aec::AecCore_Create();
    EXPECT_EQ(aec::AecCore_SetPartitions(core_, partitions), 0);
    EXPECT_EQ(aec::AecCore_SetNlpMode(core_, nlp_mode), 0);
    EXPECT_EQ(aec::AecCore_Init(core_, kRate), 0);
  }
  ~CoreRunner() { aec::AecCore_Free(core_); }
  CoreRunner(const CoreRunner&) = delete;
  CoreRunner& operator=(const CoreRunner&) = delete;

  void operator()(const int16_t* f, const int16_t* n, int16_t* out) {
    int16_t far[kFrame];
    delay_.Run(f, far);
    float farf[kFrame], nearf[kFrame], outf[kFrame], linf[kFrame], unused[aec::kFrameLen];
    for (int i = 0; i < kFrame; ++i) {
      farf[i] = far[i];
      nearf[i] = n[i];
    }
    aec::AecCore_BufferFarend(core_, farf, kFrame);
    for (int half = 0; half < kFrame; half += aec::kFrameLen) {
      aec::AecCore_ProcessFrame(core_, nearf + half, nullptr, 0, outf + half, unused, linf + half);
    }
    const float* take = linear_ ? linf : outf;
    for (int i = 0; i < kFrame; ++i) {
      out[i] = static_cast<int16_t>(std::lround(std::clamp(take[i], -32768.0f, 32767.0f)));
    }
  }
  aec::AecCore* core() { return core_; }

 private:
  aec::AecCore* core_;
  Delay delay_;
  bool linear_;
};

echo_path::Result RunCore(const echo_path::Signals& s, int partitions, bool linear) {
  CoreRunner runner(partitions, linear);
  return echo_path::Run(s, std::ref(runner));
}

echo_path::Result RunSpeex(const echo_path::Signals& s, int tail_ms) {
  SpeexEchoState* echo = speex_echo_state_init(kFrame, kRate * tail_ms / 1000);
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* pre = speex_preprocess_state_init(kFrame, kRate);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  Delay delay(kBulkMs * kRate / 1000);
  int16_t far[kFrame];
  const echo_path::Result r = echo_path::Run(s, [&](const int16_t* f, const int16_t* n, int16_t* out) {
    delay.Run(f, far);
    speex_echo_cancellation(echo, n, far, out);
    speex_preprocess_run(pre, out);
  });
  speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(echo);
  return r;
}

echo_path::Result RunApm03(const echo_path::Signals& s, bool extended) {
  echo_path::Apm03 apm;
  EXPECT_TRUE(apm.ok()) << apm.error;
  if (!apm.ok()) return {0, 0, 0};
  Apm03Aec* aec = apm.create(kRate, extended ? 1 : 0);
  EXPECT_NE(aec, nullptr);
  const echo_path::Result r = echo_path::Run(
      s, [&](const int16_t* f, const int16_t* n, int16_t* out) { apm.process(aec, f, n, out, kBulkMs); });
  apm.destroy(aec);
  return r;
}

struct Row {
  int tail_ms;
  echo_path::Result p30, p60, normal03, extended03, speex120, speex240;
  double linear_p12 = 0, linear_p60 = 0;
};

TEST(AecCoreEchoPath, RoomsBesideSpeexAnd03) {
  std::vector<Row> rows;
  for (int tail : {100, 250, 300}) {
    const echo_path::Signals s = echo_path::MakeSignals({kBulkMs, kBulkMs, tail});
    Row row{tail,
            RunCore(s, 30, false),
            RunCore(s, 60, false),
            RunApm03(s, false),
            RunApm03(s, true),
            RunSpeex(s, 120),
            RunSpeex(s, 240)};
    if (tail == 300) {
      row.linear_p12 = RunCore(s, 12, true).erle_db;
      row.linear_p60 = RunCore(s, 60, true).erle_db;
    }
    rows.push_back(row);
  }
  std::printf(
      "tail ms | ERLE / DT dB: core P30 | core P60 | 0.3 normal | 0.3 extended | speex 120 ms | speex 240 "
      "ms\n");
  for (const Row& r : rows) {
    std::printf("%7d |", r.tail_ms);
    for (const echo_path::Result* x :
         {&r.p30, &r.p60, &r.normal03, &r.extended03, &r.speex120, &r.speex240}) {
      std::printf(" %5.1f / %5.1f |", x->erle_db, x->dt_db);
    }
    std::printf("\n");
  }
  std::printf("300 ms room, NLP off: linear ERLE P12 %.1f dB, P60 %.1f dB\n", rows.back().linear_p12,
              rows.back().linear_p60);

  for (const Row& r : rows) {
    for (const echo_path::Result* ours : {&r.p30, &r.p60}) {
      EXPECT_GE(ours->erle_db, r.extended03.erle_db - 3.0) << r.tail_ms;
      EXPECT_GE(ours->dt_db, r.extended03.dt_db - 2.0) << r.tail_ms;
    }
  }
  EXPECT_GE(rows.back().linear_p60, rows.back().linear_p12 + 6.0);
}

// A room whose reverberation (300 ms) outlasts the filter (30 partitions, 120 ms), for far ends
// where the far/near coherence at the strongest partition stayed under the echo threshold for
// seconds while the filter took 20 dB out: the suppressor took the echo for gone and let the
// residual through (ERLE 33.9, 35.1 and 44.4 dB where 0.3 keeps 45.6, 39.6 and 47.3).
TEST(AecCoreEchoPath, ReverberationOutlastingTheFilterStaysSuppressed) {
  std::vector<int16_t> talker = echo_path::SpeechLike(40 * kRate, 98765u);
  for (int i = 0; i < 40 * kRate; ++i) {
    if (i < 25 * kRate || i >= 35 * kRate) talker[i] = 0;
  }
  for (const unsigned far_seed : {1268u, 1285u, 1336u}) {
    const echo_path::Signals s =
        echo_path::MakeSignals({kBulkMs, kBulkMs, 300}, echo_path::SpeechLike(40 * kRate, far_seed), talker);
    const double ours = RunCore(s, 30, false).erle_db;
    const double theirs = RunApm03(s, false).erle_db;
    std::printf("300 ms room, far end %u: ERLE %.2f dB, 0.3 normal %.2f dB\n", far_seed, ours, theirs);
    EXPECT_GE(ours, theirs - 1.0) << far_seed;
  }
}

// A speaker turned down by 20 dB at 15 s: the converged filter's estimate now outgrows the
// near end, the filter is reset and converges again, in 5 s to within 3 dB of where it stood
// 5 s after the start (the filter's linear ERLE: the NLP output's is bounded by noise and
// comfort noise, which do not drop with the speaker). The microphone noise is kept 20 dB
// under the harness's so the linear ERLE after the drop is not bounded by it either.
TEST(AecCoreEchoPath, SpeakerTurnedDownResetsAndRecovers) {
  constexpr int kDrop = 15 * kRate;
  const echo_path::Scene scene{kBulkMs, kBulkMs, 100};
  const echo_path::Signals s = echo_path::MakeSignals(scene, echo_path::SpeechLike(22 * kRate, 1234u),
                                                      std::vector<int16_t>(22 * kRate, 0));
  std::vector<float> far(s.far.size() + kBulkMs * kRate / 1000, 0.0f), near(s.near.size());
  std::copy(s.far.begin(), s.far.end(), far.begin() + kBulkMs * kRate / 1000);
  for (std::size_t i = 0; i < near.size(); ++i) {
    near[i] =
        (i < kDrop ? 1.0f : 0.1f) * static_cast<float>(s.echo[i]) + 0.1f * static_cast<float>(s.noise[i]);
  }
  aec::AecCore* core = aec::AecCore_Create();
  ASSERT_EQ(aec::AecCore_Init(core, kRate), 0);
  std::vector<float> linear(near.size(), 0.0f);
  int resets_before = 0, resets_after = 0;
  float out[aec::kFrameLen], unused[aec::kFrameLen];
  for (std::size_t at = 0; at + aec::kFrameLen <= near.size(); at += aec::kFrameLen) {
    aec::AecCore_BufferFarend(core, far.data() + at, aec::kFrameLen);
    aec::AecCore_ProcessFrame(core, near.data() + at, nullptr, 0, out, unused, linear.data() + at);
    (at < kDrop ? resets_before : resets_after) += aec::AecCore_TakeResetFlag(core);
  }
  aec::AecCore_Free(core);
  auto erle = [&](int from_s, int to_s) {
    double n = 0, e = 0;
    for (int i = from_s * kRate; i < to_s * kRate; ++i) {
      n += static_cast<double>(near[i]) * near[i];
      e += static_cast<double>(linear[i]) * linear[i];
    }
    return 10.0 * std::log10(n / (e + 1e-9));
  };
  const double first = erle(4, 5), converged = erle(13, 15), again = erle(19, 20);
  std::printf(
      "speaker down 20 dB: linear ERLE %.1f dB 4-5 s from the start, %.1f dB at 13-15 s, %.1f dB 4-5 s "
      "after the drop; resets %d before, %d after\n",
      first, converged, again, resets_before, resets_after);
  EXPECT_EQ(resets_before, 0);
  EXPECT_GE(resets_after, 1);
  EXPECT_GE(again, first - 3.0);
  EXPECT_GE(again, 25.0);
}

// A near talker in a room with no echo path while the far end talks (double talk the canceller
// cannot hear as echo), then alone: what reaches the far end of the talker, as segmental SNR
// against the clean talker, our core in both suppression levels beside 0.3's canceller.
TEST(AecCoreEchoPath, NearTalkerWithoutAnEchoPathIsKept) {
  constexpr int kSeconds = 30, kTalkerFrom = 5, kFarUntil = 20;
  std::vector<int16_t> far = echo_path::SpeechLike(kSeconds * kRate, 1234u);
  std::vector<int16_t> talker = echo_path::SpeechLike(kSeconds * kRate, 98765u);
  std::fill(far.begin() + kFarUntil * kRate, far.end(), 0);
  std::fill(talker.begin(), talker.begin() + kTalkerFrom * kRate, 0);
  echo_path::Signals s = echo_path::MakeSignals({kBulkMs, kBulkMs, 100}, far, talker);
  for (std::size_t i = 0; i < s.near.size(); ++i) s.near[i] = static_cast<int16_t>(s.talker[i] + s.noise[i]);
  auto measure = [&](const std::vector<int16_t>& out) {
    const std::size_t both = kTalkerFrom * kRate, alone = kFarUntil * kRate, end = kSeconds * kRate;
    const int latency = echo_path::BestLag(s.talker, out, 4 * kFrame, alone, end);
    return std::pair{echo_path::SegmentalSnrDb(s.talker, out, latency, both + kRate, alone),
                     echo_path::SegmentalSnrDb(s.talker, out, latency, alone + kRate / 2, end)};
  };
  auto run = [&](const echo_path::Canceller& canceller) {
    std::vector<int16_t> out(s.near.size(), 0);
    for (std::size_t at = 0; at + kFrame <= s.near.size(); at += kFrame) {
      canceller(s.far.data() + at, s.near.data() + at, out.data() + at);
    }
    return measure(out);
  };
  std::pair<double, double> core[3];
  for (int mode : {1, 2}) {
    CoreRunner runner(30, false, kBulkMs, mode);
    core[mode] = run(std::ref(runner));
  }
  echo_path::Apm03 apm;
  ASSERT_TRUE(apm.ok()) << apm.error;
  Apm03Aec* aec = apm.create(kRate, 1);
  const auto theirs =
      run([&](const int16_t* f, const int16_t* n, int16_t* out) { apm.process(aec, f, n, out, kBulkMs); });
  apm.destroy(aec);
  std::printf("no echo path, near talker seg SNR dB (far end talking / alone): core moderate %.1f / %.1f, "
              "core high %.1f / %.1f, 0.3 extended %.1f / %.1f\n",
              core[1].first, core[1].second, core[2].first, core[2].second, theirs.first, theirs.second);
  for (int mode : {1, 2}) {
    EXPECT_GE(core[mode].first, theirs.first) << mode;
    EXPECT_GE(core[mode].second, theirs.second - 1.0) << mode;
  }
}

}  // namespace

namespace {

// A near talker and the far end starting in the same block, no echo path: the coherence of the
// two onsets reads as echo for a block. Our talker's 20 ms frames while the far end talks, each
// against the talker's own level (dB), with the median where the far end is silent.
TEST(AecCoreEchoPath, TalkersStartingTogetherWithoutAnEchoPathKeepOurLevel) {
  constexpr int kSeconds = 30, kPeriod = 3 * kRate, kFarLength = 3 * kRate / 2, kPause = 3 * kRate / 10;
  std::vector<int16_t> far = echo_path::SpeechLike(kSeconds * kRate, 4321u);
  std::vector<int16_t> talker = echo_path::SpeechLike(kSeconds * kRate, 56789u);
  // The far end talks 1.5 s of every 3 s; our talker pauses for the 0.3 s before each onset as
  // the core sees it, the bulk delay after the far end's.
  constexpr int kBulk = kBulkMs * kRate / 1000;
  for (int i = 0; i < kSeconds * kRate; ++i) {
    const int in_period = i % kPeriod;
    if (in_period < kPeriod - kFarLength) far[i] = 0;
    const int near_in_period = (i + kPeriod - kBulk) % kPeriod;
    if (near_in_period >= kPeriod - kFarLength - kPause && near_in_period < kPeriod - kFarLength) talker[i] = 0;
  }
  // A digital microphone: silence between our talker's words is zeros, as a sound server's
  // stream gives it.
  echo_path::Signals s = echo_path::MakeSignals({kBulkMs, kBulkMs, 100}, far, talker);
  s.near = s.talker;
  CoreRunner runner(30, false, kBulkMs, 2);
  std::vector<int16_t> out(s.near.size(), 0);
  for (std::size_t at = 0; at + kFrame <= s.near.size(); at += kFrame) {
    runner(s.far.data() + at, s.near.data() + at, out.data() + at);
  }
  const int latency = echo_path::BestLag(s.talker, out, 4 * kFrame, 5 * kRate, kSeconds * kRate);
  constexpr int kHop = 2 * kFrame;
  std::vector<double> alone, with_far;
  for (int at = 5 * kRate; at + kHop + latency <= kSeconds * kRate; at += kHop) {
    double t = 0, o = 0;
    for (int i = at; i < at + kHop; ++i) {
      t += double(s.talker[i]) * s.talker[i];
      o += double(out[i + latency]) * out[i + latency];
    }
    if (t < kHop * 300.0 * 300.0) continue;  // our talker quieter than about -40 dBFS
    const double gain = 10 * std::log10((o + 1) / t);
    const int in_period = at % kPeriod;
    if (in_period >= kPeriod - kFarLength + kRate / 10) with_far.push_back(gain);
    if (in_period + kHop <= kPeriod - kFarLength - kPause) alone.push_back(gain);
  }
  ASSERT_GT(alone.size(), 100u);
  ASSERT_GT(with_far.size(), 100u);
  std::nth_element(alone.begin(), alone.begin() + alone.size() / 2, alone.end());
  const double median = alone[alone.size() / 2];
  const double within = static_cast<double>(std::count_if(with_far.begin(), with_far.end(), [&](double g) {
                          return std::fabs(g - median) <= 3;
                        })) / with_far.size();
  std::printf("talkers starting together, no echo path: %.0f %% of our frames within 3 dB while the far end "
              "talks\n", 100 * within);
  EXPECT_GE(within, 0.9);
}

}  // namespace

namespace {

// Our talker's 20 ms frames over an echo path while the far end talks in bursts: each frame's
// gain (output over the clean talker, dB) against the median of the frames where the far end
// is silent. Returns {share within 3 dB, median with the far end talking minus that median}.
struct DoubleTalkLevel {
  double within;
  double median_shift_db;
  double echo_left_db;  // output over the echo in our talker's pauses while the far end talks
};

DoubleTalkLevel LevelInDoubleTalk(const echo_path::Signals& s, const std::vector<int16_t>& out, int period,
                                  int far_length, int from, float echo_scale) {
  const int samples = static_cast<int>(s.near.size());
  const int latency = echo_path::BestLag(s.talker, out, 4 * kFrame, from, samples);
  constexpr int kHop = 2 * kFrame;
  constexpr int kBulk = kBulkMs * kRate / 1000;
  std::vector<double> alone, with_far;
  double echo_in_pauses = 1, out_in_pauses = 1;
  for (int at = from; at + kHop + latency <= samples; at += kHop) {
    double t = 0, o = 0, echo = 0;
    for (int i = at; i < at + kHop; ++i) {
      t += double(s.talker[i]) * s.talker[i];
      o += double(out[i + latency]) * out[i + latency];
      echo += double(echo_scale * s.echo[i]) * (echo_scale * s.echo[i]);
    }
    // Where the far end's echo reaches the microphone: the bulk delay after the far end.
    const int in_period = (at - kBulk + period) % period;
    if (t * 100 < echo && in_period >= period - far_length + kRate / 10) {
      echo_in_pauses += echo;
      out_in_pauses += o;
    }
    if (t < kHop * 300.0 * 300.0) continue;  // our talker quieter than about -40 dBFS
    const double gain = 10 * std::log10((o + 1) / t);
    if (in_period >= period - far_length + kRate / 10 && in_period + kHop <= period) with_far.push_back(gain);
    // Alone: the echo's tail and the suppressor's hold past.
    if (in_period >= kRate / 2 && in_period + kHop <= period - far_length) alone.push_back(gain);
  }
  EXPECT_GT(alone.size(), 100u);
  EXPECT_GT(with_far.size(), 100u);
  if (alone.empty() || with_far.empty()) return {0, -100, 0};
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double alone_median = median(alone);
  const double within = static_cast<double>(std::count_if(with_far.begin(), with_far.end(), [&](double g) {
                          return std::fabs(g - alone_median) <= 3;
                        })) / with_far.size();
  return {within, median(with_far) - alone_median, 10 * std::log10(out_in_pauses / echo_in_pauses)};
}

// Two independent talkers over an echo path 10 dB down: the far end talks 2 s of every 4 s, our
// talker throughout, so the path shows alone only in our talker's pauses. Our talker keeps its
// level while the far end talks, and the echo in those pauses is taken out.
TEST(AecCoreEchoPath, OurTalkerOverAnEchoPathKeepsItsLevelInDoubleTalk) {
  constexpr int kSeconds = 48, kPeriod = 4 * kRate, kFarLength = 2 * kRate, kFrom = 16 * kRate;
  std::vector<int16_t> far = echo_path::SpeechLike(kSeconds * kRate, 2468u);
  const std::vector<int16_t> talker = echo_path::SpeechLike(kSeconds * kRate, 13579u);
  for (int i = 0; i < kSeconds * kRate; ++i) {
    if (i % kPeriod < kPeriod - kFarLength) far[i] = 0;
  }
  echo_path::Signals s = echo_path::MakeSignals({kBulkMs, kBulkMs, 100}, far, talker);
  // The room gives the echo 6 dB down; 4 dB more.
  const float scale = std::pow(10.0f, -4.0f / 20.0f);
  for (std::size_t i = 0; i < s.near.size(); ++i) {
    const float mic = s.talker[i] + scale * s.echo[i] + s.noise[i];
    s.near[i] = static_cast<int16_t>(std::clamp(mic, -32768.0f, 32767.0f));
  }
  auto run = [&](const echo_path::Canceller& canceller) {
    std::vector<int16_t> out(s.near.size(), 0);
    for (std::size_t at = 0; at + kFrame <= s.near.size(); at += kFrame) {
      canceller(s.far.data() + at, s.near.data() + at, out.data() + at);
    }
    return LevelInDoubleTalk(s, out, kPeriod, kFarLength, kFrom, scale);
  };
  DoubleTalkLevel core[3], linear;
  for (int mode : {1, 2}) {
    CoreRunner runner(30, false, kBulkMs, mode);
    core[mode] = run(std::ref(runner));
  }
  {
    CoreRunner runner(30, true, kBulkMs, 2);
    linear = run(std::ref(runner));
  }
  echo_path::Apm03 apm;
  ASSERT_TRUE(apm.ok()) << apm.error;
  Apm03Aec* aec = apm.create(kRate, 1);
  const DoubleTalkLevel theirs =
      run([&](const int16_t* f, const int16_t* n, int16_t* out) { apm.process(aec, f, n, out, kBulkMs); });
  apm.destroy(aec);
  std::printf("echo path, double talk: our talker's frames within 3 dB of its level alone, median shift, echo "
              "left in its pauses: core moderate %.0f %% %+.1f dB %.1f dB, core high %.0f %% %+.1f dB %.1f dB, linear "
              "filter %.0f %% %+.1f dB %.1f dB, 0.3 extended %.0f %% %+.1f dB %.1f dB\n",
              100 * core[1].within, core[1].median_shift_db, core[1].echo_left_db, 100 * core[2].within,
              core[2].median_shift_db, core[2].echo_left_db, 100 * linear.within, linear.median_shift_db,
              linear.echo_left_db, 100 * theirs.within, theirs.median_shift_db, theirs.echo_left_db);
  // A filter adapting on our talker added to the echo (+1.1 dB in our talker's pauses) and the
  // NLP, taking its error for echo, cut our talker (74 % within 3 dB, echo left -1.9 dB).
  EXPECT_LT(linear.echo_left_db, -10.0);
  for (int mode : {1, 2}) {
    EXPECT_GE(core[mode].within, 0.9) << mode;
    EXPECT_GE(core[mode].within, theirs.within) << mode;
    EXPECT_LE(std::fabs(core[mode].median_shift_db), 3.0) << mode;
    EXPECT_LT(core[mode].echo_left_db, -10.0) << mode;
  }
}

}  // namespace
