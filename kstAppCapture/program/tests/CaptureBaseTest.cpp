// The capture base's process and window helpers: on /proc with real processes, on a scripted
// process list, and on an Xvfb display with the plug-in's windows.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kstAppCapture/program/CaptureLog.h"
#include "kstAppCapture/program/kstCapture.h"
#include "platform/fake/ScratchDir.h"
#include "platform/monitors/Monitors.h"
#include "platform/process/Processes.h"
#include "platform/process/fake/FakeProcesses.h"
#include "platform/window/Window.h"
#include "tests/peers/XvfbDisplay.h"

namespace kst::appcapture {
namespace {

namespace pw = platform;

// Records what the capture tells the hook library.
class RecordingHooks final : public IKstAppCaptureDll {
 public:
  bool installHooks() override { return installSucceeds; }
  void removeHooks() override {}
  std::uint32_t getPostMessageId() override { return 0; }
  void setTargetProcessId(std::uint32_t) override {}
  void setWin8Flag(bool value) override { win8 = value; }
  void setWin10Flag(bool value) override { win10 = value; }
  // Appends rather than overwrites, so a frame window handed over twice would show as two entries.
  void setFrameWindow(WindowHandle window) override { frameWindows.push_back(window); }
  bool isPingAcknowledged() override { return false; }
  bool postPing(WindowHandle) override { return false; }
  void setAcknowledged(bool value) override { acknowledged.push_back(value); }
  // Each call replaces the recorded list: the main process id comes first, then the others in the
  // order given. With main 5 and others 7 and 9 the list is 5, 7, 9.
  void setTargetProcessList(std::uint32_t mainPid, const std::uint32_t* pids, std::uint32_t count) override {
    targetList.assign(1, mainPid);
    targetList.insert(targetList.end(), pids, pids + count);
  }
  void setGlobalHookMode(bool value) override { globalHookMode = value; }
  void getSharedNames(SharedNames*, bool*, MonitorHandle*) override {}
  bool openStateBlock(int) override { return true; }
  void setSharedNames(const SharedNames*, const bool*, MonitorHandle) override {}

  // The answer installHooks gives; a test sets it to false before installing to play a refused
  // hook. The flags below start as false, so a true value in them shows that the capture passed it
  // on.
  bool installSucceeds = true;
  std::vector<bool> acknowledged;
  std::vector<std::uint32_t> targetList;
  std::vector<WindowHandle> frameWindows;
  bool win8 = false, win10 = false, globalHookMode = false;
};

// The base with its process and window state in reach.
class TestCapture final : public kstCapture {
 public:
  // Without a hook object the base keeps the hookLibrary it already has, which suits tests that
  // only look at windows.
  explicit TestCapture(IKstAppCaptureDll* hooks = nullptr) {
    if (hooks) hookLibrary = hooks;
    win8 = win10 = true;
    fillExcludedClasses();
  }
  int capture() override { return kCaptureNothing; }
  // Sets the id and opens the process, since the base keeps the two apart. The id is stored even
  // when the process cannot be opened, which the "target gone" case relies on.
  void setTarget(std::uint32_t pid) {
    targetPid = pid;
    targetProcess.open(pid);
  }
  void setCaptureMonitor(pw::HMONITOR monitor) { captureMonitor = monitor; }
  std::map<std::uint32_t, int>& related() { return relatedPids; }
  pw::HWND frame() const { return frameWindow; }
};

// Logs of the capture program while it lives.
class LogFolder {
 public:
  // The log is reached through captureLog() and not owned here, so only one LogFolder should live
  // at a time. The destructor body runs before dir_ is destroyed, so the log is closed before its
  // folder goes.
  LogFolder() { captureLog().open(dir_.path().string()); }
  ~LogFolder() { captureLog().close(); }
  // Reads the file from its start on each call while the log is still open, so it returns what has
  // been written up to that moment.
  std::string text() const {
    std::ifstream in(captureLog().path());
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  pw::ScratchDir dir_{"capture-base"};
};

TEST(CaptureProcesses, SecondCopyOfTheSameProgramIsCapturedWithTheTarget) {
  // Copies of one program under the names the multi-process rule knows, and one under another.
  pw::ScratchDir dir("capture-related");
  // Copies /bin/sleep under the given name, so that a real, harmless process runs from a file with
  // that name. Copies of one name are started from the same path, which gives them the same image
  // name.
  const auto program = [&](const char* name) {
    const auto path = dir.path() / name;
    std::filesystem::copy_file("/bin/sleep", path);
    return path.string();
  };
  const std::string presentation = program("POWERPNT.EXE"), other = program("notes.exe");
  auto first = pw::processes().start("\"" + presentation + "\" 60");
  auto second = pw::processes().start("\"" + presentation + "\" 60");
  auto unrelated = pw::processes().start("\"" + other + "\" 60");
  ASSERT_TRUE(first && second && unrelated);

  LogFolder log;
  RecordingHooks hooks;
  TestCapture capture(&hooks);
  capture.setTarget(first->id());
  EXPECT_TRUE(capture.related().empty());
  capture.enableMultiProcess();
  // Only the second copy is expected: the target itself is not listed as its own companion, and
  // notes.exe has a different file name.
  EXPECT_EQ(capture.related(), (std::map<std::uint32_t, int>{{second->id(), 1}}));
  EXPECT_NE(log.text().find("Enabled multi process processing for process: " + presentation + "\n"),
            std::string::npos)
      << log.text();
  // Depends on enableMultiProcess having filled the related processes; the list sent to the hook
  // library then starts with the target and goes on with its companion.
  capture.collectTargetProcessIds();
  EXPECT_EQ(hooks.targetList, (std::vector<std::uint32_t>{first->id(), second->id()}));

  // Another program is not looked at for companions.
  TestCapture notes(&hooks);
  notes.setTarget(unrelated->id());
  notes.enableMultiProcess();
  EXPECT_TRUE(notes.related().empty());
  // The sleepers would otherwise run for up to 60 seconds after the test.
  for (auto* p : {first.get(), second.get(), unrelated.get()}) ::kill(static_cast<pid_t>(p->id()), SIGKILL);
}

// Both a slash and a backslash end the folder part, and the folders themselves may differ. What
// follows the last separator must be non-empty and match exactly, so a path without a separator is
// not related even to an identical one.
TEST(CaptureProcesses, RelatedMeansTheSameFileNameCaseCounting) {
  pw::FakeProcesses fake;
  struct Case {
    const char* a;
    const char* b;
    bool related;
  } cases[] = {
      {"C:\\Office\\POWERPNT.EXE", "D:\\Other\\POWERPNT.EXE", true},
      {"/opt/office/POWERPNT.EXE", "C:\\Office\\POWERPNT.EXE", true},
      {"C:\\Office\\POWERPNT.EXE", "C:\\Office\\powerpnt.exe", false},
      {"POWERPNT.EXE", "POWERPNT.EXE", false},  // no folder part
      {"C:\\Office\\", "D:\\Office\\", false},   // nothing after the separator
      {"C:\\Office\\POWERPNT.EXE", "", false},
  };
  // Each case takes two fresh ids, 100 and 101, then 102 and 103, up to 110 and 111, so no case
  // sees a process added for another.
  std::uint32_t id = 100;
  for (const Case& c : cases) {
    fake.add(id, c.a);
    fake.add(id + 1, c.b);
    KstProcess a, b;
    a.open(id);
    b.open(id + 1);
    EXPECT_EQ(isRelatedProcess(a, b), c.related) << c.a << " / " << c.b;
    id += 2;
  }
  // A process that cannot be opened is dead and nameless, and its failure is logged.
  LogFolder log;
  KstProcess gone;
  // This id was never added to the fake process list, so opening it fails.
  gone.open(99999);
  EXPECT_FALSE(gone.isAlive());
  EXPECT_EQ(gone.getImageName(), "");
  EXPECT_NE(log.text().find("OpenProcess failed: Process ID: 99999, error = "), std::string::npos) << log.text();
}

// The recorded acknowledged values tell the cases apart: a console target is acknowledged at once
// with true, another application starts with false, and a refused installation turns that false
// into true. Nothing is recorded when the target cannot be opened or when global hook mode is on.
TEST(CaptureProcesses, TargetHooksFollowTheTargetAndTheHookResult) {
  pw::FakeProcesses fake;
  fake.add(10, "C:\\Windows\\System32\\cmd.exe");
  fake.add(11, "C:\\Office\\WINWORD.EXE");
  struct Case {
    const char* what;
    std::uint32_t target;
    bool globalHookMode;
    bool installSucceeds;
    std::vector<bool> acknowledged;
    const char* logLine;
  } cases[] = {
      {"console", 10, false, true, {true}, nullptr},
      {"application", 11, false, true, {false}, nullptr},
      {"target gone", 12, false, true, {}, "KSTAppCapture: Failed to Open process, system error = "},
      {"global hook mode", 10, true, true, {}, nullptr},
      {"hooks refused", 11, false, false, {false, true}, "KSTAppCapture: installing Hook into the target Process Failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogFolder log;
    RecordingHooks hooks;
    hooks.installSucceeds = c.installSucceeds;
    TestCapture capture(&hooks);
    capture.globalHookMode = c.globalHookMode;
    capture.setTarget(c.target);
    capture.installTargetHooks();
    EXPECT_EQ(hooks.acknowledged, c.acknowledged);
    // The list holds the target alone, since no companions were collected, and it is sent even in
    // the case where the target process is gone.
    EXPECT_EQ(hooks.targetList, std::vector<std::uint32_t>{c.target});
    EXPECT_TRUE(hooks.win8 && hooks.win10);
    EXPECT_EQ(hooks.globalHookMode, c.globalHookMode);
    if (c.logLine) {
      EXPECT_NE(log.text().find(c.logLine), std::string::npos) << log.text();
    }
  }
}

// The plug-in's windows on a display: which are left out of the picture and where.
class CaptureWindows : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a display.
  void SetUp() override { ASSERT_TRUE(display_.ready()); }
  testing::XvfbDisplay display_;
};

// Takes edges and turns them into position and size: {200, 0, 400, 30} becomes a window 200 wide
// and 30 high at x 200. With a parent the window is a child, otherwise a popup.
pw::HWND makeWindow(const std::string& className, const std::string& title, pw::RECT at, bool visible,
                    pw::HWND parent = 0) {
  pw::WNDCLASS windowClass;
  windowClass.lpfnWndProc = pw::DefWindowProc;
  windowClass.lpszClassName = className;
  pw::RegisterClass(windowClass);  // a class registered before is fine
  return pw::CreateWindowEx(0, className, title, (parent ? pw::WS_CHILD : pw::WS_POPUP) | (visible ? pw::WS_VISIBLE : 0),
                            at.left, at.top, at.right - at.left, at.bottom - at.top, parent, nullptr);
}

TEST_F(CaptureWindows, PluginWindowsAreFoundByTheTableInUse) {
  // The window work runs on a thread of its own, joined before the fixture ends, so the thread's
  // display connection is gone before the display is. A failed ASSERT inside leaves only the
  // lambda.
  std::thread([] {
    const pw::HWND widget = makeWindow("KSTPresenterWidget", "", {10, 10, 110, 60}, true);
    const pw::HWND border = makeWindow("KSTBorder", "KSTBorder_2", {0, 0, 640, 4}, true);
    const pw::HWND hiddenBorder = makeWindow("KSTBorder", "KSTBorder_3", {0, 476, 640, 480}, false);
    const pw::HWND infoBar = makeWindow("KSTSharingBorderInfoBar", "", {200, 0, 400, 30}, true);
    const pw::HWND other = makeWindow("Sticky_Notes_Top_Window", "", {300, 300, 310, 310}, true);
    ASSERT_TRUE(widget && border && hiddenBorder && infoBar && other);

    TestCapture capture;
    std::map<pw::HWND, int> found;
    bool any = false;
    // Of the five windows, the hidden border is skipped as not visible and the sticky notes window
    // is not collected, which leaves three.
    EXPECT_EQ(capture.collectVisibleExcludedWindows(found, &any), 3u);
    EXPECT_TRUE(any);
    EXPECT_EQ(found, (std::map<pw::HWND, int>{{widget, 1}, {border, 1}, {infoBar, 1}}));
    any = false;
    // The return value counts the visible windows found, including those already in the map, so it
    // stays 3; only the flag tells whether something was added. The flag is reset before the call
    // so that an earlier true cannot pass for a new one.
    EXPECT_EQ(capture.collectVisibleExcludedWindows(found, &any), 3u);
    EXPECT_FALSE(any);  // nothing new

    // With the info bar on, the borders are not looked for.
    capture.infoBarEnabled = true;
    std::map<pw::HWND, int> withInfoBar;
    EXPECT_EQ(capture.collectVisibleExcludedWindows(withInfoBar, &any), 2u);
    EXPECT_EQ(withInfoBar.count(border), 0u);

    // Every window of the table, shown or not, is in the region.
    const WindowRegion region = capture.getExcludedWindowsRegion();
    EXPECT_EQ(region.size(), 4u);
    EXPECT_NE(std::find(region.begin(), region.end(), pw::RECT{0, 476, 640, 480}), region.end());
    EXPECT_NE(std::find(region.begin(), region.end(), pw::RECT{10, 10, 110, 60}), region.end());

    // This check does not follow the collected set: the sticky notes window counts although it was
    // not collected, and the info bar does not although it was. A zero handle is answered with
    // false.
    EXPECT_TRUE(capture.isExcludedWindowClass(border));
    EXPECT_TRUE(capture.isExcludedWindowClass(other));
    EXPECT_FALSE(capture.isExcludedWindowClass(infoBar));
    EXPECT_FALSE(capture.isExcludedWindowClass(0));
  }).join();
}

// The order of the calls matters. A core window without a frame parent gets 0 until a core window
// inside a frame has been looked up; from then on the remembered frame answers for it too. A
// window of another class is returned unchanged.
TEST_F(CaptureWindows, CoreWindowStandsForItsFrame) {
  std::thread([] {
    RecordingHooks hooks;
    TestCapture capture(&hooks);
    const pw::HWND frame = makeWindow("ApplicationFrameWindow", "", {0, 0, 300, 200}, true);
    const pw::HWND core = makeWindow("Windows.UI.Core.CoreWindow", "", {0, 0, 300, 200}, true, frame);
    const pw::HWND orphanCore = makeWindow("Windows.UI.Core.CoreWindow", "", {0, 0, 50, 50}, true);
    const pw::HWND plain = makeWindow("Plain", "", {0, 0, 50, 50}, true);
    ASSERT_TRUE(frame && core && orphanCore && plain);
    EXPECT_EQ(capture.isCoreWindowChild(plain), plain);
    EXPECT_EQ(capture.isCoreWindowChild(orphanCore), 0u);  // no frame known yet
    EXPECT_EQ(capture.isCoreWindowChild(core), frame);
    EXPECT_EQ(capture.frame(), frame);
    EXPECT_EQ(capture.isCoreWindowChild(orphanCore), frame);
    EXPECT_EQ(capture.isCoreWindowChild(core), frame);
    EXPECT_EQ(hooks.frameWindows, std::vector<WindowHandle>{frame});  // handed over once
  }).join();
}

TEST_F(CaptureWindows, ForegroundWindowCoveringTheMonitorHidesTheTarget) {
  std::thread([] {
    const auto monitors = pw::EnumDisplayMonitors();
    // The display gives two monitors; the last case needs the second one, to show that a window
    // filling it does not hide a target on the first.
    ASSERT_EQ(monitors.size(), 2u);
    const pw::MONITORINFO& left = monitors[0];
    struct Case {
      const char* what;
      pw::RECT window;
      std::uint32_t target;
      bool overlapping;
      const char* logLine;
    } cases[] = {
        {"whole monitor, another process", {0, 0, 640, 480}, 1, true, "Metri mode is on top of our capture application\n"},
        {"larger than the monitor", {-10, -10, 700, 500}, 1, true, nullptr},
        {"part of the monitor", {0, 0, 320, 480}, 1, false, nullptr},
        {"the target's own window", {0, 0, 640, 480}, static_cast<std::uint32_t>(::getpid()), false, nullptr},
        {"on the other monitor", {640, 0, 1280, 480}, 1, false, nullptr},
    };
    // The windows belong to the test process, so target 1 makes them another process's windows and
    // getpid() makes them the target's own. A null logLine means the log is not checked, as in the
    // "larger than the monitor" case, where the overlap is still expected.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      LogFolder log;
      const pw::HWND window = makeWindow("Foreground", "", c.window, true);
      ASSERT_TRUE(window);
      pw::SetForegroundWindow(window);
      pw::MSG message;
      // The foreground change may take effect only later, so the loop waits up to 200 rounds of 10
      // ms, about 2 seconds, and dispatches pending messages meanwhile. The ASSERT after it stops
      // the test if the window never came to the front.
      for (int i = 0; i < 200 && pw::GetForegroundWindow() != window; ++i) {
        while (pw::PeekMessage(&message, 0, 0, 0, pw::PM_REMOVE)) pw::DispatchMessage(&message);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(pw::GetForegroundWindow(), window);
      TestCapture capture;
      capture.setTarget(c.target);
      capture.setCaptureMonitor(left.handle);
      EXPECT_EQ(capture.isForegroundOverlapping(left), c.overlapping);
      if (c.logLine) {
        EXPECT_NE(log.text().find(c.logLine), std::string::npos) << log.text();
      }
      // Removes the window so that the next case does not start with this one still in the
      // foreground.
      pw::DestroyWindow(window);
    }
  }).join();
}

}  // namespace
}  // namespace kst::appcapture
