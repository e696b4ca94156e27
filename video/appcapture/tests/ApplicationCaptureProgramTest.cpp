// The real capture program sharing one application, started by the launcher on a display of the
// test's own.
#include <signal.h>

#include <filesystem>
#include <ostream>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/peers/X11Target.h"
#include "platform/AppCaptureContract.h"
#include "platform/fake/ScratchDir.h"
#include "platform/named/NamedObjects.h"
#include "platform/window/Window.h"
#include "tests/peers/XvfbDisplay.h"
#include "video/appcapture/AppCaptureLauncher.h"
#include "BuildPath.h"

// Last: Xlib's macros clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kst::video {
namespace {

using appcapture::testing::X11Target;

constexpr std::uint32_t kBackground = 0x1C486E, kGrey = 0x808080;

std::string readLogs(const platform::ScratchDir& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

bool waitForLog(const platform::ScratchDir& dir, const std::string& line) {
  for (int i = 0; i < 400; ++i) {
    if (readLogs(dir).find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A frame of the monitor's size: rows bottom-up as the GDI capture writes them, top-down from
// duplication.
struct Frame {
  int width, height;
  bool bottomUp = true;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4);
  std::uint32_t at(int x, int y) const {
    const int row = bottomUp ? height - 1 - y : y;
    const std::uint8_t* p = bytes.data() + (static_cast<std::size_t>(row) * width + x) * 4;
    return static_cast<std::uint32_t>(p[2]) << 16 | p[1] << 8 | p[0];
  }
};

class GdiAppCapture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.ready()); }
  AppCaptureSettings settings(unsigned targetPid) {
    AppCaptureSettings s;
    s.pluginFolder = std::filesystem::path(kst::testing::BuildPath(KST_CAPTURE_PROGRAM)).parent_path().string();
    s.logsFolder = logs_.path().string();
    s.targetPid = targetPid;
    s.feature = 1;
    s.monitorIndex = 1;  // RIGHT, x 640..1280
    s.fps = 20;
    return s;
  }
  // A window of this process on the other monitor, as the browser has: the program stops once its
  // parent has none.
  static platform::HWND parentWindow(platform::DWORD exStyle = 0, int x = 0, int y = 0, int size = 10) {
    platform::WNDCLASS windowClass;
    windowClass.lpfnWndProc = platform::DefWindowProc;
    windowClass.lpszClassName = "GdiAppCaptureParent";
    platform::RegisterClass(windowClass);
    return platform::CreateWindowEx(exStyle, "GdiAppCaptureParent", "parent", platform::WS_POPUP | platform::WS_VISIBLE,
                                    x, y, size, size, 0, nullptr);
  }

  testing::XvfbDisplay xvfb_;
  platform::ScratchDir logs_{"gdi-app-capture"};
};

// The application captures: GDI (mechanism 1) and by duplication (mechanism 4).
struct Mechanism {
  int feature;
  const char* setUpLine;
  bool bottomUp;
  std::uint32_t background, grey;
  bool layeredLeftAlone;  // a window letting input through at its centre gets no grey
};
void PrintTo(const Mechanism& m, std::ostream* out) { *out << m.feature; }

class ApplicationCapture : public GdiAppCapture, public ::testing::WithParamInterface<Mechanism> {};

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, ApplicationCapture,
    ::testing::Values(Mechanism{1, "kstAppCapture2: init Exit success\n", true, kBackground, kGrey, false},
                      Mechanism{4, "kstDupMagAppCapture: init Exit success\n", false, 0x29527D, 0x8C8E8C, true}),
    [](const auto& info) { return info.param.feature == 1 ? std::string("Gdi") : std::string("Duplication"); });

// The target's pixels where it shows, also under a window of its own process, grey over the whole
// of another program's window that lies over it, the background elsewhere; the parameters block
// names the mechanism delivered.
TEST_P(ApplicationCapture, TargetPartlyCoveredByAnotherProgram) {
  const Mechanism& m = GetParam();
  std::thread([&] {
    const platform::HWND parent = parentWindow();
    ASSERT_NE(parent, 0u);
    X11Target target({"--class", "KstTarget", "--title", "target", "--colour", "3366CC", "--at", "700,50,200,150"});
    target.command("window KstTarget own 650 20 60 60");
    X11Target cover({"--class", "KstCover", "--title", "cover", "--colour", "CC0000", "--at", "800,100,200,150"});
    // A window of this process that lets input through, over the target.
    const platform::HWND layered =
        parentWindow(platform::WS_EX_LAYERED | platform::WS_EX_TRANSPARENT | platform::WS_EX_TOPMOST, 720, 160, 30);
    AppCaptureSettings s = settings(target.pid());
    s.feature = m.feature;
    AppCaptureLauncher launcher(s, [](const std::string&) {});
    ASSERT_TRUE(launcher.launchAppCapture(640, 480));
    ASSERT_TRUE(waitForLog(logs_, m.setUpLine)) << readLogs(logs_);
    Frame frame{640, 480, m.bottomUp};
    bool seen = false;
    for (int read = 0; read < 100 && !seen; ++read)
      seen = launcher.readApplicationFrame(frame.bytes) == 0 && frame.at(70, 60) == 0x3366CCu &&
             frame.at(200, 150) == m.grey;
    EXPECT_TRUE(seen) << std::hex << frame.at(70, 60) << " " << frame.at(200, 150) << "\n" << readLogs(logs_);
    const struct {
      int x, y;
      std::uint32_t colour;
    } expected[] = {
        {60, 50, 0x3366CC},  {259, 99, 0x3366CC},  {159, 199, 0x3366CC},  // the target, uncovered
        {10, 20, 0x3366CC},  {65, 75, 0x3366CC},                          // its own second window
        {160, 100, m.grey},  {259, 199, m.grey},   {359, 249, m.grey},    // the cover
        {360, 120, m.background}, {300, 250, m.background}, {9, 20, m.background}, {100, 10, m.background},
        {639, 0, m.background},
    };
    for (const auto& e : expected) EXPECT_EQ(frame.at(e.x, e.y), e.colour) << e.x << "," << e.y;
    EXPECT_EQ(frame.at(95, 175) != m.grey, m.layeredLeftAlone) << std::hex << frame.at(95, 175);
    ASSERT_NE(launcher.parameters(), nullptr);
    EXPECT_EQ(static_cast<int>(launcher.parameters()->bytes()[appcapture::kDeliveredFeatureOffset]), m.feature);
    launcher.stopCapture();
    platform::DestroyWindow(layered);
    platform::DestroyWindow(parent);
  }).join();
}

// A target that changed and leaves the ping unanswered gets pings and no frame; once it answers,
// frames come again, with the change.
TEST_P(ApplicationCapture, FramesWaitForTheTargetsAnswerToThePing) {
  const Mechanism& m = GetParam();
  std::thread([&] {
    const platform::HWND parent = parentWindow();
    X11Target target({"--class", "KstTarget", "--title", "target", "--colour", "3366CC", "--at", "700,50,200,150"});
    AppCaptureSettings s = settings(target.pid());
    s.feature = m.feature;
    AppCaptureLauncher launcher(s, [](const std::string&) {});
    ASSERT_TRUE(launcher.launchAppCapture(640, 480));
    Frame frame{640, 480, m.bottomUp};
    bool seen = false;
    for (int read = 0; read < 100 && !seen; ++read)
      seen = launcher.readApplicationFrame(frame.bytes) == 0 && frame.at(70, 60) == 0x3366CCu;
    ASSERT_TRUE(seen) << readLogs(logs_);
    {
      // Changed while the program waits for the frame mutex: the question at the start of its
      // next capture is the first to see the change. One seen within a composition only costs
      // that frame, with no ping.
      std::istringstream names(launcher.objectNames());
      std::string mappingName, mutexName;
      names >> mappingName >> mutexName;
      const auto frameMutex = platform::namedObjects().openMutex(mutexName);
      ASSERT_TRUE(frameMutex);
      ASSERT_EQ(frameMutex->wait(10000), platform::WaitResult::signaled);
      target.command("hold");
      target.command("move 900 50");
      frameMutex->release();
    }
    ASSERT_FALSE(target.readUntil("ping ").empty());
    ASSERT_FALSE(target.readUntil("ping ").empty());  // asked again while the first is unanswered
    // A frame written before the hook saw the change may still wait to be read; after it, none
    // comes while the ping is unanswered.
    launcher.readApplicationFrame(frame.bytes);
    EXPECT_NE(launcher.readApplicationFrame(frame.bytes), 0);
    target.command("release");
    seen = false;
    for (int read = 0; read < 100 && !seen; ++read)
      seen = launcher.readApplicationFrame(frame.bytes) == 0 && frame.at(270, 60) == 0x3366CCu;
    EXPECT_TRUE(seen) << readLogs(logs_);
    EXPECT_EQ(frame.at(70, 60), m.background);
    launcher.stopCapture();
    platform::DestroyWindow(parent);
  }).join();
}

// With the magnifier in use, the presenter widget over the target is no grey: what lies beneath
// it, the target, takes its place. The program relaunched after an abrupt end runs with the
// magnifier off, and the widget's rectangle is then grey, no larger than the widget.
TEST_F(GdiAppCapture, PresenterWidgetOverTheTargetIsGreyOnlyWithTheMagnifierOff) {
  std::thread([&] {
    const platform::HWND parent = parentWindow();
    X11Target target({"--class", "KstTarget", "--title", "target", "--colour", "3366CC", "--at", "700,50,200,150"});
    platform::WNDCLASS widgetClass;
    widgetClass.lpfnWndProc = platform::DefWindowProc;
    widgetClass.lpszClassName = "KSTPresenterWidget";
    platform::RegisterClass(widgetClass);
    const platform::HWND widget = platform::CreateWindowEx(platform::WS_EX_TOPMOST, "KSTPresenterWidget", "widget",
                                                           platform::WS_POPUP | platform::WS_VISIBLE, 760, 80, 40,
                                                           40, 0, nullptr);
    ASSERT_NE(widget, 0u);
    // The widget shows green on the screen.
    Display* peer = XOpenDisplay(nullptr);
    ASSERT_NE(peer, nullptr);
    XSetWindowBackground(peer, static_cast<Window>(widget), 0x00FF00);
    XClearWindow(peer, static_cast<Window>(widget));
    XSync(peer, False);
    XImage* shown = XGetImage(peer, DefaultRootWindow(peer), 780, 100, 1, 1, AllPlanes, ZPixmap);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(XGetPixel(shown, 0, 0) & 0xFFFFFF, 0x00FF00u);
    XDestroyImage(shown);
    AppCaptureSettings s = settings(target.pid());
    s.feature = 4;
    AppCaptureLauncher launcher(s, [](const std::string&) {});
    ASSERT_TRUE(launcher.launchAppCapture(640, 480));
    ASSERT_TRUE(waitForLog(logs_, "kstDupMagAppCapture: init Exit success\n")) << readLogs(logs_);
    Frame frame{640, 480, false};
    bool seen = false;
    for (int read = 0; read < 100 && !seen; ++read)
      seen = launcher.readApplicationFrame(frame.bytes) == 0 && frame.at(70, 60) == 0x3366CCu &&
             frame.at(140, 100) == 0x3366CCu;
    EXPECT_TRUE(seen) << std::hex << frame.at(140, 100) << "\n" << readLogs(logs_);
    for (const auto& [x, y] : {std::pair{120, 80}, std::pair{159, 119}})
      EXPECT_EQ(frame.at(x, y), 0x3366CCu) << x << "," << y;

    ASSERT_TRUE(launcher.process());
    ::kill(static_cast<pid_t>(launcher.process()->id()), SIGKILL);
    ASSERT_TRUE(launcher.process()->wait(10000));
    EXPECT_EQ(launcher.readApplicationFrame(frame.bytes), -1);
    ASSERT_TRUE(launcher.launchAppCapture(640, 480));
    EXPECT_EQ(launcher.relaunchCount(), 1);
    ASSERT_TRUE(waitForLog(logs_, "MagnifierCaptureEnabled = 0\n")) << readLogs(logs_);
    seen = false;
    for (int read = 0; read < 100 && !seen; ++read)
      seen = launcher.readApplicationFrame(frame.bytes) == 0 && frame.at(140, 100) == 0x8C8E8Cu;
    EXPECT_TRUE(seen) << std::hex << frame.at(140, 100) << "\n" << readLogs(logs_);
    const struct {
      int x, y;
      std::uint32_t colour;
    } expected[] = {
        {120, 80, 0x8C8E8C}, {159, 80, 0x8C8E8C}, {120, 119, 0x8C8E8C}, {159, 119, 0x8C8E8C},  // the widget
        {119, 100, 0x3366CC}, {160, 100, 0x3366CC}, {140, 79, 0x3366CC}, {140, 120, 0x3366CC},  // around it
        {70, 60, 0x3366CC},
    };
    for (const auto& e : expected) EXPECT_EQ(frame.at(e.x, e.y), e.colour) << e.x << "," << e.y;
    XCloseDisplay(peer);
    launcher.stopCapture();
    platform::DestroyWindow(widget);
    platform::DestroyWindow(parent);
  }).join();
}

// Another program's window in front, over the whole monitor, leaves only the background.
TEST_F(GdiAppCapture, ForegroundWindowOfAnotherProgramOverTheMonitor) {
  std::thread([&] {
    const platform::HWND parent = parentWindow();
    X11Target target({"--class", "KstTarget", "--title", "target", "--colour", "3366CC", "--at", "700,50,200,150"});
    X11Target cover({"--class", "KstCover", "--title", "cover", "--colour", "CC0000", "--at", "640,0,640,480"});
    ASSERT_TRUE(platform::SetForegroundWindow(cover.window()));
    AppCaptureLauncher launcher(settings(target.pid()), [](const std::string&) {});
    ASSERT_TRUE(launcher.launchAppCapture(640, 480));
    ASSERT_TRUE(waitForLog(logs_, "Metri mode is on top of our capture application\n")) << readLogs(logs_);
    Frame frame{640, 480};
    bool seen = false;
    for (int read = 0; read < 100 && !seen; ++read)
      seen = launcher.readApplicationFrame(frame.bytes) == 0 && frame.at(70, 60) == kBackground;
    EXPECT_TRUE(seen) << std::hex << frame.at(70, 60);
    for (const auto& [x, y] : {std::pair{200, 150}, std::pair{639, 479}, std::pair{100, 400}})
      EXPECT_EQ(frame.at(x, y), kBackground) << x << "," << y;
    launcher.stopCapture();
    platform::DestroyWindow(parent);
  }).join();
}

// A monitor larger than the frame mapping stops the program after its log line; its set-up had
// succeeded, so it leaves with 0.
TEST_F(GdiAppCapture, MonitorLargerThanTheMappingStopsTheProgram) {
  std::thread([&] {
    const platform::HWND parent = parentWindow();
    X11Target target({"--class", "KstTarget", "--title", "target", "--at", "700,50,200,150"});
    AppCaptureLauncher launcher(settings(target.pid()), [](const std::string&) {});
    ASSERT_TRUE(launcher.launchAppCapture(320, 240));
    ASSERT_TRUE(waitForLog(logs_, "Shared Memory Allocated memory missmatched\n")) << readLogs(logs_);
    ASSERT_TRUE(launcher.process());
    ASSERT_TRUE(launcher.process()->wait(10000));
    EXPECT_EQ(launcher.process()->exitCode(), 0);
    EXPECT_NE(readLogs(logs_).find("kstAppCapture exit code: 0\n"), std::string::npos) << readLogs(logs_);
    platform::DestroyWindow(parent);
  }).join();
}

}  // namespace
}  // namespace kst::video
