// The meeting's feature list on the call manager, without a SIP peer: which flags a list sets,
// when a list is ignored, and the audio engine change a list can ask for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "marrow/clientcore/callmanager/SipManager.h"
#include "sipstack/pjmedia/tests/test_support.h"
#include "talk/tests/LogCapture.h"

namespace kst_loft {
namespace {

using PjLog = media_test::LogRecorder;

// The platform's engine steps recorded in order; the voice library's support is scripted.
class EngineManager : public tamberSipManager {
 public:
  explicit EngineManager(talk_base::Thread* sip) : tamberSipManager(sip, nullptr, nullptr, SipManagerSettings{}) {}
  bool platformIsOstrelSupported() override { return ostrelSupported; }
  void stopAudioEngine() override {
    steps.push_back("stop");
    if (engineStops) audioEngineType_ = 0;
  }
  void initializePlatformAudioCodecs() override {
    steps.push_back("codecs");
    audioEngineType_ = meetingFeatures.has("ostrel_client_win") ? 2 : 1;
  }
  void startAudioDevices() override { steps.push_back("devices"); }
  void applyAudioDirection(const std::string& word) override { steps.push_back("direction " + word); }
  void setEngine(std::int32_t type) { audioEngineType_ = type; }
  using tamberSipManager::applyMeetingFeatures;

  bool ostrelSupported = false;
  bool engineStops = true;
  std::vector<std::string> steps;
};

class MeetingFeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captured = std::make_shared<talk_base::testing::CapturedText>();
    talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
    sip.Clear(nullptr);
  }
  void TearDown() override {
    sip.Clear(nullptr);
    talk_base::testing::resetLogging();
  }
  // Applies `list` as message 38 does.
  void apply(const std::vector<std::string>& list) {
    talk_base::Message msg;
    msg.phandler = &manager;
    msg.message_id = MSG_SET_MEETING_FEATURES;
    msg.pdata = new talk_base::TypedMessageData<std::vector<std::string>>(list);
    manager.OnMessage(&msg);
  }
  // The ids the call manager posted to itself since the last call.
  std::vector<std::uint32_t> posted() {
    std::vector<std::uint32_t> ids;
    talk_base::Message msg;
    while (sip.Get(&msg, 0, false)) {
      ids.push_back(msg.message_id);
      delete msg.pdata;
    }
    return ids;
  }
  talk_base::Thread sip;
  EngineManager manager{&sip};
  std::shared_ptr<talk_base::testing::CapturedText> captured;
  PjLog pjLog;
};

// Each key, alone in a list, sets its own flag and no other; the table keeps the order.
TEST_F(MeetingFeaturesTest, EachKeySetsOnlyItsOwnFlag) {
  ASSERT_EQ(kMeetingFeatureKeys.size(), 57u);
  EXPECT_EQ(kMeetingFeatureKeys.front(), "tcp_presentation");
  EXPECT_EQ(kMeetingFeatureKeys[26], "brisel_remote_desktop_control");
  EXPECT_EQ(kMeetingFeatureKeys.back(), "high_sierra_avf_capture");
  for (std::size_t i = 0; i < kMeetingFeatureKeys.size(); ++i) {
    const std::string key(kMeetingFeatureKeys[i]);
    if (key == "ostrel_client_win") continue;  // the platform decides, below
    manager.meetingFeatures.setApplied(false);
    apply({key});
    EXPECT_EQ(manager.meetingFeatures.enabled(), std::vector<std::string>{key}) << key;
    EXPECT_TRUE(manager.hasMeetingFeature(key)) << key;
    EXPECT_EQ(MeetingFeatureSet::indexOf(key), i);
  }
  EXPECT_EQ(pjLog.count("SipManager::MeetingFeatures(rtcp-mux)"), 1u);
}

TEST_F(MeetingFeaturesTest, AnEmptyListCountsAndALaterOneIsIgnoredWhole) {
  apply({});
  EXPECT_TRUE(manager.meetingFeatures.applied());
  EXPECT_TRUE(manager.meetingFeatures.enabled().empty());
  apply({"rtcp-mux", "force_turn"});
  EXPECT_TRUE(manager.meetingFeatures.enabled().empty());
  EXPECT_EQ(pjLog.count("Ignoring call to meeting features enablement as it's already initialized"), 1u);

  // Once the mark is cleared (a call placed or hung up) the next list replaces the flags.
  manager.meetingFeatures.setApplied(false);
  apply({"rtcp-mux", "force_turn"});
  manager.meetingFeatures.setApplied(false);
  apply({"rtcp-mux"});
  EXPECT_EQ(manager.meetingFeatures.enabled(), std::vector<std::string>{"rtcp-mux"});
}

// Entries are matched whole and case-sensitively; unknown ones are skipped, repeats are harmless,
// and the screen codec asks for the codec factory again for every time it is named.
TEST_F(MeetingFeaturesTest, EntriesMatchWholeAndTheScreenCodecRebuildsTheFactoryEachTime) {
  apply({"RTCP-MUX", " rtcp-mux", "rtcp-mux ", "rtcp", "force_turn\n", std::string("force_turn\0x", 12), "nope",
         "kst_screen_codec", "rtx_video2", "rtx_video2", "kst_screen_codec"});
  EXPECT_EQ(manager.meetingFeatures.enabled(), (std::vector<std::string>{"kst_screen_codec", "rtx_video2"}));
  EXPECT_EQ(posted(), (std::vector<std::uint32_t>{MSG_REINIT_VIDEO_CODECS, MSG_REINIT_VIDEO_CODECS}));
}

TEST_F(MeetingFeaturesTest, TheVoiceLibraryOnlyWhereThePlatformSupportsIt) {
  manager.setEngine(1);
  apply({"ostrel_client_win"});
  EXPECT_FALSE(manager.hasMeetingFeature("ostrel_client_win"));
  EXPECT_NE(captured->take().find("Not enabling ostrel feature due to unsupported platform"), std::string::npos);
  EXPECT_TRUE(manager.steps.empty());
  EXPECT_EQ(manager.audioEngineType(), 1);

  // Supported while the built-in engine runs: the voice library takes its place.
  manager.meetingFeatures.setApplied(false);
  manager.ostrelSupported = true;
  apply({"ostrel_client_win"});
  EXPECT_TRUE(manager.hasMeetingFeature("ostrel_client_win"));
  EXPECT_NE(captured->take().find("Enabling ostrel feature"), std::string::npos);
  EXPECT_EQ(manager.steps, (std::vector<std::string>{"stop", "codecs", "devices", "direction sendrecv"}));
  EXPECT_EQ(manager.audioEngineType(), 2);
}

// The voice library runs and the new list does not want it: the built-in engine takes over, in
// order; without an engine running nothing happens until the codecs are first made.
TEST_F(MeetingFeaturesTest, AListWithoutTheVoiceLibraryChangesTheRunningEngine) {
  apply({"rtcp-mux"});
  EXPECT_TRUE(manager.steps.empty());

  manager.setEngine(2);
  manager.setAudioDirection("recvonly");
  manager.meetingFeatures.setApplied(false);
  apply({"rtcp-mux"});
  EXPECT_EQ(manager.steps, (std::vector<std::string>{"stop", "codecs", "devices", "direction recvonly"}));
  EXPECT_EQ(manager.audioEngineType(), 1);

  // An engine that will not stop stays, and the page's log says so.
  manager.steps.clear();
  manager.engineStops = false;
  manager.setEngine(2);
  manager.meetingFeatures.setApplied(false);
  apply({});
  EXPECT_EQ(manager.steps, std::vector<std::string>{"stop"});
  EXPECT_EQ(manager.audioEngineType(), 2);
  EXPECT_NE(captured->take().find("The audio engine could not be stopped"), std::string::npos);
}

// Without the voice library the feature stays off, and a running voice-library engine is left for
// the built-in one.
TEST(MeetingFeaturesWithoutEngineSwitch, WithoutTheLibraryTheVoiceLibraryEngineIsLeft) {
  struct Manager : tamberSipManager {
    using tamberSipManager::tamberSipManager;
    void setEngine(std::int32_t type) { audioEngineType_ = type; }
  } manager{nullptr, nullptr, nullptr, SipManagerSettings{}};
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  manager.setEngine(2);
  manager.MeetingFeatures({"ostrel_client_win"});
  EXPECT_FALSE(manager.hasMeetingFeature("ostrel_client_win"));
  EXPECT_NE(manager.audioEngineType(), 2);
  const std::string text = captured->take();
  EXPECT_NE(text.find("Ostrel DLL is not loaded. Not enabling ostrel audio."), std::string::npos) << text;
  EXPECT_NE(text.find("Not enabling ostrel feature due to unsupported platform"), std::string::npos) << text;
  talk_base::testing::resetLogging();
}

// A list kept from before start-up is applied once, at message 12's step.
TEST_F(MeetingFeaturesTest, AKeptListIsAppliedOnceAtStartUp) {
  manager.keepMeetingFeatures({"tcp_bandwidth"});
  manager.applyMeetingFeatures();
  EXPECT_TRUE(manager.hasMeetingFeature("tcp_bandwidth"));
  EXPECT_TRUE(manager.meetingFeatures.applied());
  manager.meetingFeatures.setApplied(false);
  manager.applyMeetingFeatures();
  EXPECT_FALSE(manager.meetingFeatures.applied());
}

}  // namespace
}  // namespace kst_loft
