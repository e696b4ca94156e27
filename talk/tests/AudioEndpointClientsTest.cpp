// The listener's endpoint clients on a scripted sound server: repeated volume notifications,
// default changes, the clients' own failures and their counted lifetime.
#include "talk/media/devices/audioendpointnotification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/Clock.h"
#include "platform/audio/FakeAudioService.h"
#include "talk/media/devices/audiodevicelistener.h"
#include "talk/tests/LogCapture.h"

namespace cricket {
namespace {

using kst::platform::audio::AudioDevice;
using kst::platform::audio::FakeAudioService;
using kst::platform::audio::Target;

// What the listener reports; statistics arrive on its thread.
class Reports : public AudioListenerWatcher {
 public:
  void OnCoreAudioDeviceChange(bool arrival) override {
    std::lock_guard lock(mutex_);
    changes.push_back(arrival);
  }
  void SendVolumeStats(const VolumeStats& record) override {
    std::lock_guard lock(mutex_);
    stats.push_back(record);
    arrived_.notify_all();
  }
  void SendSessionDisconnect(AudioSessionDisconnectReason) override {}
  bool IsSessionEventsEnabled() const override { return false; }
  // The records, once there are n.
  std::vector<VolumeStats> statsOnce(std::size_t n) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return stats.size() >= n; });
    return stats;
  }

  std::vector<bool> changes;
  std::vector<VolumeStats> stats;

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
};

class AudioEndpointClientsTest : public ::testing::Test {
 protected:
  AudioEndpointClientsTest() {
    for (auto [side, id] : {std::pair{Target::Sink, "spk"}, std::pair{Target::Source, "mic"}}) {
      AudioDevice d;
      d.identifier = id;
      d.name = std::string(id) + " name";
      d.volume = 128;
      sound.addDevice(side, d);
      sound.setDefault(side, id);
    }
    talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(log), talk_base::LS_INFO);
  }
  ~AudioEndpointClientsTest() override { talk_base::testing::resetLogging(); }

  FakeAudioService sound{kst::platform::clock()};
  std::shared_ptr<talk_base::testing::CapturedText> log = std::make_shared<talk_base::testing::CapturedText>();
};

// A notification that repeats the speaker's last volume and mute posts nothing; the record a new
// one posts keeps the microphone's values as last read.
TEST_F(AudioEndpointClientsTest, RepeatedSpeakerNotificationIsIgnored) {
  Reports reports;
  AudioDeviceListenerWin listener;
  ASSERT_EQ(listener.AttachWatcher(&reports, "", ""), S_OK);
  VolumeStats read;
  ASSERT_EQ(listener.GetCurrentVolStats(&read), S_OK);

  SpeakerVolumeNotification* speaker = new SpeakerVolumeNotification;
  NotificationRef<SpeakerVolumeNotification> ref(speaker);
  ASSERT_EQ(speaker->AttachDefaultEndpoint(&listener, "spk"), S_OK);
  EXPECT_EQ(speaker->GetGUID(), "spk");
  speaker->OnNotify(0.25f, false);
  speaker->OnNotify(0.25f, false);
  speaker->OnNotify(0.25f, true);
  const auto records = reports.statsOnce(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FLOAT_EQ(records[0].system_volume, 0.25f);
  EXPECT_FALSE(records[0].system_mute);
  EXPECT_TRUE(records[1].system_mute);
  EXPECT_FLOAT_EQ(records[1].mic_volume, read.mic_volume);
  speaker->Terminate();
  listener.Terminate();
}

// A new default only logs, for every role; the selection stays and no device change is reported.
TEST_F(AudioEndpointClientsTest, DefaultChangeOnlyLogs) {
  Reports reports;
  AudioDeviceListenerWin listener;
  ASSERT_EQ(listener.AttachWatcher(&reports, "", ""), S_OK);
  AudioDevice other;
  other.identifier = "spk2";
  other.name = "Second";
  sound.addDevice(Target::Sink, other);
  log->take();
  sound.setDefault(Target::Sink, "spk2");
  const std::string lines = log->take();
  for (const char* role : {"eConsole", "eMultimedia", "eCommunications"}) {
    EXPECT_NE(lines.find(std::string("New default device: flow = eRender, role = ") + role + ", Device ID String: spk2"),
              std::string::npos)
        << lines;
  }
  EXPECT_NE(lines.find("Core Audio: Device name: Second EndPoint ID String:spk2"), std::string::npos);
  EXPECT_EQ(reports.changes, std::vector<bool>{true});
  EXPECT_EQ(listener.PostSetDeviceGUIDTimeout(false, "spk", 5000), true);
  EXPECT_NE(log->take().find("Present speaker guid is same as of passed guid"), std::string::npos);
  listener.Terminate();
}

// Unattached clients and unknown devices fail with their lines and leave the server alone.
TEST_F(AudioEndpointClientsTest, UnattachedOrUnknownEndpointsFail) {
  NotificationRef<SpeakerVolumeNotification> speaker(new SpeakerVolumeNotification);
  NotificationRef<MicVolumeNotification> mic(new MicVolumeNotification);
  VolumeStats stats;
  EXPECT_EQ(speaker->GetVolStats(&stats), E_FAIL);
  EXPECT_EQ(mic->GetVolStats(&stats), E_FAIL);
  EXPECT_FALSE(mic->SetMicMute(true));
  EXPECT_FALSE(speaker->SetSpeakerSessionMute(true));
  const std::string lines = log->take();
  for (const char* line : {"Core Audio: Mic end point pointer is null", "Core Audio: Error while setting mic mute",
                           "Core Audio: Audio session manager is null", "Core Audio: Error while setting session mute"})
    EXPECT_NE(lines.find(line), std::string::npos) << line;
  bool muted = true;
  ASSERT_TRUE(sound.mute(Target::Source, "mic", &muted));
  EXPECT_FALSE(muted);

  AudioDeviceListenerWin listener;
  EXPECT_EQ(mic->AttachDevListener(&listener, "gone"), E_FAIL);
  EXPECT_EQ(mic->GetGUID(), "gone");
  EXPECT_NE(log->take().find("Core Audio: Failed to attach default end point(mic)"), std::string::npos);
  EXPECT_EQ(speaker->AttachDefaultEndpoint(&listener, ""), S_OK);
  EXPECT_EQ(speaker->GetGUID(), "spk");
  EXPECT_TRUE(speaker->SetSpeakerEndpointVolume(1.0f));
  int volume = 0;
  ASSERT_TRUE(sound.volume(Target::Sink, "spk", &volume));
  EXPECT_EQ(volume, 255);
}

// The last release terminates the client before it goes: the server never calls a freed client.
TEST_F(AudioEndpointClientsTest, LastReleaseUnregistersTheClient) {
  Reports reports;
  AudioDeviceListenerWin listener;
  ASSERT_EQ(listener.AttachWatcher(&reports, "", ""), S_OK);
  auto* endpoint = new AudioEndPointNotification;
  endpoint->AddRef();
  ASSERT_EQ(endpoint->Register(&listener), S_OK);
  AudioDevice d;
  d.identifier = "usb";
  sound.addDevice(Target::Sink, d);
  // The listener's own client and this one.
  EXPECT_EQ(reports.changes, (std::vector<bool>{true, true}));
  EXPECT_EQ(endpoint->Release(), 0u);
  sound.removeDevice(Target::Sink, "usb");
  EXPECT_EQ(reports.changes, (std::vector<bool>{true, true, false}));
  listener.Terminate();
}

}  // namespace
}  // namespace cricket
