// The renderer's frame holder: re-allocation by size, the bitmap header, conversion and the
// kind rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "VideoFrameHolder.h"

namespace {

// Fills each plane with one value, padding included. A strideY of 0 means rows as wide as the
// picture; chroma rows take half of that, rounded up, so a stride of 5 gives 3.
std::unique_ptr<webrtc::I420VideoFrame> i420(int w, int h, std::uint8_t y, std::uint8_t u, std::uint8_t v,
                                             int strideY = 0) {
  auto frame = std::make_unique<webrtc::I420VideoFrame>();
  auto& f = *frame;
  const int sy = strideY ? strideY : w, sc = (sy + 1) / 2;
  EXPECT_EQ(f.CreateEmptyFrame(w, h, sy, sc, sc), 0);
  std::memset(f.buffer(0), y, static_cast<std::size_t>(f.allocated_size(0)));
  std::memset(f.buffer(1), u, static_cast<std::size_t>(f.allocated_size(1)));
  std::memset(f.buffer(2), v, static_cast<std::size_t>(f.allocated_size(2)));
  return frame;
}

// Reads the first four bytes as one integer: B, G, R, A in memory gives 0xAARRGGBB on a
// little-endian machine. Without an RGB frame the result is 0, which no opaque pixel can equal.
// unlockFrame follows even when lockFrame returned null.
std::uint32_t firstPixel(VideoFrameHolder& holder) {
  auto* frame = dynamic_cast<webrtc::RGBVideoFrame*>(holder.lockFrame());
  std::uint32_t p = 0;
  if (frame) std::memcpy(&p, frame->buffer(), 4);
  holder.unlockFrame();
  return p;
}

TEST(VideoFrameHolder, RgbHolderKeepsOneFramePerSizeAndDescribesIt) {
  VideoFrameHolder holder(VideoFrameHolder::kRGB);
  EXPECT_EQ(holder.lockFrame(), nullptr);
  holder.unlockFrame();
  // The header's own size, 40 bytes for a BITMAPINFOHEADER, is filled in before any frame comes.
  EXPECT_EQ(holder.bitmapHeader().biSize, 40u);
  EXPECT_EQ(holder.bitmapHeader().biWidth, 0);

  // The source is a temporary that is gone after this statement, so the holder must have pixels of
  // its own by then. In video range luma 235 is white and 16 is black, with 128 as neutral chroma.
  holder.storeFrame(*i420(64, 48, 235, 128, 128));  // white
  auto* first = holder.lockFrame();
  holder.unlockFrame();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->video_type(), webrtc::kVideoARGB);
  const auto& h = holder.bitmapHeader();
  EXPECT_EQ(h.biWidth, 64);
  // A negative height tells GDI that the rows run from the top down.
  EXPECT_EQ(h.biHeight, -48);
  EXPECT_EQ(h.biSizeImage, 64u * 48 * 4);
  EXPECT_EQ(h.biBitCount, 32);
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biCompression, kst::platform::BI_RGB);
  EXPECT_EQ(firstPixel(holder), 0xFFFFFFFFu);

  holder.storeFrame(*i420(64, 48, 16, 128, 128));  // black, same size: the frame is reused
  auto* again = holder.lockFrame();
  holder.unlockFrame();
  // Only the addresses are compared here, since both locks have been released by now.
  EXPECT_EQ(again, first);
  EXPECT_EQ(firstPixel(holder), 0xFF000000u);

  holder.storeFrame(*i420(32, 18, 16, 128, 128));
  EXPECT_EQ(holder.width(), 32);
  EXPECT_EQ(holder.height(), 18);
  EXPECT_EQ(holder.bitmapHeader().biWidth, 32);
  EXPECT_EQ(holder.bitmapHeader().biHeight, -18);
  EXPECT_EQ(holder.bitmapHeader().biSizeImage, 32u * 18 * 4);
}

TEST(VideoFrameHolder, RgbInputsAreCopiedInFourBytePixels) {
  VideoFrameHolder holder(VideoFrameHolder::kRGB);
  const std::uint8_t bgra[] = {1, 2, 3, 255, 4, 5, 6, 255};
  webrtc::RGBVideoFrame four;
  ASSERT_EQ(four.CreateFrame(bgra, 2, 1, webrtc::kVideoARGB), 0);
  holder.storeFrame(four);
  EXPECT_EQ(firstPixel(holder), 0xFF030201u);

  // Three-byte pixels are widened, not copied as they stand.
  const std::uint8_t bgr[] = {7, 8, 9, 10, 11, 12};
  webrtc::RGBVideoFrame three;
  ASSERT_EQ(three.CreateFrame(bgr, 2, 1, webrtc::kVideoRGB24), 0);
  holder.storeFrame(three);
  auto* frame = dynamic_cast<webrtc::RGBVideoFrame*>(holder.lockFrame());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(frame->buffer(), frame->buffer() + 8),
            (std::vector<std::uint8_t>{7, 8, 9, 255, 10, 11, 12, 255}));
  holder.unlockFrame();
}

TEST(VideoFrameHolder, I420HolderCopiesPlanesAndIgnoresRgb) {
  VideoFrameHolder holder(VideoFrameHolder::kI420);
  webrtc::RGBVideoFrame rgb;
  const std::vector<std::uint8_t> pixels(16 * 4, 0x7F);
  ASSERT_EQ(rgb.CreateFrame(pixels.data(), 4, 4, webrtc::kVideoARGB), 0);
  // An I420 holder drops RGB input. While it is empty nothing gets allocated, and further down a
  // picture it already holds survives the same call.
  holder.storeFrame(rgb);
  EXPECT_EQ(holder.lockFrame(), nullptr);
  holder.unlockFrame();

  holder.storeFrame(*i420(4, 4, 50, 60, 70));
  holder.storeFrame(rgb);  // leaves the held picture as it was
  auto* frame = dynamic_cast<webrtc::I420VideoFrame*>(holder.lockFrame());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->buffer(0)[0], 50);
  EXPECT_EQ(frame->buffer(1)[0], 60);
  EXPECT_EQ(frame->buffer(2)[0], 70);
  holder.unlockFrame();

  // A frame of the same size with wider rows is taken whole.
  holder.storeFrame(*i420(4, 4, 80, 90, 100, 16));
  frame = dynamic_cast<webrtc::I420VideoFrame*>(holder.lockFrame());
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->stride(0), 16);
  // Row 3, column 3 is the last pixel of the 4 x 4 picture, at byte 51 with 16-byte rows. Reading
  // it back shows that the last row was copied at the new stride too.
  EXPECT_EQ(frame->buffer(0)[3 * 16 + 3], 80);
  holder.unlockFrame();
}

TEST(VideoFrameHolder, ResizeForPitch) {
  struct Case {
    int kind, pitch, width, height;
    bool resized;
  };
  // Only an I420 holder whose pitch is wider than the picture re-allocates. An equal or narrower
  // pitch, or an RGB holder, returns false and keeps the very same frame.
  const Case cases[] = {
      {VideoFrameHolder::kI420, 64, 64, 48, false},  // pitch equal to the width
      {VideoFrameHolder::kI420, 128, 64, 48, true},
      {VideoFrameHolder::kI420, 32, 64, 48, false},  // rows narrower than the picture
      {VideoFrameHolder::kRGB, 128, 64, 48, false},
  };
  for (const auto& c : cases) {
    VideoFrameHolder holder(c.kind);
    holder.storeFrame(*i420(64, 48, 1, 2, 3));
    // Kept for the address comparison only. After a resize the frame behind it may be gone, so the
    // resized branch looks at the new one alone.
    auto* before = holder.lockFrame();
    holder.unlockFrame();
    EXPECT_EQ(holder.resizeForPitch(c.pitch, c.width, c.height), c.resized) << c.kind << " " << c.pitch;
    auto* after = holder.lockFrame();
    if (c.resized) {
      auto* f = dynamic_cast<webrtc::I420VideoFrame*>(after);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->stride(0), c.pitch);
      // Chroma rows get half the pitch: 64 bytes for the pitch of 128.
      EXPECT_EQ(f->stride(1), c.pitch / 2);
      EXPECT_EQ(f->stride(2), c.pitch / 2);
    } else {
      EXPECT_EQ(after, before);
    }
    holder.unlockFrame();
  }
}

TEST(VideoFrameHolder, ResetToRgbTurnsI420InputIntoRgb) {
  VideoFrameHolder holder(VideoFrameHolder::kI420);
  holder.storeFrame(*i420(8, 8, 16, 128, 128));
  holder.reset(VideoFrameHolder::kRGB);
  // A reset drops the held frame together with its size, so a picture has to be stored again
  // before lockFrame returns one.
  EXPECT_EQ(holder.lockFrame(), nullptr);
  EXPECT_EQ(holder.width(), 0);
  holder.unlockFrame();
  holder.storeFrame(*i420(8, 8, 16, 128, 128));
  auto* frame = holder.lockFrame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->video_type(), webrtc::kVideoARGB);
  EXPECT_EQ(holder.bitmapHeader().biWidth, 8);
  holder.unlockFrame();
}

TEST(VideoFrameHolder, EmptyInputsAreIgnored) {
  VideoFrameHolder holder(VideoFrameHolder::kRGB);
  // A default-made frame has neither size nor pixels. Storing one must not leave a zero-sized
  // frame behind, which is why lockFrame still has to return null.
  holder.storeFrame(webrtc::I420VideoFrame{});
  holder.storeFrame(webrtc::RGBVideoFrame{});
  EXPECT_EQ(holder.lockFrame(), nullptr);
  holder.unlockFrame();
}

}  // namespace
