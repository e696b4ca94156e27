// The device module with its own threads on a private PulseAudio daemon.
#include <gtest/gtest.h>

#include <thread>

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
  AudioDeviceModuleImpl adm{0, AudioDeviceModule::kWindowsWaveAudio, kst::platform::clock(), true};
  test::CountingObserver observer;
  VoiceEngine* engine = nullptr;
  VoEBase* base = nullptr;
  VoEVolumeControl* volume = nullptr;
};

TEST_F(PulseEngine, RemovingTheSelectedSourceGivesOneDeviceRemoved) {
  auto keeper = pulse.keepSourceRunning();
  startRecordingFromVsrcMonitor();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(pulse.pactl("unload-module " + moduleOf("vsrc")));
  EXPECT_TRUE(waitFor([&] { return observer.count(kVoERecordDeviceRemoved) > 0; }));
  std::this_thread::sleep_for(500ms);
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
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(observer.count(kVoERuntimePlayError), 1);
}

TEST_F(PulseEngine, ASourceSilentForTwoSecondsGivesOneRecordError) {
  // An idle null sink still renders silence every 2 s; a suspended one delivers nothing.
  ASSERT_TRUE(pulse.pactl("suspend-sink vsrc 1"));
  startRecordingFromVsrcMonitor();
  EXPECT_TRUE(waitFor([&] { return observer.count(kVoERuntimeRecordError) > 0; }, 6s));
  std::this_thread::sleep_for(2500ms);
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
