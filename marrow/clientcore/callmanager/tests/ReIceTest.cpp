// RTP time-outs, the re-ICE request they lead to, and network loss and return, on a call
// manager without a running stack: what it posts to itself and to the page is read back.
#include <gtest/gtest.h>

#include <pj/ip_helper.h>
#include <pjmedia/sdp.h>

#include <list>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/tests/LogCapture.h"

namespace kst_loft {
namespace {

using Page = std::vector<std::pair<std::uint32_t, int>>;

class Manager : public tamberSipManager {
 public:
  using tamberSipManager::tamberSipManager;
  using tamberSipManager::addRdcSdpAttribute;
  using tamberSipManager::onRtpTimeout;
  using tamberSipManager::decideIpv6;
  void askReIceDuringOutage() { reIcePending_ = true; }
  void presenting(bool on) { presentationEnabled_ = on; }
};

// Which address families the interface listing finds.
bool haveIpv4 = true, haveIpv6 = true;
pj_status_t fakeInterfaces(int af, unsigned* count, pj_sockaddr*) {
  const bool have = af == pj_AF_INET() ? haveIpv4 : haveIpv6;
  *count = have ? 1 : 0;
  return have ? PJ_SUCCESS : PJ_ENOTFOUND;
}

class ReIceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    haveIpv4 = haveIpv6 = true;
    pj_set_ip_interface_enum(&fakeInterfaces);
    talk_base::Message init;
    ASSERT_TRUE(sip.Get(&init, 0, false));
    ASSERT_EQ(init.message_id, MSG_INIT_SIP);
  }
  void TearDown() override { pj_set_ip_interface_enum(nullptr); }

  // The page's results as (id, value) pairs: 36 as index*10+flowing, 51 as the event.
  Page results() {
    Page out;
    talk_base::Message msg;
    while (queue.Get(&msg, 0, false)) {
      std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
      if (auto* s = dynamic_cast<talk_base::TypedMessageData<std::pair<int, bool>>*>(payload.get())) {
        out.emplace_back(msg.message_id, s->data().first * 10 + (s->data().second ? 1 : 0));
      } else if (auto* e = dynamic_cast<talk_base::TypedMessageData<marrow_event_t>*>(payload.get())) {
        out.emplace_back(msg.message_id, e->data());
      } else {
        out.emplace_back(msg.message_id, -1);
      }
    }
    return out;
  }
  // The SIP thread's messages due now, as (id, media index or -1).
  Page sipNow() {
    Page out;
    talk_base::Message msg;
    while (sip.Get(&msg, 0, false)) {
      std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
      auto* index = dynamic_cast<talk_base::TypedMessageData<std::int32_t>*>(payload.get());
      out.emplace_back(msg.message_id, index ? index->data() : -1);
    }
    return out;
  }
  // The delayed re-ICE requests waiting, taken off the queue.
  int pendingReIce() {
    talk_base::MessageList removed;
    sip.Clear(&manager, MSG_REICE, &removed);
    for (talk_base::Message& m : removed) delete m.pdata;
    return static_cast<int>(removed.size());
  }

  talk_base::Thread sip, queue;
  struct : talk_base::MessageHandler {
    void OnMessage(talk_base::Message*) override {}
  } handler;
  Manager manager{&sip, &handler, &queue, SipManagerSettings{}};
};

constexpr std::uint32_t kState = API_MSG_RTP_MEDIA_STATE, kEvent = API_MSG_MARROW_EVENT;

// Stop and recovery reach the page once per change; the RTCP statuses and 0 say nothing; content
// without a presentation is idle; an error of a datagram path asks for nothing.
TEST_F(ReIceTest, RtpTimeoutsTellThePageOncePerChange) {
  struct Step {
    int status, index;
    Page page;
  };
  const Step steps[] = {
      {70024, 0, {{kState, 0}}},
      {70024, 0, {}},
      {70025, 0, {}},
      {70027, 0, {}},
      {0, 0, {}},
      {70026, 0, {{kState, 1}}},
      {70026, 0, {}},
      {70024, 2, {}},
      {70024, 1, {{kState, 10}}},
      {70999, 1, {}},
      {70024, 3, {}},
      {70024, -1, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.status) + " idx " + std::to_string(s.index));
    manager.onRtpTimeout(s.status, s.index);
    EXPECT_EQ(results(), s.page);
  }
  EXPECT_FALSE(manager.rtpFlowing(1));
  EXPECT_TRUE(sipNow().empty());
  EXPECT_EQ(pendingReIce(), 0);
  manager.presenting(true);
  manager.onRtpTimeout(70024, 2);
  EXPECT_EQ(results(), (Page{{kState, 20}}));
}

// A stream's re-ICE request: its recovery, a stop of its stream and of the idle content stream,
// and one re-ICE however many requests come in a burst.
TEST_F(ReIceTest, ReIceRequestStopsStreamsAndKeepsOneReIce) {
  manager.onRtpTimeout(70024, 1);
  results();
  manager.onRtpTimeout(70028, 1);
  EXPECT_EQ(results(), (Page{{kState, 11}}));
  manager.onRtpTimeout(70028, 0);
  EXPECT_TRUE(results().empty());
  EXPECT_EQ(sipNow(), (Page{
                          {MSG_STOP_MEDIA_STREAM, 1}, {MSG_STOP_MEDIA_STREAM, 2},
                          {MSG_STOP_MEDIA_STREAM, 0}, {MSG_STOP_MEDIA_STREAM, 2}}));
  EXPECT_EQ(pendingReIce(), 1);
  // The idle content index asks for no re-ICE.
  manager.onRtpTimeout(70028, 2);
  EXPECT_TRUE(sipNow().empty());
  EXPECT_EQ(pendingReIce(), 0);
  // Before start-up message 35 changes nothing.
  manager.postNetworkEvent(0);
  for (const auto& [id, index] : sipNow()) {
    EXPECT_EQ(id, MSG_REICE);
    talk_base::Message msg;
    msg.phandler = &manager;
    msg.message_id = MSG_REICE;
    msg.pdata = new talk_base::TypedMessageData<networkEvent>(networkEvent{});
    manager.OnMessage(&msg);
  }
  EXPECT_FALSE(manager.reIcePending());
  EXPECT_TRUE(manager.checkReIceLimit());
}

TEST_F(ReIceTest, PostingANetworkEventIsLogged) {
  auto log = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(log), talk_base::LS_INFO);
  manager.postNetworkEvent(500);
  talk_base::testing::resetLogging();
  EXPECT_NE(log->take().find("kst_loft::SipManager::postNetworkEvent"), std::string::npos);
  EXPECT_EQ(pendingReIce(), 1);
}

// Loss counts only without any IPv4 interface (and, with "ipv6_nat64", without IPv6 too); a
// second loss says nothing; the return tells the page and runs a re-ICE asked for meanwhile.
TEST_F(ReIceTest, NetworkDownAndUp) {
  struct Case {
    const char* what;
    bool ipv4, ipv6, nat64;
    bool down;
  };
  const Case cases[] = {
      {"IPv4 left", true, false, false, false},
      {"nothing left", false, false, false, true},
      {"IPv6 only", false, true, false, true},
      {"IPv6 only with nat64", false, true, true, false},
      {"nothing left with nat64", false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    haveIpv4 = c.ipv4;
    haveIpv6 = c.ipv6;
    manager.meetingFeatures = c.nat64 ? std::vector<std::string>{"ipv6_nat64"} : std::vector<std::string>{};
    manager.handleNetworkDownEvent();
    EXPECT_EQ(manager.networkDown(), c.down);
    EXPECT_EQ(results(), (c.down ? Page{{kEvent, 4}} : Page{}));
    manager.handleNetworkDownEvent();
    EXPECT_TRUE(results().empty());
    manager.handleNetworkUpEvent();
    EXPECT_FALSE(manager.networkDown());
    EXPECT_EQ(results(), (c.down ? Page{{kEvent, 3}} : Page{}));
    EXPECT_EQ(pendingReIce(), 0);
  }
  // While down, the RTP recovery waits for the network.
  haveIpv4 = haveIpv6 = false;
  manager.onRtpTimeout(70024, 0);
  manager.handleNetworkDownEvent();
  results();
  manager.onRtpTimeout(70026, 0);
  EXPECT_TRUE(results().empty());
  manager.askReIceDuringOutage();
  manager.handleNetworkUpEvent();
  EXPECT_EQ(results(), (Page{{kEvent, 3}}));  // no call: no media in use
  EXPECT_EQ(pendingReIce(), 1);
  EXPECT_FALSE(manager.reIcePending());
  // Up without a prior loss still runs a pending re-ICE, and tells the page nothing.
  manager.askReIceDuringOutage();
  manager.handleNetworkUpEvent();
  EXPECT_TRUE(results().empty());
  EXPECT_EQ(pendingReIce(), 1);
}

TEST_F(ReIceTest, RemoteControlAttributeOncePerSdpWithTheFeatureOnly) {
  for (bool feature : {false, true}) {
    manager.meetingFeatures = feature ? std::vector<std::string>{"brisel_remote_desktop_control"} : std::vector<std::string>{};
    pjmedia_sdp_session sdp;
    manager.addRdcSdpAttribute(0, sdp);
    manager.addRdcSdpAttribute(0, sdp);
    ASSERT_EQ(sdp.attr.size(), feature ? 1u : 0u);
    if (feature) {
      EXPECT_EQ(sdp.attr[0].name, "X-RDC:version=1.0; controller=true; controllee=true");
    }
  }
}

// The source addresses the routing table would pick, per family (none: no route).
bool v4Source = true, v6Source = true;
pj_status_t fakeSources(int af, pj_sockaddr* out) {
  const bool have = af == pj_AF_INET() ? v4Source : v6Source;
  if (!have) return PJ_ENOTFOUND;
  pj_sockaddr_init(af, out, af == pj_AF_INET() ? "198.51.100.7" : "2001:db8::7", 0);
  return PJ_SUCCESS;
}

// IPv6 only with "ipv6_nat64", and then when preferred or when IPv4 has no usable source.
TEST_F(ReIceTest, TransportsChooseIpv6OnlyWithNat64AndAUsableSource) {
  pj_set_source_addr_probe(&fakeSources);
  pj_ipv6_probe_set_host("2001:db8::1");  // a literal: resolves without a name server
  struct Case {
    const char* what;
    bool v4, v6, nat64, prefer, ipv6;
  };
  const Case cases[] = {
      {"both, no nat64", true, true, false, true, false},
      {"IPv6 only, no nat64", false, true, false, false, false},
      {"both, nat64", true, true, true, false, false},
      {"both, nat64, preferred", true, true, true, true, true},
      {"IPv6 only, nat64", false, true, true, false, true},
      {"IPv4 only, nat64, preferred", true, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v4Source = c.v4;
    v6Source = c.v6;
    std::vector<std::string> features;
    if (c.nat64) features.push_back("ipv6_nat64");
    if (c.prefer) features.push_back("prefer_ipv6");
    manager.meetingFeatures = features;
    EXPECT_EQ(manager.decideIpv6(), c.ipv6);
  }
  pj_set_source_addr_probe(nullptr);
  pj_ipv6_probe_set_host("sip.kst.example");
}

}  // namespace
}  // namespace kst_loft
