// Frames and cursor updates arrive on the media thread while the window's thread draws: the
// holder and the overlay keep each draw whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "MouseOverlay.h"
#include "VideoFrameHolder.h"
#include "WinKstRenderer.h"
#include "tests/RecordingTile.h"

namespace {

TEST(RenderThreads, DrawingSeesWholeFramesWhileFramesArrive) {
  VideoFrameHolder holder(VideoFrameHolder::kRGB);
  std::atomic<bool> stop{false};
  std::thread media([&] {
    webrtc::I420VideoFrame small, large;
    small.CreateEmptyFrame(16, 8, 16, 8, 8);
    large.CreateEmptyFrame(32, 16, 32, 16, 16);
    for (auto* f : {&small, &large})
      for (int p = 0; p < 3; ++p) std::memset(f->buffer(p), 128, static_cast<std::size_t>(f->allocated_size(p)));
    for (int i = 0; i < 2000; ++i) holder.storeFrame(i % 3 ? small : large);
    stop = true;
  });
  int drawn = 0;
  while (!stop) {
    auto* frame = dynamic_cast<webrtc::RGBVideoFrame*>(holder.lockFrame());
    if (frame) {
      // The header describes the very frame held.
      EXPECT_EQ(holder.bitmapHeader().biWidth, frame->width());
      EXPECT_EQ(holder.bitmapHeader().biSizeImage, static_cast<std::uint32_t>(frame->bufferSize()));
      ++drawn;
    }
    holder.unlockFrame();
  }
  media.join();
  EXPECT_GT(drawn, 0);
}

TEST(RenderThreads, CursorUpdatesWhileDrawing) {
  MouseOverlay overlay;
  std::atomic<bool> stop{false};
  std::thread updates([&] {
    for (int i = 0; i < 2000; ++i) {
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
  std::thread media([&] {
    webrtc::I420VideoFrame frame;
    frame.CreateEmptyFrame(32, 16, 32, 16, 16);
    for (int p = 0; p < 3; ++p) std::memset(frame.buffer(p), 128, static_cast<std::size_t>(frame.allocated_size(p)));
    for (int i = 0; i < 2000; ++i) renderer.externalRenderer()->renderFrame(&frame);
    stop = true;
  });
  int swaps = 0;
  while (!stop) {
    renderer.enableCursorOverlay(swaps % 2 == 0);  // the GDI layer is made anew on the next set-up
    renderer.setUpLayer(&windowless, false);
    ++swaps;
  }
  media.join();
  EXPECT_GT(swaps, 0);
  EXPECT_EQ(renderer.getRendererType(), 1);
}

}  // namespace
