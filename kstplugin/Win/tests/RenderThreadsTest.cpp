// Frames and cursor updates arrive on the media thread while the window's thread draws: the
// holder and the overlay keep each draw whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "D3DVideoRenderer.h"
#include "MouseOverlay.h"
#include "VideoFrameHolder.h"
#include "VideoWindowFixture.h"
#include "WinKstRenderer.h"
#include "platform/window/tests/GuiThread.h"
#include "tests/RecordingTile.h"
#include "tests/peers/XvfbDisplay.h"

namespace {

// How far the other thread's loop has come. Left alone, the scheduler may run one thread's loop
// to its end before the other's first pass; a thread that awaits a step now and then keeps the
// two overlapping on any machine.
class Steps {
 public:
  void step() {
    count_.fetch_add(1);
    count_.notify_all();
  }
  // Returns once step() was called after this call began.
  void awaitNext() {
    const int seen = count_.load();
    count_.wait(seen);
  }
  int count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
};

constexpr int kFrames = 2000;
constexpr int kFramesPerMeeting = 100;

TEST(RenderThreads, DrawingSeesWholeFramesWhileFramesArrive) {
  VideoFrameHolder holder(VideoFrameHolder::kRGB);
  std::atomic<bool> stop{false};
  Steps drawn;
  std::thread media([&] {
    webrtc::I420VideoFrame small, large;
    small.CreateEmptyFrame(16, 8, 16, 8, 8);
    large.CreateEmptyFrame(32, 16, 32, 16, 16);
    for (auto* f : {&small, &large})
      for (int p = 0; p < 3; ++p) std::memset(f->buffer(p), 128, static_cast<std::size_t>(f->allocated_size(p)));
    for (int i = 0; i < kFrames; ++i) {
      holder.storeFrame(i % 3 ? small : large);
      if (i % kFramesPerMeeting == kFramesPerMeeting - 1) drawn.awaitNext();
    }
    stop = true;
  });
  while (!stop) {
    auto* frame = dynamic_cast<webrtc::RGBVideoFrame*>(holder.lockFrame());
    if (frame) {
      // The header describes the very frame held.
      EXPECT_EQ(holder.bitmapHeader().biWidth, frame->width());
      EXPECT_EQ(holder.bitmapHeader().biSizeImage, static_cast<std::uint32_t>(frame->bufferSize()));
    }
    holder.unlockFrame();
    if (frame) drawn.step();
  }
  media.join();
  EXPECT_GE(drawn.count(), kFrames / kFramesPerMeeting);
}

TEST(RenderThreads, CursorUpdatesWhileDrawing) {
  MouseOverlay overlay;
  std::atomic<bool> stop{false};
  std::thread updates([&] {
    for (int i = 0; i < kFrames; ++i) {
      overlay.setFrameSize(64 + i % 7, 48);
      overlay.setPosition(i * 31 % 65536, i * 17 % 65536);
      overlay.loadCursorImage(i % 24);
    }
    stop = true;
  });
  kst::platform::SoftwareDC dc(96, 64);
  while (!stop) overlay.draw(dc);
  updates.join();
}

// The browser thread replaces the layer while frames are delivered into it: each delivery keeps
// its layer alive to the end.
TEST(RenderThreads, LayerReplacedWhileFramesArrive) {
  WinKstRenderer renderer(true);
  kst::testing::TestPluginWindow windowless(0);
  renderer.setUpLayer(&windowless, false);
  std::atomic<bool> stop{false};
  Steps swaps;
  std::thread media([&] {
    webrtc::I420VideoFrame frame;
    frame.CreateEmptyFrame(32, 16, 32, 16, 16);
    for (int p = 0; p < 3; ++p) std::memset(frame.buffer(p), 128, static_cast<std::size_t>(frame.allocated_size(p)));
    for (int i = 0; i < kFrames; ++i) {
      renderer.externalRenderer()->renderFrame(&frame);
      if (i % kFramesPerMeeting == kFramesPerMeeting - 1) swaps.awaitNext();
    }
    stop = true;
  });
  while (!stop) {
    renderer.enableCursorOverlay(swaps.count() % 2 == 0);  // the GDI layer is made anew on the next set-up
    renderer.setUpLayer(&windowless, false);
    swaps.step();
  }
  media.join();
  EXPECT_GE(swaps.count(), kFrames / kFramesPerMeeting);
  EXPECT_EQ(renderer.getRendererType(), 1);
}

// The window's thread paints while the media thread delivers: the frame waiting to be uploaded
// is known under the holder's lock, and the last frame delivered is the one shown.
TEST(RenderThreads, SingleViewPaintsWhileFramesArrive) {
  kst::testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  constexpr int kWidth = 64, kHeight = 36, kDeliveries = 400, kPerPaint = 20;
  webrtc::I420VideoFrame frame;
  kst::testing::fillPicture(frame, 128, 72);
  kst::platform::onGuiThread([&] {
    const auto window = kst::testing::videoWindow("PaintWhileDelivering", kWidth, kHeight);
    D3DVideoRenderer renderer(window, false);
    ASSERT_TRUE(renderer.initDevice(false, false));
    std::atomic<bool> stop{false};
    Steps painted;
    std::thread media([&] {
      for (int i = 0; i < kDeliveries; ++i) {
        renderer.DeliverFrame(frame, 0);
        if (i % kPerPaint == kPerPaint - 1) painted.awaitNext();
      }
      stop = true;
    });
    while (!stop) {
      renderer.render();
      painted.step();
    }
    media.join();
    renderer.render();
    EXPECT_GE(painted.count(), kDeliveries / kPerPaint);
    EXPECT_EQ(renderer.drawingKind(), 2);
    auto want = kst::testing::expectedPicture(frame, kWidth, kHeight);
    for (auto& p : want) p &= 0xFFFFFF;
    EXPECT_EQ(kst::testing::differingPixels(kst::testing::windowPixels(window, kWidth, kHeight), want, 3), 0);
    kst::platform::DestroyWindow(window);
  });
}

}  // namespace
