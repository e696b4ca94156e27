// The loopback run at length: 640x360 at 30 fps for 20 s through relays dropping 5 % of the
// packets each way.
#include "vid_stream_loopback.h"

namespace {

TEST_F(VidStreamLoopback, NackAndRtxRepairEveryFrameForTwentySeconds) {
  pjmedia_vid_stream_info info;
  info.rtx_pt = 125;
  info.jb_min_delay = true;
  pjmedia_vid_stream_counters rx;
  unsigned ifrm = 0, dropped = 0;
  RepairLedger ledger;
  run(info, 640, 360, 600, randomLosses(0.05, &ledger, 125), &rx, &ifrm, &dropped);
  EXPECT_GT(dropped, 40u);  // about 3 packets a frame
  EXPECT_GT(rx.rtx_received, 0u);
  EXPECT_EQ(ifrm, 0u);
  EXPECT_EQ(rx.keyframe_missing, 0u);
}

TEST_F(VidStreamLoopback, FecAloneRecoversEveryLossAloneInItsGroupForTwentySeconds) {
  pjmedia_vid_stream_info info;
  info.tx_fec_pt = info.rx_fec_pt = 122;
  pjmedia_vid_stream_counters rx;
  unsigned ifrm = 0, dropped = 0;
  auto none = [](const uint8_t*, size_t) { return false; };
  run(info, 640, 360, 600, {OneLossPerFrame(5), none, none, none}, &rx, &ifrm, &dropped);
  EXPECT_GT(dropped, 50u);
  EXPECT_EQ(rx.fec_recovered, dropped);
  EXPECT_EQ(rx.rtx_received, 0u);
  EXPECT_EQ(ifrm, 0u);
}

}  // namespace
