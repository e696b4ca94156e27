/*
 * Drives a KstDspControl and checks its losses, echo suppression switching, convergence flags,
 * delay choice, typing detection and dump files. Several tests write the control's state straight
 * into its fields and then call one getter or update, so that a single rule decides the result.
 * The others feed frames in a fixed order, AnalyzeFarEnd, AnalyzeNearEnd, then ProcessError, and
 * look at the state this leaves. Trace output reaches the tests through a sink that appends to one
 * global list, so a test clears the list before it captures and removes the sink afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_processing/kst_dsp/dsp_trace.h"
#include "audio/audio_processing/kst_dsp/kst_dsp_control.h"

namespace {

// Shared by the tests of this file because the sink is a plain function without a context
// argument. Lines pile up until a test clears them.
std::vector<std::string> g_lines;
void Collect(const char* line) { g_lines.emplace_back(line); }

// Owns one control for a scope, so Destroy also runs when an ASSERT leaves the test early. It must
// not be copied: both copies would destroy the same pointer.
struct Control {
  Control() : c(KstDspControl::Create()) {}
  ~Control() { KstDspControl::Destroy(c); }
  KstDspControl* operator->() { return c; }
  KstDspControl* c;
};

// Gives one 160-sample frame of Gaussian noise. The clamp comes before the cast because converting
// an out-of-range double to a 16-bit integer is undefined. The generator is taken by reference so
// that successive frames continue one sequence instead of repeating.
std::vector<std::int16_t> Noise(double rms, std::mt19937& gen) {
  std::normal_distribution<double> n(0.0, rms);
  std::vector<std::int16_t> v(160);
  for (auto& s : v) s = static_cast<std::int16_t>(std::clamp(n(gen), -32768.0, 32767.0));
  return v;
}

// Each expected loss is a table factor times the 20 dB margin. For level 0, previous FarEndTalk
// and current Idle the microphone factor is 0.45, so the loss must be 9 dB.
TEST(DspControl, LossesFollowTheTablesTimesTheMargin) {
  // [level][previous] -> five factors for current states 0..4, microphone then loudspeaker.
  const float mic[3][5][5] = {
      {{1, 1, 0, 0.15f, 1}, {0.45f, 1, 0, 0.25f, 1}, {0.15f, 1, 1, 0.1f, 1}, {0.3f, 1, 0, 1, 1}, {0.3f, 1, 0, 0.25f, 1}},
      {{1, 1, 0, 0.15f, 1}, {0.6f, 1, 0, 0.25f, 1}, {0.15f, 1, 1, 0.1f, 1}, {0.4f, 1, 0, 1, 1}, {0.4f, 1, 0, 0.25f, 1}},
      {{1, 1, 0, 0.55f, 1}, {0.6f, 1, 0, 0.55f, 1}, {0.15f, 1, 1, 0.55f, 1}, {0.4f, 1, 0, 1, 1}, {0.4f, 1, 0, 0.25f, 1}}};
  // Zeros stand where the loudspeaker must pass unattenuated, for example in FarEndTalk after any
  // other state, while the microphone factor there is 1.
  const float spk[3][5][5] = {
      {{1, 0, 0.55f, 0.25f, 0}, {0.15f, 1, 0.55f, 0.2f, 0}, {0.4f, 0, 1, 0.35f, 0}, {0.25f, 0, 0.55f, 1, 0}, {0.15f, 0, 0.55f, 0.25f, 1}},
      {{1, 0, 1, 0.25f, 0}, {0.25f, 1, 1, 0.2f, 0}, {0.45f, 0, 1, 0.35f, 0}, {0.35f, 0, 1, 1, 0}, {0.2f, 0, 1, 0.25f, 1}},
      {{1, 0, 1, 0.1f, 0}, {0.25f, 1, 1, 0.1f, 0}, {0.45f, 0, 1, 0.1f, 0}, {0.35f, 0, 1, 1, 0}, {0.25f, 0, 1, 0.5f, 1}}};
  Control c;
  c->esm_active = true;
  c->echo_margin_db = 20.0f;
  for (int level = 0; level < 3; ++level) {
    c->SetEsmLevel(level);
    for (int previous = 0; previous < 5; ++previous) {
      for (int current = 0; current < 5; ++current) {
        c->previous_talk_state = static_cast<TalkState>(previous);
        c->talk_state = static_cast<TalkState>(current);
        // No factor is negative, so -1 can't be a valid result and shows up if a getter leaves its
        // output unwritten.
        float m = -1, s = -1;
        c->GetMicLoss(&m);
        c->GetSpeakerLoss(&s);
        EXPECT_FLOAT_EQ(m, mic[level][previous][current] * 20.0f) << level << previous << current;
        EXPECT_FLOAT_EQ(s, spk[level][previous][current] * 20.0f) << level << previous << current;
      }
    }
  }
  // Either mute silences the loudspeaker loss.
  c->local_mute = true;
  // The loops ended at level 2 with Typing after Typing, whose factor is 1. Without the mute the
  // loss would be 20 dB, so the zero can only come from the mute.
  float s = -1;
  c->GetSpeakerLoss(&s);
  EXPECT_EQ(s, 0.0f);
  // Suppression off: typing with key-noise suppression takes the key-noise loss.
  c->esm_active = false;
  c->talk_state = Typing;
  c->SetKeyNoiseSuppression(true);
  // Indexed by key-noise level; level 3 gives the same 18 dB as level 1.
  const float key[4] = {12, 18, 24, 18};
  for (int level = 0; level < 4; ++level) {
    c->SetKeyNoiseLevel(level);
    float m = -1;
    c->GetMicLoss(&m);
    EXPECT_EQ(m, key[level]);
  }
  // With echo suppression and key-noise suppression both off, Typing alone must not attenuate the
  // microphone.
  c->SetKeyNoiseSuppression(false);
  float m = -1;
  c->GetMicLoss(&m);
  EXPECT_EQ(m, 0.0f);
  c->GetComfortNoiseLevel(&m);
  EXPECT_EQ(m, -50.0f);
}

// Each step presets the whole input of one UpdateEsmState call, so the rows don't depend on each
// other's results. They cover switching on, staying off, moving the level both ways, and switching
// off for either reason.
TEST(DspControl, EchoStateMachineSwitchesAndAdaptsItsLevelWithItsTraceLines) {
  Control c;
  c->SetEchoControlMode(kEsmAutomatic);
  c->talk_state = c->previous_talk_state = NearEndTalk;  // metrics stay as set
  g_lines.clear();
  SetKstDspTraceSink(Collect);
  // A low ERLE asks for a stronger level and a high one for a weaker: at level 1, 7 dB moves to 2
  // and 27 dB moves to 0. From level 2, 13 dB goes to 1. At level 0, 35 dB changes nothing, while
  // 15 dB goes back to 1. The rows that switch suppression on or off leave the level alone.
  struct Step {
    bool active_before, echo_detected, converged;
    int level_before;
    float erle_db;
    bool active_after;
    int level_after;
    // Null when the step must not switch suppression; the level decides then whether one trace
    // line or none is expected.
    const char* reason;
  } steps[] = {
      {false, true, false, 2, 5.0f, true, 2, "Echo detected. AEC not Converged."},
      {false, false, false, 2, 5.0f, false, 2, nullptr},
      {true, true, false, 2, 13.0f, true, 1, nullptr},
      {true, true, false, 1, 7.0f, true, 2, nullptr},
      {true, true, false, 1, 27.0f, true, 0, nullptr},
      {true, true, false, 0, 35.0f, true, 0, nullptr},
      {true, true, false, 0, 15.0f, true, 1, nullptr},
      {true, false, false, 1, 15.0f, false, 1, "No echo detected."},
      {true, true, true, 1, 40.0f, false, 1, "XCORR/ERLE metrics indicate the AEChas converged."},
  };
  for (const Step& s : steps) {
    g_lines.clear();
    c->esm_active = s.active_before;
    c->echo_detected = s.echo_detected;
    c->converged = s.converged;
    c->esm_level = s.level_before;
    c->erle_db = s.erle_db;
    EchoStateMachine::UpdateEsmState(*c.c);
    EXPECT_EQ(c->esm_active, s.active_after) << s.erle_db;
    EXPECT_EQ(c->esm_level, s.level_after) << s.erle_db;
    if (s.reason != nullptr) {
      // A switch logs its reason and then the metrics. This is an ASSERT because the next checks
      // index both lines.
      ASSERT_EQ(g_lines.size(), 2u);
      EXPECT_EQ(g_lines[0], std::string("EchoStateMachine::UpdateEsmState() ") + (s.active_after ? "Enabling" : "Disabling") +
                                " suppression as " + s.reason + " ");
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the rest of the line is left open.
      EXPECT_EQ(g_lines[1].rfind("XCORR = 0.000000 EchoPresentMetric = 0.600000 EchoRemovedMetric = 0.250000 EchoDetected = false", 0), 0u)
          << g_lines[1];
    } else if (s.level_after != s.level_before) {
      ASSERT_EQ(g_lines.size(), 1u);
      char expected[128];
      // The third step, for example, expects level 1 and "Metrics: 13.000000 0.000000".
      std::snprintf(expected, sizeof expected, "DspController::ProcessError() Changing ESM aggression level to %d Metrics: %f %f",
                    s.level_after, static_cast<double>(s.erle_db), 0.0);
      EXPECT_EQ(g_lines[0], expected);
    } else {
      EXPECT_TRUE(g_lines.empty());
    }
  }
  // Removed before the remaining calls, which check state only.
  SetKstDspTraceSink(nullptr);
  // Monitor follows starvation; Enabled is active until the canceller converges.
  c->SetEchoControlMode(kEsmMonitor);
  // The last step left suppression inactive, so starvation has to switch it on here.
  c->buffer_starvation = true;
  EchoStateMachine::UpdateEsmState(*c.c);
  EXPECT_TRUE(c->esm_active);
  c->SetEchoControlMode(kEsmEnabled);
  // The last step also left this flag true, which would keep Enabled mode from staying active.
  c->converged = false;
  EchoStateMachine::UpdateEsmState(*c.c);
  EXPECT_TRUE(c->esm_active);
}

// The limits are probed with neighbouring floats, since a threshold off by one representable value
// would change the outcome.
TEST(DspControl, ConvergenceUsesTheFloatsBelowHalfAndFourFifthsAndLogsDivergenceOnce) {
  Control c;
  c->talk_state = c->previous_talk_state = FarEndTalk;  // no metric pair: ERLE stays as set
  // Becoming converged takes both measures: 0.8f with 40 dB is enough, but the next float below it
  // is not, nor is 0.9 with 32 dB. Staying converged is easier. The float just below one half
  // still holds and the one below that does not; 20 dB still holds and 19.9 dB does not.
  struct Case {
    bool converged_before;
    float xcorr, erle_db;
    bool converged_after;
  } cases[] = {
      {false, 0.79999995f, 40.0f, false}, {false, 0.8f, 40.0f, true},   {false, 0.9f, 32.0f, false},
      {true, 0.49999997f, 25.0f, true},   {true, 0.5f, 25.0f, true},    {true, 0.49999994f, 25.0f, false},
      {true, 0.9f, 20.0f, true},          {true, 0.9f, 19.9f, false},
  };
  for (const Case& k : cases) {
    c->converged = k.converged_before;
    c->xcorr = k.xcorr;
    c->erle_db = k.erle_db;
    c->UpdateEchoMetrics();
    EXPECT_EQ(c->converged, k.converged_after) << k.xcorr << " " << k.erle_db;
  }
  g_lines.clear();
  SetKstDspTraceSink(Collect);
  c->converged = true;
  // Cleared because the cases above also passed through losses of convergence. The two identical
  // updates below must then log a single line, for the first one.
  c->diverged = false;
  c->xcorr = 0.3f;
  c->erle_db = 25.0f;
  c->UpdateEchoMetrics();
  c->UpdateEchoMetrics();
  SetKstDspTraceSink(nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "KstDspControl::UpdateEchoMetrics() AEC has diverged. xcorr = 0.300000 erle = 25.000000 db");
  EXPECT_TRUE(c->diverged);
  // Converging again restarts the ERLE statistics and clears both flags.
  c->xcorr = 0.9f;
  c->erle_db = 40.0f;
  c->UpdateEchoMetrics();
  EchoStateMachine::UpdateEsmState(*c.c);
  EXPECT_FALSE(c->converged);
  EXPECT_FALSE(c->diverged);
  EXPECT_EQ(c->erle_db, 0.0f);
  EXPECT_EQ(c->erle_average.sum(), 51.0f);
}

// Counts frames from 1, so the hundredth FarEndTalk frame is already the first to report a
// probable echo. In Automatic mode the marker must stay at -1 through all 150 frames.
TEST(DspControl, LocalEchoProbableOnlyAfter100FarEndTalkFramesAndOnlyInMonitor) {
  for (int mode : {kEsmMonitor, kEsmAutomatic}) {
    Control c;
    c->SetEchoControlMode(mode);
    c->talk_state = FarEndTalk;
    int first = -1;
    for (int frame = 1; frame <= 150; ++frame) {
      c->SetCancellerFlag(true);
      EchoStateMachine::UpdateEsmState(*c.c);
      if (c->LocalEchoProbable() && first < 0) first = frame;
    }
    EXPECT_EQ(first, mode == kEsmMonitor ? 100 : -1) << mode;
  }
}

// The chosen delay stays between 60 and 300 ms, and starvation forces 60 whatever the stream
// delay. Each ring entry stands for 10 ms, so a stream delay of 100 gives 120 ms and 12 entries.
TEST(DspControl, ChosenDelayIsClampedAndLeavesTheRingsThatManyFramesOld) {
  Control c;
  const std::vector<std::int16_t> frame(160, 100);
  struct Case {
    int stream_delay;
    bool starving;
    int chosen, frames;
  } cases[] = {{10, false, 60, 6}, {100, false, 120, 12}, {400, false, 300, 30}, {200, true, 60, 6}};
  // One control serves all cases, so the rings must go from 6 to 12 to 30 entries and back to 6,
  // though each case writes just one frame. The read position therefore has to move both ways.
  for (const Case& k : cases) {
    c->SetBufferStarvation(k.starving);
    c->AnalyzeFarEnd(frame.data(), 160);
    c->AnalyzeNearEnd(frame.data(), 160);
    c->ProcessError(frame.data(), k.stream_delay, 0, 0, false, 160);
    EXPECT_EQ(c->chosen_delay_ms, k.chosen) << k.stream_delay;
    EXPECT_EQ(WebRtc_available_read(c->far_energy_ring), static_cast<std::size_t>(k.frames)) << k.stream_delay;
    EXPECT_EQ(WebRtc_available_read(c->far_activity_ring), static_cast<std::size_t>(k.frames)) << k.stream_delay;
  }
  // Estimator off: no echo-detect metric.
  EXPECT_EQ(c->echo_detect_metric, 0.0f);
  // A count above the frame length is cut to it: nothing past the frame buffers is touched.
  c->EnableDelayEstimator(true);
  const std::vector<std::int16_t> long_frame(1000, 100);
  c->AnalyzeFarEnd(long_frame.data(), 1000);
  c->AnalyzeNearEnd(long_frame.data(), 1000);
  // Nothing is expected of the result; an overrun would show as a crash or a sanitizer report.
  c->ProcessError(long_frame.data(), 40, 0, 0, false, 1000);
}

TEST(DspControl, AHeldKeyLoadsTheHoldCounterOnceAndTypingWins) {
  Control c;
  // The fixed seed makes every run see the same noise.
  std::mt19937 gen(3);
  // Far-end speech-level noise: FarEndTalk.
  for (int f = 0; f < 200; ++f) {
    // The far end is 1000 times, or 60 dB, above the near end, which leaves no doubt about who
    // talks. The 200 frames let the detectors settle before the state is checked.
    const auto far = Noise(3000.0, gen), quiet = Noise(3.0, gen);
    c->AnalyzeFarEnd(far.data(), 160);
    c->AnalyzeNearEnd(quiet.data(), 160);
    c->ProcessError(quiet.data(), 40, 0, 0, false, 160);
  }
  EXPECT_EQ(c->talk_state, FarEndTalk);
  std::vector<int> holds;
  for (int f = 0; f < 20; ++f) {
    const auto far = Noise(3000.0, gen), quiet = Noise(3.0, gen);
    c->AnalyzeFarEnd(far.data(), 160);
    c->AnalyzeNearEnd(quiet.data(), 160);
    // The key is reported down for three frames. Only the first may load the counter: a reload on
    // each would give 80, 80, 80 instead of 80, 79, 78.
    c->ProcessError(quiet.data(), 40, 0, 0, f < 3, 160);
    holds.push_back(c->key_hold_counter);
  }
  EXPECT_EQ(std::vector<int>(holds.begin(), holds.begin() + 5), (std::vector<int>{80, 79, 78, 77, 76}));
  // The far-end noise never stopped and the last 17 frames had no key, so the hold is what keeps
  // Typing above FarEndTalk.
  EXPECT_EQ(c->talk_state, Typing);
  // Unmuted: speaking while muted is held reset.
  EXPECT_FALSE(c->SpeakingWhileMuted());
  EXPECT_EQ(c->speaking_muted_detector.smoothed, 0.0f);
}

TEST(DspControl, NineDumpsOpenAtTheFirstFrameAfterTheRequestAndCloseAtTheFirstAfterItsWithdrawal) {
  // The process id keeps test processes that run side by side out of each other's files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kst_dsp_dumps_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string prefix = dir.string() + "/";
  // The order matters, as the size checks below pick files by index. The 7 in each name is the
  // number passed to EnableDebugLogging.
  const std::vector<std::string> names = {
      "echo_vad_spkr_state7.float32",   "echo_vad_mic_state7.float32",   "echo_vad_err_state7.float32",
      "echo_vad_speech_state7.float32", "echo_vad_lrt_state7.float32",   "echo_vad_delay_state7.int",
      "echo_vad_loss_metrics7.float32", "echo_vad_aec_metrics7.float32", "echo_vad_speaking_muted_metrics7.float32",
      "echo_detector_spkr7.pcm",        "echo_detector_mic7.pcm",        "echo_detector_delay7.dat"};
  {
    // The scope ends this control before the second one starts and before the directory is
    // removed.
    Control c;
    c->EnableDelayEstimator(true);
    const std::vector<std::int16_t> frame(160, 500);
    c->EnableDebugLogging(prefix, 7);
    // The request alone must not create files; they appear with the next processed frame.
    for (const auto& n : names) EXPECT_FALSE(std::filesystem::exists(dir / n)) << n;
    auto one_frame = [&] {
      c->AnalyzeFarEnd(frame.data(), 160);
      c->AnalyzeNearEnd(frame.data(), 160);
      c->ProcessError(frame.data(), 40, 0, 0, false, 160);
    };
    one_frame();
    for (const auto& n : names) EXPECT_TRUE(std::filesystem::exists(dir / n)) << n;
    // Flushes every open output stream, as the sizes on disk could otherwise miss records still
    // held in buffers.
    std::fflush(nullptr);
    // One record per frame: seven floats, four integers, eleven, five, two integers.
    EXPECT_EQ(std::filesystem::file_size(dir / names[0]), 28u);
    // Two four-byte values. The sizes are exact, so the files carry no header.
    EXPECT_EQ(std::filesystem::file_size(dir / names[3]), 8u);
    EXPECT_EQ(std::filesystem::file_size(dir / names[5]), 16u);
    EXPECT_EQ(std::filesystem::file_size(dir / names[6]), 44u);
    EXPECT_EQ(std::filesystem::file_size(dir / names[7]), 20u);
    c->DisableDebugLogging();
    one_frame();  // closes them before writing
    one_frame();
    // Still one record after two more frames, so neither of them was written.
    EXPECT_EQ(std::filesystem::file_size(dir / names[0]), 28u);
    EXPECT_EQ(std::filesystem::file_size(dir / names[6]), 44u);
  }
  {
    // With the delay estimator off the echo detector gets no frames, so opens no dumps.
    Control c;
    const std::vector<std::int16_t> frame(160, 500);
    // A new number gives new names, so files left by the first block can't satisfy or spoil these
    // checks.
    c->EnableDebugLogging(prefix, 8);
    for (int f = 0; f < 3; ++f) {
      c->AnalyzeFarEnd(frame.data(), 160);
      c->AnalyzeNearEnd(frame.data(), 160);
      c->ProcessError(frame.data(), 40, 0, 0, false, 160);
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "echo_vad_spkr_state8.float32"));
    EXPECT_FALSE(std::filesystem::exists(dir / "echo_detector_spkr8.pcm"));
    EXPECT_FALSE(std::filesystem::exists(dir / "echo_detector_mic8.pcm"));
    EXPECT_EQ(c->echo_detect_metric, 0.0f);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
