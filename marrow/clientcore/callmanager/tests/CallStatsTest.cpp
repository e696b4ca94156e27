// The call statistics job, the send-rate and TMMBR messages and the system statistics job's
// hand-offs to the bandwidth glue, through the call manager's messages.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <pjmedia/vid_stream.h>

#include "marrow/clientcore/callmanager/BwMgr.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/tests/FakeBwStreams.h"
#include "platform/fake/FakeClock.h"

namespace kst_loft {
namespace {

using kst::platform::FakeClock;

// Stands in for the platform at the points where the call manager reaches outside: streams, rate
// cap, CPU load, RTCP statistics and quality events. Tests write the inputs into the fields below,
// drive the manager, then read what came out of the same fields. The using lines make inherited
// members callable from the tests.
class GlueManager : public tamberSipManager {
 public:
  using tamberSipManager::tamberSipManager;
  using SipManager::setPlacedCallId;
  using SipManager::setTcpBandwidthRates;
  using SipManager::setupBandwidthManagement;
  std::unique_ptr<BwStreams> makeBwStreams() override { return std::make_unique<FakeStreams>(streams); }
  std::int32_t cpuRateCap() override { return cap; }
  std::int32_t systemCpuLoad() override { return load; }
  bool setRtcpStat(std::uint8_t, std::uint32_t) override { return true; }
  // Appends rather than replaces, so the list also shows an event raised twice.
  void addQualityEvents(const std::vector<std::string>& names) override {
    events.insert(events.end(), names.begin(), names.end());
  }
  // Shared with the streams object made above: figures set here feed the manager, and calls it
  // makes on the streams are recorded here.
  FakeStreams::Shared streams;
  std::int32_t cap = BwMgr::kMaxRate;
  std::int32_t load = 0;
  std::vector<std::string> events;
};

class CallStatsTest : public ::testing::Test {
 public:
  // Removes the message queued while the manager was being built; Get only takes it off and does
  // not dispatch it. EXPECT is used because ASSERT returns from the function, which a constructor
  // does not allow.
  CallStatsTest() {
    talk_base::Message init;
    EXPECT_TRUE(sip.Get(&init, 0, false));
  }
  // Runs the handler at once on the test's thread, bypassing the queue. The payload must come from
  // new, as the manager deletes it after handling.
  template <class T>
  void deliver(std::uint32_t id, const T& payload) {
    talk_base::Message msg;
    msg.phandler = &manager;
    msg.message_id = id;
    msg.pdata = new talk_base::TypedMessageData<T>(payload);
    manager.OnMessage(&msg);
  }
  void deliver(std::uint32_t id) {
    talk_base::Message msg;
    msg.phandler = &manager;
    msg.message_id = id;
    manager.OnMessage(&msg);
  }
  // Takes the queued messages of this id off the SIP thread's queue; delayed ones once due.
  std::vector<talk_base::Message> take(std::uint32_t id) {
    // A minute of fake time makes delayed posts due, so a test that measures intervals must allow
    // for this jump.
    clock.advanceMs(60000);
    std::vector<talk_base::Message> out;
    talk_base::Message msg;
    while (sip.Get(&msg, 0, false)) {
      // Matching messages keep their payload, which the caller passes on through OnMessage; the
      // others are discarded, so a second take cannot find them.
      if (msg.message_id == id) out.push_back(msg);
      else delete msg.pdata;
    }
    return out;
  }
  // Members are destroyed in reverse order: the manager goes before the threads it points to, and
  // the clock goes last.
  FakeClock clock;
  talk_base::Thread sip;
  talk_base::Thread queue;
  GlueManager manager{&sip, nullptr, &queue, SipManagerSettings{}};
};

TEST_F(CallStatsTest, StatisticsJobFillsTheBandwidthFiguresAndRepostsWhileACallExists) {
  manager.setPlacedCallId(3);
  manager.setupBandwidthManagement(3);
  manager.streams.stats[0] = BwStreamStats{};
  // 10000 bytes * 8 / 2 s = 40 kbit/s, the AudioSend figure below. Index 0 feeds the audio names,
  // 1 video and 2 content.
  manager.streams.stats[0].bytesSent = 10000;        // 40 kbit/s over 2 s
  manager.streams.stats[0].bytesReceived = 9000;
  manager.streams.stats[1] = BwStreamStats{};
  manager.streams.stats[1].bytesReceived = 75000;    // 300 kbit/s
  manager.streams.stats[1].bytesSent = 50000;
  manager.streams.stats[2] = BwStreamStats{};
  clock.advanceMs(2000);
  deliver(MSG_LOG_CALL_STATS);
  std::string json;
  manager.getBandwidthInfoJson(json);
  EXPECT_EQ(json,
            "{\"AudioRecv\":36,\"AudioSend\":40,\"ContentRecv\":0,\"ContentSend\":0,\"VideoRecv\":300,\"VideoSend\":200}");

  // The next report replaces the values; each name is there once.
  manager.streams.stats[1].bytesReceived += 25000;
  // Rates come from the growth since the last report: 25000 more bytes over 2 s give 100 kbit/s,
  // not a figure from the 100000 total.
  clock.advanceMs(2000);
  deliver(MSG_LOG_CALL_STATS);
  manager.getBandwidthInfoJson(json);
  EXPECT_NE(json.find("\"VideoRecv\":100,"), std::string::npos) << json;
  EXPECT_EQ(json.find("VideoRecv", json.find("VideoRecv") + 1), std::string::npos);
  // Two reports ran, and each queued one successor.
  EXPECT_EQ(take(MSG_LOG_CALL_STATS).size(), 2u);

  // Without a call the job ends.
  manager.setPlacedCallId(-1);
  deliver(MSG_LOG_CALL_STATS);
  EXPECT_TRUE(take(MSG_LOG_CALL_STATS).empty());
}

TEST_F(CallStatsTest, SendRateRequestsTmmbrAndTheFarEndsRateReachTheStreams) {
  manager.setPlacedCallId(3);
  manager.setupBandwidthManagement(3);
  deliver(MSG_SET_SEND_BITRATE, std::uint32_t{500000});
  EXPECT_EQ(manager.bwMgr().sendRate, 500000);
  EXPECT_EQ(manager.streams.bitrates.back(), (std::pair<int, std::uint32_t>{1, 500000}));
  deliver(MSG_SEND_TMMBR, std::uint32_t{600000});
  EXPECT_EQ(manager.streams.tmmbr, std::vector<std::uint32_t>{600000});
  // The engine's estimate goes out as message 53.
  manager.bwMgr().postTmmbr(650000);
  // postTmmbr only queues, so the message is taken and handed over by hand before the streams see
  // the rate.
  auto posted = take(MSG_SEND_TMMBR);
  ASSERT_EQ(posted.size(), 1u);
  manager.OnMessage(&posted[0]);
  EXPECT_EQ(manager.streams.tmmbr.back(), 650000u);

  // A TMMBR from the far end ('MBRR') becomes message 34.
  pjmedia_event event;
  event.type = PJMEDIA_EVENT_MBRR;
  event.values[0] = 0x1234;
  // The rate travels in the second value; it is the 700000 that ends up as the send rate.
  event.values[1] = 700000;
  manager.onMediaEvent(3, 1, event);
  auto requests = take(MSG_SET_SEND_BITRATE);
  ASSERT_EQ(requests.size(), 1u);
  manager.OnMessage(&requests[0]);
  EXPECT_EQ(manager.bwMgr().sendRate, 700000);
}

TEST_F(CallStatsTest, CallStartAndStreamOrientedPathsSetTheGlue) {
  manager.meetingFeatures = {"vo_bwmgr2"};
  manager.delayBasedBwMgr = true;
  manager.setupBandwidthManagement(3);
  BwMgr& glue = manager.bwMgr();
  EXPECT_EQ(glue.sendRate, 384000);
  // Adding 0u yields an unsigned temporary, so the comparison does not mix signs.
  EXPECT_EQ(glue.policy().entry(BandwidthPolicy::kVideoOut).c, BwMgr::kMaxRate + 0u);  // the maximum applied after
  for (const auto& flag : glue.absSendTime) EXPECT_EQ(flag.load(), 1);
  EXPECT_TRUE(glue.policy().contentAllowed);
  EXPECT_EQ(glue.policy().entry(BandwidthPolicy::kContentOut).effective, 0u);
  EXPECT_NE(glue.engine(), nullptr);
  EXPECT_EQ(manager.streams.hookOwner, &glue);

  // The first rate becomes the send rate and the second the maximum. Delay-based control, switched
  // on above, goes off in both the manager and the glue.
  manager.setTcpBandwidthRates(256000, 384000);  // a TCP relay without hardware H.264
  EXPECT_FALSE(manager.delayBasedBwMgr.load());
  EXPECT_FALSE(glue.delayBased());
  EXPECT_EQ(glue.sendRate, 256000);
  EXPECT_EQ(glue.maxRate, 384000);
  EXPECT_EQ(glue.policy().entry(BandwidthPolicy::kVideoOut).effective, 384000u);
}

TEST_F(CallStatsTest, SystemStatisticsCapTheRateAndWatchTheCpu) {
  manager.cap = 200000;
  manager.load = 99;
  // 31 samples one second apart span 30 s at 99 percent load, enough for exactly one event.
  for (int i = 0; i <= 30; ++i) {
    manager.updateSystemStats();
    clock.advanceMs(1000);
  }
  // The cap of 200000 is not taken as it stands: the result is 384000.
  EXPECT_EQ(manager.bwMgr().rateCap, 384000);
  EXPECT_EQ(manager.events, std::vector<std::string>{"ExcessiveSystemCpuLoad"});
  // Below the reset threshold the run starts over at the caller.
  for (int i = 0; i < 20; ++i) {
    manager.updateSystemStats();
    clock.advanceMs(1000);
  }
  manager.load = 50;
  manager.updateSystemStats();
  EXPECT_EQ(manager.excessiveCpuMonitor().count, 0u);
  manager.load = 99;
  // After the reset, 20 samples span only 19 s, and the event total stays at one.
  for (int i = 0; i < 20; ++i) {
    manager.updateSystemStats();
    clock.advanceMs(1000);
  }
  EXPECT_EQ(manager.events.size(), 1u);

  // With the new CPU monitor the cap is the encoder's business.
  manager.meetingFeatures = {"enable_new_cpu_monitor"};
  // A cap of 1000000 would show if it were applied; the old 384000 stays.
  manager.cap = 1000000;
  manager.updateSystemStats();
  EXPECT_EQ(manager.bwMgr().rateCap, 384000);
  // Called to empty the SIP thread's queue; the returned messages are not needed.
  take(MSG_UPDATE_SYSTEM_STATS);
}

}  // namespace
}  // namespace kst_loft
