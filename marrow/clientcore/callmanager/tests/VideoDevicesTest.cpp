// The platform call manager's video devices: the tile views first, then the cameras of the
// platform list, for as long as the manager lives.
#include <gtest/gtest.h>

#include <pjmedia/videodev.h>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "platform/fake/FakeSystemSources.h"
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

}  // namespace
}  // namespace kst_loft
