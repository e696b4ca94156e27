// The call manager's device listing at start-up and its check of the page's device choice.
#include <gtest/gtest.h>

#include "common/AudioFeatures.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "platform/audio/FakeAudioService.h"
#include "platform/fake/FakeMediaDevices.h"
#include "talk/tests/LogCapture.h"

namespace kst_loft {
namespace {

const std::string kScreenShareId = "{7306149c-b8c7-4227-9946-6d6316edc64f}";

class Results : public talk_base::MessageHandler {
 public:
  void OnMessage(talk_base::Message*) override {}
};

class LocalDevicesTest : public ::testing::Test {
 protected:
  kst::platform::audio::FakeAudioService sound{kst::platform::clock()};
  kst::platform::FakeMediaDevices devices;
  talk_base::Thread sip, queue;
  Results results;

  LocalDevicesTest() {
    using kst::platform::audio::Target;
    add(Target::Source, "mic-1", "Headset Mic", "usb");
    add(Target::Sink, "spk-1", "Speakers", "pci");
    add(Target::Sink, "spk-2", "Headset", "usb");
    sound.setDefault(Target::Sink, "spk-1");
    devices.set({}, {}, {{"HD Camera", "/dev/video0", "", false}});
  }
  void add(kst::platform::audio::Target side, const std::string& id, const std::string& name, const std::string& bus) {
    kst::platform::audio::AudioDevice d;
    d.identifier = id;
    d.name = name;
    d.bus = bus;
    sound.addDevice(side, d);
  }
  // Runs the SIP thread's start-up request and returns what reached the queue thread.
  LocalDevices startUp(tamberSipManager& manager) {
    talk_base::Message init;
    EXPECT_TRUE(sip.Get(&init, 0, false));
    EXPECT_EQ(init.message_id, MSG_INIT_SIP);
    sip.Dispatch(&init);
    // Start-up reports the SIP side ready before the lists.
    talk_base::Message msg;
    while (queue.Get(&msg, 0, false) && msg.message_id != API_MSG_LOCAL_DEVICES) delete msg.pdata;
    EXPECT_EQ(msg.message_id, API_MSG_LOCAL_DEVICES);
    EXPECT_EQ(msg.phandler, &results);
    std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
    auto* typed = dynamic_cast<talk_base::TypedMessageData<LocalDevices>*>(payload.get());
    EXPECT_NE(typed, nullptr);
    return typed ? typed->data() : LocalDevices{};
  }
};

std::vector<std::string> namesAndIds(const std::vector<DeviceEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name + "|" + e.id + "|" + std::to_string(e.value) + "|" + e.source);
  return out;
}

TEST_F(LocalDevicesTest, StartUpPostsTheListsWithAutomaticEntriesAndTheScreenCapturer) {
  tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
  LocalDevices lists = startUp(manager);
  EXPECT_EQ(namesAndIds(lists.microphones),
            (std::vector<std::string>{"Automatic Device|-1|1|", "Headset Mic|mic-1|0|"}));
  EXPECT_EQ(namesAndIds(lists.speakers),
            (std::vector<std::string>{"Automatic Device|-1|1|", "Speakers|spk-1|1|", "Headset|spk-2|0|"}));
  EXPECT_EQ(namesAndIds(lists.cameras),
            (std::vector<std::string>{"Screen Share|" + kScreenShareId + "|1|", "HD Camera|/dev/video0|1|"}));

  // Without any device the audio lists stay empty; the screen capturer is always there.
  devices.set({}, {}, {});
  for (const char* id : {"spk-1", "spk-2"}) sound.removeDevice(kst::platform::audio::Target::Sink, id);
  sound.removeDevice(kst::platform::audio::Target::Source, "mic-1");
  manager.postLocalDevices();
  talk_base::Message msg;
  ASSERT_TRUE(queue.Get(&msg, 0, false));
  std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
  const LocalDevices& empty = static_cast<talk_base::TypedMessageData<LocalDevices>*>(payload.get())->data();
  EXPECT_TRUE(empty.microphones.empty());
  EXPECT_TRUE(empty.speakers.empty());
  EXPECT_EQ(empty.cameras.size(), 1u);
}

TEST_F(LocalDevicesTest, DeviceChoiceIsCheckedAgainstTheLastLists) {
  tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
  const std::vector<std::string> good = {"HD Camera", "Headset Mic", "Headset", "/dev/video0", "mic-1", "spk-2"};
  EXPECT_FALSE(manager.IsValidDevicesInfo(good));  // nothing listed yet
  startUp(manager);

  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  struct Case {
    std::vector<std::string> info;
    bool valid;
    std::string log;
  };
  const std::vector<Case> cases = {
      {good, true, "Device Info list validation is success"},
      {{"HD Camera", "Automatic Device", "Speakers", "/dev/video0", "-1", "spk-1"}, true, "success"},
      // Ids decide: a name that does not match its id still passes.
      {{"HD Camera", "Other Mic", "Other", "/dev/video0", "mic-1", "spk-2"}, true, "success"},
      // The screen-share pseudo camera is not a camera to choose, whatever its id.
      {{"Screen Share", "Automatic Device", "Speakers", kScreenShareId, "-1", "spk-1"}, false, "Invalid Video Capture"},
      // No camera while real cameras are listed, an unknown camera, a removed device.
      {{"", "Headset Mic", "Headset", "", "mic-1", "spk-2"}, false, "Invalid Video Capture"},
      {{"HD Camera", "Headset Mic", "Headset", "/dev/video1", "mic-1", "spk-2"}, false, "Invalid Video Capture"},
      {{"HD Camera", "Headset Mic", "Headset", "/dev/video0", "spk-2", "spk-2"}, false, "Invalid Audio Capture"},
      {{"HD Camera", "Headset Mic", "Gone", "/dev/video0", "mic-1", "spk-9"}, false, "Invalid Audio Playout"},
      {{"HD Camera", "Headset Mic"}, false, "Invalid Video Capture"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager.IsValidDevicesInfo(c.info), c.valid) << c.log;
    EXPECT_NE(captured->take().find(c.log), std::string::npos) << c.log;
  }

  // Nothing but the screen-share camera listed: a choice of no devices passes, a device does not.
  using kst::platform::audio::Target;
  sound.removeDevice(Target::Source, "mic-1");
  sound.removeDevice(Target::Sink, "spk-1");
  sound.removeDevice(Target::Sink, "spk-2");
  devices.set({}, {}, {});
  manager.postLocalDevices();
  talk_base::Message msg;
  while (queue.Get(&msg, 0, false)) delete msg.pdata;
  EXPECT_TRUE(manager.IsValidDevicesInfo({"", "", "", "", "", ""}));
  EXPECT_FALSE(manager.IsValidDevicesInfo({"", "", "", "", "mic-1", ""}));
  EXPECT_FALSE(manager.IsValidDevicesInfo({"Screen Share", "", "", kScreenShareId, "", ""}));
  talk_base::testing::resetLogging();
}

// With endpoint notifications on, the manager's listener follows the sound server from the start:
// a device change is logged at once, and a server out of reach leaves the first statistics unread.
TEST_F(LocalDevicesTest, EndpointNotificationsFollowTheSoundServer) {
  getAudioFeatures().set(AudioFeature::WinCoreAudioDevNotify2, true);
  sound.setDefault(kst::platform::audio::Target::Source, "mic-1");
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  {
    tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
    EXPECT_EQ(captured->take().find("Not able to get the initial volume stats"), std::string::npos);
    add(kst::platform::audio::Target::Sink, "spk-3", "Dock", "usb");
    EXPECT_NE(captured->take().find("Devices changed."), std::string::npos);
  }
  sound.setReachable(false);
  {
    tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
    EXPECT_NE(captured->take().find("Not able to get the initial volume stats"), std::string::npos);
  }
  getAudioFeatures().set(AudioFeature::WinCoreAudioDevNotify2, false);
  talk_base::testing::resetLogging();
}

}  // namespace
}  // namespace kst_loft
