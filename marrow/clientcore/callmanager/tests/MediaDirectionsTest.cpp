// The call manager's media directions and retransmission slots without a call: the words the
// requests turn into, and what the slots switch and log. Calls are covered by the peer tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "marrow/clientcore/callmanager/SipManager.h"
#include "sipstack/pjmedia/tests/test_support.h"

namespace kst_loft {
namespace {

using PjLog = media_test::LogRecorder;

class Manager : public tamberSipManager {
 public:
  explicit Manager(SipManagerSettings settings = {}) : tamberSipManager(nullptr, nullptr, nullptr, std::move(settings)) {}
  using tamberSipManager::applyMediaDirectionsFromFlags;
  using tamberSipManager::callMediaDirection;
  using tamberSipManager::setSpeakerMute;
  void setCameraUnavailable(bool on) { cameraUnavailable_ = on; }
  void setPresentation(bool on) { presentationEnabled_ = on; }
  void setEngineEnabled(bool on) { audioEngineEnabled_ = on; }
};

using Words = SipManager::DirectionWords;
std::string text(const Words& w) { return w.audio + " " + w.video + " " + w.content + " " + w.appVideo; }

// Message 39: each pair becomes its word; the camera and the presentation decide video and
// content; the audio word stays while the page has the engine off.
TEST(MediaDirections, RequestsBecomeTheWordsTheCallOffers) {
  struct Case {
    const char* name;
    MediaStreamsDirection asked;
    bool cameraUnavailable, presenting, engineOff;
    const char* words;  // audio, video, content, asked video
  } cases[] = {
      {"all off", {false, false, false, false, true}, false, false, false, "inactive inactive inactive inactive"},
      {"send only", {true, false, true, false, false}, false, false, false, "sendonly sendonly recvonly sendonly"},
      {"no camera", {true, true, true, true, false}, true, false, false, "sendrecv recvonly recvonly sendrecv"},
      {"presenting", {false, true, false, true, false}, false, true, false, "recvonly recvonly sendrecv recvonly"},
      {"content off while presenting", {true, true, true, true, true}, false, true, false,
       "sendrecv sendrecv inactive sendrecv"},
      {"engine off", {false, true, true, true, false}, false, false, true, "sendrecv sendrecv recvonly sendrecv"},
  };
  for (const Case& c : cases) {
    PjLog log;
    Manager manager;
    manager.setCameraUnavailable(c.cameraUnavailable);
    manager.setPresentation(c.presenting);
    manager.setEngineEnabled(!c.engineOff);
    manager.callMediaDirection(c.asked);
    EXPECT_EQ(text(manager.directions()), c.words) << c.name;
    EXPECT_EQ(log.count("callMediaDirection() audioDir = "), 1u) << c.name;
    EXPECT_EQ(log.count("Ignoring invalid audio direction change from sendrecv to recvonly, when "
                        "audioDirectionChange is not allowed!"),
              c.engineOff ? 1u : 0u)
        << c.name;
  }
}

// Message 37: audio keeps whether it sends, video follows the flags and the camera, content
// whether it is sent.
TEST(MediaDirections, FlagsRequestKeepsWhatIsSentAndFollowsTheCamera) {
  struct Case {
    const char* name;
    Words before;
    bool cameraUnavailable, presenting;
    bool videoOff, videoOn;
    const char* words;
  } cases[] = {
      {"video off", {"sendrecv", "sendrecv", "recvonly", "sendrecv"}, false, false, true, true,
       "sendrecv inactive recvonly sendrecv"},
      {"video on", {"recvonly", "recvonly", "sendonly", "recvonly"}, false, false, false, true,
       "recvonly sendrecv sendrecv recvonly"},
      {"video on without camera", {"inactive", "sendrecv", "recvonly", "sendrecv"}, true, false, false, true,
       "recvonly recvonly recvonly sendrecv"},
      {"neither, not sending", {"sendonly", "inactive", "recvonly", "inactive"}, false, false, false, false,
       "sendrecv recvonly recvonly inactive"},
      {"neither, sending", {"sendrecv", "sendonly", "recvonly", "sendonly"}, false, true, false, false,
       "sendrecv sendrecv sendrecv sendonly"},
  };
  for (const Case& c : cases) {
    Manager manager;
    manager.setDirections(c.before);
    manager.setCameraUnavailable(c.cameraUnavailable);
    manager.setPresentation(c.presenting);
    manager.applyMediaDirectionsFromFlags(c.videoOff, c.videoOn);
    EXPECT_EQ(text(manager.directions()), c.words) << c.name;
  }
}

TEST(MediaDirections, QueriesAndLocalDirectionsReadTheWords) {
  Manager manager;
  manager.setDirections({"recvonly", "sendonly", "inactive", "sendrecv"});
  EXPECT_TRUE(manager.isAudioNotSending());
  EXPECT_FALSE(manager.isVideoNotSending());
  EXPECT_FALSE(manager.isAppVideoNotSending());
  EXPECT_FALSE(manager.isContentSending());
  manager.setPresentation(true);
  EXPECT_TRUE(manager.isContentSending());
  bool v[5] = {};
  manager.getLocalDirections(v[0], v[1], v[2], v[3], v[4]);
  EXPECT_EQ(std::vector<bool>(v, v + 5), (std::vector<bool>{false, true, true, false, true}));
}

// Only the page unmuting the speaker while audio is "inactive", with the engine on, brings the
// far end's audio back.
TEST(MediaDirections, UnmutingTheSpeakerFromThePageWhileInactiveReceivesAudio) {
  struct Case {
    const char* audio;
    bool mute, fromPage, engineOn;
    const char* after;
  } cases[] = {
      {"inactive", false, true, true, "recvonly"}, {"inactive", true, true, true, "inactive"},
      {"inactive", false, false, true, "inactive"}, {"inactive", false, true, false, "inactive"},
      {"sendonly", false, true, true, "sendonly"},
  };
  for (const Case& c : cases) {
    Manager manager;
    manager.setAudioDirection(c.audio);
    manager.setEngineEnabled(c.engineOn);
    manager.setSpeakerMute(c.mute, c.fromPage);
    EXPECT_EQ(manager.audioDirection(), c.after) << c.audio << c.mute << c.fromPage << c.engineOn;
  }
}

// The figures the retransmission manager last reported, scripted.
struct Figures : RtxFigures {
  Figures(unsigned rtt, float loss) : rtt(rtt), loss(loss) {}
  unsigned rtt;
  float loss;
  unsigned lastRtt() const override { return rtt; }
  float lastOutboundLoss() const override { return loss; }
};

TEST(RtxSlots, DefaultThresholdsNeverSwitchTemporalLayersOn) {
  PjLog log;
  Manager manager;
  manager.createConfigHandler();
  Figures figures(4294967295u, 1.0f);
  manager.setRtxFigures(&figures);
  manager.OnRtxRttChange(4294967295u);
  manager.OnRtxOutboundLossRateChange(1.0f);
  EXPECT_FALSE(manager.temporalLayersAndFecOn());
  EXPECT_EQ(log.count("Temporal layer and fec"), 0u);
}

// Above both configured values the layers and FEC go on once; a fall turns them off; a loss
// rise with the RTT at the threshold changes nothing.
TEST(RtxSlots, RttAndLossAboveTheirThresholdsSwitchOnceAndAFallSwitchesOff) {
  PjLog log;
  SipManagerSettings settings;
  settings.customConfigXml = R"(<r><RTX><RTT maxLowRTT="200" maxLoss="0.05"/></RTX></r>)";
  Manager manager(settings);
  manager.createConfigHandler();
  Figures figures(200, 0.0f);
  manager.OnRtxOutboundLossRateChange(0.5f);  // no retransmission manager yet: nothing
  EXPECT_FALSE(manager.temporalLayersAndFecOn());
  manager.setRtxFigures(&figures);

  manager.OnRtxOutboundLossRateChange(0.5f);  // RTT at the threshold
  EXPECT_FALSE(manager.temporalLayersAndFecOn());
  figures.loss = 0.5f;
  manager.OnRtxRttChange(201);
  manager.OnRtxRttChange(300);
  EXPECT_TRUE(manager.temporalLayersAndFecOn());
  EXPECT_EQ(log.count("Temporal layer and fec being enabled because RTT or loss increased. RTT: 201 loss 0.500000"), 1u)
      << log.all();
  figures.rtt = 300;
  manager.OnRtxOutboundLossRateChange(0.05f);
  EXPECT_FALSE(manager.temporalLayersAndFecOn());
  EXPECT_EQ(log.count("Temporal layer and fec being disabled because RTT or loss decreased. RTT: 300 loss 0.050000"), 1u)
      << log.all();
  EXPECT_EQ(log.count("Temporal layer and fec"), 2u);
}

// Each slot names itself when the video stream refuses its operation (no call here); the
// NACK interval only logs.
TEST(RtxSlots, FailuresNameTheSlot) {
  PjLog log;
  Manager manager;
  manager.OnRtxEnablementChange(true);
  manager.OnRtxDelayChange(140);
  manager.OnRtxOutboundLossRateChange(0.1f);
  manager.OnRtxNumNackRetransmitChange(2);
  manager.OnRtxNackIntervalChange(30);
  for (const char* slot : {"OnRtxEnablementChange", "OnRtxDelayChange", "OnRtxOutboundLossRateChange",
                           "OnRtxNumNackRetransmitChange"}) {
    EXPECT_EQ(log.count(std::string("kst_loft::SipManager::") + slot + ": pjsua_call_set_vid_strm() returned 70004"), 1u)
        << slot << log.all();
  }
  EXPECT_EQ(log.count("OnRtxEnablementChange 1"), 1u);
  EXPECT_EQ(log.count("OnRtxDelayChange 140 ms"), 1u);
  EXPECT_EQ(log.count("OnRtxNumNackRetransmitChange 2"), 1u);
  EXPECT_EQ(log.count("Nothing is done for OnRtxNackIntervalChange 30"), 1u);
  EXPECT_EQ(log.count("NackInterval"), 1u);
}

}  // namespace
}  // namespace kst_loft
