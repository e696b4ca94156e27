// The device module with its own threads on a private PulseAudio daemon.
#include <gtest/gtest.h>

#include "audio/audio_device/audio_device_impl.h"
#include "audio/audio_device/tests/AudioDeviceTestSupport.h"
#include "audio/audio_device/tests/PulseDevicesFixture.h"
#include "audio/voice_engine/include/voe_base.h"
#include "audio/voice_engine/include/voe_errors.h"
#include "audio/voice_engine/include/voe_volume_control.h"
#include "platform/Clock.h"
#include "platform/audio/AudioService.h"

namespace webrtc {
namespace {

class PulseEngine : public PulseDevices {
 protected:
  void SetUp() override {
    PulseDevices::SetUp();
    engine = VoiceEngine::Create();
    base = VoEBase::GetInterface(engine);
    volume = VoEVolumeControl::GetInterface(engine);
    ASSERT_EQ(base->Init(&adm), 0);
    ASSERT_EQ(base->RegisterVoiceEngineObserver(observer), 0);
  }
  void TearDown() override {
    adm.StopRecording();
    adm.StopPlayout();
    base->DeRegisterVoiceEngineObserver();
    base->Terminate();
    volume->Release();
    base->Release();
    VoiceEngine::Delete(engine);
  }
  void startRecordingFromVsrcMonitor() {
    ASSERT_GE(adm.RecordingDevices(), 1);
    ASSERT_EQ(adm.SetRecordingDevice(0), 0);  // the default, vsrc.monitor
    ASSERT_EQ(adm.InitRecording(), 0);
    ASSERT_EQ(adm.StartRecording(), 0);
  }
  std::string firstSourceOutput() {
    const std::string list = pulse.pactlOutput("list short source-outputs");
    return list.substr(0, list.find('\t'));
  }
  // The capture thread reads the clock once a step before it looks at the stream: after this
  // many reads, every step that could have reported again has.
  static constexpr int kLaterSteps = 5;

  test::SteppedClock clock;
  AudioDeviceModuleImpl adm{0, AudioDeviceModule::kWindowsWaveAudio, clock, true};
  test::CountingObserver observer;
  VoiceEngine* engine = nullptr;
  VoEBase* base = nullptr;
  VoEVolumeControl* volume = nullptr;
};

TEST_F(PulseEngine, RemovingTheSelectedSourceGivesOneDeviceRemoved) {
  auto keeper = pulse.keepSourceRunning();
  ASSERT_TRUE(waitFor([&] { return !firstSinkInput().empty(); }));  // the keeper plays
  startRecordingFromVsrcMonitor();
  ASSERT_TRUE(waitFor([&] { return !firstSourceOutput().empty(); }));
  ASSERT_TRUE(clock.waitForReads(kLaterSteps));
  ASSERT_TRUE(pulse.pactl("unload-module " + moduleOf("vsrc")));
  EXPECT_TRUE(waitFor([&] { return observer.count(kVoERecordDeviceRemoved) > 0; }));
  ASSERT_TRUE(clock.waitForReads(kLaterSteps));
  EXPECT_EQ(observer.count(kVoERecordDeviceRemoved), 1);
  EXPECT_EQ(observer.count(kVoERuntimeRecordError), 0);
}

TEST_F(PulseEngine, KillingOurStreamGivesOnePlayError) {
  ASSERT_EQ(adm.InitPlayout(), 0);
  ASSERT_EQ(adm.StartPlayout(), 0);
  std::string input;
  ASSERT_TRUE(waitFor([&] { return !(input = firstSinkInput()).empty(); }));
  ASSERT_TRUE(killSinkInput(input));
  EXPECT_TRUE(waitFor([&] { return observer.count(kVoERuntimePlayError) > 0; }));
  // The render thread has no step to wait on; stopping joins it, so whatever it reported is in.
  adm.StopPlayout();
  EXPECT_EQ(observer.count(kVoERuntimePlayError), 1);
}

TEST_F(PulseEngine, ASourceSilentForTwoSecondsGivesOneRecordError) {
  // An idle null sink still renders silence every 2 s; a suspended one delivers nothing.
  ASSERT_TRUE(pulse.pactl("suspend-sink vsrc 1"));
  startRecordingFromVsrcMonitor();
  ASSERT_TRUE(clock.waitForReads(kLaterSteps));
  clock.skipMs(1900);
  ASSERT_TRUE(clock.waitForReads(kLaterSteps));
  EXPECT_EQ(observer.count(kVoERuntimeRecordError), 0);
  clock.skipMs(100);
  EXPECT_TRUE(waitFor([&] { return observer.count(kVoERuntimeRecordError) > 0; }));
  clock.skipMs(2500);  // still silent: no second report
  ASSERT_TRUE(clock.waitForReads(kLaterSteps));
  EXPECT_EQ(observer.count(kVoERuntimeRecordError), 1);
}

TEST_F(PulseEngine, MicVolumeIsTheSourcesAndSpeakerVolumeOurStreams) {
  EXPECT_EQ(volume->SetMicVolume(128), 0);
  EXPECT_NE(pulse.pactlOutput("get-source-volume vsrc.monitor").find(" 50% "), std::string::npos)
      << pulse.pactlOutput("get-source-volume vsrc.monitor");
  ASSERT_EQ(adm.InitPlayout(), 0);
  ASSERT_EQ(adm.StartPlayout(), 0);
  EXPECT_EQ(volume->SetSpeakerVolume(128), 0);
  EXPECT_TRUE(waitFor([&] { return pulse.pactlOutput("list sink-inputs").find(" 50% ") != std::string::npos; }));
  EXPECT_NE(pulse.pactlOutput("get-sink-volume vsink").find(" 100% "), std::string::npos);
}

}  // namespace
}  // namespace webrtc
