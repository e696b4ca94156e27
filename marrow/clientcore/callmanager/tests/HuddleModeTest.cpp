// The call manager's huddle-mode messages against a fake speakerphone.
#include <gtest/gtest.h>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "platform/hid/fake/FakeHid.h"
#include "platform/hid/tests/Descriptors.h"

namespace kst_loft {
namespace {

using kst::devices::IDeviceController;
using Reports = std::vector<std::vector<std::uint8_t>>;

// Neither thread is started: what the call manager posts stays queued for the test to read.
class HuddleModeTest : public ::testing::Test {
 protected:
  // Runs after the members exist, so the manager has already queued its start-up message. Taking
  // that off here lets a later Peek or Get on the SIP thread see just what a handler posted.
  HuddleModeTest() {
    fake.add({kPath, 0x046D, 0x0A55, L"Speakerphone", 0x0B, 1}, kst::platform::test_descriptors::kSpeakerphone);
    talk_base::Message init;
    EXPECT_TRUE(sip.Get(&init, 0, false));
    EXPECT_EQ(init.message_id, MSG_INIT_SIP);
  }

  // Calls the handler directly on the test's thread. The payload class follows T exactly, so
  // number literals need T spelled out: a bare 0x10017 would deduce int and make a different
  // TypedMessageData.
  template <class T>
  void deliver(std::uint32_t id, const T& payload) {
    talk_base::Message msg;
    msg.phandler = &manager;
    msg.message_id = id;
    msg.pdata = new talk_base::TypedMessageData<T>(payload);
    manager.OnMessage(&msg);
  }
  // The acknowledgements posted to the page, as (value, parameter, success).
  std::vector<std::tuple<int, bool, bool>> acks() {
    std::vector<std::tuple<int, bool, bool>> out;
    talk_base::Message msg;
    // Drains without waiting, so each call returns the acknowledgements since the previous one.
    while (queue.Get(&msg, 0, false)) {
      std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
      EXPECT_EQ(msg.message_id, API_MSG_DEVICE_STATE_CHANGE_ACK);
      if (auto* s = dynamic_cast<talk_base::TypedMessageData<deviceOperationStatus>*>(payload.get())) {
        out.emplace_back(s->data().value, s->data().first, s->data().second);
      }
    }
    return out;
  }

  static constexpr const char* kPath = "/dev/srk";
  kst::platform::FakeHid fake;
  talk_base::Thread sip;
  talk_base::Thread queue;
  talk_base::MessageHandler* page = reinterpret_cast<talk_base::MessageHandler*>(&queue);  // only an address
  // Declared last, so it is destroyed before the threads it points to.
  tamberSipManager manager{&sip, page, &queue, SipManagerSettings{}};
};

TEST_F(HuddleModeTest, DeviceMessagesWaitForHuddleMode) {
  deliver<std::uint32_t>(MSG_DEVICE_OPERATION, 0x10017);
  deliver(MSG_DEVICE_MUTE, std::pair<IDeviceController::muteTypes, bool>(IDeviceController::kAudioMute, true));
  deliver(MSG_SET_AUDIO_SETTINGS, std::map<std::string, std::int32_t>{{"dnm_mute", 1}});
  deliver(MSG_DEVICE_STATE, true);
  EXPECT_TRUE(acks().empty());
  talk_base::Message msg;
  // Huddle mode would have mirrored the dnm_mute setting as a message on this thread, as the next
  // test shows.
  EXPECT_FALSE(sip.Peek(&msg, 0));
  EXPECT_EQ(fake.opens(kPath), 0);
}

TEST_F(HuddleModeTest, DeviceOperationsMuteAndSettingsReachTheSpeakerphone) {
  deliver<std::int32_t>(MSG_SETUP_HUDDLE_MODE, 0);
  deliver<std::int32_t>(MSG_SETUP_HUDDLE_MODE, 0);  // a second one does nothing
  EXPECT_EQ(fake.opens(kPath), 1);
  EXPECT_EQ(fake.written(kPath).back(), (std::vector<std::uint8_t>{0x19, 0x01}));  // Off-Hook on
  // Drops the Off-Hook report so that the exact comparison below starts from an empty list.
  fake.clearWritten(kPath);

  deliver<std::uint32_t>(MSG_DEVICE_OPERATION, 0x1002F);  // Phone Mute on
  deliver<std::uint32_t>(MSG_DEVICE_OPERATION, 0x0018);   // refused
  deliver(MSG_DEVICE_MUTE, std::pair<IDeviceController::muteTypes, bool>(IDeviceController::kAudioMute, false));
  // The low bits name the usage and 0x10000 means on: 0x1002F is acknowledged as 0x2F, true, while
  // 0x0018 comes back as 0x18, false with success false.
  EXPECT_EQ(acks(), (std::vector<std::tuple<int, bool, bool>>{{0x2F, true, true}, {0x18, false, false}, {0x2F, false, true}}));
  // One report for three messages: the refused operation and the audio unmute write nothing. 0x03
  // keeps the Off-Hook bit 0x01 and adds 0x02 for mute.
  EXPECT_EQ(fake.written(kPath), (Reports{{0x19, 0x03}}));

  deliver(MSG_SET_AUDIO_SETTINGS, std::map<std::string, std::int32_t>{{"aec", 1}, {"dnm_mute", 1}});
  talk_base::Message mirrored;
  ASSERT_TRUE(sip.Get(&mirrored, 0, false));
  EXPECT_EQ(mirrored.message_id, MSG_DEVICE_MUTE);
  auto* pair = dynamic_cast<talk_base::TypedMessageData<std::pair<IDeviceController::muteTypes, bool>>*>(mirrored.pdata);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->data(), std::make_pair(IDeviceController::kDnmMute, true));
  // The SIP thread is not running, so the test hands over the mirrored message itself; the
  // acknowledgement comes from this second step.
  manager.OnMessage(&mirrored);
  EXPECT_EQ(acks(), (std::vector<std::tuple<int, bool, bool>>{{0x2F, true, true}}));
  deliver(MSG_SET_AUDIO_SETTINGS, std::map<std::string, std::int32_t>{{"aec", 1}});
  // Settings without a dnm_mute entry mirror nothing.
  EXPECT_FALSE(sip.Peek(&mirrored, 0));

  deliver(MSG_DEVICE_STATE, false);
  deliver(MSG_DEVICE_STATE, true);  // opens again and shows the asked-for mute
  EXPECT_EQ(fake.opens(kPath), 2);
  // The reopened device gets both states back in its last report: 0x01 for Off-Hook plus 0x02 for
  // mute.
  EXPECT_EQ(fake.written(kPath).back(), (std::vector<std::uint8_t>{0x19, 0x03}));
}

}  // namespace
}  // namespace kst_loft
