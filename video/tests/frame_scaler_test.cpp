// FrameScaler resizes frames in place, planar or packed, and refuses what it cannot scale.
#include <gtest/gtest.h>

#include "video/frame_scaler.h"
#include "video_test_support.h"

using namespace webrtc;

// Scales frames in place and checks the size, strides, times and sample values left in them. A
// FrameScaler handles both I420VideoFrame and RGBVideoFrame and returns 0, -1 for an empty frame,
// or -2 for a size or type it cannot scale. VideoScaler is also tested by itself: Configure must
// succeed before ScalePlanar can work.
TEST(FrameScaler, PlanarFrameKeepsItsTimesAndTakesTheNewStrides) {
  FrameScaler scaler;
  I420VideoFrame f;
  ASSERT_EQ(f.CreateEmptyFrame(1280, 720, 1280, 640, 640), 0);
  videotest::fillPattern(&f, 0);
  f.set_timestamp(9000);
  f.set_render_time_ms(1234);
  ASSERT_EQ(scaler.ScaleFrame(&f, 640, 360), 0);
  EXPECT_EQ(f.width(), 640);
  EXPECT_EQ(f.height(), 360);
  EXPECT_EQ(f.stride(kYPlane), 640);
  EXPECT_EQ(f.stride(kUPlane), 320);
  EXPECT_EQ(f.stride(kVPlane), 320);
  EXPECT_EQ(f.timestamp(), 9000u);
  EXPECT_EQ(f.render_time_ms(), 1234);
  // The box sits in the top-left corner of the first pattern frame.
  EXPECT_EQ(f.buffer(kYPlane)[10 * 640 + 10], 235);
}

TEST(FrameScaler, RefusalsLeaveTheFrameAsItWas) {
  FrameScaler scaler;
  I420VideoFrame f;
  ASSERT_EQ(f.CreateEmptyFrame(64, 32, 64, 32, 32), 0);
  uint8_t* y = f.buffer(kYPlane);
  EXPECT_EQ(scaler.ScaleFrame(&f, 64, 32), 0);  // nothing to do
  // The same pointer shows that an equal size neither scales nor allocates a new buffer.
  EXPECT_EQ(f.buffer(kYPlane), y);
  EXPECT_EQ(scaler.ScaleFrame(&f, 0, 16), -2);
  EXPECT_EQ(f.width(), 64);
  EXPECT_EQ(f.buffer(kYPlane), y);
  // An emptied frame gives -1, which callers can tell from the -2 of a bad target size.
  f.ResetSize();
  EXPECT_EQ(scaler.ScaleFrame(&f, 32, 16), -1);

  // RGB24 holds 3-byte pixels the ARGB scaler would read past.
  RGBVideoFrame rgb;
  ASSERT_EQ(rgb.CreateEmptyFrame(64, 32, kVideoRGB24), 0);
  EXPECT_EQ(scaler.ScaleFrame(&rgb, 32, 16), -2);
  EXPECT_EQ(rgb.width(), 64);
}

TEST(FrameScaler, AlternatesBetweenPackedAndPlanarFrames) {
  FrameScaler scaler;
  // The second round adds the switch from packed back to planar on the same scaler.
  for (int round = 0; round < 2; ++round) {
    I420VideoFrame planar;
    ASSERT_EQ(planar.CreateEmptyFrame(64, 32, 64, 32, 32), 0);
    ASSERT_EQ(scaler.ScaleFrame(&planar, 32, 16), 0);
    EXPECT_EQ(planar.width(), 32);

    RGBVideoFrame packed;
    ASSERT_EQ(packed.CreateEmptyFrame(64, 32, kVideoARGB), 0);
    // With every byte equal, any averaging gives 200 again, so one byte of the 512 in the result
    // can be checked exactly.
    for (int i = 0; i < packed.bufferSize(); ++i) packed.buffer()[i] = 200;
    packed.set_timestamp(5);
    ASSERT_EQ(scaler.ScaleFrame(&packed, 16, 8), 0);
    EXPECT_EQ(packed.width(), 16);
    EXPECT_EQ(packed.bufferSize(), 16 * 8 * 4);
    EXPECT_EQ(packed.timestamp(), 5u);
    EXPECT_EQ(packed.buffer()[100], 200);
  }
}

TEST(VideoScaler, ConfigureAcceptsOnlyEqualKnownTypesAndPositiveSizes) {
  VideoScaler s;
  // A valid call comes first, so the ScalePlanar at the end shows that a later failure cancels it.
  EXPECT_EQ(s.Configure(4, 4, 2, 2, kI420, kI420, 2), 0);
  EXPECT_EQ(s.Configure(4, 4, 2, 2, kI420, kARGB, 2), -1);
  EXPECT_EQ(s.Configure(4, 4, 2, 2, kNV12, kNV12, 2), -1);
  EXPECT_EQ(s.Configure(4, 0, 2, 2, kI420, kI420, 2), -1);
  I420VideoFrame src, dst;
  ASSERT_EQ(src.CreateEmptyFrame(4, 4, 4, 2, 2), 0);
  EXPECT_EQ(s.ScalePlanar(src, &dst), -2);  // the last Configure failed
}
