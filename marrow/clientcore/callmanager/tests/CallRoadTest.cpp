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
  using tamberSipManager::setCallTimers;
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

// The call's jobs start together and stop together; the keep-alive ends without a call.
TEST_F(CallRoadTest, CallTimersStartTogetherStopTogetherAndOptionsNeedACall) {
  manager.setCallTimers(true);
  talk_base::Message msg;
  ASSERT_TRUE(sip.Get(&msg, SipManager::kSystemStatsPeriodMs + 500, false));
  EXPECT_EQ(msg.message_id, MSG_UPDATE_SYSTEM_STATS);
  manager.setCallTimers(true);  // started again: still one of each
  manager.setCallTimers(false);
  EXPECT_FALSE(sip.Get(&msg, SipManager::kSystemStatsPeriodMs + 200, false));
  deliver(MSG_SEND_OPTIONS);  // no call: not posted again
  EXPECT_FALSE(sip.Peek(&msg, 0));
  sip.Clear(&manager);
}

TEST_F(CallRoadTest, ExitDropsPendingTimersAndPolls) {
  sip.PostDelayed(10000, &manager, MSG_SEND_OPTIONS);
  sip.Post(&manager, MSG_PJSIP_POLL);
  deliver(MSG_EXIT_SIP_UA);
  talk_base::Message msg;
  EXPECT_FALSE(sip.Peek(&msg, 0));
}

// An engine thread's audio error report reaches the page as result 54 with its two names,
// queued for the drain or posted at once; the queue holds 100 and drops the rest.
TEST(AudioErrorReports, ReachThePageQueuedOrPostedAndAFullQueueDropsTheRest) {
  talk_base::Thread sip, queue;
  struct : talk_base::MessageHandler {
    void OnMessage(talk_base::Message*) override {}
  } handler;
  tamberSipManager manager(&sip, &handler, &queue, SipManagerSettings{});
  auto next = [](talk_base::Thread& thread, std::uint32_t& id) -> std::unique_ptr<talk_base::MessageData> {
    talk_base::Message msg;
    if (!thread.Get(&msg, 0, false)) return nullptr;
    id = msg.message_id;
    return std::unique_ptr<talk_base::MessageData>(msg.pdata ? msg.pdata : new talk_base::MessageData);
  };
  auto handle = [&](std::uint32_t id, talk_base::MessageData* payload) {
    talk_base::Message msg;
    msg.phandler = &manager;
    msg.message_id = id;
    msg.pdata = payload;
    manager.OnMessage(&msg);
  };
  std::uint32_t id = 0;
  while (next(sip, id)) {
  }
  const AudioErrorPair pair{"waveOutOpen", "MMSYSERR_NOMEM"};
  auto pageGets = [&]() {
    std::unique_ptr<talk_base::MessageData> payload = next(queue, id);
    if (!payload || id != API_MSG_AUDIO_API_ERROR) return AudioErrorPair{};
    auto* typed = dynamic_cast<talk_base::TypedMessageData<AudioErrorPair>*>(payload.get());
    return typed ? typed->data() : AudioErrorPair{};
  };

  ASSERT_TRUE(manager.queueAudioApiError(pair));
  handle(MSG_DRAIN_MEDIA_EVENTS, nullptr);
  std::unique_ptr<talk_base::MessageData> forwarded = next(sip, id);
  ASSERT_NE(forwarded, nullptr);
  ASSERT_EQ(id, kMsgForwardPair);
  handle(id, forwarded.release());
  EXPECT_EQ(pageGets(), pair);

  EXPECT_EQ(manager.postPairMessage(kMsgForwardPair, pair), 1);
  forwarded = next(sip, id);
  ASSERT_NE(forwarded, nullptr);
  handle(id, forwarded.release());
  EXPECT_EQ(pageGets(), pair);

  for (std::size_t i = 0; i < MediaEventQueue::kCapacity; ++i) ASSERT_TRUE(manager.queueAudioApiError(pair)) << i;
  EXPECT_FALSE(manager.queueAudioApiError(pair));
  // The drain passes on each queued report and comes back after 250 ms.
  sip.Clear(&manager);
  handle(MSG_DRAIN_MEDIA_EVENTS, nullptr);
  std::size_t reposted = 0;
  while (next(sip, id)) reposted += id == kMsgForwardPair;
  EXPECT_EQ(reposted, MediaEventQueue::kCapacity);
  talk_base::Message pending;
  ASSERT_TRUE(sip.Peek(&pending, tamberSipManager::kMediaEventDrainMs + 200));
  EXPECT_EQ(pending.message_id, MSG_DRAIN_MEDIA_EVENTS);
  sip.Clear(&manager);
}

// Entries come out in order from any number of producers, none lost below the capacity.
TEST(MediaEventQueueTest, ProducersOnManyThreadsLoseNothingBelowTheCapacity) {
  MediaEventQueue events;
  constexpr int kProducers = 4, kEach = 25;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&events, p] {
      for (int i = 0; i < kEach; ++i) {
        std::unique_ptr<talk_base::MessageData> payload = std::make_unique<talk_base::TypedMessageData<int>>(i);
        EXPECT_TRUE(events.push(static_cast<std::uint32_t>(p), payload));
      }
    });
  }
  for (std::thread& t : producers) t.join();
  std::vector<int> last(kProducers, -1);
  std::uint32_t id = 0;
  std::unique_ptr<talk_base::MessageData> payload;
  int count = 0;
  while (events.pop(id, payload)) {
    const int value = static_cast<talk_base::TypedMessageData<int>*>(payload.get())->data();
    EXPECT_EQ(value, last[id] + 1);  // each producer's entries in its order
    last[id] = value;
    ++count;
  }
  EXPECT_EQ(count, kProducers * kEach);
  // Emptied, it takes a full round again (positions wrap past the cells).
  for (std::size_t i = 0; i < MediaEventQueue::kCapacity; ++i) {
    std::unique_ptr<talk_base::MessageData> again = std::make_unique<talk_base::MessageData>();
    ASSERT_TRUE(events.push(1, again));
  }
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
