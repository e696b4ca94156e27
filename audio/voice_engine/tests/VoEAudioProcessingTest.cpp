// The engine's audio-processing interface on a real engine: the echo-control choice and what
// GetEcStatus then tells, the metrics queries, the rows that need a component switched on,
// and the calls made before Init.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_processing/audio_processing_impl.h"
#include "audio/audio_processing/include/processing_component.h"
#include "audio/system_wrappers/trace.h"
#include "audio/voice_engine/include/voe_errors.h"
#include "audio/voice_engine/tests/EngineFixture.h"
#include "platform/fake/FakeClock.h"
#include "audio/system_wrappers/tests/TraceLines.h"

namespace webrtc {
namespace {


class VoEAudioProcessingTest : public ::testing::Test {
 protected:
  VoEAudioProcessingTest() {
    test::AddMicAndSpeaker(sound);
    VoiceEngine::SetTraceFilter(kTraceAll);
    VoiceEngine::SetTraceCallback(&trace);
  }
  ~VoEAudioProcessingTest() override {
    VoiceEngine::SetTraceCallback(nullptr);
    VoiceEngine::SetTraceFilter(kTraceDefault);
  }
  std::pair<bool, EcModes> EcStatus() {
    bool enabled = false;
    EcModes mode = kEcUnchanged;
    EXPECT_EQ(e.processing->GetEcStatus(enabled, mode), 0);
    return {enabled, mode};
  }
  void ResetError() {
    // A successful call leaves the last error as it was; an invalid one sets a known value.
    e.processing->SetEcStatus(true, static_cast<EcModes>(6));
    ASSERT_EQ(e.base->LastError(), kVoEInvalidArgument);
  }

  kst::platform::FakeClock clock;
  test::FakeAudioService sound{clock};
  TraceLines trace;
  AudioProcessingImpl apm{0};
  test::Engine e{clock, false, &apm};
};

TEST_F(VoEAudioProcessingTest, EchoControlChoice) {
  VoEAudioProcessing& p = *e.processing;
  using Status = std::pair<bool, EcModes>;
  EXPECT_EQ(EcStatus(), (Status{false, kEcKstEnc}));  // nothing on yet

  // (true, 5) while the canceller is on: warned, canceller off, echo/noise control on.
  ASSERT_EQ(p.SetEcStatus(true, kEcAec), 0);
  EXPECT_EQ(EcStatus(), (Status{true, kEcAec}));
  ASSERT_EQ(p.SetEcStatus(true, kEcKstEnc), 0);
  EXPECT_EQ(trace.find("SetEcStatus() disable AEC before enabling KST Echo Noise Control"),
            std::vector<TraceLevel>{kTraceWarning});
  EXPECT_FALSE(apm.echo_cancellation()->is_enabled());
  EXPECT_TRUE(apm.kst_echo_noise_control()->is_enabled());
  EXPECT_EQ(EcStatus(), (Status{true, kEcKstEnc}));

  // (true, 0) after mode 5 takes the canceller path and leaves the echo/noise control on.
  ASSERT_EQ(p.SetEcStatus(true, kEcUnchanged), 0);
  EXPECT_TRUE(apm.echo_cancellation()->is_enabled());
  EXPECT_TRUE(apm.kst_echo_noise_control()->is_enabled());
  EXPECT_EQ(apm.echo_cancellation()->suppression_level(), EchoCancellation::kModerateSuppression);
  EXPECT_EQ(EcStatus(), (Status{true, kEcAec}));
  ASSERT_EQ(p.SetEcStatus(true, kEcConference), 0);
  EXPECT_EQ(apm.echo_cancellation()->suppression_level(), EchoCancellation::kHighSuppression);

  // The mobile path turns the canceller off and the mode flag to 0; mode 0 then stays mobile.
  ASSERT_EQ(p.SetEcStatus(true, kEcAecm), 0);
  EXPECT_FALSE(apm.echo_cancellation()->is_enabled());
  EXPECT_EQ(EcStatus(), (Status{true, kEcAecm}));
  ASSERT_EQ(p.SetEcStatus(false, kEcUnchanged), 0);
  EXPECT_EQ(EcStatus(), (Status{false, kEcAecm}));
  ASSERT_EQ(p.SetEcStatus(true, kEcUnchanged), 0);
  EXPECT_TRUE(apm.echo_control_mobile()->is_enabled());
  EXPECT_FALSE(apm.kst_echo_noise_control()->is_enabled());

  // With noise suppression on the echo/noise control is refused, text with its two blanks.
  ASSERT_EQ(p.SetNsStatus(true, kNsHighSuppression), 0);
  EXPECT_EQ(p.SetEcStatus(true, kEcKstEnc), -1);
  EXPECT_EQ(e.base->LastError(), kVoEAudioProcessingError);
  EXPECT_EQ(trace.find("SetEcStatus() failed to set KST  Echo Noise Control state"),
            std::vector<TraceLevel>{kTraceError});
  EXPECT_FALSE(apm.kst_echo_noise_control()->is_enabled());

  // An unknown mode.
  EXPECT_EQ(p.SetEcStatus(true, static_cast<EcModes>(6)), -1);
  EXPECT_EQ(e.base->LastError(), kVoEInvalidArgument);
}

// A canceller that cannot be switched off: disabling the three goes on past it and succeeds.
class StuckCanceller final : public EchoCancellation {
 public:
  int Enable(bool enable) override { return enable ? EchoCancellation::Enable(true) : -1; }
};

TEST(VoEAudioProcessingDisableTest, FailingDisableStillAnswersZero) {
  kst::platform::FakeClock clock;
  test::FakeAudioService sound{clock};
  test::AddMicAndSpeaker(sound);
  AudioProcessingImpl::Components components;
  components.echo_cancellation = std::make_unique<StuckCanceller>();
  AudioProcessingImpl apm(0, std::move(components));
  test::Engine e{clock, false, &apm};
  ASSERT_EQ(e.processing->SetEcStatus(true, kEcAec), 0);
  ASSERT_EQ(apm.kst_echo_noise_control()->Enable(true), -6);  // canceller on
  EXPECT_EQ(e.processing->SetEcStatus(false, kEcAec), 0);
  EXPECT_EQ(e.base->LastError(), kVoEAudioProcessingError);
  EXPECT_TRUE(apm.echo_cancellation()->is_enabled());
}

TEST_F(VoEAudioProcessingTest, RowsThatNeedAComponentOn) {
  VoEAudioProcessing& p = *e.processing;
  ResetError();
  // No canceller: -1 and no error code.
  EXPECT_EQ(p.SetEcTailLengthMs(100), -1);
  EXPECT_EQ(p.SetEcDelayMode(1, 80), -1);
  EXPECT_EQ(p.SetEcPsychoNlp(true), -1);
  EXPECT_EQ(p.SetEcLogging(true, "/tmp/"), -1);
  EXPECT_EQ(e.base->LastError(), kVoEInvalidArgument);

  // Tail length goes to the canceller that is on, clamped to its range.
  ASSERT_EQ(p.SetEcStatus(true, kEcKstEnc), 0);
  EXPECT_EQ(p.SetEcTailLengthMs(500), 0);
  EXPECT_EQ(trace.find("KstEchoNoiseControlImpl::set_taillength_ms() taillength = 300").size(), 1u);
  EXPECT_EQ(p.SetEcDelayMode(2, 80), 0);
  EXPECT_EQ(apm.kst_echo_noise_control()->delay_mode(), 2);
  ASSERT_EQ(p.SetEcStatus(true, kEcAec), 0);
  EXPECT_EQ(p.SetEcTailLengthMs(500), 0);
  EXPECT_EQ(trace.find("EchoCancellationImpl::set_taillength_ms() taillength = 140").size(), 1u);

  // Stream start sets the delay estimator before the controller is on: not an error.
  EXPECT_EQ(p.SetEsDelayStatus(true), 0);
  bool enabled = true;
  EXPECT_EQ(p.GetEsmDelayEstimatorStatus(enabled), 0);
  EXPECT_FALSE(enabled);
  ASSERT_EQ(p.SetEsmStatus(true), 0);
  EXPECT_TRUE(apm.kst_nonlinear_processor()->is_enabled());
  EXPECT_EQ(p.SetEsDelayStatus(true), 0);
  EXPECT_EQ(p.GetEsmDelayEstimatorStatus(enabled), 0);
  EXPECT_TRUE(enabled);
  int mode = 77;
  EXPECT_EQ(p.GetEsmStatus(enabled, mode), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(mode, 77);  // not written
  ASSERT_EQ(p.SetEsmMode(2), 0);
  ASSERT_EQ(p.SetEsmLevel(0), 0);
  EXPECT_EQ(p.GetEsmMode(), 2);
  EXPECT_EQ(p.GetEsmLevel(), 0);
  ASSERT_EQ(p.SetCngMode(2), 0);
  EXPECT_EQ(p.GetCngMode(mode), 0);
  EXPECT_EQ(mode, 2);
}

// The switch is kept while the controller is off (every stream start sets it so) and works
// once the controller and typing detection are on.
TEST_F(VoEAudioProcessingTest, KeyNoiseSuppressionNeedsTheControllerAndTypingDetection) {
  VoEAudioProcessing& p = *e.processing;
  EXPECT_EQ(p.EnableKeyNoiseSupp(false, 1), 0);
  EXPECT_EQ(p.EnableKeyNoiseSupp(true, 3), 0);
  EXPECT_TRUE(trace.find("EnableKeyNoiseSupp::Enable() failed.").empty());
  EXPECT_TRUE(trace.find("failed to set suppression mode").empty());
  EXPECT_FALSE(p.IsKeyNoiseSuppEnabled());

  ASSERT_EQ(p.SetEsmStatus(true), 0);
  EXPECT_EQ(apm.kst_dsp_controller()->keynoise_suppression_level(), 3);
  ASSERT_EQ(p.SetTypingDetectionStatus(true), 0);
  EXPECT_TRUE(p.IsKeyNoiseSuppEnabled()) << "the setting made while off holds";
  ASSERT_EQ(p.SetTypingDetectionStatus(false), 0);
  ASSERT_EQ(p.EnableKeyNoiseSupp(true, 2), 0);
  EXPECT_EQ(apm.kst_dsp_controller()->keynoise_suppression_level(), 2);
  EXPECT_FALSE(p.IsKeyNoiseSuppEnabled());  // the device does not detect typing yet
  ASSERT_EQ(p.SetTypingDetectionStatus(true), 0);
  EXPECT_TRUE(p.IsKeyNoiseSuppEnabled());
  ASSERT_EQ(p.EnableKeyNoiseSupp(false, 1), 0);
  EXPECT_FALSE(p.IsKeyNoiseSuppEnabled());
}

TEST_F(VoEAudioProcessingTest, MetricsQueries) {
  VoEAudioProcessing& p = *e.processing;
  int a = 5, b = 5, c = 5, d = 5;
  bool enabled = true;
  // Nothing on.
  EXPECT_EQ(p.GetEchoMetrics(a, b, c, d), -1);
  EXPECT_EQ(trace.find("GetEchoMetrics() AudioProcessingModule AEC is not enabled"),
            std::vector<TraceLevel>{kTraceWarning});
  EXPECT_EQ(p.GetEcDelayMetrics(a, b), -1);
  EXPECT_EQ(trace.find("GetEcDelayMetrics() AudioProcessingModule AEC is not enabled"),
            std::vector<TraceLevel>{kTraceWarning});
  EXPECT_EQ(p.GetEcMetricsStatus(enabled), 0);
  EXPECT_FALSE(enabled);

  // Canceller on, metrics off: the canceller's read fails, logged without a code.
  ASSERT_EQ(p.SetEcStatus(true, kEcAec), 0);
  ResetError();
  EXPECT_EQ(p.GetEchoMetrics(a, b, c, d), -1);
  EXPECT_EQ(trace.find("GetEchoMetrics(), AudioProcessingModule metrics error"), std::vector<TraceLevel>{kTraceError});
  EXPECT_EQ(p.GetEcDelayMetrics(a, b), -1);
  EXPECT_EQ(trace.find("GetEcDelayMetrics(), AudioProcessingModule delay-logging error"),
            std::vector<TraceLevel>{kTraceError});
  EXPECT_EQ(e.base->LastError(), kVoEInvalidArgument);

  ASSERT_EQ(p.SetEcMetricsStatus(true), 0);
  EXPECT_EQ(p.GetEcMetricsStatus(enabled), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(p.GetEchoMetrics(a, b, c, d), 0);
  EXPECT_EQ(p.GetEcDelayMetrics(a, b), 0);
  // Metrics and delay logging apart.
  ASSERT_EQ(apm.echo_cancellation()->enable_delay_logging(false), 0);
  EXPECT_EQ(p.GetEcMetricsStatus(enabled), -1);
  EXPECT_EQ(trace.find("GetEcMetricsStatus() delay logging and echo mode are not the same").size(), 1u);

  // Only the echo/noise control on: echo metrics all 0, its delay metrics need delay logging.
  ASSERT_EQ(p.SetEcStatus(true, kEcKstEnc), 0);
  a = b = c = d = 5;
  EXPECT_EQ(p.GetEchoMetrics(a, b, c, d), 0);
  EXPECT_EQ((std::vector<int>{a, b, c, d}), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(p.GetEcDelayMetrics(a, b), -1);
  EXPECT_EQ(trace.find("GetEcDelayMetrics(), AudioProcessingModule KST delay-logging error").size(), 1u);
  ASSERT_EQ(p.SetEcMetricsStatus(true), 0);
  EXPECT_EQ(p.GetEcDelayMetrics(a, b), 0);
  EXPECT_EQ(p.GetEcMetricsStatus(enabled), 0);
  EXPECT_TRUE(enabled);
}

TEST_F(VoEAudioProcessingTest, LibrarySettingsRoundTrip) {
  VoEAudioProcessing& p = *e.processing;
  bool enabled = false;
  NsModes ns = kNsUnchanged;
  ASSERT_EQ(p.SetNsStatus(true, kNsConference), 0);
  ASSERT_EQ(p.GetNsStatus(enabled, ns), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(ns, kNsHighSuppression);
  ASSERT_EQ(p.SetNsStatus(false, kNsUnchanged), 0);
  ASSERT_EQ(p.GetNsStatus(enabled, ns), 0);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(ns, kNsHighSuppression);

  AgcModes agc = kAgcUnchanged;
  ASSERT_EQ(p.SetAgcStatus(true, kAgcFixedDigital), 0);
  ASSERT_EQ(p.GetAgcStatus(enabled, agc), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(agc, kAgcFixedDigital);
  AgcConfig config;
  config.targetLeveldBOv = 6;
  config.digitalCompressionGaindB = 91;
  config.limiterEnable = true;
  EXPECT_EQ(p.SetAgcConfig(config), -1);
  EXPECT_EQ(e.base->LastError(), kVoEAudioProcessingError);
  config.digitalCompressionGaindB = 12;
  ASSERT_EQ(p.SetAgcConfig(config), 0);
  AgcConfig read;
  ASSERT_EQ(p.GetAgcConfig(read), 0);
  EXPECT_EQ(read.targetLeveldBOv, 6);
  EXPECT_EQ(read.digitalCompressionGaindB, 12);
  EXPECT_TRUE(read.limiterEnable);
  ASSERT_EQ(p.SetAgcDigitalGainDb(7), 0);
  EXPECT_EQ(apm.gain_control()->digital_agc_gain_db(), 7.0f);

  AecmModes aecm = kAecmEarpiece;
  ASSERT_EQ(p.SetAECMMode(kAecmLoudSpeakerphone, false), 0);
  ASSERT_EQ(p.GetAECMMode(aecm, enabled), 0);
  EXPECT_EQ(aecm, kAecmLoudSpeakerphone);
  EXPECT_FALSE(enabled);

  ASSERT_EQ(p.SetDelayOffsetMs(40), 0);
  EXPECT_EQ(p.DelayOffsetMs(), 40);
  ASSERT_EQ(p.EnableHighPassFilter(true), 0);
  EXPECT_TRUE(p.IsHighPassFilterEnabled());

  ASSERT_EQ(p.SetRxNsStatus(e.channel, true, kNsLowSuppression), 0);
  ASSERT_EQ(p.GetRxNsStatus(e.channel, enabled, ns), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(ns, kNsLowSuppression);
  EXPECT_EQ(p.SetRxNsStatus(e.channel + 7, true, kNsLowSuppression), -1);
  EXPECT_EQ(e.base->LastError(), kVoEChannelNotFound);
  EXPECT_EQ(p.SetRxAgcStatus(e.channel, true, kAgcAdaptiveAnalog), -1);
  EXPECT_EQ(e.base->LastError(), kVoEInvalidArgument);
}

TEST(VoEAudioProcessingUninitialisedTest, EveryRowAnswersNotInitialised) {
  VoiceEngine* engine = VoiceEngine::Create();
  VoEBase* base = VoEBase::GetInterface(engine);
  VoEAudioProcessing* p = VoEAudioProcessing::GetInterface(engine);
  bool enabled = true;
  EcModes mode = kEcAec;
  EXPECT_EQ(p->GetEcStatus(enabled, mode), -1);
  EXPECT_EQ(base->LastError(), kVoENotInitialized);
  EXPECT_EQ(p->SetEsmStatus(true), -1);
  EXPECT_EQ(p->SetKstMuteStatus(true), -1);
  EXPECT_FALSE(p->DriftCompensationEnabled());
  EXPECT_FALSE(p->IsKeyNoiseSuppEnabled());
  EXPECT_EQ(p->Release(), 0);
  EXPECT_EQ(base->Release(), 0);
  VoiceEngine::Delete(engine);
}

}  // namespace
}  // namespace webrtc
