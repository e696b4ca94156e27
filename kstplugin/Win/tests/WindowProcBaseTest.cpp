// The window base over a real X server: one class registration per name, messages routed to
// the object from WM_CREATE to WM_NCDESTROY, and the 100 ms thread timers.
#include <gtest/gtest.h>

#include <vector>

#include "WindowProcBase.h"
#include "platform/LastError.h"
#include "platform/fake/FakeClock.h"
#include "platform/window/tests/GuiThread.h"
#include "tests/peers/XvfbDisplay.h"

namespace {

using namespace kst::platform;

class Recorder : public WindowProcBase {
 public:
  bool onMessage(UINT message, WPARAM, LPARAM, LRESULT* result) override {
    seen.push_back(message);
    if (message == WM_APP) {
      *result = 42;
      return true;
    }
    return false;
  }
  std::vector<UINT> seen;
};

WNDCLASS classNamed(const char* name) {
  WNDCLASS c;
  c.lpszClassName = name;
  c.lpfnWndProc = DefWindowProc;  // the base puts its own in
  return c;
}

void dispatchAll() {
  MSG m;
  while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

class WindowBase : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.ready()); }
  kst::testing::XvfbDisplay xvfb_;
};

TEST_F(WindowBase, OneRegistrationPerClassName) {
  onGuiThread([] {
    Recorder a, b;
    const auto atom = a.registerWindowClass(classNamed("KstBaseOnce"));
    EXPECT_NE(atom, 0);
    EXPECT_EQ(b.registerWindowClass(classNamed("KstBaseOnce")), atom);
    EXPECT_EQ(b.className, "KstBaseOnce");
    // The name is taken in the process: registering it directly fails.
    EXPECT_EQ(RegisterClass(classNamed("KstBaseOnce")), 0);
    EXPECT_EQ(lastError(), kErrorClassAlreadyExists);
    ASSERT_TRUE(a.createWindow(0, "a", WS_POPUP, 0, 0, 20, 20, 0));
    ASSERT_TRUE(b.createWindow(0, "b", WS_POPUP, 30, 0, 20, 20, 0));
    EXPECT_EQ(GetClassName(a.hwnd), "KstBaseOnce");
    EXPECT_EQ(GetClassName(b.hwnd), "KstBaseOnce");
  });
}

TEST_F(WindowBase, MessagesReachTheObjectFromCreateToNcDestroy) {
  onGuiThread([] {
    Recorder r;
    r.registerWindowClass(classNamed("KstBaseRoute"));
    ASSERT_TRUE(r.createWindow(0, "route", WS_POPUP, 0, 0, 20, 20, 0));
    // WM_NCCREATE came before the object was known and went to the default procedure, which
    // let creation go on.
    ASSERT_FALSE(r.seen.empty());
    EXPECT_EQ(r.seen.front(), WM_CREATE);
    EXPECT_EQ(GetWindowLongPtr(r.hwnd, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&r));
    EXPECT_EQ(SendMessage(r.hwnd, WM_APP, 0, 0), 42);
    EXPECT_EQ(SendMessage(r.hwnd, WM_APP + 1, 0, 0), 0);  // unhandled: the default procedure's 0
    const HWND window = r.hwnd;
    r.destroyWindow();
    EXPECT_EQ(r.hwnd, 0u);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(r.seen.back(), WM_NCDESTROY);
  });
}

TEST_F(WindowBase, ThreadTimersCallTheirContext) {
  onGuiThread([] {
    FakeClock clock;
    std::vector<std::pair<void*, UINT_PTR>> ticks;
    static std::vector<std::pair<void*, UINT_PTR>>* sink;
    sink = &ticks;
    int context = 0;
    WindowProcBase::stopTimer(12345);  // never started: nothing happens
    const UINT_PTR id = WindowProcBase::startTimer([](void* c, UINT_PTR i) { sink->emplace_back(c, i); }, &context);
    ASSERT_NE(id, 0u);
    clock.advanceMs(99);
    dispatchAll();
    EXPECT_TRUE(ticks.empty());
    clock.advanceMs(1);
    dispatchAll();
    clock.advanceMs(100);
    dispatchAll();
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[0], std::make_pair(static_cast<void*>(&context), id));
    WindowProcBase::stopTimer(id);
    clock.advanceMs(500);
    dispatchAll();
    EXPECT_EQ(ticks.size(), 2u);
  });
}

}  // namespace
