// Screen capture with presenter-widget tracking over scripted frames, a scripted composed picture
// and a scripted widget hook: frames are skipped while the widget moves, what lies beneath it is
// merged in afterwards, and changes inside the still widget stay out of the frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include "kstAppCapture/program/kstDupMagScreenCapture2.h"
#include "platform/capture/fake/FakeDuplication.h"
#include "platform/AppCaptureContract.h"
#include "platform/named/NamedObjects.h"

namespace kst::appcapture {
namespace {

using namespace platform::capture;

constexpr std::uint32_t kWidth = 96, kHeight = 64;
constexpr std::uint32_t kDesktop = 0xFF445566u, kBeneath = 0x11111111u, kGrey = 0xFF8C8E8Cu;

struct PictureService : ComposeService {
  bool render(const platform::RECT& source, const std::vector<platform::HWND>&, ComposedImage* image) override {
    image->width = source.right - source.left;
    image->height = source.bottom - source.top;
    image->stride = image->width * 4;
    image->pixels.assign(static_cast<std::size_t>(image->stride) * image->height, 0x11);
    return true;
  }
};

// The hook library's widget object as the tests script it.
struct ScriptedWidgetHook : IKstCapturePresenterWidget {
  bool moving = false;
  std::int64_t moveEnd = 0;
  platform::HWND hooked = 0;
  bool installHook(WindowHandle widget) override {
    hooked = widget;
    return true;
  }
  bool removeHook() override {
    hooked = 0;
    return true;
  }
  bool shouldSkipFrame(const std::int64_t* t) override { return moving || (moveEnd != 0 && moveEnd >= *t); }
};

class ScriptedCapture final : public kstDupMagScreenCapture2 {
 public:
  ScriptedCapture(FakeDuplicationScript* script, ScriptedWidgetHook* hook, bool largeMonitor)
      : script_(script), hook_(hook), largeMonitor_(largeMonitor) {}
  ~ScriptedCapture() override { destroy(); }
  platform::RECT widget{96 + 40, 30, 96 + 50, 36};  // 40..50 x 30..36 on the captured monitor
  platform::HWND widgetToFind = 0;

 protected:
  std::vector<platform::MONITORINFO> enumerateMonitors() override {
    platform::MONITORINFO left, right, large;
    left.handle = 1;
    left.rcMonitor = {0, 0, 96, 64};
    left.dwFlags = platform::MONITORINFOF_PRIMARY;
    right.handle = 2;
    right.rcMonitor = {96, 0, 192, 64};
    large.handle = 3;
    large.rcMonitor = {192, 0, 192 + 3840, 2160};
    if (largeMonitor_) return {left, right, large};
    return {left, right};
  }
  std::unique_ptr<DuplicationSystem> openDuplication() override {
    return std::make_unique<FakeDuplicationSystem>(script_);
  }
  KSTMagnificationManager* obtainMagnifier() override {
    return KSTMagnificationManager::get(std::make_unique<PictureService>());
  }
  bool presenterWidgetRect(platform::RECT* rect) override {
    *rect = widget;
    return true;
  }
  IKstCapturePresenterWidget* obtainWidgetHook() override { return hook_; }
  platform::HWND lookUpPresenterWidget() override { return widgetToFind; }

 private:
  FakeDuplicationScript* script_;
  ScriptedWidgetHook* hook_;
  bool largeMonitor_;
};

struct Rig {
  FakeDuplicationScript script;
  ScriptedWidgetHook hook;
  platform::NamedObjects& named = platform::namedObjects();
  CaptureSetUp setUp;
  std::unique_ptr<platform::SharedMapping> frame;
  std::unique_ptr<platform::SharedMutex> mutex;
  std::unique_ptr<platform::SharedEvent> event;
  ScriptedCapture capture;

  explicit Rig(bool largeMonitor = false, platform::HWND widgetAtSetUp = 7)
      : capture(&script, &hook, largeMonitor) {
    FakeAdapter adapter;
    adapter.outputs.push_back({2, {96, 0, 192, 64}, true});
    script.adapters.push_back(adapter);
    script.imageWidth = kWidth;
    script.imageHeight = kHeight;
    script.image.assign(kWidth * kHeight, kDesktop);
    setUp.mappingName = platform::newGuidName();
    setUp.mutexName = platform::newGuidName();
    setUp.eventName = platform::newGuidName();
    setUp.parentPid = static_cast<std::uint32_t>(::getpid());
    setUp.monitorIndex = 1;
    frame = named.createMapping(setUp.mappingName, kWidth * kHeight * 4);
    mutex = named.createMutex(setUp.mutexName);
    event = named.createEvent(setUp.eventName, false);
    capture.widgetToFind = widgetAtSetUp;
  }
  void frameWith(std::vector<MetaRect> dirty, std::int64_t presentTime) {
    FakeFrame f;
    f.info.accumulatedFrames = 1;
    f.info.lastPresentTime = presentTime;
    f.dirty = std::move(dirty);
    f.info.totalMetadataBufferSize = static_cast<std::uint32_t>(f.dirty.size() * sizeof(MetaRect));
    script.frames.push_back(f);
  }
  // The desktop changes everywhere: new pixels in the image and one dirty rectangle for all of it.
  void paintDesktop(std::uint32_t colour, std::int64_t presentTime) {
    script.image.assign(kWidth * kHeight, colour);
    frameWith({{0, 0, static_cast<std::int32_t>(kWidth), static_cast<std::int32_t>(kHeight)}}, presentTime);
  }
  std::uint32_t pixel(int x, int y) {
    std::uint32_t p;
    std::memcpy(&p, frame->bytes().data() + (static_cast<std::size_t>(y) * kWidth + x) * 4, 4);
    return p;
  }
  void clearFrame() { std::memset(frame->bytes().data(), 0, frame->bytes().size()); }
};

TEST(WidgetTracking, MovingWidgetSkipsFramesThenItsBackgroundIsMerged) {
  Rig rig;
  ASSERT_EQ(rig.capture.init(rig.setUp), kCaptureDone);
  EXPECT_EQ(rig.hook.hooked, 7u);
  rig.paintDesktop(kDesktop, 100);
  EXPECT_EQ(rig.capture.capture(), kCaptureDone);  // the first frame merges what is beneath
  EXPECT_EQ(rig.pixel(45, 33), kBeneath);
  EXPECT_EQ(rig.pixel(2, 2), kDesktop);

  rig.hook.moving = true;
  for (std::int64_t t : {200, 300}) {
    rig.clearFrame();
    rig.paintDesktop(0xFF000001u + static_cast<std::uint32_t>(t), t);
    EXPECT_EQ(rig.capture.capture(), kCaptureNothing) << t;
    EXPECT_EQ(rig.pixel(2, 2), 0u);  // nothing shared
  }
  rig.hook.moving = false;
  rig.hook.moveEnd = 350;
  rig.paintDesktop(0xFF0000AAu, 400);
  EXPECT_EQ(rig.capture.capture(), kCaptureNothing);  // one more frame once it stopped
  EXPECT_TRUE(rig.capture.mergePendingForTest());
  rig.paintDesktop(0xFF0000BBu, 500);
  EXPECT_EQ(rig.capture.capture(), kCaptureDone);
  EXPECT_EQ(rig.pixel(2, 2), 0xFF0000BBu);
  for (auto [x, y] : {std::pair{40, 30}, {49, 35}, {25, 15}})  // the widget and the margin around it
    EXPECT_EQ(rig.pixel(x, y), kBeneath) << x << "," << y;
  EXPECT_FALSE(rig.capture.mergePendingForTest());
}

// Only the pointer moved, or nothing came at all: while the widget moves, and once right after,
// such frames are held back like drawn ones instead of sharing the copy with the widget half-moved.
TEST(WidgetTracking, FramesWithoutDrawingDuringAndRightAfterAMoveAreHeldBack) {
  Rig rig;
  ASSERT_EQ(rig.capture.init(rig.setUp), kCaptureDone);
  rig.paintDesktop(kDesktop, 100);
  ASSERT_EQ(rig.capture.capture(), kCaptureDone);
  rig.clearFrame();
  rig.hook.moving = true;
  rig.script.frames.push_back(FakeFrame{});  // nothing drawn
  EXPECT_EQ(rig.capture.capture(), kCaptureNothing);
  EXPECT_EQ(rig.capture.capture(), kCaptureNothing);  // time-out
  rig.hook.moving = false;
  EXPECT_EQ(rig.capture.capture(), kCaptureNothing);  // just stopped
  EXPECT_EQ(rig.pixel(2, 2), 0u);
  EXPECT_EQ(rig.capture.capture(), kCaptureDone);  // the pending merge is shared
  EXPECT_EQ(rig.pixel(2, 2), kDesktop);
  EXPECT_EQ(rig.pixel(45, 33), kBeneath);
}

TEST(WidgetTracking, FrameTimeAgainstTheLastMoveEnd) {
  Rig rig;
  ASSERT_EQ(rig.capture.init(rig.setUp), kCaptureDone);
  rig.paintDesktop(kDesktop, 100);
  ASSERT_EQ(rig.capture.capture(), kCaptureDone);
  rig.hook.moveEnd = 600;  // a move that began and ended at once
  rig.frameWith({{1, 1, 3, 3}}, 600);
  EXPECT_EQ(rig.capture.capture(), kCaptureNothing);
  rig.frameWith({{1, 1, 3, 3}}, 700);
  EXPECT_EQ(rig.capture.capture(), kCaptureNothing);  // the frame after a move still waits
  rig.frameWith({{1, 1, 3, 3}}, 800);
  EXPECT_EQ(rig.capture.capture(), kCaptureDone);
}

TEST(WidgetTracking, ChangesInsideTheStillWidgetStayOut) {
  Rig rig;
  ASSERT_EQ(rig.capture.init(rig.setUp), kCaptureDone);
  rig.paintDesktop(kDesktop, 100);
  ASSERT_EQ(rig.capture.capture(), kCaptureDone);
  rig.script.image.assign(kWidth * kHeight, 0xFF123456u);
  rig.frameWith({{42, 31, 48, 35}}, 200);  // wholly inside
  EXPECT_EQ(rig.capture.capture(), kCaptureDone);
  EXPECT_EQ(rig.pixel(44, 32), kBeneath);
  EXPECT_FALSE(rig.capture.mergePendingForTest());
  rig.frameWith({{0, 0, 4, 4}, {35, 28, 45, 33}}, 300);  // the second crosses its edge
  EXPECT_EQ(rig.capture.capture(), kCaptureDone);
  EXPECT_EQ(rig.pixel(1, 1), 0xFF123456u);
  EXPECT_EQ(rig.pixel(44, 32), kBeneath);  // merged again before sharing
}

TEST(WidgetTracking, TimeOutSharesOnlyAPendingMerge) {
  Rig rig;
  ASSERT_EQ(rig.capture.init(rig.setUp), kCaptureDone);
  rig.paintDesktop(kDesktop, 100);
  ASSERT_EQ(rig.capture.capture(), kCaptureDone);
  ASSERT_EQ(rig.event->wait(0), platform::WaitResult::signaled);
  rig.clearFrame();
  EXPECT_EQ(rig.capture.capture(), kCaptureNoNewFrame);  // no frames left in the script
  EXPECT_EQ(rig.event->wait(0), platform::WaitResult::signaled);
  EXPECT_EQ(rig.pixel(2, 2), 0u);

  rig.hook.moving = true;
  rig.paintDesktop(kDesktop, 200);
  ASSERT_EQ(rig.capture.capture(), kCaptureNothing);
  rig.hook.moving = false;
  rig.paintDesktop(kDesktop, 300);
  ASSERT_EQ(rig.capture.capture(), kCaptureNothing);
  ASSERT_TRUE(rig.capture.mergePendingForTest());
  EXPECT_EQ(rig.capture.capture(), kCaptureDone);  // composed from the desktop copy
  EXPECT_EQ(rig.pixel(2, 2), kDesktop);
  EXPECT_EQ(rig.pixel(45, 33), kBeneath);
}

TEST(WidgetTracking, WidgetCreatedAfterSetUpIsFoundHookedAndMerged) {
  Rig rig(false, 0);
  ASSERT_EQ(rig.capture.init(rig.setUp), kCaptureDone);
  rig.paintDesktop(kDesktop, 100);
  ASSERT_EQ(rig.capture.capture(), kCaptureDone);
  EXPECT_EQ(rig.pixel(45, 33), kDesktop);  // no widget yet: plain frames
  rig.capture.widgetToFind = 9;
  rig.paintDesktop(kDesktop, 200);
  EXPECT_EQ(rig.capture.capture(), kCaptureDone);
  EXPECT_EQ(rig.hook.hooked, 9u);
  EXPECT_EQ(rig.pixel(45, 33), kBeneath);
}

TEST(WidgetTracking, AnyMonitorOf3840By2160TurnsTheWidgetGrey) {
  Rig rig(true);
  ASSERT_EQ(rig.capture.init(rig.setUp), kCaptureDone);
  EXPECT_TRUE(rig.capture.magnifierDisabled);
  rig.paintDesktop(kDesktop, 100);
  ASSERT_EQ(rig.capture.capture(), kCaptureDone);
  for (auto [x, y] : {std::pair{20, 10}, {45, 33}, {69, 55}})  // the widget inflated by 20
    EXPECT_EQ(rig.pixel(x, y), kGrey) << x << "," << y;
  EXPECT_EQ(rig.pixel(19, 10), kDesktop);
  EXPECT_EQ(rig.pixel(70, 33), kDesktop);
}

// The pointer follows the parameters block's mouse-capture flag from one frame to the next.
TEST(WidgetTracking, ClearedMouseCaptureFlagTakesThePointerOut) {
  Rig rig;
  const std::string paramsName = platform::newGuidName();
  auto params = rig.named.createMapping(paramsName, kAppCaptureProcessParamsSize);
  ASSERT_NE(params, nullptr);
  auto* flags = reinterpret_cast<std::uint8_t*>(params->bytes().data());
  flags[kMouseCaptureEnabledOffset] = 1;
  ASSERT_EQ(rig.capture.initAppParams(paramsName), 0);
  ASSERT_EQ(rig.capture.init(rig.setUp), kCaptureDone);
  rig.paintDesktop(kDesktop, 100);
  FakeFrame& f = rig.script.frames.back();  // with a 4 x 4 red pointer at 2, 2
  f.info.lastMouseUpdateTime = 100;
  f.info.pointerVisible = true;
  f.info.pointerX = 2;
  f.info.pointerY = 2;
  f.shapeInfo = {kPointerColor, 4, 4, 16, 0, 0};
  f.shape.clear();
  for (int i = 0; i < 16; ++i) f.shape.insert(f.shape.end(), {0x00, 0x00, 0xFF, 0xFF});
  f.info.pointerShapeBufferSize = static_cast<std::uint32_t>(f.shape.size());
  ASSERT_EQ(rig.capture.capture(), kCaptureDone);
  EXPECT_EQ(rig.pixel(3, 3), 0xFFFF0000u);
  flags[kMouseCaptureEnabledOffset] = 0;
  rig.paintDesktop(kDesktop, 200);
  ASSERT_EQ(rig.capture.capture(), kCaptureDone);
  EXPECT_EQ(rig.pixel(3, 3), kDesktop);
}

}  // namespace
}  // namespace kst::appcapture
