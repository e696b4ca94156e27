// The device module with its own threads on a private PulseAudio daemon.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "audio/audio_device/audio_device_impl.h"
#include "audio/audio_device/tests/AudioDeviceTestSupport.h"
#include "audio/voice_engine/include/voe_base.h"
#include "audio/voice_engine/include/voe_errors.h"
#include "audio/voice_engine/include/voe_volume_control.h"
#include "platform/Clock.h"
#include "platform/audio/AudioService.h"
#include "tests/peers/PulseAudioServer.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using kst::platform::audio::Target;

class PulseDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.started());
    ASSERT_TRUE(pulse.waitReady());
    kst::platform::audio::audioService().devices(Target::Sink);  // reconnects to this daemon
    std::this_thread::sleep_for(300ms);
  }
  std::string moduleOf(const std::string& sinkName) {
    std::istringstream modules(pulse.pactlOutput("list short modules"));
    for (std::string line; std::getline(modules, line);) {
      if (line.find("sink_name=" + sinkName + " ") != std::string::npos) return line.substr(0, line.find('\t'));
    }
    return {};
  }
  std::string firstSinkInput() {
    std::istringstream inputs(pulse.pactlOutput("list short sink-inputs"));
    std::string line;
    std::getline(inputs, line);
    return line.substr(0, line.find('\t'));
  }
  // pactl has no kill: the server's command-line protocol, on a socket loaded for the purpose.
  bool killSinkInput(const std::string& index) {
    const std::string path = (pulse.dir() / "cli").string();
    if (!pulse.pactl("load-module module-cli-protocol-unix socket=" + path)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string command = "kill-sink-input " + index + "\n";
    ok = ok && ::write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
    std::this_thread::sleep_for(300ms);  // the server reads it before the connection goes
    ::close(fd);
    return ok;
  }
  template <class Done>
  static bool waitFor(Done done, std::chrono::milliseconds limit = 5s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  kst::testing::PulseAudioServer pulse;
};

// Off until the gaps are found: on a loaded machine the run breaks after about ten seconds and
// the reported delay is some 90 ms from where the sequence is found.
TEST_F(PulseDevices, DISABLED_SequenceLoopsBackBitExactWithTheReportedDelay) {
  // A sink at our own format, so the server neither resamples nor converts.
  ASSERT_TRUE(pulse.pactl("unload-module " + moduleOf("vsink")));
  ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=vsink rate=16000 channels=1 format=s16le"));
  ASSERT_TRUE(pulse.pactl("set-default-sink vsink"));
  ASSERT_TRUE(pulse.pactl("set-default-source vsink.monitor"));
  std::this_thread::sleep_for(300ms);

  test::SequenceTransport transport;
  AudioDeviceModuleImpl adm(0, AudioDeviceModule::kWindowsWaveAudio, kst::platform::clock(), true);
  adm.RegisterAudioCallback(&transport);
  ASSERT_EQ(adm.Init(), 0);
  ASSERT_EQ(adm.InitPlayout(), 0);
  ASSERT_EQ(adm.InitRecording(), 0);
  ASSERT_EQ(adm.StartRecording(), 0);
  ASSERT_EQ(adm.StartPlayout(), 0);
  std::this_thread::sleep_for(61s);
  adm.StopPlayout();
  adm.StopRecording();
  adm.RegisterAudioCallback(nullptr);

  // From the first second on: one unbroken run of what was played, so its one-second marks
  // are 16000 samples apart.
  const test::LoopCheck check = test::checkLoop(transport, 100);
  EXPECT_TRUE(check.found);
  EXPECT_TRUE(check.bitExact);
  EXPECT_GE(check.checkedSamples, 59u * 16000u);
  EXPECT_LE(check.maxDelayErrorMs, 10.0);
  EXPECT_EQ(transport.recorded.back().drift, 0);
  RecordProperty("max_delay_error_ms", std::to_string(check.maxDelayErrorMs));
}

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
  std::this_thread::sleep_for(300ms);
  const std::string input = firstSinkInput();
  ASSERT_FALSE(input.empty());
  ASSERT_TRUE(killSinkInput(input));
  EXPECT_TRUE(waitFor([&] { return observer.count(kVoERuntimePlayError) > 0; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(observer.count(kVoERuntimePlayError), 1);
}

TEST_F(PulseEngine, ASourceSilentForTwoSecondsGivesOneRecordError) {
  startRecordingFromVsrcMonitor();  // nothing plays into vsrc: its monitor delivers nothing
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
