// Frames, planes, reference counts and the conversion helpers.
#include <gtest/gtest.h>

#include <vector>

#include "video/video_frame.h"

using namespace webrtc;

// Checks the frame containers and the free conversion functions on small pictures whose sizes can
// be worked out by hand. A planar frame is sized through CreateEmptyFrame with one stride per
// plane, while the RGB frame has a single buffer sized by its video type. Refusals come back as
// -1, so the tests look both at that code and at what the frame still holds afterwards. The last
// test covers the reference count that lets several holders share one frame.
TEST(I420VideoFrame, CreateEmptyFrameChecksDimensionsAndSizesPlanes) {
  struct Case {
    int w, h, sy, su, sv;
    int rc;
    int y, u, v;
  };
  // A plane takes stride times rows, with chroma halves rounded up: 641x480 gives 641 * 480 =
  // 307680 for Y and 321 * 240 = 77040 for each chroma plane. A refused call leaves all three
  // sizes at 0.
  const Case cases[] = {
      {640, 480, 640, 320, 320, 0, 307200, 76800, 76800},
      {641, 480, 641, 320, 321, -1, 0, 0, 0},  // chroma strides must reach 321
      {641, 480, 641, 321, 321, 0, 307680, 77040, 77040},
      {640, 481, 640, 320, 320, 0, 307840, 320 * 241, 320 * 241},  // 241 chroma rows
      {0, 480, 640, 320, 320, -1, 0, 0, 0},
      {640, 480, 639, 320, 320, -1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    I420VideoFrame f;
    EXPECT_EQ(f.CreateEmptyFrame(c.w, c.h, c.sy, c.su, c.sv), c.rc) << c.w << "x" << c.h;
    EXPECT_EQ(f.allocated_size(kYPlane), c.y);
    EXPECT_EQ(f.allocated_size(kUPlane), c.u);
    EXPECT_EQ(f.allocated_size(kVPlane), c.v);
  }
}

TEST(I420VideoFrame, SmallerFrameKeepsBuffersAndReportsNewSizes) {
  I420VideoFrame f;
  ASSERT_EQ(f.CreateEmptyFrame(640, 480, 640, 320, 320), 0);
  // The address is kept to show that shrinking reuses the allocation, while allocated_size follows
  // the new picture: 320 * 240 = 76800.
  uint8_t* y = f.buffer(kYPlane);
  f.set_timestamp(77);
  ASSERT_EQ(f.CreateEmptyFrame(320, 240, 320, 160, 160), 0);
  EXPECT_EQ(f.buffer(kYPlane), y);
  EXPECT_EQ(f.allocated_size(kYPlane), 76800);
  EXPECT_EQ(f.timestamp(), 0u);
  EXPECT_EQ(f.buffer(3), nullptr);
  EXPECT_EQ(f.stride(3), -1);
  f.ResetSize();
  EXPECT_TRUE(f.IsZeroSize());
  EXPECT_EQ(f.buffer(kYPlane), y);
}

TEST(I420VideoFrame, CreateFrameWithAnEmptyPlaneLeavesTheFrameUnchanged) {
  I420VideoFrame f;
  ASSERT_EQ(f.CreateEmptyFrame(4, 2, 4, 2, 2), 0);
  std::vector<uint8_t> y(8, 1), u(2, 2), v(2, 3);
  // The zero is the byte count of U. The width is checked after this refusal to show that the
  // earlier 4x2 frame survives it.
  EXPECT_EQ(f.CreateFrame(8, y.data(), 0, u.data(), 2, v.data(), 4, 2, 4, 2, 2), -1);
  EXPECT_EQ(f.width(), 4);
  ASSERT_EQ(f.CreateFrame(8, y.data(), 2, u.data(), 2, v.data(), 4, 2, 4, 2, 2), 0);
  EXPECT_EQ(f.buffer(kVPlane)[1], 3);
  EXPECT_EQ(f.set_width(5), -1);  // stride 4 cannot hold it
  EXPECT_EQ(f.set_width(3), 0);
}

TEST(RGBVideoFrame, SizesAndTypeRules) {
  RGBVideoFrame f;
  EXPECT_EQ(f.video_type(), kVideoRGB24);
  EXPECT_EQ(f.CreateEmptyFrame(1280, 720, kVideoARGB), 0);
  EXPECT_EQ(f.bufferSize(), 3686400);
  EXPECT_EQ(f.CreateEmptyFrame(1280, 720, kVideoRGB24), 0);
  EXPECT_EQ(f.bufferSize(), 2764800);
  EXPECT_EQ(f.CreateEmptyFrame(20, 10, kVideoI420), -1);
  EXPECT_EQ(f.width(), 20);  // stored before the type was refused
  EXPECT_EQ(f.height(), 10);
  // A zero width is refused before anything is stored, unlike the bad type above, so the width is
  // still 20.
  EXPECT_EQ(f.CreateEmptyFrame(0, 10, kVideoARGB), -1);
  EXPECT_EQ(f.width(), 20);
}

TEST(RGBVideoFrame, SwapFrameCopiesThePictureAndExchangesMetadata) {
  RGBVideoFrame a, b;
  ASSERT_EQ(a.CreateEmptyFrame(4, 4, kVideoARGB), 0);
  ASSERT_EQ(b.CreateEmptyFrame(2, 2, kVideoARGB), 0);
  for (int i = 0; i < b.bufferSize(); ++i) b.buffer()[i] = uint8_t(i);
  a.set_timestamp(10);
  b.set_timestamp(20);
  uint8_t* bBuffer = b.buffer();
  // The 16 bytes of b are copied into a, whose byte 15 proves the last one arrived, and b keeps
  // its own buffer. Note that b's timestamp ends at 0, not at the 10 that a held.
  a.SwapFrame(&b);
  EXPECT_EQ(a.width(), 2);
  EXPECT_EQ(a.timestamp(), 20u);
  EXPECT_EQ(a.buffer()[15], 15);
  EXPECT_EQ(b.buffer(), bBuffer);
  EXPECT_EQ(b.timestamp(), 0u);
}

TEST(VideoFrameHelpers, CalcBufferSizeByType) {
  // For I420 and NV12 at 641x481, Y takes 308321 bytes and each chroma part 321 * 241 = 77361,
  // together 463043.
  const std::pair<VideoType, int> cases[] = {
      {kI420, 463043}, {kNV12, 463043}, {kYUY2, 641 * 481 * 2}, {kRGB24, 641 * 481 * 3},
      {kARGB, 641 * 481 * 4}, {kBGRA, 641 * 481 * 4}, {kUnknown, -1}, {kABGR, -1}, {kMJPG, -1},
  };
  for (auto [type, size] : cases) EXPECT_EQ(CalcBufferSize(type, 641, 481), size) << type;
  EXPECT_EQ(rawVideoTypeToVideoType(kVideoYV12), kYV12);
  EXPECT_EQ(rawVideoTypeToVideoType(kVideoUnknown), kUnknown);
}

TEST(VideoFrameHelpers, ExtractBufferDropsPaddingAndRefusesAShortBuffer) {
  I420VideoFrame f;
  // Strides wider than the 3 and 2 visible bytes give each row padding. Packed, the picture is 9 +
  // 4 + 4 = 17 bytes, so U starts at 9 and V at 13.
  ASSERT_EQ(f.CreateEmptyFrame(3, 3, 8, 4, 4), 0);
  for (int p = 0; p < 3; ++p)
    for (int i = 0; i < f.allocated_size(p); ++i) f.buffer(p)[i] = uint8_t(p * 100 + i);
  std::vector<uint8_t> out(CalcBufferSize(kI420, 3, 3));
  EXPECT_EQ(ExtractBuffer(f, out.size() - 1, out.data()), -1);
  ASSERT_EQ(ExtractBuffer(f, out.size(), out.data()), 17);
  EXPECT_EQ(out[3], 8);           // second row of Y starts after the stride
  EXPECT_EQ(out[9], 100);         // U
  EXPECT_EQ(out[11], 104);        // U second row
  EXPECT_EQ(out[13], 200);        // V
}

TEST(VideoFrameHelpers, ConvertRoundTripAndMirror) {
  I420VideoFrame f, g;
  ASSERT_EQ(f.CreateEmptyFrame(16, 8, 16, 8, 8), 0);
  ASSERT_EQ(g.CreateEmptyFrame(16, 8, 16, 8, 8), 0);
  std::vector<uint8_t> argb(16 * 8 * 4, 128);
  EXPECT_EQ(ConvertToI420(kARGB, argb.data(), 0, 0, 16, 8, argb.size(), 0, &f), 0);
  std::vector<uint8_t> back(16 * 8 * 4);
  EXPECT_EQ(ConvertFromI420(f, kARGB, 16 * 4, back.data()), 0);
  EXPECT_NEAR(back[0], 128, 3);
  // One marked pixel in column 0 must land in column 15 of a 16 pixel row.
  f.buffer(kYPlane)[0] = 7;
  EXPECT_EQ(MirrorI420LeftRight(&f, &g), 0);
  EXPECT_EQ(g.buffer(kYPlane)[15], 7);
  I420VideoFrame small;
  ASSERT_EQ(small.CreateEmptyFrame(8, 8, 8, 4, 4), 0);
  EXPECT_EQ(CopyI420Frame(f, &small), -1);
}

TEST(RefCountImpl, DeletedOnceByTheLastRelease) {
  // Static because a local class cannot use the automatic variables of the function around it.
  static int destroyed = 0;
  struct Probe : I420VideoFrame {
    ~Probe() override { ++destroyed; }
  };
  auto* f = new RefCountImpl<Probe>();
  // The count starts at 0, so the creator has to take a reference too.
  EXPECT_EQ(f->AddRef(), 1);
  EXPECT_EQ(f->AddRef(), 2);  // a consumer keeps it
  EXPECT_EQ(f->Release(), 1);  // the creator lets go
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(f->Release(), 0);
  EXPECT_EQ(destroyed, 1);
  // A frame made without RefCountImpl has no count, which AddRef reports as -1.
  I420VideoFrame plain;
  EXPECT_EQ(plain.AddRef(), -1);
}
