// Video calls from the call manager through kamailio to a far end of our own stack
// (kst_far_end): send-time stamps on what we send, loss repair by NACK and RTX while nft drops
// some of the far end's video, TMMBR following a rate-limited link, and the page's audio engine
// switch during such a call. Each test runs in its own network namespace (port 5060).
#include <gtest/gtest.h>
#include <pj/log.h>
#include <pjsua.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "FarEndScenarios.h"
#include "common/AudioFeatures.h"
#include "common/ksthelpers.h"
#include "KamailioProxy.h"
#include "PulseAudioServer.h"
#include "far_end.h"
#include "marrow/clientcore/callmanager/BandwidthLossMonitor.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/SipManagerMsg.h"
#include "nat_peers.h"
#include "sip_test_util.h"
#include "soft_session.h"
#include "talk/tests/LogCapture.h"
#include "video/capture/pattern_camera.h"

namespace kst_loft {
namespace {

using siptest::Process;
using siptest::readAll;
using siptest::ScratchDir;
using siptest::waitListening;

constexpr int kFarPort = 5070;
// nft and dumpcap live in the administrator's folders, which a test's PATH may lack.
const std::string kAdminPath = "PATH=/usr/sbin:/sbin:$PATH ";

class Results : public talk_base::MessageHandler {
 public:
  void OnMessage(talk_base::Message*) override {}
};

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string field;
  while (std::getline(ss, field, '\t')) out.push_back(field);
  return out;
}

// A loopback capture by dumpcap, up once it says so.
class Capture {
 public:
  Capture(const std::filesystem::path& dir, const std::string& filter)
      : pcap_(dir / "lo.pcap"),
        child_({"dumpcap", "-i", "lo", "-f", filter, "-w", (dir / "lo.pcap").string()}, dir / "dumpcap.log") {
    for (int i = 0; i < 500 && !up(); ++i) usleep(20000);
  }
  bool up() const { return child_.output().find("Capturing on") != std::string::npos; }
  std::string output() const { return child_.output(); }
  // Stops the capture and reads it with tshark: one line of tab-separated fields per packet.
  std::vector<std::vector<std::string>> fields(const std::string& decodeAs, const std::vector<std::string>& names) {
    child_.stop();
    std::string cmd = "tshark -r " + pcap_.string() + " -d " + decodeAs + " -T fields -E separator=/t -E occurrence=a";
    for (const std::string& n : names) cmd += " -e " + n;
    std::vector<std::vector<std::string>> rows;
    std::stringstream lines(natpeers::run(cmd + " 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
      rows.push_back(splitTabs(line));
      rows.back().resize(names.size());
    }
    return rows;
  }

 private:
  std::filesystem::path pcap_;
  natpeers::Child child_;
};

// Counts the rounds of the system statistics job (one CPU-load query each).
class CountsSystemRounds : public tamberSipManager {
 public:
  using tamberSipManager::tamberSipManager;
  std::int32_t systemCpuLoad() override {
    ++rounds;
    return tamberSipManager::systemCpuLoad();
  }
  std::atomic<int> rounds{0};
};

// Open descriptors of this process.
int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class FarEndVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    KST_SKIP_WITHOUT_NETNS();
    if (natpeers::run(kAdminPath + "sh -c 'for t in nft dumpcap tshark kamailio; do command -v $t; done' | wc -l") !=
        "4\n")
      GTEST_SKIP() << "nft, dumpcap, tshark or kamailio missing";
    webrtc::addPlatformCamera(webrtc::createPatternCamera());
    talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
    auto counting = std::make_unique<CountsSystemRounds>(&sip, &results, &queue, SipManagerSettings{});
    systemRounds = &counting->rounds;
    manager = std::move(counting);
    // Features the page gave before the call manager started reach its codec factory.
    if (!startFeatures.empty()) manager->keepMeetingFeatures(startFeatures);
    ASSERT_TRUE(sip.Start());
    ASSERT_TRUE(waitFor(API_MSG_SIP_READY));
    // The page chose the pattern camera.
    LocalMediaInfo choice;
    choice.Camera = webrtc::kPatternCameraName;
    choice.CameraID = webrtc::kPatternCameraId;
    ASSERT_TRUE(manager->postSelectAutomaticMic(choice));
    ASSERT_TRUE(waitFor(API_MSG_LOCAL_MEDIA_INFO));
  }
  void TearDown() override {
    // The call manager's whole log, kept for a look after the run when asked for, and beside it
    // the far end's log and the capture.
    if (const char* keep = std::getenv("KST_CALL_LOG")) {
      std::ofstream(keep) << log << captured->take();
      std::error_code ec;
      for (const char* f : {"far_end.log", "lo.pcap"})
        std::filesystem::copy_file(dir / f, std::string(keep) + "." + f, std::filesystem::copy_options::overwrite_existing, ec);
    }
    if (manager) {
      manager->postExitSipUA();
      sip.Join();
      manager.reset();
    }
    talk_base::Message msg;
    while (queue.Get(&msg, 0, false)) delete msg.pdata;
    talk_base::testing::resetLogging();
    webrtc::removePlatformCamera(webrtc::kPatternCameraId);
    natpeers::run(kAdminPath + "nft delete table inet kst 2>/dev/null");
    natpeers::run(kAdminPath + "tc qdisc del dev lo root 2>/dev/null");
  }

  // The far end behind kamailio, and the call to it with the meeting's features.
  void call(const std::vector<std::string>& features) {
    ASSERT_TRUE(manager->postStringList(MSG_SET_MEETING_FEATURES, features));
    pj_log_set_level(5);
    manager->postMakeCall("Alice", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
    msg_call_status status{-1, -1};
    ASSERT_TRUE(waitFor(API_MSG_CALL_STATUS, &status)) << readAll(dir / "kamailio.out");
    ASSERT_EQ(status.status, 0);
    callId = status.callId;
    ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << captured->take();
    if (farEnd)
      ASSERT_TRUE(farEnd->waitFor([](const natpeers::FarEnd& f) { return f.state() == "confirmed"; })) << farEnd->log();
  }
  void startPeers(natpeers::FarEndOptions opt) {
    opt.port = kFarPort;
    farEnd = std::make_unique<natpeers::FarEnd>(dir.path(), opt);
    ASSERT_TRUE(farEnd->up()) << farEnd->log();
    startKamailio();
  }
  // baresip in place of our far end: VP8 video (fakevideo), no send-time extension.
  void startBaresip() {
    std::filesystem::create_directories(dir / "bob");
    std::ofstream(dir / "bob" / "config")
        << "poll_method\tepoll\nsip_listen\t127.0.0.1:" << kFarPort << "\nnet_interface\t127.0.0.1\n"
        << "audio_player\taufile,/dev/null\naudio_source\tausine,440\nausrc_srate\t48000\nausrc_channels\t2\n"
        << "audio_alert\taufile,/dev/null\nrtp_ports\t30000-30019\nrtcp_mux\tno\n"
        << "video_source\tfakevideo,nil\nvideo_display\tfakevideo,nil\nvideo_size\t352x288\nvideo_fps\t15\n"
        << "module_path\t/usr/lib/baresip/modules\nmodule\tg711.so\nmodule\tausine.so\nmodule\taufile.so\n"
        << "module\tfakevideo.so\nmodule\tvp8.so\nmodule_tmp\tuuid.so\nmodule_tmp\taccount.so\n";
    std::ofstream(dir / "bob" / "accounts") << "<sip:bob@127.0.0.1:" << kFarPort
                                            << ";transport=tcp>;regint=0;answermode=auto;audio_codecs=pcmu;video_codecs=vp8\n";
    std::ofstream(dir / "bob" / "contacts");
    baresip = std::make_unique<Process>(std::vector<std::string>{"baresip", "-4", "-f", (dir / "bob").string()}, dir);
    ASSERT_TRUE(waitListening(kFarPort)) << readAll(dir / "baresip.out");
    startKamailio();
  }
  void startKamailio() {
    writeKamailioConfig(dir, "sip:127.0.0.1:" + std::to_string(kFarPort) + ";transport=tcp");
    // Made in place: a Process copied from a temporary would be stopped with it.
    kamailio = std::make_unique<Process>(
        std::vector<std::string>{"kamailio", "-f", (dir / "kamailio.cfg").string(), "-DD", "-E", "-m", "64", "-M", "8",
                                 "-Y", (dir / "run").string(), "-P", (dir / "run" / "kamailio.pid").string(), "-w",
                                 dir.path().string()},
        dir);
    ASSERT_TRUE(waitListening(5060)) << readAll(dir / "kamailio.out");
  }
  void hangUp() {
    manager->postClose();
    EXPECT_TRUE(waitFor(API_MSG_DISCONNECT));
  }
  // The port of our offer's first video line, as kamailio logged the INVITE.
  int ourVideoPort() {
    const std::vector<std::string> invites = kamailioInvites(dir);
    const std::size_t m = invites.empty() ? std::string::npos : invites.front().find("m=video ");
    return m == std::string::npos ? 0 : std::atoi(invites.front().c_str() + m + 8);
  }
  // Our video stream's counters (zero without one).
  pjmedia_vid_stream_counters ours() {
    pjmedia_vid_stream_counters c;
    pjmedia_vid_stream* stream = nullptr;
    if (pjsua_call_get_vid_stream(callId, &stream) == PJ_SUCCESS && stream) pjmedia_vid_stream_get_counters(stream, &c);
    return c;
  }

  template <class T = int>
  bool waitFor(std::uint32_t id, T* out = nullptr, int ms = 20000) {
    for (int waited = 0; waited < ms; waited += 50) {
      talk_base::Message msg;
      if (!queue.Get(&msg, 50, false)) continue;
      std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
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
  // The lines of the call manager's log so far that hold `text`.
  std::string linesWith(const std::string& text) {
    log += captured->take();
    std::stringstream in(log);
    std::string line, out;
    while (std::getline(in, line))
      if (line.find(text) != std::string::npos) out += line + "\n";
    return out;
  }
  // Bounded wait for a text in the call manager's log (kept whole in `log`).
  bool logged(const std::string& text, int rounds = 2400) {
    for (int i = 0; i < rounds; ++i) {
      log += captured->take();
      if (log.find(text) != std::string::npos) return true;
      usleep(25000);
    }
    return false;
  }

  // Bounded wait for `n` more statistics rounds (one "VIDEO SEND BW" line each, every 2 s).
  bool statsRounds(int n) {
    const auto count = [this] {
      int c = 0;
      for (std::size_t at = log.find("VIDEO SEND BW"); at != std::string::npos; at = log.find("VIDEO SEND BW", at + 1))
        ++c;
      return c;
    };
    log += captured->take();
    const int target = count() + n;
    for (int i = 0; i < 400 * n; ++i) {
      log += captured->take();
      if (count() >= target) return true;
      usleep(25000);
    }
    return false;
  }

  ScratchDir dir{"far-end-video"};
  talk_base::Thread sip, queue;
  Results results;
  std::unique_ptr<tamberSipManager> manager;
  std::unique_ptr<natpeers::FarEnd> farEnd;
  std::unique_ptr<Process> kamailio, baresip;
  std::int32_t callId = -1;
  std::atomic<int>* systemRounds = nullptr;
  std::vector<std::string> startFeatures;
  std::shared_ptr<talk_base::testing::CapturedText> captured = std::make_shared<talk_base::testing::CapturedText>();
  std::string log;
};

// With "vi_bwmgr2" and an answer naming the send-time extension as id 1, the call manager
// switches stamping on when the call's media state changes. The streams start before that, so
// a loaded machine may send the first few packets unstamped (the receiver feeds them without a
// send time); from the first stamped packet on, every video packet carries one element of id 1
// and three bytes, whose value (6.18 fixed point, modulo 64 s) follows the packet's capture
// time. The far end decodes our camera meanwhile.
TEST_F(FarEndVideo, VideoToOurFarEndCarriesSendTimesOfItsCaptureTimes) {
  ASSERT_NO_FATAL_FAILURE(startPeers({.absSendTime = true}));
  const int videoPort = farEnd->listeningVideoPort();
  ASSERT_NE(videoPort, 0) << farEnd->log();
  Capture capture(dir.path(), "udp dst port " + std::to_string(videoPort));
  ASSERT_TRUE(capture.up()) << capture.output();
  ASSERT_NO_FATAL_FAILURE(call({"vi_bwmgr2"}));
  EXPECT_NE(farEnd->section("answer").find("a=extmap:1 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"),
            std::string::npos)
      << farEnd->section("answer");
  ASSERT_TRUE(farEnd->waitFor([](const natpeers::FarEnd& f) { return f.counter("frames_decoded") >= 60; }))
      << farEnd->log();
  const auto rows = capture.fields("udp.port==" + std::to_string(videoPort) + ",rtp",
                                   {"frame.time_epoch", "rtp.seq", "rtp.ext.rfc5285.id", "rtp.ext.rfc5285.len",
                                    "rtp.ext.rfc5285.data"});
  hangUp();
  std::size_t leading = 0;  // packets sent before stamping was switched on
  while (leading < rows.size() && rows[leading][2].empty()) ++leading;
  ASSERT_GE(rows.size() - leading, 30u) << rows.size() << " packets, " << leading << " unstamped\n" << capture.output();
  std::vector<double> wire, offsets;  // capture times; capture time less send time, modulo 64 s
  std::vector<double> stamps;         // send times, unwrapped
  for (std::size_t i = leading; i < rows.size(); ++i) {
    const auto& r = rows[i];
    ASSERT_EQ(r[2], "1") << "packet " << r[1];
    ASSERT_EQ(r[3], "3") << "packet " << r[1];
    ASSERT_EQ(r[4].size(), 6u) << "packet " << r[1];
    double sent = double(std::stoul(r[4], nullptr, 16)) / (1 << 18);
    while (!stamps.empty() && sent < stamps.back() - 32) sent += 64;
    stamps.push_back(sent);
    wire.push_back(std::stod(r[0]));
    offsets.push_back(std::fmod(std::fmod(wire.back(), 64.0) - std::fmod(sent, 64.0) + 128.0, 64.0));
  }
  // Offsets near the wrap at 64 s are taken on the far side of it.
  const double first = offsets.front();
  for (double& o : offsets)
    if (o - first > 32) o -= 64;
    else if (first - o > 32) o += 64;
  // One thread stamps and sends each packet in turn, so the stamps never go back. A packet is
  // stamped just before the transports below send it, and a thread put off between the two (a
  // loaded machine, by tens of ms) sends that one late; the packets after it are stamped anew.
  // The call sends some 15 packets a second, single ones held off by up to 12 ms beside a CPU
  // load: a quarter second holds only the few packets of four frames, and when all of them were
  // held off that window measured the scheduler. In each half of the call (some 30 packets)
  // some packet leaves within 2 ms of its stamp as the least delayed of the call did, so the
  // stamps follow the wire's clock over the whole call (a wrong scale or clock would drift away
  // by far more).
  for (std::size_t i = 1; i < stamps.size(); ++i) ASSERT_GE(stamps[i], stamps[i - 1]) << "packet " << rows[leading + i][1];
  const double least = *std::min_element(offsets.begin(), offsets.end());
  const std::size_t half = offsets.size() / 2;
  const double worstWindow = std::max(*std::min_element(offsets.begin(), offsets.begin() + half),
                                      *std::min_element(offsets.begin() + half, offsets.end())) - least;
  EXPECT_LE(worstWindow * 1000, 2.0) << offsets.size() << " packets over " << wire.back() - wire.front() << " s";
  std::vector<double> sorted = offsets;
  std::sort(sorted.begin(), sorted.end());
  RecordProperty("packets", int(rows.size()));
  RecordProperty("unstamped", int(leading));
  RecordProperty("worst_window_us", int(worstWindow * 1e6));
  RecordProperty("p90_us", int((sorted[sorted.size() * 9 / 10] - least) * 1e6));
  RecordProperty("spread_us", int((sorted.back() - least) * 1e6));
}

// baresip answers without the send-time extension: the same call stamps nothing.
TEST_F(FarEndVideo, VideoToBaresipCarriesNoSendTimes) {
  ASSERT_NO_FATAL_FAILURE(startBaresip());
  Capture capture(dir.path(), "udp");
  ASSERT_TRUE(capture.up()) << capture.output();
  ASSERT_NO_FATAL_FAILURE(call({"vi_bwmgr2"}));
  for (int i = 0; i < 1600 && ours().frames_encoded < 60; ++i) usleep(25000);
  ASSERT_GE(ours().frames_encoded, 60u) << readAll(dir / "baresip.out");
  const int port = ourVideoPort();
  ASSERT_NE(port, 0) << readAll(dir / "kamailio.out");
  const auto rows = capture.fields("udp.port==" + std::to_string(port) + ",rtp",
                                   {"udp.srcport", "rtp.p_type", "rtp.seq", "rtp.ext.rfc5285.id"});
  hangUp();
  int sent = 0;
  for (const auto& r : rows) {
    if (r[0] != std::to_string(port) || r[1] != "102") continue;
    ++sent;
    EXPECT_EQ(r[3], "") << "packet " << r[2];
  }
  EXPECT_GE(sent, 30) << capture.output();
}

// The camera's line of an offer logged by kamailio: from its "m=video" to the next media line.
std::string cameraLine(const std::string& invite) {
  const std::size_t m = invite.find("m=video ");
  if (m == std::string::npos) return {};
  const std::size_t next = invite.find("m=", m + 2);
  return invite.substr(m, next == std::string::npos ? std::string::npos : next - m);
}

// The call manager's H.264 runs on the software session (the Media SDK's hardware is absent
// here), which must be in place before its codec factory tests the session at start; the page
// gave "win_h264_hw_accl_2" before that.
class FarEndH264 : public FarEndVideo {
 protected:
  FarEndH264() { startFeatures = {"win_h264_hw_accl_2"}; }
  SoftSessionScope soft;
};

// Our offer leads with H.264 (97) and the far end decodes it. Three encode errors in a row:
// the encoder recovers twice, then asks for VP8 ("DHWC"); the call manager re-INVITEs in the
// same dialog with VP8 alone on the camera's line, and the far end goes on decoding our camera
// in VP8.
TEST_F(FarEndH264, ThirdEncodeErrorFallsBackToAVp8OnlyReinvite) {
  ASSERT_NO_FATAL_FAILURE(startPeers({.h264 = true}));
  ASSERT_NO_FATAL_FAILURE(call(startFeatures));
  const std::vector<std::string> first = kamailioInvites(dir);
  ASSERT_EQ(first.size(), 1u) << readAll(dir / "kamailio.out");
  const std::string offered = cameraLine(first.front());
  EXPECT_TRUE(std::regex_search(offered, std::regex("^m=video \\d+ RTP/[A-Z/]+ 97[ \r\n]"))) << offered;
  EXPECT_NE(offered.find("a=rtpmap:97 H264/90000"), std::string::npos) << offered;
  ASSERT_TRUE(farEnd->waitFor([](const natpeers::FarEnd& f) {
    return f.counter("rx_pt") == 97 && f.counter("frames_decoded") >= 30;
  })) << farEnd->log();

  soft.script().encodeErrors = 3;
  ASSERT_TRUE(logged("Switching to vp8 as recover attempts are over")) << linesWith("h264qsenc");
  EXPECT_NE(log.find("trying to recovere attempt = 1"), std::string::npos) << linesWith("h264qsenc");
  EXPECT_NE(log.find("trying to recovere attempt = 2"), std::string::npos) << linesWith("h264qsenc");
  EXPECT_TRUE(logged("Disable HW codec and switch to VP8")) << linesWith("SipManager");

  ASSERT_TRUE(farEnd->waitFor([](const natpeers::FarEnd& f) { return f.counter("rx_pt") == 102; }))
      << farEnd->log();
  const std::uint64_t atSwitch = farEnd->counter("frames_decoded");
  ASSERT_TRUE(farEnd->waitFor([&](const natpeers::FarEnd& f) {
    return f.counter("rx_pt") == 102 && f.counter("frames_decoded") >= atSwitch + 30;
  })) << farEnd->log();
  const std::string reoffered = cameraLine(farEnd->section("offer"));
  hangUp();

  EXPECT_TRUE(std::regex_search(reoffered, std::regex("^m=video [1-9]\\d* RTP/[A-Z/]+ 102[ \r\n]"))) << reoffered;
  EXPECT_EQ(reoffered.find("H264"), std::string::npos) << reoffered;
  EXPECT_NE(reoffered.find("a=rtpmap:102 VP8/90000"), std::string::npos) << reoffered;
  EXPECT_EQ(farEnd->counter("calls"), 1u);
}

// The far end answers H.264 (97) alone. Message 55 switches our encoder to VP8 and back: each
// time our camera's stream restarts on the other payload type of our offer (both codecs put
// back on the active line first), with no new offer, and the far end, following what it
// receives, decodes our camera on it; we decode the far end's on the same type. A switch that
// fails leaves the format as it was.
TEST_F(FarEndH264, EncoderFormatSwitchRestartsTheStreamOnEachCodec) {
  ASSERT_NO_FATAL_FAILURE(startPeers({.h264 = true}));
  ASSERT_NO_FATAL_FAILURE(call(startFeatures));
  const std::string answered = cameraLine(farEnd->section("answer"));
  ASSERT_TRUE(std::regex_search(answered, std::regex("^m=video [1-9]\\d* RTP/[A-Z/]+ 97[ \r\n]"))) << answered;
  ASSERT_TRUE(farEnd->waitFor([](const natpeers::FarEnd& f) {
    return f.counter("rx_pt") == 97 && f.counter("frames_decoded") >= 30;
  })) << farEnd->log();

  // A switch that restarts nothing (no such call) keeps the stored format: the same request
  // for our call below is still acted on.
  ASSERT_TRUE(manager->post(MSG_SWITCH_ENCODER_FORMAT, EncoderFormatChange{callId + 1, kCodecTagVp8}));
  ASSERT_TRUE(logged("switching encoder format to VP8")) << linesWith("SipManager");

  struct Switch {
    std::uint32_t format;
    const char* name;
    std::uint64_t pt;
  };
  for (const Switch& to : {Switch{kCodecTagVp8, "VP8", 102}, Switch{kCodecTagH264, "H264", 97}}) {
    ASSERT_TRUE(manager->post(MSG_SWITCH_ENCODER_FORMAT, EncoderFormatChange{callId, to.format}));
    ASSERT_TRUE(logged(std::string("switching encoder format to ") + to.name)) << linesWith("SipManager");
    // The far end's counters start again with its stream on the new type.
    ASSERT_TRUE(farEnd->waitFor([&](const natpeers::FarEnd& f) {
      return f.counter("rx_pt") == to.pt && f.counter("frames_decoded") >= 30;
    })) << to.name << "\n" << farEnd->log();
    // Our restarted stream receives on the same type and decodes the far end's camera.
    for (int i = 0; i < 800 && ours().frames_decoded < 10; ++i) usleep(25000);
    EXPECT_GE(ours().frames_decoded, 10u) << to.name;
  }
  // Neither switch offered anew.
  EXPECT_EQ(cameraLine(farEnd->section("answer")), answered);
  hangUp();
  EXPECT_EQ(kamailioInvites(dir).size(), 1u) << readAll(dir / "kamailio.out");
  EXPECT_EQ(farEnd->counter("calls"), 1u);
}

// Sequence numbers a generic NACK asks for: each PID with the numbers its bitmask adds.
std::set<std::uint16_t> nackedNumbers(const std::string& pids, const std::string& blps) {
  std::set<std::uint16_t> out;
  std::stringstream p(pids), b(blps);
  std::string pid, blp;
  while (std::getline(p, pid, ',') && std::getline(b, blp, ',')) {
    const auto first = std::uint16_t(std::stoul(pid));
    const auto mask = unsigned(std::stoul(blp, nullptr, 16));
    out.insert(first);
    for (unsigned k = 0; k < 16; ++k)
      if (mask & (1u << k)) out.insert(std::uint16_t(first + k + 1));
  }
  return out;
}

// The far end's RTCP port for its video line, from its answer (a=rtcp), else RTP + 1.
int rtcpPortOf(const std::string& answer) {
  const std::size_t m = answer.find("m=video ");
  if (m == std::string::npos) return 0;
  const std::size_t rtcp = answer.find("a=rtcp:", m);
  const std::size_t next = answer.find("m=", m + 2);
  if (rtcp != std::string::npos && rtcp < next) return std::atoi(answer.c_str() + rtcp + 7);
  return std::atoi(answer.c_str() + m + 8) + 1;
}

// With "rtx_video2" our offer carries RTX and NACK, which our far end answers; while nft drops
// 5 % of the far end's video media on its way to us, our NACKs name the dropped numbers and the
// far end's retransmissions (payload 125) carry them back. With the far end sending 100 ms late
// (a round trip of about 100 ms), the retransmission manager, built once, raises the delay: "Increasing delay", the stream's delay (operation 15) and the sound
// device's "extra_delay" follow. Our decoder never restarts its session or jitter buffer.
class FarEndVideoWithSound : public FarEndVideo {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.waitReady());
    FarEndVideo::SetUp();
  }
  kst::testing::PulseAudioServer pulse;
};

TEST_F(FarEndVideoWithSound, DroppedVideoIsNackedAndResentAndTheDelayFollows) {
  // Loopback's round trip is too short for any delay; 100 ms more from the far end is enough.
  ASSERT_NO_FATAL_FAILURE(startPeers({.rtx = true, .delayMs = 100}));
  Capture capture(dir.path(), "udp");
  ASSERT_TRUE(capture.up()) << capture.output();
  ASSERT_NO_FATAL_FAILURE(call({"rtx_video2"}));
  const std::string offer = farEnd->section("offer"), answer = farEnd->section("answer");
  EXPECT_NE(offer.find("rtx/90000"), std::string::npos) << offer;
  ASSERT_NE(answer.find("rtx/90000"), std::string::npos) << answer;
  const int port = ourVideoPort(), farRtcp = rtcpPortOf(answer);
  ASSERT_NE(port, 0);
  ASSERT_NE(farRtcp, 0) << answer;
  // Our receiver takes the far end's stream as valid after two numbers in sequence and asks
  // for nothing lost before (a drop of the stream's second packet was never NACKed when the
  // rule below came in time for it). Only accepted packets are decoded, and the second one
  // accepted completes that check, so the drops start once two frames were decoded.
  for (int i = 0; i < 800 && ours().frames_decoded < 2; ++i) usleep(25000);
  ASSERT_GE(ours().frames_decoded, 2u);
  // Only media (payload 102) to our video port; retransmissions pass.
  int status = -1;
  const std::string nftOut = natpeers::run(
      kAdminPath +
          "sh -c \"nft add table inet kst && nft add chain inet kst output '{ type filter hook output priority 0; }' && "
          "nft add rule inet kst output udp dport " +
          std::to_string(port) + " @th,73,7 102 numgen random mod 20 == 0 counter drop\" 2>&1",
      &status);
  ASSERT_EQ(status, 0) << nftOut;

  EXPECT_TRUE(logged("Increasing delay from ", 4000)) << linesWith("RTX");
  for (int i = 0; i < 2000 && (ours().rtx_received < 20 || ours().frames_decoded < 200); ++i) usleep(25000);
  const pjmedia_vid_stream_counters c = ours();
  const auto rows = capture.fields("udp.port==" + std::to_string(port) + ",rtp -d udp.port==" +
                                       std::to_string(farRtcp) + ",rtcp",
                                   {"udp.dstport", "rtp.p_type", "rtp.seq", "rtp.payload", "rtcp.rtpfb.fmt",
                                    "rtcp.rtpfb.nack_pid", "rtcp.rtpfb.nack_blp"});
  const std::string counters = natpeers::run(kAdminPath + "nft list chain inet kst output");
  hangUp();
  log += captured->take();

  // The raised delay (at most the configured 300 ms) reached the stream's jitter buffer
  // (operation 15) and the sound device ("extra_delay"), without failure once the stream was
  // there (before, the manager's first calls wait for it).
  std::smatch raised;
  ASSERT_TRUE(std::regex_search(log, raised, std::regex("Increasing delay from \\d+ ms to (\\d+) ms\\.")));
  const std::string delay = std::to_string(std::min(std::stoi(raised[1]), 300));
  const std::string afterStream = log.substr(log.find("onStreamCreated stream_idx=1"));
  EXPECT_NE(afterStream.find("OnRtxDelayChange " + delay + " ms"), std::string::npos) << linesWith("OnRtxDelayChange");
  EXPECT_TRUE(std::regex_search(afterStream, std::regex("Adjusting JB delay from \\d+ ms to " + delay + " ms for RTX")))
      << linesWith("Adjusting JB delay");
  EXPECT_NE(afterStream.find("JS_AUDIO_CMD: SetExtraPlayoutDelay(" + delay + ")"), std::string::npos)
      << linesWith("SetExtraPlayoutDelay");
  EXPECT_EQ(afterStream.find("OnRtxDelayChange: pjsua_call_set_vid_strm() returned"), std::string::npos);
  EXPECT_EQ(afterStream.find("pjsua_snd_set_setting() returned"), std::string::npos);
  std::size_t built = 0;
  for (std::size_t at = log.find("Constructing RtxManager"); at != std::string::npos;
       at = log.find("Constructing RtxManager", at + 1))
    ++built;
  EXPECT_EQ(built, 1u);

  std::set<std::uint16_t> media, repaired, nacked;
  std::uint16_t firstSeen = 0, lastSeen = 0;  // in wire order: the numbers may wrap past 65535
  for (const auto& r : rows) {
    if (r[0] == std::to_string(port) && r[1] == "102" && !r[2].empty()) {
      lastSeen = std::uint16_t(std::stoul(r[2]));
      if (media.empty()) firstSeen = lastSeen;
      media.insert(lastSeen);
    } else if (r[0] == std::to_string(port) && r[1] == "125" && r[3].size() >= 4) {
      repaired.insert(std::uint16_t(std::stoul(r[3].substr(0, 4), nullptr, 16)));
    } else if (r[0] == std::to_string(farRtcp) && r[4].find('1') != std::string::npos) {
      const std::set<std::uint16_t> n = nackedNumbers(r[5], r[6]);
      nacked.insert(n.begin(), n.end());
    }
  }
  ASSERT_FALSE(media.empty()) << capture.output();
  // Numbers missing from the capture are the ones nft dropped; the last ones may still wait.
  std::vector<std::uint16_t> dropped, notNacked, notRepaired;
  for (std::uint16_t n = firstSeen; n != std::uint16_t(lastSeen - 100); ++n) {
    if (media.count(n)) continue;
    dropped.push_back(n);
    if (!nacked.count(n)) notNacked.push_back(n);
    if (!repaired.count(n)) notRepaired.push_back(n);
  }
  EXPECT_GT(dropped.size(), 5u) << counters;
  EXPECT_TRUE(notNacked.empty()) << notNacked.size() << " of " << dropped.size() << " dropped numbers never NACKed";
  EXPECT_TRUE(notRepaired.empty()) << notRepaired.size() << " of " << dropped.size() << " dropped numbers never resent";
  EXPECT_GT(c.rtx_received, 0u);
  EXPECT_EQ(log.find("restart=1"), std::string::npos);
  EXPECT_EQ(log.find("Jitter buffer reset"), std::string::npos);
}


// The page's audio engine switch during a call to our far end, on the private sound server. The
// far end records the latest offer and the INFO bodies it received (kamailio logs only the
// first INVITE: the dialog's later requests reach the far end's Contact directly).
class AudioEngineSwitch : public FarEndVideoWithSound {
 protected:
  void SetUp() override {
    FarEndVideoWithSound::SetUp();
    SetAudioFeatures({{"enable_disable_audio_engine", true}});
  }
  void TearDown() override {
    FarEndVideoWithSound::TearDown();
    getAudioFeatures().set(AudioFeature::EnableDisableAudioEngine, false);
  }
  // The engine states the far end was told, in order.
  std::vector<std::string> engineStates() const {
    std::vector<std::string> out;
    std::stringstream in(farEnd->section("info"));
    std::string line;
    while (std::getline(in, line))
      if (line.find("audio_engine_state") != std::string::npos)
        out.push_back(line.find("value='disabled'") != std::string::npos  ? "disabled"
                      : line.find("value='enabled'") != std::string::npos ? "enabled"
                                                                          : line);
    return out;
  }
  bool waitForEngineStates(const std::vector<std::string>& states) const {
    return farEnd->waitFor([&](const natpeers::FarEnd&) { return engineStates() == states; });
  }
  // The audio line of the far end's latest offer is inactive.
  bool audioReofferedInactive() const {
    return farEnd->waitFor([](const natpeers::FarEnd& f) {
      const std::string offer = f.section("offer");
      const std::size_t inactive = offer.find("a=inactive");
      return inactive != std::string::npos && inactive < offer.find("m=video");
    });
  }
};

// Switched off with audio "sendrecv": the audio line is re-offered inactive, the sound device
// goes and the service hears 'disabled'; switched on, the device opens again and it hears
// 'enabled'.
TEST_F(AudioEngineSwitch, OffDuringACallGoesInactiveReleasesTheDeviceAndReportsIt) {
  ASSERT_NO_FATAL_FAILURE(startPeers({}));
  ASSERT_NO_FATAL_FAILURE(call({}));
  ASSERT_EQ(pjsua_snd_is_active(), 1);

  ASSERT_TRUE(manager->post(MSG_ENABLE_AUDIO_ENGINE, false));
  ASSERT_TRUE(logged("Stopped Audio Engine")) << linesWith("Audio Engine");
  EXPECT_NE(linesWith("Setting audio direction to inactive"), "");
  EXPECT_TRUE(audioReofferedInactive()) << farEnd->section("offer");
  EXPECT_TRUE(waitForEngineStates({"disabled"})) << farEnd->section("info");
  EXPECT_EQ(pjsua_snd_is_active(), 0);

  ASSERT_TRUE(manager->post(MSG_ENABLE_AUDIO_ENGINE, true));
  ASSERT_TRUE(logged("Enabled Audio Engine")) << linesWith("Audio Engine");
  EXPECT_EQ(pjsua_snd_is_active(), 1);
  EXPECT_TRUE(waitForEngineStates({"disabled", "enabled"})) << farEnd->section("info");
  hangUp();
}

// Switched off while the far end has not answered at all: no dialog takes the state INFO yet.
// Once the far end answers, the media update re-offers the audio inactive and the owed
// 'disabled' goes out.
TEST_F(AudioEngineSwitch, OffBeforeAnyAnswerIsReportedOnceTheCallIsUp) {
  ASSERT_NO_FATAL_FAILURE(startPeers({.holdAnswer = true}));
  pj_log_set_level(5);
  manager->postMakeCall("Alice", "sip:bob@127.0.0.1:5061;transport=TLS", {}, false, "", "");
  ASSERT_TRUE(farEnd->waitFor([](const natpeers::FarEnd& f) { return f.state() == "incoming"; })) << farEnd->log();

  ASSERT_TRUE(manager->post(MSG_ENABLE_AUDIO_ENGINE, false));
  ASSERT_TRUE(logged("Sipua failed to send sent INFO (sysinfo) audio_engine_state value='disabled'"))
      << linesWith("INFO");
  EXPECT_TRUE(engineStates().empty());

  farEnd->answerHeld();
  msg_call_status status{-1, -1};
  ASSERT_TRUE(waitFor(API_MSG_CALL_STATUS, &status)) << readAll(dir / "kamailio.out");
  ASSERT_EQ(status.status, 0);
  EXPECT_TRUE(audioReofferedInactive()) << farEnd->section("offer");
  EXPECT_TRUE(waitForEngineStates({"disabled"})) << farEnd->section("info");
  hangUp();
}

// The far end's video to us through a rate limit: a token bucket (tc tbf) on the namespace's
// loopback, under an htb class that nft picks for the far end's video RTP alone (signalling,
// audio and RTCP pass unlimited). The limit in kbit/s; `change` changes the one in place.
bool limitFarEndVideo(int farVideoPort, int kbps, bool change, std::string* out) {
  const std::string tbf = " tbf rate " + std::to_string(kbps) + "kbit burst 16kb latency 300ms";
  int status = -1;
  if (change) {
    *out = natpeers::run(kAdminPath + "tc qdisc change dev lo parent 1:10 handle 10:" + tbf + " 2>&1", &status);
    return status == 0;
  }
  *out = natpeers::run(kAdminPath + "sh -c 'tc qdisc add dev lo root handle 1: htb default 0 && " +
                           "tc class add dev lo parent 1: classid 1:10 htb rate 1gbit && " +
                           "tc qdisc add dev lo parent 1:10 handle 10:" + tbf +
                           " && nft add table inet kst && nft add chain inet kst output \"{ type filter hook output "
                           "priority 0; }\" && nft add rule inet kst output udp sport " +
                           std::to_string(farVideoPort) + " meta priority set 1:10' 2>&1",
                       &status);
  return status == 0;
}

// Bytes the rate limit has passed so far (-1 when it cannot be read): what the link delivered.
long long limitedLinkBytes() {
  std::smatch m;
  const std::string stats = natpeers::run(kAdminPath + "tc -s qdisc show dev lo 2>&1");
  if (!std::regex_search(stats, m, std::regex("qdisc tbf 10:[^\n]*\n\\s*Sent (\\d+) bytes"))) return -1;
  return std::stoll(m[1]);
}

// The value of one name in the page's bandwidth figures (-1 when absent).
int bandwidthFigure(SipManager& manager, const std::string& name) {
  std::string json;
  manager.getBandwidthInfoJson(json);
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + name + "\":(-?\\d+)"))) return -1;
  return std::stoi(m[1]);
}

// With "vi_bwmgr2" and "vo_bwmgr2" our receive estimate reads the send times the far end
// stamps on its video and asks for a rate by TMMBR (RTPFB, FMT 3), which the far end applies
// to its encoder. At 600 kbit/s the TMMBRs settle within 25 % of the link and the video we
// receive ("VideoRecv") stays under it; raised to 2 Mbit/s, the TMMBR passes 1 Mbit/s and
// "VideoRecv" climbs past the old limit.
// The far end paces its video as a real sender does: frames leaving at loopback speed read as
// over-use at the shaper and held the estimate at its floor.
// Each step is given an amount of video the link delivers, not a time: on a loaded machine the
// far end's encoder and our receive thread stall, the estimate falls after each stall as its
// rules say and climbs back with what arrives, and "VideoRecv" is what the link carried in its
// round. The bounds are 6 MB to settle (80 s at 600 kbit/s), 8 MB to pass 1 Mbit/s and 4 MB
// more for "VideoRecv" to pass 700 kbit/s; the idle machine takes 1.5, 2 and 1 MB.
TEST_F(FarEndVideo, TmmbrFollowsARateLimitedLink) {
  ASSERT_NO_FATAL_FAILURE(startPeers({.absSendTime = true, .busy = true, .pace = true}));
  const int farVideoPort = farEnd->listeningVideoPort();
  ASSERT_NE(farVideoPort, 0) << farEnd->log();
  std::string tcOut;
  ASSERT_TRUE(limitFarEndVideo(farVideoPort, 600, false, &tcOut)) << tcOut;
  ASSERT_NO_FATAL_FAILURE(call({"vi_bwmgr2", "vo_bwmgr2"}));
  const int farRtcp = rtcpPortOf(farEnd->section("answer"));
  ASSERT_NE(farRtcp, 0) << farEnd->section("answer");
  Capture capture(dir.path(), "udp dst port " + std::to_string(farRtcp));
  ASSERT_TRUE(capture.up()) << capture.output();
  ASSERT_GE(limitedLinkBytes(), 0) << natpeers::run(kAdminPath + "tc -s qdisc show dev lo 2>&1");
  const auto start = std::chrono::steady_clock::now();
  const auto secondsSince = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };

  // Our TMMBRs as our log has them, in order; each wait reads the ones after `seen`.
  std::size_t seen = 0;
  const auto nextTmmbr = [&]() -> std::optional<int> {
    log += captured->take();
    static const std::regex sent("Sending TMMBR for ssrc: [0-9A-F]+, bitrate: (\\d+)");
    std::smatch m;
    std::string::const_iterator from = log.begin() + static_cast<std::ptrdiff_t>(seen);
    if (!std::regex_search(from, log.cend(), m, sent)) return std::nullopt;
    seen = static_cast<std::size_t>(m[0].second - log.cbegin());
    return std::stoi(m[1]);
  };
  // A wait that ends once the link has delivered `bytes` more; the wall-clock guard only ends
  // a far end that stopped sending altogether.
  struct LinkBudget {
    LinkBudget(long long bytes) : end(limitedLinkBytes() + bytes) {}
    bool left() const {
      return limitedLinkBytes() < end && std::chrono::steady_clock::now() < guard;
    }
    long long end;
    std::chrono::steady_clock::time_point guard = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  };
  constexpr long long kMB = 1000 * 1000;
  ASSERT_TRUE(logged("Sending TMMBR", 1600)) << linesWith("BwMgr") << linesWith("elay based");
  // Settled: five TMMBRs in a row within 25 % of 600 kbit/s.
  int inBand = 0, lastRate = 0;
  const long long settleFrom = limitedLinkBytes();
  for (const LinkBudget budget(6 * kMB); inBand < 5 && budget.left();) {
    const std::optional<int> rate = nextTmmbr();
    if (!rate) {
      usleep(20000);
      continue;
    }
    lastRate = *rate;
    inBand = std::abs(*rate - 600000) <= 150000 ? inBand + 1 : 0;
  }
  ASSERT_EQ(inBand, 5) << "last TMMBR " << lastRate << " after " << (limitedLinkBytes() - settleFrom)
                       << " bytes through the link\n" << linesWith("TMMBR");
  const double settledAfter = secondsSince(start);
  // Two statistics rounds inside the settled state: "VideoRecv" against what the link carried
  // in the round.
  struct Round {
    int recv;
    double linkKbps;
  };
  std::vector<Round> low;
  ASSERT_TRUE(statsRounds(1));  // from a round's start
  for (int i = 0; i < 2; ++i) {
    const long long before = limitedLinkBytes();
    const auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(statsRounds(1));
    const double kbps = double(limitedLinkBytes() - before) * 8 / 1000 / secondsSince(from);
    low.push_back({bandwidthFigure(*manager, "VideoRecv"), kbps});
  }

  ASSERT_TRUE(limitFarEndVideo(farVideoPort, 2000, true, &tcOut)) << tcOut;
  const auto raised = std::chrono::steady_clock::now();
  const long long raisedAt = limitedLinkBytes();
  int high = 0;
  for (const LinkBudget budget(8 * kMB); high <= 1000000 && budget.left();) {
    if (const std::optional<int> rate = nextTmmbr()) high = std::max(high, *rate);
    else usleep(20000);
  }
  const double passedAfter = secondsSince(raised);
  const long long passedBytes = limitedLinkBytes() - raisedAt;
  int recvHigh = 0;
  for (const LinkBudget budget(4 * kMB); recvHigh <= 700 && budget.left();) {
    recvHigh = std::max(recvHigh, bandwidthFigure(*manager, "VideoRecv"));
    usleep(20000);
  }
  // The request our log names goes out with the next compound: the capture stops once the far
  // end has received one above 1 Mbit/s.
  const auto farGotHigh = [&] {
    static const std::regex got("Received TMMBR over RTCP feedback from ssrc \\S+ bitrate (\\d+)");
    const std::string farLog = farEnd->log();
    for (std::sregex_iterator it(farLog.begin(), farLog.end(), got), end; it != end; ++it)
      if (std::stol((*it)[1]) > 1000000) return true;
    return false;
  };
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       high > 1000000 && !farGotHigh() && std::chrono::steady_clock::now() < until;)
    usleep(50000);
  // dumpcap hands packets over from the kernel in blocks: stopped at once, it would lose the
  // request the far end has just logged.
  usleep(1000000);
  const auto rows = capture.fields("udp.port==" + std::to_string(farRtcp) + ",rtcp",
                                   {"frame.time_relative", "rtcp.rtpfb.fmt", "rtcp.rtpfb.tmmbr.fci.exp",
                                    "rtcp.rtpfb.tmmbr.fci.mantissa"});
  hangUp();

  EXPECT_GT(high, 1000000) << passedBytes << " bytes through the link\n" << linesWith("TMMBR");
  // What we report received is what the link carried in the round (a 2 s round read a moment
  // apart from ours: 25 % and 40 kbit/s either way), and never more than the link allows.
  for (const Round& r : low) {
    EXPECT_NEAR(r.recv, r.linkKbps, std::max(40.0, r.linkKbps / 4)) << "kbit/s received at 600 kbit/s";
    EXPECT_LE(r.recv, 660) << "kbit/s received at 600 kbit/s";
  }
  EXPECT_GT(recvHigh, 700) << "kbit/s received at 2 Mbit/s";
  // On the wire: TMMBRs (RTPFB, FMT 3) with the rates our log named, some within 25 % of
  // 600 kbit/s and some above 1 Mbit/s; the far end received them.
  int wireInBand = 0, wireHigh = 0;
  std::string wireRates;
  for (const auto& r : rows) {
    if (r[1].find('3') == std::string::npos) continue;
    // tshark's bit-rate field is a text with units: the rate is mantissa << exponent. A
    // compound packet may carry several requests: one value each, comma-separated.
    std::stringstream exps(r[2]), mantissas(r[3]);
    for (std::string e, m; std::getline(exps, e, ',') && std::getline(mantissas, m, ',');) {
      if (e.empty() || m.empty() || e.find_first_not_of("0123456789") != std::string::npos ||
          m.find_first_not_of("0123456789") != std::string::npos || std::stoi(e) > 40)
        continue;
      const long rate = std::stol(m) << std::stoi(e);
      wireRates += " " + std::to_string(rate);
      if (std::labs(rate - 600000) <= 150000) ++wireInBand;
      if (rate > 1000000) ++wireHigh;
    }
  }
  EXPECT_GE(wireInBand, 5) << wireRates;
  EXPECT_GE(wireHigh, 1) << wireRates;
  EXPECT_NE(farEnd->log().find("Received TMMBR over RTCP feedback"), std::string::npos);
  RecordProperty("settled_after_ms", int(settledAfter * 1000));
  RecordProperty("passed_1mbit_after_ms", int(passedAfter * 1000));
  RecordProperty("passed_1mbit_after_bytes", std::to_string(passedBytes));
  RecordProperty("video_recv_at_600", low.empty() ? -1 : low.back().recv);
  RecordProperty("video_recv_at_2000", recvHigh);
}

// Starved video: the far end's video through 64 kbit/s with 15 % of it dropped by nft. Our
// receive estimate sits at its minimum with the loss over the 45 s window, so the page's
// graceful-event callback hears "VideoInboundBandwidthIsInsufficient" once and the far end
// gets the statistic "STA1" with id 14. With the link restored the event does not come back.
TEST_F(FarEndVideo, StarvedVideoIsReportedOnceToThePageAndTheFarEnd) {
  ASSERT_NO_FATAL_FAILURE(startPeers({.absSendTime = true, .busy = true}));
  const int farVideoPort = farEnd->listeningVideoPort();
  ASSERT_NE(farVideoPort, 0) << farEnd->log();
  std::string tcOut;
  ASSERT_TRUE(limitFarEndVideo(farVideoPort, 64, false, &tcOut)) << tcOut;
  int status = -1;
  const std::string drop = "udp sport " + std::to_string(farVideoPort) + " numgen random mod 100 < 15 counter drop";
  tcOut = natpeers::run(kAdminPath + "nft add rule inet kst output '" + drop + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << tcOut;
  ASSERT_TRUE(manager->postGracefulEventSet({{InsufficientBandwidthDetector::kInboundEvent, true},
                                             {InsufficientBandwidthDetector::kOutboundEvent, true}}));
  ASSERT_NO_FATAL_FAILURE(call({"vi_bwmgr2", "vo_bwmgr2"}));
  const int farRtcp = rtcpPortOf(farEnd->section("answer"));
  ASSERT_NE(farRtcp, 0) << farEnd->section("answer");
  Capture capture(dir.path(), "udp dst port " + std::to_string(farRtcp));
  ASSERT_TRUE(capture.up()) << capture.output();

  // The estimate reaches its minimum, then the whole window passes at it: about a minute.
  std::map<std::string, bool> events;
  ASSERT_TRUE(waitFor(API_MSG_GRACEFUL_EVENTS, &events, 240000)) << linesWith("BwMgr");
  EXPECT_EQ(events, (std::map<std::string, bool>{{InsufficientBandwidthDetector::kInboundEvent, true}}));
  const std::string counters = natpeers::run(kAdminPath + "nft list chain inet kst output");
  natpeers::run(kAdminPath + "nft flush chain inet kst output");
  // The statistic goes out with the next reports; then three statistics rounds on a sound link.
  ASSERT_TRUE(logged("firing event to turn off video"));
  ASSERT_TRUE(statsRounds(3));
  EXPECT_FALSE(waitFor(API_MSG_GRACEFUL_EVENTS, &events, 2000));
  const auto rows = capture.fields("udp.port==" + std::to_string(farRtcp) + ",rtcp",
                                   {"rtcp.app.name", "rtcp.app.data"});
  hangUp();
  log += captured->take();
  int fired = 0;
  for (std::size_t at = log.find("inbound - With lossrate="); at != std::string::npos;
       at = log.find("inbound - With lossrate=", at + 1))
    ++fired;
  EXPECT_EQ(fired, 1) << linesWith("lossrate");
  // STA1 data: a count, then (id, 32-bit value) items; id 14 set to 1.
  int sta1 = 0;
  for (const auto& r : rows) {
    if (r[0].find("STA1") == std::string::npos) continue;
    const std::string hex = r[1].substr(0, r[1].find(','));
    const std::size_t count = hex.size() >= 2 ? std::stoul(hex.substr(0, 2), nullptr, 16) : 0;
    for (std::size_t i = 0; i < count && 2 + 10 * (i + 1) <= hex.size(); ++i)
      if (hex.substr(2 + 10 * i, 10) == "0e00000001") ++sta1;
  }
  EXPECT_GE(sta1, 1) << counters;
  RecordProperty("sta1_packets", sta1);
}

// Send side without delay-based management: an nft rule drops 10 % of our video to baresip,
// whose receiver reports carry the loss; the rate falls by half the loss (at least 5 %). With
// the rule gone it climbs back by the 1.03 (or 1.01) factor with its 3000 bit/s floor.
TEST_F(FarEndVideo, LossBaresipReportsLowersOurVideoRateAndItClimbsBack) {
  manager->delayBasedBwMgr = false;
  ASSERT_NO_FATAL_FAILURE(startBaresip());
  ASSERT_NO_FATAL_FAILURE(call({}));
  const int port = ourVideoPort();
  ASSERT_NE(port, 0) << readAll(dir / "kamailio.out");
  int status = -1;
  std::string out = natpeers::run(kAdminPath + "sh -c 'nft add table inet kst && nft add chain inet kst output \"{ type "
                                               "filter hook output priority 0; }\" && nft add rule inet kst output udp sport " +
                                      std::to_string(port) + " numgen random mod 100 \\< 10 drop' 2>&1",
                                  &status);
  ASSERT_EQ(status, 0) << out;

  // Each "Updating bandwidth from A to B" after `seen`, as (A, B).
  std::size_t seen = 0;
  const auto nextUpdate = [&]() -> std::optional<std::pair<long, long>> {
    log += captured->take();
    static const std::regex update("Updating bandwidth from (\\d+) to (\\d+) loss is");
    std::smatch m;
    if (!std::regex_search(log.cbegin() + static_cast<std::ptrdiff_t>(seen), log.cend(), m, update)) return std::nullopt;
    seen = static_cast<std::size_t>(m[0].second - log.cbegin());
    return std::make_pair(std::stol(m[1]), std::stol(m[2]));
  };
  const auto waitUpdate = [&](const std::function<bool(long, long)>& wanted, int seconds) {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
         std::chrono::steady_clock::now() < until;) {
      if (const auto u = nextUpdate()) {
        if (wanted(u->first, u->second)) return true;
      } else {
        usleep(50000);
      }
    }
    return false;
  };
  // A decrease by at least the 5 % step, never below the minimum.
  EXPECT_TRUE(waitUpdate([](long from, long to) { return to < from && to <= from * 95 / 100 + 1 && to >= 64000; }, 60))
      << linesWith("loss") << linesWith("TFRC");
  natpeers::run(kAdminPath + "nft flush chain inet kst output");
  const auto increase = [](long from, long to) {
    return to == std::max<long>(long(from * 1.03), from + 3000) || to == std::max<long>(long(from * 1.01), from + 3000);
  };
  EXPECT_TRUE(waitUpdate([&](long from, long to) { return to > from && increase(from, to); }, 60))
      << linesWith("Updating bandwidth");
  hangUp();
}

// A ten-minute video call to baresip through kamailio: the periodic jobs keep their pace (an
// OPTIONS every 10 s, a statistics round every 2 s, a system round every second, a statistics
// table every minute), the process holds as many descriptors and SIP-thread messages at
// minute 10 as at minute 2, and our video's RTP timestamps keep to the capture clock.
TEST_F(FarEndVideo, TenMinuteCallKeepsItsPeriodicJobsAndHoldsNoMore) {
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  std::filesystem::create_directories(KST::getLogsFolder());
  const std::filesystem::path statsFile = KST::getLogFilePrefix() + "rtpstats.log.dec";
  ASSERT_NO_FATAL_FAILURE(startBaresip());
  ASSERT_NO_FATAL_FAILURE(call({}));
  const auto start = std::chrono::steady_clock::now();
  const int roundsAtStart = systemRounds->load();
  const int port = ourVideoPort();
  ASSERT_NE(port, 0) << readAll(dir / "kamailio.out");
  Capture capture(dir.path(), "udp src port " + std::to_string(port));
  ASSERT_TRUE(capture.up()) << capture.output();

  // The log is counted as it comes and not kept: ten minutes at level 5 is large.
  int options = 0, audioLines = 0;
  const auto drain = [&] {
    const std::string text = captured->take();
    options += occurrences(text, "Sending OPTIONS message");
    audioLines += occurrences(text, "AUDIO SEND BW");
  };
  struct Holdings {
    int descriptors = 0;
    std::size_t queued = 0;
  };
  // The least over a second: a message in flight or a short-lived descriptor is not held.
  const auto holdings = [&] {
    Holdings h{INT32_MAX, SIZE_MAX};
    for (int i = 0; i < 20; ++i) {
      h.descriptors = std::min(h.descriptors, openDescriptors());
      h.queued = std::min(h.queued, sip.size());
      usleep(50000);
    }
    return h;
  };
  const auto waitUntil = [&](int seconds) {
    while (std::chrono::steady_clock::now() < start + std::chrono::seconds(seconds)) {
      drain();
      usleep(250000);
    }
    drain();
  };
  waitUntil(120);
  const Holdings atTwo = holdings();
  waitUntil(600);
  const int rounds = systemRounds->load() - roundsAtStart;
  const int optionsAt600 = options, audioAt600 = audioLines;
  const Holdings atTen = holdings();
  waitUntil(605);  // the tenth table is due at 600 s
  const std::string tables = readAll(statsFile);
  const auto rows = capture.fields("udp.port==" + std::to_string(port) + ",rtp",
                                   {"frame.time_epoch", "rtp.p_type", "rtp.timestamp"});
  hangUp();

  EXPECT_NEAR(optionsAt600, 60, 1);
  EXPECT_NEAR(audioAt600, 300, 2);
  EXPECT_NEAR(rounds, 600, 3);
  EXPECT_EQ(occurrences(tables, "audio |  outgoing |"), 10) << tables;
  EXPECT_EQ(atTen.descriptors, atTwo.descriptors);
  EXPECT_EQ(atTen.queued, atTwo.queued);

  // Our video's RTP timestamps (90 kHz) against the capture's clock: the least offset of the
  // first and of the last ten seconds (a packet may leave late, never early).
  std::vector<std::pair<double, double>> points;  // (wire s, RTP s unwrapped)
  double wrapped = 0, previous = -1;
  for (const auto& r : rows) {
    if (r[1] != "102" || r[2].empty()) continue;
    const double ts = std::stod(r[2]);
    if (previous >= 0 && ts < previous - 2147483648.0) wrapped += 4294967296.0;
    previous = ts;
    points.emplace_back(std::stod(r[0]), (ts + wrapped) / 90000.0);
  }
  ASSERT_GE(points.size(), 1000u) << capture.output();
  const double first = points.front().first, last = points.back().first;
  double early = 1e9, late = 1e9;
  for (const auto& [wire, media] : points) {
    if (wire < first + 10) early = std::min(early, wire - media);
    if (wire > last - 10) late = std::min(late, wire - media);
  }
  const double driftMs = (late - early) * 1000;
  EXPECT_LT(std::abs(driftMs), 50.0) << "over " << last - first << " s";
  RecordProperty("rtp_drift_ms", int(std::lround(driftMs)));
  RecordProperty("system_rounds", rounds);
  RecordProperty("descriptors", atTen.descriptors);
  RecordProperty("sip_queue", int(atTen.queued));
}

}  // namespace
}  // namespace kst_loft
