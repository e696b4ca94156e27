#include <gtest/gtest.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_processing/echo_path/apm03_loader.h"
#include "audio/audio_processing/echo_path/double_talk.h"
#include "audio/audio_processing/echo_path/echo_path.h"
#include "audio/audio_processing/kst_aec/kst_aec.h"

// 0.3 keeps a few small allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libkst_apm03.so\n"; }

namespace {

using echo_path::kFrame;
using echo_path::kRate;

// Delays the far end by a fixed number of samples, as the frame layer's alignment would.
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

// The frame layer keeps the far end 256 samples (16 ms) short of the reported delay.
int AlignmentSamples(const echo_path::Scene& scene) { return std::max(scene.reported_ms - 16, 0) * kRate / 1000; }

struct Row {
  echo_path::Scene scene;
  std::vector<std::pair<std::string, echo_path::Result>> results;
  // Full cancellers: ERLE on the echo they leave (echo_path::EchoErleDb).
  std::vector<std::pair<std::string, double>> echo_erle;
  double Of(const std::string& name) const {
    for (const auto& [n, r] : results) {
      if (n == name) return r.erle_db;
    }
    return 0.0;
  }
  double EchoOf(const std::string& name) const {
    for (const auto& [n, db] : echo_erle) {
      if (n == name) return db;
    }
    return 0.0;
  }
};

echo_path::Result RunKstAecLinear(const echo_path::Signals& s, const echo_path::Scene& scene, int tail_ms) {
  KstAecState state;
  state.Init(kFrame, 2048, 1, 1);
  EXPECT_TRUE(KstAec::Allocate(state, kFrame, kRate * tail_ms / 1000, 1, 1, kRate));
  Delay delay(AlignmentSamples(scene));
  int16_t far[kFrame];
  return echo_path::Run(s, [&](const int16_t* f, const int16_t* n, int16_t* out) {
    delay.Run(f, far);
    KstAec::FilterBlock(state, n, far, out);
  });
}

echo_path::Result RunKstAec(const echo_path::Signals& s, const echo_path::Scene& scene, int tail_ms) {
  KstAecInstance* aec = nullptr;
  EXPECT_EQ(KstAec::Create(&aec), 0);
  EXPECT_EQ(KstAec_Init(aec, kRate, 48000), 0);
  EXPECT_EQ(KstAec_SetTailLength(aec, tail_ms), 0);
  const echo_path::Result r = echo_path::Run(s, [&](const int16_t* f, const int16_t* n, int16_t* out) {
    KstAec_BufferFarend(aec, f, kFrame);
    KstAec::Process(aec, n, nullptr, out, nullptr, kFrame, static_cast<int16_t>(scene.reported_ms), 0);
  });
  KstAec::Free(aec);
  return r;
}

echo_path::Result RunSpeex(const echo_path::Signals& s, const echo_path::Scene& scene, int tail_ms, bool residual) {
  SpeexEchoState* echo = speex_echo_state_init(kFrame, kRate * tail_ms / 1000);
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* pre = residual ? speex_preprocess_state_init(kFrame, kRate) : nullptr;
  if (pre != nullptr) speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  Delay delay(AlignmentSamples(scene));
  int16_t far[kFrame];
  const echo_path::Result r = echo_path::Run(s, [&](const int16_t* f, const int16_t* n, int16_t* out) {
    delay.Run(f, far);
    speex_echo_cancellation(echo, n, far, out);
    if (pre != nullptr) speex_preprocess_run(pre, out);
  });
  if (pre != nullptr) speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(echo);
  return r;
}

echo_path::Result RunApm03(const echo_path::Signals& s, const echo_path::Scene& scene, bool extended) {
  echo_path::Apm03 apm;
  EXPECT_TRUE(apm.ok()) << apm.error;
  if (!apm.ok()) return {0, 0, 0};
  Apm03Aec* aec = apm.create(kRate, extended ? 1 : 0);
  EXPECT_NE(aec, nullptr);
  const echo_path::Result r = echo_path::Run(s, [&](const int16_t* f, const int16_t* n, int16_t* out) {
    apm.process(aec, f, n, out, scene.reported_ms);
  });
  apm.destroy(aec);
  return r;
}

Row RunRow(const echo_path::Scene& scene) {
  const echo_path::Signals s = echo_path::MakeSignals(scene);
  const echo_path::Signals quiet = echo_path::NoiseOnly(s);
  Row row{scene, {}, {}};
  for (int tail : {130, 200}) {
    const std::string t = std::to_string(tail);
    row.results.push_back({"KstAec linear " + t, RunKstAecLinear(s, scene, tail)});
    const echo_path::Result full = RunKstAec(s, scene, tail);
    row.results.push_back({"KstAec " + t, full});
    row.echo_erle.push_back({"KstAec " + t, echo_path::EchoErleDb(s, full, RunKstAec(quiet, scene, tail))});
    row.results.push_back({"speex linear " + t, RunSpeex(s, scene, tail, false)});
    const echo_path::Result suppressed = RunSpeex(s, scene, tail, true);
    row.results.push_back({"speex+suppression " + t, suppressed});
    row.echo_erle.push_back(
        {"speex+suppression " + t, echo_path::EchoErleDb(s, suppressed, RunSpeex(quiet, scene, tail, true))});
  }
  row.results.push_back({"0.3 normal", RunApm03(s, scene, false)});
  row.results.push_back({"0.3 extended", RunApm03(s, scene, true)});
  std::printf("bulk/reported/tail %d/%d/%d ms\n", scene.bulk_ms, scene.reported_ms, scene.tail_ms);
  for (const auto& [name, r] : row.results) std::printf("  %-22s ERLE %6.1f dB  DT %6.1f dB\n", name.c_str(), r.erle_db, r.dt_db);
  std::printf("  echo left, against the echo (at most %.1f dB, the echo-to-noise ratio):\n", echo_path::EchoToNoiseDb(s));
  for (const auto& [name, db] : row.echo_erle) std::printf("  %-22s ERLE %6.1f dB\n", name.c_str(), db);
  return row;
}

class EchoPath : public ::testing::TestWithParam<echo_path::Scene> {};

TEST_P(EchoPath, KstAecAgainstSpeexAnd03) {
  const Row row = RunRow(GetParam());
  for (const char* tail : {"130", "200"}) {
    const std::string t = tail;
    EXPECT_NEAR(row.Of("KstAec linear " + t), row.Of("speex linear " + t), 3.0) << t;
    // The full canceller's output floor is its comfort noise, so the comparison is on the echo
    // left; 1 dB covers echo left just above the microphone noise.
    EXPECT_GE(row.EchoOf("KstAec " + t), row.EchoOf("speex+suppression " + t) - 1.0) << t;
  }
  if (GetParam().tail_ms == 100) {
    EXPECT_GE(row.Of("KstAec 130"), 30.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Rooms, EchoPath,
                         ::testing::Values(echo_path::Scene{60, 60, 100}, echo_path::Scene{60, 60, 300},
                                           echo_path::Scene{60, 0, 300}, echo_path::Scene{150, 150, 250}),
                         [](const auto& info) {
                           const echo_path::Scene& s = info.param;
                           return "Bulk" + std::to_string(s.bulk_ms) + "Reported" + std::to_string(s.reported_ms) +
                                  "Tail" + std::to_string(s.tail_ms);
                         });

// The far end alone, then the near talker over it at the echo's level (double talk), then the
// near talker alone: a talker who rarely pauses. The canceller's noise estimate once took the
// residual echo of the far end's talk, and then the talker's lower quartile, for the noise, and
// its suppressor cut him alone to 16-18 dB of segmental SNR; then its suppressor took a noise
// 19 dB over the microphone's for granted and its comfort noise was added over him (32.4-32.6 dB
// where the microphone gives 34.5). In double talk its non-linear stage, judging the microphone,
// cut him to 3 dB (the untreated microphone gives 5-7 dB).
TEST(EchoPathDoubleTalk, KstAecKeepsTheNearTalker) {
  for (int room : {150, 300, 500}) {
    const echo_path::Scene scene{60, 60, room};
    const echo_path::Signals s = echo_path::MakeDoubleTalkSignals(scene);
    KstAecInstance* aec = nullptr;
    ASSERT_EQ(KstAec::Create(&aec), 0);
    EXPECT_EQ(KstAec_Init(aec, kRate, 48000), 0);
    EXPECT_EQ(KstAec_SetTailLength(aec, 130), 0);
    std::vector<int16_t> out(s.near.size(), 0);
    for (std::size_t at = 0; at + kFrame <= s.near.size(); at += kFrame) {
      KstAec_BufferFarend(aec, s.far.data() + at, kFrame);
      KstAec::Process(aec, s.near.data() + at, nullptr, out.data() + at, nullptr, kFrame, scene.reported_ms, 0);
    }
    KstAec::Free(aec);
    const echo_path::DoubleTalkFigures f = echo_path::Measure(s, out);
    const double microphone = echo_path::Measure(s, s.near).near_seg_snr_db;
    std::printf("KstAec, %d ms room: ERLE %.1f dB, near talker alone %.2f dB segmental SNR (microphone %.2f), in "
                "double talk %.1f dB\n",
                room, f.erle_db, f.near_seg_snr_db, microphone, f.dt_seg_snr_db);
    EXPECT_GE(f.near_seg_snr_db, microphone - 0.2) << room;
    EXPECT_GE(f.dt_seg_snr_db, 10.0) << room;
    EXPECT_GE(f.erle_db, 45.0) << room;
  }
}

// A call's loop as the plug-in has it: the speaker's monitor is the microphone (no noise, no near
// talker), the canceller as a call sets it (strongest suppression, 200 ms tail), and the echo
// moves by 3 ms at 8 s. For a block or two after the move the microphone is explained by the far
// end nowhere and the filter takes nothing: taken for a near talker there, the echo passed for
// about 80 ms (11 dB removed over that second).
TEST(EchoPathDoubleTalk, KstAecTakesAMovedEchoPathForNoTalker) {
  constexpr int kSeconds = 16;
  const std::vector<int16_t> far = echo_path::SpeechLike(kSeconds * kRate, 555u);
  std::vector<int16_t> near(far.size(), 0);
  // The device clocks wander: the delay swings by a sample and a half around its place.
  for (std::size_t i = 0; i < near.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double delay = (t < 8.0 ? 480.0 : 431.0) + 1.5 * std::sin(2.0 * M_PI * 0.5 * t);
    const double at = static_cast<double>(i) - delay;
    if (at < 0.0) continue;
    const std::size_t j = static_cast<std::size_t>(at);
    const double f = at - static_cast<double>(j);
    near[i] = static_cast<int16_t>(std::lround(0.97 * ((1.0 - f) * far[j] + f * far[std::min(j + 1, far.size() - 1)])));
  }
  KstAecInstance* aec = nullptr;
  ASSERT_EQ(KstAec::Create(&aec), 0);
  EXPECT_EQ(KstAec_Init(aec, kRate, 48000), 0);
  EXPECT_EQ(KstAec_SetTailLength(aec, 200), 0);
  KstAecConfig config;
  config.nlpMode = 2;
  EXPECT_EQ(KstAec_Config(aec, config), 0);
  std::vector<int16_t> out(near.size(), 0);
  for (std::size_t at = 0; at + kFrame <= near.size(); at += kFrame) {
    KstAec_BufferFarend(aec, far.data() + at, kFrame);
    KstAec::Process(aec, near.data() + at, nullptr, out.data() + at, nullptr, kFrame, 40, 0);
  }
  KstAec::Free(aec);
  const auto level = [](const std::vector<int16_t>& x, int from, int to) {
    double sum = 0.0;
    for (int i = from * kRate; i < to * kRate; ++i) sum += static_cast<double>(x[i]) * x[i];
    return 10.0 * std::log10(sum / ((to - from) * kRate) + 1e-9);
  };
  for (int second = 2; second < kSeconds; ++second) {
    std::printf("%.0f ", level(out, second, second + 1) - level(near, second, second + 1));
  }
  std::printf("dB removed per second from 2 s\n");
  EXPECT_LE(level(out, 2, 8), level(near, 2, 8) - 40.0);
  EXPECT_LE(level(out, 8, kSeconds), level(near, 8, kSeconds) - 40.0);
}

}  // namespace
