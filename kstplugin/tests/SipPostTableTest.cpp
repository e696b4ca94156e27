// Each script method that posts to the SIP thread posts the message and payload its area
// gives. One row per method; the recording call manager on the SIP thread reads the posts.
#include <functional>

#include "MainObjectFixture.h"
#include "PageValues.h"
#include "common/kstconstants.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManagerMsg.h"

namespace kst_test {
namespace {

// Posted straight after each call: everything the call posted arrives before it.
constexpr std::uint32_t kEndOfCall = 0xFFFF;

// The ids are the complete, ordered list a call may post, so an empty list states that the call
// must post nothing. The check sees only the messages of its own call, without the end marker.
struct PostRow {
  const char* method;
  FB::VariantList args;
  std::vector<std::uint32_t> ids;
  // Checks the payloads; null for messages without one.
  std::function<void(const std::vector<PostedMessage>&)> check;
};

// These rows need no browser host, unlike those of settingsPostRows, whose page functions and page
// objects are created from one.
std::vector<PostRow> postRows() {
  using namespace kst_loft;
  return {
      {"close", {}, {MSG_CLOSE}, [](const auto& posted) { EXPECT_EQ(posted[0].payload, nullptr); }},
      // Devices: the page's device choice, and the thumbnail sizes of the share lists.
      {"getUserMedia",
       {FB::VariantList{"Cam", "Mic", "Spk", "/dev/video0", "m1", "s1"}, FB::FBNull(), FB::FBNull()},
       {MSG_SELECT_AUTOMATIC_MIC},
       [](const auto& posted) {
         // The cast yields null when the payload has another type, so the null check also tests
         // the type. The assertion leaves only this lambda, before the pointer is used.
         const LocalMediaInfo* choice = posted[0].template as<LocalMediaInfo>();
         ASSERT_NE(choice, nullptr);
         // Joining the three names checks them in one comparison: a swapped pair would read, for
         // example, "MicCamSpk". The ids below are joined in the same way.
         EXPECT_EQ(choice->Camera + choice->Microphone + choice->Speaker, "CamMicSpk");
         EXPECT_EQ(choice->CameraID + choice->MicrophoneID + choice->SpeakerID, "/dev/video0m1s1");
       }},
      {"enumerateScreenDevices", {FB::FBNull(), std::int32_t{160}}, {MSG_ENUMERATE_SCREEN_DEVICES},
       [](const auto& posted) {
         // Only one size is given, 160; the missing second one falls back to 180, so the pair is
         // 160 and 180.
         auto size = posted[0].template as<std::pair<std::int32_t, std::int32_t>>();
         ASSERT_NE(size, nullptr);
         EXPECT_EQ(*size, std::make_pair(160, 180));
       }},
      {"enumerateApplications", {FB::FBNull()}, {MSG_ENUMERATE_APPLICATIONS},
       [](const auto& posted) {
         // With no sizes given, both fall back to 256, a different default from the one for
         // screens.
         auto size = posted[0].template as<std::pair<std::int32_t, std::int32_t>>();
         ASSERT_NE(size, nullptr);
         EXPECT_EQ(*size, std::make_pair(256, 256));
       }},
  };
}

// Presentation, meeting-feature, audio-setting and call-setting methods.
std::vector<PostRow> settingsPostRows(const std::shared_ptr<FB::BrowserHost>& host) {
  using namespace kst_loft;
  // One function object serves all rows that need a callback, since these rows check only what is
  // posted and not whether the page is called.
  const FB::JSObjectPtr function = std::make_shared<PageFunction>(host);
  const std::string pseudoId(KST::kScreenShareDeviceId);
  // Returns a checker for the four fields of a share message. The expected values are captured by
  // copy, because the checker runs long after this function's parameters are gone.
  auto share = [](std::string name, std::string id, std::uint32_t number, std::uint64_t window) {
    return [=](const std::vector<PostedMessage>& posted) {
      const auto* p = posted[0].as<screen_share_param>();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->deviceName, name);
      EXPECT_EQ(p->deviceId, id);
      EXPECT_EQ(p->number, number);
      EXPECT_EQ(p->window, window);
    };
  };
  // The payload must hold exactly the type of the expected value, not one that merely converts to
  // it. That is why the rows write std::uint32_t{17} or std::string("peer-1") and not plain
  // literals.
  auto is = []<class T>(T expected) {
    return [expected](const std::vector<PostedMessage>& posted) {
      const T* p = posted[0].as<T>();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(*p, expected);
    };
  };
  using Settings = std::map<std::string, std::int32_t>;
  // Rows that share a method show where its rules change. "x\y\2" becomes the pseudo camera with
  // number 2, while "x\2" is passed on unchanged with window 77. For setFocusApp, a last part of 0
  // or an id with a single added part posts nothing. setDeviceState adds 0x10000 for true, so
  // 0x1234 becomes 0x11234.
  return {
      {"tokenRequest", {function, function}, {MSG_RDC_TOKEN_REQUEST}, nullptr},
      {"tokenRelease", {}, {MSG_RDC_TOKEN_RELEASE}, nullptr},
      {"setPresentationRatio", {0.25}, {MSG_SEND_PRESENTATION_RATIO},
       [](const auto& posted) {
         // The page gives one share, 0.25, and the message carries it together with the rest, 1 -
         // 0.25 = 0.75. Both are exact in binary, so a plain equality check is enough.
         const auto* p = posted[0].template as<presentation_ratio>();
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->remainder, 0.75f);
         EXPECT_EQ(p->ratio, 0.25f);
       }},
      // A screen id with two backslashes names a monitor of the pseudo camera.
      {"presentationStart", {"Camera", "x\\y\\2"}, {MSG_PRESENTATION_ENABLE},
       share("Screen Share", pseudoId, 2, 0)},
      {"presentationStart", {"Monitor", "x\\2", std::uint64_t{77}}, {MSG_PRESENTATION_ENABLE},
       share("Monitor", "x\\2", 0, 77)},
      {"presentationStart", {"Monitor"}, {MSG_PRESENTATION_ENABLE}, share("Screen Share", pseudoId, 0, 0)},
      {"presentationStart2", {"Screen Share 2", pseudoId + "\\1"}, {MSG_PRESENTATION_ENABLE},
       share("Screen Share 2", pseudoId + "\\1", 0, 0)},
      {"presentationStart2", {"Screen Share 1", pseudoId + "\\0", pseudoId + "\\0\\4242"}, {MSG_PRESENTATION_ENABLE},
       share("Screen Share 1", pseudoId + "\\0", 4242, 0)},
      {"presentationStop", {}, {MSG_PRESENTATION_DISABLE}, nullptr},
      {"setFocusApp", {pseudoId + "\\0\\17"}, {MSG_SET_FOCUS_APP}, is(std::uint32_t{17})},
      {"setFocusApp", {pseudoId + "\\0\\0"}, {}, nullptr},
      {"setFocusApp", {pseudoId + "\\17"}, {}, nullptr},
      {"rdcRequest", {"peer-1"}, {MSG_SEND_RDC_REQUEST}, is(std::string("peer-1"))},
      {"rdcRelease", {"peer-1"}, {MSG_SEND_RDC_RELEASE}, is(std::string("peer-1"))},
      {"rdcGrantStatus", {"peer-1", "Granted"}, {MSG_SEND_RDC_GRANT_STATUS},
       is(std::pair<std::string, std::string>("peer-1", "Granted"))},
      {"setDeviceState", {0x1234, true}, {MSG_DEVICE_OPERATION}, is(std::uint32_t{0x11234})},
      // Only the enabled names are posted; neither name is an audio switch.
      {"enableMeetingFeatures",
       {pageValues(host, {{"join_flow_3_widget", false}, {"hw_cc_render_windows", true}})},
       {MSG_SET_MEETING_FEATURES}, is(std::vector<std::string>{"hw_cc_render_windows"})},
      {"enableAudioEngine", {true}, {MSG_ENABLE_AUDIO_ENGINE}, is(true)},
      {"setupHuddleMode", {}, {MSG_SETUP_HUDDLE_MODE}, is(std::int32_t{0})},
      {"enableAudioDebug", {}, {MSG_SET_AUDIO_SETTINGS}, is(Settings{{"debug", 1}})},
      {"disableAudioDebug", {}, {MSG_SET_AUDIO_SETTINGS}, is(Settings{{"debug", 0}})},
      {"setRemoteMute", {}, {MSG_SET_AUDIO_SETTINGS}, is(Settings{{"dnm_mute", 1}})},
      {"clearRemoteMute", {}, {MSG_SET_AUDIO_SETTINGS}, is(Settings{{"dnm_mute", 0}})},
      {"setAudioConfigOptions", {pageValues(host, {{"ns", 2}, {"aec", "1"}})}, {MSG_SET_AUDIO_SETTINGS},
       is(Settings{{"aec", 1}, {"ns", 2}})},
      {"setDebugOptions", {pageValues(host, {{"bwe_probe", 5}})}, {MSG_APPLY_SETTINGS_MAP},
       is(Settings{{"bwe_probe", 5}})},
      {"setAudioOptions", {3}, {MSG_SET_AUDIO_OPTIONS}, is(std::int32_t{3})},
      {"checkSpeaker", {function}, {MSG_SPEAKER_TEST},
       [](const auto& posted) { EXPECT_NE(posted[0].template as<LocalMediaInfo>(), nullptr); }},
      // The state reads start one measurement each; the recording call manager never ends it.
      {"speakerMuteStatus", {}, {MSG_POLL_SOUND_SETTINGS}, nullptr},
      {"microphoneMuteStatus", {}, {MSG_POLL_MIC_SPEAKER}, nullptr},
      {"speakerVol", {}, {}, nullptr},
      {"enableMediaStreams", {true, false, true, true}, {MSG_CALL_MEDIA_DIRECTION},
       [](const auto& posted) {
         // The page method has four flags but the message has five: content has no argument and
         // must be false. The second flag is false to reveal swapped positions.
         const auto* p = posted[0].template as<MediaStreamsDirection>();
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(std::vector<bool>({p->audioSend, p->audioReceive, p->videoSend, p->videoReceive, p->content}),
                   std::vector<bool>({true, false, true, true, false}));
       }},
      {"registerRemoteEvent", {"conference", 600, "application", "conference-info+xml"}, {MSG_REGISTER_EVENT},
       [](const auto& posted) {
         // The four arguments go to separate fields, and type and subtype stay apart; they are not
         // joined with a slash here.
         const auto* p = posted[0].template as<regEvent>();
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->event, "conference");
         EXPECT_EQ(p->expiry, 600u);
         EXPECT_EQ(p->contentType, "application");
         EXPECT_EQ(p->contentSubtype, "conference-info+xml");
       }},
      {"subscribeRemoteEvent", {"conference", "focus"}, {MSG_SUBSCRIBE_EVENT},
       [](const auto& posted) {
         // The second argument is carried as given, next to the event name.
         const auto* p = posted[0].template as<subscribeEvent>();
         ASSERT_NE(p, nullptr);
         EXPECT_EQ(p->event, "conference");
         EXPECT_EQ(p->second, "focus");
       }},
      {"unSubscribeRemoteEvent", {"conference"}, {MSG_UNSUBSCRIBE_EVENT}, is(std::string("conference"))},
      {"setGracefulEventNotification", {"audio_poor"}, {MSG_GRACEFUL_EVENT_ADD}, is(std::string("audio_poor"))},
      {"setGracefulEventNotificationFilter", {pageValues(host, {{"video_poor", false}, {"audio_poor", true}})},
       {MSG_GRACEFUL_EVENT_SET}, is(std::map<std::string, bool>{{"audio_poor", true}, {"video_poor", false}})},
      {"setGracefulEventNotificationFilter", {pageValues(host, {})}, {}, nullptr},
      {"setLogLevel", {"3"}, {MSG_SET_WEBRTC_TRACE_LEVEL}, is(std::uint32_t{3})},
      {"setPJLogLevel", {5}, {MSG_SET_PJ_LOG_LEVEL}, is(std::int32_t{5})},
  };
}

class SipPostTable : public MainObjectTest {};

// The rows run one after another against the same main object and call manager, so state left by
// one row, such as a presentation or a running measurement, is still there for the next. Keep that
// in mind when reordering or adding rows.
TEST_F(SipPostTable, EachMethodPostsItsMessageAndPayload) {
  RecordingCallManager& manager = startThreads();
  // Remote-event requests are refused until the call is set up.
  postResult(API_MSG_CALL_STATUS, new talk_base::TypedMessageData<kst_loft::msg_call_status>({0, 1}));
  // The call status has to be handled before the first row runs; otherwise the remote-event rows
  // would post nothing and fail on their ids.
  drainQueue();
  std::vector<PostRow> rows = postRows();
  for (PostRow& row : settingsPostRows(host)) rows.push_back(std::move(row));
  for (const PostRow& row : rows) {
    SCOPED_TRACE(row.method);
    // Drops what earlier rows and start-up left behind, including the previous end marker, which
    // would otherwise satisfy the wait below at once.
    manager.clearMessages();
    call(row.method, row.args);
    // Even a row that should post nothing gets a definite end this way: the test waits for the
    // marker and needs no delay to be sure that nothing else is coming.
    manager.post(kEndOfCall);
    std::vector<PostedMessage> posted;
    // The wait returns a copy of everything recorded so far, marker included, so the marker is
    // filtered out before the ids are compared.
    for (const PostedMessage& message : manager.waitForMessage(kEndOfCall)) {
      if (message.id != kEndOfCall) posted.push_back(message);
    }
    std::vector<std::uint32_t> ids;
    for (const PostedMessage& message : posted) ids.push_back(message.id);
    // This must be fatal: the checks read posted[0] without testing the size, so they may run only
    // when the expected messages are there. A mismatch therefore ends the whole table at that row.
    ASSERT_EQ(ids, row.ids);
    if (row.check) row.check(posted);
  }
}

}  // namespace
}  // namespace kst_test
