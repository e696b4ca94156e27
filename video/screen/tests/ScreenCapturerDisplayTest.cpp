// The capturer on an Xvfb of the test's own with monitors LEFT and RIGHT: in-process frames with
// the plug-in's windows grey, a depth-16 server, and the capture program's ends and fall-backs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "ScreenCapturerWindows.h"
#include "ScreenTestSupport.h"
#include "audio/system_wrappers/trace.h"
#include "tests/peers/X11Target.h"
#include "platform/AppCaptureContract.h"
#include "platform/fake/ScratchDir.h"
#include "platform/window/Window.h"
#include "tests/peers/XvfbDisplay.h"
#include "video/appcapture/AppCaptureLauncher.h"

// Last: Xlib's macros clash with the test framework's names.
#include "DisplayTestSupport.h"
#include "BuildPath.h"
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace KST {
namespace {

constexpr int kRightLeft = 640, kW = 640, kH = 480;
constexpr unsigned kRed = 0xFF0000, kBlue = 0x2040C0, kWidgetColour = 0x30A050;

webrtc::CaptureFeatureSettings screenRecord(bool duplication) {
  webrtc::CaptureFeatureSettings s;
  s.flags[0] = duplication;
  return s;
}

std::unique_ptr<ScreenCapturerWindows> capturerOfRight(FrameSink& sink, const std::string& logs = {}) {
  ScreenCapturerOptions options;
  options.programFolder = std::filesystem::path(kst::testing::BuildPath(KST_CAPTURE_PROGRAM)).parent_path().string();
  options.programFile = std::filesystem::path(kst::testing::BuildPath(KST_CAPTURE_PROGRAM)).filename().string();
  options.logsFolder = logs;
  options.border = false;
  return std::make_unique<ScreenCapturerWindows>(1, sink, options, openX11ScreenDesktop());
}

// RIGHT by the in-process copy: fixture windows at their monitor-relative places; the presenter
// widget first repeats the frame before (it was not remembered yet), then is exactly grey.
TEST(ScreenCapturerDisplay, InProcessFramesShowWindowsAndPaintThePresenterWidgetGrey) {
  kst::testing::XvfbDisplay display;
  ASSERT_TRUE(display.ready());
  std::thread([&] {
    Display* peer = XOpenDisplay(nullptr);
    ASSERT_NE(peer, nullptr);
    colouredWindow(peer, kRightLeft + 60, 50, 100, 80, kRed);
    colouredWindow(peer, kRightLeft + 300, 200, 150, 100, kBlue);
    XTestFakeMotionEvent(peer, -1, 10, 10, CurrentTime);  // the pointer on LEFT
    XSync(peer, False);

    // The screen entries offer each monitor's own size as ARGB; X gives it in the screen's
    // own pixels, so the logical and the physical size agree.
    Traces sizes;
    const webrtc::VideoCaptureCapability offered = ScreenCapturerWindows::getScreenCaptureCapability(1);
    const std::string size = std::to_string(kW) + "x" + std::to_string(kH);
    EXPECT_EQ(sizes.count("Screen capture logical: (" + size + ") physical (" + size + ")"), 1u);
    EXPECT_EQ(offered.width, kW);
    EXPECT_EQ(offered.height, kH);
    EXPECT_EQ(offered.rawType, webrtc::kVideoARGB);
    EXPECT_EQ(offered.maxFPS, ScreenCapturerWindows::getCaptureFps());
    EXPECT_EQ(offered.expectedCaptureDelay, 10);
    EXPECT_EQ(ScreenCapturerWindows::getScreenCaptureCapability(2).rawType, webrtc::kVideoUnknown);

    FrameSink sink;
    auto capturer = capturerOfRight(sink);
    capturer->setScreenShareParams(screenRecord(false));
    capturer->captureFrame();
    const DeliveredFrame first = sink.waitFor(0);
    EXPECT_EQ(first.capability.width, kW);
    EXPECT_EQ(first.capability.height, -kH);
    EXPECT_EQ(first.pixel(60, 50), kRed);
    EXPECT_EQ(first.pixel(159, 129), kRed);
    EXPECT_EQ(first.pixel(300, 200), kBlue);
    EXPECT_EQ(first.pixel(59, 50), kst::testing::XvfbDisplay::kRootColour);
    EXPECT_EQ(first.pixel(160, 130), kst::testing::XvfbDisplay::kRootColour);

    {
      Widget widget(kRightLeft + 320, 220);  // over the blue window
      XSetWindowBackground(peer, widget.window(), kWidgetColour);
      XClearWindow(peer, widget.window());
      XSync(peer, False);
      capturer->captureFrame();
      EXPECT_EQ(sink.waitFor(1).bytes, first.bytes);
      capturer->captureFrame();
      const DeliveredFrame masked = sink.waitFor(2);
      for (auto [x, y] : {std::pair{320, 220}, {439, 220}, {320, 279}, {439, 279}, {380, 250}})
        EXPECT_EQ(masked.pixel(x, y), 0x808080u) << x << "," << y;
      EXPECT_EQ(masked.pixel(319, 250), kBlue);
      EXPECT_EQ(masked.pixel(440, 250), kBlue);
      EXPECT_EQ(masked.pixel(380, 280), kBlue);
    }
    capturer.reset();
    XCloseDisplay(peer);
  }).join();
}

// A depth-16 server: the copy is expanded from 5-6-5, pure red giving the bytes 0, 0, 0xF8.
// The in-process copy's connection outlives its server: copies fail, the plug-in goes on; a
// rectangle off the root is refused through the thread's trap.
TEST(ScreenCapturerDisplay, InProcessCopySurvivesItsServer) {
  std::optional<kst::testing::XvfbDisplay> xvfb(std::in_place);
  ASSERT_TRUE(xvfb->ready());
  auto desktop = openX11ScreenDesktop();
  ScreenImage image;
  ASSERT_TRUE(desktop->copyScreen({0, 0, 64, 48}, &image));
  EXPECT_FALSE(desktop->copyScreen({1200, 0, 1400, 48}, &image)) << "off the root";
  EXPECT_TRUE(desktop->copyScreen({0, 0, 64, 48}, &image));
  xvfb.reset();
  EXPECT_FALSE(desktop->copyScreen({0, 0, 64, 48}, &image));
  EXPECT_FALSE(desktop->copyScreen({0, 0, 64, 48}, &image));
}

TEST(ScreenCapturerDisplay, DepthSixteenServerIsReadThroughTheDibCapture) {
  kst::testing::XvfbDisplay display(kst::testing::XvfbDisplay::Options{.depth = 16, .missingExtensions = {}});
  ASSERT_TRUE(display.ready());
  std::thread([&] {
    Display* peer = XOpenDisplay(nullptr);
    ASSERT_NE(peer, nullptr);
    XColor red{};
    red.red = 0xFFFF;
    ASSERT_TRUE(XAllocColor(peer, DefaultColormap(peer, DefaultScreen(peer)), &red));
    colouredWindow(peer, kRightLeft + 10, 10, 40, 40, unsigned(red.pixel));
    XTestFakeMotionEvent(peer, -1, 10, 10, CurrentTime);
    XSync(peer, False);

    FrameSink sink;
    auto capturer = capturerOfRight(sink);
    capturer->setScreenShareParams(screenRecord(false));
    capturer->captureFrame();
    const DeliveredFrame f = sink.waitFor(0);
    EXPECT_EQ(f.capability.height, -kH);
    EXPECT_EQ(f.pixel(20, 20), 0xF80000u);
    const std::size_t row = std::size_t(kH - 1 - 20) * kW * 4 + 20 * 4;
    EXPECT_EQ(f.bytes[row], 0);
    EXPECT_EQ(f.bytes[row + 1], 0);
    EXPECT_EQ(f.bytes[row + 2], 0xF8);
    capturer.reset();
    XCloseDisplay(peer);
  }).join();
}

// Without DAMAGE the program cannot duplicate and ends with -2: the capturer takes its frames in
// process from then on and starts no other program.
TEST(ScreenCapturerDisplay, ProgramAskingForLegacyCaptureIsNotRelaunched) {
  kst::testing::XvfbDisplay display(kst::testing::XvfbDisplay::Options{.missingExtensions = {"DAMAGE"}});
  ASSERT_TRUE(display.ready());
  std::thread([&] {
    kst::platform::ScratchDir logs("screen-capturer-legacy");
    Traces traces;
    FrameSink sink;
    auto capturer = capturerOfRight(sink, logs.path().string());
    capturer->setScreenShareParams(screenRecord(true));
    ASSERT_TRUE(capturer->programEligible());
    capturer->startCaptureThread();
    traces.waitFor("now switch to legacy mode capture");
    // Frames of the copy in process (bottom-up), tick after tick.
    const std::size_t seen = sink.count();
    const DeliveredFrame f = sink.waitFor(seen + 2);
    EXPECT_EQ(f.capability.height, -kH);
    capturer->stopCapture();
    EXPECT_EQ(traces.count("KSTAppCapture: created successfully"), 1u);
    EXPECT_EQ(traces.count("quit abruptly"), 0u);
    EXPECT_FALSE(capturer->programRunning());
    capturer.reset();
  }).join();
}

std::string readLogs(const kst::platform::ScratchDir& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

// The program writes its log file itself: polled.
bool waitForLog(const kst::platform::ScratchDir& dir, const std::string& line) {
  for (int i = 0; i < 400; ++i) {
    if (readLogs(dir).find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string between(const std::string& line, const std::string& from, char end) {
  const auto at = line.find(from);
  if (at == std::string::npos) return {};
  const auto start = at + from.size();
  return line.substr(start, line.find(end, start) - start);
}

// The program killed three times: two relaunches under new object names, then frames in process
// at every later tick.
TEST(ScreenCapturerDisplay, ProgramEndingThreeTimesIsRelaunchedTwiceThenReplacedInProcess) {
  kst::testing::XvfbDisplay display;
  ASSERT_TRUE(display.ready());
  std::thread([&] {
    Display* peer = XOpenDisplay(nullptr);
    ASSERT_NE(peer, nullptr);
    XTestFakeMotionEvent(peer, -1, 10, 10, CurrentTime);
    XSync(peer, False);

    kst::platform::ScratchDir logs("screen-capturer-relaunch");
    Traces traces;
    FrameSink sink;
    auto capturer = capturerOfRight(sink, logs.path().string());
    capturer->setScreenShareParams(screenRecord(true));
    capturer->startCaptureThread();
    // The program sends what changes once it duplicates.
    ASSERT_TRUE(waitForLog(logs, "kstDupMagScreenCapture: init Exit success\n"));
    colouredWindow(peer, kRightLeft + 60, 50, 100, 80, kRed);
    XSync(peer, False);

    // The program's frames run top-down; its first ones may come before the first copy.
    DeliveredFrame programFrame = sink.waitFor(0);
    for (std::size_t i = 1; i < 40 && programFrame.pixel(60, 50) != kRed; ++i) programFrame = sink.waitFor(i);
    EXPECT_EQ(programFrame.capability.height, kH);
    EXPECT_EQ(programFrame.pixel(60, 50), kRed);
    EXPECT_EQ(programFrame.pixel(59, 50), kst::testing::XvfbDisplay::kRootColour);

    // Mouse capture turned off before the relaunches holds for the relaunched programs.
    capturer->setMouseCapture(false);
    std::set<std::string> mappings;
    for (std::size_t launch = 1; launch <= 3; ++launch) {
      const std::string line = traces.waitFor("KSTAppCapture: created successfully", launch).back();
      mappings.insert(between(line, "/n:", ' '));
      const int pid = std::stoi(between(line, "pid:", ','));
      ASSERT_GT(pid, 0);
      ::kill(pid, SIGKILL);
      traces.waitFor("quit abruptly", launch);
    }
    EXPECT_EQ(mappings.size(), 3u);
    traces.waitFor("KSTAPPCAPTURE: Relaunch retries exceeded, falling back to gdi");
    EXPECT_EQ(traces.count("Relaunching kstappcapture process"), 2u);
    const std::size_t seen = sink.count();
    const DeliveredFrame inProcess = sink.waitFor(seen + 1);
    EXPECT_EQ(inProcess.capability.height, -kH);
    EXPECT_EQ(inProcess.pixel(60, 50), kRed);
    EXPECT_TRUE(capturer->forcedGdi());
    capturer->stopCapture();
    EXPECT_EQ(traces.count("KSTAppCapture: created successfully"), 3u);
    ASSERT_NE(capturer->launcher()->parameters(), nullptr);
    EXPECT_EQ(capturer->launcher()->parameters()->bytes()[kst::appcapture::kMouseCaptureEnabledOffset], std::byte{0});
    capturer.reset();
    XCloseDisplay(peer);
  }).join();
}

// Sharing an application with complete duplication asks for mechanism 4; a server without DAMAGE
// makes the program deliver mechanism 1, and the capturer reads the application's frames
// (bottom-up) from then on.
TEST(ScreenCapturerDisplay, ApplicationDeliveredByAnotherMechanismIsReadAsTheDeliveredOne) {
  kst::testing::XvfbDisplay display(kst::testing::XvfbDisplay::Options{.missingExtensions = {"DAMAGE"}});
  ASSERT_TRUE(display.ready());
  std::thread([&] {
    // The program stops once the plug-in's process has no window.
    pw::WNDCLASS windowClass;
    windowClass.lpfnWndProc = pw::DefWindowProc;
    windowClass.lpszClassName = "ScreenCapturerParent";
    pw::RegisterClass(windowClass);
    const pw::HWND parent = pw::CreateWindowEx(0, "ScreenCapturerParent", "parent", pw::WS_POPUP | pw::WS_VISIBLE,
                                               0, 0, 10, 10, 0, nullptr);
    ASSERT_NE(parent, 0u);
    kst::appcapture::testing::X11Target target(
        {"--class", "KstTarget", "--title", "target", "--colour", "3366CC", "--at", "700,50,200,150"});
    ASSERT_GT(target.pid(), 0u);

    kst::platform::ScratchDir logs("screen-capturer-application");
    Traces traces;
    FrameSink sink;
    auto capturer = capturerOfRight(sink, logs.path().string());
    webrtc::CaptureFeatureSettings record;
    record.third = int(target.pid());
    record.flags[2] = true;  // complete duplication
    capturer->setScreenShareParams(record);
    EXPECT_EQ(capturer->requestedFeature(), 4);
    EXPECT_EQ(capturer->globalHook(), 1);
    capturer->startCaptureThread();
    traces.waitFor("App sharing delivery mechanism is not matching: requested 4, delivered: 1");

    DeliveredFrame f = sink.waitFor(0);
    for (std::size_t i = 1; i < 40 && f.pixel(100, 100) != 0x3366CC; ++i) f = sink.waitFor(i);
    EXPECT_EQ(f.capability.height, -kH);
    EXPECT_EQ(f.pixel(100, 100), 0x3366CCu);
    capturer->stopCapture();
    EXPECT_EQ(capturer->requestedFeature(), 1);
    EXPECT_EQ(traces.count("delivery mechanism is not matching"), 1u);
    capturer.reset();
    pw::DestroyWindow(parent);
  }).join();
}

std::atomic<int> watcherHeard{0};
std::promise<void> watcherHeardOnce;

pw::LRESULT watcherProcedure(pw::HWND window, pw::UINT message, pw::WPARAM wParam, pw::LPARAM lParam) {
  if (message == 1124 && ++watcherHeard == 1) watcherHeardOnce.set_value();
  if (message == pw::WM_DESTROY) pw::PostQuitMessage(0);
  return pw::DefWindowProc(window, message, wParam, lParam);
}

// The window picker's desktop watcher window, on a thread of its own, counting message 1124.
class PickerWatcher {
 public:
  PickerWatcher() {
    watcherHeard = 0;
    watcherHeardOnce = std::promise<void>();
    pw::WNDCLASS watcherClass;
    watcherClass.lpfnWndProc = watcherProcedure;
    watcherClass.lpszClassName = "WindowBaseClass";
    pw::RegisterClass(watcherClass);
    thread_ = std::thread([this] {
      created_.set_value(pw::CreateWindowEx(0, "WindowBaseClass", "libjingle Win32DesktopWatcher Window", pw::WS_POPUP,
                                           0, 0, 1, 1, 0, nullptr));
      pw::MSG m;
      while (pw::GetMessage(&m, 0, 0, 0)) pw::DispatchMessage(&m);
    });
    window_ = created_.get_future().get();
  }
  ~PickerWatcher() { close(); }
  pw::HWND window() const { return window_; }
  // Messages posted before the close are all handled when it returns.
  void close() {
    if (!thread_.joinable()) return;
    if (window_) pw::PostMessage(window_, pw::WM_CLOSE, 0, 0);
    thread_.join();
  }

 private:
  std::promise<pw::HWND> created_;
  std::thread thread_;
  pw::HWND window_ = 0;
};

// An application share whose program ended three times tells the window picker's watcher
// (message 1124) that sharing has to end, once.
TEST(ScreenCapturerDisplay, ApplicationProgramEndingThreeTimesTellsThePicker) {
  kst::testing::XvfbDisplay display;
  ASSERT_TRUE(display.ready());
  std::thread([&] {
    pw::WNDCLASS parentClass;
    parentClass.lpfnWndProc = pw::DefWindowProc;
    parentClass.lpszClassName = "ScreenCapturerParent";
    pw::RegisterClass(parentClass);
    const pw::HWND parent = pw::CreateWindowEx(0, "ScreenCapturerParent", "parent", pw::WS_POPUP | pw::WS_VISIBLE,
                                               0, 0, 10, 10, 0, nullptr);
    ASSERT_NE(parent, 0u);
    PickerWatcher watcher;
    ASSERT_NE(watcher.window(), 0u);

    kst::appcapture::testing::X11Target target(
        {"--class", "KstTarget", "--title", "target", "--colour", "3366CC", "--at", "700,50,200,150"});
    kst::platform::ScratchDir logs("screen-capturer-application-ends");
    Traces traces;
    FrameSink sink;
    auto capturer = capturerOfRight(sink, logs.path().string());
    webrtc::CaptureFeatureSettings record;
    record.third = int(target.pid());
    capturer->setScreenShareParams(record);
    capturer->startCaptureThread();
    for (std::size_t launch = 1; launch <= 3; ++launch) {
      const std::string line = traces.waitFor("KSTAppCapture: created successfully", launch).back();
      const int pid = std::stoi(between(line, "pid:", ','));
      ASSERT_GT(pid, 0);
      ::kill(pid, SIGKILL);
      traces.waitFor("quit abruptly", launch);
    }
    traces.waitFor("KSTAPPCAPTURE: App Capture is stopped as relaunch retries exceeded");
    capturer->stopCapture();
    EXPECT_FALSE(capturer->programRunning());
    // Posted at that line, which the stopped capturer wrote once.
    ASSERT_EQ(watcherHeardOnce.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(traces.count("relaunch retries exceeded"), 1u);
    EXPECT_EQ(traces.count("KSTAppCapture: created successfully"), 3u);
    capturer.reset();
    watcher.close();
    pw::DestroyWindow(parent);
  }).join();
}

// An application share whose program cannot be started has nothing to send: the capturer tells
// the window picker's watcher at once that sharing has to end, once, and tries no frame read.
TEST(ScreenCapturerDisplay, ApplicationProgramThatCannotStartTellsThePicker) {
  kst::testing::XvfbDisplay display;
  ASSERT_TRUE(display.ready());
  std::thread([&] {
    PickerWatcher watcher;
    ASSERT_NE(watcher.window(), 0u);
    Traces traces;
    FrameSink sink;
    ScreenCapturerOptions options;
    options.programFolder = "/nonexistent";
    options.border = false;
    auto capturer = std::make_unique<ScreenCapturerWindows>(1, sink, options, openX11ScreenDesktop());
    webrtc::CaptureFeatureSettings record;
    record.third = int(::getpid());
    capturer->setScreenShareParams(record);
    for (int tick = 0; tick < 3; ++tick) capturer->captureFrame();
    watcher.close();
    EXPECT_EQ(watcherHeard.load(), 1);
    EXPECT_EQ(traces.count("KSTAppCapture: CreateProcess 2 failed"), 1u);
    EXPECT_EQ(traces.count("write event is not in signaled state"), 0u);
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_FALSE(capturer->programRunning());
  }).join();
}

}  // namespace
}  // namespace KST
