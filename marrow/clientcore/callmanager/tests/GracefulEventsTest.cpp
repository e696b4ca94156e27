// Meeting-quality events through the call manager's messages: filter, merge, tick.
#include <gtest/gtest.h>

#include <functional>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"

namespace kst_loft {
namespace {

using Events = std::map<std::string, bool>;

// Keeps the statistics the tick hands to the call's report instead of a running call.
class RecordsStats : public tamberSipManager {
 public:
  using tamberSipManager::tamberSipManager;
  using SipManager::setCallTimers;
  bool setRtcpStatOnce(std::uint8_t id, std::uint32_t value) override {
    stats.emplace_back(id, value);
    return true;
  }
  std::vector<std::pair<std::uint8_t, std::uint32_t>> stats;
};

// Records the lists the loss monitor hands to the collector.
class RecordsQualityLists : public tamberSipManager {
 public:
  using tamberSipManager::tamberSipManager;
  void addQualityEvents(const std::vector<std::string>& names) override { lists.push_back(names); }
  std::vector<std::vector<std::string>> lists;
};

// Neither thread is started: the re-posted tick and the page's results stay queued.
class GracefulEventsTest : public ::testing::Test {
 public:
  GracefulEventsTest() {
    talk_base::Message init;
    EXPECT_TRUE(sip.Get(&init, 0, false));
  }
  template <class T>
  void deliver(std::uint32_t id, const T& payload) {
    talk_base::Message msg;
    msg.phandler = &manager;
    msg.message_id = id;
    msg.pdata = new talk_base::TypedMessageData<T>(payload);
    manager.OnMessage(&msg);
  }
  void tick() {
    talk_base::Message msg;
    msg.phandler = &manager;
    msg.message_id = MSG_GRACEFUL_EVENT_TICK;
    manager.OnMessage(&msg);
  }
  // The maps posted to the page since the last call.
  std::vector<Events> pageMaps() {
    std::vector<Events> out;
    talk_base::Message msg;
    while (queue.Get(&msg, 0, false)) {
      std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
      EXPECT_EQ(msg.message_id, API_MSG_GRACEFUL_EVENTS);
      if (auto* m = dynamic_cast<talk_base::TypedMessageData<Events>*>(payload.get())) out.push_back(m->data());
    }
    return out;
  }
  // Messages of the id pending on the SIP thread, delayed ones included; takes them out.
  std::size_t pendingTicks(std::uint32_t id = MSG_GRACEFUL_EVENT_TICK) {
    talk_base::MessageList removed;
    sip.Clear(&manager, id, &removed);
    for (talk_base::Message& msg : removed) delete msg.pdata;
    return removed.size();
  }

  talk_base::Thread sip;
  talk_base::Thread queue;
  talk_base::MessageHandler* page = reinterpret_cast<talk_base::MessageHandler*>(&queue);  // only an address
  RecordsStats manager{&sip, page, &queue, SipManagerSettings{}};
};

TEST_F(GracefulEventsTest, OnePeriodReachesThePageAndTheReportAsTheFilterAllows) {
  const Events bothNames{{"LocalEchoProbable", true}, {"LocalAudioNoise", true}};
  struct Case {
    const char* name;
    Events filter;  // empty: none set
    std::function<void(GracefulEventsTest&)> during;
    std::vector<Events> page;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> stats;
  };
  const std::vector<Case> cases = {
      {"empty filter", {}, [](GracefulEventsTest& t) {
         t.deliver(MSG_GRACEFUL_EVENT_LIST, std::vector<std::string>{"LocalEchoProbable", "AudioDriverGlitch"});
       }, {}, {}},
      {"glitch alone", {{"AudioDriverGlitch", true}}, [](GracefulEventsTest& t) {
         t.deliver(MSG_GRACEFUL_EVENT_ADD, std::string("AudioDriverGlitch"));
       }, {Events{}}, {{77, 1}}},
      {"ten repeats merge", bothNames, [](GracefulEventsTest& t) {
         for (int i = 0; i < 10; ++i) t.deliver(MSG_GRACEFUL_EVENT_ADD, std::string("LocalEchoProbable"));
       }, {Events{{"LocalEchoProbable", true}}}, {{12, 1}}},
      {"noise has no statistic, outsider dropped", bothNames, [](GracefulEventsTest& t) {
         t.deliver(MSG_GRACEFUL_EVENT_LIST, std::vector<std::string>{"LocalAudioNoise", "SpeakingWhileMuted"});
         t.manager.gracefulEvents().addEvent("ExcessiveSystemCpuLoad");
       }, {Events{{"LocalAudioNoise", true}}}, {}},
      {"list through the voice engine", {{"ChoppyRxClientAudio", false}, {"ChoppyTxClientAudio", true}},
       [](GracefulEventsTest& t) {
         t.manager.addQualityEvents({"ChoppyTxClientAudio", "ChoppyRxClientAudio"});
       }, {Events{{"ChoppyRxClientAudio", true}, {"ChoppyTxClientAudio", true}}}, {{78, 1}, {79, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.filter.empty()) deliver(MSG_GRACEFUL_EVENT_SET, c.filter);
    manager.stats.clear();
    c.during(*this);
    tick();
    EXPECT_EQ(pageMaps(), c.page);
    EXPECT_EQ(manager.stats, c.stats);
    // The next period starts empty.
    tick();
    EXPECT_TRUE(pageMaps().empty());
    EXPECT_EQ(manager.stats, c.stats);
    pendingTicks();
  }
}

TEST_F(GracefulEventsTest, TickRunsWithTheCallTimersAndFilterOutlivesThem) {
  deliver(MSG_GRACEFUL_EVENT_SET, Events{{"LocalEchoProbable", true}});
  manager.setCallTimers(true);
  tick();
  EXPECT_EQ(pendingTicks(), 2u);  // the timers' first and the tick's own re-post
  manager.setCallTimers(true);
  manager.setCallTimers(true);  // started again: still one of each
  EXPECT_EQ(pendingTicks(MSG_LOG_RTP_STATS), 1u);
  manager.setCallTimers(true);
  manager.setCallTimers(false);  // hang-up
  EXPECT_EQ(pendingTicks(), 0u);
  EXPECT_EQ(pendingTicks(MSG_LOG_RTP_STATS), 0u);
  deliver(MSG_GRACEFUL_EVENT_ADD, std::string("LocalEchoProbable"));
  tick();
  EXPECT_EQ(pageMaps(), std::vector<Events>{Events({{"LocalEchoProbable", true}})});
  // A new filter replaces the old one.
  deliver(MSG_GRACEFUL_EVENT_SET, Events{{"LocalAudioNoise", true}});
  deliver(MSG_GRACEFUL_EVENT_ADD, std::string("LocalEchoProbable"));
  tick();
  EXPECT_TRUE(pageMaps().empty());
}

// Message 70: a state that turns bad adds its event once; both at once make one list; nothing
// while the call's audio is inactive.
TEST(AudioNetmonMessage, ChoppyEventsReachTheCollectorAsOneListOncePerTurn) {
  talk_base::Thread sip, queue;
  RecordsQualityLists manager{&sip, reinterpret_cast<talk_base::MessageHandler*>(&queue), &queue, SipManagerSettings{}};
  ASSERT_EQ(manager.audioNetmon().configure(5, 10, 5, 10), 0);
  auto deliver = [&](std::uint8_t fraction, std::uint32_t sent, std::uint32_t lost) {
    pjmedia_aud_dev_stats stat;
    stat.rx_fraction_lost = fraction;
    stat.packets_sent = sent;
    stat.tx_cumulative_lost = lost;
    talk_base::Message msg;
    msg.phandler = &manager;
    msg.message_id = MSG_AUDIO_NETMON;
    msg.pdata = new talk_base::TypedMessageData<pjmedia_aud_dev_stats>(stat);
    manager.OnMessage(&msg);
  };
  manager.setAudioDirection("inactive");
  deliver(255, 100, 100);
  EXPECT_TRUE(manager.lists.empty());
  manager.setAudioDirection("sendrecv");
  deliver(0, 100, 0);
  deliver(255, 200, 100);  // receive 100 %, send (100 - 0) of 100 sent
  deliver(255, 300, 200);
  using Lists = std::vector<std::vector<std::string>>;
  EXPECT_EQ(manager.lists, (Lists{{"ChoppyRxClientAudio", "ChoppyTxClientAudio"}}));
}

}  // namespace
}  // namespace kst_loft
