// The DSP controller, the non-linear processor and the echo/noise control running in a module:
// the controller's observers on scripted control states, the echo/noise control's starvation
// flag, observer and stream checks, and the processor leaving a clean microphone alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "audio/audio_processing/audio_processing_impl.h"
#include "audio/audio_processing/kst_dsp/kst_dsp_control.h"
#include "audio/audio_processing/tests/recording_components.h"
#include "audio/system_wrappers/trace.h"
#include "audio/system_wrappers/tests/TraceLines.h"

namespace webrtc {
namespace {

// Lets a test set the first control's state after each frame's analysis.
class ScriptedController : public KstDspController {
 public:
  std::function<void(KstDspControl&)> script;

 protected:
  void AfterErrorAnalysis(KstDspControl& first) override {
    if (script) script(first);
  }
};

struct Observers : VoEEsmStateCallback,
                   VoEUnsupportedDeviceCallback,
                   VoEAudioNotificationCallback,
                   VoEAudioStatsCallback,
                   VoEAudioMicAnimationCallback {
  int frame = 0;  // the frame being processed, counted by the test
  std::vector<int> esm_frames, unsupported_frames, mic_levels;
  std::vector<std::pair<int, std::vector<std::string>>> notifications;
  std::vector<AudioDspMetrics> stats;
  void onEsmState(std::uint8_t, float, float, float, float) override { esm_frames.push_back(frame); }
  void onUnsupportedDevice(std::int32_t code) override {
    EXPECT_EQ(code, 1);
    unsupported_frames.push_back(frame);
  }
  void onNotification(const std::vector<std::string>& names) override { notifications.emplace_back(frame, names); }
  void onStats(AudioDspMetrics* m) override { stats.push_back(*m); }
  void onMicLevel(std::int32_t state) override { mic_levels.push_back(state); }
};

class EchoControlComponentsTest : public ::testing::Test {
 protected:
  EchoControlComponentsTest() {
    Trace::CreateTrace();
    Trace::SetLevelFilter(kTraceAll);
    Trace::SetTraceCallback(&trace);
    AudioProcessingImpl::Components c;
    auto controller = std::make_unique<ScriptedController>();
    dsp = controller.get();
    c.kst_dsp_controller = std::move(controller);
    apm = std::make_unique<AudioProcessingImpl>(0, std::move(c));
    EXPECT_EQ(apm->Initialize(), 0);
  }
  ~EchoControlComponentsTest() override {
    apm.reset();
    Trace::RemoveTraceCallback(&trace);
    Trace::SetLevelFilter(kTraceDefault);
    Trace::ReturnTrace();
  }
  // One render and one capture frame of silence, the capture with the given delay.
  int Frame(int delay_ms = 50) {
    ++observers.frame;
    AudioFrame far = test::MakeFrame(16000, 1);
    std::fill(far.data, far.data + 160, 0);
    apm->AnalyzeReverseStream(&far);
    AudioFrame near = far;
    apm->set_stream_delay_ms(delay_ms);
    return apm->ProcessStream(&near);
  }
  void Frames(int n, int delay_ms = 50) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(Frame(delay_ms), 0);
  }

  TraceLines trace;
  ScriptedController* dsp = nullptr;
  std::unique_ptr<AudioProcessingImpl> apm;
  Observers observers;
};

TEST_F(EchoControlComponentsTest, UnsupportedDeviceIsToldOnceAfter500HeavyFramesAndNeverInMonitor) {
  const struct {
    int mode, level, frames;
    std::vector<int> told;
  } rows[] = {
      {0, 2, 700, {}},          // Monitor never tells
      {1, 1, 1200, {501}},      // Automatic at Moderate: on the 501st active frame, once
      {1, 0, 700, {}},          // Automatic at Low is not heavy
      {2, 2, 700, {501}},       // Enabled at HalfDuplex
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode * 10 + row.level);
    auto controller = std::make_unique<ScriptedController>();
    ScriptedController* c = controller.get();
    AudioProcessingImpl::Components parts;
    parts.kst_dsp_controller = std::move(controller);
    apm = std::make_unique<AudioProcessingImpl>(0, std::move(parts));
    observers = Observers{};
    ASSERT_EQ(c->Enable(true), 0);
    ASSERT_EQ(c->set_echo_control_mode(row.mode), 0);
    ASSERT_EQ(c->register_unsupported_aud_dev_observer(&observers), 0);
    c->script = [&](KstDspControl& first) {
      first.esm_active = true;
      first.esm_level = row.level;
    };
    Frames(row.frames);
    EXPECT_EQ(observers.unsupported_frames, row.told);
  }
}

TEST_F(EchoControlComponentsTest, EsmStateComesOnTheFirstFrameAfterRegistrationThenEvery1000) {
  ASSERT_EQ(dsp->Enable(true), 0);
  Frames(10);
  ASSERT_EQ(dsp->register_esm_observer(&observers), 0);
  Frames(2100);
  EXPECT_EQ(observers.esm_frames, (std::vector<int>{11, 1011, 2011}));
  // A new registration hears on its next frame, not where the old countdown stood.
  ASSERT_EQ(dsp->deregister_esm_observer(), 0);
  Frames(5);
  ASSERT_EQ(dsp->register_esm_observer(&observers), 0);
  observers.esm_frames.clear();
  Frames(1);
  EXPECT_EQ(observers.esm_frames, std::vector<int>{observers.frame});
}

TEST_F(EchoControlComponentsTest, NotificationsEvery25FramesOnlyWithSomethingToSay) {
  ASSERT_EQ(dsp->Enable(true), 0);
  ASSERT_EQ(dsp->register_audio_notifications_observer(&observers), 0);
  Frames(100);
  EXPECT_TRUE(observers.notifications.empty());

  dsp->script = [](KstDspControl& first) { first.local_echo_probable = true; };
  Frames(50);
  const std::vector<std::string> echo{"LocalEchoProbable"};
  EXPECT_EQ(observers.notifications, (decltype(observers.notifications){{125, echo}, {150, echo}}));
}

// A call after a call: the controller in Monitor has counted far-end talk before, our own canceller
// starts again for the call and the page then turns echo control off. The start is no lost echo:
// nothing is reported (it was LocalEchoProbable for about 7 s).
TEST_F(EchoControlComponentsTest, ACancellerStartingAfterEarlierTalkIsNoLocalEcho) {
  ASSERT_EQ(dsp->Enable(true), 0);
  ASSERT_EQ(dsp->set_echo_control_mode(0), 0);
  ASSERT_EQ(dsp->register_audio_notifications_observer(&observers), 0);
  dsp->script = [](KstDspControl& first) { first.far_end_talk_frames = 200; };
  Frames(10);
  ASSERT_EQ(apm->kst_echo_noise_control()->Enable(true), 0);
  Frames(1);
  ASSERT_EQ(apm->kst_echo_noise_control()->Enable(false), 0);
  Frames(200);
  EXPECT_TRUE(observers.notifications.empty()) << observers.notifications.size() << " notifications";
}

TEST_F(EchoControlComponentsTest, ADelayAbove1000MsIsReportedAsOneGlitchWithItsLength) {
  ASSERT_EQ(dsp->Enable(true), 0);
  ASSERT_EQ(dsp->register_audio_notifications_observer(&observers), 0);
  Frames(10);
  Frames(60, 1200);  // capped to 500: the requested delay stays above it
  Frames(30, 100);
  EXPECT_EQ(trace.find("KstDspControllerImpl::post_audio_notifications() delay too high").size(), 60u);
  EXPECT_EQ(trace.find("delay too high 60").size(), 1u);
  EXPECT_EQ(observers.notifications,
            (decltype(observers.notifications){{75, std::vector<std::string>{"AudioDriverGlitch"}}}));
  EXPECT_EQ(trace.find("KstDspControllerImpl::post_audio_notifications() audio glitch for 60 frames").size(), 1u);
}

TEST_F(EchoControlComponentsTest, StatisticsEvery200FramesStartFromTheirResetValues) {
  ASSERT_EQ(dsp->Enable(true), 0);
  ASSERT_EQ(apm->gain_control()->set_mode(GainControl::kAdaptiveDigital), 0);
  ASSERT_EQ(apm->gain_control()->Enable(true), 0);
  ASSERT_EQ(dsp->register_audio_stats_observer(&observers), 0);
  Frames(399);
  ASSERT_EQ(observers.stats.size(), 1u);
  Frames(1);
  ASSERT_EQ(observers.stats.size(), 2u);
  for (const AudioDspMetrics& m : observers.stats) {
    EXPECT_EQ(m.words[0].i, 200);
    EXPECT_EQ(m.words[12].i, 200);
    EXPECT_EQ(m.words[17].i, 200);
    // The echo/noise control is off: its words read 0 every frame, so the minima end at 0 and
    // the drift maximum keeps its starting value.
    EXPECT_EQ(m.words[1].f, 0.0f);
    EXPECT_EQ(m.words[7].f, 0.0f);
    EXPECT_EQ(m.words[8].f, 0.0f);
    EXPECT_EQ(m.words[9].f, FLT_MIN);
    // Sums: the far end's level was read every frame.
    EXPECT_NE(m.words[20].f, 0.0f);
  }
}

TEST_F(EchoControlComponentsTest, MuteStatusOnANeverEnabledControllerOnlyStores) {
  EXPECT_EQ(dsp->set_mute_status(true), 0);
  EXPECT_EQ(dsp->set_remote_mute_status(true), 0);
  EXPECT_TRUE(dsp->mute_status());
  EXPECT_TRUE(dsp->remote_mute_status());
  int state = -1;
  EXPECT_EQ(dsp->talk_state(&state), AudioProcessing::kNotEnabledError);
  EXPECT_EQ(state, -1);
  // Enabled, a control exists: the flag reaches it.
  ASSERT_EQ(dsp->Enable(true), 0);
  bool seen = false;
  dsp->script = [&](KstDspControl& first) { seen = first.local_mute; };
  ASSERT_EQ(dsp->set_mute_status(true), 0);
  Frames(1);
  EXPECT_TRUE(seen);
  ASSERT_EQ(dsp->set_mute_status(false), 0);
  Frames(1);
  EXPECT_FALSE(seen);
}

TEST_F(EchoControlComponentsTest, MicAnimationFollowsTheTalkState) {
  ASSERT_EQ(dsp->Enable(true), 0);
  ASSERT_EQ(dsp->register_mic_animation_observer(&observers), 0);
  TalkState state = Idle;
  dsp->script = [&](KstDspControl& first) { first.talk_state = state; };
  for (TalkState s : {Idle, NearEndTalk, DoubleTalk, FarEndTalk, Typing, DoubleTalk, Idle}) {
    state = s;
    Frames(3);
  }
  EXPECT_EQ(observers.mic_levels, (std::vector<int>{2, 0, 2, 0}));
}

// The echo/noise control fed a far end of a chosen level, in 10 ms frames.
class EchoNoiseControlTest : public EchoControlComponentsTest {
 protected:
  struct Starvation : VoeEcStarvationCallback {
    std::vector<int> frames;
    int* frame = nullptr;
    void onEcStarvation(std::int32_t, std::int32_t) override { frames.push_back(*frame); }
  };
  KstEchoNoiseControl* enc() { return apm->kst_echo_noise_control(); }
  // Capture frames with `far_frames` render frames before each.
  void Run(int frames, int far_frames, std::vector<bool>* starved = nullptr) {
    for (int i = 0; i < frames; ++i) {
      for (int k = 0; k < far_frames; ++k) {
        AudioFrame far = test::MakeFrame(16000, 1);
        ASSERT_EQ(apm->AnalyzeReverseStream(&far), 0);
      }
      ++observers.frame;
      AudioFrame near = test::MakeFrame(16000, 1);
      apm->set_stream_delay_ms(40);
      ASSERT_EQ(apm->ProcessStream(&near), 0);
      bool flag = false;
      enc()->is_buffer_starved(&flag);
      if (starved) starved->push_back(flag);
    }
  }
};

TEST_F(EchoNoiseControlTest, StarvationFlagAndTheObserverEvery100Frames) {
  ASSERT_EQ(enc()->Enable(true), 0);
  Starvation observer;
  observer.frame = &observers.frame;
  ASSERT_EQ(enc()->register_buffer_starvation_observer(&observer), 0);
  // A far end that never arrives starves the canceller from the first frame on.
  std::vector<bool> starved;
  Run(150, 0, &starved);
  EXPECT_EQ(std::count(starved.begin(), starved.end(), true), 150);
  // Fed far ahead, it recovers; the flag is held while the far end refills, then clears.
  starved.clear();
  Run(10, 4);
  Run(300, 1, &starved);
  EXPECT_TRUE(starved.front());
  EXPECT_FALSE(starved.back());
  // The observer comes every 100 capture frames whatever the level.
  EXPECT_EQ(observer.frames, (std::vector<int>{100, 200, 300, 400}));
}

TEST_F(EchoNoiseControlTest, CaptureWithoutTheStreamDelayIsRefusedBeforeAnyHandle) {
  ASSERT_EQ(enc()->Enable(true), 0);
  Starvation observer;
  observer.frame = &observers.frame;
  ASSERT_EQ(enc()->register_buffer_starvation_observer(&observer), 0);
  for (int i = 0; i < 150; ++i) {
    AudioFrame near = test::MakeFrame(16000, 1);
    ASSERT_EQ(apm->ProcessStream(&near), AudioProcessing::kStreamParameterNotSetError);
  }
  bool starved = true;
  enc()->is_buffer_starved(&starved);
  EXPECT_FALSE(starved);
  EXPECT_TRUE(observer.frames.empty());
  // Drift compensation wants the drift as well.
  ASSERT_EQ(enc()->enable_drift_compensation(true), 0);
  AudioFrame near = test::MakeFrame(16000, 1);
  apm->set_stream_delay_ms(40);
  EXPECT_EQ(apm->ProcessStream(&near), AudioProcessing::kStreamParameterNotSetError);
  apm->set_stream_delay_ms(40);
  enc()->set_stream_drift_samples(0);
  EXPECT_EQ(apm->ProcessStream(&near), 0);
}

TEST_F(EchoNoiseControlTest, QueriesWhileOffAndOn) {
  int median = -7, deviation = -9;
  EXPECT_EQ(enc()->GetDelayMetrics(&median, &deviation), AudioProcessing::kNotEnabledError);
  float metrics[KstEchoNoiseControl::kMetricsWords];
  EXPECT_EQ(enc()->GetMetrics(metrics), AudioProcessing::kNotEnabledError);
  float erle = -1.0f;
  EXPECT_EQ(enc()->GetErleDb(&erle), 0);
  EXPECT_EQ(erle, 0.0f);

  ASSERT_EQ(enc()->Enable(true), 0);
  ASSERT_EQ(enc()->enable_delay_logging(true), 0);
  ASSERT_EQ(enc()->enable_metrics(true), 0);
  Run(50, 1);
  EXPECT_EQ(enc()->GetDelayMetrics(&median, &deviation), 0);
  EXPECT_EQ(median, -7);
  EXPECT_EQ(deviation, -9);
  EXPECT_EQ(enc()->GetDelayMetrics(nullptr, &deviation), AudioProcessing::kNullPointerError);
  ASSERT_EQ(enc()->GetMetrics(metrics), 0);
  EXPECT_EQ(metrics[0], 0.0f);
  EXPECT_GE(metrics[7], 0.0f);  // far-end buffer in ms
  EXPECT_EQ(enc()->GetErleDb(&erle), 0);
  EXPECT_LE(erle, 100.0f);
  float correlation = 0.0f;
  int lag = 0;
  EXPECT_EQ(enc()->GetEchoCorrelation(&correlation, &lag, 1), AudioProcessing::kBadParameterError);
  EXPECT_EQ(enc()->GetEchoCorrelation(nullptr, &lag, 0), AudioProcessing::kNullPointerError);
  EXPECT_EQ(enc()->GetEchoCorrelation(&correlation, &lag, 0), 0);
}

// With the controller on and no echo anywhere, the processor must hand a clean microphone back
// as it came: the losses are 0, and in mode 2 there is no noise spectrum (noise suppression
// never ran); in mode 1 the shaped comfort noise stays below -50 dBFS. The core's fast
// power leaves its unity gain about 1e-3 short with no loss asked: up to 9 steps on this
// 8000-step tone (0.01 dB), so 0.2 % is allowed.
TEST_F(EchoControlComponentsTest, NonlinearProcessorLeavesACleanMicrophoneAloneWithoutNoiseSuppression) {
  for (int rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(apm->set_sample_rate_hz(rate), 0);
    ASSERT_EQ(dsp->Enable(true), 0);
    ASSERT_EQ(apm->kst_nonlinear_processor()->Enable(true), 0);
    for (int mode : {2, 1}) {
      ASSERT_EQ(apm->kst_nonlinear_processor()->set_comfort_noise_mode(mode), 0);
      for (int i = 0; i < 100; ++i) {
        AudioFrame near = test::MakeFrame(rate, 1);
        for (int k = 0; k < rate / 100; ++k)
          near.data[k] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * (i * rate / 100 + k) / rate));
        const AudioFrame before = near;
        apm->set_stream_delay_ms(40);
        ASSERT_EQ(apm->ProcessStream(&near), 0);
        int largest = 0;
        for (int k = 0; k < rate / 100; ++k) largest = std::max(largest, std::abs(near.data[k] - before.data[k]));
        ASSERT_LE(largest, mode == 2 ? 16 : 100) << "frame " << i << " mode " << mode;
      }
    }
  }
}


// Power at `hz` over a block of `n` samples (Goertzel), normalised to the block length, from
// the block folded onto one period of the bin (see ToneMarginDb).
double PowerAt(const std::vector<double>& folded, std::size_t n, int rate, double hz) {
  const double k = 2 * std::cos(2 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  const double* v = folded.data();
  for (std::size_t i = 0, m = folded.size(); i < m; ++i) {
    const double s0 = v[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (double(n) * n);
}

// How far (dB) the tone at `hz` stands above the strongest other bin between 50 and 3400 Hz,
// `guard` Hz either side of it left out: what a far end hears of a tone we send.
// Every bin is a whole number of Hz, so its phase repeats each `rate` samples and the block
// summed onto one second has the same spectrum at those bins: 3351 bins over one second
// instead of over the whole block.
double ToneMarginDb(const std::vector<float>& x, std::size_t from, std::size_t n, int rate, double hz, double guard,
                    double* rest_hz) {
  std::vector<double> folded(std::min<std::size_t>(n, rate), 0.0);
  const std::size_t end = std::min(from + n, x.size());
  for (std::size_t i = from; i < end; ++i) folded[(i - from) % rate] += x[i];
  double tone = 0, rest = 1e-20;
  for (double f = 50; f <= 3400; f += 1) {
    const double p = PowerAt(folded, n, rate, f);
    if (std::fabs(f - hz) <= 2) {
      tone = std::max(tone, p);
    } else if (std::fabs(f - hz) > guard && p > rest) {
      rest = p;
      *rest_hz = f;
    }
  }
  return 10 * std::log10(std::max(tone, 1e-20) / rest);
}

// The capture chain as a call's stream sets it up (high-pass filter, conference echo
// cancellation with drift compensation, the echo state machine in Monitor at Low with the
// non-linear processor and shaped comfort noise, key-noise suppression, adaptive analog gain
// control, high noise suppression) at `rate`, fed 1 kHz bursts (0.5 s on, 0.5 s off) on the
// microphone and a 440 Hz far end that never reaches it, for `frames` 10 ms frames. Returns the
// output from the seventh second on.
std::vector<float> CallChainOutput(int rate, bool echo_control, bool scramble_far_end, int frames) {
  AudioProcessingImpl apm(0);
  EXPECT_EQ(apm.set_sample_rate_hz(rate), 0);
  EXPECT_EQ(apm.high_pass_filter()->Enable(true), 0);
  EXPECT_EQ(apm.echo_cancellation()->Enable(true), 0);
  apm.echo_cancellation()->set_suppression_level(EchoCancellation::kHighSuppression);
  apm.echo_cancellation()->enable_metrics(true);
  apm.echo_cancellation()->enable_drift_compensation(true);
  if (echo_control) {
    EXPECT_EQ(apm.kst_dsp_controller()->Enable(true), 0);
    EXPECT_EQ(apm.kst_nonlinear_processor()->Enable(true), 0);
    apm.kst_dsp_controller()->set_echo_control_mode(0);
    apm.kst_dsp_controller()->set_echo_suppression_level(0);
    apm.kst_dsp_controller()->enable_keynoise_suppression(true);
    apm.kst_dsp_controller()->set_keynoise_suppression_level(2);
    apm.kst_nonlinear_processor()->set_comfort_noise_mode(1);
  }
  GainControl* agc = apm.gain_control();
  EXPECT_EQ(agc->set_mode(GainControl::kAdaptiveAnalog), 0);
  agc->set_target_level_dbfs(6);
  agc->set_compression_gain_db(9);
  agc->enable_limiter(true);
  EXPECT_EQ(agc->Enable(true), 0);
  EXPECT_EQ(apm.noise_suppression()->set_level(NoiseSuppression::kHigh), 0);
  EXPECT_EQ(apm.noise_suppression()->Enable(true), 0);

  const int n = rate / 100;
  std::vector<float> out;
  std::uint32_t jitter = 1;
  int analog = 128;
  for (int f = 0; f < frames; ++f) {
    // A sound card's render side comes in bursts under load: sometimes two frames, sometimes none.
    int renders = 1;
    if (scramble_far_end) {
      jitter = jitter * 1103515245u + 12345u;
      renders = static_cast<int>((jitter >> 16) % 3);
    }
    for (int r = 0; r < renders; ++r) {
      AudioFrame far = test::MakeFrame(rate, 1);
      for (int k = 0; k < n; ++k)
        far.data[k] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * (f * n + k) / rate));
      EXPECT_EQ(apm.AnalyzeReverseStream(&far), 0);
    }
    AudioFrame near = test::MakeFrame(rate, 1);
    for (int k = 0; k < n; ++k) {
      const int i = f * n + k;
      const bool on = (i / (rate / 2)) % 2 == 0;
      near.data[k] = on ? static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 1000.0 * i / rate)) : 0;
    }
    apm.set_stream_delay_ms(60);
    apm.echo_cancellation()->set_stream_drift_samples(0);
    agc->set_stream_analog_level(analog);
    EXPECT_EQ(apm.ProcessStream(&near), 0);
    analog = agc->stream_analog_level();
    if (f >= 600)
      for (int k = 0; k < n; ++k) out.push_back(near.data[k] / 32768.0f);
  }
  return out;
}

// The race checker runs this chain about forty times slower, and it runs on one thread: there
// it goes through every configuration for three seconds, which keeps the locking on its path
// checked; the margin after the chain has settled is judged in the plain build only.
#if defined(__SANITIZE_THREAD__)
constexpr bool kJudgeMargin = false;
#else
constexpr bool kJudgeMargin = true;
#endif

// A clean microphone without any far-end echo keeps its tone well above everything else with
// the echo state machine, the processor and the comfort noise in the chain, also when the far
// end starves the canceller now and then.
TEST(EchoControlCallChain, ACleanMicrophoneToneKeepsItsMargin) {
  const int frames = kJudgeMargin ? 1000 : 300;
  for (int rate : {8000, 16000}) {
    for (bool scramble : {false, true}) {
      double rest_off = 0, rest_on = 0;
      const auto plain = CallChainOutput(rate, false, scramble, frames);
      const auto controlled = CallChainOutput(rate, true, scramble, frames);
      if (!kJudgeMargin) continue;
      const double off = ToneMarginDb(plain, 0, plain.size(), rate, 1000, 50, &rest_off);
      const double on = ToneMarginDb(controlled, 0, controlled.size(), rate, 1000, 50, &rest_on);
      std::printf("%d Hz%s: 1 kHz %.1f dB above the rest (at %.0f Hz) without echo control, %.1f dB (at %.0f Hz) with\n",
                  rate, scramble ? " jittered far end" : "", off, rest_off, on, rest_on);
      // A far end arriving in bursts costs the canceller's chain itself 9-15 dB here, with or
      // without the echo control; the echo control must add nothing to that.
      EXPECT_GE(on, 20.0) << rate << (scramble ? " jittered" : "");
      EXPECT_GE(on, off - 1.5) << rate << (scramble ? " jittered" : "");
    }
  }
}

// A call after a call on a kept stream, as a loaded acoustic loop showed it: our own canceller
// still runs from the call before, and a playout underflow as the call starts refills the speaker
// at once, 36 far-end frames ahead of the microphone. The canceller starts again on it (one soft
// reset), which the controller in Monitor reports as LocalEchoProbable; then the page's "aec" 0
// turns echo control off. Nothing feeds the detectors while it is off: the report ends with the
// reset detector's hold, 720 frames (28 or 29 reports), and does not come back.
TEST_F(EchoNoiseControlTest, AFarEndJumpBeforeEchoControlGoesOffIsOneResetHeld720Frames) {
  ASSERT_EQ(dsp->Enable(true), 0);
  ASSERT_EQ(dsp->set_echo_control_mode(0), 0);
  ASSERT_EQ(dsp->register_audio_notifications_observer(&observers), 0);
  dsp->script = [](KstDspControl& first) { first.far_end_talk_frames = 200; };
  ASSERT_EQ(enc()->Enable(true), 0);
  Run(300, 1);
  const auto echoReports = [&] {
    std::vector<int> frames;
    for (const auto& [frame, names] : observers.notifications)
      if (std::find(names.begin(), names.end(), "LocalEchoProbable") != names.end()) frames.push_back(frame);
    return frames;
  };
  ASSERT_TRUE(echoReports().empty());
  const char* const kReset = "KstAec::UpdateSoftReset() resetting with new logic.";
  ASSERT_TRUE(trace.find(kReset).empty());
  Run(1, 36);
  for (int i = 0; i < 50 && trace.find(kReset).empty(); ++i) Run(1, 1);
  ASSERT_EQ(trace.find(kReset).size(), 1u);
  const int resetFrame = observers.frame;
  ASSERT_EQ(enc()->Enable(false), 0);
  Run(1500, 1);
  const std::vector<int> reports = echoReports();
  EXPECT_GE(reports.size(), 28u);
  EXPECT_LE(reports.size(), 29u);
  ASSERT_FALSE(reports.empty());
  EXPECT_LE(reports.back(), resetFrame + 720);
  EXPECT_EQ(trace.find(kReset).size(), 1u);
}

}  // namespace
}  // namespace webrtc
