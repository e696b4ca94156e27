// The capture module of a device over scripted V4L2 nodes: format and buffers set once and
// kept across stops, rebuilt only for another capability, pictures through the capture
// thread (YUYV and MJPEG), unplugging mid-stream, a busy node, and the screen-share branch.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <filesystem>
#include <fstream>

#include "capture_test_support.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeV4l2Devices.h"
#include "video/capture/camera_list.h"
#include "video/capture/pattern_camera.h"
#include "video/capture/video_capture_ds.h"

namespace webrtc::videocapturemodule {
namespace {

using kst::platform::FakeV4l2Devices;

// Runs VideoCaptureDS against a fake V4L2 node and checks the node's counters, the trace lines and
// the frames that reach a recorder. Graph lists the fake camera to learn its id, creates the
// module and pushes pictures that the capture thread picks up. A test must call init and then
// StartCapture before deliver, because deliver waits for a frame to arrive. Screen devices are
// tested through a capturer factory that is shared by the whole process, so the tests that set it
// also clear it.
FakeV4l2Devices::Device camera(std::vector<FakeV4l2Devices::Format> formats) {
  FakeV4l2Devices::Device d;
  d.path = "/dev/video0";
  d.card = "USB Camera";
  d.vendor = "046d";
  d.product = "0825";
  d.formats = std::move(formats);
  return d;
}

// Each size offers frame intervals of 1/30 and 1/15 second, so a test can change the rate without
// changing the size.
FakeV4l2Devices::Format format(uint32_t fourcc, std::vector<std::pair<uint32_t, uint32_t>> sizes) {
  FakeV4l2Devices::Format f{fourcc, {}};
  for (auto [w, h] : sizes) f.sizes.push_back({w, h, {{1, 30}, {1, 15}}});
  return f;
}

VideoCaptureCapability capability(int w, int h, int fps, RawVideoType type) {
  VideoCaptureCapability c;
  c.width = w;
  c.height = h;
  c.maxFPS = fps;
  c.rawType = type;
  return c;
}

// YUYV of one grey level per row band: rows of the top and bottom 60 at 230, the rest at 40.
std::vector<uint8_t> yuyvPicture(int w, int h) {
  std::vector<uint8_t> p(size_t(w) * size_t(h) * 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // YUYV takes two bytes a pixel: luma first, then a chroma byte, where 128 is neutral grey.
      uint8_t* px = &p[(size_t(y) * size_t(w) + size_t(x)) * 2];
      px[0] = (y < 60 || y >= h - 60) ? 230 : 40;
      px[1] = 128;
    }
  return p;
}

// The module uses the fake node and the recorder by reference, so the destructor releases it
// before these members go away.
struct Graph {
  kst::platform::FakeClock clock;
  FakeV4l2Devices fake;
  TraceLines traces;
  FrameRecorder frames;
  VideoCaptureDS* module = nullptr;
  std::string id;

  explicit Graph(std::vector<FakeV4l2Devices::Format> formats) {
    fake.add(camera(std::move(formats)));
    DeviceInfoDS info(0, fake, screens(0));
    char name[256], uid[1100];
    // The id comes from the listing, so Init is given exactly the text that a caller of
    // DeviceInfoDS would pass on.
    EXPECT_EQ(info.GetDeviceName(0, name, sizeof name, uid, sizeof uid, nullptr, 0), 0);
    id = uid;
  }
  ~Graph() {
    if (module) module->Release();
  }
  // Keeps the module even when Init fails. A second call overwrites the pointer, so the caller
  // must release the earlier module first.
  int32_t init(const std::string& uniqueId) {
    module = new VideoCaptureDS(0, fake, screens(1));
    module->AddRef();
    module->RegisterCaptureDataCallback(frames);
    return module->Init(0, uniqueId.c_str());
  }
  // One picture through the node, waited for on the far side.
  void deliver(std::vector<uint8_t> picture) {
    // Counted before the push, since the capture thread may deliver the frame before the wait
    // begins.
    const size_t before = frames.count();
    // The clock has to move between pictures, because the module drops a frame that repeats the
    // last render time.
    clock.advanceMs(33);
    fake.push("/dev/video0", std::move(picture));
    frames.waitFor(before + 1);
  }
};

// Linux lists each thread of the process under /proc/self/task, with its name in comm. The kernel
// keeps 15 characters of a name, so "capture_thread" with 14 fits whole.
bool threadNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) return true;
  }
  return false;
}

TEST(VideoCaptureDS, FormatAndBuffersKeptUntilAnotherCapabilityIsAsked) {
  Graph g({format(V4L2_PIX_FMT_YUYV, {{640, 480}, {1280, 720}})});
  ASSERT_EQ(g.init(g.id), 0);
  auto counts = g.fake.counts("/dev/video0");
  // Init alone has already set the format, before a capability is asked for.
  EXPECT_EQ(counts.setFormat, 1);
  EXPECT_EQ(counts.format.width, 640u);
  EXPECT_EQ(counts.streamOn, 0);  // the camera is taken only when capture starts
  EXPECT_EQ(g.traces.count("======== Start Log Capture Filter Graph ========"), 1);
  EXPECT_EQ(g.traces.count("    format: YUYV 640x480"), 1);
  EXPECT_EQ(g.traces.count("    buffers: 4"), 1);

  // I420 is asked of a node that offers just YUYV. The module converts, so the node's format stays
  // as Init set it.
  auto asked = capability(640, 480, 30, kVideoI420);
  ASSERT_EQ(g.module->StartCapture(asked), 0);
  EXPECT_TRUE(g.module->CaptureStarted());
  g.deliver(yuyvPicture(640, 480));
  EXPECT_EQ(g.frames.lastI420()->width(), 640);
  EXPECT_TRUE(threadNamed("capture_thread"));

  // The same capability, or only another expected delay: nothing is set again.
  ASSERT_EQ(g.module->StartCapture(asked), 0);
  asked.expectedCaptureDelay = 300;
  ASSERT_EQ(g.module->StartCapture(asked), 0);
  EXPECT_EQ(g.fake.counts("/dev/video0").setFormat, 1);

  // Stopping turns streaming off and keeps the format; starting again only turns it on.
  ASSERT_EQ(g.module->StopCapture(), 0);
  EXPECT_FALSE(g.module->CaptureStarted());
  EXPECT_FALSE(g.fake.streaming("/dev/video0"));
  ASSERT_EQ(g.module->StartCapture(asked), 0);
  counts = g.fake.counts("/dev/video0");
  EXPECT_EQ(counts.setFormat, 1);
  // One for the first start and one for the start after the stop; the repeated starts while
  // running added none.
  EXPECT_EQ(counts.streamOn, 2);
  g.deliver(yuyvPicture(640, 480));

  // Another rate rebuilds: format and rate set again.
  asked.maxFPS = 15;
  // Asked while capture is running: the module rebuilds by itself, with no StopCapture needed
  // before it.
  ASSERT_EQ(g.module->StartCapture(asked), 0);
  counts = g.fake.counts("/dev/video0");
  EXPECT_EQ(counts.setFormat, 2);
  EXPECT_EQ(counts.timePerFrame.denominator, 15u);
  EXPECT_TRUE(g.module->CaptureStarted());
  g.deliver(yuyvPicture(640, 480));

  VideoCaptureCapability settings;
  ASSERT_EQ(g.module->CaptureSettings(settings), 0);
  EXPECT_EQ(settings.maxFPS, 15);
}

TEST(VideoCaptureDS, PicturesThroughTheNodeAreCroppedAndBadOnesSkipped) {
  Graph g({format(V4L2_PIX_FMT_MJPEG, {{640, 480}}), format(V4L2_PIX_FMT_YUYV, {{640, 480}})});
  ASSERT_EQ(g.init(g.id), 0);
  g.module->EnableFrameCropping(true);
  g.module->SetDesiredSize(640, 360);

  // MJPEG: the band outside the middle 360 rows is cut off.
  ASSERT_EQ(g.module->StartCapture(capability(640, 480, 30, kVideoMJPEG)), 0);
  std::vector<uint8_t> i420(size_t(CalcBufferSize(kI420, 640, 480)), 128);
  // Cropping 480 rows to 360 removes (480 - 360) / 2 = 60 at each end, which are exactly the
  // bright rows 0-59 and 420-479. A wrong crop would leave 230 in the result.
  for (int y = 0; y < 480; ++y) std::fill_n(i420.begin() + y * 640, 640, (y < 60 || y >= 420) ? 230 : 40);
  const auto jpeg = encodeJpeg(i420, 640, 480);
  g.deliver(jpeg);
  I420VideoFrame* f = g.frames.lastI420();
  ASSERT_EQ(f->height(), 360);
  // JPEG is lossy, so the luma is held below 100, well between 40 and 230, instead of being
  // compared exactly.
  for (int y : {0, 180, 359}) EXPECT_LT(f->buffer(kYPlane)[y * f->stride(kYPlane) + 320], 100) << y;

  // A cut JPEG is decoded from its own bytes only (not the rest of the reused buffer): refused,
  // and the stream goes on.
  g.clock.advanceMs(33);
  // Pushed directly, since deliver would wait for a frame that a refused picture does not produce.
  g.fake.push("/dev/video0", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 3)));
  // Waiting for the trace makes sure the cut picture has been handled before the next one is
  // pushed.
  g.traces.waitFor("Failed to convert capture frame from type 10 to I420");
  g.deliver(jpeg);
  EXPECT_EQ(g.frames.count(), 2u);

  // YUYV: a short buffer is refused by length, a whole one arrives cropped.
  ASSERT_EQ(g.module->StartCapture(capability(640, 480, 30, kVideoYUY2)), 0);
  EXPECT_EQ(g.fake.counts("/dev/video0").format.pixelformat, uint32_t(V4L2_PIX_FMT_YUYV));
  g.clock.advanceMs(33);
  // 1000 bytes against the 640 * 480 * 2 = 614400 that a whole YUYV picture needs.
  g.fake.push("/dev/video0", std::vector<uint8_t>(1000, 0x80));
  g.traces.waitFor("Wrong incoming frame length.");
  g.deliver(yuyvPicture(640, 480));
  f = g.frames.lastI420();
  ASSERT_EQ(f->height(), 360);
  // Nothing is compressed here, so the values are exact. Output rows 0 and 359 are source rows 60
  // and 419, the first and last dark ones.
  EXPECT_EQ(f->buffer(kYPlane)[0], 40);
  EXPECT_EQ(f->buffer(kYPlane)[359 * f->stride(kYPlane)], 40);
}

TEST(VideoCaptureDS, UnplugEndsTheThreadOnceAndReplugCapturesAgain) {
  Graph g({format(V4L2_PIX_FMT_YUYV, {{640, 480}})});
  ASSERT_EQ(g.init(g.id), 0);
  const auto asked = capability(640, 480, 30, kVideoYUY2);
  ASSERT_EQ(g.module->StartCapture(asked), 0);
  g.deliver(yuyvPicture(640, 480));

  g.fake.unplug("/dev/video0");
  // The loss is noticed on the capture thread, so the state can be checked only after this trace.
  g.traces.waitFor("Capture device '/dev/video0' lost");
  EXPECT_FALSE(g.module->CaptureStarted());
  EXPECT_EQ(g.module->StartCapture(asked), -1);
  EXPECT_EQ(g.module->StopCapture(), 0);
  // The failed start and the stop after the loss do not report it again.
  EXPECT_EQ(g.traces.count("lost, error"), 1);

  g.fake.replug("/dev/video0");
  ASSERT_EQ(g.module->StartCapture(asked), 0);
  EXPECT_TRUE(g.module->CaptureStarted());
  g.deliver(yuyvPicture(640, 480));
  EXPECT_EQ(g.frames.count(), 2u);
}

TEST(VideoCaptureDS, NodesThatCannotBeOpenedGiveNoModule) {
  Graph g({format(V4L2_PIX_FMT_YUYV, {{640, 480}})});
  EXPECT_EQ(g.init(g.id + "0"), -1);  // no such camera
  // Released and cleared by hand, so that the next init can store its own module and the
  // destructor releases just that one.
  g.module->Release();
  g.module = nullptr;
  // Held by another program once listed.
  auto* other = new VideoCaptureDS(0, g.fake, screens(0));
  other->AddRef();
  // Opened before the error is set, so this module succeeds and later opens of the same node get
  // EBUSY.
  ASSERT_EQ(other->Init(0, g.id.c_str()), 0);
  g.fake.setOpenError("/dev/video0", EBUSY);
  EXPECT_EQ(g.init(g.id), -1);
  // One for each failed init: the unknown id and the busy node leave the same trace.
  EXPECT_EQ(g.traces.count("Failed to create capture filter."), 2);
  other->Release();
}

// Notes each call in a Log that belongs to the test. The module owns the capturer and destroys it,
// so the results have to live outside it and the Log must outlast the module.
struct RecordingCapturer : KST::ScreenCapturer {
  struct Log {
    int monitor = -1, starts = 0, stops = 0, shares = 0;
    bool started = false, sharingStopped = false, mouse = false;
    MouseCursorChangeCallback* cursor = nullptr;
    VideoCaptureExternal* sink = nullptr;
  };
  explicit RecordingCapturer(Log& l) : log(l) {}
  int init() override { return 0; }
  int startCaptureThread() override {
    ++log.starts;
    log.started = true;
    return 0;
  }
  int stopCapture() override {
    ++log.stops;
    log.started = false;
    return 0;
  }
  int isCaptureStarted() override { return log.started ? 1 : 0; }
  void setCursorCallback(MouseCursorChangeCallback* c) override { log.cursor = c; }
  void clearCursorCallback() override { log.cursor = nullptr; }
  // Returns the running count, so the test can see that the capturer's own result comes back
  // through SetCaptureFeatureSettings.
  int setScreenShareParams(const CaptureFeatureSettings&) override { return ++log.shares; }
  void setMouseCapture(bool on) override { log.mouse = on; }
  void stopSharing() override { log.sharingStopped = true; }
  Log& log;
};

struct Cursor : MouseCursorChangeCallback {
  void OnMouseCursorChange(int32_t) override {}
};

TEST(VideoCaptureDS, ScreenDeviceDrivesItsCapturer) {
  kst::platform::FakeClock clock;
  FakeV4l2Devices fake;
  const std::string screen = "{7306149c-b8c7-4227-9946-6d6316edc64f}\\1";
  auto* without = new VideoCaptureDS(0, fake, screens(2));
  without->AddRef();
  // With no factory set, a screen id cannot be opened.
  EXPECT_EQ(without->Init(0, screen.c_str()), -1);  // no screen capturer
  without->Release();

  RecordingCapturer::Log log;
  // Keeps the sink's address so the test can later play the capturer and hand in pictures itself.
  // The factory captures the local log by reference, so it must be cleared before the test ends.
  KST::setScreenCapturerFactory([&](int monitor, VideoCaptureExternal& sink) {
    log.monitor = monitor;
    log.sink = &sink;
    return std::make_unique<RecordingCapturer>(log);
  });
  auto* m = new VideoCaptureDS(0, fake, screens(2));
  m->AddRef();
  ASSERT_EQ(m->Init(0, screen.c_str()), 0);
  EXPECT_EQ(log.monitor, 1);

  Cursor cursor;
  m->RegisterMouseCursorChangeCallback(&cursor);
  EXPECT_EQ(log.cursor, &cursor);
  ASSERT_EQ(m->StartCapture(capability(1920, 1080, 5, kVideoARGB)), 0);
  EXPECT_TRUE(m->CaptureStarted());
  VideoCaptureCapability settings;
  ASSERT_EQ(m->CaptureSettings(settings), 0);
  // The start asked for 1920x1080 at 5 fps, yet a screen reports 640x480 at 30: these settings do
  // not echo the request.
  EXPECT_EQ(settings.width, 640);
  EXPECT_EQ(settings.height, 480);
  EXPECT_EQ(settings.maxFPS, 30);
  EXPECT_EQ(m->SetCaptureFeatureSettings({}), 1);
  m->setMouseCapture(true);
  EXPECT_TRUE(log.mouse);

  // The capturer's pictures enter the module like a camera's.
  FrameRecorder frames;
  m->RegisterCaptureDataCallback(frames);
  m->EnableRGBDelivery(true);
  std::vector<uint8_t> argb(32 * 16 * 4, 0x7f);
  clock.advanceMs(1);
  // The picture goes in on the test's own thread, so the count can be checked at once without
  // waiting.
  ASSERT_EQ(log.sink->IncomingFrame(argb.data(), argb.size(), capability(32, 16, 30, kVideoARGB), 0), 0);
  ASSERT_EQ(frames.count(), 1u);
  EXPECT_EQ(frames.last()->video_type(), kVideoARGB);
  m->DeRegisterCaptureDataCallback();

  ASSERT_EQ(m->StopCapture(), 0);
  EXPECT_FALSE(m->CaptureStarted());
  m->Release();
  // Releasing the module is enough to end the sharing and take the cursor callback back; the test
  // calls neither itself.
  EXPECT_TRUE(log.sharingStopped);
  EXPECT_EQ(log.cursor, nullptr);
  KST::setScreenCapturerFactory(nullptr);

  // A camera has no capturer for the mouse.
  Graph g({format(V4L2_PIX_FMT_YUYV, {{640, 480}})});
  ASSERT_EQ(g.init(g.id), 0);
  g.module->setMouseCapture(true);
  EXPECT_EQ(g.traces.count("setMouseCapture failed: _screenCapturer"), 1);
  // 0 here, where the screen device gave the capturer's count: a camera has no capturer to pass
  // the settings to.
  EXPECT_EQ(g.module->SetCaptureFeatureSettings({}), 0);
}

TEST(VideoCaptureDS, StackListsListedCamerasThenScreensAndNodes) {
  Graph g({format(V4L2_PIX_FMT_YUYV, {{640, 480}})});
  // The camera list is shared by the process, so this entry is removed again at the end of the
  // test.
  addPlatformCamera(createPatternCamera());
  // Creates a new device info on each call, so the list reflects the cameras and the factory as
  // they are at that moment.
  auto names = [] {
    std::unique_ptr<VideoCaptureModule::DeviceInfo> info(createDeviceInfoDS(0));
    std::vector<std::string> out;
    for (uint32_t i = 0; i < info->NumberOfDevices(); ++i) {
      char name[256] = {}, uid[1100] = {};
      EXPECT_EQ(info->GetDeviceName(i, name, sizeof name, uid, sizeof uid, nullptr, 0), 0);
      out.push_back(name);
    }
    return out;
  };
  // Screens only once they can be captured.
  EXPECT_EQ(names(), (std::vector<std::string>{kPatternCameraName, "USB Camera"}));
  // The factory returns no capturer; that it is set is enough for screens to be listed.
  KST::setScreenCapturerFactory(
      [](int, VideoCaptureExternal&) { return std::unique_ptr<KST::ScreenCapturer>(); });
  const auto withScreens = names();
  KST::setScreenCapturerFactory(nullptr);
  // The number of screens depends on the machine, so just the two cameras are required. The loop
  // checks whatever lies between them: entry 1 must be "Screen Share 1", and so on.
  ASSERT_GE(withScreens.size(), 2u);
  EXPECT_EQ(withScreens.front(), kPatternCameraName);
  EXPECT_EQ(withScreens.back(), "USB Camera");
  for (size_t i = 1; i + 1 < withScreens.size(); ++i)
    EXPECT_EQ(withScreens[i], "Screen Share " + std::to_string(i));

  {
    std::unique_ptr<VideoCaptureModule::DeviceInfo> info(createDeviceInfoDS(0));
    // One size with two frame intervals counts as a single capability.
    EXPECT_EQ(info->NumberOfCapabilities(g.id.c_str()), 1);
    EXPECT_EQ(info->NumberOfCapabilities(kPatternCameraId), 4);
  }
  VideoCaptureModule* node = createVideoCaptureDS(0, g.id.c_str());
  ASSERT_NE(node, nullptr);
  node->RegisterCaptureDataCallback(g.frames);
  ASSERT_EQ(node->StartCapture(capability(640, 480, 30, kVideoYUY2)), 0);
  g.deliver(yuyvPicture(640, 480));
  node->DeRegisterCaptureDataCallback();
  // No AddRef was called here: the module comes with a reference for the caller, and giving it up
  // brings the count to 0.
  EXPECT_EQ(node->Release(), 0);
  // The factory was cleared above, so a screen id yields no module.
  EXPECT_EQ(createVideoCaptureDS(0, "{7306149c-b8c7-4227-9946-6d6316edc64f}\\0"), nullptr);
  removePlatformCamera(kPatternCameraId);
}

}  // namespace
}  // namespace webrtc::videocapturemodule
