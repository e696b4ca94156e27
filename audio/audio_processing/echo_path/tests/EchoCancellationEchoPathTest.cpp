// The echo cancellation component through our module on the rooms, the reported delay right or
// wrong, beside 0.3's canceller (extended filter, told the same delay) and speexdsp's, all in one
// run; the table is printed. Then the same room with the render clock running fast.
#include <gtest/gtest.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <vector>

#include "audio/audio_processing/audio_processing_impl.h"
#include "audio/audio_processing/echo_path/apm03_loader.h"
#include "audio/audio_processing/echo_path/echo_path.h"
#include "audio/audio_processing/kst_aec/kst_aec.h"
#include "audio/audio_processing/kst_dsp/kst_dsp_control.h"

// 0.3 keeps a few small allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libkst_apm03.so\n";
}

namespace {

using echo_path::kFrame;
using echo_path::kRate;

// Our module: far end on the render side, the reported delay with every capture frame.
class ModuleRunner {
 public:
  ModuleRunner(int reported_ms, bool drift_compensation,
               webrtc::EchoCancellation::SuppressionLevel level = webrtc::EchoCancellation::kModerateSuppression)
      : reported_ms_(reported_ms) {
    EXPECT_EQ(apm_.set_sample_rate_hz(kRate), 0);
    EXPECT_EQ(apm_.Initialize(), 0);
    webrtc::EchoCancellation* aec = apm_.echo_cancellation();
    EXPECT_EQ(aec->set_device_sample_rate_hz(drift_compensation ? 48000 : kRate), 0);
    EXPECT_EQ(aec->Enable(true), 0);
    EXPECT_EQ(aec->set_suppression_level(level), 0);
    EXPECT_EQ(aec->enable_drift_compensation(drift_compensation), 0);
  }
  void Render(const int16_t* far) {
    webrtc::AudioFrame frame;
    frame.sample_rate_hz = kRate;
    frame.samples_per_channel = kFrame;
    std::copy(far, far + kFrame, frame.data);
    EXPECT_EQ(apm_.AnalyzeReverseStream(&frame), 0);
  }
  void SetTailMs(int ms) { EXPECT_EQ(apm_.echo_cancellation()->set_taillength_ms(ms), 0); }
  void SetReportedMs(int ms) { reported_ms_ = ms; }
  // A capture frame alone, its far end handed over by Render.
  void Capture(const int16_t* near, int16_t* out) {
    webrtc::AudioFrame frame;
    frame.sample_rate_hz = kRate;
    frame.samples_per_channel = kFrame;
    std::copy(near, near + kFrame, frame.data);
    EXPECT_EQ(apm_.set_stream_delay_ms(reported_ms_), 0);
    if (apm_.echo_cancellation()->is_drift_compensation_enabled())
      apm_.echo_cancellation()->set_stream_drift_samples(0);
    EXPECT_EQ(apm_.ProcessStream(&frame), 0);
    std::copy(frame.data, frame.data + kFrame, out);
  }
  // `drift`: sound-card samples gained by the render clock in this frame.
  void Frame(const int16_t* far, const int16_t* near, int16_t* out, int drift = 0) {
    webrtc::AudioFrame frame;
    frame.sample_rate_hz = kRate;
    frame.samples_per_channel = kFrame;
    std::copy(far, far + kFrame, frame.data);
    EXPECT_EQ(apm_.AnalyzeReverseStream(&frame), 0);
    std::copy(near, near + kFrame, frame.data);
    EXPECT_EQ(apm_.set_stream_delay_ms(reported_ms_), 0);
    if (apm_.echo_cancellation()->is_drift_compensation_enabled()) apm_.echo_cancellation()->set_stream_drift_samples(drift);
    EXPECT_EQ(apm_.ProcessStream(&frame), 0);
    std::copy(frame.data, frame.data + kFrame, out);
  }

 private:
  webrtc::AudioProcessingImpl apm_{0};
  int reported_ms_;
};

echo_path::Result RunModule(const echo_path::Signals& s, int reported_ms,
                            webrtc::EchoCancellation::SuppressionLevel level) {
  ModuleRunner runner(reported_ms, false, level);
  return echo_path::Run(s, [&](const int16_t* f, const int16_t* n, int16_t* out) { runner.Frame(f, n, out); });
}

echo_path::Result RunApm03(echo_path::Apm03& apm, const echo_path::Signals& s, int reported_ms) {
  Apm03Aec* aec = apm.create(kRate, 1);
  EXPECT_NE(aec, nullptr);
  const echo_path::Result r = echo_path::Run(
      s, [&](const int16_t* f, const int16_t* n, int16_t* out) { apm.process(aec, f, n, out, reported_ms); });
  apm.destroy(aec);
  return r;
}

// speexdsp has no delay input: the far end reaches it shifted by the reported delay.
echo_path::Result RunSpeex(const echo_path::Signals& s, int reported_ms, int tail_ms) {
  SpeexEchoState* echo = speex_echo_state_init(kFrame, kRate * tail_ms / 1000);
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* pre = speex_preprocess_state_init(kFrame, kRate);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  std::deque<int16_t> line(reported_ms * kRate / 1000, 0);
  int16_t far[kFrame];
  const echo_path::Result r = echo_path::Run(s, [&](const int16_t* f, const int16_t* n, int16_t* out) {
    for (int i = 0; i < kFrame; ++i) {
      line.push_back(f[i]);
      far[i] = line.front();
      line.pop_front();
    }
    speex_echo_cancellation(echo, n, far, out);
    speex_preprocess_run(pre, out);
  });
  speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(echo);
  return r;
}

TEST(EchoCancellationEchoPath, RoomsThroughTheModuleBeside03AndSpeex) {
  echo_path::Apm03 apm;
  ASSERT_TRUE(apm.ok()) << apm.error;
  const echo_path::Scene scenes[] = {{60, 60, 100}, {60, 60, 300}, {60, 0, 300}, {100, 100, 100}, {100, 100, 300},
                                     {150, 150, 250}};
  std::printf("bulk/reported/tail ms | ERLE / DT dB: module P30 | high suppression (calls) | 0.3 extended | speex 240 ms\n");
  for (const echo_path::Scene& scene : scenes) {
    const echo_path::Signals s = echo_path::MakeSignals(scene);
    const echo_path::Result ours = RunModule(s, scene.reported_ms, webrtc::EchoCancellation::kModerateSuppression);
    const echo_path::Result high = RunModule(s, scene.reported_ms, webrtc::EchoCancellation::kHighSuppression);
    const echo_path::Result theirs = RunApm03(apm, s, scene.reported_ms);
    const echo_path::Result speex = RunSpeex(s, scene.reported_ms, 240);
    std::printf("%4d/%4d/%4d | %5.1f / %5.1f | %5.1f / %5.1f | %5.1f / %5.1f | %5.1f / %5.1f\n", scene.bulk_ms,
                scene.reported_ms, scene.tail_ms, ours.erle_db, ours.dt_db, high.erle_db, high.dt_db, theirs.erle_db,
                theirs.dt_db, speex.erle_db, speex.dt_db);
    // A delay reported 60 ms short: the echo starts at partition 15 of our 30, and the far end
    // held at the reported delay must not be taken for a starving one and reset.
    EXPECT_GE(ours.erle_db, theirs.erle_db - 3.0) << scene.bulk_ms << "/" << scene.reported_ms << "/" << scene.tail_ms;
    EXPECT_GE(ours.dt_db, theirs.dt_db - 2.0) << scene.bulk_ms << "/" << scene.reported_ms << "/" << scene.tail_ms;
    EXPECT_GE(high.erle_db, theirs.erle_db - 3.0) << scene.bulk_ms << "/" << scene.reported_ms << "/" << scene.tail_ms;
  }
}

// The render clock running fast: the room plays the far end faster than the capture clock,
// and the render side hands the canceller frames as fast as the room takes them (a frame more
// every 1 / ppm frames). Drift compensation gets the sound card's gained samples (48000 Hz card)
// with every frame. At 200 ppm as at 2000 ppm the drift resampler brings the far end back to the
// capture clock (left to the filter, a sliding echo cost 8 dB of ERLE at 200 ppm).
TEST(EchoCancellationEchoPath, RenderClockFastKeepsTheEnhancement) {
  const echo_path::Scene scene{60, 60, 100};
  const echo_path::Signals plain = echo_path::MakeSignals(scene);
  auto run = [&](const echo_path::Signals& s, double ppm) {
    ModuleRunner runner(scene.reported_ms, true);
    // The render side runs ahead of the signals' end by a few frames: silence there.
    std::vector<int16_t> far = s.far;
    far.resize(far.size() + 100 * kFrame, 0);
    long frame = 0, rendered = 0;
    return echo_path::Run(s, [&](const int16_t*, const int16_t* n, int16_t* out) {
      const auto gained = [ppm](long k) { return static_cast<long>(std::floor(480.0 * ppm * k)); };
      const long due = static_cast<long>(std::floor((frame + 1) * (1.0 + ppm)));
      for (; rendered + 1 < due; ++rendered) runner.Render(far.data() + rendered * kFrame);
      runner.Frame(far.data() + rendered * kFrame, n, out, static_cast<int>(gained(frame + 1) - gained(frame)));
      ++rendered;
      ++frame;
    });
  };
  const echo_path::Result steady = run(plain, 0);
  echo_path::Apm03 apm;
  ASSERT_TRUE(apm.ok()) << apm.error;
  for (const double ppm : {200e-6, 2000e-6}) {
    std::vector<int16_t> played(plain.far.size());
    for (std::size_t n = 0; n < played.size(); ++n) {
      const double at = n * (1.0 + ppm);
      const std::size_t i = static_cast<std::size_t>(at);
      const double frac = at - i;
      const double a = i < plain.far.size() ? plain.far[i] : 0, b = i + 1 < plain.far.size() ? plain.far[i + 1] : 0;
      played[n] = static_cast<int16_t>(std::lround(a + frac * (b - a)));
    }
    echo_path::Signals drifted = echo_path::MakeSignals(scene, played, plain.talker);
    drifted.far = plain.far;  // what the render side hands over, at the render clock
    const echo_path::Result fast = run(drifted, ppm);
    const echo_path::Result fast03 = RunApm03(apm, drifted, scene.reported_ms);
    std::printf("render clock %.0f ppm fast: ERLE %.1f dB (no drift %.1f dB, 0.3 extended %.1f dB), DT %.1f dB "
                "(%.1f dB, 0.3 %.1f dB)\n",
                ppm * 1e6, fast.erle_db, steady.erle_db, fast03.erle_db, fast.dt_db, steady.dt_db, fast03.dt_db);
    EXPECT_GE(fast.erle_db, fast03.erle_db - 3.0) << ppm;
    EXPECT_GE(fast.erle_db, 25.0) << ppm;
    EXPECT_GE(fast.erle_db, steady.erle_db - 3.0) << ppm;
  }
}

// The render side stalls as a loaded machine's does: no far frames for 300 ms, and afterwards
// they do not catch up; the speaker played silence meanwhile and now plays 100 ms later than
// before (its buffer grew on the underflow) while the report rose by 20 ms only. The echo lies
// 80 ms beyond the reported delay, outside the filter's reach from it, while the far end keeps
// talking. Set up as a call sets it: high suppression, a tail of 50 ms, drift compensation.
TEST(EchoCancellationEchoPath, EchoMovedByARenderStallIsCancelledAgainWithinASecond) {
  constexpr int kSeconds = 12, kStallAt = 600, kStallFrames = 30, kPlayFrames = 4, kGrownFrames = 10;
  const int frames = kSeconds * 100;
  // A talker in phrases of 0.2-0.6 s with pauses of 0.05-0.25 s between them.
  std::vector<int16_t> source = echo_path::SpeechLike(frames * kFrame, 2468u);
  std::uint32_t seed = 7;
  for (int n = 0; n < frames;) {
    seed = seed * 1664525u + 1013904223u;
    n += 20 + static_cast<int>(seed >> 24) % 40;
    seed = seed * 1664525u + 1013904223u;
    const int pause = 5 + static_cast<int>(seed >> 24) % 20;
    for (int i = n * kFrame; i < std::min(frames, n + pause) * kFrame; ++i) source[i] = 0;
    n += pause;
  }
  // What the speaker plays in each frame: the far frame handed over kPlayFrames before, then
  // silence through the stall, then each frame kPlayFrames + kGrownFrames after it was handed over.
  std::vector<int16_t> played(frames * kFrame, 0), silent(frames * kFrame, 0);
  for (int n = 0; n < frames; ++n) {
    const int handed = n < kStallAt + kPlayFrames ? n - kPlayFrames : n - kPlayFrames - kGrownFrames;
    const int k = handed < kStallAt ? handed : handed - kStallFrames;
    if (handed < 0 || (handed >= kStallAt && handed < kStallAt + kStallFrames)) continue;
    std::copy(source.begin() + k * kFrame, source.begin() + (k + 1) * kFrame, played.begin() + n * kFrame);
  }
  const echo_path::Signals s = echo_path::MakeSignals({60, 0, 100}, played, silent);
  ModuleRunner runner(0, true, webrtc::EchoCancellation::kHighSuppression);
  runner.SetTailMs(50);
  std::vector<int16_t> out(kFrame);
  double mic[kSeconds] = {}, left[kSeconds] = {};
  for (int n = 0; n < frames; ++n) {
    runner.SetReportedMs(n < kStallAt ? kPlayFrames * 10 + 60 : kPlayFrames * 10 + 80);
    const bool stalled = n >= kStallAt && n < kStallAt + kStallFrames;
    const int k = n < kStallAt ? n : n - kStallFrames;
    if (!stalled) runner.Render(source.data() + k * kFrame);
    runner.Capture(s.near.data() + n * kFrame, out.data());
    for (int i = 0; i < kFrame; ++i) {
      mic[n / 100] += double(s.echo[n * kFrame + i]) * s.echo[n * kFrame + i];
      left[n / 100] += double(out[i]) * out[i];
    }
  }
  const auto down_db = [&](int from, int to) {
    double m = 0, l = 0;
    for (int t = from; t < to; ++t) m += mic[t], l += left[t];
    return 10 * std::log10(m / (l + 1.0));
  };
  std::printf("echo down per second:");
  for (int t = 0; t < kSeconds; ++t) std::printf(" %.1f", down_db(t, t + 1));
  std::printf(" dB (stall at 6 s)\n");
  // Before the stall the filter had the echo; from a second after it, it has it again (it took
  // 3 s while windows spanning the stall matched the levels at wrong lags, and the far-end read
  // position waited a quarter second more to move).
  EXPECT_GE(down_db(3, 6), 30.0);
  EXPECT_GE(down_db(7, 12), 30.0);
}

// Mode 5 as the voice engine sets it: the plug-in's echo/noise control (tail 200 ms, metrics on,
// a 48 kHz card) with the DSP controller in Monitor and the non-linear processor behind it.
class ModeFiveRunner {
 public:
  explicit ModeFiveRunner(int reported_ms) : reported_ms_(reported_ms) {
    EXPECT_EQ(apm_.set_sample_rate_hz(kRate), 0);
    EXPECT_EQ(apm_.Initialize(), 0);
    webrtc::KstEchoNoiseControl* enc = apm_.kst_echo_noise_control();
    EXPECT_EQ(enc->Enable(true), 0);
    EXPECT_EQ(enc->enable_metrics(true), 0);
    EXPECT_EQ(enc->set_taillength_ms(kTailMs), 0);
    EXPECT_EQ(apm_.kst_dsp_controller()->Enable(true), 0);
    EXPECT_EQ(apm_.kst_dsp_controller()->set_echo_control_mode(0), 0);
    EXPECT_EQ(apm_.kst_nonlinear_processor()->Enable(true), 0);
  }
  void Frame(const int16_t* far, const int16_t* near, int16_t* out) {
    webrtc::AudioFrame frame;
    frame.sample_rate_hz = kRate;
    frame.samples_per_channel = kFrame;
    std::copy(far, far + kFrame, frame.data);
    EXPECT_EQ(apm_.AnalyzeReverseStream(&frame), 0);
    std::copy(near, near + kFrame, frame.data);
    EXPECT_EQ(apm_.set_stream_delay_ms(reported_ms_), 0);
    EXPECT_EQ(apm_.ProcessStream(&frame), 0);
    std::copy(frame.data, frame.data + kFrame, out);
  }
  int TalkState() {
    int state = -1;
    EXPECT_EQ(apm_.kst_dsp_controller()->talk_state(&state), 0);
    return state;
  }
  static constexpr int kTailMs = 200;

 private:
  webrtc::AudioProcessingImpl apm_{0};
  int reported_ms_;
};

echo_path::Result RunModeFive(const echo_path::Signals& s, int reported_ms) {
  ModeFiveRunner runner(reported_ms);
  return echo_path::Run(s, [&](const int16_t* f, const int16_t* n, int16_t* out) { runner.Frame(f, n, out); });
}

// The canceller alone, as its own harness runs it.
echo_path::Result RunKstAecAlone(const echo_path::Signals& s, int reported_ms) {
  KstAecInstance* aec = nullptr;
  EXPECT_EQ(KstAec::Create(&aec), 0);
  EXPECT_EQ(KstAec_Init(aec, kRate, 48000), 0);
  EXPECT_EQ(KstAec_SetTailLength(aec, ModeFiveRunner::kTailMs), 0);
  const echo_path::Result r = echo_path::Run(s, [&](const int16_t* f, const int16_t* n, int16_t* out) {
    KstAec_BufferFarend(aec, f, kFrame);
    KstAec::Process(aec, n, nullptr, out, nullptr, kFrame, static_cast<int16_t>(reported_ms), 0);
  });
  KstAec::Free(aec);
  return r;
}

// The whole module in mode 5 leaves no more echo than the canceller alone: the controller and the
// processor behind it only take more away. Both add comfort noise, so the comparison is on the
// echo left (echo_path::EchoErleDb).
TEST(EchoCancellationEchoPath, ModeFiveThroughTheModuleLeavesNoMoreEchoThanTheCancellerAlone) {
  const echo_path::Scene scenes[] = {{60, 60, 100}, {150, 150, 250}};
  for (const echo_path::Scene& scene : scenes) {
    const echo_path::Signals s = echo_path::MakeSignals(scene);
    const echo_path::Signals quiet = echo_path::NoiseOnly(s);
    const double module =
        echo_path::EchoErleDb(s, RunModeFive(s, scene.reported_ms), RunModeFive(quiet, scene.reported_ms));
    const double alone =
        echo_path::EchoErleDb(s, RunKstAecAlone(s, scene.reported_ms), RunKstAecAlone(quiet, scene.reported_ms));
    std::printf("%d/%d/%d ms: echo left, mode 5 through the module %.1f dB, the canceller alone %.1f dB (at most %.1f)\n",
                scene.bulk_ms, scene.reported_ms, scene.tail_ms, module, alone, echo_path::EchoToNoiseDb(s));
    EXPECT_GE(module, alone - 0.5) << scene.bulk_ms << "/" << scene.tail_ms;
  }
}

// Who talks, as the controller sees it behind the mode-5 chain, on a labelled conversation:
// silence, far end only, silence, near end only, silence.
TEST(EchoCancellationEchoPath, ModeFiveTalkStatesFollowWhoTalks) {
  enum Segment { kSilent, kFarOnly, kNearOnly };
  const auto segment_at = [](int sample) {
    const double t = static_cast<double>(sample) / kRate;
    return t >= 2.0 && t < 7.0 ? kFarOnly : t >= 9.0 && t < 14.0 ? kNearOnly : kSilent;
  };
  const int samples = 16 * kRate;
  std::vector<int16_t> far = echo_path::SpeechLike(samples, 1234u);
  std::vector<int16_t> talker = echo_path::SpeechLike(samples, 98765u);
  for (int i = 0; i < samples; ++i) {
    if (segment_at(i) != kFarOnly) far[i] = 0;
    if (segment_at(i) != kNearOnly) talker[i] = 0;
  }
  const echo_path::Signals s = echo_path::MakeSignals({60, 60, 150}, std::move(far), std::move(talker));
  ModeFiveRunner runner(60);
  std::vector<int16_t> out(kFrame);
  int far_end_talk[3] = {}, totals[3] = {};
  for (int at = 0; at + kFrame <= samples; at += kFrame) {
    runner.Frame(s.far.data() + at, s.near.data() + at, out.data());
    const Segment segment = segment_at(at);
    // Far-only frames count after their first second.
    if (segment == kFarOnly && at < 3 * kRate) continue;
    if (runner.TalkState() == FarEndTalk) ++far_end_talk[segment];
    ++totals[segment];
  }
  std::printf("FarEndTalk in %d of %d far-only frames, %d of %d near-only frames\n", far_end_talk[kFarOnly],
              totals[kFarOnly], far_end_talk[kNearOnly], totals[kNearOnly]);
  EXPECT_EQ(far_end_talk[kNearOnly], 0);
  EXPECT_GT(far_end_talk[kFarOnly], 0.8 * totals[kFarOnly]);
}

}  // namespace
