// Video calls from the call manager through kamailio to a far end of our own stack
// (kst_far_end): send-time stamps on what we send, and loss repair by NACK and RTX while nft
// drops some of the far end's video. Each test runs in its own network namespace (port 5060).
#include <gtest/gtest.h>
#include <pj/log.h>
#include <pjsua.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <sstream>

#include "FarEndScenarios.h"
#include "KamailioProxy.h"
#include "far_end.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/SipManagerMsg.h"
#include "nat_peers.h"
#include "sip_test_util.h"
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

class FarEndVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    KST_SKIP_WITHOUT_NETNS();
    if (natpeers::run(kAdminPath + "sh -c 'for t in nft dumpcap tshark kamailio; do command -v $t; done' | wc -l") !=
        "4\n")
      GTEST_SKIP() << "nft, dumpcap, tshark or kamailio missing";
    webrtc::addPlatformCamera(webrtc::createPatternCamera());
    talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
    manager = std::make_unique<tamberSipManager>(&sip, &results, &queue, SipManagerSettings{});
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
  }

  // The far end behind kamailio, and the call to it with the meeting's features.
  void call(const std::vector<std::string>& features) {
    ASSERT_TRUE(manager->postStringList(MSG_SET_MEETING_FEATURES, features));
    pj_log_set_level(5);
    manager->postMakeCall("Alice", "sip:far@127.0.0.1:5061;transport=TLS", {}, false, "", "");
    msg_call_status status{-1, -1};
    ASSERT_TRUE(waitFor(API_MSG_CALL_STATUS, &status)) << readAll(dir / "kamailio.out");
    ASSERT_EQ(status.status, 0);
    callId = status.callId;
    ASSERT_TRUE(waitFor(API_MSG_CREATE_REMOTE_STREAM)) << captured->take();
    ASSERT_TRUE(farEnd->waitFor([](const natpeers::FarEnd& f) { return f.state() == "confirmed"; })) << farEnd->log();
  }
  void startPeers(natpeers::FarEndOptions opt) {
    opt.port = kFarPort;
    farEnd = std::make_unique<natpeers::FarEnd>(dir.path(), opt);
    ASSERT_TRUE(farEnd->up()) << farEnd->log();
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
  // Bounded wait for a text in the call manager's log (kept whole in `log`).
  bool logged(const std::string& text, int rounds = 2400) {
    for (int i = 0; i < rounds; ++i) {
      log += captured->take();
      if (log.find(text) != std::string::npos) return true;
      usleep(25000);
    }
    return false;
  }

  ScratchDir dir{"far-end-video"};
  talk_base::Thread sip, queue;
  Results results;
  std::unique_ptr<tamberSipManager> manager;
  std::unique_ptr<natpeers::FarEnd> farEnd;
  std::unique_ptr<Process> kamailio;
  std::int32_t callId = -1;
  std::shared_ptr<talk_base::testing::CapturedText> captured = std::make_shared<talk_base::testing::CapturedText>();
  std::string log;
};

// With "vi_bwmgr2" and an answer naming the send-time extension as id 1, every video packet
// we send carries one element of id 1 and three bytes, whose value (6.18 fixed point, modulo
// 64 s) moves with the packet's capture time: against the least delayed packet, none is more
// than 2 ms off. The far end decodes our camera meanwhile.
TEST_F(FarEndVideo, VideoToOurFarEndCarriesSendTimesOfItsCaptureTimes) {
  ASSERT_NO_FATAL_FAILURE(startPeers({.absSendTime = true}));
  const int videoPort = std::stoi(farEnd->status()["video_port"]);
  Capture capture(dir.path(), "udp dst port " + std::to_string(videoPort));
  ASSERT_TRUE(capture.up()) << capture.output();
  ASSERT_NO_FATAL_FAILURE(call({"vi_bwmgr2"}));
  EXPECT_NE(farEnd->section("answer").find("a=extmap:1 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"),
            std::string::npos)
      << farEnd->section("answer");
  ASSERT_TRUE(farEnd->waitFor([](const natpeers::FarEnd& f) { return f.counter("frames_decoded") >= 30; }))
      << farEnd->log();
  const auto rows = capture.fields("udp.port==" + std::to_string(videoPort) + ",rtp",
                                   {"frame.time_epoch", "rtp.seq", "rtp.ext.rfc5285.id", "rtp.ext.rfc5285.len",
                                    "rtp.ext.rfc5285.data"});
  hangUp();
  ASSERT_GE(rows.size(), 30u) << capture.output();
  std::vector<double> offsets;  // capture time less send time, modulo 64 s
  for (const auto& r : rows) {
    ASSERT_EQ(r[2], "1") << "packet " << r[1];
    ASSERT_EQ(r[3], "3") << "packet " << r[1];
    ASSERT_EQ(r[4].size(), 6u) << "packet " << r[1];
    const double sent = double(std::stoul(r[4], nullptr, 16)) / (1 << 18);
    offsets.push_back(std::fmod(std::fmod(std::stod(r[0]), 64.0) - sent + 128.0, 64.0));
  }
  // Offsets near the wrap at 64 s are taken on the far side of it.
  const double first = offsets.front();
  for (double& o : offsets)
    if (o - first > 32) o -= 64;
    else if (first - o > 32) o += 64;
  const double least = *std::min_element(offsets.begin(), offsets.end());
  const double most = *std::max_element(offsets.begin(), offsets.end());
  EXPECT_LE((most - least) * 1000, 2.0) << rows.size() << " packets";
  RecordProperty("packets", int(rows.size()));
  RecordProperty("spread_us", int((most - least) * 1e6));
}

}  // namespace
}  // namespace kst_loft
