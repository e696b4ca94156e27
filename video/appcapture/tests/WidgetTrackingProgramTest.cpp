// The real capture program with presenter-widget tracking, started by the launcher on a display
// of the test's own: the widget is dragged through the platform's move loop, frames are held back
// meanwhile, and the frames after it show the window beneath at the widget's old and new places.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/ScratchDir.h"
#include "platform/window/Window.h"
#include "tests/peers/XvfbDisplay.h"
#include "video/appcapture/AppCaptureLauncher.h"
#include "BuildPath.h"

// Last: Xlib's macros clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kst::video {
namespace {

namespace pw = platform;

constexpr unsigned kBeneath = 0xC08040, kWidgetColour = 0x30A050;
constexpr int kMonitorLeft = 640;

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
  for (int i = 0; i < 200; ++i) {
    if (readLogs(dir).find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

pw::LRESULT widgetProcedure(pw::HWND window, pw::UINT message, pw::WPARAM wParam, pw::LPARAM lParam) {
  if (message == pw::WM_NCHITTEST) return pw::HTCAPTION;
  if (message == pw::WM_DESTROY) pw::PostQuitMessage(0);
  return pw::DefWindowProc(window, message, wParam, lParam);
}

// The plug-in's presenter widget, dragged by its caption, on a thread of its own.
class Widget {
 public:
  Widget(int x, int y) {
    pw::WNDCLASS c;
    c.lpfnWndProc = widgetProcedure;
    c.lpszClassName = "KSTPresenterWidget";
    pw::RegisterClass(c);
    std::promise<pw::HWND> created;
    thread_ = std::thread([&] {
      created.set_value(pw::CreateWindowEx(pw::WS_EX_TOPMOST, "KSTPresenterWidget", "KSTPresenterWidget",
                                           pw::WS_POPUP | pw::WS_VISIBLE, x, y, 120, 60, 0, nullptr));
      pw::MSG m;
      while (pw::GetMessage(&m, 0, 0, 0)) pw::DispatchMessage(&m);
    });
    window_ = created.get_future().get();
  }
  ~Widget() {
    pw::PostMessage(window_, pw::WM_CLOSE, 0, 0);
    thread_.join();
  }
  pw::HWND window() const { return window_; }

 private:
  pw::HWND window_ = 0;
  std::thread thread_;
};

TEST(WidgetTrackingProgram, DraggedWidgetIsHeldBackThenReplacedByWhatLiesBeneath) {
  testing::XvfbDisplay display;
  ASSERT_TRUE(display.ready());
  std::thread([&] {
    Display* peer = XOpenDisplay(nullptr);
    ASSERT_NE(peer, nullptr);
    // A foreign window under the widget's old and new places, and the widget in a colour of its own.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = kBeneath;
    const Window beneath = XCreateWindow(peer, DefaultRootWindow(peer), kMonitorLeft, 0, 500, 400, 0,
                                         CopyFromParent, InputOutput, CopyFromParent,
                                         CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(peer, beneath);
    XSync(peer, False);
    Widget widget(kMonitorLeft + 100, 100);
    ASSERT_NE(widget.window(), 0u);
    XSetWindowBackground(peer, widget.window(), kWidgetColour);
    XClearWindow(peer, widget.window());
    XTestFakeMotionEvent(peer, -1, 1270, 470, CurrentTime);  // the pointer away from the checks
    XSync(peer, False);

    platform::ScratchDir logs("capture-widget");
    AppCaptureSettings settings;
    settings.pluginFolder = std::filesystem::path(kst::testing::BuildPath(KST_CAPTURE_PROGRAM)).parent_path().string();
    settings.logsFolder = logs.path().string();
    settings.monitorIndex = 1;
    settings.feature = 3;
    AppCaptureLauncher launcher(settings, [](const std::string&) {});
    ASSERT_TRUE(launcher.launchAppCapture(640, 480));
    ASSERT_TRUE(waitForLog(logs, "kstDupMagScreenCapture2: init Exit, status: 0\n")) << readLogs(logs);

    std::vector<std::uint8_t> frame(640 * 480 * 4);
    const auto pixel = [&](int x, int y) {
      const std::uint8_t* p = frame.data() + (static_cast<std::size_t>(y) * 640 + x) * 4;
      return static_cast<std::uint32_t>(p[2] << 16 | p[1] << 8 | p[0]);
    };
    // Frames until one shows the screen: the widget's place already holds what lies beneath.
    const auto frameWhere = [&](int x, int y, unsigned colour) {
      for (int read = 0; read < 40; ++read)
        if (launcher.readDuplicationFrame(frame) == 0 && pixel(x, y) == colour) return true;
      return false;
    };
    ASSERT_TRUE(frameWhere(10, 10, kBeneath)) << readLogs(logs);
    EXPECT_EQ(pixel(160, 130), kBeneath) << readLogs(logs);

    // Drag it by 100, 50 through the move loop.
    XTestFakeMotionEvent(peer, -1, kMonitorLeft + 110, 110, CurrentTime);
    XTestFakeButtonEvent(peer, 1, True, CurrentTime);
    XSync(peer, False);
    for (int step = 1; step <= 5; ++step) {
      XTestFakeMotionEvent(peer, -1, kMonitorLeft + 110 + step * 20, 110 + step * 10, CurrentTime);
      XSync(peer, False);
    }
    ASSERT_TRUE(waitForLog(logs, "Skipping frame because presenter widget is moving or resizing\n"))
        << readLogs(logs);
    XTestFakeButtonEvent(peer, 1, False, CurrentTime);
    XSync(peer, False);
    pw::RECT moved{};
    for (int i = 0; i < 200 && !(pw::GetWindowRect(widget.window(), &moved) && moved.left == kMonitorLeft + 200 &&
                                 !pw::IsWindowInSizeMove(widget.window()));
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(moved.left, kMonitorLeft + 200);
    XTestFakeMotionEvent(peer, -1, 1270, 470, CurrentTime);
    XSync(peer, False);

    // The frame once the loop ended is held back too; then a mark drawn afterwards shows which
    // frames came later: they hold the window beneath at the old and new places, no widget pixel.
    ASSERT_TRUE(waitForLog(logs, "Skipped frame, skip: 1 prev skip: 1\n")) << readLogs(logs);
    attributes.background_pixel = 0x102030;
    const Window mark = XCreateWindow(peer, DefaultRootWindow(peer), kMonitorLeft + 600, 440, 10, 10, 0,
                                      CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(peer, mark);
    XSync(peer, False);
    ASSERT_TRUE(frameWhere(605, 445, 0x102030)) << readLogs(logs);
    for (int y = 100; y < 210; y += 5)
      for (int x = 100; x < 330; x += 5) ASSERT_NE(pixel(x, y), kWidgetColour) << x << "," << y << readLogs(logs);
    EXPECT_EQ(pixel(110, 105), kBeneath);  // the old place
    EXPECT_EQ(pixel(260, 180), kBeneath);  // the widget's middle now

    XCloseDisplay(peer);
    launcher.stopCapture();
    ASSERT_TRUE(launcher.previousProcess());
    EXPECT_TRUE(launcher.previousProcess()->wait(10000));
  }).join();
}

// A program that ended abruptly is relaunched with the magnifier turned off in the parameters
// block: the widget's place is then the grey patch, 20 pixels larger each way, where the first
// program showed what lies beneath.
TEST(WidgetTrackingProgram, RelaunchAfterAnAbruptEndPutsTheGreyPatchInTheWidgetsPlace) {
  testing::XvfbDisplay display;
  ASSERT_TRUE(display.ready());
  std::thread([&] {
    Display* peer = XOpenDisplay(nullptr);
    ASSERT_NE(peer, nullptr);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = kBeneath;
    const Window beneath = XCreateWindow(peer, DefaultRootWindow(peer), kMonitorLeft, 0, 500, 400, 0,
                                         CopyFromParent, InputOutput, CopyFromParent,
                                         CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(peer, beneath);
    XSync(peer, False);
    Widget widget(kMonitorLeft + 100, 100);
    ASSERT_NE(widget.window(), 0u);
    XSetWindowBackground(peer, widget.window(), kWidgetColour);
    XClearWindow(peer, widget.window());
    XTestFakeMotionEvent(peer, -1, 1270, 470, CurrentTime);
    XSync(peer, False);

    platform::ScratchDir logs("capture-widget-relaunch");
    AppCaptureSettings settings;
    settings.pluginFolder = std::filesystem::path(kst::testing::BuildPath(KST_CAPTURE_PROGRAM)).parent_path().string();
    settings.logsFolder = logs.path().string();
    settings.monitorIndex = 1;
    settings.feature = 3;
    AppCaptureLauncher launcher(settings, [](const std::string&) {});
    ASSERT_TRUE(launcher.launchAppCapture(640, 480));
    ASSERT_TRUE(waitForLog(logs, "kstDupMagScreenCapture2: init Exit, status: 0\n")) << readLogs(logs);
    std::vector<std::uint8_t> frame(640 * 480 * 4);
    const auto pixel = [&](int x, int y) {
      const std::uint8_t* p = frame.data() + (static_cast<std::size_t>(y) * 640 + x) * 4;
      return static_cast<std::uint32_t>(p[2] << 16 | p[1] << 8 | p[0]);
    };
    const auto frameWhere = [&](int x, int y, unsigned colour) {
      for (int read = 0; read < 40; ++read)
        if (launcher.readDuplicationFrame(frame) == 0 && pixel(x, y) == colour) return true;
      return false;
    };
    ASSERT_TRUE(frameWhere(160, 130, kBeneath)) << readLogs(logs);

    ASSERT_TRUE(launcher.process());
    ::kill(static_cast<pid_t>(launcher.process()->id()), SIGKILL);
    ASSERT_TRUE(launcher.process()->wait(10000));
    EXPECT_EQ(launcher.readDuplicationFrame(frame), -1);
    ASSERT_TRUE(launcher.launchAppCapture(640, 480));
    EXPECT_EQ(launcher.relaunchCount(), 1);
    ASSERT_TRUE(waitForLog(logs, "Disabling presenter widget capture as magnifier is forcefully disabled in "
                                 "Duplication capture\n"))
        << readLogs(logs);
    ASSERT_TRUE(frameWhere(160, 130, 0x8C8E8Cu)) << readLogs(logs);
    EXPECT_EQ(pixel(80, 80), 0x8C8E8Cu);  // the margin's corners
    EXPECT_EQ(pixel(239, 179), 0x8C8E8Cu);
    EXPECT_EQ(pixel(79, 80), kBeneath);
    EXPECT_EQ(pixel(240, 179), kBeneath);
    XCloseDisplay(peer);
    launcher.stopCapture();
    ASSERT_TRUE(launcher.previousProcess());
    EXPECT_TRUE(launcher.previousProcess()->wait(10000));
  }).join();
}

// A screen able to show 3840 x 2160: the widget's place is a grey rectangle 20 pixels larger each
// way, not a picture of what lies beneath.
TEST(WidgetTrackingProgram, LargeScreenPutsAGreyRectangleInTheWidgetsPlace) {
  testing::XvfbDisplay display(testing::XvfbDisplay::Options{.width = 3840, .height = 2160});
  ASSERT_TRUE(display.ready());
  std::thread([&] {
    Display* peer = XOpenDisplay(nullptr);
    ASSERT_NE(peer, nullptr);
    Widget widget(300, 200);
    ASSERT_NE(widget.window(), 0u);
    XSetWindowBackground(peer, widget.window(), kWidgetColour);
    XClearWindow(peer, widget.window());
    XTestFakeMotionEvent(peer, -1, 1900, 2100, CurrentTime);
    XSync(peer, False);

    platform::ScratchDir logs("capture-widget-grey");
    AppCaptureSettings settings;
    settings.pluginFolder = std::filesystem::path(kst::testing::BuildPath(KST_CAPTURE_PROGRAM)).parent_path().string();
    settings.logsFolder = logs.path().string();
    settings.monitorIndex = 0;
    settings.feature = 3;
    AppCaptureLauncher launcher(settings, [](const std::string&) {});
    ASSERT_TRUE(launcher.launchAppCapture(1920, 2160));
    ASSERT_TRUE(waitForLog(logs, "kstDupMagScreenCapture2: init Exit, status: 0\n")) << readLogs(logs);
    EXPECT_NE(readLogs(logs).find("Disabling presenter widget capture, grey rect will be seen in place of presenter "
                                  "widget content\n"),
              std::string::npos);
    std::vector<std::uint8_t> frame(1920 * 2160 * 4);
    const auto pixel = [&](int x, int y) {
      const std::uint8_t* p = frame.data() + (static_cast<std::size_t>(y) * 1920 + x) * 4;
      return static_cast<std::uint32_t>(p[2] << 16 | p[1] << 8 | p[0]);
    };
    bool grey = false;
    for (int read = 0; read < 40 && !grey; ++read)
      grey = launcher.readDuplicationFrame(frame) == 0 && pixel(360, 230) == 0x8C8E8Cu;
    EXPECT_TRUE(grey) << readLogs(logs);
    EXPECT_EQ(pixel(280, 180), 0x8C8E8Cu);  // the corner of the margin
    EXPECT_EQ(pixel(439, 279), 0x8C8E8Cu);
    EXPECT_EQ(pixel(279, 180), testing::XvfbDisplay::kRootColour);
    EXPECT_EQ(pixel(440, 279), testing::XvfbDisplay::kRootColour);
    XCloseDisplay(peer);
    launcher.stopCapture();
    ASSERT_TRUE(launcher.previousProcess());
    EXPECT_TRUE(launcher.previousProcess()->wait(10000));
  }).join();
}

}  // namespace
}  // namespace kst::video
