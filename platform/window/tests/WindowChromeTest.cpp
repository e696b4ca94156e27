// Window chrome on a real X server driven by XTest: the move/size loop, click-through, shapes,
// topmost windows, cursors, capture and opacity.
#include <gtest/gtest.h>
// Xlib's macros clash with gtest's names; gtest comes first.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/SoftwareDC.h"
#include "platform/window/Window.h"
#include "platform/window/tests/GuiThread.h"
#include "tests/peers/XvfbDisplay.h"

extern char** environ;

namespace kst::platform {
namespace {

std::vector<UINT> seen;  // messages of the chrome procedure, on the GUI thread only
RECT finalRect;
int clampX = 1 << 20;
LRESULT hitAnswer = HTCLIENT;

LRESULT chrome(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  seen.push_back(message);
  switch (message) {
    case WM_NCHITTEST: return hitAnswer;
    case WM_WINDOWPOSCHANGING: {
      auto* position = reinterpret_cast<WINDOWPOS*>(lParam);
      position->x = std::min(position->x, clampX);
      return 0;
    }
    case WM_EXITSIZEMOVE: GetWindowRect(window, &finalRect); return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProc(window, message, wParam, lParam);
  }
}

int labelPresses = 0;

// A label that lets the pointer through to its parent.
LRESULT label(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCHITTEST) return HTTRANSPARENT;
  if (message == WM_LBUTTONDOWN) ++labelPresses;
  return DefWindowProc(window, message, wParam, lParam);
}

std::vector<POINT> heardMoves;  // where the captor heard the pointer, on the GUI thread only
int captorUps = 0;
bool keepCapture = false;

// Holds the pointer from its press to its release, as a drag does, or beyond it when asked.
LRESULT captor(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_LBUTTONDOWN: SetCapture(window); return 0;
    case WM_LBUTTONUP:
      ++captorUps;
      if (!keepCapture) ReleaseCapture();
      return 0;
    case WM_MOUSEMOVE: {
      const auto at = static_cast<LPARAM>(GetMessagePos());
      heardMoves.push_back({GET_X_LPARAM(at), GET_Y_LPARAM(at)});
      return 0;
    }
    default: return DefWindowProc(window, message, wParam, lParam);
  }
}

bool heardMoveAt(int x, int y) {
  return std::any_of(heardMoves.begin(), heardMoves.end(), [&](POINT p) { return p.x == x && p.y == y; });
}

void dispatchAll() {
  MSG m;
  while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

bool seenMessage(UINT message) {
  return std::find(seen.begin(), seen.end(), message) != seen.end();
}

// Dispatches until the condition holds; the server answers in its own time, so this is
// bounded, not timed.
template <class Condition>
bool pumpUntil(Condition condition) {
  for (int i = 0; i < 1000; ++i) {
    dispatchAll();
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A second client: XTest input, images and windows of "another program".
class Client {
 public:
  Client() : display_(XOpenDisplay(nullptr)) {}
  ~Client() {
    if (display_) XCloseDisplay(display_);
  }
  Display* display() { return display_; }
  void moveTo(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  void button(bool press) {
    XTestFakeButtonEvent(display_, 1, press, CurrentTime);
    XSync(display_, False);
  }
  void click(int x, int y) {
    moveTo(x, y);
    button(true);
    button(false);
  }
  std::uint32_t screenPixel(int x, int y) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    const auto p = image ? static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF : 0;
    if (image) XDestroyImage(image);
    return p;
  }

 private:
  Display* display_;
};

// Another process watching a window property: xprop -spy prints the property on every change.
class PropertyWatcher {
 public:
  PropertyWatcher(HWND window, const char* property) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const std::string id = std::to_string(window);
    // Line-buffered, or the lines would wait in xprop's buffer.
    std::vector<std::string> args = {"stdbuf", "-oL", "xprop", "-id", id, "-spy", property};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "stdbuf", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~PropertyWatcher() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // The next line, or "" after 10 s.
  std::string nextLine() {
    std::string line;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return "";
      char c;
      if (::read(fd_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line += c;
    }
  }

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
};

// A "Chrome" window at (100, 100), 100 x 80, whose own thread runs its messages until it closes.
class WindowOnItsThread {
 public:
  WindowOnItsThread() {
    std::promise<HWND> created;
    thread_ = std::thread([&] {
      const HWND window = CreateWindowEx(0, "Chrome", "", WS_POPUP | WS_VISIBLE, 100, 100, 100, 80, 0, nullptr);
      created.set_value(window);
      MSG m;
      while (GetMessage(&m, 0, 0, 0)) DispatchMessage(&m);
    });
    window_ = created.get_future().get();
  }
  ~WindowOnItsThread() { close(); }
  HWND window() const { return window_; }
  void close() {
    if (!thread_.joinable()) return;
    PostMessage(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }

 private:
  HWND window_ = 0;
  std::thread thread_;
};

class Chrome : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ready());
    seen.clear();
    clampX = 1 << 20;
    hitAnswer = HTCLIENT;
    WNDCLASS c;
    c.lpfnWndProc = chrome;
    c.lpszClassName = "Chrome";
    RegisterClass(c);
  }
  void TearDown() override { UnregisterClass("Chrome"); }
  testing::XvfbDisplay xvfb_;
};

TEST_F(Chrome, CaptionDragMovesByThePointersTravelWithinTheClamp) {
  hitAnswer = HTCAPTION;
  clampX = 220;
  WindowOnItsThread gui;
  const HWND window = gui.window();
  ASSERT_NE(window, 0u);
  {
    Client client;
    XInternAtom(client.display(), "_KST_SIZE_MOVE", False);  // xprop only follows a property whose atom exists
    PropertyWatcher watcher(window, "_KST_SIZE_MOVE");
    EXPECT_NE(watcher.nextLine().find("not found"), std::string::npos);
    client.moveTo(150, 140);
    client.button(true);
    EXPECT_NE(watcher.nextLine().find("= 1"), std::string::npos);  // set by the loop's start
    client.moveTo(200, 170);
    client.moveTo(300, 200);
    client.button(false);
    const std::string ended = watcher.nextLine();
    EXPECT_NE(ended.find("not found"), std::string::npos) << ended;  // deleted at its end
  }
  gui.close();
  // x followed the pointer's 150 pixels only up to the clamp; y its 60.
  EXPECT_EQ(finalRect, (RECT{220, 160, 320, 240}));
  const auto at = [](UINT m) { return std::find(seen.begin(), seen.end(), m) - seen.begin(); };
  ASSERT_TRUE(seenMessage(WM_NCLBUTTONDOWN));
  ASSERT_TRUE(seenMessage(WM_ENTERSIZEMOVE));
  ASSERT_TRUE(seenMessage(WM_EXITSIZEMOVE));
  EXPECT_LT(at(WM_NCLBUTTONDOWN), at(WM_ENTERSIZEMOVE));
  EXPECT_LT(at(WM_ENTERSIZEMOVE), at(WM_MOVING));
  EXPECT_LT(at(WM_MOVING), at(WM_WINDOWPOSCHANGING));
  EXPECT_LT(at(WM_WINDOWPOSCHANGING), at(WM_EXITSIZEMOVE));
  EXPECT_FALSE(seenMessage(WM_LBUTTONDOWN));  // the press belonged to the loop
  EXPECT_FALSE(seenMessage(WM_LBUTTONUP));
}

TEST_F(Chrome, BorderDragSizes) {
  hitAnswer = HTBOTTOMRIGHT;
  WindowOnItsThread gui;
  const HWND window = gui.window();
  ASSERT_NE(window, 0u);
  {
    Client client;
    client.moveTo(195, 175);
    client.button(true);
    client.moveTo(235, 155);
    client.button(false);
  }
  // Wait until the loop ended: the property is gone and the window has its new size.
  onGuiThread([&] {
    RECT r{};
    for (int i = 0; i < 1000; ++i) {
      GetWindowRect(window, &r);
      if (r.right - r.left == 140 && !IsWindowInSizeMove(window)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(r, (RECT{100, 100, 240, 160}));
  });
  gui.close();
  EXPECT_TRUE(seenMessage(WM_SIZING));
}

TEST_F(Chrome, ClicksPassThroughEmptyInputShapesAndTransparentChildren) {
  onGuiThread([] {
    const HWND lower = CreateWindowEx(0, "Chrome", "lower", WS_POPUP | WS_VISIBLE, 400, 100, 100, 100, 0, nullptr);
    const HWND upper = CreateWindowEx(WS_EX_LAYERED | WS_EX_TRANSPARENT, "Chrome", "upper", WS_POPUP | WS_VISIBLE, 420,
                                      120, 50, 50, 0, nullptr);
    ASSERT_TRUE(lower && upper);
    std::vector<HWND> pressed;
    auto pumpPresses = [&] {
      for (int i = 0; i < 1000 && pressed.empty(); ++i) {
        MSG m;
        while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
          if (m.message == WM_LBUTTONDOWN) pressed.push_back(m.hwnd);
          DispatchMessage(&m);
        }
        if (pressed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return !pressed.empty();
    };
    Client client;
    client.click(440, 140);
    ASSERT_TRUE(pumpPresses());
    EXPECT_EQ(pressed, std::vector<HWND>{lower});
    // Without the styles the upper window takes its clicks again.
    pressed.clear();
    SetWindowLongPtr(upper, GWL_EXSTYLE, 0);
    client.click(440, 140);
    ASSERT_TRUE(pumpPresses());
    EXPECT_EQ(pressed, std::vector<HWND>{upper});
    DestroyWindow(upper);

    // A child answering HTTRANSPARENT passes the click to its parent, in the parent's terms.
    WNDCLASS c;
    c.lpfnWndProc = label;
    c.lpszClassName = "Label";
    RegisterClass(c);
    labelPresses = 0;
    const HWND child = CreateWindowEx(0, "Label", "", WS_CHILD | WS_VISIBLE, 10, 10, 40, 40, lower, nullptr);
    ASSERT_NE(child, 0u);
    pressed.clear();
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    client.click(425, 125);
    ASSERT_TRUE(pumpPresses());
    EXPECT_EQ(pressed, std::vector<HWND>{lower});
    EXPECT_EQ(labelPresses, 0);
    DestroyWindow(lower);
    UnregisterClass("Label");
  });
}

TEST_F(Chrome, RoundedRegionLeavesTheCornersToTheWindowBeneath) {
  onGuiThread([] {
    const HWND window = CreateWindowEx(0, "Chrome", "round", WS_POPUP, 600, 100, 60, 40, 0, nullptr);
    ASSERT_NE(window, 0u);
    EXPECT_EQ(SetWindowRgn(window, CreateRoundRectRgn(0, 0, 60, 40, 6, 6), false), 1);
    ShowWindow(window, SW_SHOWNOACTIVATE);
    SoftwareDC dc(60, 40);
    dc.fillRect({0, 0, 60, 40}, RGB(0xF0, 0xE0, 0x10));
    ASSERT_TRUE(dc.present(window, 0, 0));
    Client client;
    const std::uint32_t root = testing::XvfbDisplay::kRootColour, ours = 0xF0E010;
    EXPECT_EQ(client.screenPixel(600, 100), root);
    EXPECT_EQ(client.screenPixel(659, 100), root);
    EXPECT_EQ(client.screenPixel(600, 139), root);
    EXPECT_EQ(client.screenPixel(659, 139), root);
    EXPECT_EQ(client.screenPixel(603, 100), ours);  // the straight edges stay
    EXPECT_EQ(client.screenPixel(600, 103), ours);
    EXPECT_EQ(client.screenPixel(630, 120), ours);
    // Back to the rectangle.
    EXPECT_EQ(SetWindowRgn(window, nullptr, false), 1);
    ASSERT_TRUE(dc.present(window, 0, 0));
    EXPECT_EQ(client.screenPixel(600, 100), ours);
    DestroyWindow(window);
  });
}

TEST_F(Chrome, TopmostWindowShowsWithoutActivationAndComesBackAboveACoveringWindow) {
  onGuiThread([] {
    const HWND topmost =
        CreateWindowEx(WS_EX_TOPMOST | WS_EX_NOACTIVATE, "Chrome", "top", WS_POPUP | WS_VISIBLE, 100, 300, 50, 50, 0, nullptr);
    ASSERT_NE(topmost, 0u);
    dispatchAll();
    Client client;
    Display* d = client.display();
    XSetWindowAttributes a{};
    a.override_redirect = True;
    const Window other = XCreateWindow(d, DefaultRootWindow(d), 80, 280, 100, 100, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect, &a);
    XMapRaised(d, other);
    XSync(d, False);
    auto aboveOther = [&] {
      Window root, parent, *children = nullptr;
      unsigned n = 0;
      XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
      int mine = -1, theirs = -1;
      for (unsigned i = 0; i < n; ++i) {
        if (children[i] == topmost) mine = static_cast<int>(i);
        if (children[i] == other) theirs = static_cast<int>(i);
      }
      if (children) XFree(children);
      return mine > theirs;
    };
    EXPECT_TRUE(pumpUntil(aboveOther));
    // Window managers are told to keep it above and not to give it the focus.
    XWMHints* hints = XGetWMHints(d, topmost);
    ASSERT_NE(hints, nullptr);
    EXPECT_TRUE(hints->flags & InputHint);
    EXPECT_FALSE(hints->input);
    XFree(hints);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, topmost, XInternAtom(d, "_NET_WM_STATE", False), 0, 4, False, XA_ATOM, &type, &format, &n,
                       &after, &data);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*reinterpret_cast<Atom*>(data), XInternAtom(d, "_NET_WM_STATE_ABOVE", False));
    XFree(data);
    EXPECT_EQ(GetForegroundWindow(), 0u);
    XDestroyWindow(d, other);
    XSync(d, False);
    DestroyWindow(topmost);
  });
}

TEST_F(Chrome, CursorsCaptureAndOpacity) {
  onGuiThread([] {
    const HCURSOR hand = LoadCursor(IDC_HAND);
    EXPECT_NE(hand, 0u);
    EXPECT_EQ(LoadCursor(IDC_HAND), hand);
    EXPECT_EQ(LoadCursor(1), 0u);

    const HWND window =
        CreateWindowEx(WS_EX_LAYERED, "Chrome", "cursor", WS_POPUP | WS_VISIBLE, 700, 300, 60, 60, 0, nullptr);
    ASSERT_NE(window, 0u);
    Client client;
    int major = 0, minor = 0;
    ASSERT_TRUE(XFixesQueryVersion(client.display(), &major, &minor));
    auto shownName = [&] {
      XFixesCursorImage* image = XFixesGetCursorImage(client.display());
      std::string name = image && image->name ? image->name : "";
      if (image) XFree(image);
      return name;
    };
    // The default procedure shows the arrow; a procedure's SetCursor during WM_SETCURSOR wins.
    client.moveTo(720, 320);
    ASSERT_TRUE(pumpUntil([] { return seenMessage(WM_SETCURSOR); }));
    // Requests of two connections reach the server in their own order: asked until shown.
    EXPECT_TRUE(pumpUntil([&] { return shownName() == "left_ptr"; }));
    SetCursor(hand);
    EXPECT_TRUE(pumpUntil([&] { return shownName() == "hand2"; }));

    // Captured, the window hears the pointer outside it.
    EXPECT_EQ(SetCapture(window), 0u);
    EXPECT_EQ(GetCapture(), window);
    seen.clear();
    client.moveTo(10, 10);
    EXPECT_TRUE(pumpUntil([] { return seenMessage(WM_MOUSEMOVE); }));
    EXPECT_FALSE(seenMessage(WM_NCHITTEST));
    EXPECT_TRUE(ReleaseCapture());
    EXPECT_TRUE(seenMessage(WM_CAPTURECHANGED));
    EXPECT_EQ(GetCapture(), 0u);

    EXPECT_TRUE(SetLayeredWindowAttributes(window, 0, 128, LWA_ALPHA));
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(client.display(), window, XInternAtom(client.display(), "_NET_WM_WINDOW_OPACITY", False), 0, 1,
                       False, XA_CARDINAL, &type, &format, &n, &after, &data);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data)), 0x80808080u);
    XFree(data);
    DestroyWindow(window);
  });
}

TEST_F(Chrome, ACaptureTakenLateLeavesTheNextPressItsPointer) {
  onGuiThread([] {
    WNDCLASS c;
    c.lpfnWndProc = captor;
    c.lpszClassName = "Captor";
    RegisterClass(c);
    heardMoves.clear();
    captorUps = 0;
    keepCapture = false;
    const HWND window = CreateWindowEx(0, "Captor", "", WS_POPUP | WS_VISIBLE, 100, 300, 60, 60, 0, nullptr);
    ASSERT_NE(window, 0u);
    Client client;
    client.moveTo(120, 320);
    ASSERT_TRUE(pumpUntil([] { return heardMoveAt(120, 320); }));
    // A click and the next press reach the server before this thread has looked at the click.
    client.button(true);
    client.button(false);
    client.button(true);
    MSG m;
    for (int i = 0; i < 1000 && captorUps == 0; ++i) {
      if (PeekMessage(&m, 0, 0, 0, PM_REMOVE))
        DispatchMessage(&m);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(captorUps, 1);
    // The click's capture came and went; the second press still holds the pointer for the window.
    client.moveTo(10, 10);
    EXPECT_TRUE(pumpUntil([] { return heardMoveAt(10, 10); }));
    client.button(false);
    ASSERT_TRUE(pumpUntil([] { return captorUps == 2; }));
    EXPECT_EQ(GetCapture(), 0u);
    // Released, the window no longer hears the pointer outside it.
    client.moveTo(12, 12);
    client.moveTo(130, 330);
    ASSERT_TRUE(pumpUntil([] { return heardMoveAt(130, 330); }));
    EXPECT_FALSE(heardMoveAt(12, 12));
    // A capture kept past its press's release holds the pointer by a grab of its own.
    keepCapture = true;
    client.button(true);
    client.button(false);
    ASSERT_TRUE(pumpUntil([] { return captorUps == 3; }));
    EXPECT_EQ(GetCapture(), window);
    client.moveTo(14, 14);
    EXPECT_TRUE(pumpUntil([] { return heardMoveAt(14, 14); }));
    EXPECT_TRUE(ReleaseCapture());
    DestroyWindow(window);
    UnregisterClass("Captor");
  });
}

TEST_F(Chrome, LeavingTheWindowIsReportedOncePerTracking) {
  onGuiThread([] {
    const HWND window = CreateWindowEx(0, "Chrome", "", WS_POPUP | WS_VISIBLE, 100, 300, 60, 60, 0, nullptr);
    ASSERT_NE(window, 0u);
    auto leaves = [] { return std::count(seen.begin(), seen.end(), WM_MOUSELEAVE); };
    Client client;
    client.moveTo(120, 320);
    ASSERT_TRUE(pumpUntil([] { return seenMessage(WM_MOUSEMOVE); }));
    TRACKMOUSEEVENT track;
    track.dwFlags = TME_LEAVE;
    track.hwndTrack = window;
    ASSERT_TRUE(TrackMouseEvent(&track));
    client.moveTo(10, 10);
    EXPECT_TRUE(pumpUntil([&] { return leaves() == 1; }));
    // Untracked, the next leave says nothing.
    seen.clear();
    client.moveTo(120, 320);
    ASSERT_TRUE(pumpUntil([] { return seenMessage(WM_MOUSEMOVE); }));
    client.moveTo(10, 10);
    client.moveTo(130, 330);
    ASSERT_TRUE(pumpUntil([] { return std::count(seen.begin(), seen.end(), WM_MOUSEMOVE) >= 2; }));
    EXPECT_EQ(leaves(), 0);
    // Asked while the pointer is elsewhere, the answer comes at once.
    client.moveTo(10, 10);
    dispatchAll();
    ASSERT_TRUE(TrackMouseEvent(&track));
    EXPECT_TRUE(pumpUntil([&] { return leaves() == 1; }));
    DestroyWindow(window);
  });
}

TEST_F(Chrome, ChildWindowsAncestorsAndRedraw) {
  onGuiThread([] {
    const HWND top = CreateWindowEx(0, "Chrome", "", WS_POPUP, 0, 0, 100, 100, 0, nullptr);
    const HWND child = CreateWindowEx(0, "Chrome", "", WS_CHILD, 0, 0, 50, 50, top, nullptr);
    const HWND grandchild = CreateWindowEx(0, "Chrome", "", WS_CHILD, 0, 0, 10, 10, child, nullptr);
    ASSERT_TRUE(top && child && grandchild);
    std::vector<HWND> found;
    EXPECT_TRUE(EnumChildWindows(top, [&](HWND w) {
      found.push_back(w);
      return true;
    }));
    EXPECT_EQ(found, (std::vector<HWND>{child, grandchild}));
    EXPECT_EQ(GetAncestor(grandchild, GA_PARENT), child);
    EXPECT_EQ(GetAncestor(grandchild, GA_ROOT), top);
    EXPECT_EQ(GetAncestor(top, GA_ROOTOWNER), top);
    EXPECT_EQ(GetAncestor(top, GA_PARENT), 0u);

    dispatchAll();
    seen.clear();
    EXPECT_TRUE(RedrawWindow(top, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW));
    EXPECT_TRUE(seenMessage(WM_PAINT));  // painted before returning
    DestroyWindow(top);
  });
}

TEST_F(Chrome, CaptionPressOfAWindowDestroyedBeforeItsLoopLeavesNoTrace) {
  onGuiThread([] {
    hitAnswer = HTCAPTION;
    const HWND first = CreateWindowEx(0, "Chrome", "", WS_POPUP | WS_VISIBLE, 100, 100, 60, 60, 0, nullptr);
    const HWND second = CreateWindowEx(0, "Chrome", "", WS_POPUP | WS_VISIBLE, 300, 100, 60, 60, 0, nullptr);
    ASSERT_TRUE(first && second);
    Client client;
    client.click(120, 120);
    MSG m;
    bool queued = false;  // looked for without dispatching anything
    for (int i = 0; i < 1000 && !queued; ++i) {
      queued = PeekMessage(&m, first, WM_NCLBUTTONDOWN, WM_NCLBUTTONDOWN, PM_NOREMOVE);
      if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(queued);
    DestroyWindow(first);
    dispatchAll();
    seen.clear();
    // The next caption press starts its own loop.
    client.click(320, 120);
    EXPECT_TRUE(pumpUntil([] { return seenMessage(WM_EXITSIZEMOVE); }));
    EXPECT_FALSE(seenMessage(WM_LBUTTONDOWN));
    DestroyWindow(second);
  });
}

}  // namespace
}  // namespace kst::platform
