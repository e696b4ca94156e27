// The hooks and the widget look-up under a reparenting window manager and a compositing manager
// (openbox, xcompmgr): the pong still reaches the library, a change of a framed window still
// counts, and the presenter widget is found inside its frame.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "kstAppCapture/dll/KstAppCaptureDll.h"
#include "tests/peers/X11Target.h"
#include "kstAppCapture/program/kstCapture.h"
#include "platform/window/Window.h"
#include "tests/peers/XvfbDisplay.h"

// Last: Xlib's macros clash with the test framework's names.
#include "tests/peers/WindowManager.h"

namespace kst::appcapture {
namespace {

namespace pw = platform;

bool pumpUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 400; ++i) {
    pw::MSG message;
    while (pw::PeekMessage(&message, 0, 0, 0, pw::PM_REMOVE)) pw::DispatchMessage(&message);
    if (condition()) return true;
    pw::MsgWaitForMultipleObjects({}, 50);
  }
  return false;
}

// The display and its managers outlive the thread's own connection, which closes at exit.
struct ManagedDisplay {
  kst::testing::XvfbDisplay xvfb;
  kst::testing::WindowManager managers;
};
ManagedDisplay& managedDisplay() {
  static ManagedDisplay display;
  return display;
}

class UnderWindowManager : public ::testing::Test {
 protected:
  // Made before the first case: a case's own changes to the environment (the display's name
  // among them) are undone when it ends.
  static void SetUpTestSuite() { managedDisplay(); }
  void SetUp() override {
    ASSERT_TRUE(managedDisplay().xvfb.ready());
    ASSERT_TRUE(managedDisplay().managers.ready());
  }
};

TEST_F(UnderWindowManager, PongReachesTheLibraryAndFramedChangesCount) {
  testing::X11Target target({"--class", "KstTarget", "--title", "target", "--colour", "3060C0", "--at",
                             "40,40,200,120", "--ping", "answer"});
  ASSERT_NE(target.window(), 0u);
  IKstAppCaptureDll* dll = getKStAppCaptureHandle();
  dll->setGlobalHookMode(false);
  dll->setAcknowledged(true);
  dll->setTargetProcessId(target.pid());
  ASSERT_TRUE(dll->installHooks());
  ASSERT_TRUE(dll->postPing(target.window()));
  target.readUntil("pong ");
  ASSERT_TRUE(pumpUntil([&] { return dll->isPingAcknowledged(); }));

  target.command("move 120 90");  // the manager moves the frame and tells the window
  target.command("hold");
  ASSERT_TRUE(dll->postPing(target.window()));
  target.readUntil("ping ");
  EXPECT_FALSE(dll->isPingAcknowledged());
  target.command("release");
  ASSERT_TRUE(pumpUntil([&] { return !dll->isPingAcknowledged() && dll->isPingAcknowledged(); }));
  dll->removeHooks();
}

// Global-hook mode sees the root's children, which are frames here: a move of the frame that
// holds the foreground window takes the acknowledgement back.
TEST_F(UnderWindowManager, GlobalHookModeCountsAChangeOfTheForegroundWindowsFrame) {
  testing::X11Target target({"--class", "KstTarget", "--title", "target", "--colour", "3060C0", "--at",
                             "40,40,200,120", "--ping", "answer"});
  ASSERT_NE(target.window(), 0u);
  IKstAppCaptureDll* dll = getKStAppCaptureHandle();
  ASSERT_TRUE(pumpUntil([&] { return pw::GetForegroundWindow() == target.window(); }));
  ASSERT_NE(pw::GetAncestor(target.window(), pw::GA_PARENT), 0u) << "the manager framed the window";
  dll->setGlobalHookMode(true);
  ASSERT_TRUE(dll->openStateBlock(0));
  dll->setSharedNames(nullptr, nullptr, pw::MonitorFromWindow(target.window(), pw::MONITOR_DEFAULTTONEAREST));
  dll->setAcknowledged(true);
  ASSERT_TRUE(dll->installHooks());
  ASSERT_TRUE(dll->postPing(target.window()));
  ASSERT_TRUE(pumpUntil([&] { return dll->isPingAcknowledged(); }));

  pw::RECT before;
  ASSERT_TRUE(pw::GetWindowRect(target.window(), &before));
  target.command("move 120 90");
  // Once the frame has moved, the library has been told by the time it is asked.
  ASSERT_TRUE(pumpUntil([&] {
    pw::RECT r;
    return pw::GetWindowRect(target.window(), &r) && r.left != before.left;
  }));
  EXPECT_FALSE(dll->isPingAcknowledged());
  dll->removeHooks();
  dll->setGlobalHookMode(false);
}

pw::LRESULT widgetProcedure(pw::HWND window, pw::UINT message, pw::WPARAM wParam, pw::LPARAM lParam) {
  if (message == pw::WM_DESTROY) pw::PostQuitMessage(0);
  return pw::DefWindowProc(window, message, wParam, lParam);
}

class WidgetLookUp final : public kstCapture {
 public:
  int capture() override { return kCaptureDone; }
};

TEST_F(UnderWindowManager, PresenterWidgetIsFoundInsideItsFrame) {
  pw::WNDCLASS c;
  c.lpfnWndProc = widgetProcedure;
  c.lpszClassName = "KSTPresenterWidget";
  pw::RegisterClass(c);
  std::promise<pw::HWND> created;
  std::thread gui([&] {
    created.set_value(pw::CreateWindowEx(0, "KSTPresenterWidget", "KSTPresenterWidget",
                                         pw::WS_POPUP | pw::WS_VISIBLE, 300, 200, 120, 60, 0, nullptr));
    pw::MSG m;
    while (pw::GetMessage(&m, 0, 0, 0)) pw::DispatchMessage(&m);
  });
  const pw::HWND widget = created.get_future().get();
  ASSERT_NE(widget, 0u);
  WidgetLookUp capture;
  // Found through the frame the manager put it in.
  EXPECT_TRUE(pumpUntil([&] { return capture.findPresenterWidget() == widget; }));

  IKstCapturePresenterWidget* hook = getKstCapturePresenterWidgetHandle();
  ASSERT_TRUE(hook->installHook(widget));
  const std::int64_t now = 1;
  EXPECT_FALSE(hook->shouldSkipFrame(&now));
  Display* other = XOpenDisplay(nullptr);  // moved by another client: the manager moves its frame
  ASSERT_NE(other, nullptr);
  XMoveWindow(other, widget, 500, 300);
  XSync(other, False);
  const std::int64_t farAhead = 1LL << 62, zero = 0;
  EXPECT_FALSE(hook->shouldSkipFrame(&farAhead));
  EXPECT_TRUE(pumpUntil([&] { return hook->shouldSkipFrame(&zero); }));  // a move of no length
  hook->removeHook();
  XCloseDisplay(other);
  pw::PostMessage(widget, pw::WM_CLOSE, 0, 0);
  gui.join();
}

}  // namespace
}  // namespace kst::appcapture
