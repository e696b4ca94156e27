// The platform call manager's video devices: the tile views first, then the cameras of the
// platform list, for as long as the manager lives.
#include <gtest/gtest.h>

#include <pjmedia/videodev.h>
#include <pjsua.h>

#include <memory>
#include <string>
#include <vector>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/SipManagerMsg.h"
#include "marrow/clientcore/callmanager/VideoDeviceLookup.h"
#include "platform/fake/FakeSystemSources.h"
#include "talk/tests/LogCapture.h"
#include "video/capture/pattern_camera.h"

namespace kst_loft {
namespace {

class Results : public talk_base::MessageHandler {
 public:
  void OnMessage(talk_base::Message*) override {}
};

TEST(VideoDevices, RenderViewsComeFirstThenTheCameras) {
  // The camera's size comes from the processor's speed and count: four 3.4 GHz cores get 720p
  // whatever machine runs the test.
  kst::platform::FakeSystemSources machine;
  webrtc::addPlatformCamera(webrtc::createPatternCamera());
  talk_base::Thread sip, queue;
  Results results;
  {
    tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
    talk_base::Message init;
    ASSERT_TRUE(sip.Get(&init, 0, false));
    ASSERT_EQ(init.message_id, MSG_INIT_SIP);
    sip.Dispatch(&init);
    ASSERT_EQ(pjmedia_vid_dev_count(), 4u);
    const char* names[] = {"RenderLocalView", "RenderRemoteView", "RenderContentView", webrtc::kPatternCameraName};
    for (int i = 0; i < 4; ++i) {
      pjmedia_vid_dev_info info;
      ASSERT_EQ(pjmedia_vid_dev_get_info(i, &info), PJ_SUCCESS);
      EXPECT_EQ(info.name, names[i]);
      EXPECT_EQ(info.dir, i < 3 ? PJMEDIA_DIR_RENDER : PJMEDIA_DIR_CAPTURE);
    }
    pjmedia_vid_dev_param camera;
    ASSERT_EQ(pjmedia_vid_dev_default_param(PJMEDIA_VID_DEFAULT_CAPTURE_DEV, &camera), PJ_SUCCESS);
    EXPECT_EQ(camera.cap_id, 3);
    EXPECT_EQ(camera.fmt.det.vid.size.w, 1280u);
    EXPECT_EQ(camera.fmt.det.vid.size.h, 720u);
    talk_base::Message msg;
    while (queue.Get(&msg, 0, false)) delete msg.pdata;
    while (sip.Get(&msg, 0, false)) delete msg.pdata;
  }
  // The cameras go with their manager; the views stay for the next one.
  EXPECT_EQ(pjmedia_vid_dev_count(), 3u);
  webrtc::removePlatformCamera(webrtc::kPatternCameraId);
}

// A manager on threads the test turns by hand: its start-up has run.
class StartedManager {
 public:
  // `features`: the meeting's list the page gave before the call manager started.
  explicit StartedManager(std::vector<std::string> features = {})
      : manager(&sip, &results, &queue, SipManagerSettings{}) {
    if (!features.empty()) manager.keepMeetingFeatures(std::move(features));
    talk_base::Message init;
    if (sip.Get(&init, 0, false) && init.message_id == MSG_INIT_SIP) sip.Dispatch(&init);
    takeResults();
  }
  ~StartedManager() {
    talk_base::Message msg;
    while (sip.Get(&msg, 0, false)) delete msg.pdata;
    takeResults();
  }
  // Runs every message posted to the SIP thread.
  void run() {
    talk_base::Message msg;
    while (sip.Get(&msg, 0, false)) sip.Dispatch(&msg);
  }
  std::vector<std::uint32_t> takeResults() {
    std::vector<std::uint32_t> ids;
    talk_base::Message msg;
    while (queue.Get(&msg, 0, false)) {
      ids.push_back(msg.message_id);
      if (const auto* s = dynamic_cast<talk_base::TypedMessageData<CreateLocalStreams>*>(msg.pdata))
        cameraState = s->data().cameraState;
      delete msg.pdata;
    }
    return ids;
  }
  std::int32_t cameraState = -1;  // of the last local stream the page was told of
  talk_base::Thread sip, queue;
  Results results;
  struct Manager : tamberSipManager {
    using tamberSipManager::makeCall;
    using tamberSipManager::setPlacedCallId;
    using tamberSipManager::tamberSipManager;
  } manager;
};

// The camera preview the self view shows: started once however often it is asked for, its
// render side the local view; each start tells the page (result 20), a stop once (result 21).
TEST(VideoDevices, TheCapturerRunsTheCameraPreviewOnTheLocalView) {
  webrtc::addPlatformCamera(webrtc::createPatternCamera());
  {
    StartedManager m;
    ASSERT_TRUE(m.manager.post(MSG_TURN_CAPTURER_ON));
    ASSERT_TRUE(m.manager.post(MSG_TURN_CAPTURER_ON));
    m.run();
    EXPECT_TRUE(m.manager.capturerOn());
    EXPECT_EQ(m.takeResults(), (std::vector<std::uint32_t>{20, 20}));
    const pjsua_vid_win_id wid = pjsua_vid_preview_get_win(PJMEDIA_VID_DEFAULT_CAPTURE_DEV);
    ASSERT_GE(wid, 0);
    pjmedia_vid_dev_stream *shown = nullptr, *camera = nullptr;
    ASSERT_EQ(pjsua_vid_win_get_dev_stream(wid, false, &shown), PJ_SUCCESS);
    ASSERT_EQ(pjsua_vid_win_get_dev_stream(wid, true, &camera), PJ_SUCCESS);
    EXPECT_EQ(shown->name, "RenderLocalView");
    EXPECT_EQ(camera->name, webrtc::kPatternCameraName);

    ASSERT_TRUE(m.manager.post(MSG_TURN_CAPTURER_OFF));
    ASSERT_TRUE(m.manager.post(MSG_TURN_CAPTURER_OFF));
    m.run();
    EXPECT_FALSE(m.manager.capturerOn());
    EXPECT_EQ(m.takeResults(), (std::vector<std::uint32_t>{21}));
    EXPECT_EQ(pjsua_vid_preview_get_win(PJMEDIA_VID_DEFAULT_CAPTURE_DEV), -1);

    // Left running, the preview goes with the stack.
    ASSERT_TRUE(m.manager.post(MSG_TURN_CAPTURER_ON));
    m.run();
    EXPECT_GE(pjsua_vid_preview_get_win(PJMEDIA_VID_DEFAULT_CAPTURE_DEV), 0);
  }
  webrtc::removePlatformCamera(webrtc::kPatternCameraId);
}

// The page's camera found among the stack's devices: by name regardless of case and, for a
// camera, by its id. The same camera again touches no capture; no camera stops it.
TEST(VideoDevices, ACameraChangeFindsTheCameraAndTheSameOneAgainTouchesNoCapture) {
  webrtc::addPlatformCamera(webrtc::createPatternCamera());
  {
    StartedManager m;
    int index = -1;
    EXPECT_TRUE(findVideoDeviceIdx("PATTERN-camera-0", "pattern CAMERA", index, VideoDeviceSide::Capture));
    EXPECT_EQ(index, 3);
    EXPECT_FALSE(findVideoDeviceIdx("pattern-camera-1", webrtc::kPatternCameraName, index, VideoDeviceSide::Capture));
    EXPECT_FALSE(findVideoDeviceIdx("", "RenderLocalView", index, VideoDeviceSide::Capture));
    EXPECT_TRUE(findVideoDeviceIdx("any", "renderremoteview", index, VideoDeviceSide::Render));
    EXPECT_EQ(index, 1);

    LocalMediaInfo choice;
    choice.Camera = webrtc::kPatternCameraName;
    choice.CameraID = webrtc::kPatternCameraId;
    m.manager.ChangeDevices(choice);
    EXPECT_EQ(m.takeResults(), (std::vector<std::uint32_t>{52, 1}));
    EXPECT_EQ(m.cameraState, 0);
    ASSERT_TRUE(m.manager.post(MSG_TURN_CAPTURER_ON));
    m.run();
    const pjsua_vid_win_id preview = pjsua_vid_preview_get_win(3);
    ASSERT_GE(preview, 0);
    m.takeResults();

    m.manager.ChangeDevices(choice);
    EXPECT_EQ(m.takeResults(), (std::vector<std::uint32_t>{52, 1}));
    EXPECT_EQ(m.cameraState, 0);
    EXPECT_TRUE(m.manager.capturerOn());
    EXPECT_EQ(pjsua_vid_preview_get_win(3), preview);

    m.manager.ChangeDevices(LocalMediaInfo{});
    EXPECT_EQ(m.takeResults(), (std::vector<std::uint32_t>{52, 1}));
    EXPECT_EQ(m.cameraState, 2);
  }
  webrtc::removePlatformCamera(webrtc::kPatternCameraId);
}

// A camera change during a call tells the far end of the devices (message 29) as an audio
// change does; the same camera again tells nothing.
TEST(VideoDevices, ACameraChangeDuringACallSendsTheDeviceReport) {
  webrtc::addPlatformCamera(webrtc::createPatternCamera());
  {
    StartedManager m;
    m.manager.setPlacedCallId(0);
    const auto reports = [&] {
      std::size_t n = 0;
      talk_base::Message msg;
      while (m.sip.Get(&msg, 0, false)) {
        n += msg.message_id == MSG_SEND_DEVICE_INFO;
        delete msg.pdata;
      }
      return n;
    };
    LocalMediaInfo choice;
    choice.Camera = webrtc::kPatternCameraName;
    choice.CameraID = webrtc::kPatternCameraId;
    m.manager.ChangeDevices(choice);
    EXPECT_EQ(reports(), 1u);
    m.manager.ChangeDevices(choice);
    EXPECT_EQ(reports(), 0u);
    m.manager.ChangeDevices(LocalMediaInfo{});
    EXPECT_EQ(reports(), 1u);
    m.manager.setPlacedCallId(-1);
  }
  webrtc::removePlatformCamera(webrtc::kPatternCameraId);
}

// The size the running preview captures at; 0x0 without one.
pjmedia_rect_size previewSize() {
  pjmedia_vid_dev_stream* camera = nullptr;
  const pjsua_vid_win_id wid = pjsua_vid_preview_get_win(PJMEDIA_VID_DEFAULT_CAPTURE_DEV);
  if (wid < 0 || pjsua_vid_win_get_dev_stream(wid, true, &camera) != PJ_SUCCESS || !camera) return {0, 0};
  return camera->param.fmt.det.vid.size;
}

// A scaled encoder restarts the camera at the first format that still covers its width, only
// with "enable_camera_restart" and only for the camera's media; a camera that sends nothing
// stays off.
TEST(VideoDevices, AScaledEncoderRestartsTheCameraAtTheSizeThatFits) {
  kst::platform::FakeSystemSources machine;  // four fast cores: the camera starts at 720p
  webrtc::addPlatformCamera(webrtc::createPatternCamera());
  {
    StartedManager m;
    ASSERT_TRUE(m.manager.post(MSG_TURN_CAPTURER_ON));
    m.run();
    ASSERT_EQ(previewSize().w, 1280u);
    ASSERT_TRUE(m.manager.post(MSG_CODEC_SCALING, CodecScaling{1, 600, 338}));
    m.run();
    EXPECT_EQ(previewSize().w, 1280u) << "without enable_camera_restart";

    m.manager.meetingFeatures.set("enable_camera_restart");
    ASSERT_TRUE(m.manager.post(MSG_CODEC_SCALING, CodecScaling{2, 600, 338}));
    m.run();
    EXPECT_EQ(previewSize().w, 1280u) << "content";
    m.takeResults();
    ASSERT_TRUE(m.manager.post(MSG_CODEC_SCALING, CodecScaling{1, 600, 338}));
    m.run();
    EXPECT_EQ(previewSize().w, 640u);
    EXPECT_EQ(previewSize().h, 360u);
    EXPECT_EQ(m.manager.encodeWidth(), 640u);
    EXPECT_EQ(m.takeResults(), (std::vector<std::uint32_t>{21, 20}));

    m.manager.setVideoDirection("recvonly");
    ASSERT_TRUE(m.manager.post(MSG_CODEC_SCALING, CodecScaling{1, 300, 168}));
    m.run();
    EXPECT_FALSE(m.manager.capturerOn());
    EXPECT_EQ(m.manager.encodeWidth(), 320u);
    EXPECT_EQ(pjsua_vid_preview_get_win(PJMEDIA_VID_DEFAULT_CAPTURE_DEV), -1);
  }
  webrtc::removePlatformCamera(webrtc::kPatternCameraId);
}

// The encoder's size changes in bursts: each one replaces the scaling still waiting, so only
// the last is acted on once it has settled. A hardware failure asks for VP8.
TEST(VideoDevices, OnlyTheLastEncoderSizeOfABurstWaitsToBeActedOn) {
  StartedManager m;
  for (auto [w, h] : {std::pair{960, 540}, {600, 338}}) {
    pjmedia_event event;
    event.type = PJMEDIA_EVENT_FMT_CHANGED;
    event.values[0] = PJMEDIA_DIR_ENCODING;
    event.values[1] = w;
    event.values[2] = h;
    m.manager.onMediaEvent(0, 1, event);
  }
  talk_base::MessageList pending;
  m.sip.Clear(&m.manager, MSG_CODEC_SCALING, &pending);
  ASSERT_EQ(pending.size(), 1u);
  const auto* scaling = dynamic_cast<talk_base::TypedMessageData<CodecScaling>*>(pending.front().pdata);
  ASSERT_NE(scaling, nullptr);
  EXPECT_EQ(scaling->data().mediaType, 1);
  EXPECT_EQ(scaling->data().width, 600u);
  delete pending.front().pdata;

  pjmedia_event failed;
  failed.type = PJMEDIA_FOURCC('D', 'H', 'W', 'C');
  failed.values[0] = 1;
  m.manager.onMediaEvent(0, 1, failed);
  m.run();
  EXPECT_EQ(m.manager.encoderFormat(), kCodecTagVp8);
}

// The encoder's format: 57 only stores it, so a 55 with the same code does nothing; 55 and
// 56 store a new one (without hardware coding nothing else happens).
TEST(VideoDevices, EncoderFormatMessagesKeepTheFormat) {
  StartedManager m;
  EXPECT_EQ(m.manager.encoderFormat(), kCodecTagUndefined);
  struct Step {
    std::uint32_t id;
    std::uint32_t format;
    std::uint32_t after;
  };
  const Step steps[] = {
      {MSG_UPDATE_LAST_MEDIA_FORMAT, kCodecTagH264, kCodecTagH264},
      {MSG_SWITCH_ENCODER_FORMAT, kCodecTagH264, kCodecTagH264},
      {MSG_SWITCH_ENCODER_FORMAT, kCodecTagVp8, kCodecTagVp8},
      {MSG_DISABLE_HW_CODEC, kCodecTagH264, kCodecTagH264},
  };
  for (const Step& step : steps) {
    const bool posted = step.id == MSG_UPDATE_LAST_MEDIA_FORMAT
                            ? m.manager.post(step.id, step.format)
                            : m.manager.post(step.id, EncoderFormatChange{-1, step.format});
    ASSERT_TRUE(posted) << step.id;
    m.run();
    EXPECT_EQ(m.manager.encoderFormat(), step.after) << step.id;
  }
  EXPECT_TRUE(m.takeResults().empty());
}

// The meeting asks for hardware H.264 but no Media SDK session opens here: the process's codecs
// hold VP8 and no H.264.
TEST(VideoDevices, HardwareH264WantedWhereItIsAbsentIsNotOffered) {
  StartedManager m({"win_h264_hw_accl_2"});
  pjmedia_vid_codec_mgr* codecs = pjmedia_vid_codec_mgr_instance();
  ASSERT_NE(codecs, nullptr);
  pjmedia_vid_codec_info info[PJMEDIA_VID_CODEC_MGR_MAX_CODECS];
  unsigned prio[PJMEDIA_VID_CODEC_MGR_MAX_CODECS];
  unsigned count = PJMEDIA_VID_CODEC_MGR_MAX_CODECS;
  ASSERT_EQ(codecs->enum_codecs_by_priority(&count, info, prio), PJ_SUCCESS);
  bool vp8 = false;
  for (unsigned i = 0; i < count; ++i) {
    EXPECT_NE(info[i].encoding_name, "H264");
    vp8 = vp8 || info[i].encoding_name == "VP8";
  }
  EXPECT_TRUE(vp8);
}

// Start-up writes the video codecs the stack offers to the log, by name and payload type.
TEST(VideoDevices, StartUpLogsTheVideoCodecsOffered) {
  auto log = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::AddLogToStream(new talk_base::testing::CaptureStream(log), talk_base::LS_INFO);
  { StartedManager m({"kst_screen_codec"}); }
  talk_base::testing::resetLogging();
  for (const char* id : {"KstScreenCodec/103", "VP8/102"}) EXPECT_NE(log->text.find(id), std::string::npos) << id;
}

// The process's codec rows by encoding name, each as often as the codec manager lists it.
std::vector<std::string> offeredCodecs() {
  std::vector<std::string> names;
  pjmedia_vid_codec_mgr* codecs = pjmedia_vid_codec_mgr_instance();
  if (!codecs) return names;
  pjmedia_vid_codec_info info[PJMEDIA_VID_CODEC_MGR_MAX_CODECS];
  unsigned prio[PJMEDIA_VID_CODEC_MGR_MAX_CODECS];
  unsigned count = PJMEDIA_VID_CODEC_MGR_MAX_CODECS;
  if (codecs->enum_codecs_by_priority(&count, info, prio) != PJ_SUCCESS) return names;
  for (unsigned i = 0; i < count; ++i) names.emplace_back(info[i].encoding_name);
  return names;
}

// The meeting's screen codec reaches the codec factory, whether the page gave it before the
// call manager started or with the meeting later: message 30 makes the factory again, and
// the codec manager lists the new factory's rows alone.
TEST(VideoDevices, ScreenCodecGivenBeforeTheStartIsOffered) {
  StartedManager m({"kst_screen_codec"});
  const std::vector<std::string> withScreen{"KstScreenCodec", "VP8"};
  EXPECT_EQ(offeredCodecs(), withScreen);
  m.run();
  EXPECT_EQ(offeredCodecs(), withScreen);
}

// The factory goes with the stack: the next manager's meeting decides what it offers.
TEST(VideoDevices, TheNextStacksCodecFactoryFollowsItsOwnMeeting) {
  {
    StartedManager first({"kst_screen_codec"});
    first.run();
    EXPECT_EQ(offeredCodecs(), (std::vector<std::string>{"KstScreenCodec", "VP8"}));
  }
  StartedManager next;
  EXPECT_EQ(offeredCodecs(), std::vector<std::string>{"VP8"});
}

TEST(VideoDevices, ScreenCodecGivenWithTheMeetingRebuildsTheCodecFactory) {
  StartedManager m;
  m.run();
  EXPECT_EQ(offeredCodecs(), std::vector<std::string>{"VP8"});
  m.manager.MeetingFeatures({"kst_screen_codec", "win_h264_hw_accl_2"});
  m.run();
  EXPECT_EQ(offeredCodecs(), (std::vector<std::string>{"KstScreenCodec", "VP8"}));
}

// Without a camera the capturer stays off and the page hears nothing of a local window.
TEST(VideoDevices, WithoutACameraTheCapturerStaysOff) {
  StartedManager m;
  ASSERT_TRUE(m.manager.post(MSG_TURN_CAPTURER_ON));
  m.run();
  EXPECT_FALSE(m.manager.capturerOn());
  EXPECT_EQ(m.takeResults(), std::vector<std::uint32_t>{});
  EXPECT_EQ(pjsua_vid_preview_get_win(PJMEDIA_VID_DEFAULT_CAPTURE_DEV), -1);
}

// Another camera under its own name and id, drawing the pattern.
class RenamedCamera : public webrtc::CameraSource {
 public:
  RenamedCamera(std::string name, std::string id) : base_(webrtc::createPatternCamera()), name_(name), id_(id) {}
  std::string name() const override { return name_; }
  std::string uniqueId() const override { return id_; }
  std::string productId() const override { return base_->productId(); }
  std::vector<webrtc::VideoCaptureCapability> capabilities() const override { return base_->capabilities(); }
  webrtc::VideoCaptureModule* createModule(int32_t id) override { return base_->createModule(id); }

 private:
  std::shared_ptr<webrtc::CameraSource> base_;
  std::string name_, id_;
};

// A changed screen layout (message 87) finds the chosen camera again: at its new place the
// running preview follows it; the page hears of each change (result 34), and a change without
// the layout flag leaves the camera alone. Once the camera is gone the preview stops and the
// index is -3.
TEST(VideoDevices, TheCameraIndexFollowsTheChosenCameraThroughTheDeviceList) {
  webrtc::addPlatformCamera(webrtc::createPatternCamera());
  {
    StartedManager m;
    LocalMediaInfo choice;
    choice.Camera = webrtc::kPatternCameraName;
    choice.CameraID = webrtc::kPatternCameraId;
    m.manager.ChangeDevices(choice);
    ASSERT_TRUE(m.manager.post(MSG_TURN_CAPTURER_ON));
    m.run();
    ASSERT_EQ(m.manager.cameraDevice(), 3);
    const pjsua_vid_win_id preview = pjsua_vid_preview_get_win(3);
    ASSERT_GE(preview, 0);
    m.takeResults();

    // Another camera comes first in the platform's list.
    webrtc::removePlatformCamera(webrtc::kPatternCameraId);
    webrtc::addPlatformCamera(std::make_shared<RenamedCamera>("Desk camera", "desk-camera-0"));
    webrtc::addPlatformCamera(webrtc::createPatternCamera());
    ASSERT_TRUE(m.manager.post(MSG_SCREEN_LAYOUT_CHANGED, ScreenDeviceConfigChange{false, true}));
    m.run();
    EXPECT_EQ(m.manager.cameraDevice(), 3) << "without the layout flag";
    EXPECT_EQ(m.takeResults(), (std::vector<std::uint32_t>{API_MSG_SCREENS_CHANGED}));

    ASSERT_TRUE(m.manager.post(MSG_SCREEN_LAYOUT_CHANGED, ScreenDeviceConfigChange{true, false}));
    m.run();
    EXPECT_EQ(m.manager.cameraDevice(), 4);
    EXPECT_EQ(pjsua_vid_preview_get_win(4), preview);
    EXPECT_TRUE(m.manager.capturerOn());
    EXPECT_EQ(m.takeResults(), (std::vector<std::uint32_t>{API_MSG_SCREENS_CHANGED}));

    // Unplugged: a device removal (message 83) finds the camera gone, though the lists only
    // look for removed microphones.
    webrtc::removePlatformCamera(webrtc::kPatternCameraId);
    ASSERT_TRUE(m.manager.post(MSG_DEVICES_CHANGED, false));
    m.run();
    EXPECT_EQ(m.manager.cameraDevice(), -3);
    EXPECT_FALSE(m.manager.capturerOn());
    EXPECT_EQ(pjsua_vid_preview_get_win(4), -1);
    EXPECT_EQ(m.takeResults(), (std::vector<std::uint32_t>{21}));
  }
  webrtc::removePlatformCamera("desk-camera-0");
}

}  // namespace
}  // namespace kst_loft

namespace kst_loft {
namespace {

// A stack on IPv6 reaches IPv4-only media only through a relay when the meeting says NAT64.
TEST(CallPlacement, AnIpv6StackWithNat64MakesTheCallRelayOnly) {
  StartedManager started({"ipv6_nat64"});
  ASSERT_FALSE(started.manager.hasMeetingFeature("force_turn"));
  const int wasIpv6 = pjsua_get_state_value();
  pjsua_set_state_value(1);
  started.manager.makeCall(make_call{"me", "sip:room@127.0.0.1:9", {}, false, "", ""});
  pjsua_set_state_value(wasIpv6);
  EXPECT_TRUE(started.manager.hasMeetingFeature("force_turn"));
  if (started.manager.callId() != -1) pjsua_call_hangup(started.manager.callId(), 200, "done", nullptr);
}

}  // namespace
}  // namespace kst_loft
