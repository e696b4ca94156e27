// The call manager's dispatch, hang-up rules and thread registration, without a SIP peer.
#include <gtest/gtest.h>

#include <thread>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"

namespace kst_loft {
namespace {

// Neither thread runs: what the call manager posts stays queued for the test.
class Manager : public tamberSipManager {
 public:
  using tamberSipManager::tamberSipManager;
  void OnPlatformMessage(talk_base::Message* msg) override {
    platformIds.push_back(msg->message_id);
    platformPayloads.emplace_back(msg->pdata);
  }
  std::vector<std::uint32_t> platformIds;
  std::vector<std::unique_ptr<talk_base::MessageData>> platformPayloads;
};

class CallRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    talk_base::Message init;
    ASSERT_TRUE(sip.Get(&init, 0, false));
    ASSERT_EQ(init.message_id, MSG_INIT_SIP);
  }
  void deliver(std::uint32_t id, talk_base::MessageData* payload = nullptr) {
    talk_base::Message msg;
    msg.phandler = &manager;
    msg.message_id = id;
    msg.pdata = payload;
    manager.OnMessage(&msg);
  }
  std::vector<std::uint32_t> queued(talk_base::Thread& thread) {
    std::vector<std::uint32_t> ids;
    talk_base::Message msg;
    while (thread.Get(&msg, 0, false)) {
      ids.push_back(msg.message_id);
      delete msg.pdata;
    }
    return ids;
  }
  talk_base::Thread sip, queue;
  Manager manager{&sip, &handler, &queue, SipManagerSettings{}};
  struct : talk_base::MessageHandler {
    void OnMessage(talk_base::Message*) override {}
  } handler;
};

TEST_F(CallRoadTest, IgnoredIdsChangeNothingAndPlatformIdsKeepTheirPayload) {
  for (std::uint32_t id : {0u, 6u, 7u, 8u, 9u, 58u, 71u, 72u}) deliver(id, new talk_base::TypedMessageData<int>(1));
  EXPECT_TRUE(queued(sip).empty());
  EXPECT_TRUE(queued(queue).empty());
  EXPECT_TRUE(manager.platformIds.empty());
  deliver(MSG_SET_AUDIO_OPTIONS, new talk_base::TypedMessageData<int>(5));
  deliver(0xFFFFFFFFu);  // a negative id, compared unsigned
  EXPECT_EQ(manager.platformIds, (std::vector<std::uint32_t>{MSG_SET_AUDIO_OPTIONS, 0xFFFFFFFFu}));
  ASSERT_NE(manager.platformPayloads[0], nullptr);
}

TEST_F(CallRoadTest, APollThatFailsOrHandlesEventsRepostsAtOnce) {
  deliver(MSG_PJSIP_POLL);  // no user agent: the poll answers an error
  talk_base::Message msg;
  ASSERT_TRUE(sip.Get(&msg, 0, false));
  EXPECT_EQ(msg.message_id, MSG_PJSIP_POLL);
}

TEST_F(CallRoadTest, HangUpAfterClosePostsNormalCallClearing) {
  manager.postHangUp(3, 603, "Decline");
  deliver(MSG_CLOSE);
  manager.postHangUp(3, 486, "Busy Here");
  std::vector<DisconnectParam> posted;
  talk_base::Message msg;
  while (sip.Get(&msg, 0, false)) {
    std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
    ASSERT_EQ(msg.message_id, MSG_HANGUP);
    posted.push_back(static_cast<talk_base::TypedMessageData<DisconnectParam>*>(payload.get())->data());
  }
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].statusCode, 603);
  EXPECT_EQ(posted[1].statusCode, 200);
  EXPECT_EQ(posted[1].reason, "Normal Call Clearing");
  EXPECT_TRUE(manager.hangupRequested());
}

TEST_F(CallRoadTest, ExitDropsPendingTimersAndPolls) {
  sip.PostDelayed(10000, &manager, MSG_SEND_OPTIONS);
  sip.Post(&manager, MSG_PJSIP_POLL);
  deliver(MSG_EXIT_SIP_UA);
  talk_base::Message msg;
  EXPECT_FALSE(sip.Peek(&msg, 0));
}

TEST(ThreadRegistration, CachedRegistrationAllocatesOncePerThreadAndIsFreedOnExit) {
  freeThreadDescriptors();
  std::thread([] {
    PjThreadHandle first, second;
    first.pjThreadRegisterCached("webrtc_rtp");
    second.pjThreadRegisterCached("webrtc_rtp");
    EXPECT_NE(first.handle(), nullptr);
    EXPECT_EQ(second.handle(), nullptr);  // registered already: nothing allocated
    EXPECT_EQ(cachedThreadDescriptorCount(), 1u);
  }).join();
  std::thread([] {
    PjThreadHandle other;
    other.pjThreadRegisterCached("webrtc_rtcp");
  }).join();
  EXPECT_EQ(cachedThreadDescriptorCount(), 2u);
  freeThreadDescriptors();
  EXPECT_EQ(cachedThreadDescriptorCount(), 0u);
}

}  // namespace
}  // namespace kst_loft
