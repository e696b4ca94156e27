// The capture module's picture path: length checks, cropping with its re-centring, rotation,
// MJPEG decoding, RGB delivery, repeated render times and the enhancement switches.
#include <gtest/gtest.h>

#include <numeric>

#include "capture_test_support.h"
#include "platform/fake/FakeClock.h"
#include "audio/system_wrappers/trace_event.h"
#include "video/capture/video_capture_impl.h"
#include "video/capture/vividness.h"

namespace webrtc::videocapturemodule {
namespace {

class Module : public VideoCaptureImpl {
 public:
  Module() : VideoCaptureImpl(7) {}
};

struct Fixture {
  kst::platform::FakeClock clock;
  TraceLines traces;
  FrameRecorder frames;
  Module* module = new Module();
  Fixture() {
    module->AddRef();
    module->RegisterCaptureDataCallback(frames);
  }
  ~Fixture() { module->Release(); }
  // Each picture a millisecond after the previous, so none repeats a render time.
  int32_t feed(const std::vector<uint8_t>& picture, const VideoCaptureCapability& info) {
    clock.advanceMs(1);
    return module->IncomingFrame(picture.data(), picture.size(), info);
  }
};

VideoCaptureCapability info(int width, int height, RawVideoType type) {
  VideoCaptureCapability c;
  c.width = width;
  c.height = height;
  c.maxFPS = 30;
  c.rawType = type;
  return c;
}

// A packed I420 picture whose luma is `lumaOf(column, row)` and chroma 128.
template <class F>
std::vector<uint8_t> i420Picture(int width, int height, F lumaOf) {
  std::vector<uint8_t> p(size_t(CalcBufferSize(kI420, width, height)), 128);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) p[size_t(y) * size_t(width) + size_t(x)] = uint8_t(lumaOf(x, y));
  return p;
}

uint8_t lumaAt(const I420VideoFrame& f, int x, int y) {
  return f.buffer(kYPlane)[y * f.stride(kYPlane) + x];
}

TEST(VideoCaptureImpl, LengthAndFormatChecks) {
  Fixture t;
  const std::vector<uint8_t> yuy2(614399, 0x80);
  EXPECT_EQ(t.feed(yuy2, info(640, 480, kVideoYUY2)), -1);
  EXPECT_EQ(t.traces.count("Wrong incoming frame length."), 1);

  // Encoded captures are refused without a trace.
  auto encoded = info(640, 480, kVideoYUY2);
  encoded.codecType = 3;
  EXPECT_EQ(t.feed(std::vector<uint8_t>(614400), encoded), -1);
  EXPECT_EQ(t.traces.count("Wrong incoming frame length."), 1);

  // MJPEG is never length-checked; bytes that are no JPEG fail in the conversion.
  EXPECT_EQ(t.feed(std::vector<uint8_t>(100, 0xff), info(640, 480, kVideoMJPEG)), -1);
  EXPECT_EQ(t.traces.count("Wrong incoming frame length."), 1);
  EXPECT_EQ(t.traces.count("Failed to convert capture frame from type 10 to I420"), 1);

  // With RGB delivery a picture that is not 4 bytes a pixel is refused before any copy.
  t.module->EnableRGBDelivery(true);
  EXPECT_EQ(t.feed(std::vector<uint8_t>(614400), info(640, 480, kVideoYUY2)), -1);
  EXPECT_EQ(t.traces.count("Wrong incoming frame length."), 2);
  EXPECT_EQ(t.frames.count(), 0u);
}

TEST(VideoCaptureImpl, CroppingCentresAndResetsOnBadOrChangedSizes) {
  Fixture t;
  t.module->EnableFrameCropping(true);
  EXPECT_EQ(t.traces.count("EnableFrameCropping: Enabled"), 1);
  const auto rows = i420Picture(640, 480, [](int, int y) { return y / 2; });

  t.module->SetDesiredSize(640, 360);
  ASSERT_EQ(t.feed(rows, info(640, 480, kVideoI420)), 0);
  I420VideoFrame* f = t.frames.lastI420();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width(), 640);
  EXPECT_EQ(f->height(), 360);
  EXPECT_EQ(lumaAt(*f, 0, 0), 30);  // source row 60
  EXPECT_EQ(lumaAt(*f, 639, 359), 209);

  // Larger than the camera: traced once, then the whole picture.
  t.module->SetDesiredSize(1280, 720);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(t.feed(rows, info(640, 480, kVideoI420)), 0);
    EXPECT_EQ(t.frames.lastI420()->width(), 640);
    EXPECT_EQ(t.frames.lastI420()->height(), 480);
  }
  EXPECT_EQ(t.traces.count(
                "IncomingFrame: Cropping values are invalid. Resetting desired size to match target "
                "size. crop_x=2147483328 crop_y=2147483528 old desired size=1280x720 target size=640x480"),
            1);

  // The camera changes size: the desired size follows it.
  t.module->SetDesiredSize(640, 360);
  const auto wide = i420Picture(1280, 720, [](int, int) { return 50; });
  ASSERT_EQ(t.feed(wide, info(1280, 720, kVideoI420)), 0);
  EXPECT_EQ(t.traces.count("Frame size change detected. Old size 640x480 new size 1280x720"), 1);
  EXPECT_EQ(t.frames.lastI420()->width(), 1280);
  ASSERT_EQ(t.feed(rows, info(640, 480, kVideoI420)), 0);
  EXPECT_EQ(t.traces.count("Frame size change detected. Old size 1280x720 new size 640x480"), 1);
  EXPECT_EQ(t.frames.lastI420()->width(), 640);
  EXPECT_EQ(t.frames.lastI420()->height(), 480);
}

TEST(VideoCaptureImpl, RotationWithAndWithoutCropping) {
  Fixture t;
  ASSERT_EQ(t.module->SetCaptureRotation(kCameraRotate90), 0);
  // Luma by column, so a quarter turn makes it constant along each row.
  const auto columns = i420Picture(640, 480, [](int x, int) { return x / 4; });
  ASSERT_EQ(t.feed(columns, info(640, 480, kVideoI420)), 0);
  EXPECT_EQ(t.frames.lastI420()->width(), 480);
  EXPECT_EQ(t.frames.lastI420()->height(), 640);
  EXPECT_EQ(lumaAt(*t.frames.lastI420(), 0, 200), 50);

  // The crop is found in the turned picture and taken from the source's other axis: the middle
  // 360 of its 640 columns, none read past the picture.
  t.module->EnableFrameCropping(true);
  t.module->SetDesiredSize(480, 360);
  ASSERT_EQ(t.feed(columns, info(640, 480, kVideoI420)), 0);
  I420VideoFrame* f = t.frames.lastI420();
  EXPECT_EQ(f->width(), 480);
  EXPECT_EQ(f->height(), 360);
  EXPECT_EQ(lumaAt(*f, 0, 0), 140 / 4);
  EXPECT_EQ(lumaAt(*f, 479, 359), (140 + 359) / 4);

  // Codes other than the four turns change nothing.
  ASSERT_EQ(t.module->SetCaptureRotation(VideoCaptureRotation(7)), 0);
  ASSERT_EQ(t.feed(columns, info(640, 480, kVideoI420)), 0);
  EXPECT_EQ(t.frames.lastI420()->width(), 480);
}

TEST(VideoCaptureImpl, MjpegDecodedCroppedAndTruncatedOnesRefused) {
  Fixture t;
  const auto picture = i420Picture(640, 480, [](int, int y) { return y < 60 || y >= 420 ? 230 : 40; });
  const auto jpeg = encodeJpeg(picture, 640, 480);
  t.module->EnableFrameCropping(true);
  t.module->SetDesiredSize(640, 360);
  ASSERT_EQ(t.feed(jpeg, info(640, 480, kVideoMJPEG)), 0);
  I420VideoFrame* f = t.frames.lastI420();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->height(), 360);
  // No band of the picture's top and bottom is left (the JPEG rings a little at the edges).
  for (int y : {0, 2, 180, 357, 359}) EXPECT_LT(lumaAt(*f, 320, y), 100) << y;

  const std::vector<uint8_t> truncated(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2));
  EXPECT_EQ(t.feed(truncated, info(640, 480, kVideoMJPEG)), -1);
  // A JPEG of another size than announced.
  EXPECT_EQ(t.feed(jpeg, info(1280, 720, kVideoMJPEG)), -1);
  EXPECT_EQ(t.traces.count("Failed to convert capture frame from type 10 to I420"), 2);
  EXPECT_EQ(t.frames.count(), 1u);
}

TEST(VideoCaptureImpl, RgbDeliveryKeepsScreenPictures) {
  Fixture t;
  t.module->EnableRGBDelivery(true);
  t.module->EnableFrameCropping(true);
  t.module->SetDesiredSize(16, 8);
  std::vector<uint8_t> argb(64 * 32 * 4);
  std::iota(argb.begin(), argb.end(), uint8_t(0));
  ASSERT_EQ(t.feed(argb, info(64, 32, kVideoARGB)), 0);
  auto* f = dynamic_cast<RGBVideoFrame*>(t.frames.last());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->video_type(), kVideoARGB);
  EXPECT_EQ(f->width(), 64);  // screens are not cropped
  EXPECT_EQ(f->height(), 32);
  EXPECT_TRUE(std::equal(argb.begin(), argb.end(), f->buffer()));
}

TEST(VideoCaptureImpl, RepeatedRenderTimesAreDropped) {
  Fixture t;
  const auto p = i420Picture(32, 16, [](int, int) { return 16; });
  const auto i = info(32, 16, kVideoI420);
  // The same capture time twice, then capture time 0 twice within one millisecond.
  EXPECT_EQ(t.module->IncomingFrame(p.data(), p.size(), i, 5'000'000), 0);
  EXPECT_EQ(t.module->IncomingFrame(p.data(), p.size(), i, 5'000'000), 0);
  EXPECT_EQ(t.frames.count(), 1u);
  t.clock.advanceMs(1);
  EXPECT_EQ(t.module->IncomingFrame(p.data(), p.size(), i), 0);
  EXPECT_EQ(t.module->IncomingFrame(p.data(), p.size(), i), 0);
  EXPECT_EQ(t.frames.count(), 2u);
  EXPECT_EQ(t.frames.last()->render_time_ms(), t.clock.monotonicMs());

  // A changed capture delay is told once, before the next frame.
  t.module->SetCaptureDelay(166);
  t.clock.advanceMs(1);
  EXPECT_EQ(t.module->IncomingFrame(p.data(), p.size(), i), 0);
  t.clock.advanceMs(1);
  EXPECT_EQ(t.module->IncomingFrame(p.data(), p.size(), i), 0);
  EXPECT_EQ(t.frames.delays(), std::vector<int32_t>{166});
}

TEST(VideoCaptureImpl, VividnessOnConvertedAndI420Pictures) {
  if (!cpuFeatures().sse41) GTEST_SKIP() << "no SSE4.1";
  Fixture t;
  t.module->EnableVideoVividness(true);
  t.module->SetChromaScaleFactor(23);
  EXPECT_EQ(t.traces.count("EnableVideoVividness: Enabled"), 1);
  EXPECT_EQ(t.traces.count("SetChromaScaleFactor: 23"), 1);

  const int in[] = {10, 25, 26, 64, 128, 129, 207, 208, 230, 254};
  const int out[] = {6, 16, 16, 62, 140, 141, 226, 227, 240, 255};
  auto picture = i420Picture(640, 480, [&](int x, int) { return in[x % 10]; });
  std::fill(picture.begin() + 640 * 480, picture.end(), uint8_t(100));
  ASSERT_EQ(t.feed(picture, info(640, 480, kVideoI420)), 0);
  I420VideoFrame* f = t.frames.lastI420();
  for (int x = 0; x < 10; ++x) EXPECT_EQ(lumaAt(*f, x, 479), out[x]) << in[x];
  EXPECT_EQ(f->buffer(kUPlane)[0], 87);
  EXPECT_EQ(f->buffer(kVPlane)[319], 87);

  // 648 wide: strides 648 and 324 suit no kernel, the frame is delivered as it came.
  const auto odd = i420Picture(648, 8, [&](int x, int) { return in[x % 10]; });
  ASSERT_EQ(t.feed(odd, info(648, 8, kVideoI420)), 0);
  EXPECT_EQ(lumaAt(*t.frames.lastI420(), 0, 0), 10);

  // The I420 entry applies the same, and a factor of 16 keeps the chroma.
  t.module->SetChromaScaleFactor(kChromaScaleUnity);
  std::vector<uint8_t> y(64 * 4, 128), u(32 * 2, 200), v(32 * 2, 30);
  VideoFrameI420 planes{y.data(), u.data(), v.data(), 64, 32, 32, 64, 4};
  t.clock.advanceMs(1);
  ASSERT_EQ(t.module->deliverI420(planes), 0);
  f = t.frames.lastI420();
  EXPECT_EQ(lumaAt(*f, 63, 3), 140);
  EXPECT_EQ(f->buffer(kUPlane)[31], 200);
  EXPECT_EQ(f->buffer(kVPlane)[0], 30);
}

// Each picture is an event for the host's tracer as it comes in, and again as it is delivered.
TEST(VideoCaptureImpl, PicturesAreTraceEventsWhenTheHostTraces) {
  struct Event {
    std::string category, name, arg;
    std::int64_t value;
  };
  static std::vector<Event> events;
  static bool wanted = true;
  events.clear();
  SetupEventTracer([](const char* category) { return wanted && std::string(category) == "webrtc"; },
                   [](const char* category, const char* name, const char* arg, std::int64_t value) {
                     events.push_back({category, name, arg, value});
                   });
  Fixture f;
  const std::vector<uint8_t> picture(4 * 4 * 3 / 2, 0x80);
  ASSERT_EQ(f.module->IncomingFrame(picture.data(), picture.size(), info(4, 4, kVideoI420), 0), 0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].category, "webrtc");
  EXPECT_EQ(events[0].name, "VC::IncomingFrame");
  EXPECT_EQ(events[0].arg, "capture_time");
  EXPECT_EQ(events[0].value, 0);
  EXPECT_EQ(events[1].name, "VC::DeliverCapturedFrame");
  EXPECT_EQ(events[1].arg, "capture_time");
  // A rejected picture is still an incoming one; a category switched off gets nothing.
  VideoCaptureCapability compressed = info(4, 4, kVideoI420);
  compressed.codecType = kCaptureCodecUncompressed + 1;
  EXPECT_EQ(f.module->IncomingFrame(picture.data(), picture.size(), compressed, 0), -1);
  EXPECT_EQ(events.size(), 3u);
  wanted = false;
  f.clock.advanceMs(1);
  ASSERT_EQ(f.module->IncomingFrame(picture.data(), picture.size(), info(4, 4, kVideoI420), 0), 0);
  EXPECT_EQ(events.size(), 3u);
  SetupEventTracer(nullptr, nullptr);
}

TEST(VideoCaptureImpl, BaseOperationsAndSwitchTraces) {
  Fixture t;
  VideoCaptureCapability settings;
  EXPECT_EQ(t.module->StartCapture(info(320, 240, kVideoYUY2)), -1);
  EXPECT_EQ(t.module->StopCapture(), -1);
  EXPECT_FALSE(t.module->CaptureStarted());
  EXPECT_EQ(t.module->CaptureSettings(settings), -1);
  t.module->EnableFrameCropping(false);
  t.module->EnableCameraResolutionAdjustment(true);
  t.module->EnableWaylandScreenShare(false);
  EXPECT_EQ(t.traces.count("EnableFrameCropping: Disabled"), 1);
  EXPECT_EQ(t.traces.count("EnableCameraResolutionAdjustment: Enabled"), 1);
  EXPECT_EQ(t.traces.count("EnableWaylandScreenShare: Disabled"), 1);
  EXPECT_EQ(t.module->TimeUntilNextProcess(), 300);
}

}  // namespace
}  // namespace webrtc::videocapturemodule
