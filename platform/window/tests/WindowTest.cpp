/*
 * Drives the window layer against an X server held by the fixture and checks which window messages
 * come out. A recording procedure appends what it receives to one shared list, and the tests
 * compare message numbers, order and parameters against that list. Input is injected over a second
 * X connection, so it travels through the server and the message queue before dispatch hands it to
 * the procedure. A test clears the list before each new step, because the helpers search all of it
 * and would otherwise find older messages.
 */
#include <gtest/gtest.h>
// Xlib's macros clash with gtest's names; gtest comes first.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/LastError.h"
#include "platform/fake/FakeClock.h"
#include "platform/window/Window.h"
#include "platform/window/tests/GuiThread.h"
#include "tests/peers/XvfbDisplay.h"

namespace kst::platform {
namespace {

std::vector<MSG> received;  // what the recording procedure saw, on the GUI thread only
void* createParam = nullptr;

LRESULT recording(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Recorded before any handling, so a message sent from inside the handling lands after the one
  // that caused it.
  received.push_back({window, message, wParam, lParam, 0, {}});
  if (message == WM_CREATE) createParam = reinterpret_cast<CREATESTRUCT*>(lParam)->lpCreateParams;
  if (message == WM_APP) return static_cast<LRESULT>(wParam) + 1;
  return DefWindowProc(window, message, wParam, lParam);
}

// TranslateMessage is left out on purpose of the key test: a WM_CHAR would fall inside the range
// WM_KEYDOWN to WM_SYSKEYUP, which expects exactly four messages.
void dispatchAll() {
  MSG m;
  while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

// Dispatches until a message of that number reached the procedure; the X server answers in its
// own time, so this is bounded, not timed.
const MSG* pumpUntil(UINT message) {
  // Gives up after 1000 rounds of 5 ms, so a missing message costs at least five seconds and then
  // yields null.
  for (int i = 0; i < 1000; ++i) {
    dispatchAll();
    // The search starts at the oldest entry, so a message recorded before the call also counts.
    // The pointer returned goes stale once the list is cleared or grows.
    for (const auto& m : received)
      if (m.message == message) return &m;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return nullptr;
}

// Both ends of the range count; arrival order and repeats are kept.
std::vector<UINT> numbersOf(UINT first, UINT last) {
  std::vector<UINT> numbers;
  for (const auto& m : received)
    if (m.message >= first && m.message <= last) numbers.push_back(m.message);
  return numbers;
}

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here leaves SetUp before the class is registered, and gtest then skips the
    // test body.
    ASSERT_TRUE(xvfb_.ready());
    received.clear();
    WNDCLASS c;
    // Without this style a quick second press would arrive as another WM_LBUTTONDOWN, not as
    // WM_LBUTTONDBLCLK.
    c.style = CS_DBLCLKS;
    c.lpfnWndProc = recording;
    c.lpszClassName = "Recorder";
    RegisterClass(c);
  }
  // Frees the name for the next SetUp, since registering a name already in use fails.
  void TearDown() override { UnregisterClass("Recorder"); }

  testing::XvfbDisplay xvfb_;
};

TEST_F(Windows, ClassesCreationAndDestruction) {
  onGuiThread([] {
    WNDCLASS again;
    again.lpfnWndProc = recording;
    again.lpszClassName = "Recorder";
    EXPECT_EQ(RegisterClass(again), 0);
    EXPECT_EQ(lastError(), kErrorClassAlreadyExists);
    EXPECT_EQ(CreateWindowEx(0, "NoSuchClass", "", WS_POPUP, 0, 0, 10, 10, 0, nullptr), 0u);
    EXPECT_EQ(lastError(), kErrorClassDoesNotExist);

    int param = 0;
    // Creation calls the procedure before it returns, so the checks below need no dispatching.
    const HWND window = CreateWindowEx(0, "Recorder", "first", WS_POPUP, 10, 20, 200, 100, 0, &param);
    ASSERT_NE(window, 0u);
    EXPECT_EQ(createParam, &param);
    EXPECT_EQ(numbersOf(WM_NULL, WM_NCDESTROY),
              (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE}));
    // Index 2 is the WM_SIZE of the sequence above; width sits in the low word and height in the
    // high word.
    EXPECT_EQ(received[2].lParam, MAKELPARAM(200, 100));
    const HWND child = CreateWindowEx(0, "Recorder", "child", WS_CHILD | WS_VISIBLE, 5, 5, 20, 20, window, nullptr);
    ASSERT_NE(child, 0u);
    EXPECT_EQ(GetParent(child), window);
    EXPECT_EQ(FindWindowEx(window, 0, "Recorder", "child"), child);
    EXPECT_EQ(FindWindow("Recorder", "first"), window);
    EXPECT_TRUE(SetWindowText(window, "renamed"));
    EXPECT_EQ(FindWindow(nullptr, "renamed"), window);
    SetWindowLongPtr(window, GWLP_USERDATA, 99);
    EXPECT_EQ(GetWindowLongPtr(window, GWLP_USERDATA), 99);
    // Runs the procedure at once and hands back its answer, 41 + 1.
    EXPECT_EQ(SendMessage(window, WM_APP, 41, 0), 42);
    DWORD pid = 0;
    EXPECT_NE(GetWindowThreadProcessId(window, &pid), 0u);
    EXPECT_EQ(pid, static_cast<DWORD>(::getpid()));

    // A message posted before the window goes is dropped with it; later posts are refused.
    received.clear();
    EXPECT_TRUE(PostMessage(window, WM_APP + 1, 0, 0));
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_EQ(numbersOf(WM_DESTROY, WM_NCDESTROY),
              (std::vector<UINT>{WM_DESTROY, WM_DESTROY, WM_NCDESTROY, WM_NCDESTROY}));
    EXPECT_EQ(received.front().hwnd, window);  // the parent hears first, its child after
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(IsWindow(child));
    EXPECT_FALSE(PostMessage(window, WM_APP + 1, 0, 0));
    EXPECT_EQ(lastError(), kErrorInvalidWindowHandle);
    received.clear();
    dispatchAll();
    EXPECT_TRUE(numbersOf(WM_APP, WM_APP + 1).empty());

    // -1 from WM_CREATE refuses the window.
    WNDCLASS refusing;
    refusing.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
      return m == WM_CREATE ? -1 : DefWindowProc(w, m, wp, lp);
    };
    refusing.lpszClassName = "Refusing";
    RegisterClass(refusing);
    EXPECT_EQ(CreateWindowEx(0, "Refusing", "", WS_POPUP, 0, 0, 10, 10, 0, nullptr), 0u);
    UnregisterClass("Refusing");
  });
}

TEST_F(Windows, InputPaintSizeAndTimersBecomeMessages) {
  onGuiThread([] {
    FakeClock clock;
    const HWND window = CreateWindowEx(0, "Recorder", "input", WS_POPUP | WS_VISIBLE, 100, 50, 200, 120, 0, nullptr);
    ASSERT_NE(window, 0u);
    // X gives the focus only to a viewable window, so the first paint is awaited before asking for
    // the foreground.
    ASSERT_NE(pumpUntil(WM_PAINT), nullptr);  // exposed when mapped
    ASSERT_TRUE(SetForegroundWindow(window));
    EXPECT_EQ(GetForegroundWindow(), window);
    RECT r;
    ASSERT_TRUE(GetWindowRect(window, &r));
    // Right and bottom are position plus size: 100 + 200 and 50 + 120.
    EXPECT_EQ(r, (RECT{100, 50, 300, 170}));

    Display* input = XOpenDisplay(nullptr);
    ASSERT_NE(input, nullptr);
    received.clear();
    XTestFakeMotionEvent(input, 0, 110, 60, CurrentTime);
    // Pushes the buffered requests out and waits for the server; pumpUntil does not flush this
    // connection.
    XSync(input, False);
    const MSG* move = pumpUntil(WM_MOUSEMOVE);
    ASSERT_NE(move, nullptr);
    // Client coordinates: screen point 110,60 less the window's origin 100,50.
    EXPECT_EQ(move->lParam, MAKELPARAM(10, 10));

    // Two presses at one instant of the injected clock make a double click; a third after
    // 600 ms is a plain press again.
    received.clear();
    for (int i = 0; i < 3; ++i) {
      if (i == 2) clock.advanceMs(600);
      XTestFakeButtonEvent(input, 1, True, CurrentTime);
      XTestFakeButtonEvent(input, 1, False, CurrentTime);
    }
    // X reports a wheel step up as a press of button 4. Coming last, its message shows that the
    // clicks before it have arrived.
    XTestFakeButtonEvent(input, 4, True, CurrentTime);
    XTestFakeButtonEvent(input, 4, False, CurrentTime);
    XSync(input, False);
    ASSERT_NE(pumpUntil(WM_MOUSEWHEEL), nullptr);
    EXPECT_EQ(numbersOf(WM_LBUTTONDOWN, WM_MOUSEHWHEEL),
              (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP, WM_LBUTTONDOWN,
                                 WM_LBUTTONUP, WM_MOUSEWHEEL}));
    // The high word is signed; unsigned, a downward step would read as a large positive number.
    EXPECT_EQ(static_cast<std::int16_t>(HIWORD(received.back().wParam)), WHEEL_DELTA);

    received.clear();
    // Key codes depend on the server's keyboard map, so they are looked up by symbol.
    const KeyCode a = XKeysymToKeycode(input, XK_a), alt = XKeysymToKeycode(input, XK_Alt_L);
    XTestFakeKeyEvent(input, a, True, CurrentTime);
    XTestFakeKeyEvent(input, a, False, CurrentTime);
    XTestFakeKeyEvent(input, alt, True, CurrentTime);
    XTestFakeKeyEvent(input, alt, False, CurrentTime);
    XSync(input, False);
    ASSERT_NE(pumpUntil(WM_SYSKEYUP), nullptr);
    ASSERT_EQ(numbersOf(WM_KEYDOWN, WM_SYSKEYUP),
              (std::vector<UINT>{WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN, WM_SYSKEYUP}));
    // Virtual key codes name the key, not the character, hence the capital for an unshifted a.
    EXPECT_EQ(received[0].wParam, WPARAM('A'));
    EXPECT_EQ(received[2].wParam, WPARAM(0x12));
    EXPECT_EQ(static_cast<std::uint32_t>(received[1].lParam) >> 30, 3u);  // previous state down, going up

    // Moved and resized from outside.
    received.clear();
    XMoveResizeWindow(input, static_cast<Window>(window), 20, 30, 300, 200);
    XSync(input, False);
    // The size is checked before the next pump, which may grow the list and move its entries. That
    // pump also accepts a WM_MOVE already recorded here.
    const MSG* size = pumpUntil(WM_SIZE);
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->lParam, MAKELPARAM(300, 200));
    const MSG* moved = pumpUntil(WM_MOVE);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->lParam, MAKELPARAM(20, 30));
    XCloseDisplay(input);

    // Paint comes once per invalidation; timers follow the injected clock.
    received.clear();
    InvalidateRect(window, nullptr, true);
    dispatchAll();
    // A second round would show a paint that kept coming back after being handled.
    dispatchAll();
    EXPECT_EQ(numbersOf(WM_PAINT, WM_PAINT).size(), 1u);
    received.clear();
    // Due at 100 ms: nothing at 99, one message at 100, a second at 200. The list is not cleared
    // in between, so the count of 2 covers both and must stay 2 after the kill.
    ASSERT_EQ(SetTimer(window, 5, 100, nullptr), 5u);
    clock.advanceMs(99);
    dispatchAll();
    EXPECT_TRUE(numbersOf(WM_TIMER, WM_TIMER).empty());
    clock.advanceMs(1);
    dispatchAll();
    clock.advanceMs(100);
    dispatchAll();
    ASSERT_EQ(numbersOf(WM_TIMER, WM_TIMER).size(), 2u);
    EXPECT_EQ(received.back().wParam, 5u);
    EXPECT_TRUE(KillTimer(window, 5));
    clock.advanceMs(1000);
    dispatchAll();
    EXPECT_EQ(numbersOf(WM_TIMER, WM_TIMER).size(), 2u);
    DestroyWindow(window);
  });
}

TEST_F(Windows, QueueQuitAndRegisteredMessages) {
  onGuiThread([] {
    const UINT quit = RegisterWindowMessage("134505AC-74D9-479B-8636-E3AF6EBDFE5B");
    EXPECT_GE(quit, 0xC000u);
    // Equal strings give equal numbers, which is how separate processes agree on a message.
    EXPECT_EQ(RegisterWindowMessage("134505AC-74D9-479B-8636-E3AF6EBDFE5B"), quit);
    EXPECT_NE(RegisterWindowMessage("WM_KST_SHARING_BORDER_TO_WIDGET"), quit);
    EXPECT_EQ(RegisterWindowMessage(""), 0u);

    EXPECT_TRUE(PostMessage(0, WM_APP + 3, 1, 2));
    // Posted before anything is read, yet the quit surfaces after the message already queued.
    PostQuitMessage(7);
    MSG m;
    ASSERT_TRUE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(m.message, WM_APP + 3u);
    EXPECT_FALSE(GetMessage(&m, 0, 0, 0));
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 7u);
    // With the quit consumed the queue is empty, so a zero wait times out.
    EXPECT_EQ(MsgWaitForMultipleObjects({}, 0), WAIT_TIMEOUT);

    // A stop event wakes the loop as input does.
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    std::thread([stop] {
      const std::uint64_t one = 1;
      EXPECT_EQ(::write(stop, &one, sizeof one), 8);
    }).join();
    // The -1 entry is passed over but keeps its place, so the stop event answers with index 1.
    const int fds[] = {-1, stop};
    EXPECT_EQ(MsgWaitForMultipleObjects(fds, INFINITE), 1u);
    EXPECT_TRUE(PostMessage(0, WM_APP + 4, 0, 0));
    // The result 2, the number of descriptors, means a message is waiting. The event was never
    // read and is still signalled, so this also shows that messages win over it.
    EXPECT_EQ(MsgWaitForMultipleObjects(fds, INFINITE), 2u);
    ::close(stop);
  });
}

}  // namespace
}  // namespace kst::platform
