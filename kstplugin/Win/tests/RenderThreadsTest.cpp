// Frames and cursor updates arrive on the media thread while the window's thread draws: the
// holder and the overlay keep each draw whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "MouseOverlay.h"
#include "VideoFrameHolder.h"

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

}  // namespace
