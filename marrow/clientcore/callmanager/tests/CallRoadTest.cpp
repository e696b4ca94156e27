// The call manager's dispatch, hang-up rules and thread registration, without a SIP peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <pj/log.h>
#include <pjsua.h>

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

// A payload that counts its deletions.
struct Counted : talk_base::TypedMessageData<std::string> {
  explicit Counted(int& deletions) : TypedMessageData<std::string>("text"), deletions(deletions) {}
  ~Counted() override { ++deletions; }
  int& deletions;
};

// Every id below the platform's is handled here and its payload deleted exactly once, whether
// a handler read it, the id means nothing, or its handler is not built; the platform gets its
// ids (a negative one compared unsigned) with the payload.
TEST_F(CallRoadTest, EveryClientCoreIdDeletesItsPayloadOnceAndPlatformIdsKeepIt) {
  // Ids whose handlers start the stack, leave the loop or reach for a call are left out.
  const std::vector<std::uint32_t> skipped = {MSG_CLOSE, MSG_INIT_SIP, MSG_MAKE_CALL, MSG_EXIT_SIP_UA, MSG_HANGUP,
                                              MSG_PJSIP_POLL, MSG_UPDATE_SYSTEM_STATS, MSG_SEND_OPTIONS};
  for (std::uint32_t id = 0; id < kFirstPlatformMsg; ++id) {
    if (std::find(skipped.begin(), skipped.end(), id) != skipped.end()) continue;
    int deletions = 0;
    deliver(id, new Counted(deletions));
    EXPECT_EQ(deletions, 1) << id;
  }
  sip.Clear(&manager);
  queue.Clear(nullptr);
  EXPECT_TRUE(manager.platformIds.empty());
  int kept = 0;
  deliver(MSG_SET_AUDIO_OPTIONS, new Counted(kept));
  deliver(0xFFFFFFFFu);
  EXPECT_EQ(manager.platformIds, (std::vector<std::uint32_t>{MSG_SET_AUDIO_OPTIONS, 0xFFFFFFFFu}));
  EXPECT_EQ(kept, 0);
  ASSERT_NE(manager.platformPayloads[0], nullptr);
}

// Ids that mean nothing change nothing.
TEST_F(CallRoadTest, IgnoredIdsChangeNothing) {
  for (std::uint32_t id : {0u, 6u, 7u, 8u, 9u, 58u, 71u, 72u}) {
    EXPECT_FALSE(SipManager::tableServes(id)) << id;
    deliver(id, new talk_base::TypedMessageData<int>(1));
  }
  EXPECT_TRUE(queued(sip).empty());
  EXPECT_TRUE(queued(queue).empty());
  EXPECT_TRUE(manager.platformIds.empty());
}

// A post is refused, and allocates nothing, exactly for the ids without a handler: the table's
// below the platform's ids, the platform's own from there on. The leak check of the sanitizer
// build sees any refused payload.
TEST_F(CallRoadTest, PostsAreRefusedForIdsWithoutHandler) {
  for (std::uint32_t id = 1; id < kFirstPlatformMsg; ++id) {
    EXPECT_EQ(manager.post(id, std::string("payload")), SipManager::tableServes(id)) << id;
  }
  std::vector<std::uint32_t> posted = queued(sip);
  for (std::uint32_t id : posted) EXPECT_TRUE(SipManager::tableServes(id)) << id;
  for (std::uint32_t id = kFirstPlatformMsg; id <= MSG_SEND_OSTREL_ERROR + 1; ++id) {
    EXPECT_EQ(manager.post(id, std::string("payload")), tamberSipManager::platformServes(id)) << id;
  }
  EXPECT_FALSE(manager.post(0xFFFFFFFFu, std::string("payload")));
  queued(sip);
  // The share-source lists, the device choice and the media-event drain have platform handlers.
  EXPECT_TRUE(manager.post(MSG_ENUMERATE_SCREEN_DEVICES, std::pair<std::int32_t, std::int32_t>(0, 0)));
  EXPECT_TRUE(manager.post(MSG_ENUMERATE_APPLICATIONS, std::pair<std::int32_t, std::int32_t>(0, 0)));
  EXPECT_TRUE(manager.postSelectAutomaticMic(LocalMediaInfo{}));
  EXPECT_TRUE(manager.post(MSG_DRAIN_MEDIA_EVENTS));
  EXPECT_EQ(queued(sip), (std::vector<std::uint32_t>{MSG_ENUMERATE_SCREEN_DEVICES, MSG_ENUMERATE_APPLICATIONS,
                                                     MSG_SELECT_AUTOMATIC_MIC, MSG_DRAIN_MEDIA_EVENTS}));
  // A speaker poll is armed once and answered on the SIP thread.
  std::int32_t level = 0;
  manager.postPollSoundSettings(level);
  manager.postPollSoundSettings(level);
  EXPECT_EQ(manager.speakerLevelCountdown.load(), tamberSipManager::kMeasurementBudgetMs);
  EXPECT_EQ(queued(sip), std::vector<std::uint32_t>{MSG_POLL_SOUND_SETTINGS});
  // The page's requests whose handlers are not built fail at the post.
  EXPECT_EQ(manager.postSetSpeakerMute(true), SipManager::tableServes(MSG_SET_SPEAKER_MUTE));
  EXPECT_EQ(manager.postSettingsMap({{"bwe_probe", 5}}), SipManager::tableServes(MSG_APPLY_SETTINGS_MAP));
  EXPECT_EQ(manager.postStringList(MSG_SET_MEETING_FEATURES, {"rtx_video2"}),
            SipManager::tableServes(MSG_SET_MEETING_FEATURES));
  EXPECT_TRUE(manager.postSetPJLogLevel(5));
  queued(sip);
  talk_base::Thread* none = nullptr;
  Manager orphan{none, &handler, &queue, SipManagerSettings{}};
  EXPECT_FALSE(orphan.postSetPJLogLevel(5));
}

// Handlers of this table's own rows: the platform keeps the string of 13 and ignores 14; 20
// reconfigures the stack's logging.
TEST_F(CallRoadTest, PlatformStringAndStackLogLevel) {
  deliver(MSG_SET_PLATFORM_STRING, new talk_base::TypedMessageData<std::string>("Linux x86_64"));
  deliver(MSG_FREE_PLATFORM_STRING, new talk_base::TypedMessageData<std::string>("Linux x86_64"));
  EXPECT_EQ(manager.platformString(), "Linux x86_64");

  pjsua_logging_config saved;
  pjsua_get_logging_config(&saved);
  const int level = pj_log_get_level();
  const unsigned decor = pj_log_get_decor();
  const pj_log_func writer = pj_log_get_log_func();
  deliver(MSG_SET_PJ_LOG_LEVEL, new talk_base::TypedMessageData<std::int32_t>(5));
  pjsua_logging_config now;
  pjsua_get_logging_config(&now);
  EXPECT_EQ(pj_log_get_level(), 5);
  EXPECT_EQ(now.level, 5u);
  EXPECT_EQ(now.console_level, 5u);
  EXPECT_EQ(now.decor, 0x6240u);
  EXPECT_EQ(pj_log_get_decor(), 0x6240u);
  EXPECT_TRUE(now.msg_logging);
  EXPECT_EQ(pj_log_get_log_func(), &SipManager::stackLogLine);
  pjsua_reconfigure_logging(&saved);
  pj_log_set_level(level);
  pj_log_set_decor(decor);
  pj_log_set_log_func(writer);
}

// Without a codec factory message 30 does nothing.
TEST_F(CallRoadTest, ReinitVideoCodecsNeedsAFactory) {
  deliver(MSG_REINIT_VIDEO_CODECS);
  EXPECT_TRUE(queued(sip).empty());
  EXPECT_TRUE(queued(queue).empty());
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
  EXPECT_EQ(msg.message_id, MSG_GRACEFUL_EVENT_TICK);  // 250 ms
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
