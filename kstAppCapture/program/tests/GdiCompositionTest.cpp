// The GDI application capture against a foreign application on an Xvfb of the test's own, with
// the real hook library: a change of the target while a frame is composed keeps that frame back
// and the next one redraws the target before it copies it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/peers/X11Target.h"
#include "kstAppCapture/program/kstAppCapture2.h"
#include "platform/named/NamedObjects.h"
#include "platform/window/Window.h"
#include "tests/peers/XvfbDisplay.h"

// Last: Xlib's macros clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kst::appcapture {
namespace {

namespace pw = platform;
using testing::X11Target;

constexpr int kWidth = 640, kHeight = 480;  // the RIGHT monitor, x 640..1280
constexpr std::uint32_t kTarget = 0x3366CC, kStale = 0xE0E020, kBackground = 0x1C486E;

// One server for the whole binary: the hook library's connection stays with the first it opened.
kst::testing::XvfbDisplay& xvfb() {
  static kst::testing::XvfbDisplay display;
  return display;
}

class GdiComposition : public ::testing::Test {
 protected:
  // Made before the first case: a case's own changes to the environment (the display's name
  // among them) are undone when it ends.
  static void SetUpTestSuite() { xvfb(); }
  void SetUp() override {
    ASSERT_TRUE(xvfb().ready());
    other_ = XOpenDisplay(nullptr);
    ASSERT_NE(other_, nullptr);
    pw::NamedObjects& named = pw::namedObjects();
    setUp_.mappingName = pw::newGuidName();
    setUp_.mutexName = pw::newGuidName();
    setUp_.eventName = pw::newGuidName();
    mapping_ = named.createMapping(setUp_.mappingName, static_cast<std::size_t>(kWidth) * kHeight * 4);
    mutex_ = named.createMutex(setUp_.mutexName);
    event_ = named.createEvent(setUp_.eventName, false);
    ASSERT_TRUE(mapping_ && mutex_ && event_);
    // The plug-in's process keeps a window on the other monitor; without one the capture stops.
    pw::WNDCLASS c;
    c.lpfnWndProc = pw::DefWindowProc;
    c.lpszClassName = "GdiCompositionParent";
    pw::RegisterClass(c);
    parent_ = pw::CreateWindowEx(0, "GdiCompositionParent", "parent", pw::WS_POPUP | pw::WS_VISIBLE, 0, 0, 10, 10,
                                 0, nullptr);
    ASSERT_NE(parent_, 0u);
    setUp_.parentPid = static_cast<std::uint32_t>(::getpid());
    setUp_.monitorIndex = 1;
    setUp_.fps = 20;
  }
  void TearDown() override {
    if (parent_) pw::DestroyWindow(parent_);
    if (other_) XCloseDisplay(other_);
  }

  // Pixel (x, y) of the monitor in the frame mapping, whose rows are bottom-up.
  std::uint32_t at(int x, int y) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(mapping_->bytes().data()) +
                    (static_cast<std::size_t>(kHeight - 1 - y) * kWidth + x) * 4;
    return static_cast<std::uint32_t>(p[2]) << 16 | p[1] << 8 | p[0];
  }
  // Another client paints over the target's window: the target knows nothing of it, so only a
  // redraw of the window takes it away.
  void paintBehindItsBack(unsigned long window) {
    GC gc = XCreateGC(other_, window, 0, nullptr);
    XSetForeground(other_, gc, kStale);
    XFillRectangle(other_, window, gc, 0, 0, 200, 150);
    XFreeGC(other_, gc);
    XSync(other_, False);
  }
  // Captures until a frame is written; the first ones may wait for the target's answer.
  static bool captureFrame(kstAppCapture2& capture) {
    for (int i = 0; i < 200; ++i) {
      if (capture.capture() == kCaptureDone) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  Display* other_ = nullptr;
  CaptureSetUp setUp_;
  std::unique_ptr<pw::SharedMapping> mapping_;
  std::unique_ptr<pw::SharedMutex> mutex_;
  std::unique_ptr<pw::SharedEvent> event_;
  pw::HWND parent_ = 0;
};

// The program's very first capture goes on before the target answered a ping (here as far as the
// size check of a mapping too small for the monitor); a later object waits for the answer.
TEST_F(GdiComposition, OnlyTheProgramsFirstCaptureGoesOnUnacknowledged) {
  X11Target target({"--class", "KstTarget", "--title", "target", "--colour", "3366CC", "--at", "700,50,200,150"});
  ASSERT_NE(target.window(), 0u);
  setUp_.targetPid = target.pid();
  setUp_.mappingName = pw::newGuidName();
  auto small = pw::namedObjects().createMapping(setUp_.mappingName, static_cast<std::size_t>(kWidth) * 4);
  ASSERT_TRUE(small);
  {
    kstAppCapture2 first;
    ASSERT_EQ(first.init(setUp_), kCaptureDone);
    EXPECT_EQ(first.capture(), kCaptureFatal);
    first.destroy();
  }
  kstAppCapture2 second;
  ASSERT_EQ(second.init(setUp_), kCaptureDone);
  EXPECT_EQ(second.capture(), kCaptureNothing);
  EXPECT_EQ(event_->wait(0), pw::WaitResult::timeout);
  second.destroy();
}

// A monitor that reaches past the screen cannot be read: the capture answers done without a
// frame, as for any other drawing failure, and is not taken for an unanswered target.
TEST_F(GdiComposition, UnreadableScreenGivesDoneWithoutAFrame) {
  ASSERT_EQ(std::system("xrandr --setmonitor OUTSIDE 640/169x480/127+1000+0 none >/dev/null 2>&1"), 0);
  const std::vector<pw::MONITORINFO> monitors = pw::EnumDisplayMonitors();
  const auto outside = std::find_if(monitors.begin(), monitors.end(),
                                    [](const pw::MONITORINFO& m) { return m.rcMonitor.left == 1000; });
  ASSERT_NE(outside, monitors.end());
  setUp_.monitorIndex = static_cast<int>(outside - monitors.begin());
  X11Target target({"--class", "KstTarget", "--title", "target", "--colour", "3366CC", "--at", "1300,50,200,150"});
  ASSERT_NE(target.window(), 0u);
  setUp_.targetPid = target.pid();
  std::memset(mapping_->bytes().data(), 0x5A, mapping_->bytes().size());
  kstAppCapture2 capture;
  ASSERT_EQ(capture.init(setUp_), kCaptureDone);
  // Once the target has answered, the read is tried and fails.
  EXPECT_TRUE(captureFrame(capture));
  EXPECT_EQ(event_->wait(0), pw::WaitResult::timeout);
  EXPECT_EQ(at(10, 10), 0x5A5A5Au);
  capture.destroy();
  std::system("xrandr --delmonitor OUTSIDE >/dev/null 2>&1");
}

TEST_F(GdiComposition, TargetChangingDuringCompositionGivesNothingThenAFullRedraw) {
  X11Target target({"--class", "KstTarget", "--title", "target", "--colour", "3366CC", "--at", "700,50,200,150"});
  ASSERT_NE(target.window(), 0u);
  setUp_.targetPid = target.pid();
  kstAppCapture2 capture;
  ASSERT_EQ(capture.init(setUp_), kCaptureDone);

  ASSERT_TRUE(captureFrame(capture));
  EXPECT_EQ(event_->wait(0), pw::WaitResult::signaled);
  EXPECT_EQ(at(160, 125), kTarget);

  // After a frame that went out the window is copied as the screen shows it, not redrawn.
  paintBehindItsBack(target.window());
  ASSERT_EQ(capture.capture(), kCaptureDone);
  EXPECT_EQ(event_->wait(0), pw::WaitResult::signaled);
  EXPECT_EQ(at(160, 125), kStale);

  // The target moves while the frame is composed, its old picture still on it.
  capture.compositionHook = [&] { target.command("move 760 90"); };
  EXPECT_EQ(capture.capture(), kCaptureNothing);
  capture.compositionHook = nullptr;
  EXPECT_EQ(event_->wait(0), pw::WaitResult::timeout);
  EXPECT_EQ(at(160, 125), kStale);  // the frame before it stays

  // The next frame redraws every window of the target before the copy: no stale pixel is left,
  // and the frame shows the target where it is now.
  ASSERT_TRUE(captureFrame(capture));
  EXPECT_EQ(event_->wait(0), pw::WaitResult::signaled);
  for (int y = 90; y < 240; y += 10)
    for (int x = 120; x < 320; x += 10) ASSERT_EQ(at(x, y), kTarget) << x << "," << y;
  EXPECT_EQ(at(100, 60), kBackground);  // the old place
  EXPECT_EQ(at(320, 240), kBackground);
  capture.destroy();
}

// A store application: its core window sits inside the frame window of another process (the
// frame host); the frame is what is captured.
TEST_F(GdiComposition, StoreApplicationIsCapturedThroughItsFrame) {
  X11Target host({"--class", "ApplicationFrameWindow", "--title", "frame", "--colour", "3366CC", "--at",
                  "700,50,200,150"});
  ASSERT_NE(host.window(), 0u);
  // The application's window, made by another client of the display than the capture's.
  const Window core = XCreateSimpleWindow(other_, host.window(), 0, 0, 50, 40, 0, 0, 0);
  char className[] = "Windows.UI.Core.CoreWindow";
  XClassHint hint{className, className};
  XSetClassHint(other_, core, &hint);
  XMapWindow(other_, core);
  XSync(other_, False);
  setUp_.targetPid = static_cast<std::uint32_t>(::getpid());
  kstAppCapture2 capture;
  ASSERT_EQ(capture.init(setUp_), kCaptureDone);
  ASSERT_TRUE(captureFrame(capture));
  EXPECT_EQ(at(200, 150), kTarget);
  capture.destroy();
  XDestroyWindow(other_, core);
  XSync(other_, False);
}

// The shell's charm bar over part of the target is masked grey even where it lies below the
// target in the stacking order.
TEST_F(GdiComposition, ShellWindowOverTheTargetIsMasked) {
  pw::WNDCLASS c;
  c.lpfnWndProc = pw::DefWindowProc;
  c.lpszClassName = "NativeHWNDHost";
  pw::RegisterClass(c);
  const pw::HWND charmBar =
      pw::CreateWindowEx(0, "NativeHWNDHost", "Charm Bar", pw::WS_POPUP | pw::WS_VISIBLE, 700, 50, 100, 75, 0, nullptr);
  ASSERT_NE(charmBar, 0u);
  X11Target target({"--class", "KstTarget", "--title", "target", "--colour", "3366CC", "--at", "700,50,200,150"});
  ASSERT_NE(target.window(), 0u);
  setUp_.targetPid = target.pid();
  kstAppCapture2 capture;
  ASSERT_EQ(capture.init(setUp_), kCaptureDone);
  ASSERT_TRUE(captureFrame(capture));
  EXPECT_EQ(at(80, 60), 0x808080u);
  EXPECT_EQ(at(200, 150), kTarget);
  capture.destroy();
  pw::DestroyWindow(charmBar);
}

}  // namespace
}  // namespace kst::appcapture
