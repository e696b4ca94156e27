// The call's in-dialog requests against sipp as the far end, on port 5060 of a network
// namespace: the control INFO bodies both ways, the presentation's re-INVITEs and content
// stream, and event subscriptions with sipp first as notifier, then as subscriber. sipp's
// scenario checks every answer code it gets; the page's side is read off the queue thread.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>

#include "FarEndScenarios.h"
#include "KamailioProxy.h"
#include "marrow/clientcore/callmanager/InfoControlBody.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/SystemInfoBody.h"
#include "nat_peers.h"
#include "sip_test_util.h"
#include "talk/tests/LogCapture.h"
#include "vid_dev/webrtc_capture_dev.h"
#include "video/capture/pattern_camera.h"

namespace kst_loft {
namespace {

using siptest::Process;
using siptest::readAll;
using siptest::ScratchDir;
using siptest::waitListening;

class Results : public talk_base::MessageHandler {
 public:
  void OnMessage(talk_base::Message*) override {}
};

// The call manager, with the content-stream steps it takes recorded before they run.
class RecordingSeams : public tamberSipManager {
 public:
  using tamberSipManager::tamberSipManager;
  void setContentCaptureView(bool view) override {
    {
      std::lock_guard<std::mutex> lock(seamLock);
      seams.push_back(std::string("capture-view ") + (view ? "true" : "false"));
    }
    tamberSipManager::setContentCaptureView(view);
  }
  void updateRemoteContentStream(bool on) override {
    {
      std::lock_guard<std::mutex> lock(seamLock);
      seams.push_back(std::string("content-stream ") + (on ? "true" : "false"));
    }
    tamberSipManager::updateRemoteContentStream(on);
  }
  // Content without a second video stream (as a weak processor decides): set before the SIP
  // thread runs.
  void withoutSecondVideoStream() { dualStreamEnabled_ = false; }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(seamLock);
    return seams;
  }
  std::mutex seamLock;
  std::vector<std::string> seams;
};

// The exit code of a peer about to end; -1 when it has not ended within 5 s.
int exitCode(Process& peer) {
  for (int i = 0; i < 200; ++i) {
    if (int code = peer.waitExit({}, 1); code >= 0) return code;
    usleep(25000);
  }
  return -1;
}

// The call answered (audio only), and the client's two reports after the answer taken
// together and answered (they leave without waiting for each other).
const std::string kAnswerAndTakeReports = kAnswerAudioOnly + std::string(R"(  <recv request="INFO">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" check_it="true" assign_to="v0"/>
      <ereg regexp=".*" search_in="hdr" header="CSeq:" check_it="true" assign_to="c0"/>
    </action>
  </recv>
  <recv request="INFO"/>
)");

// A 200 to a request whose Via and CSeq were kept in `via` and `cseq`, or to the last one.
std::string okTo(const std::string& via = "", const std::string& cseq = "", const std::string& extra = "") {
  return "  <send><![CDATA[\nSIP/2.0 200 OK\n" + (via.empty() ? std::string("[last_Via:]") : "Via:[$" + via + "]") +
         "\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n" +
         (cseq.empty() ? std::string("[last_CSeq:]") : "CSeq:[$" + cseq + "]") + "\n" + extra +
         "Content-Length: 0\n\n]]></send>\n";
}
const std::string kAnswerReports = okTo() + okTo("v0", "c0");

// A request of the far end inside the call (or, with `to`, in a dialog that is not there).
std::string farRequest(const std::string& method, int cseq, const std::string& headers, const std::string& body,
                       const std::string& to = "To:[$from]") {
  return "  <send><![CDATA[\n" + method + " [$contact] SIP/2.0\nVia: SIP/2.0/TCP [local_ip]:[local_port];branch=[branch]\n" +
         "From: <sip:room@127.0.0.1>;tag=[pid]far\n" + to + "\n[last_Call-ID:]\nCSeq: " + std::to_string(cseq) + " " +
         method + "\nMax-Forwards: 70\n" + headers + "Content-Length: [len]\n\n" + body + "]]></send>\n";
}
std::string expect(int code) { return "  <recv response=\"" + std::to_string(code) + "\"/>\n"; }
std::string rdcInfo(int cseq, const std::string& body, int code) {
  return farRequest("INFO", cseq, "Content-Type: application/rdc_control+xml\n", body) + expect(code);
}
std::string presentationInfo(int cseq, const std::string& body, int code) {
  return farRequest("INFO", cseq, "Content-Type: application/presentation_control+xml\n", body) + expect(code);
}


class InDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    KST_SKIP_WITHOUT_NETNS();
    talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
    manager = std::make_unique<RecordingSeams>(&sip, &results, &queue, SipManagerSettings{});
    configure(*manager);
    ASSERT_TRUE(sip.Start());
    ASSERT_TRUE(waitFor(API_MSG_SIP_READY));
  }
  void TearDown() override {
    if (manager) {
      manager->postExitSipUA();
      sip.Join();
      manager.reset();
    }
    talk_base::Message msg;
    while (queue.Get(&msg, 0, false)) delete msg.pdata;
    talk_base::testing::resetLogging();
  }

  // A change to the call manager before its SIP thread starts.
  virtual void configure(RecordingSeams&) {}
  // sipp on 5060/TCP running the scenario's elements, its messages in messages.log.
  Process startSipp(const ScratchDir& dir, const std::string& body, int port = 5060) {
    std::ofstream(dir / "scenario.xml") << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"far end\">\n"
                                        << body << "</scenario>\n";
    Process sipp({"sipp", "-sf", (dir / "scenario.xml").string(), "-t", "t1", "-i", "127.0.0.1", "-p", std::to_string(port), "-m",
                  "1", "-nostdin", "-timeout", "30s", "-timeout_error", "-trace_msg", "-message_file",
                  (dir / "messages.log").string()},
                 dir);
    EXPECT_TRUE(waitListening(port)) << readAll(dir / "sipp.out");
    return sipp;
  }
  void call() {
    manager->postMakeCall("me", "sip:room@127.0.0.1;transport=tcp", {}, false, "", "");
    ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM));
    // The scenarios take no keep-alive: a slow machine must not meet one ten seconds in.
    sip.Clear(manager.get(), MSG_SEND_OPTIONS);
  }

  // Waits (bounded) for the result `id`, dropping results before it; hands over its payload.
  template <class T = int>
  bool waitFor(std::uint32_t id, T* out = nullptr, int ms = 20000) {
    for (int waited = 0; waited < ms; waited += 50) {
      talk_base::Message msg;
      if (!queue.Get(&msg, 50, false)) continue;
      std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
      if (msg.message_id != id) {
        others.push_back(msg.message_id);
        continue;
      }
      if (out) {
        auto* typed = dynamic_cast<talk_base::TypedMessageData<T>*>(payload.get());
        if (!typed) return false;
        *out = typed->data();
      }
      return true;
    }
    return false;
  }
  bool logged(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      log += captured->take();
      if (log.find(text) != std::string::npos) return true;
      usleep(25000);
    }
    return false;
  }

  talk_base::Thread sip, queue;
  Results results;
  std::unique_ptr<RecordingSeams> manager;
  std::shared_ptr<talk_base::testing::CapturedText> captured = std::make_shared<talk_base::testing::CapturedText>();
  std::string log;
  std::vector<std::uint32_t> others;
};

using Strings = std::pair<std::string, std::string>;

TEST_F(InDialog, FarEndControlInfosAreAnsweredAndReachThePage) {
  KST_SKIP_WITHOUT_NETNS();
  ScratchDir dir("indialog-info");
  // A GUID behind 15000 bytes of padding: a large body is read whole.
  const std::string padding(15000, 'x');
  int cseq = 10;
  // One row after the other (the numbers follow their order).
  std::string rows;
  auto rdc = [&](const std::string& body, int code) { rows += rdcInfo(++cseq, body, code); };
  auto presentation = [&](const std::string& body, int code) { rows += presentationInfo(++cseq, body, code); };
  rdc("<rdc_control><request><guid>G-REQ</guid></request></rdc_control>", 200);
  rdc("<rdc_control><request></request></rdc_control>", 400);
  rdc("<rdc_control><request><guid>G-TRUNC", 400);
  rdc("<request><guid>G-BOTH</guid></request><release/>", 200);
  rdc("<release><guid>G-REL</guid></release>", 200);
  rdc("<grant_status><guid>G</guid></grant_status>", 400);
  rdc("<indication><controllee_guid>E</controllee_guid></indication>", 200);
  rdc("<data><cursor_info><type>17</type></cursor_info></data>", 200);
  rdc("<data><cursor_info><type>abc</type></cursor_info></data>", 200);
  rdc(padding + "<request><guid>G-BIG</guid></request>", 200);
  presentation("<response>denied</response>", 200);
  presentation("<contentindication>false</contentindication>", 200);
  presentation("<request/>", 400);
  // Bodies this client does not read: refused with the types it reads.
  rows += farRequest("INFO", ++cseq, "Content-Type: application/foo+xml\n", "<request><guid>G-FOO</guid></request>");
  rows += "  <recv response=\"415\">\n    <action>\n      <ereg regexp=\"application/rdc_control\\+xml, "
          "application/presentation_control\\+xml\" search_in=\"hdr\" header=\"Accept:\" check_it=\"true\" "
          "assign_to=\"accept\"/>\n    </action>\n  </recv>\n";
  rows += farRequest("INFO", ++cseq, "Content-Type: text/plain\n", "<request><guid>G-TEXT</guid></request>") + expect(415);
  rows += farRequest("INFO", ++cseq, "", "") + expect(415);
  // Another dialog (an OPTIONS with a body is answered).
  rows += farRequest("INFO", 1000, "Content-Type: application/rdc_control+xml\n",
                     "<request><guid>G-WRONG</guid></request>", "To: <sip:me@127.0.0.1>;tag=nosuchdialog") +
          expect(481);
  rows += farRequest("OPTIONS", ++cseq, "Content-Type: application/sdp\n", "v=0\n") + expect(200);
  presentation("<response>granted</response>", 200);
  // The client's own bodies once it holds the token, each kept for the answer after all came.
  std::string outgoing;
  std::string refs = "from,contact,v0,c0,accept";
  for (int i = 1; i <= 7; ++i) {
    const std::string n = std::to_string(i);
    outgoing += "  <recv request=\"INFO\">\n    <action>\n      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Via:\" "
                "check_it=\"true\" assign_to=\"v" + n + "\"/>\n      <ereg regexp=\".*\" search_in=\"hdr\" header=\"CSeq:\" "
                "check_it=\"true\" assign_to=\"c" + n + "\"/>\n    </action>\n  </recv>\n";
    refs += ",v" + n + ",c" + n;
  }
  for (int i = 1; i <= 7; ++i) outgoing += okTo("v" + std::to_string(i), "c" + std::to_string(i));
  // Then a token indication, which tells the test that sipp answered all and waits for the BYE.
  outgoing += presentationInfo(++cseq, "<indication>true<call_guid>G-END</call_guid></indication>", 200);
  Process sipp = startSipp(dir, kAnswerAndTakeReports + kAnswerReports + rows + outgoing + R"(  <recv request="BYE"/>
)" + okTo() + "  <Reference variables=\"" + refs + "\"/>\n");
  call();

  // The page's results of the far end's bodies, in their order, up to the granted token.
  std::vector<std::string> page;
  for (int waited = 0; page.empty() || page.back() != "6 true"; waited += 50) {
    ASSERT_LT(waited, 20000) << readAll(dir / "sipp.out");
    talk_base::Message msg;
    if (!queue.Get(&msg, 50, false)) continue;
    std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
    std::string text = std::to_string(msg.message_id);
    if (auto* s = dynamic_cast<talk_base::TypedMessageData<Strings>*>(payload.get())) {
      text += " " + s->data().first + "," + s->data().second;
    } else if (auto* r = dynamic_cast<talk_base::TypedMessageData<std::vector<kst_rdc_input>>*>(payload.get())) {
      for (const kst_rdc_input& record : r->data()) text += " " + std::to_string(record.value);
    } else if (auto* b = dynamic_cast<talk_base::TypedMessageData<bool>*>(payload.get());
               b && msg.message_id == API_MSG_TOKEN_RESPONSE) {
      text += b->data() ? " true" : " false";
    } else if (auto* i = dynamic_cast<talk_base::TypedMessageData<IndicationInfo>*>(payload.get())) {
      text += std::string(i->data().flag ? " true," : " false,") + i->data().text;
    } else {
      continue;
    }
    page.push_back(text);
  }
  EXPECT_EQ(page, (std::vector<std::string>{"43 G-REQ,", "43 G-BOTH,", "44 G-REL,", "46 E,", "47 17", "47 0",
                                            "43 G-BIG,", "6 false", "30 false,", "6 true"}));

  // Message 23 goes out while the token is held; the cursor record only with a cursor event;
  // the ratio after the release is dropped (the release cleared the token).
  manager->post(MSG_SEND_PRESENTATION_RATIO, presentation_ratio{1.0f, 16.0f / 9.0f});
  manager->postString(MSG_SEND_RDC_REQUEST, "G-OUT");
  manager->postString(MSG_SEND_RDC_RELEASE, "G-OUT");
  manager->post(MSG_SEND_RDC_GRANT_STATUS, Strings("G-OUT", "granted"));
  kst_rdc_input cursor;
  cursor.flags = RDC_INPUT_CURSOR;
  cursor.eventType = 200;
  cursor.value = 32512;
  manager->post(MSG_SEND_RDC_CURSOR_INFO, cursor);
  cursor.eventType = 1;
  manager->post(MSG_SEND_RDC_CURSOR_INFO, cursor);
  manager->post(MSG_RDC_TOKEN_REQUEST);
  manager->post(MSG_RDC_TOKEN_RELEASE);
  manager->post(MSG_SEND_PRESENTATION_RATIO, presentation_ratio{0.5f, 0.5f});
  EXPECT_TRUE(logged("Ignoring presentation ratio 0.500000 0.500000"));
  IndicationInfo end;
  ASSERT_TRUE(waitFor(API_MSG_TOKEN_INDICATION, &end)) << readAll(dir / "sipp.out");
  EXPECT_EQ(end.text, "G-END");
  manager->postClose();
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT)) << readAll(dir / "sipp.out");
  EXPECT_EQ(exitCode(sipp), 0) << readAll(dir / "sipp.out");
  EXPECT_EQ(manager->seen(), (std::vector<std::string>{"capture-view true", "content-stream false", "capture-view true"}));

  const std::string messages = readAll(dir / "messages.log");
  const std::string sent[] = {
      buildControlXmlEmpty("presentation_control", "pc_primitive", presentationRatioText(1.0f, 16.0f / 9.0f)),
      buildControlXml("rdc_control", "rdc_primitive", "request", "<guid>G-OUT</guid>"),
      buildControlXml("rdc_control", "rdc_primitive", "release", "<guid>G-OUT</guid>"),
      buildControlXml("rdc_control", "rdc_primitive", "grant_status", "<guid>G-OUT</guid><status>granted</status>"),
      buildControlXml("rdc_control", "rdc_primitive", "data", "<cursor_info><type>32512</type></cursor_info>"),
      buildControlXmlEmpty("presentation_control", "pc_primitive", "request"),
      buildControlXmlEmpty("presentation_control", "pc_primitive", "release"),
  };
  std::size_t at = 0;
  for (const std::string& body : sent) {
    at = messages.find(body, at);
    ASSERT_NE(at, std::string::npos) << body << messages;
  }
  EXPECT_NE(messages.find("Content-Type: application/rdc_control+xml"), std::string::npos);
  EXPECT_NE(messages.find("Content-Type: application/presentation_control+xml"), std::string::npos);
}

// kamailio between the client and sipp: the far end's requests carry the recorded route and
// reach the client through the proxy, and the client's own INFO takes the route back.
TEST_F(InDialog, ControlInfosBothWaysThroughTheProxysRoute) {
  KST_SKIP_WITHOUT_NETNS();
  ScratchDir dir("indialog-proxy");
  const int sippPort = 5070;
  writeKamailioConfig(dir, "sip:127.0.0.1:" + std::to_string(sippPort) + ";transport=tcp");
  Process kamailio = startKamailio(dir);
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "kamailio.out");
  // The answer returns the proxy's Record-Route; sipp's requests name it as their route.
  std::string answer = kAnswerAudioOnly;
  answer.replace(answer.find("<recv request=\"INVITE\">"), 23, "<recv request=\"INVITE\" rrs=\"true\">");
  answer.replace(answer.find("[last_Call-ID:]\n"), 16, "[last_Call-ID:]\n[last_Record-Route:]\n");
  std::string body = answer;
  // The client's two reports and its own request (sent once the call is up), in any order; each
  // came through the proxy, whose Via is on top.
  for (const char* n : {"1", "2", "3"}) {
    body += std::string("  <recv request=\"INFO\">\n    <action>\n") +
            "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Via:\" check_it=\"true\" assign_to=\"v" + n + "\"/>\n" +
            "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"CSeq:\" check_it=\"true\" assign_to=\"c" + n + "\"/>\n" +
            "      <ereg regexp=\"^ *SIP/2.0/TCP 127.0.0.1;branch=\" search_in=\"hdr\" header=\"Via:\" occurence=\"1\" " +
            "check_it=\"true\" assign_to=\"p" + n + "\"/>\n    </action>\n  </recv>\n";
  }
  for (const char* n : {"1", "2", "3"}) body += okTo(std::string("v") + n, std::string("c") + n);
  const std::string routed = "[routes]\n";
  body += farRequest("INFO", 11, routed + "Content-Type: application/rdc_control+xml\n",
                     "<rdc_control><request></request></rdc_control>") + expect(400);
  body += farRequest("INFO", 12, routed + "Content-Type: application/rdc_control+xml\n",
                     "<rdc_control><request><guid>G-ROUTED</guid></request></rdc_control>") + expect(200);
  body += farRequest("BYE", 13, routed, "") + expect(200);
  body += "  <Reference variables=\"from,contact,v1,c1,p1,v2,c2,p2,v3,c3,p3\"/>\n";
  Process sipp = startSipp(dir, body, sippPort);
  call();
  manager->postString(MSG_SEND_RDC_REQUEST, "G-OUT");
  Strings request;
  ASSERT_TRUE(waitFor(API_MSG_RDC_REQUEST, &request)) << readAll(dir / "sipp.out") << readAll(dir / "kamailio.out");
  EXPECT_EQ(request.first, "G-ROUTED");
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT)) << readAll(dir / "sipp.out") << readAll(dir / "kamailio.out");
  EXPECT_EQ(exitCode(sipp), 0) << readAll(dir / "sipp.out");
  // sipp's requests named the route and passed the proxy, which logs each one with its body.
  const std::string proxied = readAll(dir / "kamailio.out");
  for (const char* req : {"G-ROUTED", "REQ BYE"}) EXPECT_NE(proxied.find(req), std::string::npos) << proxied;
  const std::string messages = readAll(dir / "messages.log");
  EXPECT_NE(messages.find("\nRoute: <sip:127.0.0.1"), std::string::npos) << messages;
}

// The page subscribes with sipp as notifier (a refresh, a terminated NOTIFY, a second
// subscription and its end), then sipp subscribes; the client shuts down with that last
// subscription live.
TEST_F(InDialog, SubscriptionsBothWays) {
  KST_SKIP_WITHOUT_NETNS();
  ScratchDir dir("indialog-subscribe");
  const std::string conference = "Event: conference\nContent-Type: application/conference-info+xml\n";
  auto notify = [&](int cseq, const std::string& state, const std::string& body) {
    return farRequest("NOTIFY", cseq, conference + "Subscription-State: " + state + "\n", body) + expect(200);
  };
  // The client's SUBSCRIBE, answered 202 (or, ending it, 200).
  auto takeSubscribe = [&](const std::string& expires, int code) {
    return "  <recv request=\"SUBSCRIBE\">\n    <action>\n"
           "      <ereg regexp=\"^ *conference$\" search_in=\"hdr\" header=\"Event:\" check_it=\"true\" assign_to=\"event\"/>\n"
           "      <ereg regexp=\"^ *" + expires + "$\" search_in=\"hdr\" header=\"Expires:\" check_it=\"true\" assign_to=\"expires\"/>\n"
           "      <ereg regexp=\"^ *application/conference-info\\+xml$\" search_in=\"hdr\" header=\"Accept:\" check_it=\"true\" assign_to=\"accept\"/>\n"
           "    </action>\n  </recv>\n" +
           std::string("  <send><![CDATA[\nSIP/2.0 ") + (code == 202 ? "202 Accepted" : "200 OK") +
           "\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\nExpires: " + expires +
           "\nContent-Length: 0\n\n]]></send>\n";
  };
  // A token indication tells the test that sipp answered the reports and waits for requests.
  std::string scenario = kAnswerAndTakeReports + kAnswerReports;
  scenario += presentationInfo(10, "<indication>false<call_guid>G-READY</call_guid></indication>", 200);
  scenario += takeSubscribe("60", 202);
  // The NOTIFY's short expiry brings the refresh within a second.
  scenario += notify(11, "active;expires=2", "state-1");
  scenario += takeSubscribe("60", 202);
  scenario += notify(12, "terminated;reason=noresource", "final-1");
  scenario += takeSubscribe("60", 202);
  scenario += notify(13, "active;expires=60", "state-2");
  scenario += takeSubscribe("0", 200);
  scenario += notify(14, "terminated;reason=timeout", "final-2");
  scenario += farRequest("SUBSCRIBE", 15, "Expires: 60\n", "") + expect(489);
  scenario += farRequest("SUBSCRIBE", 16, "Event: conference\nExpires: 60\nAccept: application/conference-info+xml\n", "") +
              expect(202);
  auto takeNotify = [](const std::string& state) {
    return "  <recv request=\"NOTIFY\">\n    <action>\n      <ereg regexp=\"^ *" + state +
           "\" search_in=\"hdr\" header=\"Subscription-State:\" check_it=\"true\" assign_to=\"state\"/>\n"
           "    </action>\n  </recv>\n" + okTo();
  };
  scenario += takeNotify("active");
  // sipp ends that subscription and opens another, which stays.
  scenario += farRequest("SUBSCRIBE", 17, "Event: conference\nExpires: 0\n", "") + expect(200);
  scenario += takeNotify("terminated");
  scenario += farRequest("SUBSCRIBE", 18, "Event: conference\nExpires: 60\n", "") + expect(202);
  scenario += takeNotify("active");
  scenario += presentationInfo(19, "<indication>false<call_guid>G-DONE</call_guid></indication>", 200);
  scenario += R"(  <recv request="BYE"/>
  <Reference variables="from,contact,v0,c0,event,expires,accept,state"/>
)";
  Process sipp = startSipp(dir, scenario);
  call();

  // The page's remote-event results and token indications (sipp's markers), as they come.
  std::vector<std::string> notified, markers;
  auto collect = [&](const std::function<bool()>& done) {
    for (int waited = 0; waited < 20000 && !done(); waited += 50) {
      talk_base::Message msg;
      if (!queue.Get(&msg, 50, false)) continue;
      std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
      if (auto* s = dynamic_cast<talk_base::TypedMessageData<Strings>*>(payload.get());
          s && msg.message_id == API_MSG_REMOTE_EVENT_NOTIFY) {
        notified.push_back(s->data().first + ":" + s->data().second);
      } else if (auto* i = dynamic_cast<talk_base::TypedMessageData<IndicationInfo>*>(payload.get());
                 i && msg.message_id == API_MSG_TOKEN_INDICATION) {
        markers.push_back(i->data().text);
      }
    }
    return done();
  };
  auto waitNotified = [&](std::size_t count) { return collect([&] { return notified.size() >= count; }); };
  IndicationInfo ready;
  ASSERT_TRUE(waitFor(API_MSG_TOKEN_INDICATION, &ready)) << readAll(dir / "sipp.out");
  EXPECT_EQ(ready.text, "G-READY");
  // The second registration leaves the first in force; the second subscription is the first.
  ASSERT_TRUE(manager->postRegisterEvent("conference", 60, "application", "conference-info+xml"));
  ASSERT_TRUE(manager->postRegisterEvent("conference", 30, "text", "plain"));
  ASSERT_TRUE(manager->postSubscribeEvent("conference", ""));
  ASSERT_TRUE(manager->postSubscribeEvent("conference", ""));
  ASSERT_TRUE(waitNotified(1)) << readAll(dir / "sipp.out");
  EXPECT_TRUE(logged("Registered already !! Event"));
  EXPECT_TRUE(logged("Subscription exists, ignored; subId= 1"));
  EXPECT_TRUE(logged(" ## sf_on_client_refresh ## subId=1"));
  // The terminated NOTIFY ends the package when the stack reports the end.
  ASSERT_TRUE(logged("*************** Deleting ClientEvent")) << readAll(dir / "sipp.out");
  ASSERT_TRUE(manager->postSubscribeEvent("conference", ""));
  ASSERT_TRUE(waitNotified(2)) << readAll(dir / "sipp.out");
  ASSERT_TRUE(manager->postUnsubscribeEvent("conference"));
  // The far end's subscriptions are answered and told their state.
  ASSERT_TRUE(collect([&] { return !markers.empty(); })) << readAll(dir / "sipp.out");
  EXPECT_EQ(markers, std::vector<std::string>{"G-DONE"});
  EXPECT_TRUE(logged("Missing event header"));
  EXPECT_EQ(notified, (std::vector<std::string>{"conference:state-1", "conference:state-2"}));

  logged("");
  log.clear();
  manager->postExitSipUA();
  sip.Join();
  manager.reset();
  EXPECT_TRUE(logged("Subscription table is not empty !! Forcing cleanup"));
  EXPECT_TRUE(logged("*************** Deleting ClientEvent"));
  EXPECT_TRUE(logged("************ Subscription Factory Deleted"));
}

// The pattern's pictures under a camera's name and id, with the modules it made counted: the
// screen-share pseudo camera as a scripted source, and the camera it replaces.
class CountedCamera : public webrtc::CameraSource {
 public:
  CountedCamera(std::string name, std::string id) : name_(std::move(name)), id_(std::move(id)) {}
  std::string name() const override { return name_; }
  std::string uniqueId() const override { return id_; }
  std::string productId() const override { return ""; }
  std::vector<webrtc::VideoCaptureCapability> capabilities() const override { return pattern_->capabilities(); }
  webrtc::VideoCaptureModule* createModule(int32_t id) override {
    ++opened;
    return pattern_->createModule(id);
  }
  std::atomic<int> opened{0};

 private:
  std::string name_, id_;
  std::shared_ptr<webrtc::CameraSource> pattern_ = webrtc::createPatternCamera();
};

// A UDP socket on a loopback port: the far end's media address in its answer.
class RtpSink {
 public:
  explicit RtpSink(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RtpSink() { ::close(fd_); }
  bool bound() const { return bound_; }
  // Counts again from none.
  void forget() { seen_ = 0; }
  // Bounded wait for `count` RTP packets of payload type `pt`.
  bool waitPackets(int pt, int count, int ms = 20000) {
    for (int waited = 0; waited < ms && seen_ < count; waited += 50) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buf[2048];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n >= 12 && (buf[0] >> 6) == 2 && (buf[1] & 0x7F) == pt) ++seen_;
    }
    return seen_ >= count;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  int seen_ = 0;
};

// The far end's answer to an INVITE (`first`: the one that makes the dialog): audio, the
// camera's line refused, the content line at `contentPort` in `direction`.
std::string answerContent(const std::string& direction, bool first = false, int contentPort = 6004) {
  return R"(  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:])" + std::string(first ? ";tag=[pid]far" : "") + R"(
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port];transport=tcp>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=far 1 [cseq] IN IP4 127.0.0.1
s=-
c=IN IP4 127.0.0.1
t=0 0
m=audio 6000 RTP/AVP 0
a=rtpmap:0 PCMU/8000
m=video 0 RTP/AVP 102
a=rtpmap:102 VP8/90000
m=video )" + std::to_string(contentPort) + R"( RTP/AVP 102
a=rtpmap:102 VP8/90000
a=content:slides
a=)" + direction + R"(
]]></send>
  <recv request="ACK"/>
)";
}

// The content sections (the third media line) of each INVITE's offer in sipp's message log.
std::vector<std::string> offeredContentLines(const std::string& log) {
  std::vector<std::string> lines;
  for (std::size_t at = log.find("INVITE sip:"); at != std::string::npos; at = log.find("INVITE sip:", at + 1)) {
    const std::string message = log.substr(at, log.find("------", at) - at);
    std::size_t m = message.find("m=video");
    if (m != std::string::npos) m = message.find("m=video", m + 1);
    lines.push_back(m == std::string::npos ? std::string() : message.substr(m));
  }
  return lines;
}

// A presentation end to end: the offer carries a content line that receives; the far end's
// content indication gives the page a remote content stream; presentationStart (twice: the
// second does nothing) re-offers the content line to send, the scripted share source is
// opened and its VP8 reaches the far end's content address; presentationStop re-offers it to
// receive and tells the page.
// The share source is listed before the call manager starts and goes after it.
class Presentation : public InDialog {
 protected:
  // The pattern camera first: it is the default capture device, which a content line that
  // was not given the share source would send.
  void SetUp() override {
    webrtc::addPlatformCamera(camera);
    webrtc::addPlatformCamera(source);
    InDialog::SetUp();
  }
  void TearDown() override {
    InDialog::TearDown();
    webrtc::removePlatformCamera(kScreenShareDeviceId);
    webrtc::removePlatformCamera(webrtc::kPatternCameraId);
  }
  // The far end's first answer, its content line in `direction`, and the client's reports.
  std::string answerAndReports(const std::string& direction) {
    return R"(  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="From:" check_it="true" assign_to="from"/>
      <ereg regexp="sip:[^>]*" search_in="hdr" header="Contact:" check_it="true" assign_to="contact"/>
    </action>
  </recv>
)" + answerContent(direction, true) + R"(  <recv request="INFO">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" check_it="true" assign_to="v0"/>
      <ereg regexp=".*" search_in="hdr" header="CSeq:" check_it="true" assign_to="c0"/>
    </action>
  </recv>
  <recv request="INFO"/>
)" + kAnswerReports;
  }
  std::shared_ptr<CountedCamera> camera =
      std::make_shared<CountedCamera>(webrtc::kPatternCameraName, webrtc::kPatternCameraId);
  std::shared_ptr<CountedCamera> source = std::make_shared<CountedCamera>(kScreenShareDeviceName, kScreenShareDeviceId);
};

// A screen whose pictures are larger than any size it offers (a monitor that grew since it
// was listed): every capture is made at `width` x `height`.
class GrownScreen : public webrtc::CameraSource {
 public:
  GrownScreen(int width, int height) : width_(width), height_(height) {}
  std::string name() const override { return kScreenShareDeviceName; }
  std::string uniqueId() const override { return kScreenShareDeviceId; }
  std::string productId() const override { return ""; }
  std::vector<webrtc::VideoCaptureCapability> capabilities() const override { return pattern_->capabilities(); }
  // Told in the call's own log, so that a test sees it in order with the capture's lines.
  webrtc::VideoCaptureModule* createModule(int32_t id) override {
    LOG(LS_INFO) << "Grown screen opened";
    return new Module(pattern_->createModule(id), width_, height_, this);
  }
  // The view settings its captures were given: how many, and the last target.
  std::atomic<int> viewSettings{0};
  std::atomic<int> lastTarget{-1};
  // Whether a capture was asked for RGB pictures (the screen codec's input, not VP8's).
  std::atomic<bool> rgbAsked{false};

 private:
  class Module final : public webrtc::VideoCaptureModule {
   public:
    // Holds the one reference it was made with, as the caller holds this one's.
    Module(webrtc::VideoCaptureModule* inner, int width, int height, GrownScreen* owner)
        : inner_(inner), width_(width), height_(height), owner_(owner) {}
    int32_t AddRef() override { return ++refs_; }
    int32_t Release() override {
      const int32_t left = --refs_;
      if (left == 0) {
        inner_->Release();
        delete this;
      }
      return left;
    }
    void RegisterCaptureDataCallback(webrtc::VideoCaptureDataCallback& c) override { inner_->RegisterCaptureDataCallback(c); }
    void DeRegisterCaptureDataCallback() override { inner_->DeRegisterCaptureDataCallback(); }
    void RegisterMouseCursorChangeCallback(webrtc::MouseCursorChangeCallback* c) override {
      inner_->RegisterMouseCursorChangeCallback(c);
    }
    int32_t StartCapture(const webrtc::VideoCaptureCapability& asked) override {
      webrtc::VideoCaptureCapability grown = asked;
      grown.width = width_;
      grown.height = height_;
      return inner_->StartCapture(grown);
    }
    int32_t StopCapture() override { return inner_->StopCapture(); }
    bool CaptureStarted() override { return inner_->CaptureStarted(); }
    void EnableFrameCropping(bool on) override { inner_->EnableFrameCropping(on); }
    bool FrameCroppingEnabled() override { return inner_->FrameCroppingEnabled(); }
    void SetDesiredSize(int32_t w, int32_t h) override { inner_->SetDesiredSize(w, h); }
    void EnableRGBDelivery(bool on) override {
      if (on) owner_->rgbAsked = true;
      inner_->EnableRGBDelivery(on);
    }
    void SetChromaScaleFactor(int32_t f) override { inner_->SetChromaScaleFactor(f); }
    void EnableVideoVividness(bool on) override { inner_->EnableVideoVividness(on); }
    void EnableCameraResolutionAdjustment(bool on) override { inner_->EnableCameraResolutionAdjustment(on); }
    void setMouseCapture(bool on) override { inner_->setMouseCapture(on); }
    int32_t SetCaptureFeatureSettings(const webrtc::CaptureFeatureSettings& s) override {
      owner_->lastTarget = s.third;
      ++owner_->viewSettings;
      return inner_->SetCaptureFeatureSettings(s);
    }

   private:
    webrtc::VideoCaptureModule* inner_;
    const int width_, height_;
    GrownScreen* owner_;
    std::atomic<int32_t> refs_{1};
  };
  const int width_, height_;
  std::shared_ptr<webrtc::CameraSource> pattern_ = webrtc::createPatternCamera();
};

TEST_F(Presentation, TheShareSourceIsSentOnTheContentLine) {
  ScratchDir dir("indialog-content");
  RtpSink content(6004);
  ASSERT_TRUE(content.bound());
  const std::string scenario =
      answerAndReports("sendonly") +
      presentationInfo(20, "<contentindication>true<call_guid>G-SHARE</call_guid></contentindication>", 200) +
      "  <recv request=\"INVITE\"/>\n" + answerContent("recvonly") + "  <recv request=\"INVITE\"/>\n" +
      answerContent("sendonly") + "  <recv request=\"BYE\"/>\n" + okTo() +
      "  <Reference variables=\"from,contact,v0,c0\"/>\n";
  Process sipp = startSipp(dir, scenario);
  call();

  // The far end's content: the page gets a remote content stream for index 2.
  IndicationInfo indication;
  ASSERT_TRUE(waitFor(API_MSG_CONTENT_INDICATION, &indication)) << readAll(dir / "sipp.out");
  EXPECT_TRUE(indication.flag);
  EXPECT_EQ(indication.text, "G-SHARE");
  CreateRemoteStream remote;
  ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM, &remote));
  EXPECT_EQ(remote.label, "remoteContentStream");
  EXPECT_EQ(remote.index, 2);

  EXPECT_EQ(source->opened.load(), 0);
  ASSERT_TRUE(manager->postPresentationEnable(kScreenShareDeviceName, kScreenShareDeviceId, 7, 0));
  ASSERT_TRUE(manager->postPresentationEnable(kScreenShareDeviceName, kScreenShareDeviceId, 7, 0));
  // The answer turned the content line to sending: the share source feeds it.
  ASSERT_TRUE(waitFor(22)) << readAll(dir / "sipp.out");
  EXPECT_TRUE(content.waitPackets(102, 10)) << readAll(dir / "sipp.out") << captured->take();
  EXPECT_GE(source->opened.load(), 1);

  ASSERT_TRUE(manager->post(MSG_PRESENTATION_DISABLE));
  ASSERT_TRUE(waitFor(23)) << readAll(dir / "sipp.out");
  // Closed once the stop's answer has come (sipp takes the BYE only after its ACK): each
  // answer's media update tells the page the audio's state.
  ASSERT_TRUE(waitFor(API_MSG_AUDIO_MUTE)) << readAll(dir / "sipp.out");
  manager->postClose();
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT)) << readAll(dir / "sipp.out");
  EXPECT_EQ(exitCode(sipp), 0) << readAll(dir / "sipp.out");

  const std::vector<std::string> offers = offeredContentLines(readAll(dir / "messages.log"));
  ASSERT_EQ(offers.size(), 3u) << readAll(dir / "messages.log");
  const char* words[] = {"a=recvonly", "a=sendrecv", "a=recvonly"};
  for (std::size_t i = 0; i < offers.size(); ++i) {
    EXPECT_NE(offers[i].find("a=content:slides"), std::string::npos) << offers[i];
    EXPECT_NE(offers[i].find(words[i]), std::string::npos) << offers[i];
  }
}

// A presentation asked for before the call: the first offer's content line already sends, and
// once the answer is in, the share source (not the default camera) feeds it.
TEST_F(Presentation, StartedBeforeTheCallItIsOfferedAndSentOnceAnswered) {
  ScratchDir dir("indialog-content-early");
  RtpSink content(6004);
  ASSERT_TRUE(content.bound());
  Process sipp = startSipp(dir, answerAndReports("recvonly") + "  <recv request=\"BYE\"/>\n" + okTo() +
                                    "  <Reference variables=\"from,contact,v0,c0\"/>\n");
  ASSERT_TRUE(manager->postPresentationEnable(kScreenShareDeviceName, kScreenShareDeviceId, 0, 0));
  call();
  // The media update that starts the content may come before the call's remote stream.
  const bool handed = std::find(others.begin(), others.end(), 22u) != others.end() || waitFor(22);
  ASSERT_TRUE(handed) << readAll(dir / "sipp.out");
  EXPECT_TRUE(content.waitPackets(102, 10)) << readAll(dir / "sipp.out") << captured->take();
  EXPECT_GE(source->opened.load(), 1);
  manager->postClose();
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT)) << readAll(dir / "sipp.out");
  EXPECT_EQ(exitCode(sipp), 0) << readAll(dir / "sipp.out");
  const std::vector<std::string> offers = offeredContentLines(readAll(dir / "messages.log"));
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_NE(offers[0].find("a=sendrecv"), std::string::npos) << offers[0];
}

// Without a second video stream the share source takes the camera's line: presentationStart
// switches the line's capture to it and re-offers the line to send only; presentationStop
// re-offers it again. No offer carries a content line.
class SingleStreamPresentation : public Presentation {
 protected:
  void configure(RecordingSeams& m) override { m.withoutSecondVideoStream(); }
  // An answer with audio and the camera's line at 6002 in `direction`.
  static std::string answerCamera(const std::string& direction, bool first = false) {
    std::string answer = answerContent(direction, first, 6002);
    const std::size_t refused = answer.find("m=video 0 RTP/AVP 102\na=rtpmap:102 VP8/90000\n");
    answer.erase(refused, std::string("m=video 0 RTP/AVP 102\na=rtpmap:102 VP8/90000\n").size());
    const std::size_t content = answer.find("a=content:slides\n");
    return answer.erase(content, std::string("a=content:slides\n").size());
  }
};

TEST_F(SingleStreamPresentation, TheShareSourceTakesTheCamerasLine) {
  ScratchDir dir("indialog-single-stream");
  RtpSink video(6002);
  ASSERT_TRUE(video.bound());
  const std::string scenario = R"(  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="From:" check_it="true" assign_to="from"/>
      <ereg regexp="sip:[^>]*" search_in="hdr" header="Contact:" check_it="true" assign_to="contact"/>
    </action>
  </recv>
)" + answerCamera("sendrecv", true) + R"(  <recv request="INFO">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" check_it="true" assign_to="v0"/>
      <ereg regexp=".*" search_in="hdr" header="CSeq:" check_it="true" assign_to="c0"/>
    </action>
  </recv>
  <recv request="INFO"/>
)" + kAnswerReports + "  <recv request=\"INVITE\"/>\n" + answerCamera("recvonly") +
                               "  <recv request=\"INVITE\"/>\n" + answerCamera("recvonly") +
                               "  <recv request=\"BYE\"/>\n" + okTo() +
                               "  <Reference variables=\"from,contact,v0,c0\"/>\n";
  Process sipp = startSipp(dir, scenario);
  // The page chose the camera.
  LocalMediaInfo choice;
  choice.Camera = webrtc::kPatternCameraName;
  choice.CameraID = webrtc::kPatternCameraId;
  ASSERT_TRUE(manager->postSelectAutomaticMic(choice));
  ASSERT_TRUE(waitFor(API_MSG_LOCAL_MEDIA_INFO));
  call();
  // The camera sends first.
  ASSERT_TRUE(video.waitPackets(102, 10)) << readAll(dir / "sipp.out") << captured->take();
  EXPECT_EQ(source->opened.load(), 0);
  const int cameraOpened = camera->opened.load();
  ASSERT_TRUE(manager->postPresentationEnable(kScreenShareDeviceName, kScreenShareDeviceId, 0, 0));
  ASSERT_TRUE(waitFor(API_MSG_AUDIO_MUTE)) << readAll(dir / "sipp.out") << captured->take();
  EXPECT_GE(source->opened.load(), 1);
  EXPECT_TRUE(video.waitPackets(102, 40)) << readAll(dir / "sipp.out");
  ASSERT_TRUE(manager->post(MSG_PRESENTATION_DISABLE));
  ASSERT_TRUE(waitFor(API_MSG_AUDIO_MUTE)) << readAll(dir / "sipp.out");
  // The chosen camera is back on the line.
  EXPECT_GT(camera->opened.load(), cameraOpened);
  manager->postClose();
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT)) << readAll(dir / "sipp.out");
  EXPECT_EQ(exitCode(sipp), 0) << readAll(dir / "sipp.out");

  const std::string log = readAll(dir / "messages.log");
  std::vector<std::string> invites;
  for (std::size_t at = log.find("INVITE sip:"); at != std::string::npos; at = log.find("INVITE sip:", at + 1))
    invites.push_back(log.substr(at, log.find("------", at) - at));
  ASSERT_EQ(invites.size(), 3u) << log;
  for (const std::string& invite : invites) EXPECT_EQ(invite.find("a=content"), std::string::npos) << invite;
  const std::string camera = invites[1].substr(invites[1].find("m=video"));
  EXPECT_NE(camera.find("a=sendonly"), std::string::npos) << camera;
}

// A screen larger than the line was opened for stops its capture once, to announce its size;
// the call restarts the capture of the line that carries it at that size and the far end
// gets pictures again.
class GrownScreenPresentation : public SingleStreamPresentation {
 protected:
  void SetUp() override {
    webrtc::addPlatformCamera(camera);
    webrtc::addPlatformCamera(screen);
    InDialog::SetUp();
  }
  std::shared_ptr<GrownScreen> screen = std::make_shared<GrownScreen>(1280, 800);
};

TEST_F(GrownScreenPresentation, TheLineIsSentAgainAtTheScreensSize) {
  ScratchDir dir("indialog-grown-screen");
  RtpSink video(6002);
  ASSERT_TRUE(video.bound());
  Process sipp = startSipp(dir, R"(  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="From:" check_it="true" assign_to="from"/>
      <ereg regexp="sip:[^>]*" search_in="hdr" header="Contact:" check_it="true" assign_to="contact"/>
    </action>
  </recv>
)" + answerCamera("sendrecv", true) + R"(  <recv request="INFO">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" check_it="true" assign_to="v0"/>
      <ereg regexp=".*" search_in="hdr" header="CSeq:" check_it="true" assign_to="c0"/>
    </action>
  </recv>
  <recv request="INFO"/>
)" + kAnswerReports + "  <recv request=\"INVITE\"/>\n" + answerCamera("recvonly") +
                                          "  <recv request=\"BYE\"/>\n" + okTo() +
                                          "  <Reference variables=\"from,contact,v0,c0\"/>\n");
  LocalMediaInfo choice;
  choice.Camera = webrtc::kPatternCameraName;
  choice.CameraID = webrtc::kPatternCameraId;
  ASSERT_TRUE(manager->postSelectAutomaticMic(choice));
  ASSERT_TRUE(waitFor(API_MSG_LOCAL_MEDIA_INFO));
  call();
  ASSERT_TRUE(video.waitPackets(102, 10)) << readAll(dir / "sipp.out") << captured->take();
  ASSERT_TRUE(manager->postPresentationEnable(kScreenShareDeviceName, kScreenShareDeviceId, 0, 0));
  // The screen's first picture stops its capture.
  ASSERT_TRUE(logged("Capture reset is in progress, do nothing")) << readAll(dir / "sipp.out");
  video.forget();
  EXPECT_TRUE(logged("updateCodecParam 1280x800"));
  EXPECT_TRUE(video.waitPackets(102, 60)) << readAll(dir / "sipp.out");
  // Opened again after the reset: a count read once the reset was seen could already hold the
  // new opening.
  log += captured->take();
  EXPECT_NE(log.find("Grown screen opened", log.find("Capture reset is in progress")), std::string::npos);
  // The screen on the camera's line has its view settings there (a screen: target 0); without
  // them a real screen capturer delivers nothing.
  EXPECT_GT(screen->viewSettings.load(), 0);
  EXPECT_EQ(screen->lastTarget.load(), 0);
  // The camera's line encodes VP8, which takes I420 pictures only.
  EXPECT_FALSE(screen->rgbAsked.load());
  manager->postClose();
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT)) << readAll(dir / "sipp.out");
  EXPECT_EQ(exitCode(sipp), 0) << readAll(dir / "sipp.out");
}

}  // namespace
}  // namespace kst_loft
