// Two of our video streams carry H.264 (payload 97) to each other on the software Media SDK
// session: the pattern arrives whole, and through relays dropping 5 % of the packets without
// repair the decoder asks for key frames and the picture comes back.
#include <gtest/gtest.h>

#include "../../sipstack/pjmedia/tests/vid_stream_loopback.h"
#include "soft_session.h"

namespace {

class H264StreamLoopback : public VidStreamLoopback {
 protected:
  H264StreamLoopback() {
    settings_.h264Wanted = true;
    pt_ = kH264Pt;
  }
  SoftSessionScope soft_;
};

TEST_F(H264StreamLoopback, CallCarriesThePatternOnPayload97) {
  pjmedia_vid_stream_info info;
  pjmedia_vid_stream_counters rx;
  unsigned ifrm = 0, dropped = 0;
  auto none = [](const uint8_t*, size_t) { return false; };
  run(info, 640, 360, 90, {none, none, none, none}, &rx, &ifrm, &dropped);
  EXPECT_EQ(ifrm, 0u);
  EXPECT_GE(rx.frames_decoded, 89u);
}

TEST_F(H264StreamLoopback, LossesAskForKeyFramesAndThePictureRecovers) {
  pjmedia_vid_stream_info info;
  pjmedia_vid_stream_counters rx;
  unsigned ifrm = 0, dropped = 0;
  run(info, 640, 360, 240, randomLosses(0.05), &rx, &ifrm, &dropped, false);
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(ifrm, 0u);
  EXPECT_GT(soft_.script().framesEncoded, 0);
  // Key frames in answer restore the picture: most frames are still shown.
  EXPECT_GT(rx.frames_decoded, 120u);
}

}  // namespace
