// The call manager's side of retransmission and send times without a call: when the manager
// is built, which reports reach it, the events that become messages 49 and 50, and which
// answers let us stamp send times.
#include <gtest/gtest.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pjmedia/vid_stream.h>

#include <string>
#include <vector>

#include "marrow/clientcore/callmanager/SipManager.h"

namespace kst_loft {
namespace {

// A static list, because the log callback is a plain function pointer and cannot capture the PjLog
// that installs it.
std::vector<std::string>& pjLines() {
  static std::vector<std::string> lines;
  return lines;
}

// Captures the stack's log for the scope it lives in and then restores the old level and writer.
// Two at once would share, and clear, the same list.
struct PjLog {
  PjLog() : level(pj_log_get_level()), func(pj_log_get_log_func()) {
    pjLines().clear();
    pj_log_set_level(6);
    pj_log_set_log_func([](int, const char* data, int len) { pjLines().emplace_back(data, std::size_t(len)); });
  }
  ~PjLog() {
    pj_log_set_log_func(func);
    pj_log_set_level(level);
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& line : pjLines()) n += line.find(text) != std::string::npos;
    return n;
  }
  int level;
  pj_log_func func;
};

// The using declarations make buildRtxManager() callable from the tests and take over the base's
// constructors.
class Manager : public tamberSipManager {
 public:
  using tamberSipManager::buildRtxManager;
  using tamberSipManager::tamberSipManager;
};

struct RtxWiring : ::testing::Test {
  // Neither thread is started, so whatever the manager posted is still queued; it is dropped here,
  // before the manager it is addressed to goes away.
  void TearDown() override { sip.Clear(nullptr); }
  talk_base::Thread sip, queue;
  struct : talk_base::MessageHandler {
    void OnMessage(talk_base::Message*) override {}
  } handler;
  // Comes after the threads and the handler it points to, so that it is destroyed before them.
  Manager manager{&sip, &handler, &queue, SipManagerSettings{}};
};

TEST_F(RtxWiring, BuiltOnceForARunningVideoLineWithTheFeature) {
  PjLog log;
  manager.buildRtxManager(true);
  EXPECT_EQ(manager.rtxManager(), nullptr) << "without rtx_video2";
  manager.meetingFeatures = {"rtx_video2"};
  manager.buildRtxManager(false);
  EXPECT_EQ(manager.rtxManager(), nullptr) << "video line not running";
  manager.buildRtxManager(true);
  RtxManager* built = manager.rtxManager();
  ASSERT_NE(built, nullptr);
  EXPECT_TRUE(manager.rtxActive());
  EXPECT_TRUE(built->handlerReady());
  // A second request with every condition met must keep the existing object, since a new one would
  // lose its averages and loss window; the single log line confirms it.
  manager.buildRtxManager(true);
  EXPECT_EQ(manager.rtxManager(), built);
  EXPECT_EQ(log.count("Constructing RtxManager"), 1);
}

TEST_F(RtxWiring, ReportsReachTheManagerOnlyWhileTheVideoStreamExistsAndTheFeatureIsOn) {
  manager.onRtxRtcpStats({300, 0, 100});  // no manager: nothing to do
  manager.meetingFeatures = {"rtx_video2"};
  manager.buildRtxManager(true);
  RtxManager& rtx = *manager.rtxManager();

  PjLog log;
  // The last argument is the stream index, and 1 is the video stream. Its end only marks the
  // manager not ready; the object stays, so the reference rtx remains valid.
  manager.onStreamDestroyed(0, nullptr, 1);
  EXPECT_FALSE(rtx.handlerReady());
  EXPECT_EQ(log.count("kst_loft::SipManager::onStreamDestroyed stream_idx=1 rtx_mgr_ = "), 1);
  manager.onRtxRtcpStats({300, 0, 100});
  // Still the starting average, so the 300 ms report was ignored.
  EXPECT_EQ(rtx.averageRtt(), 80u);
  manager.onStreamCreated(0, nullptr, 0);
  EXPECT_FALSE(rtx.handlerReady()) << "only the video stream readies the manager";
  manager.onStreamCreated(0, nullptr, 1);
  EXPECT_TRUE(rtx.handlerReady());
  manager.onRtxRtcpStats({300, 0, 100});
  EXPECT_EQ(rtx.averageRtt(), 300u);
  manager.onRtxInboundLoss({0, 1000});
  manager.onRtxInboundLoss({100, 1900});
  // 100 lost against 900 newly received is 100 / 1000.
  EXPECT_FLOAT_EQ(rtx.inBoundLossRate(), 0.1f);

  // The feature is looked at for each report, not just when the manager is built. The manager is
  // still there and ready, yet 20 ms and the new counters leave both figures alone.
  manager.meetingFeatures = {};
  manager.onRtxRtcpStats({20, 0, 200});
  manager.onRtxInboundLoss({100, 5000});
  EXPECT_EQ(rtx.averageRtt(), 300u);
  EXPECT_FLOAT_EQ(rtx.inBoundLossRate(), 0.1f);
}

// The directions cross over: a report we send describes what we received, so the TX event carries
// inbound loss, while the RX event brings the far end's view of our packets together with the
// round trip time.
TEST_F(RtxWiring, StreamStatisticsEventsBecomeMessages49And50) {
  pjmedia_event tx;
  tx.type = PJMEDIA_EVENT_RTCP_TX_STATS;
  tx.values[0] = 7;
  tx.values[1] = 900;
  manager.onMediaEvent(0, 1, tx);
  pjmedia_event rx;
  rx.type = PJMEDIA_EVENT_RTCP_RX_STATS;
  rx.values[0] = 45;
  rx.values[1] = 3;
  rx.values[2] = 600;
  manager.onMediaEvent(0, 1, rx);

  talk_base::MessageList inbound, rtcp;
  // Clear() with a list moves the matching messages out of the queue instead of deleting them, so
  // the test now owns their payloads and frees them at the end.
  sip.Clear(&manager, MSG_RTX_INBOUND_LOSS, &inbound);
  sip.Clear(&manager, MSG_RTX_RTCP_STATS, &rtcp);
  ASSERT_EQ(inbound.size(), 1u);
  ASSERT_EQ(rtcp.size(), 1u);
  const auto* loss = dynamic_cast<talk_base::TypedMessageData<RtxInboundLoss>*>(inbound.front().pdata);
  const auto* stats = dynamic_cast<talk_base::TypedMessageData<RtxRtcpStats>*>(rtcp.front().pdata);
  ASSERT_NE(loss, nullptr);
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(loss->data().lost, 7);
  EXPECT_EQ(loss->data().received, 900);
  EXPECT_EQ(stats->data().rttMs, 45u);
  EXPECT_EQ(stats->data().lost, 3);
  EXPECT_EQ(stats->data().received, 600);
  delete inbound.front().pdata;
  delete rtcp.front().pdata;
}

// The rows that must fail each miss by one detail: another id, an id that merely starts with 1,
// another extension, a longer name. A direction after the id and a different host in the URI are
// accepted.
TEST(AbsSendTimeAnswer, OnlyASessionExtmapWithIdOneNamesIt) {
  struct Case {
    const char* sdp;
    bool stamps;
  } cases[] = {
      {"a=extmap:1 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n", true},
      {"a=extmap:1/sendrecv http://peer.example/experiments/rtp-hdrext/abs-send-time\r\n", true},
      {"a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n", false},
      {"a=extmap:11 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n", false},
      {"a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n", false},
      {"a=extmap:1 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time-2\r\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sdp);
    pjmedia_sdp_session sdp;
    // The tested line goes between t= and m=, which makes it an attribute of the session and not
    // of the video line.
    const std::string text = std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n") +
                             c.sdp + "m=video 4002 RTP/AVP 102\r\na=rtpmap:102 VP8/90000\r\n";
    ASSERT_EQ(pjmedia_sdp_parse(text, sdp), PJ_SUCCESS);
    EXPECT_EQ(SipManager::hasAbsSendTimeExtmap(sdp), c.stamps);
  }
  // On the media line only: not the session's.
  pjmedia_sdp_session media;
  ASSERT_EQ(pjmedia_sdp_parse("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                              "m=video 4002 RTP/AVP 102\r\na=extmap:1 "
                              "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n",
                              media),
            PJ_SUCCESS);
  EXPECT_FALSE(SipManager::hasAbsSendTimeExtmap(media));
}

TEST_F(RtxWiring, AnswerWithoutRemoteSdpLogsTheStacksReason) {
  PjLog log;
  // No call was made, so the stack has no remote SDP for id 5; the answer is then false and the
  // reason goes to the log.
  EXPECT_FALSE(manager.remoteHasAbsSendTime(5));
  EXPECT_EQ(log.count("Unable to retrieve remote SDP: " + pj::errorText(PJ_EINVALIDOP)), 1);
}

}  // namespace
}  // namespace kst_loft
