// The components' settings surfaces on a real module: enable conflicts, range checks, what
// a setter stores and logs, and the DSP controller's observer registrations.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_processing/audio_processing_impl.h"
#include "audio/system_wrappers/trace.h"
#include "audio/system_wrappers/tests/TraceLines.h"

namespace webrtc {
namespace {


// The tests drive one real processing module through its component pointers and check three
// things: the return code, the value read back and the trace lines. The fixture opens the trace to
// all levels and hooks in a collector, so a test can look up a message by part of its text and
// count the matches. Each test gets a fresh fixture, so nothing carries over between tests. Within
// a test, settings and lines pile up, so the expected counts depend on the calls made before them.
class ComponentSettingsTest : public ::testing::Test {
 protected:
  ComponentSettingsTest() {
    Trace::CreateTrace();
    Trace::SetLevelFilter(kTraceAll);
    Trace::SetTraceCallback(&trace);
  }
  // The collector is unhooked while it is still alive, since members are destroyed only after this
  // body. The level filter is set through a static call and would outlast the fixture, so it goes
  // back to its default.
  ~ComponentSettingsTest() override {
    Trace::RemoveTraceCallback(&trace);
    Trace::SetLevelFilter(kTraceDefault);
    Trace::ReturnTrace();
  }
  TraceLines trace;
  // Members are built before the constructor body runs, so whatever the module logs during its own
  // construction never reaches the collector.
  AudioProcessingImpl apm{0};
};

TEST_F(ComponentSettingsTest, CancellersAndNoiseSuppressionExcludeEachOther) {
  KstEchoNoiseControl* enc = apm.kst_echo_noise_control();
  struct Row {
    ProcessingComponent* blocker;
    ProcessingComponent* refused;
  };
  const Row rows[] = {
      {apm.noise_suppression(), enc},
      {apm.echo_cancellation(), enc},
      {apm.echo_control_mobile(), enc},
      {apm.echo_cancellation(), apm.echo_control_mobile()},
      {apm.echo_control_mobile(), apm.echo_cancellation()},
  };
  // The second attempt, with the blocker off, shows that the blocker alone caused the refusal.
  for (const Row& row : rows) {
    ASSERT_EQ(row.blocker->Enable(true), 0);
    EXPECT_EQ(row.refused->Enable(true), AudioProcessing::kBadParameterError);
    EXPECT_FALSE(row.refused->is_enabled());
    // Both components must be off again before the next row. Were the mobile control left on after
    // the third row, the canceller that opens the fourth would be refused.
    ASSERT_EQ(row.blocker->Enable(false), 0);
    EXPECT_EQ(row.refused->Enable(true), 0);
    ASSERT_EQ(row.refused->Enable(false), 0);
  }
  // The echo/noise control does not stop noise suppression from coming on after it.
  ASSERT_EQ(enc->Enable(true), 0);
  EXPECT_EQ(apm.noise_suppression()->Enable(true), 0);
}

TEST_F(ComponentSettingsTest, EchoNoiseControlTailLengthIsClampedAndIgnoredWhileOff) {
  KstEchoNoiseControl* enc = apm.kst_echo_noise_control();
  // The setter returns 0 even while the component is off, so only the missing trace line shows
  // that the value was ignored.
  EXPECT_EQ(enc->set_taillength_ms(30), 0);
  EXPECT_TRUE(trace.find("set_taillength_ms()").empty());
  ASSERT_EQ(enc->Enable(true), 0);
  EXPECT_EQ(enc->set_taillength_ms(30), 0);
  EXPECT_EQ(enc->set_taillength_ms(500), 0);
  // The trace carries the clamped figure: 30 is raised to 60 and 500 lowered to 300. Each appears
  // once because the earlier call, made while off, logged nothing.
  EXPECT_EQ(trace.find("KstEchoNoiseControlImpl::set_taillength_ms() taillength = 60").size(), 1u);
  EXPECT_EQ(trace.find("KstEchoNoiseControlImpl::set_taillength_ms() taillength = 300").size(), 1u);
}

TEST_F(ComponentSettingsTest, EchoNoiseControlSettersFillTheConfiguration) {
  KstEchoNoiseControl* enc = apm.kst_echo_noise_control();
  ASSERT_EQ(enc->set_delay_mode(1, 120), 0);
  EXPECT_EQ(enc->config().delay_mode, 1);
  // The stored delay differs from the one asked for: a request of 120 is kept as 60, while the
  // trace line reports 120.
  EXPECT_EQ(enc->config().delay_ms, 60);
  EXPECT_EQ(trace.find("KstEchoNoiseControlImpl::set_delay_mode() Setting Delay Mode =  1 with delay = 120").size(),
            1u);

  ASSERT_EQ(enc->set_psycho_nlp(true), 0);
  ASSERT_EQ(enc->set_psycho_nlp(false), 0);
  EXPECT_EQ(trace.find("KstEchoNoiseControlImpl::set_psycho_nlp() Enabling Psycho NLP").size(), 1u);
  EXPECT_EQ(trace.find("KstEchoNoiseControlImpl::set_psycho_nlp() Disabling Psycho NLP").size(), 1u);

  // Levels outside the canceller's ranges map onto its defaults.
  const struct {
    int echo, noise;
    std::int16_t nlp_mode, noise_mode;
  } levels[] = {{0, 0, 0, 0}, {1, 2, 1, 2}, {7, 3, 2, 3}, {-1, 9, 2, 1}};
  // The rows run in order on one object, so a fallback can be told from a value left alone: level
  // 7 moves the echo mode from 1 to 2, and level 9 moves the noise mode from 3 to 1.
  for (const auto& row : levels) {
    enc->set_echo_suppression_level(row.echo);
    enc->set_noise_suppression_level(row.noise);
    EXPECT_EQ(enc->config().nlp_mode, row.nlp_mode) << row.echo;
    EXPECT_EQ(enc->config().noise_mode, row.noise_mode) << row.noise;
  }
}

// Unlike the range-checked setters in the next test, a call that returns an error here still
// changes the state: 5 is stored as 3 with the shift on, and -3 is stored as 0 with it off.
TEST_F(ComponentSettingsTest, MicSignalShiftBits) {
  EchoCancellation* aec = apm.echo_cancellation();
  const struct {
    int bits, result;
    bool on;
    int stored;
  } rows[] = {{0, -6, false, 0}, {5, -6, true, 3}, {2, 0, true, 2}, {-3, -6, false, 0}, {3, 0, true, 3}};
  for (const auto& row : rows) {
    EXPECT_EQ(aec->set_mic_signal_shift_bits(row.bits), row.result) << row.bits;
    // No row stores -1, so a getter that left its argument untouched would be caught.
    int bits = -1;
    EXPECT_EQ(aec->mic_signal_shift_bits(&bits), 0);
    EXPECT_EQ(bits, row.stored) << row.bits;
    EXPECT_EQ(aec->mic_signal_shift_on(), row.on) << row.bits;
  }
}

TEST_F(ComponentSettingsTest, SetterRangesLeaveTheStoredValue) {
  GainControl* agc = apm.gain_control();
  EchoCancellation* aec = apm.echo_cancellation();
  // The lambdas give setters and getters of different components one shape, so a single loop can
  // check them all.
  const struct {
    const char* name;
    std::function<int(int)> set;
    std::function<int()> get;
    int low, high;
  } rows[] = {
      {"agc mode", [&](int v) { return agc->set_mode(v); }, [&] { return int(agc->mode()); }, 0, 2},
      {"agc target", [&](int v) { return agc->set_target_level_dbfs(v); }, [&] { return agc->target_level_dbfs(); }, 0,
       31},
      {"agc gain", [&](int v) { return agc->set_compression_gain_db(v); }, [&] { return agc->compression_gain_db(); },
       0, 90},
      {"aec level", [&](int v) { return aec->set_suppression_level(v); }, [&] { return aec->suppression_level(); }, 0,
       2},
      {"ns level", [&](int v) { return apm.noise_suppression()->set_level(v); },
       [&] { return int(apm.noise_suppression()->level()); }, 0, 3},
      {"aecm routing", [&](int v) { return apm.echo_control_mobile()->set_routing_mode(v); },
       [&] { return apm.echo_control_mobile()->routing_mode(); }, 0, 4},
  };
  for (const auto& row : rows) {
    // The upper bound must come last: the refused calls below expect to find it still stored. For
    // the gain control's mode, 0 and 2 are accepted, then -1 and 3 are refused and 2 remains.
    for (int v : {row.low, row.high}) {
      EXPECT_EQ(row.set(v), 0) << row.name << " " << v;
      EXPECT_EQ(row.get(), v) << row.name;
    }
    for (int v : {row.low - 1, row.high + 1}) {
      EXPECT_EQ(row.set(v), AudioProcessing::kBadParameterError) << row.name << " " << v;
      EXPECT_EQ(row.get(), row.high) << row.name;
    }
  }
  EXPECT_EQ(agc->set_analog_level_limits(10, 9), AudioProcessing::kBadParameterError);
  EXPECT_EQ(agc->set_analog_level_limits(0, 65536), AudioProcessing::kBadParameterError);
  ASSERT_EQ(agc->set_analog_level_limits(10, 200), 0);
  ASSERT_EQ(agc->set_mode(GainControl::kAdaptiveAnalog), 0);
  // 201 is one above the upper limit just set, so the limits have to be in place first.
  EXPECT_EQ(agc->set_stream_analog_level(201), AudioProcessing::kBadParameterError);
  EXPECT_EQ(agc->set_stream_analog_level(150), 0);
  EXPECT_EQ(agc->stream_analog_level(), 150);
  // Only the adaptive analog mode follows the microphone.
  ASSERT_EQ(agc->set_mode(GainControl::kFixedDigital), 0);
  // 100 lies within the limits of 10 to 200, so it is the mode that keeps the stored level at 150,
  // although the call returns 0.
  EXPECT_EQ(agc->set_stream_analog_level(100), 0);
  EXPECT_EQ(agc->stream_analog_level(), 150);
}

// An empty observer is enough where a test only needs an object to register.
class EsmObserver final : public VoEEsmStateCallback {
 public:
  void onEsmState(std::uint8_t, float, float, float, float) override {}
};
class MicObserver final : public VoEAudioMicAnimationCallback {
 public:
  // Keeps the states in order of arrival, so a test can see which calls were delivered.
  void onMicLevel(std::int32_t state) override { states.push_back(state); }
  std::vector<int> states;
};
class NotificationObserver final : public VoEAudioNotificationCallback {
 public:
  void onNotification(const std::vector<std::string>&) override {}
};
class StatsObserver final : public VoEAudioStatsCallback {
 public:
  void onStats(AudioDspMetrics*) override {}
};
class DeviceObserver final : public VoEUnsupportedDeviceCallback {
 public:
  void onUnsupportedDevice(std::int32_t) override {}
};

TEST_F(ComponentSettingsTest, ControllerRefusesWhileOff) {
  KstDspController* c = apm.kst_dsp_controller();
  EsmObserver esm;
  MicObserver mic;
  NotificationObserver notes;
  StatsObserver stats;
  DeviceObserver device;
  const struct {
    std::function<int()> call;
    const char* text;
  } refusals[] = {
      {[&] { return c->register_esm_observer(&esm); }, "KstDspControllerImpl::register_esm_observer() esm is disabled."},
      {[&] { return c->deregister_esm_observer(); }, "KstDspControllerImpl::deregister_esm_observer() esm is disabled."},
      {[&] { return c->register_unsupported_aud_dev_observer(&device); },
       "KstDspControllerImpl::register_unsupported_aud_dev_observer() component is disabled."},
      {[&] { return c->register_audio_notifications_observer(&notes); },
       "KstDspControllerImpl::register_audio_notifications_observer() component is disabled."},
      {[&] { return c->register_audio_stats_observer(&stats); },
       "KstDspControllerImpl::register_audio_stats_observer() component is disabled."},
      {[&] { return c->register_mic_animation_observer(&mic); },
       "KstDspControllerImpl::register_mic_animation_observer() component is disabled."},
      {[&] { return c->set_mic_animation_state(2); },
       "KstDspControllerImpl::set_mic_animation_state() component is disabled."},
  };
  for (const auto& row : refusals) {
    EXPECT_EQ(row.call(), -1) << row.text;
    // Comparing the whole list checks two things at once: exactly one line matched, and it was
    // logged as an error. The class prefix in the text keeps the register message from also
    // matching the deregister one.
    EXPECT_EQ(trace.find(row.text), std::vector<TraceLevel>{kTraceError}) << row.text;
  }
  EXPECT_EQ(c->EnableDelayEstimator(true), AudioProcessing::kNotEnabledError);
  EXPECT_EQ(c->set_echo_control_mode(2), AudioProcessing::kNotEnabledError);
  // The key-noise switch is a setting kept for when the controller comes on.
  EXPECT_EQ(c->enable_keynoise_suppression(true), AudioProcessing::kNoError);
  EXPECT_FALSE(c->is_delay_estimator_enabled());
  // The refused request for mode 2 has left the mode at 1.
  EXPECT_EQ(c->echo_control_mode(), 1);
  int state = 0;
  EXPECT_EQ(c->talk_state(&state), AudioProcessing::kNotEnabledError);
  // The mute flags are kept whether on or off.
  EXPECT_EQ(c->set_remote_mute_status(true), 0);
  EXPECT_TRUE(c->remote_mute_status());
}

TEST_F(ComponentSettingsTest, ControllerObserversWhileOn) {
  KstDspController* c = apm.kst_dsp_controller();
  ASSERT_EQ(c->Enable(true), 0);
  EXPECT_EQ(trace.find("KstDspControllerImpl::Enable( true )").size(), 1u);
  EsmObserver esm;
  EXPECT_EQ(c->register_esm_observer(&esm), 0);
  EXPECT_EQ(c->register_esm_observer(&esm), -1);  // one at a time, with the same text
  // Without the class prefix this text would match the deregister message too, so the count of one
  // holds only while this test makes no refused deregister call.
  EXPECT_EQ(trace.find("register_esm_observer() esm is disabled.").size(), 1u);
  MicObserver mic;
  ASSERT_EQ(c->register_mic_animation_observer(&mic), 0);
  EXPECT_EQ(c->register_mic_animation_observer(&mic), -1);
  EXPECT_EQ(trace.find("register_mic_animation_observer() observer previously registered.").size(), 1u);
  EXPECT_EQ(c->set_mic_animation_state(2), 0);
  EXPECT_EQ(c->set_mic_animation_state(0), 0);
  ASSERT_EQ(c->deregister_mic_animation_observer(), 0);
  EXPECT_EQ(c->set_mic_animation_state(2), 0);
  // All three state calls returned 0, but the last came after deregistration and was not
  // delivered. The return code therefore does not tell whether an observer heard the state.
  EXPECT_EQ(mic.states, (std::vector<int>{2, 0}));
  EXPECT_EQ(c->set_keynoise_suppression_level(3), 0);
  EXPECT_EQ(c->keynoise_suppression_level(), 3);
}

TEST_F(ComponentSettingsTest, NoiseSuppressionDumps) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "ns_dumps";
  std::filesystem::create_directories(dir);
  NoiseSuppression* ns = apm.noise_suppression();
  ASSERT_EQ(ns->start_audio_logging((dir.string() + "/").c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "noisesupp_before.pcm"));
  EXPECT_TRUE(std::filesystem::exists(dir / "noisesupp_after.pcm"));
  // The unusable path goes unnoticed because a dump is already running. The same path fails below,
  // once the dump has been stopped.
  EXPECT_EQ(ns->start_audio_logging("/nonexistent/"), 0);  // already dumping
  EXPECT_EQ(ns->stop_audio_logging(), 0);
  EXPECT_EQ(ns->start_audio_logging("/nonexistent/"), AudioProcessing::kFileError);
  EXPECT_TRUE(ns->is_audio_logging());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace webrtc
