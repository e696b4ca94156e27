// The picker against fixture clients and RandR monitors on an Xvfb of each test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "tests/peers/X11Target.h"
#include "platform/fake/FakeClock.h"
#include "talk/tests/LogCapture.h"
#include "tests/peers/WindowManager.h"
#include "tests/peers/XvfbDisplay.h"
#include "video/picker/Win32WindowPicker.h"
#include "BuildPath.h"

namespace talk_base {
namespace {

namespace pw = kst::platform;
using kst::appcapture::testing::X11Target;

// Keeps each emission as (layout changed, end sharing) in order of arrival, so a test can check
// both the values and how often the signal came.
struct Listener : sigslot::has_slots<> {
  void OnDesktopChanged(bool layout, bool end) { seen.emplace_back(layout, end); }
  std::vector<std::pair<bool, bool>> seen;
};

// Handles what is queued for this thread and returns without waiting. The picker's signal comes on
// the thread that called Init, so a test pumps after a display or clock step before it looks at
// the listener.
void pump() {
  pw::MSG message;
  while (pw::PeekMessage(&message, 0, 0, 0, pw::PM_REMOVE)) {
    pw::TranslateMessage(&message);
    pw::DispatchMessage(&message);
  }
}

// Waits for the tool to finish; any exit status but 0, a missing xrandr included, gives false and
// stops the test at its ASSERT.
bool xrandr(const std::string& arguments) {
  return std::system(("xrandr " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// The result points into the list and is valid only until the list is cleared, refilled or
// destroyed.
const ApplicationDescription* applicationOf(const ApplicationDescriptionList& list, unsigned pid) {
  for (const ApplicationDescription& a : list)
    if (a.processId == pid) return &a;
  return nullptr;
}

const WindowDescription* windowTitled(const ApplicationDescription& application, const std::string& title) {
  for (const WindowDescription& w : application.windows)
    if (w.title == title) return &w;
  return nullptr;
}

// Box scaling in fixed point may lose up to 3 in a channel on a non-integer factor.
bool near(std::uint32_t a, std::uint32_t b) {
  // Compares the three low bytes one by one and ignores the top byte. Against 0x3366CC, 0x3366C9
  // passes with a difference of 3 and 0x3366C8 fails with 4.
  for (int shift = 0; shift < 24; shift += 8)
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 3) return false;
  return true;
}

// Bytes CC, 66, 33 in memory come back as 0x3366CC. Alpha is left out, so the tests check it
// separately.
std::uint32_t rgbAt(const std::uint8_t* image, int width, int x, int y) {
  const std::uint8_t* p = image + (static_cast<std::size_t>(y) * width + x) * 4;
  return static_cast<std::uint32_t>(p[2]) << 16 | p[1] << 8 | p[0];
}

// Runs the enumeration on a thread of its own, as the call manager's callers do: windows this
// thread made are other threads' windows there.
ApplicationDescriptionList applicationsFromAnotherThread(Win32WindowPicker& picker) {
  ApplicationDescriptionList list;
  // The join comes before the return, so the thread is done with the captured list. The call's
  // result is dropped; a failed enumeration shows up as a missing application in the caller.
  std::thread([&] { picker.GetWindowList(&list); }).join();
  return list;
}

class PickerDisplayTest : public ::testing::Test {
 protected:
  // Window work runs on a thread of its own, whose X connection ends with it before the server.
  static void onGuiThread(const std::function<void()>& body) { std::thread(body).join(); }

  // log_ is already initialised when this body runs, so the stream has a text to share; the
  // destructor resets logging before the members go.
  PickerDisplayTest() { LogMessage::AddLogToStream(new testing::CaptureStream(log_), LS_INFO); }
  ~PickerDisplayTest() override { testing::resetLogging(); }
  void SetUp() override { ASSERT_TRUE(xvfb_.ready()); }

  kst::testing::XvfbDisplay xvfb_;
  std::shared_ptr<testing::CapturedText> log_ = std::make_shared<testing::CapturedText>();
};

TEST_F(PickerDisplayTest, ApplicationListNamesClientsWindowsAndMonitors) {
  onGuiThread([&] {
    // The window starts at x 700, past the 640 pixels of the left monitor, hence the monitor index
    // 1 expected below.
    X11Target target({"--class", "KstTarget", "--title", "target-one", "--colour", "3366CC", "--at", "700,50,200,150"});
    ASSERT_NE(target.window(), 0u);
    target.command("owned KstOwned owned-one 720 260 100 100");
    // The plug-in's border: layered and letting input through.
    pw::WNDCLASS border;
    border.lpfnWndProc = pw::DefWindowProc;
    border.lpszClassName = "KSTBorder";
    pw::RegisterClass(border);
    // This window belongs to the test's own process, so the search below goes through the windows
    // of every application, not only the target's.
    const pw::HWND layered = pw::CreateWindowEx(pw::WS_EX_LAYERED | pw::WS_EX_TRANSPARENT | pw::WS_EX_TOPMOST,
                                                "KSTBorder", "KSTBorder_0", pw::WS_POPUP | pw::WS_VISIBLE, 40, 40, 300,
                                                20, 0, nullptr);
    ASSERT_NE(layered, 0u);
    pump();

    Win32WindowPicker picker;
    // The border must stay out of the list both when its own thread enumerates and when another
    // thread does.
    for (const bool otherThread : {false, true}) {
      ApplicationDescriptionList list;
      if (otherThread) list = applicationsFromAnotherThread(picker);
      else ASSERT_TRUE(picker.GetWindowList(&list));
      SCOPED_TRACE(otherThread ? "other thread" : "window's own thread");
      const ApplicationDescription* application = applicationOf(list, target.pid());
      ASSERT_NE(application, nullptr);
      // The canonical path resolves symbolic links, so the build directory may be reached through
      // one.
      EXPECT_EQ(application->name, std::filesystem::canonical(kst::testing::BuildPath(KST_X11_TARGET)).string());
      EXPECT_EQ(application->integrity, "medium");
      EXPECT_TRUE(application->description.empty());
      EXPECT_TRUE(application->productName.empty());
      const WindowDescription* main = windowTitled(*application, "target-one");
      const WindowDescription* owned = windowTitled(*application, "owned-one");
      ASSERT_NE(main, nullptr);
      ASSERT_NE(owned, nullptr);
      EXPECT_EQ(main->window, target.window());
      EXPECT_EQ(main->monitorIndex, 1);  // RIGHT
      EXPECT_EQ(main->slideShow, 0);
      for (const ApplicationDescription& a : list)
        for (const WindowDescription& w : a.windows) EXPECT_NE(w.window, layered) << a.name;
    }
    pw::DestroyWindow(layered);
  });
}

TEST_F(PickerDisplayTest, XtermIsListedByItsImagePathOnTheLeftMonitor) {
  onGuiThread([&] {
    const pid_t xterm = ::fork();
    // The child only replaces itself; if that fails, _exit leaves without running the parent's
    // exit handlers or flushing its buffers a second time.
    if (xterm == 0) {
      ::execlp("xterm", "xterm", "-T", "picker-term", "-geometry", "40x10+10+10", "-e", "cat", nullptr);
      ::_exit(127);
    }
    Win32WindowPicker picker;
    const ApplicationDescription* application = nullptr;
    ApplicationDescriptionList list;
    // xterm maps its window some time after it started.
    for (int attempt = 0; attempt < 2000 && !application; ++attempt) {
      list.clear();
      picker.GetWindowList(&list);
      // The pointer goes into list, so the loop must end once it is set: another round would clear
      // the list under it.
      application = applicationOf(list, static_cast<unsigned>(xterm));
      // 2000 rounds of 5 ms give xterm about ten seconds to show its window.
      if (!application) ::usleep(5000);
    }
    ::kill(xterm, SIGTERM);
    ::waitpid(xterm, nullptr, 0);
    // Checked only after xterm was killed and reaped, because a failed ASSERT returns at once and
    // would leave it running.
    ASSERT_NE(application, nullptr);
    EXPECT_EQ(application->name, std::filesystem::canonical("/usr/bin/xterm").string());
    const WindowDescription* window = windowTitled(*application, "picker-term");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->monitorIndex, 0);
  });
}

TEST_F(PickerDisplayTest, MinimisedWindowIsListed) {
  onGuiThread([&] {
    // Iconifying is a request that a window manager carries out; without one nothing would unmap
    // the window or set WM_STATE.
    kst::testing::WindowManager manager;
    ASSERT_TRUE(manager.ready());
    X11Target target({"--class", "KstTarget", "--title", "minimised-one", "--at", "100,50,200,150"});
    Win32WindowPicker picker;
    // The window manager unmaps the window and marks it iconic once it handled the request (two
    // steps another client may see apart); a request that came before it managed the window is
    // lost, so it is asked again while the window shows.
    bool listed = false;
    for (int attempt = 0; attempt < 400 && !listed; ++attempt) {
      if (picker.IsVisible(target.window())) {
        target.command("iconify");
      } else {
        ApplicationDescriptionList list;
        ASSERT_TRUE(picker.GetWindowList(&list));
        const ApplicationDescription* application = applicationOf(list, target.pid());
        // An unmapped window that is not listed yet may still lack its iconic mark, so this is no
        // failure and the loop looks again.
        listed = application && windowTitled(*application, "minimised-one");
      }
      // 400 rounds of 25 ms bound the wait to about ten seconds.
      if (!listed) ::usleep(25000);
    }
    EXPECT_FALSE(picker.IsVisible(target.window()));
    EXPECT_TRUE(listed);
  });
}

TEST_F(PickerDisplayTest, ThumbnailsAndIcons) {
  onGuiThread([&] {
    X11Target target({"--class", "KstTarget", "--title", "covered", "--colour", "3366CC", "--at", "700,50,200,150"});
    // Covers the target from 750,100 to 900,200. A copy of the screen would show CC0000 there, so
    // finding 3366CC in all 300 thumbnail pixels proves that the window's own content was read.
    X11Target cover({"--class", "KstCover", "--title", "cover", "--colour", "CC0000", "--at", "750,100,200,150"});
    target.command("icon 64 64 00FF00");
    Win32WindowPicker picker;

    std::uint8_t* window = picker.GetWindowThumbnail(target.window(), 20, 15);
    ASSERT_NE(window, nullptr);
    for (int y = 0; y < 15; ++y)
      for (int x = 0; x < 20; ++x) ASSERT_PRED2(near, rgbAt(window, 20, x, y), 0x3366CCu) << x << "," << y;
    EXPECT_EQ(window[3], 0xFF);
    picker.FreeImageBuffer(window);

    DesktopDescriptionList desktops;
    ASSERT_TRUE(picker.GetDesktopList(&desktops));
    // An ASSERT, since the code below indexes the list.
    ASSERT_EQ(desktops.size(), 2u);
    EXPECT_TRUE(desktops[0].primary);
    int width = 0, height = 0;
    ASSERT_TRUE(picker.GetDesktopDimensions(desktops[0], &width, &height));
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    std::uint8_t* desktop = picker.GetDesktopThumbnail(desktops[0], 32, 24);
    ASSERT_NE(desktop, nullptr);
    // Both test windows lie at x 700 and beyond, so the left monitor shows only the root colour,
    // here checked in two opposite corners.
    EXPECT_PRED2(near, rgbAt(desktop, 32, 0, 0), kst::testing::XvfbDisplay::kRootColour);
    EXPECT_PRED2(near, rgbAt(desktop, 32, 31, 23), kst::testing::XvfbDisplay::kRootColour);
    EXPECT_EQ(desktop[3], 0xFF);
    picker.FreeImageBuffer(desktop);

    ApplicationDescriptionList list;
    ASSERT_TRUE(picker.GetWindowList(&list));
    const ApplicationDescription* application = applicationOf(list, target.pid());
    ASSERT_NE(application, nullptr);
    std::uint8_t* icon = picker.GetWindowIcon(*application, 32, 32);
    ASSERT_NE(icon, nullptr);
    // The 64 x 64 icon is halved to 32 x 32; opposite corners show that the whole image was
    // filled.
    EXPECT_PRED2(near, rgbAt(icon, 32, 0, 0), 0x00FF00u);
    EXPECT_PRED2(near, rgbAt(icon, 32, 31, 31), 0x00FF00u);
    EXPECT_EQ(icon[3], 0xFF);
    picker.FreeImageBuffer(icon);
    // A program without an icon gives an all-zero image.
    const ApplicationDescription* plain = applicationOf(list, cover.pid());
    ASSERT_NE(plain, nullptr);
    std::uint8_t* none = picker.GetWindowIcon(*plain, 8, 8);
    ASSERT_NE(none, nullptr);
    // Alpha is 0 too, which tells this image from an opaque black icon.
    EXPECT_TRUE(std::all_of(none, none + 8 * 8 * 4, [](std::uint8_t b) { return b == 0; }));
    picker.FreeImageBuffer(none);
  });
}

// Time for the watcher's timers moves only when a test advances clock_, so delays can be checked
// to the millisecond. The tests create their pickers inside the body, so these are gone before
// clock_ and listener_.
class WatcherTest : public PickerDisplayTest {
 protected:
  // Lets the watcher read what the display sent, then runs the debounce timer.
  void settle() {
    // The first pump lets the watcher see the change and start its timer, the advance makes the
    // timer due and the second pump runs it. Advancing first would move the clock before there is
    // a timer.
    pump();
    clock_.advanceMs(Win32DesktopWatcher::kDisplayChangeDelayMs);
    pump();
  }
  pw::FakeClock clock_;
  Listener listener_;
};

struct RemovalCase {
  const char* removed;
  std::pair<bool, bool> emitted;
};
// GoogleTest finds this by argument type and prints the monitor's name instead of the raw bytes of
// the struct.
void PrintTo(const RemovalCase& c, std::ostream* out) { *out << c.removed; }

class MonitorRemovalTest : public WatcherTest, public ::testing::WithParamInterface<RemovalCase> {};

// RIGHT is shared: removing it ends the share, removing LEFT only changes the layout.
TEST_P(MonitorRemovalTest, EndsOnlyTheShareOfTheRemovedMonitor) {
  onGuiThread([&] {
    Win32WindowPicker picker;
    picker.SignalDesktopChanged.connect(&listener_, &Listener::OnDesktopChanged);
    ASSERT_TRUE(picker.Init());
    // No process is named; the share is the monitor at index 1, RIGHT in the list taken before the
    // removal.
    picker.SetSharedSource(0, 1);
    ASSERT_TRUE(xrandr(std::string("--delmonitor ") + GetParam().removed));
    // The screen size changes after the monitor is gone, so the check that this starts already
    // sees the new layout.
    ASSERT_TRUE(xvfb_.nudgeScreenSize());
    settle();
    EXPECT_EQ(listener_.seen, (std::vector<std::pair<bool, bool>>{GetParam().emitted}));
    // A further second without a display change must not bring a second signal.
    clock_.advanceMs(1000);
    pump();
    EXPECT_EQ(listener_.seen.size(), 1u);
  });
}

// The monitor names also become the test name suffixes, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Monitors, MonitorRemovalTest,
                         ::testing::Values(RemovalCase{"RIGHT", {true, true}}, RemovalCase{"LEFT", {true, false}}),
                         [](const auto& info) { return std::string(info.param.removed); });

TEST_F(WatcherTest, ChangesWithinTheDelayAreCheckedOnceAndASingleMonitorKeepsSharing) {
  onGuiThread([&] {
    // Removed before the picker starts, so that it knows a single monitor from the beginning.
    ASSERT_TRUE(xrandr("--delmonitor RIGHT"));
    Win32WindowPicker picker;
    picker.SignalDesktopChanged.connect(&listener_, &Listener::OnDesktopChanged);
    ASSERT_TRUE(picker.Init());
    picker.SetSharedSource(0, 0);
    // The same monitor (its name is its handle) at another size.
    ASSERT_TRUE(xrandr("--delmonitor LEFT"));
    ASSERT_TRUE(xrandr("--setmonitor *LEFT 600/159x480/127+0+0 screen"));
    ASSERT_TRUE(xvfb_.nudgeScreenSize());
    pump();
    clock_.advanceMs(60);
    pump();
    EXPECT_TRUE(listener_.seen.empty());
    ASSERT_TRUE(xvfb_.nudgeScreenSize());
    pump();
    // Now 120 ms after the first change but only 60 ms after the second.
    clock_.advanceMs(60);
    pump();
    EXPECT_TRUE(listener_.seen.empty());  // the second change started the delay again
    // Makes 100 ms since the second change, by which time the delay has run out.
    clock_.advanceMs(40);
    pump();
    // The signal is still sent, once for both changes, but with neither flag set.
    EXPECT_EQ(listener_.seen, (std::vector<std::pair<bool, bool>>{{false, false}}));
    EXPECT_NE(log_->take().find("Supressing end sharing as single monitor before and after"), std::string::npos);
  });
}

TEST_F(WatcherTest, SharedProcessEndingEndsTheShare) {
  onGuiThread([&] {
    // Held by pointer so that the test can reap the process while the picker still watches it.
    auto target = std::make_unique<X11Target>(std::vector<std::string>{"--title", "shared"});
    Win32WindowPicker picker;
    picker.SignalDesktopChanged.connect(&listener_, &Listener::OnDesktopChanged);
    ASSERT_TRUE(picker.Init());
    picker.SetSharedSource(target->pid(), 0);
    // One watch interval with the process alive must stay silent; otherwise the signal below would
    // prove nothing.
    clock_.advanceMs(Win32DesktopWatcher::kProcessWatchMs);
    pump();
    EXPECT_TRUE(listener_.seen.empty());
    // Taken now, since target is gone when the log line is compared.
    const unsigned pid = target->pid();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // A killed child keeps its process id as a zombie until it is waited for, so a lookup by id
    // could still find it.
    target.reset();  // reaped
    clock_.advanceMs(Win32DesktopWatcher::kProcessWatchMs);
    pump();
    EXPECT_EQ(listener_.seen, (std::vector<std::pair<bool, bool>>{{false, true}}));
    EXPECT_NE(log_->take().find("Process not running, signal desktop change notification, pid:" + std::to_string(pid)),
              std::string::npos);
    // Once the watch stops, nothing more is told.
    picker.StopWatchingSharedProcess();
    clock_.advanceMs(Win32DesktopWatcher::kProcessWatchMs);
    pump();
    EXPECT_EQ(listener_.seen.size(), 1u);
  });
}

TEST_F(WatcherTest, CapturerGivingUpBringsBackThePreviousForegroundWindow) {
  onGuiThread([&] {
    X11Target before({"--title", "before", "--at", "10,10,100,100"});
    X11Target shared({"--title", "shared", "--at", "200,10,100,100"});
    // MoveToFront remembers the window in front at that moment, so a known one is put there first.
    ASSERT_TRUE(pw::SetForegroundWindow(before.window()));
    ASSERT_EQ(pw::GetForegroundWindow(), before.window());
    Win32WindowPicker picker;
    picker.SignalDesktopChanged.connect(&listener_, &Listener::OnDesktopChanged);
    ASSERT_TRUE(picker.Init());
    ASSERT_TRUE(picker.MoveToFront(shared.window()));
    EXPECT_EQ(pw::GetForegroundWindow(), shared.window());
    // The capturer finds the watcher by class and title.
    const pw::HWND watcher = pw::FindWindow(Win32DesktopWatcher::kClassName, Win32DesktopWatcher::kWindowTitle);
    // The message below goes to whatever window was found, so it has to be this picker's.
    ASSERT_EQ(watcher, picker.watcher().window());
    // Posting only queues the message; the watcher acts on it in the pump that follows.
    ASSERT_TRUE(pw::PostMessage(watcher, Win32DesktopWatcher::kCapturerGaveUp, 0, 0));
    pump();
    EXPECT_EQ(pw::GetForegroundWindow(), before.window());
    // Giving up ends the share without a layout change.
    EXPECT_EQ(listener_.seen, (std::vector<std::pair<bool, bool>>{{false, true}}));
  });
}

// The server going away under a watching picker (a page's call manager closing after its
// display stopped) ends the picker's use of its connections, not the process.
TEST_F(WatcherTest, ServerGoneEndsThePickersConnectionsNotTheProcess) {
  onGuiThread([&] {
    Win32WindowPicker picker;
    ASSERT_TRUE(picker.Init());
    DesktopDescriptionList desktops;
    ASSERT_TRUE(picker.GetDesktopList(&desktops));
    ASSERT_FALSE(desktops.empty());
    // The connection has to exist before the server stops; otherwise the null below could merely
    // mean that no display could be opened.
    std::uint8_t* before = picker.GetDesktopThumbnail(desktops[0], 32, 24);  // opens the picker's own
    ASSERT_NE(before, nullptr);
    picker.FreeImageBuffer(before);
    xvfb_.stop();
    pump();  // the watcher's connection reads its end
    // The monitor description is still the old one, so the null comes from the failed screen copy.
    EXPECT_EQ(picker.GetDesktopThumbnail(desktops[0], 32, 24), nullptr);
    pump();
  });  // the picker closes its connections, whose last round trip finds the server gone
}

}  // namespace
}  // namespace talk_base
