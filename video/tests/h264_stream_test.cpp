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

// What the far end's call manager does with the decoder's requests: a FIR for each.
struct KeyFrameTraffic {
  std::atomic<unsigned> requests{0}, found{0};
  pjmedia_vid_stream* receiver = nullptr;
  static pj_status_t cb(pjmedia_event* ev, void* user) {
    auto* t = static_cast<KeyFrameTraffic*>(user);
    if (ev->type == PJMEDIA_EVENT_KEYFRAME_MISSING) {
      ++t->requests;
      pjmedia_vid_stream_send_fir(t->receiver);
    } else if (ev->type == PJMEDIA_EVENT_KEYFRAME_FOUND) {
      ++t->found;
    }
    return PJ_SUCCESS;
  }
};

TEST_F(H264StreamLoopback, LossesAskForKeyFramesAndThePictureRecovers) {
  KeyFrameTraffic traffic;
  onStart_ = [&](pjmedia_vid_stream*, pjmedia_vid_stream* b) {
    traffic.receiver = b;
    pjmedia_event_subscribe(nullptr, KeyFrameTraffic::cb, &traffic, b);
  };
  pjmedia_vid_stream_info info;
  pjmedia_vid_stream_counters rx;
  unsigned ifrm = 0, dropped = 0;
  const int before = soft_.script().framesEncoded;
  run(info, 640, 360, 240, randomLosses(0.05), &rx, &ifrm, &dropped, false);
  pjmedia_event_unsubscribe(nullptr, KeyFrameTraffic::cb, &traffic, nullptr);
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(ifrm, 0u);
  EXPECT_GT(soft_.script().framesEncoded, before);
  // Each loss ends in a key frame that the decoder finds: the picture comes back.
  EXPECT_GE(traffic.found, 2u);
  RecordProperty("keyframes_found", int(traffic.found));
  RecordProperty("keyframe_requests", int(ifrm));
  RecordProperty("dropped", int(dropped));
}

}  // namespace
