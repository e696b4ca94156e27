// The loopback runs at length: 640x360 at 30 fps for 20 s.
#include "vid_stream_loopback.h"

namespace {

TEST_F(VidStreamLoopback, NackAndRtxRepairEveryFrameForTwentySeconds) {
  nackAndRtxRepairEveryFrame(600, 40);  // about 3 packets a frame
}

TEST_F(VidStreamLoopback, FecAloneRecoversEveryLossAloneInItsGroupForTwentySeconds) {
  fecRecoversEveryLossAloneInItsGroup(600, 5, 50);
}

}  // namespace
