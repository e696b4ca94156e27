// The call manager on a running SIP thread places calls through kamailio to baresip, and to
// sipp answering 486 or hanging up itself; the page's results are read off the queue thread.
// Each test runs in its own network namespace: the request URI sends SIP to port 5060.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>

#include <fcntl.h>
#include <fftw3.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <pj/ip_helper.h>
#include <pjsua.h>

#include "marrow/clientcore/callmanager/MediaDirectionWords.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/SipManagerMsg.h"
#include "marrow/clientcore/callmanager/SystemInfoBody.h"
#include "common/AudioFeatures.h"
#include "common/ksthelpers.h"
#include "FarEndScenarios.h"
#include "KamailioProxy.h"
#include "PulseAudioServer.h"
#include "nat_peers.h"
#include "rtp_streams.h"
#include "sip_test_util.h"
#include "talk/tests/LogCapture.h"

namespace kst_loft {
namespace {

using siptest::Process;
using siptest::readAll;
using siptest::ScratchDir;
using siptest::waitListening;

// The namespace's one address besides loopback (tests/peers/in_netns --host-address).
constexpr const char* kHostAddress = "10.203.0.1";

class Results : public talk_base::MessageHandler {
 public:
  void OnMessage(talk_base::Message*) override {}
};

class CallRoad : public ::testing::Test {
 protected:
  void SetUp() override { KST_SKIP_WITHOUT_NETNS(); }
  // The call manager on its SIP thread, up to the page's "ready".
  void start(SipManagerSettings settings = {}) {
    manager = std::make_unique<tamberSipManager>(&sip, &results, &queue, std::move(settings));
    ASSERT_TRUE(sip.Start());
    ASSERT_TRUE(waitFor(API_MSG_SIP_READY));
  }
  void TearDown() override {
    if (!manager) return;
    manager->postExitSipUA();
    sip.Join();
    manager.reset();
    drain();
  }
  void drain() {
    talk_base::Message msg;
    while (queue.Get(&msg, 0, false)) delete msg.pdata;
  }

  // Waits (bounded) for the result `id` and hands its payload to `read`; results before it
  // are dropped.
  template <class T = int>
  bool waitFor(std::uint32_t id, T* out = nullptr, int ms = 15000) {
    for (int waited = 0; waited < ms; waited += 50) {
      talk_base::Message msg;
      if (!queue.Get(&msg, 50, false)) continue;
      std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
      seen.push_back(msg.message_id);
      if (msg.message_id != id) continue;
      if (out) {
        auto* typed = dynamic_cast<talk_base::TypedMessageData<T>*>(payload.get());
        if (!typed) return false;
        *out = typed->data();
      }
      return true;
    }
    return false;
  }

  talk_base::Thread sip;
  talk_base::Thread queue;
  Results results;
  std::string relayOnlyInvite(const ScratchDir& dir, const TurnServerInfo& relay, const std::string& uriParams = "",
                              const std::string& proxyCredentials = "");
  void tcpRelayCall(bool tcpBandwidth);

  std::unique_ptr<tamberSipManager> manager;
  std::vector<std::uint32_t> seen;
};

// baresip answering every call on loopback TCP at `port`; with `ice` its media run over ICE
// from the namespace's host address (in_netns --host-address); with `ctrlPort` it streams its
// events on that loopback port.
void writeBaresipConfig(const std::filesystem::path& dir, int port, bool ice = false, int ctrlPort = 0) {
  std::filesystem::create_directories(dir);
  const int rtp = 30000;
  std::ofstream config(dir / "config");
  config << "poll_method\tepoll\nsip_listen\t127.0.0.1:" << port << "\nnet_interface\t"
         << (ice ? kHostAddress : "127.0.0.1") << "\n"
         << "audio_player\taufile,/dev/null\naudio_source\tausine,440\nausrc_srate\t48000\nausrc_channels\t2\n"
         << "audio_alert\taufile,/dev/null\nrtp_ports\t" << rtp << "-" << rtp + 19 << "\n"
         << "module_path\t/usr/lib/baresip/modules\nmodule\tg711.so\nmodule\tausine.so\n"
         << "module\taufile.so\nmodule_tmp\tuuid.so\nmodule_tmp\taccount.so\nmodule_app\tmenu.so\n"
         << (ice ? "module\tice.so\n" : "");
  if (ctrlPort) config << "module_app\tctrl_tcp.so\nctrl_tcp_listen\t127.0.0.1:" << ctrlPort << "\n";
  std::ofstream accounts(dir / "accounts");
  accounts << "<sip:bob@127.0.0.1:" << port << ";transport=tcp>;regint=0;answermode=auto;audio_codecs=pcmu"
           << (ice ? ";medianat=ice" : "") << "\n";
  std::ofstream contacts(dir / "contacts");
}

// baresip's event stream (netstring JSON on its control port), read while the object lives.
class BaresipEvents {
 public:
  explicit BaresipEvents(int port) {
    for (int i = 0; i < 200 && fd_ < 0; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
        usleep(25000);
      }
    }
  }
  ~BaresipEvents() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // Bounded wait until an event of `type` has come.
  bool waitFor(const std::string& type, int ms = 20000) {
    const std::string wanted = "\"type\":\"" + type + "\"";
    for (int waited = 0; waited < ms && text_.find(wanted) == std::string::npos; waited += 50) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_.find(wanted) != std::string::npos;
  }
  const std::string& text() const { return text_; }

 private:
  int fd_ = -1;
  std::string text_;
};

// Runs `step` on the SIP thread until it answers true, once after each turn of the stack.
class OnSipThread : public talk_base::MessageHandler {
 public:
  OnSipThread(talk_base::Thread& sip, std::function<bool()> step) : sip_(sip), step_(std::move(step)) {
    sip_.Post(this, 0);
  }
  ~OnSipThread() override { sip_.Clear(this); }
  void OnMessage(talk_base::Message*) override {
    if (step_()) {
      done = true;
      return;
    }
    sip_.PostDelayed(10, this, 0);
  }
  bool waitDone(int ms = 15000) const {
    for (int waited = 0; waited < ms && !done; waited += 10) usleep(10000);
    return done;
  }
  std::atomic<bool> done{false};

 private:
  talk_base::Thread& sip_;
  std::function<bool()> step_;
};

TEST_F(CallRoad, CallThroughKamailioToBaresipIsPlacedConfirmedAndClosed) {
  start();
  ScratchDir dir("callroad-baresip");
  const int bobPort = 5070;
  writeBaresipConfig(dir / "bob", bobPort);
  writeKamailioConfig(dir, "sip:127.0.0.1:" + std::to_string(bobPort) + ";transport=tcp");
  Process baresip({"baresip", "-4", "-f", (dir / "bob").string()}, dir);
  Process kamailio = startKamailio(dir);
  ASSERT_TRUE(waitListening(bobPort)) << readAll(dir / "baresip.out");
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "kamailio.out");

  manager->setUiInfo("ui-test");
  manager->postMakeCall("A<l>i:c\"e", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
  msg_call_status status{-1, -1};
  ASSERT_TRUE(waitFor(API_MSG_CALL_STATUS, &status)) << readAll(dir / "kamailio.out");
  EXPECT_EQ(status.status, 0);
  CreateRemoteStream stream;
  ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM, &stream)) << readAll(dir / "baresip.out");
  EXPECT_EQ(stream.label, "remoteMediaStream");
  EXPECT_EQ(stream.index, 1);
  // The stream names its tracks by the SSRCs of the call's audio and video streams; baresip
  // answers no video.
  pjsua_rtp_streams audioLine;
  OnSipThread read(sip, [&] { return pjsua_call_get_rtp_streams(manager->callId(), 0, &audioLine) == PJ_SUCCESS; });
  ASSERT_TRUE(read.waitDone());
  EXPECT_NE(stream.audioId, 0);
  EXPECT_EQ(static_cast<std::uint32_t>(stream.audioId), audioLine.tx_ssrc);
  EXPECT_EQ(stream.videoId, 0);

  const std::string log = readAll(dir / "kamailio.out");
  std::smatch invite;
  ASSERT_TRUE(std::regex_search(log, invite, std::regex("REQ INVITE RURI=<([^>]*)> XUA=<([^>]*)> XCPU=<([^>]*)>")))
      << log;
  EXPECT_EQ(invite[1], "sip:bob@127.0.0.1:5060;transport=tcp");
  EXPECT_EQ(invite[2], "Kestrin-Browser/2.240.19.5/Windows 0.0.0/ui-test");
  // The machine as the CPU monitor describes it (its current speed changes from call to call).
  EXPECT_TRUE(std::regex_match(invite[3].str(), std::regex(R"(\[MaxPhysicalCpus:\d+, MaxCpus:\d+, .*, MemorySize:\d+, MachineModel:.*\])")))
      << invite[3];
  // The session's bandwidth: "AS" from every media's TIAS (16 kbit/s of headers, 5 % for
  // RTCP), "TIAS" from the audio media's and the largest video media's.
  {
    const std::string invite = kamailioInvites(dir).front();
    const std::string body = invite.substr(std::min(invite.size(), invite.find("BODY=<")));
    const std::size_t firstMedia = body.find("m=");
    ASSERT_NE(firstMedia, std::string::npos) << body;
    std::uint64_t total = 0, audioTias = 0, videoTias = 0;
    const std::regex line(R"(m=(\w+)|b=TIAS:(\d+))");
    std::string media;
    for (std::sregex_iterator it(body.begin() + long(firstMedia), body.end(), line), end; it != end; ++it) {
      if ((*it)[1].matched) {
        media = (*it)[1];
        continue;
      }
      const std::uint64_t v = std::stoull((*it)[2]);
      total += v;
      if (media == "audio") audioTias += v;
      if (media == "video") videoTias = std::max(videoTias, v);
    }
    ASSERT_GT(total, 0u) << body;
    const std::string session = body.substr(0, firstMedia);
    const std::uint64_t withOverhead = total + 16000 + (total + 16000) * 5 / 100;
    EXPECT_NE(session.find("b=AS:" + std::to_string(withOverhead / 1000) + "\r\n"), std::string::npos) << body;
    EXPECT_NE(session.find("b=TIAS:" + std::to_string(audioTias + videoTias) + "\r\n"), std::string::npos) << body;
  }
  // The offer carries the voice engine's codecs, Opus before G.711, not the stack's default.
  std::smatch audio;
  ASSERT_TRUE(std::regex_search(log, audio, std::regex("AUDIO=<m=audio \\d+ RTP/AVP ([0-9 ]*)")));
  EXPECT_NE(audio[1].str().find("120 0 8"), std::string::npos) << audio[1];

  // The client tells the far end its echo-canceller mode and device choice.
  auto logged = [&](const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (readAll(dir / "kamailio.out").find(text) != std::string::npos) return true;
      usleep(50000);
    }
    return false;
  };
  EXPECT_TRUE(logged("REQ INFO")) << readAll(dir / "kamailio.out");
  EXPECT_TRUE(logged("<ecmode value='ecunknown'/>"));
  EXPECT_TRUE(logged("<audiocapid value='-3' name=''/>"));
  // Muting the microphone offers audio as receive-only in a re-INVITE.
  manager->postCallMediaDirection(false);
  EXPECT_TRUE(logged("a=recvonly")) << readAll(dir / "kamailio.out");
  // The re-INVITE ends (its answer acknowledged) before the hang-up: a BYE sent while it was
  // open left baresip's answer unacknowledged, and baresip held its exit on SIGTERM until the
  // answer's 32 s retransmission limit.
  auto acks = [&] {
    const std::string log = readAll(dir / "kamailio.out");
    int n = 0;
    for (std::size_t at = log.find("REQ ACK"); at != std::string::npos; at = log.find("REQ ACK", at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 100 && acks() < 2; ++i) usleep(50000);
  EXPECT_GE(acks(), 2) << readAll(dir / "kamailio.out");

  manager->postClose();
  DisconnectParam end;
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT, &end));
  EXPECT_EQ(end.statusCode, 200);
  EXPECT_EQ(end.reason, "Normal Call Clearing");
  EXPECT_NE(std::find(seen.begin(), seen.end(), API_MSG_REMOVE_STREAM), seen.end());
  // The BYE went through the proxy to the far end.
  for (int i = 0; i < 100 && readAll(dir / "kamailio.out").find("REQ BYE") == std::string::npos; ++i) usleep(50000);
  EXPECT_NE(readAll(dir / "kamailio.out").find("REQ BYE"), std::string::npos);
}

// The page's feature list after start-up reaches the call it precedes; after the hang-up the
// next meeting's list replaces it.
TEST_F(CallRoad, FeaturesListedAfterStartUpShapeTheNextCall) {
  start();
  ScratchDir dir("callroad-features");
  const int bobPort = 5070;
  writeBaresipConfig(dir / "bob", bobPort);
  writeKamailioConfig(dir, "sip:127.0.0.1:" + std::to_string(bobPort) + ";transport=tcp");
  Process baresip({"baresip", "-4", "-f", (dir / "bob").string()}, dir);
  Process kamailio = startKamailio(dir);
  ASSERT_TRUE(waitListening(bobPort)) << readAll(dir / "baresip.out");
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "kamailio.out");
  auto call = [&] {
    manager->postMakeCall("Alice", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
    msg_call_status status{-1, -1};
    EXPECT_TRUE(waitFor(API_MSG_CALL_STATUS, &status)) << readAll(dir / "kamailio.out");
    EXPECT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << readAll(dir / "baresip.out");
    return status.callId;
  };
  auto hangUp = [&](std::int32_t id) {
    manager->postHangUp(id, 200, "");
    EXPECT_TRUE(waitFor(API_MSG_DISCONNECT));
  };

  ASSERT_TRUE(manager->postStringList(MSG_SET_MEETING_FEATURES, {"rtcp-mux", "force_turn"}));
  const std::int32_t first = call();
  hangUp(first);
  ASSERT_TRUE(manager->postStringList(MSG_SET_MEETING_FEATURES, {"rtcp-mux"}));
  const std::int32_t second = call();
  hangUp(second);

  const std::vector<std::string> bodies = kamailioInvites(dir);
  ASSERT_GE(bodies.size(), 2u) << readAll(dir / "kamailio.out");
  EXPECT_NE(bodies.front().find("a=rtcp-mux"), std::string::npos) << bodies.front();
  EXPECT_NE(bodies.front().find("a=X-force-relay"), std::string::npos) << bodies.front();
  EXPECT_NE(bodies.back().find("a=rtcp-mux"), std::string::npos) << bodies.back();
  EXPECT_EQ(bodies.back().find("a=X-force-relay"), std::string::npos) << bodies.back();
}

// With a far end that speaks ICE, the call's media run over the ICE pair: connectivity checks
// from our controlling side, a re-INVITE naming the chosen pair once ICE completes, then the
// far end's RTP to our host candidate, counted on the wire.
// One row of the RTP statistics table: type, direction, thread, SSRC, address, RTP and RTCP counts.
struct StatsRow {
  std::string type, dir, thread;
  std::uint32_t ssrc = 0;
  std::string address;
  int rtp = 0, rtcp = 0;
};
// The rows of the last table in the text, by "type dir".
std::map<std::string, StatsRow> lastStatsTable(const std::string& text) {
  static const std::regex row(R"(\|\s*(\w+) \|\s*(\w+) \|\s*(\w+)  \|\s*([0-9A-F]+) \|(.{21}) \|\s*(-?\d+) \|\s*(-?\d+) \|)");
  std::map<std::string, StatsRow> rows;
  for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it) {
    const std::smatch& m = *it;
    StatsRow r{m[1], m[2], m[3], std::uint32_t(std::stoul(m[4], nullptr, 16)), m[5], std::stoi(m[6]), std::stoi(m[7])};
    rows[r.type + " " + r.dir] = r;
  }
  return rows;
}

TEST_F(CallRoad, MediaFlowOverTheIcePairWithBaresip) {
  ScratchDir dir("callroad-ice");
  // The call's statistics table goes to this test's own logs folder.
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  std::filesystem::create_directories(KST::getLogsFolder());
  const std::filesystem::path statsFile = KST::getLogFilePrefix() + "rtpstats.log.dec";
  start();
  const int bobPort = 5070;
  writeBaresipConfig(dir / "bob", bobPort, true);
  writeKamailioConfig(dir, "sip:127.0.0.1:" + std::to_string(bobPort) + ";transport=tcp");
  Process baresip({"baresip", "-4", "-f", (dir / "bob").string()}, dir);
  Process kamailio = startKamailio(dir);
  ASSERT_TRUE(waitListening(bobPort)) << readAll(dir / "baresip.out");
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "kamailio.out");
  const auto pcap = dir / "media.pcap";
  // dumpcap writes the file itself: once it has ended, the file holds every packet.
  Process capture({"dumpcap", "-q", "-i", "lo", "-f", std::string("udp and host ") + kHostAddress, "-w", pcap.string()},
                  dir);
  for (int i = 0; i < 300 && readAll(dir / "dumpcap.out").find("Capturing on") == std::string::npos; ++i) usleep(100000);
  ASSERT_NE(readAll(dir / "dumpcap.out").find("Capturing on"), std::string::npos) << readAll(dir / "dumpcap.out");

  manager->postMakeCall("Alice", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
  ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << readAll(dir / "baresip.out");
  // ICE completed on our side: the offer is renewed (baresip allows no UPDATE).
  auto invites = [&] { return kamailioInvites(dir).size(); };
  for (int i = 0; i < 400 && invites() < 2; ++i) usleep(50000);
  ASSERT_EQ(invites(), 2u) << readAll(dir / "kamailio.out");
  // Media after the re-INVITE: a second capture that ends once 50 of baresip's RTP packets
  // have passed (version 2, not an RTCP type; STUN starts with a zero byte).
  const auto rtpDir = dir / "rtp";
  std::filesystem::create_directories(rtpDir);
  Process rtpSeen({"dumpcap", "-q", "-i", "lo", "-c", "50", "-w", (rtpDir / "rtp.pcap").string(), "-f",
                   std::string("udp and src host ") + kHostAddress +
                       " and src portrange 30000-30019 and udp[8] & 0xc0 = 0x80 and udp[9] < 200"},
                  rtpDir);
  int rtpSeenExit = -1;
  for (int i = 0; i < 1200 && rtpSeenExit < 0; ++i) {
    rtpSeenExit = rtpSeen.waitExit({}, 1);
    if (rtpSeenExit < 0) usleep(25000);
  }
  EXPECT_EQ(rtpSeenExit, 0) << "baresip's RTP did not come: " << readAll(rtpDir / "dumpcap.out");
  // The table written now, without waiting its minute.
  sip.Post(manager.get(), MSG_LOG_RTP_STATS);
  for (int i = 0; i < 400 && lastStatsTable(readAll(statsFile)).count("content incoming") == 0; ++i) usleep(25000);
  const std::string statsText = readAll(statsFile);
  manager->postClose();
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT));
  capture.stop();

  // Our controlling checks leave from our host candidates.
  int status = -1;
  const std::string checks = natpeers::run("tshark -r " + pcap.string() +
                                               " -Y 'stun.type == 0x0001 && stun.att.type == 0x802a' -T fields "
                                               "-e udp.srcport 2>/dev/null",
                                           &status);
  std::set<std::string> ourPorts;
  std::istringstream checkLines(checks);
  for (std::string port; checkLines >> port;) ourPorts.insert(port);
  ASSERT_FALSE(ourPorts.empty()) << "no controlling connectivity check: " << checks;
  // baresip's RTP (the client core attaches no sending stream yet) reaches one of them.
  const std::string rtp = natpeers::run("tshark -r " + pcap.string() +
                                            " -o rtp.heuristic_rtp:TRUE -Y 'rtp && !stun' -T fields -e ip.src "
                                            "-e ip.dst -e udp.srcport -e udp.dstport 2>/dev/null",
                                        &status);
  int toUs = 0;
  std::istringstream lines(rtp);
  for (std::string src, dst, from, to; lines >> src >> dst >> from >> to;) {
    EXPECT_EQ(src, kHostAddress);
    EXPECT_EQ(dst, kHostAddress);
    const int p = std::stoi(from);
    if (p >= 30000 && p < 30020 && ourPorts.count(to)) ++toUs;
  }
  EXPECT_GE(toUs, 25) << rtp;

  // The table's audio rows name the ICE pair (no sound device is open: its streams stay stopped);
  // the call has no video or content line, so theirs read stopped with a blank address.
  const auto rows = lastStatsTable(statsText);
  ASSERT_EQ(rows.size(), 6u) << statsText;
  const StatsRow& in = rows.at("audio incoming");
  const StatsRow& out = rows.at("audio outgoing");
  EXPECT_EQ(in.thread, "stopped") << statsText;
  EXPECT_EQ(out.thread, "stopped") << statsText;
  const std::string host = std::string(kHostAddress) + ":";
  const auto port = [&](const std::string& address) {
    const std::size_t at = address.find(host);
    return at == std::string::npos || address.find_first_not_of(' ') != at ? std::string() : address.substr(at + host.size());
  };
  ASSERT_FALSE(port(in.address).empty()) << statsText;
  EXPECT_TRUE(std::stoi(port(in.address)) >= 30000 && std::stoi(port(in.address)) < 30020) << statsText;
  EXPECT_EQ(ourPorts.count(port(out.address)), 1u) << statsText;
  for (const char* absent : {"video outgoing", "video incoming", "content outgoing", "content incoming"}) {
    EXPECT_EQ(rows.at(absent).thread, "stopped") << absent;
    EXPECT_EQ(rows.at(absent).address, std::string(21, ' ')) << absent;
    EXPECT_EQ(rows.at(absent).rtp, 0) << absent;
  }
}

// The exit code of a peer that is about to end; -1 when it has not ended within 5 s.
int exitCode(Process& peer) {
  for (int i = 0; i < 200; ++i) {
    if (int code = peer.waitExit({}, 1); code >= 0) return code;
    usleep(25000);
  }
  return -1;
}

// sipp on 5060/TCP running `body` (the scenario's elements), for at most `timeout`.
Process startSipp(const ScratchDir& dir, const std::string& body, const char* timeout = "20s") {
  std::ofstream(dir / "scenario.xml") << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"far end\">\n"
                                      << body << "</scenario>\n";
  return Process({"sipp", "-sf", (dir / "scenario.xml").string(), "-t", "t1", "-i", "127.0.0.1", "-p", "5060", "-m",
                  "1", "-nostdin", "-timeout", timeout, "-timeout_error"},
                 dir);
}

// A 200 to the request sipp received last.
const std::string kOkToLast = R"(  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
)";
// The client's two reports after the answer, its devices and its echo-canceller mode, leave
// together without waiting for an answer: sipp takes both, then answers both (answering the
// first before the second has come fails whenever they arrive together).
const std::string kTakeBothInfos = R"(  <recv request="INFO">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" check_it="true" assign_to="firstvia"/>
      <ereg regexp=".*" search_in="hdr" header="CSeq:" check_it="true" assign_to="firstcseq"/>
    </action>
  </recv>
  <recv request="INFO"/>
)" + kOkToLast + R"(  <send><![CDATA[
SIP/2.0 200 OK
Via:[$firstvia]
[last_From:]
[last_To:]
[last_Call-ID:]
CSeq:[$firstcseq]
Content-Length: 0

]]></send>
)";


TEST_F(CallRoad, FarEndHangUpAndBusyReachThePageWithTheirStatus) {
  struct Case {
    const char* what;
    std::string scenario;
    int status;
    bool established;
    bool farEndEnds = true;  // else it is still waiting when the page hears, and is stopped
  };
  const Case cases[] = {
      // The two reports of the call's start, and any later one until 300 ms pass quietly.
      {"far-end BYE", kAnswerAudioOnly + kTakeBothInfos + R"(  <label id="more"/>
  <recv request="INFO" timeout="300" ontimeout="bye"/>
)" + kOkToLast + R"(  <nop next="more"/>
  <label id="bye"/>
  <send><![CDATA[
BYE [$contact] SIP/2.0
Via: SIP/2.0/TCP [local_ip]:[local_port];branch=[branch]
From: <sip:room@127.0.0.1>;tag=[pid]far
To:[$from]
[last_Call-ID:]
CSeq: 2 BYE
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv request="INFO" optional="true" next="late"/>
  <recv response="200" next="done"/>
  <label id="late"/>
)" + kOkToLast + R"(  <recv response="200"/>
  <label id="done"/>
  <Reference variables="from,contact"/>
)",
       200, true},
      {"busy", R"(  <recv request="INVITE"/>
  <send><![CDATA[
SIP/2.0 486 Busy Here
[last_Via:]
[last_From:]
[last_To:];tag=[pid]far
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <recv request="ACK"/>
)",
       486, false},
      // An answer the call cannot use is acknowledged, then ended by our BYE: no stream, and
      // the page hears why.
      {"answer without SDP", R"(  <recv request="INVITE"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]far
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port];transport=tcp>
Content-Length: 0

]]></send>
  <recv request="ACK"/>
  <recv request="BYE"/>
)" + kOkToLast,
       488, false},
      // A description cut mid-line in a whole message, from a far end that never answers our
      // BYE: the page hears at once, not when the BYE's transaction gives up.
      {"answer with a cut description, BYE unanswered", R"(  <recv request="INVITE"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]far
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port];transport=tcp>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=far 1 1 IN IP4 127.0.0.1
s=-
c=IN IP4 127.
]]></send>
  <recv request="ACK"/>
  <recv request="BYE"/>
  <label id="silent"/>
  <recv request="OPTIONS" next="silent"/>
)",
       488, false, false},
      // An answer whose length promises more than the far end sends: the stream waits only a
      // short while for the rest, then the connection closes and the page hears it.
      {"answer longer by its length than what comes", R"(  <recv request="INVITE"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]far
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port];transport=tcp>
Content-Type: application/sdp
Content-Length: 400

v=0
o=far 1 1 IN IP4 127.0.0.1
]]></send>
  <recv request="ACK"/>
)",
       503, false, false},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    ScratchDir dir("callroad-sipp");
    Process sipp = startSipp(dir, c.scenario, c.farEndEnds ? "20s" : "60s");
    ASSERT_TRUE(waitListening(5060)) << readAll(dir / "sipp.out");
    manager->postMakeCall("me", "sip:room@127.0.0.1;transport=tcp", {}, false, "", "");
    DisconnectParam end;
    ASSERT_TRUE(waitFor(API_MSG_DISCONNECT, &end)) << readAll(dir / "sipp.out");
    EXPECT_EQ(end.statusCode, c.status) << end.reason;
    const bool established = std::find(seen.begin(), seen.end(), API_MSG_CREATE_REMOTE_STREAM) != seen.end();
    EXPECT_EQ(established, c.established);
    if (c.farEndEnds) EXPECT_EQ(exitCode(sipp), 0) << readAll(dir / "sipp.out");
  }
}

// A far end whose ICE candidates cannot be reached: the call is answered and confirmed, our
// connectivity checks all go unanswered, and the call ends with the failed set-up (a BYE to the
// far end), not left up without media. The keep-alive OPTIONS and the client's reports are
// answered while the checks run.
TEST_F(CallRoad, UnreachableIceCandidatesEndTheCallAsAFailedSetUp) {
  const std::string scenario = R"(  <recv request="INVITE"/>
)" + sendAnswer({.toTag = ";tag=[pid]far",
                 .audio = "a=ice-ufrag:farufrag\n"
                          "a=ice-pwd:farpasswordfarpasswordfar\n"
                          "a=candidate:1 1 UDP 2130706431 127.0.0.1 6000 typ host\n"
                          "a=candidate:1 2 UDP 2130706430 127.0.0.1 6001 typ host\n"}) +
     R"(  <recv request="ACK"/>
)" + kTakeBothInfos + R"(  <label id="more"/>
  <recv request="OPTIONS" optional="true" next="answer"/>
  <recv request="BYE" next="bye"/>
  <label id="answer"/>
)" + kOkToLast + R"(  <nop next="more"/>
  <label id="bye"/>
)" + kOkToLast;
  start();
  ScratchDir dir("callroad-ice-failed");
  Process sipp = startSipp(dir, scenario, "90s");
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "sipp.out");
  manager->postMakeCall("me", "sip:room@127.0.0.1;transport=tcp", {}, false, "", "");
  ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << readAll(dir / "sipp.out");
  // Each check gives up after seven sends and its last wait (about 24 s at a 300 ms start).
  DisconnectParam end;
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT, &end, 60000)) << readAll(dir / "sipp.out");
  EXPECT_EQ(end.statusCode, 370082);
  EXPECT_EQ(end.reason, "call setup ice failed");
  EXPECT_EQ(exitCode(sipp), 0) << readAll(dir / "sipp.out");
}

// The call's offer exchanges are all over: confirmed, nothing queued, no offer out.
bool settled(const SipManager& manager) {
  pjsua_call_info info;
  const pjmedia_sdp_neg* neg = pjsua_call_get_sdp_neg(manager.callId());
  return manager.callId() != -1 && pjsua_call_get_info(manager.callId(), &info) == PJ_SUCCESS &&
         info.state == PJSIP_INV_STATE_CONFIRMED && manager.queuedInvites() == 0 && neg &&
         neg->state == PJMEDIA_SDP_NEG_STATE_DONE;
}

// The audio direction of each INVITE's offer in sipp's message log, in order.
std::vector<std::string> offeredAudioDirections(const std::string& log) {
  std::vector<std::string> words;
  const std::regex audio(R"(m=audio [\s\S]*?a=(sendrecv|sendonly|recvonly|inactive))");
  for (std::size_t at = log.find("INVITE sip:"); at != std::string::npos; at = log.find("INVITE sip:", at + 1)) {
    const std::string message = log.substr(at, log.find("------", at) - at);
    std::smatch word;
    words.push_back(std::regex_search(message, word, audio) ? word[1].str() : "none");
  }
  return words;
}

// The far end's answer to a re-INVITE: the audio line inactive.
const std::string kReinviteOk =
    sendAnswer({.version = "[cseq]", .audio = "a=inactive\n"}) + R"(  <recv request="ACK"/>
)";

// A 200 to the INFO whose Via and CSeq were kept in `via` and `cseq`.
std::string okToKept(const std::string& via, const std::string& cseq) {
  return R"(  <send><![CDATA[
SIP/2.0 200 OK
Via:[$)" + via + R"(]
[last_From:]
[last_To:]
[last_Call-ID:]
CSeq:[$)" + cseq + R"(]
Content-Length: 0

]]></send>
)";
}

// A call that began without a device choice (it opened the defaults): the page's first choice
// re-offers the audio line with the word the page asked for, and the far end hears of the new
// devices. Any request the far end does not expect fails the scenario; a missing re-INVITE
// leaves the BYE unexpected.
TEST_F(CallRoad, TheFirstDeviceChoiceInACallReoffersTheAudioLine) {
  kst::testing::PulseAudioServer pulse;
  ASSERT_TRUE(pulse.waitReady());
  // The re-INVITE, the device report and the echo-control mode of the restarted sound device
  // leave together: all are read before any is answered (sipp cannot take a request while it
  // sends); the last is waited for a while only.
  const std::string keep = R"(    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" check_it="true" assign_to="$V"/>
      <ereg regexp=".*" search_in="hdr" header="CSeq:" check_it="true" assign_to="$C"/>
    </action>
)";
  const auto kept = [&](const char* via, const char* cseq) {
    return std::regex_replace(std::regex_replace(keep, std::regex("\\$V"), via), std::regex("\\$C"), cseq);
  };
  const std::string scenario = kAnswerAudioOnly + kTakeBothInfos + R"(  <recv request="INVITE">
)" + kept("invvia", "invcseq") + R"(  </recv>
  <recv request="INFO">
)" + kept("via1", "cseq1") + R"(  </recv>
  <recv request="INFO" timeout="3000" ontimeout="one">
)" + kept("via2", "cseq2") + R"(  </recv>
)" + okToKept("via2", "cseq2") + R"(  <label id="one"/>
)" + okToKept("via1", "cseq1") +
     sendAnswer({.via = "Via:[$invvia]", .cseq = "CSeq:[$invcseq]", .version = "2",
                 .audio = "a=sendrecv\n"}) +
     R"(  <recv request="ACK"/>
  <recv request="BYE"/>
)" + kOkToLast + R"(  <Reference variables="from,contact,invvia,invcseq,via1,cseq1,via2,cseq2"/>
)";
  start();
  ScratchDir dir("callroad-first-choice");
  const std::string messages = (dir / "messages.log").string();
  std::ofstream(dir / "scenario.xml") << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"far end\">\n"
                                      << scenario << "</scenario>\n";
  Process sipp({"sipp", "-sf", (dir / "scenario.xml").string(), "-t", "t1", "-i", "127.0.0.1", "-p", "5060", "-m", "1",
                "-nostdin", "-timeout", "30s", "-timeout_error", "-trace_msg", "-message_file", messages},
               dir);
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "sipp.out");
  manager->postMakeCall("me", "sip:room@127.0.0.1;transport=tcp", {}, false, "", "");
  ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << readAll(dir / "sipp.out");
  OnSipThread answered(sip, [&] { return settled(*manager); });
  ASSERT_TRUE(answered.waitDone());

  LocalMediaInfo choice;
  choice.Microphone = choice.MicrophoneID = "vsrc.monitor";
  choice.Speaker = choice.SpeakerID = "vsink";
  manager->postSelectAutomaticMic(choice);
  ASSERT_TRUE(waitFor(API_MSG_LOCAL_MEDIA_INFO));
  OnSipThread reoffered(sip, [&] { return settled(*manager); });
  ASSERT_TRUE(reoffered.waitDone()) << readAll(messages) << readAll(dir / "sipp.out");
  // The device report after the choice names the chosen microphone.
  for (int i = 0; i < 100 && readAll(messages).find("name='vsrc.monitor'") == std::string::npos; ++i) usleep(50000);
  manager->postClose();
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT));
  EXPECT_EQ(exitCode(sipp), 0) << readAll(dir / "sipp.out") << readAll(messages);
  EXPECT_EQ(offeredAudioDirections(readAll(messages)), (std::vector<std::string>{"sendrecv", "sendrecv"}));
  EXPECT_NE(readAll(messages).find("name='vsrc.monitor'"), std::string::npos) << readAll(messages);
}

// A far end that rings, answers the call only after a MESSAGE (naming a video bandwidth),
// then takes the client's two reports and a re-INVITE that leave together (sipp cannot take
// a request while it sends, so all three are read before any is answered), then two more
// re-INVITEs and the BYE: any other request fails the scenario.
const std::string kQueueScenario = R"(  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" check_it="true" assign_to="invvia"/>
      <ereg regexp=".*" search_in="hdr" header="CSeq:" check_it="true" assign_to="invcseq"/>
    </action>
  </recv>
  <send><![CDATA[
SIP/2.0 180 Ringing
[last_Via:]
[last_From:]
[last_To:];tag=[pid]far
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port];transport=tcp>
Content-Length: 0

]]></send>
  <recv request="MESSAGE"/>
)" + kOkToLast +
     sendAnswer({.via = "Via:[$invvia]", .cseq = "CSeq:[$invcseq]", .audio = "a=sendrecv\n",
                 .camera = "b=TIAS:300000\n"}) +
     R"(  <recv request="ACK"/>
  <recv request="INFO">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" check_it="true" assign_to="via1"/>
      <ereg regexp=".*" search_in="hdr" header="CSeq:" check_it="true" assign_to="cseq1"/>
    </action>
  </recv>
  <recv request="INFO">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" check_it="true" assign_to="via2"/>
      <ereg regexp=".*" search_in="hdr" header="CSeq:" check_it="true" assign_to="cseq2"/>
    </action>
  </recv>
  <recv request="INVITE"/>
)" + okToKept("via1", "cseq1") + okToKept("via2", "cseq2") + kReinviteOk + R"(  <recv request="INVITE"/>
)" + kReinviteOk + R"(  <recv request="INVITE"/>
)" + kReinviteOk + R"(  <recv request="BYE"/>
)" + kOkToLast + R"(  <Reference variables="invvia,invcseq"/>
)";

// Re-INVITEs with changes: one asked for before the call is confirmed fails and waits in the
// queue until the call's media are up; one asked for while another offer is out waits too,
// and a later direction for the same media replaces it, so the far end never sees it.
TEST_F(CallRoad, ReinvitesThatCannotGoOutWaitAndTheLaterDirectionReplacesTheQueuedOne) {
  ScratchDir dir("callroad-invite-queue");
  start();
  const std::string messages = (dir / "messages.log").string();
  std::ofstream(dir / "scenario.xml") << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"far end\">\n"
                                      << kQueueScenario << "</scenario>\n";
  Process sipp({"sipp", "-sf", (dir / "scenario.xml").string(), "-t", "t1", "-i", "127.0.0.1", "-p", "5060", "-m", "1",
                "-nostdin", "-timeout", "30s", "-timeout_error", "-trace_msg", "-message_file", messages, "-trace_err",
                "-error_file", (dir / "errors.log").string()},
               dir);
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "sipp.out");
  // The queue's log lines are level 4.
  manager->postSetPJLogLevel(4);
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  struct Reset {
    ~Reset() { talk_base::testing::resetLogging(); }
  } reset;
  auto audio = [](const char* word) { return std::vector<SdpMediaChange>{{"audio", word, "", 0, true}}; };
  manager->postMakeCall("me", "sip:room@127.0.0.1;transport=tcp", {}, false, "", "");

  // Ringing: the re-INVITE fails (nothing is negotiated yet) and is queued; the MESSAGE tells
  // the far end to answer.
  bool earlySent = true;
  std::size_t earlyQueued = 0;
  OnSipThread early(sip, [&] {
    pjsua_call_info info;
    if (manager->callId() == -1 || pjsua_call_get_info(manager->callId(), &info) != PJ_SUCCESS ||
        info.state != PJSIP_INV_STATE_EARLY)
      return false;
    earlySent = manager->reinviteWithChanges(manager->callId(), true, audio("recvonly"), kCodecTagUndefined);
    earlyQueued = manager->queuedInvites();
    pjsua_call_send_request(manager->callId(), "MESSAGE", nullptr);
    return true;
  });
  ASSERT_TRUE(early.waitDone()) << captured->take();
  EXPECT_FALSE(earlySent);
  EXPECT_EQ(earlyQueued, 1u);

  // Once the queued one went and was answered: the first goes out, the second waits for it,
  // the third replaces the second in the queue.
  bool sent[3] = {};
  std::size_t queued[3] = {};
  std::uint32_t maxRate = 0;
  OnSipThread three(sip, [&] {
    if (!settled(*manager)) return false;
    maxRate = manager->maxSendRate();
    const char* words[3] = {"sendonly", "inactive", "sendrecv"};
    for (int i = 0; i < 3; ++i) {
      sent[i] = manager->reinviteWithChanges(manager->callId(), true, audio(words[i]), kCodecTagUndefined);
      queued[i] = manager->queuedInvites();
    }
    return true;
  });
  ASSERT_TRUE(three.waitDone()) << readAll(dir / "sipp.out") << readAll(dir / "errors.log");
  EXPECT_TRUE(sent[0]);
  EXPECT_FALSE(sent[1]);
  EXPECT_FALSE(sent[2]);
  EXPECT_EQ(queued[1], 1u);
  EXPECT_EQ(queued[2], 1u);
  // The answer's video bandwidth capped the send rate once the call's media were up.
  EXPECT_EQ(maxRate, 300000u);
  OnSipThread drained(sip, [&] { return settled(*manager); });
  ASSERT_TRUE(drained.waitDone()) << readAll(dir / "sipp.out") << readAll(dir / "errors.log");
  const std::string queueLog = captured->take();
  EXPECT_NE(queueLog.find("Pushing failed invite into queue."), std::string::npos) << queueLog;
  EXPECT_NE(queueLog.find("Clreaing audio sendrecv from invite queue"), std::string::npos) << queueLog;
  // The ones behind the pending re-INVITE could not be made; none failed on the wire.
  EXPECT_NE(queueLog.find("Unable to create re-INVITE"), std::string::npos) << queueLog;
  EXPECT_EQ(queueLog.find("Unable to send re-INVITE"), std::string::npos) << queueLog;

  manager->postClose();
  DisconnectParam end;
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT, &end));
  EXPECT_EQ(end.statusCode, 200);
  EXPECT_EQ(exitCode(sipp), 0) << readAll(dir / "sipp.out");
  const std::string log = readAll(messages);
  EXPECT_EQ(offeredAudioDirections(log), (std::vector<std::string>{"sendrecv", "recvonly", "sendonly", "sendrecv"}))
      << log;
  // Each ACK names its INVITE's CSeq number, also the first, after the MESSAGE of the early
  // dialog took the next number.
  auto numbers = [&](const char* method) {
    std::vector<std::string> out;
    const std::regex cseq(std::string(R"(\nCSeq: *(\d+) )") + method + "\r?\n");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), cseq); it != std::sregex_iterator(); ++it)
      if (std::find(out.begin(), out.end(), (*it)[1].str()) == out.end()) out.push_back((*it)[1].str());
    return out;
  };
  EXPECT_EQ(numbers("ACK"), numbers("INVITE")) << log;
}

// The media sections of a logged SDP body (up to the log's closing ">"), each from its "m="
// line on; the port of a line is left out, since a line the far end refused is offered again
// with port 0.
std::vector<std::string> mediaSections(const std::string& body) {
  std::vector<std::string> sections;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line) && line.rfind(">", 0) != 0;) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      sections.emplace_back();
      line = std::regex_replace(line, std::regex(R"(^(m=\w+) \d+)"), "$1");
    }
    if (!sections.empty()) sections.back() += line + "\n";
  }
  return sections;
}

// On a confirmed call a direction request re-offers only the lines whose word changed, and the
// words the call has already send nothing.
TEST_F(CallRoad, DirectionChangesReofferOnlyTheChangedLines) {
  start();
  ScratchDir dir("callroad-directions");
  const int bobPort = 5070;
  writeBaresipConfig(dir / "bob", bobPort);
  writeKamailioConfig(dir, "sip:127.0.0.1:" + std::to_string(bobPort) + ";transport=tcp");
  Process baresip({"baresip", "-4", "-f", (dir / "bob").string()}, dir);
  Process kamailio = startKamailio(dir);
  ASSERT_TRUE(waitListening(bobPort)) << readAll(dir / "baresip.out");
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "kamailio.out");
  auto invites = [&] { return kamailioInvites(dir); };
  auto settledWith = [&](std::size_t count) {
    for (int i = 0; i < 200; ++i) {
      bool done = false;
      OnSipThread check(sip, [&] {
        done = settled(*manager);
        return true;
      });
      if (check.waitDone() && done && invites().size() >= count) return true;
      usleep(50000);
    }
    return false;
  };
  manager->postMakeCall("Alice", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
  ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << readAll(dir / "kamailio.out");
  ASSERT_TRUE(settledWith(1)) << readAll(dir / "kamailio.out");
  const std::size_t before = invites().size();

  // The call's own words: nothing goes out. Then the microphone off: audio receive-only.
  const SipManager::DirectionWords words = manager->directions();
  ASSERT_TRUE(manager->post(MSG_CALL_MEDIA_DIRECTION,
                            MediaStreamsDirection{sends(words.audio), receives(words.audio), sends(words.video),
                                                  receives(words.video), words.content == "inactive"}));
  ASSERT_TRUE(manager->postCallMediaDirection(false));
  ASSERT_TRUE(settledWith(before + 1)) << readAll(dir / "kamailio.out");
  std::vector<std::string> bodies = invites();
  ASSERT_EQ(bodies.size(), before + 1) << readAll(dir / "kamailio.out");
  std::vector<std::string> old = mediaSections(bodies[before - 1]), now = mediaSections(bodies[before]);
  ASSERT_EQ(now.size(), old.size()) << bodies[before];
  ASSERT_FALSE(now.empty());
  EXPECT_NE(now[0].find("a=recvonly"), std::string::npos) << now[0];
  EXPECT_EQ(now[0].find("a=sendrecv"), std::string::npos) << now[0];
  for (std::size_t i = 1; i < now.size(); ++i) EXPECT_EQ(now[i], old[i]) << i;
  EXPECT_EQ(manager->audioDirection(), "recvonly");

  // The microphone on again: back to both ways, and only the audio line changes once more.
  ASSERT_TRUE(manager->postCallMediaDirection(true));
  ASSERT_TRUE(settledWith(before + 2)) << readAll(dir / "kamailio.out");
  bodies = invites();
  ASSERT_EQ(bodies.size(), before + 2);
  old = now;
  now = mediaSections(bodies.back());
  ASSERT_EQ(now.size(), old.size());
  EXPECT_NE(now[0].find("a=sendrecv"), std::string::npos) << now[0];
  for (std::size_t i = 1; i < now.size(); ++i) EXPECT_EQ(now[i], old[i]) << i;

  manager->postClose();
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT));
}

// At stack log level 5 the in-dialog OPTIONS keep-alive reaches the plug-in's log whole, in
// the transport's lines: the sender column, no time stamp of the stack's own, the full text.
TEST_F(CallRoad, LevelFiveLogsTheKeepAliveOptionsWhole) {
  ScratchDir dir("callroad-options-log");
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  struct Reset {
    ~Reset() { talk_base::testing::resetLogging(); }
  } reset;
  start();
  ASSERT_TRUE(manager->postSetPJLogLevel(5));
  // Later reports and keep-alives, however many, are answered until the BYE.
  Process sipp = startSipp(dir, kAnswerAudioOnly + kTakeBothInfos + R"(  <label id="more"/>
  <recv request="INFO" optional="true" next="answer"/>
  <recv request="OPTIONS" optional="true" next="answer"/>
  <recv request="BYE"/>
)" + kOkToLast + R"(  <nop next="done"/>
  <label id="answer"/>
)" + kOkToLast + R"(  <nop next="more"/>
  <label id="done"/>
  <Reference variables="from,contact"/>
)",
                           "90s");  // the keep-alive comes ten seconds into the call
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "sipp.out");
  manager->postMakeCall("me", "sip:room@127.0.0.1;transport=tcp", {}, false, "", "");
  ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << readAll(dir / "sipp.out");
  // The keep-alive leaves ten seconds into the call.
  std::string log;
  const std::regex whole(R"(([^\n]*)sip_transport\.c +TX \d+ bytes Request msg OPTIONS/cseq=\d+ [^\n]*:\nOPTIONS sip:[^\n]+\n(?:[^\n]*\n)*?CSeq: \d+ OPTIONS\r?\n(?:[^\n]*\n)*?--end msg--)");
  for (int i = 0; i < 800 && !std::regex_search(log, whole); ++i) {
    usleep(50000);
    log += captured->take();
  }
  std::smatch found;
  ASSERT_TRUE(std::regex_search(log, found, whole)) << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  // The stack's line starts with its sender column, right after the plug-in log's own prefix:
  // no clock of the stack's decoration.
  EXPECT_TRUE(std::regex_search(found[1].str(), std::regex(R"(^\[[^\]]*\] INFO\([^)]*\): $)"))) << found[0];
  manager->postClose();
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT));
  EXPECT_EQ(exitCode(sipp), 0) << readAll(dir / "sipp.out");
}

// A destination with a control character never reaches the wire: the page hears "Invalid URL".
TEST_F(CallRoad, DestinationWithAControlCharacterFailsAtThePage) {
  start();
  using namespace std::string_literals;
  for (const std::string& uri : {"sip:room@127.0.0.1\0;transport=tcp"s, "sip:room\r\nX: y@127.0.0.1;transport=tcp"s}) {
    manager->postMakeCall("me", uri, {}, false, "", "");
    msg_call_status status{-1, -1};
    ASSERT_TRUE(waitFor(API_MSG_CALL_STATUS, &status));
    EXPECT_EQ(status.status, 12);
  }
}

// Two call managers of one process, as two meeting pages: the first holds the stack and its
// call. The second's call is refused where its page sees it ("Call to server failed") and
// nothing of it goes out; its close leaves the first's call up; the first's close ends it.
TEST_F(CallRoad, ASecondCallManagerNeitherTakesNorEndsTheFirstsCall) {
  start();
  ScratchDir dir("callroad-two-managers");
  const int bobPort = 5070;
  writeBaresipConfig(dir / "bob", bobPort);
  writeKamailioConfig(dir, "sip:127.0.0.1:" + std::to_string(bobPort) + ";transport=tcp");
  Process baresip({"baresip", "-4", "-f", (dir / "bob").string()}, dir);
  Process kamailio = startKamailio(dir);
  ASSERT_TRUE(waitListening(bobPort)) << readAll(dir / "baresip.out");
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "kamailio.out");
  manager->postMakeCall("Alice", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
  msg_call_status status{-1, -1};
  ASSERT_TRUE(waitFor(API_MSG_CALL_STATUS, &status)) << readAll(dir / "kamailio.out");
  ASSERT_EQ(status.status, 0);
  ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << readAll(dir / "baresip.out");

  {
    talk_base::Thread secondSip, secondQueue;
    Results secondResults;
    auto second = std::make_unique<tamberSipManager>(&secondSip, &secondResults, &secondQueue, SipManagerSettings{});
    ASSERT_TRUE(secondSip.Start());
    second->postMakeCall("Mallory", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
    std::optional<msg_call_status> refused;
    for (int waited = 0; waited < 15000 && !refused; waited += 50) {
      talk_base::Message msg;
      if (!secondQueue.Get(&msg, 50, false)) continue;
      std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
      if (msg.message_id != API_MSG_CALL_STATUS) continue;
      if (auto* typed = dynamic_cast<talk_base::TypedMessageData<msg_call_status>*>(payload.get())) refused = typed->data();
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 20);
    second->postClose();
    second->postExitSipUA();
    secondSip.Join();
    second.reset();
    talk_base::Message msg;
    while (secondQueue.Get(&msg, 0, false)) delete msg.pdata;
  }

  // The first call is still up: muting the microphone re-offers it receive-only.
  auto logged = [&](const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (readAll(dir / "kamailio.out").find(text) != std::string::npos) return true;
      usleep(50000);
    }
    return false;
  };
  manager->postCallMediaDirection(false);
  // The first call's INVITE and its re-INVITE (the content line receives in both, so the
  // re-INVITE is told by its number): none from the second manager.
  const std::regex invite("REQ INVITE");
  auto invites = [&] {
    const std::string log = readAll(dir / "kamailio.out");
    return std::distance(std::sregex_iterator(log.begin(), log.end(), invite), std::sregex_iterator());
  };
  for (int i = 0; i < 100 && invites() < 2; ++i) usleep(50000);
  EXPECT_EQ(invites(), 2) << readAll(dir / "kamailio.out");
  EXPECT_EQ(readAll(dir / "kamailio.out").find("REQ BYE"), std::string::npos);

  manager->postClose();
  DisconnectParam end;
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT, &end));
  EXPECT_EQ(end.statusCode, 200);
  EXPECT_TRUE(logged("REQ BYE")) << readAll(dir / "kamailio.out");
}

// A second call asked of a call manager whose call is up is refused; the first call stays the
// call manager's and the close ends it with a BYE.
TEST_F(CallRoad, ASecondCallWhileTheFirstIsUpIsRefusedAndTheCloseByesTheFirst) {
  start();
  ScratchDir dir("callroad-second-call");
  const int bobPort = 5070;
  writeBaresipConfig(dir / "bob", bobPort);
  writeKamailioConfig(dir, "sip:127.0.0.1:" + std::to_string(bobPort) + ";transport=tcp");
  Process baresip({"baresip", "-4", "-f", (dir / "bob").string()}, dir);
  Process kamailio = startKamailio(dir);
  ASSERT_TRUE(waitListening(bobPort)) << readAll(dir / "baresip.out");
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "kamailio.out");
  manager->postMakeCall("Alice", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
  msg_call_status status{-1, -1};
  ASSERT_TRUE(waitFor(API_MSG_CALL_STATUS, &status)) << readAll(dir / "kamailio.out");
  ASSERT_EQ(status.status, 0);
  ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << readAll(dir / "baresip.out");

  manager->postMakeCall("Alice", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
  msg_call_status refused{-1, -1};
  ASSERT_TRUE(waitFor(API_MSG_CALL_STATUS, &refused));
  EXPECT_EQ(refused.status, 20);

  manager->postClose();
  DisconnectParam end;
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT, &end));
  EXPECT_EQ(end.statusCode, 200);
  auto count = [&](const std::string& text) {
    const std::string log = readAll(dir / "kamailio.out");
    std::size_t n = 0;
    for (std::size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 100 && count("REQ BYE") == 0; ++i) usleep(50000);
  EXPECT_EQ(count("REQ INVITE"), 1u) << readAll(dir / "kamailio.out");
  EXPECT_EQ(count("REQ BYE"), 1u) << readAll(dir / "kamailio.out");
}

// A far end that answers every INVITE with 480 and takes the ACK.
constexpr const char* kAnswer480Scenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="unavailable">
  <recv request="INVITE"/>
  <send><![CDATA[
SIP/2.0 480 Temporarily Unavailable
[last_Via:]
[last_From:]
[last_To:];tag=[pid]far
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <recv request="ACK"/>
</scenario>
)";

// TURN records of priorities 3, 3 and 1, each on a relay of its own with its own range of relay
// ports, so that every relayed candidate of an INVITE names the record it came from; a far end
// answers each INVITE 480. With both partner features the call is placed four times, one
// priority lower each time: the two priority-3 relays, none, the priority-1 relay, none; without
// them it is placed once, over all three. Only the last failure reaches the page.
TEST_F(CallRoad, A480IsPlacedAgainOnePriorityLowerUntilNoneIsLeft) {
  struct Record {
    const char* user;
    std::uint16_t priority;
    int port, minPort;
  };
  const Record records[] = {{"first3", 3, 3478, 49160}, {"second3", 3, 3480, 49200}, {"only1", 1, 3482, 49240}};
  using Users = std::set<std::string>;
  struct Case {
    const char* what;
    std::vector<std::string> features;
    std::vector<Users> attempts;  // the records each INVITE's relayed candidates come from
    std::uint16_t priorityAfter;
  };
  const Case cases[] = {
      {"by priority", {"enable_partner_media_routing", "force_partner_turn_server"},
       {{"first3", "second3"}, {}, {"only1"}, {}},
       0},
      {"one partner feature", {"enable_partner_media_routing"}, {{"first3", "second3", "only1"}}, 3},
      {"no partner feature", {}, {{"first3", "second3", "only1"}}, 3},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    ScratchDir dir("callroad-480");
    std::vector<std::unique_ptr<natpeers::Coturn>> relays;
    std::vector<TurnServerInfo> list;
    for (const Record& r : records) {
      natpeers::CoturnConfig config;
      config.port = r.port;
      config.tlsPort = 0;
      config.minPort = r.minPort;
      config.maxPort = r.minPort + 39;
      config.user = r.user;
      relays.push_back(std::make_unique<natpeers::Coturn>(dir.path() / r.user, config));
      ASSERT_TRUE(relays.back()->ready()) << relays.back()->log();
      TurnServerInfo t;
      t.address = "127.0.0.1";
      t.protocol = "udp";
      t.port = r.port;
      t.username = r.user;
      t.password = "secret";
      t.priority = r.priority;
      list.push_back(t);
    }
    std::ofstream(dir / "scenario.xml") << kAnswer480Scenario;
    const std::string messages = (dir / "messages.log").string();
    Process sipp({"sipp", "-sf", (dir / "scenario.xml").string(), "-t", "t1", "-i", "127.0.0.1", "-p", "5060", "-m",
                  std::to_string(c.attempts.size()), "-nostdin", "-timeout", "60s", "-timeout_error", "-trace_msg",
                  "-message_file", messages},
                 dir);
    ASSERT_TRUE(waitListening(5060)) << readAll(dir / "sipp.out");
    manager->meetingFeatures = c.features;
    manager->postMakeCall("me", "sip:room@127.0.0.1;transport=tcp", list, false, "", "");
    DisconnectParam end;
    ASSERT_TRUE(waitFor(API_MSG_DISCONNECT, &end, 60000)) << readAll(dir / "sipp.out");
    EXPECT_EQ(end.statusCode, 480) << end.reason;
    // sipp leaves with 0 only after its last call.
    EXPECT_EQ(exitCode(sipp), 0) << readAll(dir / "sipp.out");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), API_MSG_DISCONNECT), 1);
    EXPECT_EQ(manager->currentTurnPriority(), c.priorityAfter);

    // Each INVITE's relayed candidates, by the record whose port range holds them.
    const std::string log = readAll(messages);
    std::vector<Users> attempts;
    std::map<std::string, std::set<std::string>> advertised;  // relay ports by user
    const std::regex relayed(R"(a=candidate:\S+ \d+ UDP \d+ [0-9.]+ (\d+) typ relay)");
    for (std::size_t at = log.find("INVITE sip:"); at != std::string::npos;) {
      const std::size_t next = log.find("INVITE sip:", at + 1);
      const std::string invite = log.substr(at, next == std::string::npos ? std::string::npos : next - at);
      Users users;
      for (std::sregex_iterator it(invite.begin(), invite.end(), relayed), none; it != none; ++it) {
        const int port = std::stoi((*it)[1]);
        for (const Record& r : records) {
          if (port >= r.minPort && port < r.minPort + 40) {
            users.insert(r.user);
            advertised[r.user].insert((*it)[1]);
          }
        }
      }
      attempts.push_back(users);
      at = next;
    }
    EXPECT_EQ(attempts, c.attempts) << log;
    // Each relay allocated exactly the addresses the INVITEs carry: none outside the attempts
    // that use it (a repeated request gets no second address).
    const std::regex allocated(R"(Local relay addr: [0-9.]+:(\d+))");
    for (std::size_t i = 0; i < std::size(records); ++i) {
      const std::string relayLog = relays[i]->log();
      std::set<std::string> ports;
      for (std::sregex_iterator it(relayLog.begin(), relayLog.end(), allocated), none; it != none; ++it)
        ports.insert((*it)[1]);
      EXPECT_EQ(ports, advertised[records[i].user]) << records[i].user << "\n" << relayLog;
    }
  }
}

// A relay record for the TURN list of a call.
TurnServerInfo relayRecord(const std::string& protocol, int port, const std::string& user = "alice") {
  TurnServerInfo relay;
  relay.address = "127.0.0.1";
  relay.protocol = protocol;
  relay.port = port;
  relay.username = user;
  relay.password = "secret";
  relay.hostname = "localhost";
  return relay;
}

// The SDP of the first INVITE in sipp's message log.
std::string inviteBody(const std::string& log) {
  const std::size_t invite = log.find("INVITE sip:");
  if (invite == std::string::npos) return {};
  const std::size_t bodyAt = log.find("v=0", invite);
  if (bodyAt == std::string::npos) return {};
  return log.substr(bodyAt, log.find("----", bodyAt) - bodyAt);
}

// Every media line of `body` that is in use names the relay kind and its own transport
// address, and asks for a relayed path; the session asks for delay-based bandwidth management
// of video when `bwmgr` and a video line is there.
void expectRelayLines(const std::string& body, const std::string& kind, bool bwmgr) {
  std::vector<std::string> sections;
  for (std::size_t at = body.find("m="); at != std::string::npos;) {
    const std::size_t next = body.find("m=", at + 2);
    sections.push_back(body.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_FALSE(sections.empty()) << body;
  bool video = false;
  const std::regex line(R"(m=(\w+) (\d+) )"), conn(R"(c=IN IP4 ([0-9.]+))");
  for (const std::string& m : sections) {
    std::smatch media, address;
    ASSERT_TRUE(std::regex_search(m, media, line)) << m;
    video = video || media[1] == "video";
    if (media[2] == "0") continue;
    ASSERT_TRUE(std::regex_search(m, address, conn)) << m;
    EXPECT_TRUE(std::regex_search(m, std::regex("a=X-relay:" + kind + "\\s"))) << m;
    EXPECT_NE(m.find("a=X-relay-server:" + address[1].str() + ":" + media[2].str()), std::string::npos) << m;
    EXPECT_NE(m.find("a=X-force-relay"), std::string::npos) << m;
  }
  const std::string session = body.substr(0, body.find("m="));
  EXPECT_EQ(session.find("a=x-bwmgr:delay") != std::string::npos, bwmgr && video) << body;
}

// Places a relay-only call over `relay` (its destination with `uriParams`) to sipp on 5060,
// which answers 480; answers the body of the INVITE sipp read.
std::string CallRoad::relayOnlyInvite(const ScratchDir& dir, const TurnServerInfo& relay, const std::string& uriParams,
                                      const std::string& proxyCredentials) {
  std::ofstream(dir / "scenario.xml") << kAnswer480Scenario;
  const std::string messages = (dir / "messages.log").string();
  Process sipp({"sipp", "-sf", (dir / "scenario.xml").string(), "-t", "t1", "-i", "127.0.0.1", "-p", "5060", "-m", "1",
                "-nostdin", "-timeout", "30s", "-timeout_error", "-trace_msg", "-message_file", messages},
               dir);
  EXPECT_TRUE(waitListening(5060)) << readAll(dir / "sipp.out");
  manager->postMakeCall("me", "sip:room@127.0.0.1;transport=tcp" + uriParams, {relay}, true, "", proxyCredentials);
  DisconnectParam end;
  EXPECT_TRUE(waitFor(API_MSG_DISCONNECT, &end, 30000)) << readAll(dir / "sipp.out");
  EXPECT_EQ(exitCode(sipp), 0) << readAll(dir / "sipp.out");
  return inviteBody(readAll(messages));
}

// A relay-only call over a UDP relay: every media line of the INVITE names the relay's
// transport and its own transport address, and the session asks for delay-based bandwidth
// management of video; without a delay-based feature no send-time extension is offered.
TEST_F(CallRoad, InviteNamesTheUdpRelayOfEachMedia) {
  ScratchDir dir("callroad-relay-udp");
  natpeers::CoturnConfig turnConfig;
  turnConfig.tlsPort = 0;
  natpeers::Coturn turn(dir.path() / "turn", turnConfig);
  ASSERT_TRUE(turn.ready()) << turn.log();
  start();
  const std::string body = relayOnlyInvite(dir, relayRecord("udp", 3478));
  ASSERT_FALSE(body.empty());
  expectRelayLines(body, "udp", true);
  EXPECT_EQ(body.find("a=extmap"), std::string::npos) << body;
}

// The users coturn allocated for, in its log's order.
std::vector<std::string> allocatedUsers(const std::string& log) {
  std::vector<std::string> users;
  const std::regex allocated("user <([a-z0-9]+)>: incoming packet ALLOCATE processed, success");
  for (std::sregex_iterator it(log.begin(), log.end(), allocated), none; it != none; ++it) users.push_back((*it)[1]);
  return users;
}

// Ten records, the first with the protocol "UDP": that one is refused by name, and of the
// other nine only the first eight reach the relay.
TEST_F(CallRoad, OnlyTheFirstEightValidRecordsReachTheRelay) {
  ScratchDir dir("callroad-nine");
  natpeers::CoturnConfig turnConfig;
  turnConfig.tlsPort = 0;
  turnConfig.maxPort = 49400;  // eight relays for every component of every line
  std::vector<TurnServerInfo> records = {relayRecord("UDP", 3478, "upper")};
  turnConfig.extra.push_back("user=upper:secret");
  for (int i = 1; i <= 9; ++i) {
    const std::string user = "user" + std::to_string(i);
    turnConfig.extra.push_back("user=" + user + ":secret");
    records.push_back(relayRecord("udp", 3478, user));
  }
  natpeers::Coturn turn(dir.path() / "turn", turnConfig);
  ASSERT_TRUE(turn.ready()) << turn.log();
  start();
  std::ofstream(dir / "scenario.xml") << kAnswer480Scenario;
  Process sipp({"sipp", "-sf", (dir / "scenario.xml").string(), "-t", "t1", "-i", "127.0.0.1", "-p", "5060", "-m", "1",
                "-nostdin", "-timeout", "30s", "-timeout_error"},
               dir);
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "sipp.out");
  manager->postMakeCall("me", "sip:room@127.0.0.1;transport=tcp", records, true, "", "");
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT, static_cast<DisconnectParam*>(nullptr), 30000)) << readAll(dir / "sipp.out");
  EXPECT_EQ(exitCode(sipp), 0) << readAll(dir / "sipp.out");
  const std::vector<std::string> users = allocatedUsers(turn.log());
  const std::set<std::string> distinct(users.begin(), users.end());
  std::set<std::string> expected;
  for (int i = 1; i <= 8; ++i) expected.insert("user" + std::to_string(i));
  EXPECT_EQ(distinct, expected) << turn.log();
}

// A TCP relay (behind the pseudo-TLS front end) is a stream path: "tcp", and no delay-based
// bandwidth management unless "tcp_bandwidth" asks for it; a delay-based feature offers the
// send-time extension for the session.
void CallRoad::tcpRelayCall(bool tcpBandwidth) {
  ScratchDir dir(tcpBandwidth ? "callroad-relay-tcp-bw" : "callroad-relay-tcp");
  natpeers::CoturnConfig turnConfig;
  turnConfig.tlsPort = 0;
  natpeers::Coturn turn(dir.path() / "turn", turnConfig);
  ASSERT_TRUE(turn.ready()) << turn.log();
  natpeers::PtlsShim shim(dir.path(), 3479, 3478);
  ASSERT_TRUE(shim.ready()) << shim.log();
  start();
  manager->meetingFeatures = {"vi_bwmgr2"};
  if (tcpBandwidth) manager->meetingFeatures.set("tcp_bandwidth");
  const std::string body = relayOnlyInvite(dir, relayRecord("tcp", 3479));
  ASSERT_FALSE(body.empty()) << turn.log();
  expectRelayLines(body, "tcp", tcpBandwidth);
  const std::string session = body.substr(0, body.find("m="));
  EXPECT_NE(session.find(std::string("a=extmap:1 ") + SipManager::kAbsSendTimeUri), std::string::npos) << body;
}

TEST_F(CallRoad, InviteNamesTheTcpRelay) { tcpRelayCall(false); }
TEST_F(CallRoad, InviteNamesTheTcpRelayWithTcpBandwidth) { tcpRelayCall(true); }

// A TCP relay on 443 reached through the destination's HTTP proxy: "tcpproxy".
TEST_F(CallRoad, InviteNamesTheTcpRelayThroughTheProxy) {
  ScratchDir dir("callroad-relay-tcpproxy");
  natpeers::CoturnConfig turnConfig;
  turnConfig.tlsPort = 0;
  natpeers::Coturn turn(dir.path() / "turn", turnConfig);
  ASSERT_TRUE(turn.ready()) << turn.log();
  natpeers::PtlsShim shim(dir.path(), 443, 3478);
  ASSERT_TRUE(shim.ready()) << shim.log();
  natpeers::Tinyproxy proxy(dir.path() / "tiny", 3128, {443});
  ASSERT_TRUE(proxy.ready());
  start();
  const std::string body = relayOnlyInvite(dir, relayRecord("tcp", 443), ";httpproxy=127.0.0.1:3128");
  ASSERT_FALSE(body.empty()) << turn.log();
  expectRelayLines(body, "tcpproxy", false);
  EXPECT_NE(readAll(dir / "tiny" / "tinyproxy.log").find("CONNECT 127.0.0.1:443"), std::string::npos)
      << readAll(dir / "tiny" / "tinyproxy.log");
}

// Trusts the relay's own certificate for the life of the object.
struct TrustedCertificate {
  explicit TrustedCertificate(const std::filesystem::path& pem) {
    if (const char* was = std::getenv("SSL_CERT_FILE")) previous = was;
    setenv("SSL_CERT_FILE", pem.c_str(), 1);
  }
  ~TrustedCertificate() { previous ? setenv("SSL_CERT_FILE", previous->c_str(), 1) : unsetenv("SSL_CERT_FILE"); }
  std::optional<std::string> previous;
};

// With "enable_turn_tls2" a TCP record is a TLS relay: on 5349 directly ("tls"), on 443
// through the NTLM proxy with the call's proxy credentials ("tlsproxy").
TEST_F(CallRoad, InviteNamesTheTlsRelay) {
  ScratchDir dir("callroad-relay-tls");
  natpeers::Coturn turn(dir.path() / "turn");
  ASSERT_TRUE(turn.ready()) << turn.log();
  TrustedCertificate trust(dir.path() / "turn" / "cert.pem");
  start();
  manager->meetingFeatures = {"enable_turn_tls2"};
  const std::string body = relayOnlyInvite(dir, relayRecord("tcp", 5349));
  ASSERT_FALSE(body.empty()) << turn.log();
  expectRelayLines(body, "tls", false);
}

TEST_F(CallRoad, InviteNamesTheTlsRelayThroughTheNtlmProxy) {
  ScratchDir dir("callroad-relay-tlsproxy");
  natpeers::CoturnConfig turnConfig;
  turnConfig.tlsPort = 443;
  natpeers::Coturn turn(dir.path() / "turn", turnConfig);
  ASSERT_TRUE(turn.ready()) << turn.log();
  TrustedCertificate trust(dir.path() / "turn" / "cert.pem");
  natpeers::NtlmProxy proxy(dir.path(), 3129, "carol", "proxypw");
  ASSERT_TRUE(proxy.ready()) << proxy.log();
  start();
  manager->meetingFeatures = {"enable_turn_tls2"};
  const std::string body =
      relayOnlyInvite(dir, relayRecord("tcp", 443), ";httpproxy=127.0.0.1:3129", "carol:proxypw");
  ASSERT_FALSE(body.empty()) << turn.log() << proxy.log();
  expectRelayLines(body, "tlsproxy", false);
}

// A whole relay-only call over the TLS relay to baresip (ICE): ICE completes through the relay
// (baresip's checks pick our relayed candidate), the re-offer that follows still names "tls"
// on its lines, and our microphone's RTP reaches baresip (its "RTP established" event), which
// the relay-only call can only have sent through the relay.
TEST_F(CallRoad, WholeCallOverTheTlsRelayToBaresip) {
  kst::testing::PulseAudioServer pulse;
  ASSERT_TRUE(pulse.waitReady());
  auto microphone = pulse.keepSourceRunning();
  ScratchDir dir("callroad-tls-relay-call");
  // The relay and baresip's media on the namespace's host address, as on a network.
  natpeers::CoturnConfig turnConfig;
  turnConfig.ip = kHostAddress;
  natpeers::Coturn turn(dir.path() / "turn", turnConfig);
  ASSERT_TRUE(turn.ready()) << turn.log();
  TrustedCertificate trust(dir.path() / "turn" / "cert.pem");
  const int bobPort = 5070;
  const int ctrlPort = 4444;
  writeBaresipConfig(dir / "bob", bobPort, true, ctrlPort);
  writeKamailioConfig(dir, "sip:127.0.0.1:" + std::to_string(bobPort) + ";transport=tcp");
  Process baresip({"baresip", "-4", "-f", (dir / "bob").string()}, dir);
  Process kamailio = startKamailio(dir);
  ASSERT_TRUE(waitListening(bobPort)) << readAll(dir / "baresip.out");
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "kamailio.out");
  BaresipEvents events(ctrlPort);
  ASSERT_TRUE(events.connected()) << readAll(dir / "baresip.out");
  start();
  manager->meetingFeatures = {"enable_turn_tls2"};
  TurnServerInfo relay = relayRecord("tcp", 5349);
  relay.address = kHostAddress;
  manager->postMakeCall("Alice", "sip:bob@127.0.0.1:5061;transport=TLS", {relay}, true, "", "");
  ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << readAll(dir / "baresip.out") << turn.log();
  // The INVITE bodies as kamailio logged them.
  auto invites = [&] {
    std::vector<std::string> bodies;
    const std::string log = readAll(dir / "kamailio.out");
    const std::regex invite(R"(REQ INVITE [^\n]*BODY=<([^>]*)>)");
    for (std::sregex_iterator it(log.begin(), log.end(), invite), none; it != none; ++it) bodies.push_back((*it)[1]);
    return bodies;
  };
  for (int i = 0; i < 400 && invites().size() < 2; ++i) usleep(50000);
  const std::vector<std::string> bodies = invites();
  ASSERT_GE(bodies.size(), 2u) << readAll(dir / "baresip.out") << turn.log();
  for (const std::string& body : bodies) {
    EXPECT_NE(body.find("a=X-relay:tls"), std::string::npos) << body;
    EXPECT_EQ(body.find("a=X-relay:udp"), std::string::npos) << body;
  }
  EXPECT_NE(bodies[1].find("a=remote-candidates:"), std::string::npos) << bodies[1];
  // baresip's checks chose our relayed audio candidate.
  std::smatch relayed;
  ASSERT_TRUE(std::regex_search(bodies[0], relayed, std::regex(R"(a=candidate:\S+ 1 UDP \d+ ([0-9.]+) (\d+) typ relay)")))
      << bodies[0];
  const std::string connected = "mnat 'ice' connected: raddr " + relayed[1].str() + ":" + relayed[2].str();
  for (int i = 0; i < 400 && readAll(dir / "baresip.out").find(connected) == std::string::npos; ++i) usleep(50000);
  EXPECT_NE(readAll(dir / "baresip.out").find(connected), std::string::npos) << readAll(dir / "baresip.out");
  EXPECT_TRUE(events.waitFor("CALL_RTPESTAB")) << events.text() << readAll(dir / "baresip.out") << turn.log();
  manager->postClose();
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT));
}

// With "secure"/"call" the request leaves through MULTIPORT: one copy over TLS to port 443,
// one to 5061, the proxy's transaction layer absorbing the second. The server's certificate
// is checked against the system trust store, which the test points at its own CA.
TEST_F(CallRoad, SecureCallLeavesThroughMultiportToBothTlsPorts) {
  ScratchDir dir("callroad-tls");
  ASSERT_TRUE(natpeers::makeCertificate(dir.path()));
  const char* previousStore = std::getenv("SSL_CERT_FILE");
  struct RestoreStore {
    bool had;
    std::string value;
    ~RestoreStore() { had ? setenv("SSL_CERT_FILE", value.c_str(), 1) : unsetenv("SSL_CERT_FILE"); }
  } restore{previousStore != nullptr, previousStore ? previousStore : ""};
  setenv("SSL_CERT_FILE", (dir / "cert.pem").c_str(), 1);

  // The proxy answers a call arriving over TLS itself: its 486 comes back over the same path.
  writeKamailioConfig(dir, "sip:127.0.0.1:5070;transport=tcp", true);
  Process kamailio = startKamailio(dir);
  ASSERT_TRUE(waitListening(443)) << readAll(dir / "kamailio.out");
  ASSERT_TRUE(waitListening(5061)) << readAll(dir / "kamailio.out");

  start({0, R"(<config><secure property="call" value="1"/></config>)"});
  ASSERT_TRUE(manager->secureCall());
  manager->postMakeCall("me", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
  DisconnectParam end;
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT, &end)) << readAll(dir / "kamailio.out");
  EXPECT_EQ(end.statusCode, 486) << end.reason;
  const std::string log = readAll(dir / "kamailio.out");
  for (const char* port : {"443", "5061"}) {
    EXPECT_TRUE(std::regex_search(
        log, std::regex(std::string("REQ INVITE RURI=<sips:bob@127\\.0\\.0\\.1:5061;transport=TLS *>.*VIA=<tls:") + port + ">")))
        << port << "\n" << log;
  }
  // Its media are SRTP: every line offers the secure profile with a key of its own.
  const std::vector<std::string> invites = kamailioInvites(dir);
  ASSERT_FALSE(invites.empty()) << log;
  const std::string offer = invites.front().substr(std::min(invites.front().size(), invites.front().find("BODY=<")));
  std::set<std::string> keys;
  const std::regex line(R"(m=(audio|video) \d+ (\S+) |a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:([A-Za-z0-9+/]{40}))");
  int lines = 0;
  for (std::sregex_iterator it(offer.begin(), offer.end(), line), none; it != none; ++it) {
    if ((*it)[1].matched) {
      ++lines;
      EXPECT_EQ((*it)[2], "RTP/SAVP") << offer;
    } else {
      keys.insert((*it)[3]);
    }
  }
  EXPECT_GT(lines, 0) << offer;
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(lines)) << offer;
}



// 16-bit little-endian PCM: a WAV file's data (first channel) and its rate; empty when unreadable.
std::vector<float> readWav(const std::filesystem::path& file, int* rate) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  int channels = 1;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    const std::string tag = bytes.substr(at, 4);
    if (tag == "fmt " && at + 16 <= bytes.size()) {
      std::uint16_t ch = 0;
      std::uint32_t r = 0;
      std::memcpy(&ch, bytes.data() + at + 10, 2);
      std::memcpy(&r, bytes.data() + at + 12, 4);
      channels = std::max<int>(1, ch);
      *rate = static_cast<int>(r);
    } else if (tag == "data") {
      const std::size_t end = std::min<std::size_t>(bytes.size(), at + 8 + (size ? size : bytes.size()));
      for (std::size_t i = at + 8; i + 2 * channels <= end; i += 2 * channels) {
        std::int16_t v = 0;
        std::memcpy(&v, bytes.data() + i, 2);
        out.push_back(v / 32768.0f);
      }
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

// Power at `hz` over `samples` (Goertzel), normalised to the block length.
double powerAt(const std::vector<float>& samples, std::size_t from, std::size_t n, int rate, double hz) {
  const double k = 2 * std::cos(2 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < from + n && i < samples.size(); ++i) {
    const double s0 = samples[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (double(n) * n);
}

// How far (dB) the strongest bin within `hz` +-2 stands above the strongest bin elsewhere
// (50 Hz to 3.4 kHz, 1 Hz steps, `guard` Hz either side of the tone left out) over `n` samples
// from `from`; `restHz` gets where that other bin is.
double toneMargin(const std::vector<float>& samples, std::size_t from, std::size_t n, int rate, double hz,
                  double guard = 8, double* restHz = nullptr) {
  // Each bin is a whole number of hertz, whose phase repeats every `rate` samples: the span
  // folded onto one second has the same power in every bin, for a fifth of the work on 5 s.
  std::vector<double> folded(std::min<std::size_t>(n, std::size_t(rate)), 0.0);
  for (std::size_t i = from; i < from + n && i < samples.size(); ++i) folded[(i - from) % folded.size()] += samples[i];
  // A whole second folded: its DFT's bins are the whole hertz, the same powers one transform
  // gives for all of them (each filter alone took seconds of the test on a loaded machine).
  std::vector<double> bins;
  if (folded.size() == std::size_t(rate)) {
    fftw_complex* spectrum = fftw_alloc_complex(folded.size() / 2 + 1);
    const fftw_plan plan = fftw_plan_dft_r2c_1d(int(folded.size()), folded.data(), spectrum, FFTW_ESTIMATE);
    fftw_execute(plan);
    bins.resize(folded.size() / 2 + 1);
    for (std::size_t b = 0; b < bins.size(); ++b)
      bins[b] = (spectrum[b][0] * spectrum[b][0] + spectrum[b][1] * spectrum[b][1]) / (double(n) * n);
    fftw_destroy_plan(plan);
    fftw_free(spectrum);
  }
  const auto power = [&](double f) {
    if (!bins.empty()) return bins[std::size_t(f)];
    const double k = 2 * std::cos(2 * M_PI * f / rate);
    double s1 = 0, s2 = 0;
    for (const double x : folded) {
      const double s0 = x + k * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (double(n) * n);
  };
  double tone = 0, rest = 1e-20;
  for (double f = 50; f <= 3400; f += 1) {
    const double p = power(f);
    if (std::fabs(f - hz) <= 2) {
      tone = std::max(tone, p);
    } else if (std::fabs(f - hz) > guard && p > rest) {
      rest = p;
      if (restHz) *restHz = f;
    }
  }
  return 10 * std::log10(std::max(tone, 1e-20) / rest);
}

// The 440 Hz margin of each whole second of [from, end), printed after what the caller
// printed; how many seconds stand 20 dB clear. A tone is there when most seconds carry it clean:
// one playout glitch, or a far end starved for a moment, spreads over a longer figure.
int clearSeconds(const std::vector<float>& heard, std::size_t from, std::size_t end, int rate, double hz = 440,
                 double guard = 8) {
  int clean = 0;
  for (std::size_t at = from; at + std::size_t(rate) <= end; at += std::size_t(rate)) {
    const double second = toneMargin(heard, at, std::size_t(rate), rate, hz, guard);
    std::printf(" %.1f", second);
    if (second >= 20) ++clean;
  }
  std::printf("\n");
  return clean;
}

// s16le mono: 1 kHz in 0.5 s bursts (0.5 s on, 0.5 s off) for `seconds`.
void writeBursts(const std::filesystem::path& file, int rate, int seconds) {
  std::ofstream out(file, std::ios::binary);
  for (int i = 0; i < rate * seconds; ++i) {
    const bool on = (i / (rate / 2)) % 2 == 0;
    const std::int16_t v = on ? static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 1000.0 * i / rate)) : 0;
    out.write(reinterpret_cast<const char*>(&v), 2);
  }
}

// A 48 kHz stereo WAV of 440 Hz lasting `seconds`.
void writeToneWav(const std::filesystem::path& file, int seconds) {
  const std::uint32_t rate = 48000, frames = rate * seconds, data = frames * 4;
  std::ofstream out(file, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + data);
  out << "WAVEfmt ";
  u32(16), u16(1), u16(2), u32(rate), u32(rate * 4), u16(4), u16(16);
  out << "data";
  u32(data);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440.0 * i / rate));
    u16(static_cast<std::uint16_t>(v)), u16(static_cast<std::uint16_t>(v));
  }
}

// Bytes of a recording so far; 0 before it exists.
std::uintmax_t sizeOf(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

// Waits (bounded) until a 16 kHz mono recording has grown `seconds` past `from` bytes.
void waitRecorded(const std::filesystem::path& file, std::uintmax_t from, int seconds) {
  for (int i = 0; i < 600 && sizeOf(file) < from + std::uintmax_t(seconds) * 16000 * 2; ++i) usleep(50000);
}

// One RTP stream of a capture: its packets' payload types, sequence numbers and timestamps in
// the order they passed.
struct RtpStream {
  std::set<int> payloadTypes;
  std::vector<std::uint16_t> seq;
  std::vector<std::uint32_t> ts;
};

std::map<std::uint32_t, RtpStream> rtpStreams(const std::filesystem::path& pcap) {
  int status = -1;
  const std::string fields = natpeers::run("tshark -r " + pcap.string() +
                                               " -o rtp.heuristic_rtp:TRUE -Y rtp -T fields -e rtp.ssrc "
                                               "-e rtp.p_type -e rtp.seq -e rtp.timestamp 2>/dev/null",
                                           &status);
  std::map<std::uint32_t, RtpStream> streams;
  std::istringstream lines(fields);
  for (std::string ssrc, pt, seq, ts; lines >> ssrc >> pt >> seq >> ts;) {
    RtpStream& s = streams[std::uint32_t(std::stoul(ssrc, nullptr, 16))];
    s.payloadTypes.insert(std::stoi(pt));
    s.seq.push_back(std::uint16_t(std::stoul(seq)));
    s.ts.push_back(std::uint32_t(std::stoul(ts)));
  }
  return streams;
}

// A call through kamailio to baresip is heard both ways: baresip's 440 Hz file plays on our
// speaker (vsink), and the microphone (vsrc.monitor, fed 1 kHz bursts) reaches baresip's
// recording of what it decoded. The wire shows both streams whole, and the page's move of the
// speaker takes the tone along without touching what is sent.
class HeardCall : public CallRoad {
 protected:
  // `codec` is baresip's name of the one codec it offers, `pt` its payload type on the wire (-1:
  // the dynamic one of our offer) and `frame` the RTP timestamp step of a 20 ms packet. With
  // `chooseDevices` the page picks vsink and vsrc.monitor first (message 84) and moves the speaker
  // to vsink2 mid-call; without, the call opens the defaults (vsink and vsrc.monitor). With
  // `muteSpeaker` the page mutes the speaker for 3 s and unmutes it for 3 s instead of moving it.
  void heardBothWays(const std::string& codec, int pt, std::uint32_t frame, bool chooseDevices = true,
                     bool muteSpeaker = false);
};

TEST_F(HeardCall, Pcmu) { heardBothWays("pcmu", 0, 160); }
TEST_F(HeardCall, TheSpeakerMutedFromThePageIsSilentUntilUnmuted) { heardBothWays("pcmu", 0, 160, true, true); }
TEST_F(HeardCall, Opus) { heardBothWays("opus/48000/2", -1, 960); }
TEST_F(HeardCall, WithoutTheDeviceChoiceTheCallOpensTheDefaults) { heardBothWays("pcmu", 0, 160, false); }

void HeardCall::heardBothWays(const std::string& codec, int pt, std::uint32_t frame, bool chooseDevices,
                              bool muteSpeaker) {
  const bool moveSpeaker = chooseDevices && !muteSpeaker;
  kst::testing::PulseAudioServer pulse;
  ASSERT_TRUE(pulse.waitReady());
  // The second speaker exists before the plug-in lists the devices.
  ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=vsink2 sink_properties=device.description=VirtualSink2"));
  ScratchDir dir("callroad-heard");
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  std::filesystem::create_directories(KST::getLogsFolder());
  const std::filesystem::path statsFile = KST::getLogFilePrefix() + "rtpstats.log.dec";
  const int bobPort = 5070;
  writeToneWav(dir / "tone.wav", 30);
  writeBursts(dir / "bursts.raw", 16000, 30);
  {
    std::filesystem::create_directories(dir / "bob");
    std::filesystem::create_directories(dir / "recorded");
    std::ofstream config(dir / "bob" / "config");
    config << "poll_method\tepoll\nsip_listen\t127.0.0.1:" << bobPort << "\nnet_interface\t127.0.0.1\n"
           << "audio_player\taufile,/dev/null\naudio_source\taufile," << (dir / "tone.wav").string()
           << "\nausrc_srate\t48000\nausrc_channels\t2\n"
           << "audio_alert\taufile,/dev/null\nrtp_ports\t30000-30019\nsnd_path\t" << (dir / "recorded").string()
           << "\nmodule_path\t/usr/lib/baresip/modules\nmodule\tg711.so\nmodule\topus.so\nmodule\taufile.so\n"
           << "module\tsndfile.so\n"
           << "module_tmp\tuuid.so\nmodule_tmp\taccount.so\nmodule_app\tmenu.so\n";
    std::ofstream(dir / "bob" / "accounts") << "<sip:bob@127.0.0.1:" << bobPort
                                             << ";transport=tcp>;regint=0;answermode=auto;audio_codecs=" << codec << "\n";
    std::ofstream(dir / "bob" / "contacts");
  }
  writeKamailioConfig(dir, "sip:127.0.0.1:" + std::to_string(bobPort) + ";transport=tcp");
  auto mic = pulse.run({"pacat", "--playback", "--device=vsrc", "--format=s16le", "--rate=16000", "--channels=1",
                        "--raw", (dir / "bursts.raw").string()});
  // An idle null sink renders in blocks of its longest latency (2 s) and a stream that joins
  // waits out the block under way: recorders asking 20 ms keep the blocks as short as a sound
  // card's periods, so our stream does not start (or move) into a stall of up to 2 s.
  auto speaker = pulse.run({"parec", "--device=vsink.monitor", "--format=s16le", "--rate=16000", "--channels=1",
                            "--latency-msec=20", "--file-format=wav", (dir / "speaker.wav").string()});
  auto speaker2 = pulse.run({"parec", "--device=vsink2.monitor", "--format=s16le", "--rate=16000", "--channels=1",
                             "--latency-msec=20", "--file-format=wav", (dir / "speaker2.wav").string()});
  // baresip's RTP ports, both ways; dumpcap writes the file itself, whole once it has ended.
  const auto pcap = dir / "media.pcap";
  Process capture({"dumpcap", "-q", "-i", "lo", "-f", "udp portrange 30000-30019", "-w", pcap.string()}, dir);
  for (int i = 0; i < 300 && readAll(dir / "dumpcap.out").find("Capturing on") == std::string::npos; ++i) usleep(100000);
  ASSERT_NE(readAll(dir / "dumpcap.out").find("Capturing on"), std::string::npos) << readAll(dir / "dumpcap.out");
  // The configuration turns the call's own packet capture on.
  SipManagerSettings settings;
  settings.customConfigXml = R"(<r><transport property="writepcap" value="1"/></r>)";
  start(std::move(settings));
  Process baresip({"baresip", "-4", "-f", (dir / "bob").string()}, dir);
  Process kamailio = startKamailio(dir);
  ASSERT_TRUE(waitListening(bobPort)) << readAll(dir / "baresip.out");
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "kamailio.out");

  if (chooseDevices) {
    // The page's choice (message 84): speaker vsink, microphone vsrc.monitor; the sound device opens.
    LocalMediaInfo choice;
    choice.Microphone = choice.MicrophoneID = "vsrc.monitor";
    choice.Speaker = choice.SpeakerID = "vsink";
    manager->postSelectAutomaticMic(choice);
    CreateLocalStreams local{};
    ASSERT_TRUE(waitFor(API_MSG_CREATE_LOCAL_STREAM, &local));
    ASSERT_EQ(local.first, 1);
  }

  manager->postMakeCall("Alice", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
  ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << readAll(dir / "baresip.out");
  // Wait until the speaker's recording holds 6 s after the answer.
  waitRecorded(dir / "speaker.wav", sizeOf(dir / "speaker.wav"), 6);
  // The speaker's samples up to here are the call's (the header is 44 bytes).
  const std::size_t inCall = (sizeOf(dir / "speaker.wav") - 44) / 2;
  // What the stack says of the call's audio line and the started stream's echo control.
  pjmedia_aud_dev_stats stats;
  std::int32_t ecMode = -1;
  OnSipThread read(sip, [&] {
    return pjsua_call_get_stream_stat(manager->callId(), 0, &stats) == PJ_SUCCESS && stats.remote_ssrc != 0 &&
           pjsua_snd_get_setting(PJMEDIA_AUD_DEV_CAP_EC_MODE, &ecMode) == PJ_SUCCESS;
  });
  ASSERT_TRUE(read.waitDone());

  // The speaker muted, then unmuted: where each 3 s stretch of the recording ends.
  std::size_t mutedEnd = 0, unmutedEnd = 0;
  if (muteSpeaker) {
    auto samples = [&] { return (sizeOf(dir / "speaker.wav") - 44) / 2; };
    auto threeSecondsMore = [&] {
      const std::size_t end = samples() + 3 * 16000;
      for (int i = 0; i < 400 && samples() < end; ++i) usleep(50000);
      return end;
    };
    ASSERT_TRUE(manager->postSetSpeakerMute(true));
    mutedEnd = threeSecondsMore();
    ASSERT_TRUE(manager->postSetSpeakerMute(false));
    unmutedEnd = threeSecondsMore();
  }

  std::size_t moved = 0, movedTo = 0;
  if (moveSpeaker) {
    // The page moves the speaker; the tone follows on the same stream.
    LocalMediaInfo choice;
    choice.Microphone = choice.MicrophoneID = "vsrc.monitor";
    choice.Speaker = choice.SpeakerID = "vsink2";
    manager->postSelectAutomaticMic(choice);
    CreateLocalStreams local{};
    ASSERT_TRUE(waitFor(API_MSG_CREATE_LOCAL_STREAM, &local));
    moved = (sizeOf(dir / "speaker.wav") - 44) / 2;
    // The switch's own disturbance (playout stopped and started again, the packets of the gap
    // caught up) is over within two seconds; the five after it are measured.
    const std::uintmax_t at = sizeOf(dir / "speaker2.wav");
    waitRecorded(dir / "speaker2.wav", at, 7);
    movedTo = (sizeOf(dir / "speaker2.wav") - 44) / 2;
  }
  sip.Post(manager.get(), MSG_LOG_RTP_STATS);
  for (int i = 0; i < 400 && lastStatsTable(readAll(statsFile)).count("content incoming") == 0; ++i) usleep(25000);
  const std::string statsText = readAll(statsFile);
  manager->postClose();
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT));
  speaker.stop();
  speaker2.stop();
  baresip.stop();
  capture.stop();

  // The table's audio rows: both directions running for the seconds heard, each with its own
  // SSRC; without ICE the address is blank.
  const auto rows = lastStatsTable(statsText);
  ASSERT_EQ(rows.size(), 6u) << statsText;
  for (const char* audio : {"audio outgoing", "audio incoming"}) {
    const StatsRow& r = rows.at(audio);
    EXPECT_EQ(r.thread, "running") << statsText;
    EXPECT_NE(r.ssrc, 0u) << statsText;
    EXPECT_GE(r.rtp, 250) << statsText;  // 20 ms packets over more than 6 s
    EXPECT_EQ(r.address, std::string(21, ' ')) << statsText;
  }
  EXPECT_NE(rows.at("audio outgoing").ssrc, rows.at("audio incoming").ssrc) << statsText;
  int status = -1;
  const std::string ssrcs = natpeers::run("tshark -r " + pcap.string() +
                                              " -d udp.port==30000-30019,rtp -Y 'rtp.version == 2 && !rtcp' -T fields "
                                              "-e udp.srcport -e rtp.ssrc 2>/dev/null",
                                          &status);
  std::set<std::uint32_t> theirs, ours;
  std::istringstream wireLines(ssrcs);
  for (std::string from, ssrc; wireLines >> from >> ssrc;) {
    const int p = std::stoi(from);
    (p >= 30000 && p < 30020 ? theirs : ours).insert(std::uint32_t(std::stoul(ssrc, nullptr, 16)));
  }
  EXPECT_EQ(theirs, std::set<std::uint32_t>{rows.at("audio incoming").ssrc}) << ssrcs;
  EXPECT_EQ(ours, std::set<std::uint32_t>{rows.at("audio outgoing").ssrc}) << ssrcs;

  int rate = 0;
  const auto heard = readWav(dir / "speaker.wav", &rate);
  ASSERT_EQ(rate, 16000);
  ASSERT_GE(std::min(heard.size(), inCall), std::size_t(5 * 16000));
  double restHz = 0;
  const double speakerMargin =
      toneMargin(heard, std::min(heard.size(), inCall) - 5 * 16000, 5 * 16000, rate, 440, 8, &restHz);
  std::printf("speaker: 440 Hz %.1f dB above the rest (next strongest at %.0f Hz), per second:", speakerMargin, restHz);
  // Over the five seconds, or in most of them: a far end starved of the machine once sent
  // nothing for 600 ms (seen in the capture), and that one gap spread over the whole figure.
  const std::size_t heardEnd = std::min(heard.size(), inCall);
  const int cleanSeconds = clearSeconds(heard, heardEnd - 5 * 16000, heardEnd, rate);
  EXPECT_TRUE(speakerMargin >= 20 || cleanSeconds >= 3) << readAll(dir / "baresip.out");
  if (muteSpeaker) {
    // The last 1.5 s of each stretch: the tone gone while muted, back once unmuted.
    const std::size_t window = 3 * 16000 / 2;
    ASSERT_GE(heard.size(), unmutedEnd);
    const double muted = powerAt(heard, mutedEnd - window, window, rate, 440);
    const double unmuted = powerAt(heard, unmutedEnd - window, window, rate, 440);
    std::printf("speaker: 440 Hz %.1f dB louder unmuted than muted\n", 10 * std::log10(unmuted / std::max(muted, 1e-20)));
    EXPECT_GE(10 * std::log10(unmuted / std::max(muted, 1e-20)), 20);
    // The tone leads again; its quality is the five-second check's business: one playout dip in
    // this 1.5 s window left it 19.2 dB above the rest once, with two test runs loading the machine.
    EXPECT_GE(toneMargin(heard, unmutedEnd - window, window, rate, 440), 10);
  }

  std::filesystem::path farEnd;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "recorded"))
    if (entry.path().string().find("dec") != std::string::npos) farEnd = entry.path();
  ASSERT_FALSE(farEnd.empty()) << readAll(dir / "baresip.out");
  int farRate = 0;
  const auto far = readWav(farEnd, &farRate);
  ASSERT_GT(farRate, 0);
  ASSERT_GE(far.size(), std::size_t(2 * farRate));
  // Bursts: 1 kHz half-second blocks well above the blocks between them.
  const std::size_t half = farRate / 2;
  double loud = 0, quiet = 1e30;
  for (std::size_t at = 0; at + half <= far.size(); at += half / 4) {
    const double p = powerAt(far, at, half / 4, farRate, 1000);
    loud = std::max(loud, p);
    quiet = std::min(quiet, p);
  }
  // Switching the bursts spreads sidebands 1, 3, 5 ... Hz around the tone: leave 50 Hz out.
  const std::size_t span = std::min<std::size_t>(far.size(), 4 * farRate);
  double farRestHz = 0;
  const double farMargin = toneMargin(far, far.size() - span, span, farRate, 1000, 50, &farRestHz);
  std::printf("far end: 1 kHz %.1f dB above the rest (next strongest at %.0f Hz), per second:", farMargin, farRestHz);
  clearSeconds(far, far.size() - span, far.size(), farRate, 1000, 50);
  EXPECT_GE(farMargin, 20);
  EXPECT_GE(10 * std::log10(loud / std::max(quiet, 1e-20)), 20);

  if (moveSpeaker) {
    const auto heard2 = readWav(dir / "speaker2.wav", &rate);
    ASSERT_GE(std::min(heard2.size(), movedTo), std::size_t(5 * 16000));
    const double movedMargin =
        toneMargin(heard2, std::min(heard2.size(), movedTo) - 5 * 16000, 5 * 16000, rate, 440, 8, &restHz);
    std::printf("second speaker: 440 Hz %.1f dB above the rest (next strongest at %.0f Hz), per second:",
                movedMargin, restHz);
    // The tone is there when most seconds carry it clean.
    const std::size_t heard2End = std::min(heard2.size(), movedTo);
    EXPECT_GE(clearSeconds(heard2, heard2End - 5 * 16000, heard2End, rate), 3);
    // The first speaker fell silent: its last second before the hang-up against one before the move.
    const std::size_t end = std::min(heard.size(), moved + 5 * 16000);
    ASSERT_GE(end, moved + 16000);
    const double before = powerAt(heard, moved - 2 * 16000, 16000, rate, 440);
    const double after = powerAt(heard, end - 16000, 16000, rate, 440);
    EXPECT_GE(10 * std::log10(before / std::max(after, 1e-20)), 20);
  }

  // The echo mode of the started stream went to the far end in an INFO.
  const std::string sipLog = readAll(dir / "kamailio.out");
  EXPECT_NE(sipLog.find("REQ INFO"), std::string::npos);
  EXPECT_NE(sipLog.find(ecModeText(ecMode)), std::string::npos) << ecModeText(ecMode) << "\n" << sipLog;

  // The wire: our stream and baresip's, the SSRCs the stack reports, the negotiated payload type,
  // one 20 ms frame per packet and no sequence error, the speaker's move included.
  if (pt < 0) {
    std::smatch rtpmap;
    ASSERT_TRUE(std::regex_search(sipLog, rtpmap, std::regex(R"(a=rtpmap:(\d+) opus/48000)"))) << sipLog;
    pt = std::stoi(rtpmap[1]);
  }
  const auto streams = rtpStreams(pcap);
  ASSERT_EQ(streams.size(), 2u);
  for (const std::uint32_t ssrc : {stats.local_ssrc, stats.remote_ssrc}) {
    const auto found = streams.find(ssrc);
    ASSERT_NE(found, streams.end()) << "SSRC " << ssrc << " not on the wire";
    const RtpStream& s = found->second;
    ASSERT_GE(s.seq.size(), 250u);
    EXPECT_EQ(s.payloadTypes, std::set<int>{pt}) << ssrc;
    std::size_t seqErrors = 0, frameSteps = 0;
    for (std::size_t i = 1; i < s.seq.size(); ++i) {
      if (std::uint16_t(s.seq[i] - s.seq[i - 1]) != 1) ++seqErrors;
      if (s.ts[i] - s.ts[i - 1] == frame) ++frameSteps;
    }
    std::printf("SSRC %08x: %zu packets, %zu sequence errors, %zu of %zu steps one frame\n", unsigned(ssrc),
                s.seq.size(), seqErrors, frameSteps, s.seq.size() - 1);
    EXPECT_EQ(seqErrors, 0u) << ssrc;
    EXPECT_GE(frameSteps + 2, s.seq.size() - 1) << ssrc;
  }
  int tableStatus = -1;
  const std::string table = natpeers::run(
      "tshark -r " + pcap.string() + " -o rtp.heuristic_rtp:TRUE -q -z rtp,streams 2>/dev/null", &tableStatus);
  std::printf("%s", table.c_str());
  // A stream with lost, repeated or reordered packets is marked "X" in the last column.
  std::istringstream tableRows(table);
  std::size_t listed = 0;
  for (std::string row; std::getline(tableRows, row);) {
    if (row.find(" 0x") == std::string::npos) continue;
    ++listed;
    EXPECT_EQ(row.find(" X"), std::string::npos) << row;
  }
  EXPECT_EQ(listed, 2u) << table;

  // The call's own capture holds both streams as the wire carried them: the same numbers, as far
  // as dumpcap's capture reaches (it may drop its last ones when stopped).
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(KST::getPcapsFolder()))
    if (e.path().filename().string().rfind("media", 0) == 0) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const natpeers::RtpStreams captureStreams = natpeers::rtpStreams(files[0]), wireStreams = natpeers::rtpStreams(pcap);
  std::set<std::uint32_t> captured;
  for (const auto& [key, seqs] : captureStreams) {
    const auto& [from, to, ssrc] = key;
    captured.insert(ssrc);
    ASSERT_EQ(wireStreams.count(key), 1u) << from << " -> " << to << " ssrc " << ssrc;
    const std::set<long> seen = natpeers::withinSpan(seqs, wireStreams.at(key));
    ASSERT_GE(seen.size(), 250u);
    std::set<long> kept;
    for (long n : natpeers::unwrapFrom(seqs.front(), seqs))
      if (n <= *seen.rbegin()) kept.insert(n);
    EXPECT_EQ(kept, seen) << from << " -> " << to << " ssrc " << ssrc;
  }
  EXPECT_EQ(captured, (std::set<std::uint32_t>{stats.local_ssrc, stats.remote_ssrc}));
}

// A call manager whose meeting-quality lists are recorded on their way to the collector.
class RecordsQualityEvents : public tamberSipManager {
 public:
  using tamberSipManager::tamberSipManager;
  void addQualityEvents(const std::vector<std::string>& names) override {
    {
      std::lock_guard lock(mutex_);
      lists_.push_back(names);
    }
    tamberSipManager::addQualityEvents(names);
  }
  // How many lists named `event` so far.
  int count(const std::string& event) {
    std::lock_guard lock(mutex_);
    return int(std::count_if(lists_.begin(), lists_.end(), [&](const std::vector<std::string>& l) {
      return std::find(l.begin(), l.end(), event) != l.end();
    }));
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::string>> lists_;
};

// baresip's Opus reaches us with 15 % of its packets dropped by an nft rule of the test's
// namespace. The call's own statistics cycle (every 2 s) feeds the loss monitor: the receive
// side turns bad once, the page's collector hears "ChoppyRxClientAudio" once and nothing of
// the send side (our packets all arrive); the tone still leads what the speaker plays; and once
// the rule is gone the receive side is good again.
TEST_F(CallRoad, DroppedReceivedPacketsMakeTheReceivedAudioChoppyOnceUntilTheLossEnds) {
  kst::testing::PulseAudioServer pulse;
  ASSERT_TRUE(pulse.waitReady());
  auto microphone = pulse.keepSourceRunning();
  ScratchDir dir("callroad-choppy");
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  const int bobPort = 5070;
  writeToneWav(dir / "tone.wav", 120);
  {
    std::filesystem::create_directories(dir / "bob");
    std::ofstream config(dir / "bob" / "config");
    config << "poll_method\tepoll\nsip_listen\t127.0.0.1:" << bobPort << "\nnet_interface\t127.0.0.1\n"
           << "audio_player\taufile,/dev/null\naudio_source\taufile," << (dir / "tone.wav").string()
           << "\nausrc_srate\t48000\nausrc_channels\t2\n"
           << "audio_alert\taufile,/dev/null\nrtp_ports\t30000-30019\n"
           << "module_path\t/usr/lib/baresip/modules\nmodule\topus.so\nmodule\taufile.so\n"
           << "module_tmp\tuuid.so\nmodule_tmp\taccount.so\nmodule_app\tmenu.so\n";
    std::ofstream(dir / "bob" / "accounts") << "<sip:bob@127.0.0.1:" << bobPort
                                             << ";transport=tcp>;regint=0;answermode=auto;audio_codecs=opus/48000/2\n";
    std::ofstream(dir / "bob" / "contacts");
  }
  writeKamailioConfig(dir, "sip:127.0.0.1:" + std::to_string(bobPort) + ";transport=tcp");
  auto speaker = pulse.run({"parec", "--device=vsink.monitor", "--format=s16le", "--rate=16000", "--channels=1",
                            "--latency-msec=20", "--file-format=wav", (dir / "speaker.wav").string()});
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  struct Reset {
    ~Reset() { talk_base::testing::resetLogging(); }
  } reset;

  // Threshold 5 % both ways over 5 samples (time constant 10): bad above 7, good again at 3.
  SipManagerSettings settings;
  settings.customConfigXml = R"(<r><audio_gd_params rx_loss="5" rx_tau="10" tx_loss="5" tx_tau="10"/></r>)";
  auto* recorder = new RecordsQualityEvents(&sip, &results, &queue, std::move(settings));
  manager.reset(recorder);
  ASSERT_TRUE(sip.Start());
  ASSERT_TRUE(waitFor(API_MSG_SIP_READY));
  Process baresip({"baresip", "-4", "-f", (dir / "bob").string()}, dir);
  Process kamailio = startKamailio(dir);
  ASSERT_TRUE(waitListening(bobPort)) << readAll(dir / "baresip.out");
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "kamailio.out");
  manager->postMakeCall("Alice", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
  ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << readAll(dir / "baresip.out");

  // What baresip sends us (from its RTP and RTCP ports) loses 15 % on arrival.
  int status = -1;
  const std::string rule =
      natpeers::run("nft add table inet kstchoppy && nft add chain inet kstchoppy in "
                    "'{ type filter hook input priority 0; }' && nft add rule inet kstchoppy in "
                    "udp sport 30000-30019 numgen random mod 100 '<' 15 drop 2>&1",
                    &status);
  ASSERT_EQ(status, 0) << rule;
  const auto rxBad = [&](bool wanted) {
    OnSipThread read(sip, [&] { return manager->audioNetmon().rxBad() == wanted; });
    return read.waitDone(90000);
  };
  ASSERT_TRUE(rxBad(true)) << captured->take();
  // The speaker under loss: five seconds recorded from here.
  waitRecorded(dir / "speaker.wav", sizeOf(dir / "speaker.wav"), 5);
  const std::size_t lossy = (sizeOf(dir / "speaker.wav") - 44) / 2;
  natpeers::run("nft delete table inet kstchoppy", &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(rxBad(false)) << captured->take();
  const std::string log = captured->take();
  manager->postClose();
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT));
  speaker.stop();
  baresip.stop();

  EXPECT_EQ(recorder->count("ChoppyRxClientAudio"), 1);
  EXPECT_EQ(recorder->count("ChoppyTxClientAudio"), 0);
  EXPECT_NE(log.find("choppy rx audio"), std::string::npos) << log;
  EXPECT_EQ(log.find("choppy tx audio"), std::string::npos) << log;
  int rate = 0;
  const auto heard = readWav(dir / "speaker.wav", &rate);
  ASSERT_EQ(rate, 16000);
  ASSERT_GE(std::min(heard.size(), lossy), std::size_t(5 * 16000));
  double restHz = 0;
  const double margin = toneMargin(heard, std::min(heard.size(), lossy) - 5 * 16000, 5 * 16000, rate, 440, 8, &restHz);
  std::printf("speaker at 15 %% loss: 440 Hz %.1f dB above the rest (next strongest at %.0f Hz)\n", margin, restHz);
  EXPECT_GE(margin, 15);
}

// A speech stand-in at `rate` for `seconds`: a voiced series gliding between 110 and 190 Hz with
// formant-weighted partials, syllables at about 4 Hz and a pause of 0.3 s every 1.7 s, so a
// canceller meets onsets, pitch changes and silence as in talk.
std::vector<std::int16_t> speechLike(int rate, int seconds) {
  std::vector<std::int16_t> out(std::size_t(rate) * seconds);
  double phase = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = double(i) / rate;
    const double pitch = 150 + 40 * std::sin(2 * M_PI * 0.37 * t) * std::sin(2 * M_PI * 1.3 * t);
    phase += 2 * M_PI * pitch / rate;
    const double syllable = std::pow(std::max(0.0, std::sin(2 * M_PI * 3.7 * t)), 0.6);
    const bool pause = std::fmod(t, 1.7) > 1.4;
    double v = 0;
    for (int h = 1; h * pitch < 3400; ++h) {
      const double f = h * pitch;
      // Two formants that move with the syllables.
      const double f1 = 500 + 200 * std::sin(2 * M_PI * 0.9 * t), f2 = 1500 + 400 * std::sin(2 * M_PI * 0.6 * t);
      const double w = 1 / (1 + std::pow((f - f1) / 150, 2)) + 0.6 / (1 + std::pow((f - f2) / 250, 2)) + 0.05;
      v += w / std::sqrt(h) * std::sin(h * phase + h);
    }
    out[i] = static_cast<std::int16_t>(std::clamp(pause ? 0.0 : 5000 * syllable * v, -32000.0, 32000.0));
  }
  return out;
}

// A 48 kHz stereo WAV of the speech stand-in lasting `seconds`, scaled by `scale` (0: silence).
void writeSpeechWav(const std::filesystem::path& file, int seconds, double scale = 1) {
  const std::uint32_t rate = 48000, frames = rate * seconds, data = frames * 4;
  std::ofstream out(file, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + data);
  out << "WAVEfmt ";
  u32(16), u16(1), u16(2), u32(rate), u32(rate * 4), u16(4), u16(16);
  out << "data";
  u32(data);
  for (const std::int16_t s : speechLike(int(rate), seconds)) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(s * scale));
    u16(v), u16(v);
  }
}

// The speaker heard by the microphone: our speaker is vsink and our microphone vsink.monitor, an
// acoustic loop with no room between them. baresip plays speech and records what it receives,
// which is nothing but the echo of its own speech. Three calls: echo control off ("aec" 0), the
// standard canceller ("aec" 1, mode 3) and the plug-in's own echo/noise control (both custom
// canceller switches, mode 5). Once the cancellers have settled, modes 3 and 5 must send at least
// 30 dB less of it than the call without echo control.
// When the sound device logged a playout underflow: each gap moves the echo path, and the
// cancellers take a while to follow.
struct UnderflowMoments {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> at;
};

class UnderflowLog : public talk_base::StreamInterface {
 public:
  explicit UnderflowLog(std::shared_ptr<UnderflowMoments> out) : out_(std::move(out)) {}
  talk_base::StreamState GetState() const override { return talk_base::SS_OPEN; }
  talk_base::StreamResult Read(void*, size_t, size_t*, int*) override { return talk_base::SR_EOS; }
  talk_base::StreamResult Write(const void* data, size_t len, size_t* written, int*) override {
    if (std::string_view(static_cast<const char*>(data), len).find("playout underflow") != std::string_view::npos) {
      std::lock_guard lock(out_->mutex);
      out_->at.push_back(std::chrono::steady_clock::now());
    }
    if (written) *written = len;
    return talk_base::SR_SUCCESS;
  }
  void Close() override {}

 private:
  std::shared_ptr<UnderflowMoments> out_;
};

class EchoLoopCall : public CallRoad {
 protected:
  // The first call starts the plug-in's canceller cold: it lets the echo through whole for about
  // 2 s of far-end speech and has it down by more than 50 dB after 4 (per second: -21 -22 -38
  // -54 -78 ... dBFS against -21 without echo control); the standard one, started by the page's
  // setting mid-stream, is 20 dB down in its first second. What is compared starts after that.
  static constexpr int kSettleSeconds = 5;
  enum class Echo { Off, Standard, Own };
  // A playout underflow, on a loaded machine several a call, moves the echo path; both cancellers
  // have the echo back down within 1.8 s of where the underflow falls in baresip's recording
  // (measured over 22 underflows beside a CPU load). The echo is judged on what the microphone
  // took while the device ran steadily: from kRecoveryBeforeMs before each logged underflow (the
  // gap is played before the device sees it) to kRecoveryMs after. A canceller that loses the
  // echo for longer still fails.
  static constexpr int kRecoveryBeforeMs = 300;
  static constexpr int kRecoveryMs = 2000;
  // Seconds of the far end's speech heard on our speaker per call: long enough that a few
  // underflows leave seconds of steady frames to judge.
  static constexpr int kCallSeconds = 16;
  struct Run {
    double echoDb = 0;  // power of baresip's recording after kSettleSeconds, steady frames only, dBFS
    int localEchoProbable = 0;
    int localEchoProbableWhileOff = 0;  // after the engine reported echo control off
  };
  Run call(kst::testing::PulseAudioServer& pulse, const ScratchDir& dir, Echo echo, const char* name);
  void TearDown() override {
    CallRoad::TearDown();
    talk_base::testing::resetLogging();
    getAudioFeatures().set(AudioFeature::EnableCustomAecWin, false);
    getAudioFeatures().set(AudioFeature::EnableCustomAecExternal, false);
  }
  RecordsQualityEvents* recorder = nullptr;
  std::shared_ptr<UnderflowMoments> underflows = std::make_shared<UnderflowMoments>();
};

EchoLoopCall::Run EchoLoopCall::call(kst::testing::PulseAudioServer& pulse, const ScratchDir& dir, Echo echo,
                                     const char* name) {
  Run run;
  const int bobPort = 5070;
  const auto bob = dir / name;
  {
    std::filesystem::create_directories(bob / "recorded");
    std::ofstream config(bob / "config");
    config << "poll_method\tepoll\nsip_listen\t127.0.0.1:" << bobPort << "\nnet_interface\t127.0.0.1\n"
           << "audio_player\taufile,/dev/null\naudio_source\taufile," << (dir / "speech.wav").string()
           << "\nausrc_srate\t48000\nausrc_channels\t2\n"
           << "audio_alert\taufile,/dev/null\nrtp_ports\t30000-30019\nsnd_path\t" << (bob / "recorded").string()
           << "\nmodule_path\t/usr/lib/baresip/modules\nmodule\tg711.so\nmodule\taufile.so\nmodule\tsndfile.so\n"
           << "module_tmp\tuuid.so\nmodule_tmp\taccount.so\nmodule_app\tmenu.so\n";
    std::ofstream(bob / "accounts") << "<sip:bob@127.0.0.1:" << bobPort
                                     << ";transport=tcp>;regint=0;answermode=auto;audio_codecs=pcmu\n";
    std::ofstream(bob / "contacts");
  }
  const int probableBefore = recorder->count("LocalEchoProbable");
  {
    std::lock_guard lock(underflows->mutex);
    underflows->at.clear();
  }
  Process baresip({"baresip", "-4", "-f", bob.string()}, bob);
  EXPECT_TRUE(waitListening(bobPort)) << readAll(bob / "baresip.out");
  // A recorder asking 20 ms keeps the null sink's blocks short (see HeardCall).
  auto speaker = pulse.run({"parec", "--device=vsink.monitor", "--format=s16le", "--rate=16000", "--channels=1",
                            "--latency-msec=20", "--file-format=wav", (bob / "speaker.wav").string()});
  manager->postMakeCall("Alice", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
  EXPECT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << readAll(bob / "baresip.out");
  if (echo == Echo::Off) manager->postAudioSettings({{"aec", 0}});
  if (echo == Echo::Standard) manager->postAudioSettings({{"aec", 1}});
  // Until the page's "aec" 0 reaches the engine, the canceller of the call before runs on.
  int probableAtOff = 0;
  if (echo == Echo::Off) {
    OnSipThread switched(sip, [&] {
      pj_bool_t on = PJ_TRUE;
      if (pjsua_snd_get_setting(PJMEDIA_AUD_DEV_CAP_EC, &on) != PJ_SUCCESS || on) return false;
      probableAtOff = recorder->count("LocalEchoProbable");
      return true;
    });
    EXPECT_TRUE(switched.waitDone()) << name;
  }
  // Where baresip's recording of what it received stood, moment by moment, to place the
  // underflows in it.
  const auto receivedFile = [&] {
    std::filesystem::path found;
    for (const auto& entry : std::filesystem::directory_iterator(bob / "recorded"))
      if (entry.path().string().find("dec") != std::string::npos) found = entry.path();
    return found;
  };
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::uintmax_t>> recordedAt;
  const std::uintmax_t speakerFrom = sizeOf(bob / "speaker.wav");
  for (int i = 0; i < 4000 && sizeOf(bob / "speaker.wav") < speakerFrom + kCallSeconds * 16000 * 2; ++i) {
    const auto file = receivedFile();
    if (!file.empty()) recordedAt.emplace_back(std::chrono::steady_clock::now(), sizeOf(file));
    usleep(10000);
  }
  std::int32_t ecMode = -1;
  pj_bool_t ecOn = PJ_FALSE;
  OnSipThread read(sip, [&] {
    return pjsua_snd_get_setting(PJMEDIA_AUD_DEV_CAP_EC_MODE, &ecMode) == PJ_SUCCESS &&
           pjsua_snd_get_setting(PJMEDIA_AUD_DEV_CAP_EC, &ecOn) == PJ_SUCCESS;
  });
  EXPECT_TRUE(read.waitDone());
  // The engine runs the echo control asked for.
  EXPECT_EQ(ecOn != PJ_FALSE, echo != Echo::Off) << name;
  if (echo != Echo::Off) EXPECT_EQ(ecMode, echo == Echo::Own ? webrtc::kEcKstEnc : webrtc::kEcAec) << name;
  // The microphone's volume as the gain control left it.
  std::string volume = pulse.pactlOutput("get-source-volume vsink.monitor");
  volume = volume.substr(0, volume.find('\n'));
  manager->postClose();
  EXPECT_TRUE(waitFor(API_MSG_DISCONNECT));
  baresip.stop();
  speaker.stop();
  run.localEchoProbable = recorder->count("LocalEchoProbable") - probableBefore;
  if (echo == Echo::Off) run.localEchoProbableWhileOff = recorder->count("LocalEchoProbable") - probableAtOff;

  const std::filesystem::path received = receivedFile();
  EXPECT_FALSE(received.empty()) << readAll(bob / "baresip.out");
  int rate = 0;
  const auto heard = readWav(received, &rate);
  const std::uintmax_t headerBytes = 44, fileBytes = std::max(sizeOf(received), headerBytes + 1);
  std::vector<bool> steady(heard.size(), true);
  std::vector<double> underflowSeconds;
  {
    std::lock_guard lock(underflows->mutex);
    for (const auto at : underflows->at) {
      const auto stood = std::find_if(recordedAt.begin(), recordedAt.end(), [&](const auto& r) { return r.first >= at; });
      if (stood == recordedAt.end()) continue;
      const auto sample = std::size_t(double(stood->second > headerBytes ? stood->second - headerBytes : 0) *
                                      double(heard.size()) / double(fileBytes - headerBytes));
      underflowSeconds.push_back(double(sample) / std::max(rate, 1));
      const std::size_t from = sample - std::min(sample, std::size_t(kRecoveryBeforeMs * rate / 1000));
      const std::size_t to = std::min(heard.size(), sample + std::size_t(kRecoveryMs * rate / 1000));
      for (std::size_t i = from; i < to; ++i) steady[i] = false;
    }
  }
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = std::size_t(kSettleSeconds * std::max(rate, 1)); i < heard.size(); ++i) {
    if (!steady[i]) continue;
    sum += heard[i] * heard[i];
    ++n;
  }
  // Enough steady speech to judge a canceller by.
  EXPECT_GE(n, std::size_t(3 * std::max(rate, 1))) << received;
  run.echoDb = 10 * std::log10(std::max(sum / std::max<std::size_t>(n, 1), 1e-12));
  std::printf("%s: echo control %s, mode %d, %.1f s received (%.1f s judged), echo %.1f dBFS, LocalEchoProbable %d times"
              " (%d with echo control off)\n",
              name, ecOn ? "on" : "off", ecMode, double(heard.size()) / std::max(rate, 1), double(n) / std::max(rate, 1),
              run.echoDb, run.localEchoProbable, run.localEchoProbableWhileOff);
  std::printf("  underflows at (s):");
  for (const double at : underflowSeconds) std::printf(" %.2f", at);
  std::printf("\n");
  for (const double at : underflowSeconds) {
    std::printf("  %s around the underflow at %.2f s, per 100 ms from -0.5 s:", name, at);
    const std::size_t block = std::size_t(std::max(rate, 10) / 10);
    for (double t = at - 0.5; t < at + 3.0; t += 0.1) {
      if (t < 0 || std::size_t(t * rate) + block > heard.size()) continue;
      double p = 0;
      for (std::size_t i = std::size_t(t * rate); i < std::size_t(t * rate) + block; ++i) p += heard[i] * heard[i];
      std::printf(" %.0f", 10 * std::log10(std::max(p / double(block), 1e-12)));
    }
    std::printf("\n");
  }
  std::printf("  microphone %s\n  per second:", volume.c_str());
  for (std::size_t at = 0; rate > 0 && at + rate <= heard.size(); at += rate) {
    double second = 0;
    for (std::size_t i = at; i < at + rate; ++i) second += heard[i] * heard[i];
    std::printf(" %.0f", 10 * std::log10(std::max(second / rate, 1e-12)));
  }
  std::printf("\n");
  return run;
}

TEST_F(EchoLoopCall, ModesThreeAndFiveSendTheFarEndsSpeechBack30DbQuieter) {
  kst::testing::PulseAudioServer pulse;
  ASSERT_TRUE(pulse.waitReady());
  // Only the default source's monitor is listed as a microphone.
  ASSERT_TRUE(pulse.pactl("set-default-source vsink.monitor"));
  ScratchDir dir("callroad-echo");
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  writeSpeechWav(dir / "speech.wav", 40);
  writeKamailioConfig(dir, "sip:127.0.0.1:5070;transport=tcp");
  Process kamailio = startKamailio(dir);
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "kamailio.out");
  // The sound device is opened once, with the page's device choice, and kept for every call: its
  // stream reads both custom canceller switches then and starts each call in mode 5; the page's
  // "aec" setting then turns echo control off or to the standard canceller for a call.
  getAudioFeatures().set(AudioFeature::EnableCustomAecWin, true);
  getAudioFeatures().set(AudioFeature::EnableCustomAecExternal, true);
  talk_base::LogMessage::AddLogToStream(new UnderflowLog(underflows), talk_base::LS_INFO);
  recorder = new RecordsQualityEvents(&sip, &results, &queue, SipManagerSettings{});
  manager.reset(recorder);
  ASSERT_TRUE(sip.Start());
  ASSERT_TRUE(waitFor(API_MSG_SIP_READY));
  LocalMediaInfo choice;
  choice.Microphone = choice.MicrophoneID = "vsink.monitor";
  choice.Speaker = choice.SpeakerID = "vsink";
  manager->postSelectAutomaticMic(choice);
  CreateLocalStreams local{};
  ASSERT_TRUE(waitFor(API_MSG_CREATE_LOCAL_STREAM, &local));
  ASSERT_EQ(local.first, 1);
  const Run own = call(pulse, dir, Echo::Own, "mode5");
  const Run off = call(pulse, dir, Echo::Off, "off");
  const Run standard = call(pulse, dir, Echo::Standard, "mode3");
  // The loop must carry the speech back at all for the comparison to mean anything.
  EXPECT_GE(off.echoDb, -40);
  // With echo control off no canceller measures the echo, so the controller in "Monitor" has no
  // loss or reset to call it probable from. Until the page's setting reaches the engine the own
  // canceller of the call before still runs, on a stream kept from that call: a playout underflow
  // as the call starts moves the far end ahead of the microphone (36 frames, seen under load), the
  // canceller starts again and the controller holds its reset for 720 frames, 28 or 29 reports.
  // That hold may end after the switch; a report raised while echo control is off runs past it.
  EXPECT_LE(off.localEchoProbableWhileOff, 29);
  EXPECT_LE(standard.echoDb, off.echoDb - 30);
  EXPECT_LE(own.echoDb, off.echoDb - 30);
}

// With "animated_mic_icon" the page hears the microphone's animation: a talker in bursts on the
// microphone (2 s of speech, 2 s of silence) in mode 3 turns it on (2) and off again (0). The
// reports travel from the capture thread as media events whose records the stack copies.
TEST_F(CallRoad, MicAnimationFollowsTheNearTalkerInModeThree) {
  kst::testing::PulseAudioServer pulse;
  ASSERT_TRUE(pulse.waitReady());
  ScratchDir dir("callroad-micanim");
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  {
    std::ofstream out(dir / "talker.raw", std::ios::binary);
    const std::vector<std::int16_t> talk = speechLike(16000, 30);
    for (std::size_t i = 0; i < talk.size(); ++i) {
      const std::int16_t v = (i / 32000) % 2 == 0 ? talk[i] : 0;
      out.write(reinterpret_cast<const char*>(&v), 2);
    }
  }
  // baresip sends silence: the talker is all the controller hears.
  writeSpeechWav(dir / "silence.wav", 30, 0);
  {
    std::filesystem::create_directories(dir / "bob");
    std::ofstream config(dir / "bob" / "config");
    config << "poll_method\tepoll\nsip_listen\t127.0.0.1:5070\nnet_interface\t127.0.0.1\n"
           << "audio_player\taufile,/dev/null\naudio_source\taufile," << (dir / "silence.wav").string()
           << "\nausrc_srate\t48000\nausrc_channels\t2\naudio_alert\taufile,/dev/null\nrtp_ports\t30000-30019\n"
           << "module_path\t/usr/lib/baresip/modules\nmodule\tg711.so\nmodule\taufile.so\n"
           << "module_tmp\tuuid.so\nmodule_tmp\taccount.so\nmodule_app\tmenu.so\n";
    std::ofstream(dir / "bob" / "accounts")
        << "<sip:bob@127.0.0.1:5070;transport=tcp>;regint=0;answermode=auto;audio_codecs=pcmu\n";
    std::ofstream(dir / "bob" / "contacts");
  }
  writeKamailioConfig(dir, "sip:127.0.0.1:5070;transport=tcp");
  auto mic = pulse.run({"pacat", "--playback", "--device=vsrc", "--format=s16le", "--rate=16000", "--channels=1",
                        "--raw", (dir / "talker.raw").string()});
  getAudioFeatures().set(AudioFeature::AnimatedMicIcon, true);
  struct Reset {
    ~Reset() { getAudioFeatures().set(AudioFeature::AnimatedMicIcon, false); }
  } reset;
  start();
  Process baresip({"baresip", "-4", "-f", (dir / "bob").string()}, dir);
  Process kamailio = startKamailio(dir);
  ASSERT_TRUE(waitListening(5070)) << readAll(dir / "baresip.out");
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "kamailio.out");
  manager->postMakeCall("Alice", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
  ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << readAll(dir / "baresip.out");
  ASSERT_TRUE(manager->postAudioSettings({{"aec", 1}}));
  // The page gets the last state of each 250 ms (a pause inside a burst may come and go within
  // one): repeats are left out.
  std::vector<int> states;
  for (int level = -1; states.size() < 3 && waitFor(API_MSG_MIC_ANIMATION, &level, 10000);)
    if (states.empty() || states.back() != level) states.push_back(level);
  manager->postClose();
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT));
  std::string seen;
  for (int s : states) seen += std::to_string(s) + " ";
  std::printf("mic animation: %s\n", seen.c_str());
  // On with the talk, off in the silence after it, and on again with the next burst.
  ASSERT_GE(states.size(), 3u) << seen;
  EXPECT_EQ(states[0], 2) << seen;
  EXPECT_EQ(states[1], 0) << seen;
  EXPECT_EQ(states[2], 2) << seen;
}

// The far end vanishes mid-call (baresip killed, no BYE): the page hears the audio stop, the
// silence asks for a re-ICE, whose re-INVITE kamailio cannot deliver, and the call ends with
// kamailio's answer to it.
TEST_F(CallRoad, FarEndGoneEndsTheCallWithTheAnswerToTheReIce) {
  ScratchDir dir("callroad-gone");
  start();
  const int bobPort = 5070;
  writeBaresipConfig(dir / "bob", bobPort, true);
  writeKamailioConfig(dir, "sip:127.0.0.1:" + std::to_string(bobPort) + ";transport=tcp");
  natpeers::Child baresip({"baresip", "-4", "-f", (dir / "bob").string()}, dir / "baresip.out");
  Process kamailio = startKamailio(dir);
  ASSERT_TRUE(waitListening(bobPort)) << readAll(dir / "baresip.out");
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "kamailio.out");

  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  struct Reset {
    ~Reset() { talk_base::testing::resetLogging(); }
  } reset;
  manager->meetingFeatures = {"win_enable_network_monitor"};
  manager->postMakeCall("Alice", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
  ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << readAll(dir / "baresip.out");
  auto invites = [&] { return kamailioInvites(dir).size(); };
  for (int i = 0; i < 400 && invites() < 2; ++i) usleep(50000);
  ASSERT_EQ(invites(), 2u) << readAll(dir / "kamailio.out");
  // baresip's RTP reaches us before it goes.
  const auto rtpDir = dir / "rtp";
  std::filesystem::create_directories(rtpDir);
  Process rtpSeen({"dumpcap", "-q", "-i", "lo", "-c", "20", "-w", (rtpDir / "rtp.pcap").string(), "-f",
                   std::string("udp and src host ") + kHostAddress +
                       " and src portrange 30000-30019 and udp[8] & 0xc0 = 0x80 and udp[9] < 200"},
                  rtpDir);
  int rtpSeenExit = -1;
  for (int i = 0; i < 1200 && rtpSeenExit < 0; ++i) {
    rtpSeenExit = rtpSeen.waitExit({}, 1);
    if (rtpSeenExit < 0) usleep(25000);
  }
  ASSERT_EQ(rtpSeenExit, 0) << "baresip's RTP did not come: " << readAll(rtpDir / "dumpcap.out");
  const std::size_t before = readAll(dir / "kamailio.out").size();
  ASSERT_EQ(::kill(baresip.pid(), SIGKILL), 0);
  baresip.stop();

  // Everything the page hears until the end of the call.
  std::vector<std::pair<int, bool>> rtp;
  std::vector<marrow_event_t> events;
  std::optional<DisconnectParam> end;
  // Three rounds of a silent tick, 500 ms and a 12 s gathering deadline, and one more tick.
  for (int waited = 0; waited < 120000 && !end; waited += 50) {
    talk_base::Message msg;
    if (!queue.Get(&msg, 50, false)) continue;
    std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
    if (auto* s = dynamic_cast<talk_base::TypedMessageData<std::pair<int, bool>>*>(payload.get());
        s && msg.message_id == API_MSG_RTP_MEDIA_STATE)
      rtp.push_back(s->data());
    else if (auto* e = dynamic_cast<talk_base::TypedMessageData<marrow_event_t>*>(payload.get());
             e && msg.message_id == API_MSG_MARROW_EVENT)
      events.push_back(e->data());
    else if (auto* d = dynamic_cast<talk_base::TypedMessageData<DisconnectParam>*>(payload.get()))
      end = d->data();
  }
  const std::string log = readAll(dir / "kamailio.out");
  std::string ours;
  {
    std::lock_guard lock(captured->mutex);
    std::istringstream lines(captured->text);
    for (std::string line; std::getline(lines, line);)
      if (line.find("RTP") != std::string::npos || line.find("ReIce") != std::string::npos ||
          line.find("icetp") != std::string::npos || line.find("Re-") != std::string::npos)
        ours += line + "\n";
  }
  ASSERT_TRUE(end) << log.substr(before) << ours;
  ASSERT_FALSE(rtp.empty());
  EXPECT_EQ(rtp.front(), std::make_pair(0, false));
  EXPECT_NE(std::find(events.begin(), events.end(), kEventReIceTriggered), events.end());
  // The re-ICE's re-INVITE went to kamailio, which found nobody behind it.
  EXPECT_NE(log.find("REQ INVITE", before), std::string::npos) << log.substr(before);
  // kamailio's own answer: nobody listens behind it.
  EXPECT_EQ(end->statusCode, 477) << end->reason;
}

// The log lines of RTP time-outs and re-ICE.
std::string reIceLines(const std::string& log) {
  std::string out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find("RTP") != std::string::npos || line.find("ReIce") != std::string::npos ||
        line.find("Re-negotiating") != std::string::npos || line.find("Transport 0x") != std::string::npos)
      out += line + "\n";
  return out;
}

// Whether something accepts TCP connections on the namespace's loopback port.
bool tcpListening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// kamailio goes away mid-call and comes back: the page hears the signalling transport's loss
// once, the media (direct to baresip) go on, and the dialog carries on through the new kamailio:
// the next keep-alive is answered and the hang-up reaches baresip.
TEST_F(CallRoad, ProxyRestartedMidCallKeepsTheCall) {
  ScratchDir dir("callroad-proxy-restart");
  start();
  const int bobPort = 5070, ctrlPort = 4444;
  writeBaresipConfig(dir / "bob", bobPort, true, ctrlPort);
  writeKamailioConfig(dir, "sip:127.0.0.1:" + std::to_string(bobPort) + ";transport=tcp");
  Process baresip({"baresip", "-4", "-f", (dir / "bob").string()}, dir);
  Process kamailio = startKamailio(dir);
  ASSERT_TRUE(waitListening(bobPort)) << readAll(dir / "baresip.out");
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "kamailio.out");
  BaresipEvents events(ctrlPort);
  ASSERT_TRUE(events.connected()) << readAll(dir / "baresip.out");

  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  struct Reset {
    ~Reset() { talk_base::testing::resetLogging(); }
  } reset;
  manager->meetingFeatures = {"win_enable_network_monitor"};
  manager->postMakeCall("Alice", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
  ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << readAll(dir / "baresip.out");
  for (int i = 0; i < 400 && kamailioInvites(dir).size() < 2; ++i) usleep(50000);
  ASSERT_EQ(kamailioInvites(dir).size(), 2u) << readAll(dir / "kamailio.out");
  // The re-INVITE ends (its answer acknowledged) before kamailio goes: an answer it carried
  // and no ACK left baresip resending it for 32 s and then ending the call with a BYE (no
  // keep-alive seen), and holding its exit on SIGTERM until then.
  auto acks = [&] {
    const std::string log = readAll(dir / "kamailio.out");
    int n = 0;
    for (std::size_t at = log.find("REQ ACK"); at != std::string::npos; at = log.find("REQ ACK", at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 400 && acks() < 2; ++i) usleep(50000);
  ASSERT_GE(acks(), 2) << readAll(dir / "kamailio.out");

  // The first kamailio ends and is waited for: its listeners close before its main process
  // has gone, and a second one started meanwhile finds that process in the pid file they share
  // and refuses to run ("running process found in the pid file").
  kamailio.stop();
  ASSERT_FALSE(tcpListening(5060));
  const std::size_t before = readAll(dir / "kamailio.out").size();
  Process second = startKamailio(dir);
  ASSERT_TRUE(waitListening(5060)) << readAll(dir / "kamailio.out");

  // The next keep-alive (every 10 s) goes through the new kamailio and baresip answers it.
  auto since = [&] { return readAll(dir / "kamailio.out").substr(before); };
  for (int i = 0; i < 600 && since().find("REQ OPTIONS") == std::string::npos; ++i) usleep(50000);
  ASSERT_NE(since().find("REQ OPTIONS"), std::string::npos) << since();
  // A 477 status, not the digits inside a branch, tag or port of the logged requests.
  EXPECT_FALSE(std::regex_search(since(), std::regex("(^|[^0-9A-Za-z])477([^0-9A-Za-z]|$)"))) << since();

  manager->postClose();
  std::vector<marrow_event_t> marrow;
  std::vector<std::pair<int, bool>> rtp;
  std::optional<DisconnectParam> end;
  for (int waited = 0; waited < 30000 && !end; waited += 50) {
    talk_base::Message msg;
    if (!queue.Get(&msg, 50, false)) continue;
    std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
    if (auto* e = dynamic_cast<talk_base::TypedMessageData<marrow_event_t>*>(payload.get());
        e && msg.message_id == API_MSG_MARROW_EVENT)
      marrow.push_back(e->data());
    else if (auto* r = dynamic_cast<talk_base::TypedMessageData<std::pair<int, bool>>*>(payload.get());
             r && msg.message_id == API_MSG_RTP_MEDIA_STATE)
      rtp.push_back(r->data());
    else if (auto* d = dynamic_cast<talk_base::TypedMessageData<DisconnectParam>*>(payload.get()))
      end = d->data();
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(end->statusCode, 200);
  const std::string logged = captured->take();
  EXPECT_EQ(std::count(marrow.begin(), marrow.end(), marrow_event_t{2}), 1)
      << "Signaling Transport Disconnected\n" << reIceLines(logged) << since();
  EXPECT_EQ(std::count(marrow.begin(), marrow.end(), kEventReIceTriggered), 0) << reIceLines(logged);
  EXPECT_TRUE(rtp.empty()) << "the media stalled";
  EXPECT_TRUE(events.waitFor("CALL_CLOSED")) << events.text() << since();
  EXPECT_NE(since().find("REQ BYE"), std::string::npos) << since();
}

// A host whose only link holds IPv6 only, with "ipv6_nat64": the SIP stack's IPv6 switch is set
// and its listener binds the IPv6 loopback; the link going down leaves no network at all, which
// the page hears once, and its return too.
TEST_F(CallRoad, Ipv6OnlyHostListensOnIpv6AndHearsItsLinkGoAndReturn) {
  ASSERT_EQ(std::system("ip -4 addr flush dev kst-host0 && ip -6 addr add fd77::1/64 dev kst-host0 nodad && "
                        "ip -6 route add default dev kst-host0"),
            0);
  // A literal: the namespace has no resolver for the probe's name.
  pj_ipv6_probe_set_host("fd77::1");
  struct Probe {
    ~Probe() { pj_ipv6_probe_set_host("sip.kst.example"); }
  } probe;
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  struct Reset {
    ~Reset() { talk_base::testing::resetLogging(); }
  } reset;
  manager = std::make_unique<tamberSipManager>(&sip, &results, &queue, SipManagerSettings{});
  manager->meetingFeatures = {"ipv6_nat64", "win_enable_network_monitor"};
  ASSERT_TRUE(sip.Start());
  ASSERT_TRUE(waitFor(API_MSG_SIP_READY));
  int ipv6Switch = -1;
  OnSipThread read(sip, [&] {
    ipv6Switch = pjsua_get_state_value();
    return true;
  });
  ASSERT_TRUE(read.waitDone());
  EXPECT_EQ(ipv6Switch, 1);
  const std::string startLog = captured->take();
  EXPECT_NE(startLog.find("SIP tcplis6 listener is ready for incoming connections at [::1]:"), std::string::npos)
      << startLog;
  EXPECT_EQ(startLog.find("SIP tcplis listener"), std::string::npos) << startLog;

  // Everything the page hears until `event` has come (bounded).
  const auto eventsUntil = [&](marrow_event_t event) {
    std::vector<marrow_event_t> events;
    for (int waited = 0; waited < 15000; waited += 50) {
      talk_base::Message msg;
      if (!queue.Get(&msg, 50, false)) continue;
      std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
      if (auto* e = dynamic_cast<talk_base::TypedMessageData<marrow_event_t>*>(payload.get());
          e && msg.message_id == API_MSG_MARROW_EVENT) {
        events.push_back(e->data());
        if (e->data() == event) break;
      }
    }
    return events;
  };
  ASSERT_EQ(std::system("ip link set kst-host0 down"), 0);
  EXPECT_EQ(eventsUntil(kEventNetworkInterfaceRemoved), std::vector<marrow_event_t>{kEventNetworkInterfaceRemoved});
  ASSERT_EQ(std::system("ip link set kst-host0 up"), 0);
  EXPECT_EQ(eventsUntil(kEventNetworkInterfaceAdded), std::vector<marrow_event_t>{kEventNetworkInterfaceAdded});
}

// Puts the calling thread back into the namespace it started in.
struct BackToOwnNamespace {
  int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ~BackToOwnNamespace() {
    if (fd >= 0) ::setns(fd, CLONE_NEWNET), ::close(fd);
  }
};

// baresip for bob behind router B: SIP on the signalling link at port 5060 (where the call
// manager sends a call), ICE media with a relayed candidate of its own on the relay host.
void writeBobBehindNat(const std::filesystem::path& bob) {
  std::filesystem::create_directories(bob);
  std::ofstream(bob / "config") << "poll_method\tepoll\nsip_listen\t10.99.0.2:5060\n"
                                << "audio_player\taufile,/dev/null\naudio_source\tausine,440\nausrc_srate\t48000\n"
                                << "ausrc_channels\t2\naudio_alert\taufile,/dev/null\nrtp_ports\t40000-40099\n"
                                << "module_path\t/usr/lib/baresip/modules\nmodule\tg711.so\nmodule\tausine.so\n"
                                << "module\taufile.so\nmodule\tice.so\nmodule\tturn.so\nmodule_tmp\tuuid.so\n"
                                << "module_tmp\taccount.so\n";
  std::ofstream(bob / "accounts") << "<sip:bob@10.99.0.2:5060;transport=tcp>;regint=0;answermode=auto;"
                                     "audio_codecs=pcmu;medianat=ice;stunserver=turn:203.0.113.2:3478;"
                                     "stunuser=alice;stunpass=secret\n";
  std::ofstream(bob / "contacts");
}

// The audio line's streams and the local SDP in use, read on the SIP thread.
struct AudioLine {
  pjsua_rtp_streams streams;
  std::string localSdp;
};
AudioLine audioLine(talk_base::Thread& sip, const SipManager& manager) {
  AudioLine line;
  OnSipThread read(sip, [&] {
    const pjsua_call_id id = manager.callId();
    if (id == -1) return true;
    pjsua_call_get_rtp_streams(id, 0, &line.streams);
    const pjmedia_sdp_session* local = nullptr;
    if (const pjmedia_sdp_neg* neg = pjsua_call_get_sdp_neg(id);
        neg && pjmedia_sdp_neg_get_active_local(*neg, &local) == PJ_SUCCESS && local)
      line.localSdp = pjmedia_sdp_print(*local);
    return true;
  });
  read.waitDone();
  return line;
}

// The values of the attribute lines "a=<name>:" of an SDP text.
std::vector<std::string> sdpValues(const std::string& sdp, const std::string& name) {
  std::vector<std::string> out;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("a=" + name + ":", 0) == 0) out.push_back(line.substr(name.size() + 3));
  }
  return out;
}

// A call from the call manager behind router A, relay-only over UDP to coturn on the relay
// host, to baresip (ICE, a relay of its own) behind router B; SIP over the direct signalling
// link; the network monitor on, with its 5 s limit. The test's thread enters the client's
// namespace, so the SIP thread and everything it opens live there.
class CallRoadTwoNat : public CallRoad {
 protected:
  void TearDown() override {
    CallRoad::TearDown();
    talk_base::testing::resetLogging();
  }

  // Places the call; `first` is its audio line once RTP flows both ways over our relay.
  void placeCall() {
    ASSERT_TRUE(net.up()) << net.setupOutput();
    ASSERT_TRUE(net.block(true));
    ASSERT_TRUE(net.signallingLink());
    dir.emplace("callroad-two-nat");
    natpeers::CoturnConfig turnConfig;
    turnConfig.ip = "203.0.113.2";
    turnConfig.netns = net.ns("srv");
    turnConfig.tlsPort = 0;
    turn.emplace(dir->path() / "turn", turnConfig);
    ASSERT_TRUE(turn->ready()) << turn->log();
    ASSERT_TRUE(net.enter("cli"));
    // A sound server lets the audio stream run.
    pulse.emplace();
    ASSERT_TRUE(pulse->waitReady());
    microphone = pulse->keepSourceRunning();
    writeBobBehindNat(*dir / "bob");
    baresip.emplace(std::vector<std::string>{"ip", "netns", "exec", net.ns("peer"), "baresip", "-4", "-f",
                                             (*dir / "bob").string(), "-t", "120"},
                    *dir / "baresip.out");
    ASSERT_TRUE(natpeers::waitListening("tcp", "10.99.0.2", 5060, net.ns("peer"))) << readAll(*dir / "baresip.out");
    talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
    // The feature is read at start-up, when the interface monitor starts.
    manager = std::make_unique<tamberSipManager>(&sip, &results, &queue, SipManagerSettings{});
    manager->meetingFeatures = {"win_enable_network_monitor"};
    ASSERT_TRUE(sip.Start());
    ASSERT_TRUE(waitFor(API_MSG_SIP_READY));
    TurnServerInfo relay = relayRecord("udp", 3478);
    relay.address = "203.0.113.2";
    manager->postMakeCall("Alice", "sip:bob@10.99.0.2;transport=tcp", {relay}, true, "", "");
    ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM, static_cast<int*>(nullptr), 30000))
        << readAll(*dir / "baresip.out") << captured->take();
    first = waitLine([](const AudioLine& l) {
      return l.streams.rtp_sent > 25 && l.streams.rtp_received > 25 && !l.streams.local_addr.empty();
    });
    ASSERT_GT(first.streams.rtp_received, 25u) << described(first) << readAll(*dir / "baresip.out") << turn->log();
    ASSERT_GT(first.streams.rtp_sent, 25u) << described(first);
    EXPECT_EQ(first.streams.local_addr.rfind("203.0.113.2:", 0), 0u) << described(first);
  }

  // Reads the audio line until `done` holds (bounded).
  AudioLine waitLine(const std::function<bool(const AudioLine&)>& done) {
    AudioLine line;
    for (int i = 0; i < 600; ++i) {
      line = audioLine(sip, *manager);
      if (done(line)) break;
      usleep(50000);
    }
    return line;
  }
  static std::string described(const AudioLine& l) {
    return "tx " + std::to_string(l.streams.tx_running) + " rx " + std::to_string(l.streams.rx_running) + " sent " +
           std::to_string(l.streams.rtp_sent) + " received " + std::to_string(l.streams.rtp_received) + " " +
           l.streams.local_addr + " -> " + l.streams.remote_addr + "\n" + l.localSdp;
  }

  // What the page hears: RTP states and call-manager events.
  struct Heard {
    std::vector<std::pair<int, bool>> rtp;
    std::vector<marrow_event_t> events;
    int count(marrow_event_t e) const { return int(std::count(events.begin(), events.end(), e)); }
  };
  // Collects what the page hears until `done` holds (bounded); false when it never did.
  bool listen(Heard& heard, const std::function<bool(const Heard&)>& done, int ms = 30000) {
    for (int waited = 0; waited < ms && !done(heard); waited += 50) {
      talk_base::Message msg;
      if (!queue.Get(&msg, 50, false)) continue;
      std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
      if (auto* s = dynamic_cast<talk_base::TypedMessageData<std::pair<int, bool>>*>(payload.get());
          s && msg.message_id == API_MSG_RTP_MEDIA_STATE)
        heard.rtp.push_back(s->data());
      else if (auto* e = dynamic_cast<talk_base::TypedMessageData<marrow_event_t>*>(payload.get());
               e && msg.message_id == API_MSG_MARROW_EVENT)
        heard.events.push_back(e->data());
    }
    return done(heard);
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(captured->mutex);
    return captured->text.find(text) != std::string::npos;
  }

  // After a re-ICE: the answered re-offer is the call's local description, with a new ufrag and
  // relayed candidates only, and RTP flows both ways on its new transports (their counts start
  // afresh). baresip 1.0 runs no checks in a second ICE round (it drops its relayed candidates
  // after the first re-offer), so that round stays incomplete and media go to the answered
  // default addresses.
  void expectMediaBackOnNewTransports() {
    const auto ufrag = [](const AudioLine& l) { return sdpValues(l.localSdp, "ice-ufrag"); };
    const AudioLine after = waitLine([&](const AudioLine& l) {
      return ufrag(l) != ufrag(first) && l.streams.rtp_sent > 25 && l.streams.rtp_received > 25;
    });
    EXPECT_NE(ufrag(after), ufrag(first)) << after.localSdp;
    EXPECT_GT(after.streams.rtp_received, 25u) << described(after) << readAll(*dir / "baresip.out").substr(0, 6000);
    EXPECT_GT(after.streams.rtp_sent, 25u) << described(after);
    const auto candidates = sdpValues(after.localSdp, "candidate");
    ASSERT_FALSE(candidates.empty()) << after.localSdp;
    for (const std::string& c : candidates) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
    EXPECT_NE(after.localSdp.find("c=IN IP4 203.0.113.2"), std::string::npos) << after.localSdp;
  }

  void hangUp() {
    manager->postClose();
    DisconnectParam end;
    ASSERT_TRUE(waitFor(API_MSG_DISCONNECT, &end));
    EXPECT_EQ(end.statusCode, 200);
  }

  BackToOwnNamespace back;
  natpeers::TwoNat net;
  std::optional<ScratchDir> dir;
  std::optional<natpeers::Coturn> turn;
  std::optional<kst::testing::PulseAudioServer> pulse;
  kst::testing::PulseAudioServer::Client microphone;
  std::optional<natpeers::Child> baresip;
  std::shared_ptr<talk_base::testing::CapturedText> captured = std::make_shared<talk_base::testing::CapturedText>();
  AudioLine first;
};

// The relay's port goes dark mid-call until the re-ICE is triggered (a fixed outage under
// 10 s may span no whole silent tick of the monitor): the page hears the audio stop, then its
// recovery with the re-ICE request, and "Re-Ice Triggered"; media come back on new transports.
TEST_F(CallRoadTwoNat, ARelaySilenceReIcesAndMediaComeBack) {
  ASSERT_NO_FATAL_FAILURE(placeCall());
  ASSERT_TRUE(net.dark(3478, true));
  struct Light {
    const natpeers::TwoNat& net;
    ~Light() { net.dark(3478, false); }
  } light{net};
  Heard heard;
  ASSERT_TRUE(listen(heard, [](const Heard& h) { return h.count(kEventReIceTriggered) > 0; })) << turn->log();
  EXPECT_EQ(heard.rtp, (std::vector<std::pair<int, bool>>{{0, false}, {0, true}}));
  ASSERT_TRUE(net.dark(3478, false));
  expectMediaBackOnNewTransports();
  hangUp();
}

// The client's media link goes down, then its signalling link: only the second loss leaves it
// without a network, which the page hears once, with the audio's stop; the re-ICE the silence
// asks for waits. Both links back (signalling first): the page hears the network and the audio
// back, then the waiting re-ICE, and media come back on new transports.
TEST_F(CallRoadTwoNat, BothLinksLostAndBackRunTheWaitingReIce) {
  ASSERT_NO_FATAL_FAILURE(placeCall());
  ASSERT_TRUE(net.link(false, "c0"));
  ASSERT_TRUE(net.link(false, "sig0"));
  struct Relink {
    const natpeers::TwoNat& net;
    ~Relink() { net.link(true, "sig0"), net.link(true, "c0"); }
  } relink{net};
  Heard down;
  ASSERT_TRUE(listen(down, [&](const Heard&) {
    return logged("ReIce Triggered but network interface down, wait for interface to comeup");
  })) << captured->take();
  EXPECT_EQ(down.events, std::vector<marrow_event_t>{kEventNetworkInterfaceRemoved});
  EXPECT_EQ(down.rtp, (std::vector<std::pair<int, bool>>{{0, false}}));

  ASSERT_TRUE(net.link(true, "sig0"));
  ASSERT_TRUE(net.link(true, "c0"));
  Heard up;
  ASSERT_TRUE(listen(up, [](const Heard& h) { return h.count(kEventReIceTriggered) > 0; })) << captured->take();
  EXPECT_EQ(up.count(kEventNetworkInterfaceAdded), 1);
  EXPECT_EQ(up.count(kEventNetworkInterfaceRemoved), 0);
  EXPECT_EQ(up.count(kEventReIceTriggered), 1);
  // The audio is back first; a silent tick of the old transports before the re-ICE may stop
  // and recover it once more.
  ASSERT_FALSE(up.rtp.empty());
  EXPECT_EQ(up.rtp.front(), std::make_pair(0, true));
  EXPECT_EQ(up.rtp.back(), std::make_pair(0, true));
  expectMediaBackOnNewTransports();
  hangUp();
}

// The relay's port stays dark: each re-ICE gathers nothing before its deadline, so the call
// keeps its silent transports, whose next silent tick asks again; the request after the third
// re-ICE hangs the call up with 70009. (New transports with nothing to offer used to replace
// the old ones and leave the call without a path or a monitor, up for good.)
TEST_F(CallRoadTwoNat, ARelayGoneForGoodEndsTheCall) {
  ASSERT_NO_FATAL_FAILURE(placeCall());
  ASSERT_TRUE(net.dark(3478, true));
  Heard heard;
  std::optional<DisconnectParam> end;
  // Three rounds of a silent tick, 500 ms and a 12 s gathering deadline, and one more tick.
  for (int waited = 0; waited < 120000 && !end; waited += 50) {
    talk_base::Message msg;
    if (!queue.Get(&msg, 50, false)) continue;
    std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
    if (auto* s = dynamic_cast<talk_base::TypedMessageData<std::pair<int, bool>>*>(payload.get());
        s && msg.message_id == API_MSG_RTP_MEDIA_STATE)
      heard.rtp.push_back(s->data());
    else if (auto* e = dynamic_cast<talk_base::TypedMessageData<marrow_event_t>*>(payload.get());
             e && msg.message_id == API_MSG_MARROW_EVENT)
      heard.events.push_back(e->data());
    else if (auto* d = dynamic_cast<talk_base::TypedMessageData<DisconnectParam>*>(payload.get()))
      end = d->data();
  }
  ASSERT_TRUE(end) << reIceLines(captured->take());
  EXPECT_EQ(heard.count(kEventReIceTriggered), 3) << reIceLines(captured->take());
  EXPECT_EQ(end->statusCode, 70009) << end->reason << "\n" << reIceLines(captured->take());
  EXPECT_EQ(end->reason, "Re-Ice Retry Limit Exceeded");
}


// A secure call with baresip as the far end over TLS, its media SRTP (baresip's "srtp-mand"
// drops plain RTP): baresip decodes our microphone's 1 kHz bursts, our speaker plays its 440 Hz
// tone, and every audio packet on the wire carries the 10-byte authentication tag of SRTP.
TEST_F(CallRoad, SecureCallWithBaresipIsEncryptedAndHeardBothWays) {
  kst::testing::PulseAudioServer pulse;
  ASSERT_TRUE(pulse.waitReady());
  ScratchDir dir("callroad-srtp");
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  std::filesystem::create_directories(KST::getLogsFolder());
  ASSERT_TRUE(natpeers::makeCertificate(dir.path()));
  const char* previousStore = std::getenv("SSL_CERT_FILE");
  struct RestoreStore {
    bool had;
    std::string value;
    ~RestoreStore() { had ? setenv("SSL_CERT_FILE", value.c_str(), 1) : unsetenv("SSL_CERT_FILE"); }
  } restore{previousStore != nullptr, previousStore ? previousStore : ""};
  setenv("SSL_CERT_FILE", (dir / "cert.pem").c_str(), 1);
  writeToneWav(dir / "tone.wav", 30);
  writeBursts(dir / "bursts.raw", 16000, 30);
  {
    // baresip's TLS listener is its SIP port plus one: 5061, the secure call's second port.
    std::filesystem::create_directories(dir / "bob");
    std::filesystem::create_directories(dir / "recorded");
    std::ofstream(dir / "both.pem") << readAll(dir / "cert.pem") << readAll(dir / "key.pem");
    std::ofstream config(dir / "bob" / "config");
    config << "poll_method\tepoll\nsip_listen\t127.0.0.1:5060\nsip_certificate\t" << (dir / "both.pem").string()
           << "\nnet_interface\t127.0.0.1\naudio_player\taufile,/dev/null\naudio_source\taufile,"
           << (dir / "tone.wav").string() << "\nausrc_srate\t48000\nausrc_channels\t2\n"
           << "audio_alert\taufile,/dev/null\nrtp_ports\t30000-30019\nsnd_path\t" << (dir / "recorded").string()
           << "\nmodule_path\t/usr/lib/baresip/modules\nmodule\tg711.so\nmodule\taufile.so\nmodule\tsndfile.so\n"
           << "module\tsrtp.so\nmodule_tmp\tuuid.so\nmodule_tmp\taccount.so\nmodule_app\tmenu.so\n";
    std::ofstream(dir / "bob" / "accounts")
        << "<sip:bob@127.0.0.1:5061;transport=tls>;regint=0;answermode=auto;audio_codecs=pcmu;mediaenc=srtp-mand\n";
    std::ofstream(dir / "bob" / "contacts");
  }
  auto mic = pulse.run({"pacat", "--playback", "--device=vsrc", "--format=s16le", "--rate=16000", "--channels=1",
                        "--raw", (dir / "bursts.raw").string()});
  auto speaker = pulse.run({"parec", "--device=vsink.monitor", "--format=s16le", "--rate=16000", "--channels=1",
                            "--latency-msec=20", "--file-format=wav", (dir / "speaker.wav").string()});
  const auto pcap = dir / "media.pcap";
  Process capture({"dumpcap", "-q", "-i", "lo", "-f", "udp portrange 30000-30019", "-w", pcap.string()}, dir);
  for (int i = 0; i < 300 && readAll(dir / "dumpcap.out").find("Capturing on") == std::string::npos; ++i) usleep(100000);
  ASSERT_NE(readAll(dir / "dumpcap.out").find("Capturing on"), std::string::npos) << readAll(dir / "dumpcap.out");
  Process baresip({"baresip", "-4", "-v", "-f", (dir / "bob").string()}, dir);
  ASSERT_TRUE(waitListening(5061)) << readAll(dir / "baresip.out");

  start({0, R"(<config><secure property="call" value="1"/></config>)"});
  ASSERT_TRUE(manager->secureCall());
  manager->postMakeCall("Alice", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
  ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << readAll(dir / "baresip.out");
  waitRecorded(dir / "speaker.wav", sizeOf(dir / "speaker.wav"), 6);
  const std::size_t inCall = (sizeOf(dir / "speaker.wav") - 44) / 2;
  manager->postClose();
  ASSERT_TRUE(waitFor(API_MSG_DISCONNECT));
  speaker.stop();
  baresip.stop();
  capture.stop();
  const std::string bob = readAll(dir / "baresip.out");
  EXPECT_NE(bob.find("srtp: audio: SRTP is Enabled"), std::string::npos) << bob;

  // We decrypt baresip's media: its tone is on our speaker.
  int rate = 0;
  const auto heard = readWav(dir / "speaker.wav", &rate);
  ASSERT_EQ(rate, 16000);
  const std::size_t heardEnd = std::min(heard.size(), inCall);
  ASSERT_GE(heardEnd, std::size_t(5 * 16000));
  std::printf("speaker, per second:");
  EXPECT_GE(clearSeconds(heard, heardEnd - 5 * 16000, heardEnd, rate), 3) << bob;

  // baresip decrypts ours: our bursts are in its recording of what it decoded.
  std::filesystem::path farEnd;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "recorded"))
    if (entry.path().string().find("dec") != std::string::npos) farEnd = entry.path();
  ASSERT_FALSE(farEnd.empty()) << bob;
  int farRate = 0;
  const auto far = readWav(farEnd, &farRate);
  ASSERT_GT(farRate, 0);
  ASSERT_GE(far.size(), std::size_t(2 * farRate));
  const std::size_t span = std::min<std::size_t>(far.size(), 4 * farRate);
  const double farMargin = toneMargin(far, far.size() - span, span, farRate, 1000, 50);
  std::printf("far end: 1 kHz %.1f dB above the rest\n", farMargin);
  EXPECT_GE(farMargin, 20) << bob;

  // The wire: both ways, every PCMU packet is 12 header bytes, 160 payload bytes and the tag
  // (plain RTP would be 172 bytes of UDP payload).
  int status = -1;
  const std::string lengths = natpeers::run("tshark -r " + pcap.string() +
                                                " -d udp.port==30000-30019,rtp -Y 'rtp.version == 2 && rtp.p_type == 0'"
                                                " -T fields -e udp.srcport -e udp.length 2>/dev/null",
                                            &status);
  std::map<bool, std::map<int, int>> byDirection;  // from baresip? -> UDP length -> packets
  std::istringstream wire(lengths);
  for (int from = 0, length = 0; wire >> from >> length;) ++byDirection[from >= 30000 && from < 30020][length];
  for (const bool fromBaresip : {false, true}) {
    const auto& sizes = byDirection[fromBaresip];
    ASSERT_EQ(sizes.size(), 1u) << fromBaresip << "\n" << lengths;
    EXPECT_EQ(sizes.begin()->first, 8 + 12 + 160 + 10) << fromBaresip;
    EXPECT_GE(sizes.begin()->second, 250) << fromBaresip;  // 20 ms packets over more than 6 s
  }
}

}  // namespace
}  // namespace kst_loft
