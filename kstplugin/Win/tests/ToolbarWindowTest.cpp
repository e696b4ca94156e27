// The widget's toolbar over a real X server: button layout and re-centring, state changes and
// dimming in both styles, clicks reported or let through, the indicator's blink and the tooltip's
// delays on the injected clock.
#include <gtest/gtest.h>
// After gtest: Xlib's macros would break its headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "ToolbarWindow.h"
#include "platform/fake/FakeClock.h"
#include "platform/window/tests/GuiThread.h"
#include "tests/peers/XvfbDisplay.h"

namespace {

using namespace kst::platform;

// Globals, because a window procedure is a plain function that carries no context. SetUp clears
// both, or one test's clicks would count in the next.
std::vector<UINT> parentMessages;
std::vector<WPARAM> commands;

LRESULT parentProcedure(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_LBUTTONDOWN) parentMessages.push_back(m);
  if (m == ToolbarWindow::WM_COMMAND) commands.push_back(wp);
  return DefWindowProc(w, m, wp, lp);
}

// Dispatches until the condition holds; bounded, not timed.
template <class Condition>
bool pumpUntil(Condition condition) {
  // Drains the queue before each look at the condition, so a message already waiting is handled
  // first. With 5 ms between rounds it gives up after about five seconds and leaves the failure to
  // the caller.
  for (int i = 0; i < 1000; ++i) {
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void click(int x, int y) {
  // Uses a connection of its own, so the input does not come from the toolbar's client. The
  // coordinates are screen positions, hence the parent's 100, 100 added by callers. XSync waits
  // until the server has taken the requests; the resulting window messages still have to be
  // pumped.
  Display* d = XOpenDisplay(nullptr);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

void pointerTo(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

class Toolbar : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ready());
    parentMessages.clear();
    commands.clear();
  }
  // A 240 x 166 parent at (100, 100) with the toolbar at its top.
  template <class Body>
  void withToolbar(bool flat, bool multiView, Body body) {
    // The toolbar is made, tested and destroyed within one call on the GUI thread, so the body may
    // touch its fields directly. Its windows go before the parent they belong to.
    onGuiThread([&] {
      WNDCLASS c;
      c.lpfnWndProc = parentProcedure;
      c.lpszClassName = "ToolbarParent";
      RegisterClass(c);
      const HWND parent = CreateWindowEx(0, "ToolbarParent", "", WS_POPUP | WS_VISIBLE, 100, 100, 240, 166, 0, nullptr);
      ToolbarWindow bar;
      bar.flatStyle = flat;
      bar.flag = multiView;
      ASSERT_TRUE(bar.create(parent, 0));
      ShowWindow(bar.hwnd, SW_SHOW);
      body(bar);
      bar.destroyWindows();
      DestroyWindow(parent);
    });
  }
  kst::testing::XvfbDisplay xvfb_;
};

TEST_F(Toolbar, ClassicLayoutRecentresWhenTheSharingButtonIsHidden) {
  withToolbar(false, false, [](ToolbarWindow& bar) {
    EXPECT_EQ(bar.stripResource(), 99);
    // Three buttons 25 wide with gaps of 12 take 99 pixels, and (240 - 99) / 2 puts the first at
    // 70. Button 3 stands apart, 6 pixels from the right edge.
    EXPECT_EQ(bar.iconRects[0], (RECT{70, 3, 95, 26}));
    EXPECT_EQ(bar.iconRects[1], (RECT{107, 3, 132, 26}));
    EXPECT_EQ(bar.iconRects[3], (RECT{209, 3, 234, 26}));
    bar.setButtonVisible(0, false);
    EXPECT_EQ(bar.iconRects[0], (RECT{}));
    // Two buttons take 62 pixels, so the group now starts at (240 - 62) / 2 = 89. The hidden one
    // keeps neither a rectangle nor a gap.
    EXPECT_EQ(bar.iconRects[1], (RECT{89, 3, 114, 26}));
    EXPECT_EQ(bar.iconRects[2], (RECT{126, 3, 151, 26}));
    EXPECT_EQ(bar.iconRects[1].left + bar.iconRects[2].right, 240);  // centred
    EXPECT_EQ(bar.buttons[1].iconRect, bar.iconRects[1]);
  });
}

TEST_F(Toolbar, DimmingIsFlatStyleOnlyAndDimmedButtonsSendNothing) {
  withToolbar(true, true, [](ToolbarWindow& bar) {
    EXPECT_EQ(bar.stripResource(), 102);
    EXPECT_EQ(bar.iconRects[6], (RECT{206, 3, 230, 27}));
    EXPECT_EQ(bar.highlightRects[6], (RECT{200, 0, 236, 31}));
    bar.setButtonState(1, 3);
    const ToolButton& camera = bar.buttons[1];
    // Button 1's cells begin at 24 and each state lies 24 further on, so state 3 draws from 96.
    EXPECT_EQ(camera.drawnCell(), 24 + 3 * 24);
    EXPECT_EQ(camera.drawAlpha(), 61);
    const RECT r = camera.iconRect;
    click(100 + (r.left + r.right) / 2, 100 + 12);
    const RECT mic = bar.buttons[2].iconRect;
    click(100 + (mic.left + mic.right) / 2, 100 + 12);
    // The clicks arrive in order, so once the second button's command is here, one from the dimmed
    // button would be here too. That proves its absence without a timed wait.
    ASSERT_TRUE(pumpUntil([] { return !commands.empty(); }));
    EXPECT_EQ(commands, std::vector<WPARAM>{2});  // the dimmed camera's click sent nothing
    bar.setButtonState(1, 2);
    EXPECT_FALSE(bar.buttons[1].dimmed);
    EXPECT_EQ(bar.buttons[1].drawAlpha(), 183);
    // A state the button has no cell for leaves its state as it was, and later states are taken.
    for (int outside : {4, -1, 0x7fffffff}) {
      // The largest int is among them because multiplying it by the cell width of 24 would
      // overflow if the range were not checked first.
      bar.setButtonState(1, outside);
      EXPECT_EQ(bar.buttons[1].state, 2) << outside;
    }
    bar.setButtonState(1, 1);
    EXPECT_EQ(bar.buttons[1].state, 1);
    EXPECT_EQ(bar.buttons[1].drawnCell(), 24 + 24);
    // A dim request on a button of fewer cells dims it and keeps its state.
    bar.setButtonState(0, 3);
    EXPECT_TRUE(bar.buttons[0].dimmed);
    EXPECT_EQ(bar.buttons[0].state, 0);
    bar.setButtonState(0, 0);
    EXPECT_FALSE(bar.buttons[0].dimmed);
  });
  withToolbar(false, false, [](ToolbarWindow& bar) {
    // The classic style does not take the dim request at all: the state stays 0 and the button is
    // drawn at full strength.
    bar.setButtonState(1, 3);
    EXPECT_EQ(bar.buttons[1].state, 0);
    EXPECT_FALSE(bar.buttons[1].dimmed);
    EXPECT_EQ(bar.buttons[1].drawAlpha(), 255);
    bar.setButtonState(7, 1);  // no such button
  });
}

TEST_F(Toolbar, ClicksBesideTheButtonsReachTheWindowBeneath) {
  withToolbar(false, false, [](ToolbarWindow& bar) {
    const RECT zero = bar.iconRects[0];
    click(100 + (zero.left + zero.right) / 2, 100 + 12);
    ASSERT_TRUE(pumpUntil([] { return !commands.empty(); }));
    EXPECT_EQ(commands, std::vector<WPARAM>{0});
    EXPECT_TRUE(parentMessages.empty());
    click(100 + 50, 100 + 12);  // between the indicator's place and button 0
    EXPECT_TRUE(pumpUntil([] { return !parentMessages.empty(); }));
    EXPECT_EQ(commands.size(), 1u);
  });
}

TEST_F(Toolbar, IndicatorBlinksAndTooltipWaitsAndGoesOnTheInjectedClock) {
  FakeClock clock;
  withToolbar(false, false, [&](ToolbarWindow& bar) {
    ToolButton& dot = bar.buttons[ToolbarWindow::kIndicatorButton];
    EXPECT_FALSE(dot.visible);
    bar.setButtonVisible(ToolbarWindow::kIndicatorButton, true);
    // The steps are increments, not times since the start. The dot is on for 700 ms and off for
    // 300: on at 699, off at 700, still off at 999, on at 1000, off again at 1700.
    const std::vector<std::pair<int, bool>> steps{{699, true}, {1, false}, {299, false}, {1, true}, {700, false}};
    for (const auto& [ms, drawn] : steps) {
      clock.advanceMs(ms);
      dot.onBlinkTick();
      EXPECT_EQ(dot.phase, drawn) << ms;
    }
    bar.setButtonVisible(ToolbarWindow::kIndicatorButton, false);
    EXPECT_EQ(dot.blinkTimer, 0u);

    bar.setButtonTooltip(1, 0, "Stop my video");
    ToolTipWindow& tip = bar.buttons[1].tooltip;
    const RECT r = bar.buttons[1].iconRect;
    pointerTo(100 + r.left + 5, 100 + r.top + 5);
    // The move is made by hand and relayed directly, since nothing pumps messages at this point.
    // The real pointer has been put over the button as well.
    MSG move{bar.hwnd, WM_MOUSEMOVE, 0, 0, 0, {}};
    tip.relayMouseMessage(move);
    EXPECT_TRUE(tip.hoverPending);
    // The delay must be exceeded, not just met: 500 ms shows nothing, 501 shows the tip. The
    // display time works the same way, counted from the showing: visible at 5000, gone at 5001.
    clock.advanceMs(500);
    tip.hoverCheck();
    EXPECT_FALSE(tip.visible);
    clock.advanceMs(1);
    tip.hoverCheck();
    EXPECT_TRUE(tip.visible);
    EXPECT_TRUE(IsWindowVisible(tip.hwnd));
    clock.advanceMs(5000);
    tip.hoverCheck();
    EXPECT_TRUE(tip.visible);
    clock.advanceMs(1);
    tip.hoverCheck();
    EXPECT_FALSE(tip.visible);
    EXPECT_FALSE(IsWindowVisible(tip.hwnd));
    clock.advanceMs(10000);
    tip.hoverCheck();
    EXPECT_FALSE(tip.visible);  // once gone it stays gone while the pointer rests
  });
}

}  // namespace
