// The ping protocol and the hooks against a foreign application on an Xvfb of the test's own:
// window changes clear the acknowledged state, only our own pong from the pinged client counts,
// and a target that cannot answer never holds capture back.
#include <gtest/gtest.h>
// Xlib after gtest: Xlib's None macro clashes with a gtest name.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <functional>
#include <future>
#include <thread>

#include "kstAppCapture/dll/HookDisplay.h"
#include "kstAppCapture/dll/KstAppCaptureDll.h"
#include "kstAppCapture/dll/SharedSection.h"
#include "tests/peers/X11Target.h"
#include "platform/window/Window.h"
#include "tests/peers/XvfbDisplay.h"

namespace kst::appcapture {
namespace {

using testing::X11Target;

// Runs the calling thread's loop (and with it the hook procedures) until the condition holds.
bool pumpUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 400; ++i) {
    platform::MSG message;
    while (platform::PeekMessage(&message, 0, 0, 0, platform::PM_REMOVE)) platform::DispatchMessage(&message);
    if (condition()) return true;
    platform::MsgWaitForMultipleObjects({}, 50);
  }
  return false;
}

// The server outlives the thread's own connection, which closes as the thread's storage ends.
kst::testing::XvfbDisplay& xvfb() {
  static kst::testing::XvfbDisplay display;
  return display;
}

class WindowHooks : public ::testing::Test {
 protected:
  // Made before the first case: a case's own changes to the environment (the display's name
  // among them) are undone when it ends.
  static void SetUpTestSuite() { xvfb(); }
  void SetUp() override {
    ASSERT_TRUE(xvfb().ready());
    shared_ = sharedData();
    ASSERT_NE(shared_, nullptr);
    other_ = XOpenDisplay(nullptr);
    ASSERT_NE(other_, nullptr);
  }
  void TearDown() override {
    dll_->removeHooks();
    if (other_) XCloseDisplay(other_);
  }

  std::unique_ptr<X11Target> start(const std::string& ping) {
    auto target = std::make_unique<X11Target>(std::vector<std::string>{
        "--class", "KstTarget", "--title", "target", "--colour", "3060C0", "--at", "40,40,200,120", "--ping", ping});
    EXPECT_NE(target->window(), 0u);
    return target;
  }
  void hook(const X11Target& target) {
    dll_->setGlobalHookMode(false);
    dll_->setAcknowledged(true);
    dll_->setTargetProcessId(target.pid());
    ASSERT_TRUE(dll_->installHooks());
  }
  // Another client moves the target.
  void moveFromOutside(unsigned long window, int x, int y) {
    XMoveWindow(other_, window, x, y);
    XSync(other_, False);
  }
  bool echoed(std::uint32_t stamp) {
    return pumpUntil([&] { return shared_->echoedPingStamp == stamp; });
  }

  HookSharedData* shared_ = nullptr;
  Display* other_ = nullptr;
  IKstAppCaptureDll* dll_ = getKStAppCaptureHandle();
};

TEST_F(WindowHooks, MoveNeedsAFreshEchoAndASecondQuery) {
  auto target = start("answer");
  hook(*target);
  ASSERT_TRUE(dll_->postPing(target->window()));
  const auto stamp = static_cast<std::uint32_t>(std::stoul(target->readUntil("pong ")));
  ASSERT_TRUE(echoed(stamp));
  EXPECT_TRUE(dll_->isPingAcknowledged());

  moveFromOutside(target->window(), 90, 70);
  ASSERT_TRUE(pumpUntil([&] { return shared_->pingAcknowledged == 0; }));
  target->command("hold");
  ASSERT_TRUE(dll_->postPing(target->window()));
  const auto next = static_cast<std::uint32_t>(std::stoul(target->readUntil("ping ")));
  // Sent within the first ping's millisecond, the second still needs its own echo.
  EXPECT_NE(next, stamp);
  EXPECT_FALSE(dll_->isPingAcknowledged());  // no echo yet
  target->command("release");
  ASSERT_TRUE(echoed(next));
  EXPECT_FALSE(dll_->isPingAcknowledged());  // the first matching echo re-arms only
  EXPECT_TRUE(dll_->isPingAcknowledged());
}

// The question itself reads what the server has sent: a change made just before it counts even
// though the thread's loop has not run since.
TEST_F(WindowHooks, ChangeJustBeforeTheQuestionCountsWithoutTheLoop) {
  auto target = start("answer");
  hook(*target);
  ASSERT_TRUE(dll_->postPing(target->window()));
  const auto stamp = static_cast<std::uint32_t>(std::stoul(target->readUntil("pong ")));
  ASSERT_TRUE(echoed(stamp));
  // Word of an earlier test's target, whose ids this one took over, may still come first.
  ASSERT_TRUE(pumpUntil([&] { return dll_->isPingAcknowledged(); }));
  moveFromOutside(target->window(), 90, 70);
  EXPECT_FALSE(dll_->isPingAcknowledged());
}

TEST_F(WindowHooks, TwoChangesThenOneEcho) {
  auto target = start("answer");
  hook(*target);
  moveFromOutside(target->window(), 60, 60);
  target->command("resize 150 90");  // a change by the application itself
  // The pong is read after both changes: the server ordered them before it.
  ASSERT_TRUE(dll_->postPing(target->window()));
  const auto stamp = static_cast<std::uint32_t>(std::stoul(target->readUntil("pong ")));
  ASSERT_TRUE(echoed(stamp));
  EXPECT_EQ(shared_->pingAcknowledged, 0);
  EXPECT_FALSE(dll_->isPingAcknowledged());
  EXPECT_TRUE(dll_->isPingAcknowledged());
}

TEST_F(WindowHooks, NewWindowOfTheTargetIsHookedWhenItShows) {
  auto target = start("answer");
  hook(*target);
  const auto lines = target->command("window KstTarget second 300 40 80 80");
  ASSERT_EQ(lines.size(), 1u);
  const unsigned long second = std::stoul(lines[0].substr(7), nullptr, 16);
  ASSERT_TRUE(pumpUntil([&] { return shared_->pingAcknowledged == 0; }));  // its mapping counted
  dll_->setAcknowledged(true);
  moveFromOutside(second, 320, 60);
  EXPECT_TRUE(pumpUntil([&] { return shared_->pingAcknowledged == 0; }));
}

TEST_F(WindowHooks, TargetWithoutPingNeverHoldsCaptureBack) {
  auto target = start("none");
  hook(*target);
  moveFromOutside(target->window(), 70, 50);
  ASSERT_TRUE(pumpUntil([&] { return shared_->pingAcknowledged == 0; }));
  EXPECT_FALSE(dll_->postPing(target->window()));
  EXPECT_EQ(shared_->echoedPingStamp, 0u);
  EXPECT_TRUE(dll_->isPingAcknowledged());
}

// xterm itself: its window's protocols leave the ping out.
TEST_F(WindowHooks, XtermNeverHoldsCaptureBack) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("xterm", "xterm", "-geometry", "40x10+10+10", "-e", "cat", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  platform::HWND window = 0;
  const bool shown = pumpUntil([&] {
    platform::EnumWindows([&](platform::HWND w) {
      platform::DWORD owner = 0;
      platform::GetWindowThreadProcessId(w, &owner);
      if (owner == static_cast<platform::DWORD>(pid) && platform::IsWindowVisible(w)) window = w;
      return window == 0;
    });
    return window != 0;
  });
  if (shown) {
    dll_->setGlobalHookMode(false);
    dll_->setTargetProcessId(static_cast<std::uint32_t>(pid));
    dll_->setAcknowledged(false);
    EXPECT_TRUE(dll_->installHooks());
    EXPECT_FALSE(dll_->postPing(window));
    EXPECT_TRUE(dll_->isPingAcknowledged());
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(shown);
}

TEST_F(WindowHooks, SilentTargetStaysUnacknowledged) {
  auto target = start("ignore");
  hook(*target);
  ASSERT_TRUE(dll_->postPing(target->window()));
  target->readUntil("ping ");
  moveFromOutside(target->window(), 80, 80);  // read after anything the target could have sent
  ASSERT_TRUE(pumpUntil([&] { return shared_->pingAcknowledged == 0; }));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(dll_->isPingAcknowledged());
}

// A pong names its window and stamp itself: one from another client, or with another stamp,
// must not pass for the target's answer.
TEST_F(WindowHooks, ForeignOrStalePongsAreIgnored) {
  auto target = start("answer");
  hook(*target);
  target->command("hold");
  ASSERT_TRUE(dll_->postPing(target->window()));
  const auto stamp = static_cast<std::uint32_t>(std::stoul(target->readUntil("ping ")));
  const Window root = DefaultRootWindow(other_);
  const Window foreign = XCreateSimpleWindow(other_, root, 0, 0, 10, 10, 0, 0, 0);
  auto forge = [&](Window from, std::uint32_t value) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = root;
    e.xclient.message_type = XInternAtom(other_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(other_, "_NET_WM_PING", False));
    e.xclient.data.l[1] = static_cast<long>(value);
    e.xclient.data.l[2] = static_cast<long>(from);
    XSendEvent(other_, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
  };
  forge(foreign, stamp);
  forge(target->window(), stamp + 1);
  moveFromOutside(target->window(), 100, 90);  // a marker read after both
  ASSERT_TRUE(pumpUntil([&] { return shared_->pingAcknowledged == 0; }));
  EXPECT_NE(shared_->echoedPingStamp, stamp);
  EXPECT_NE(shared_->echoedPingStamp, stamp + 1);
  target->command("release");
  EXPECT_TRUE(echoed(stamp));
}

// A store application: its window sits in a frame window of the frame host's process. The hooks
// follow the frame host, and only the frame's changes count.
TEST_F(WindowHooks, StoreApplicationIsHookedThroughItsFrame) {
  X11Target host({"--class", "ApplicationFrameWindow", "--title", "frame", "--colour", "808080", "--at",
                  "40,40,200,120"});
  ASSERT_NE(host.window(), 0u);
  // The application's own window (this process) inside the host's frame.
  auto makeWindow = [&](Window parent, const char* className) {
    const Window w = XCreateSimpleWindow(other_, parent, 0, 0, 50, 40, 0, 0, 0);
    XClassHint hint{const_cast<char*>(className), const_cast<char*>(className)};
    XSetClassHint(other_, w, &hint);
    XMapWindow(other_, w);
    XSync(other_, False);
    return w;
  };
  const Window core = makeWindow(host.window(), "Windows.UI.Core.CoreWindow");
  dll_->setGlobalHookMode(false);
  dll_->setWin10Flag(true);
  dll_->setFrameWindow(0);
  dll_->setTargetProcessId(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(dll_->installHooks());
  const auto hostPid = static_cast<std::uint32_t>(host.pid());
  EXPECT_EQ(shared_->targetPids[0], hostPid);
  EXPECT_EQ(shared_->frameWindow, host.window());

  const auto lines = host.command("window KstTarget other 300 40 80 80");
  ASSERT_EQ(lines.size(), 1u);
  const unsigned long other = std::stoul(lines[0].substr(7), nullptr, 16);
  ASSERT_TRUE(pumpUntil([&] { return hookDisplay().selects(other, HookOwner::app); }));
  dll_->setAcknowledged(true);
  moveFromOutside(other, 320, 60);
  hookDisplay().catchUp();
  EXPECT_EQ(shared_->pingAcknowledged, 1);  // another window of the frame host
  moveFromOutside(host.window(), 90, 70);
  EXPECT_TRUE(pumpUntil([&] { return shared_->pingAcknowledged == 0; }));
  dll_->removeHooks();

  // The application's window on its own at the top: the frame host is found by its class.
  XDestroyWindow(other_, core);
  makeWindow(DefaultRootWindow(other_), "Windows.UI.Core.CoreWindow");
  dll_->setFrameWindow(0);
  dll_->setTargetProcessId(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(dll_->installHooks());
  EXPECT_EQ(shared_->targetPids[0], hostPid);
  dll_->setWin10Flag(false);
}

TEST_F(WindowHooks, FailedInstallLeavesNothingAndTheNextHooksAgain) {
  // The library keeps its connection once open; ctest runs each test in a process of its own.
  if (hookDisplay().isOpen()) GTEST_SKIP() << "the library's connection is open already";
  auto target = start("answer");
  dll_->setGlobalHookMode(false);
  dll_->setTargetProcessId(target->pid());
  const std::string display = std::getenv("DISPLAY");
  ::setenv("DISPLAY", ":65000", 1);  // no server there
  EXPECT_FALSE(dll_->installHooks());
  ::setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(dll_->installHooks());
  dll_->setAcknowledged(true);
  moveFromOutside(target->window(), 90, 90);
  EXPECT_TRUE(pumpUntil([&] { return shared_->pingAcknowledged == 0; }));
}

// The plug-in's presenter widget as far as dragging goes: its caption is all of it.
platform::LRESULT widgetProcedure(platform::HWND window, platform::UINT message, platform::WPARAM wParam,
                                  platform::LPARAM lParam) {
  if (message == platform::WM_NCHITTEST) return platform::HTCAPTION;
  if (message == platform::WM_DESTROY) platform::PostQuitMessage(0);
  return platform::DefWindowProc(window, message, wParam, lParam);
}

class WidgetOnItsThread {
 public:
  WidgetOnItsThread() {
    platform::WNDCLASS c;
    c.lpfnWndProc = widgetProcedure;
    c.lpszClassName = "KSTPresenterWidget";
    platform::RegisterClass(c);
    std::promise<platform::HWND> created;
    thread_ = std::thread([&] {
      created.set_value(platform::CreateWindowEx(0, "KSTPresenterWidget", "KSTPresenterWidget",
                                                 platform::WS_POPUP | platform::WS_VISIBLE, 300, 200, 120, 60, 0,
                                                 nullptr));
      platform::MSG m;
      while (platform::GetMessage(&m, 0, 0, 0)) platform::DispatchMessage(&m);
    });
    window_ = created.get_future().get();
  }
  ~WidgetOnItsThread() {
    platform::PostMessage(window_, platform::WM_CLOSE, 0, 0);
    thread_.join();
  }
  platform::HWND window() const { return window_; }

 private:
  platform::HWND window_ = 0;
  std::thread thread_;
};

TEST_F(WindowHooks, WidgetDragThroughTheMoveLoopIsEnterMovingExit) {
  WidgetOnItsThread widget;
  ASSERT_NE(widget.window(), 0u);
  IKstCapturePresenterWidget* hook = getKstCapturePresenterWidgetHandle();
  ASSERT_TRUE(hook->installHook(widget.window()));
  EXPECT_FALSE(hook->installHook(widget.window()));  // one widget at a time
  const std::int64_t before = 1;
  EXPECT_FALSE(hook->shouldSkipFrame(&before));
  auto pointer = [&](int x, int y) {
    XTestFakeMotionEvent(other_, -1, x, y, CurrentTime);
    XSync(other_, False);
  };
  auto button = [&](bool press) {
    XTestFakeButtonEvent(other_, 1, press, CurrentTime);
    XSync(other_, False);
  };

  pointer(330, 220);
  button(true);
  ASSERT_TRUE(pumpUntil([&] { return shared_->widgetMoving == 1; }));  // entered
  EXPECT_EQ(shared_->widgetMoveEnd, 0);
  pointer(400, 260);
  ASSERT_TRUE(pumpUntil([&] {
    platform::RECT r;
    return platform::GetWindowRect(widget.window(), &r) && r.left == 370;
  }));
  EXPECT_EQ(shared_->widgetMoving, 1);  // still moving while it follows the pointer
  const std::int64_t during = 1LL << 62;
  EXPECT_TRUE(hook->shouldSkipFrame(&during));
  button(false);
  ASSERT_TRUE(pumpUntil([&] { return shared_->widgetMoving == 0; }));  // exited
  const std::int64_t end = shared_->widgetMoveEnd;
  ASSERT_NE(end, 0);
  EXPECT_TRUE(hook->shouldSkipFrame(&end));
  const std::int64_t later = end + 1;
  EXPECT_FALSE(hook->shouldSkipFrame(&later));

  // Moved by someone else, outside a loop: a loop that began and ended at once.
  XMoveWindow(other_, widget.window(), 50, 50);
  XSync(other_, False);
  ASSERT_TRUE(pumpUntil([&] { return shared_->widgetMoveEnd > end; }));
  EXPECT_EQ(shared_->widgetMoving, 0);
  EXPECT_TRUE(hook->removeHook());
  EXPECT_TRUE(hook->removeHook());
}

// Only entries 0 and 1 exist: another index must not reach past the shared record.
TEST(KstWindowHook, IndexOutsideTheTwoEntriesIsRefused) {
  ::setenv("DISPLAY", (":index-" + std::to_string(::getpid())).c_str(), 1);  // a record of its own
  IKstCaptureKstWindow* hook = getKstWindowCaptureHookInstance();
  const std::int64_t t = 0;
  for (int index : {-1, 2, 1000}) {
    EXPECT_FALSE(hook->installHook(0x1234, index)) << index;
    EXPECT_FALSE(hook->shouldSkipFrame(&t, index)) << index;
  }
}

TEST(TargetProcessList, KeepsTheMainPidAndAtMostNineOthers) {
  ::setenv("DISPLAY", (":pids-" + std::to_string(::getpid())).c_str(), 1);  // a record of its own
  IKstAppCaptureDll* dll = getKStAppCaptureHandle();
  HookSharedData* shared = sharedData();
  ASSERT_NE(shared, nullptr);
  const std::uint32_t extra[12] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
  dll->setTargetProcessList(7, extra, 12);
  EXPECT_EQ(shared->targetPidCount, 10u);
  const std::uint32_t expected[10] = {7, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(shared->targetPids[i], expected[i]) << i;
  dll->setTargetProcessList(5, extra, 0);
  EXPECT_EQ(shared->targetPidCount, 1u);
  EXPECT_EQ(shared->targetPids[0], 5u);
}

}  // namespace
}  // namespace kst::appcapture
