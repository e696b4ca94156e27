// The capturer over a scripted desktop: when frames come, how they are laid out, the cursor
// drawn or reported, and the monitor choice.
#include <gtest/gtest.h>

#include <deque>

#include "ScreenCapturerWindows.h"
#include "ScreenTestSupport.h"
#include "video/tests/capture_test_support.h"

namespace KST {
namespace {

using kst::platform::MONITORINFO;
using kst::platform::RECT;

constexpr int kW = 64, kH = 48;

// Two monitors side by side, LEFT (primary) and RIGHT; a screen pixel tells where it lies.
class FakeDesktop : public ScreenDesktop {
 public:
  struct State {
    std::mutex lock;
    std::vector<MONITORINFO> monitors;
    std::vector<RECT> copied;
    int grow = 0;  // the copy comes out this much wider than asked
    std::deque<std::string> cursorNames;
    int cursorNameCalls = 0;
    bool haveCursor = false;
    CursorImage cursor;
  };
  explicit FakeDesktop(std::shared_ptr<State> state) : s_(std::move(state)) {}
  static std::uint32_t screenPixel(int x, int y) { return std::uint32_t(x) << 12 | std::uint32_t(y); }

  std::vector<MONITORINFO> monitors() override {
    std::lock_guard l(s_->lock);
    return s_->monitors;
  }
  int bitsPerPixel() override { return 32; }
  bool copyScreen(const RECT& r, ScreenImage* image) override {
    std::lock_guard l(s_->lock);
    s_->copied.push_back(r);
    image->width = r.right - r.left + s_->grow;
    image->height = r.bottom - r.top;
    image->pixels.resize(std::size_t(image->width) * image->height);
    for (int y = 0; y < image->height; ++y)
      for (int x = 0; x < image->width; ++x)
        image->pixels[std::size_t(y) * image->width + x] = screenPixel(r.left + x, r.top + y);
    return true;
  }
  std::string cursorName() override {
    std::lock_guard l(s_->lock);
    ++s_->cursorNameCalls;
    if (s_->cursorNames.empty()) return "left_ptr";
    std::string n = s_->cursorNames.front();
    if (s_->cursorNames.size() > 1) s_->cursorNames.pop_front();
    return n;
  }
  bool cursorImage(CursorImage* image) override {
    std::lock_guard l(s_->lock);
    *image = s_->cursor;
    return s_->haveCursor;
  }

 private:
  std::shared_ptr<State> s_;
};

MONITORINFO monitor(int left, int width, bool primary) {
  MONITORINFO m;
  m.handle = std::uintptr_t(100 + left);
  m.rcMonitor = {left, 0, left + width, kH};
  m.dwFlags = primary ? kst::platform::MONITORINFOF_PRIMARY : 0;
  return m;
}

struct Rig {
  explicit Rig(int captureId, int rightWidth = kW) {
    state->monitors = {monitor(0, kW, true), monitor(kW, rightWidth, false)};
    ScreenCapturerOptions options;
    options.programFolder = "/nonexistent";
    options.border = false;
    capturer = std::make_unique<ScreenCapturerWindows>(captureId, sink, options,
                                                       std::make_unique<FakeDesktop>(state));
  }
  webrtc::CaptureFeatureSettings screen(bool duplication = false, bool complete = false) {
    webrtc::CaptureFeatureSettings s;
    s.flags[0] = duplication;
    s.flags[2] = complete;
    return s;
  }
  webrtc::videocapturemodule::TraceLines traces;
  std::shared_ptr<FakeDesktop::State> state = std::make_shared<FakeDesktop::State>();
  FrameSink sink;
  std::unique_ptr<ScreenCapturerWindows> capturer;
};

TEST(ScreenCapturer, NoFrameBeforeTheFirstRecordThenBottomUpFramesOfTheMonitor) {
  Rig rig(1);
  rig.capturer->captureFrame();
  EXPECT_EQ(rig.sink.count(), 0u);
  EXPECT_TRUE(rig.state->copied.empty());

  ASSERT_EQ(rig.capturer->setScreenShareParams(rig.screen()), 0);
  rig.capturer->captureFrame();
  ASSERT_EQ(rig.sink.count(), 1u);
  const DeliveredFrame f = rig.sink.frame(0);
  EXPECT_EQ(f.captureTime, 0);
  EXPECT_EQ(f.capability.width, kW);
  EXPECT_EQ(f.capability.height, -kH);
  EXPECT_EQ(f.capability.rawType, webrtc::kVideoARGB);
  ASSERT_EQ(f.bytes.size(), std::size_t(kW * kH * 4));
  // RIGHT's pixels, rows bottom-up.
  EXPECT_EQ(f.pixel(0, 0), FakeDesktop::screenPixel(kW, 0));
  EXPECT_EQ(f.pixel(5, 7), FakeDesktop::screenPixel(kW + 5, 7));
  EXPECT_EQ(f.pixel(kW - 1, kH - 1), FakeDesktop::screenPixel(2 * kW - 1, kH - 1));
  EXPECT_EQ(f.bytes[0], FakeDesktop::screenPixel(kW, kH - 1) & 0xFF);

  // The thread delivers on its own; stopping it keeps the started flag.
  EXPECT_EQ(rig.capturer->isCaptureStarted(), 0);
  rig.capturer->startCaptureThread();
  rig.sink.waitFor(2);
  rig.capturer->stopCapture();
  EXPECT_EQ(rig.capturer->isCaptureStarted(), 1);
  EXPECT_EQ(rig.traces.count("ScreenCapturer::stopCapture"), 1);
}

TEST(ScreenCapturer, CursorIsBlendedPremultipliedAndClippedToTheMonitor) {
  Rig rig(1);
  rig.capturer->setScreenShareParams(rig.screen());
  rig.state->haveCursor = true;
  // 3x1: opaque white, half-transparent white, clear; hot spot at its second pixel, so its
  // first pixel falls on RIGHT's column 0 and nothing spills to the left.
  rig.state->cursor = {kW + 1, 10, 1, 0, 3, 1, {0xFFFFFFFF, 0x80808080, 0x00000000}};
  rig.capturer->captureFrame();
  DeliveredFrame f = rig.sink.waitFor(0);
  EXPECT_EQ(f.pixel(0, 10), 0xFFFFFFu);
  const std::uint32_t under = FakeDesktop::screenPixel(kW + 1, 10);
  auto blend = [](std::uint32_t d) { return std::min<std::uint32_t>(255, 0x80 + (d * 127 + 127) / 255); };
  EXPECT_EQ(f.pixel(1, 10), blend(under >> 16 & 0xFF) << 16 | blend(under >> 8 & 0xFF) << 8 | blend(under & 0xFF));
  EXPECT_EQ(f.pixel(2, 10), FakeDesktop::screenPixel(kW + 2, 10));

  // A pointer on the other monitor is not drawn; with mouse capture off none is.
  rig.state->cursor.x = 5;
  rig.capturer->captureFrame();
  EXPECT_EQ(rig.sink.waitFor(1).pixel(0, 10), FakeDesktop::screenPixel(kW, 10));
  rig.state->cursor.x = kW + 1;
  rig.capturer->setMouseCapture(false);
  rig.capturer->captureFrame();
  EXPECT_EQ(rig.sink.waitFor(2).pixel(0, 10), FakeDesktop::screenPixel(kW, 10));
}

// Mouse capture off: the cursor is compared at every tick and reported only when it changed.
TEST(ScreenCapturer, CursorTypeReportedOnChangesOnly) {
  struct Callback : webrtc::MouseCursorChangeCallback {
    std::vector<int> types;
    void OnMouseCursorChange(int32_t t) override { types.push_back(t); }
  } callback;
  Rig rig(0);
  rig.capturer->setScreenShareParams(rig.screen());
  rig.capturer->captureFrame();
  EXPECT_EQ(rig.state->cursorNameCalls, 0);  // drawn, not reported

  rig.capturer->setCursorCallback(&callback);
  rig.capturer->setMouseCapture(false);
  rig.state->cursorNames = {"left_ptr", "xterm", "xterm", "hand2", "hand2", "left_ptr"};
  for (int i = 0; i < 6; ++i) rig.capturer->captureFrame();
  EXPECT_EQ(rig.state->cursorNameCalls, 6);
  EXPECT_EQ(callback.types, (std::vector<int>{1, 2, 0}));

  rig.capturer->clearCursorCallback();
  rig.state->cursorNames = {"fleur"};
  rig.capturer->captureFrame();
  rig.capturer->captureFrame();
  EXPECT_EQ(rig.traces.count("mCallBackCursorChange is NULL"), 1);
  EXPECT_EQ(rig.traces.count("setMouseCapture: 0"), 1);
}

// A monitor that grew after the buffer was sized gives no frame rather than an overrun; the
// next launch sizes the buffer for the new geometry.
TEST(ScreenCapturer, GrownMonitorGivesNoFrameUntilTheBufferIsSizedAnew) {
  Rig rig(1);
  rig.capturer->setScreenShareParams(rig.screen());
  rig.state->grow = 16;
  rig.capturer->captureFrame();
  EXPECT_EQ(rig.sink.count(), 0u);
  EXPECT_EQ(rig.state->copied.size(), 1u);

  rig.state->grow = 0;
  rig.state->monitors[1].rcMonitor.right += 16;
  rig.capturer->captureFrame();
  ASSERT_EQ(rig.sink.count(), 1u);
  EXPECT_EQ(rig.sink.frame(0).capability.width, kW + 16);
  EXPECT_EQ(rig.sink.frame(0).bytes.size(), std::size_t((kW + 16) * kH * 4));
}

TEST(ScreenCapturer, MonitorSafetyDecidesWhetherTheProgramMayCapture) {
  struct Case {
    int id, rightWidth;
    bool duplication, complete;
    bool safe, eligible;
    int feature;
    const char* line;
  };
  const Case cases[] = {
      {1, kW, true, false, true, true, 2, nullptr},
      {1, kW + 8, true, false, false, false, 2, "Not safe to capture monitor: "},
      {1, kW + 8, false, true, false, true, 3, "Not safe to capture monitor: "},
      {5, kW, true, false, false, false, 2, "Screen capture, invalid monitor index: 5, default to primary"},
      {0, kW, false, false, true, false, 1, "KSTAppCapture: Unknown feature type is being requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Rig rig(c.id, c.rightWidth);
    rig.capturer->setScreenShareParams(rig.screen(c.duplication, c.complete));
    EXPECT_EQ(rig.capturer->safeToCapture(), c.safe);
    EXPECT_EQ(rig.capturer->programEligible(), c.eligible);
    EXPECT_EQ(rig.capturer->requestedFeature(), c.feature);
    if (c.line) {
      EXPECT_EQ(rig.traces.count(c.line), 1);
    }
    EXPECT_EQ(rig.traces.count("Safe to capture using magnifier flag: " + std::to_string(int(c.safe))), 1);
    // The invalid index captures the primary.
    if (c.id == 5) {
      EXPECT_EQ(rig.capturer->capturedMonitor(), rig.state->monitors[0].handle);
    }
    // Not eligible: every frame comes from the screen copy in process.
    if (!c.eligible) {
      rig.capturer->captureFrame();
      EXPECT_EQ(rig.sink.count(), 1u);
    }
  }
}

// A program that cannot be started leaves nothing to read: every tick copies the screen in
// process, and the start is not tried again at each tick.
TEST(ScreenCapturer, ProgramThatCannotStartGivesInProcessFramesAtEveryTick) {
  Rig rig(1);
  rig.capturer->setScreenShareParams(rig.screen(true, false));
  ASSERT_TRUE(rig.capturer->programEligible());
  for (std::size_t tick = 1; tick <= 3; ++tick) {
    rig.capturer->captureFrame();
    ASSERT_EQ(rig.sink.count(), tick);
    EXPECT_EQ(rig.sink.frame(tick - 1).capability.height, -kH);
  }
  EXPECT_EQ(rig.traces.count("KSTAppCapture: CreateProcess 2 failed"), 1);
  EXPECT_EQ(rig.traces.count("write event is not in signaled state"), 0);
  EXPECT_FALSE(rig.capturer->programRunning());
}

// Later records change the target but neither choose the mechanism again nor start anything.
TEST(ScreenCapturer, OnlyTheFirstRecordChoosesTheMechanism) {
  Rig rig(1);
  rig.capturer->setScreenShareParams(rig.screen(true, false));
  EXPECT_EQ(rig.capturer->requestedFeature(), 2);
  rig.capturer->setScreenShareParams(rig.screen(false, true));
  EXPECT_EQ(rig.capturer->requestedFeature(), 2);
  EXPECT_EQ(rig.traces.count("Screen/App capture flags:"), 1);
}

}  // namespace
}  // namespace KST
