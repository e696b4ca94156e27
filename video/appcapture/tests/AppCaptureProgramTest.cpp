// The real capture program, started by the launcher on a display of the test's own.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/fake/ScratchDir.h"
#include "platform/process/Processes.h"
#include "tests/peers/XvfbDisplay.h"
#include "video/appcapture/AppCaptureLauncher.h"
#include "BuildPath.h"

// Last: Xlib's macros clash with the test framework's names.
#include <X11/Xlib.h>

namespace kst::video {
namespace {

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

std::size_t countOf(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
  return count;
}

struct Case {
  int monitorIndex;
  const char* waitFor;
  int exitCode;
  bool quit;  // ended by the quit message rather than by itself
};

// A monitor that does not exist keeps the set-up pending until quit (-1). On a server without
// DAMAGE the screen capture by duplication cannot work: the program ends by itself with -2, so
// that the plug-in takes its legacy capture.
TEST(AppCaptureProgram, EndsByQuitOrByTheMechanismsAnswer) {
  const Case cases[] = {
      {5, "m_capture_monitor not initialised properly", -1, true},
      {0, "Screen capture failed, need to switch to legacy capture mechanisms, current feature: 2!", -2,
       false},
  };
  testing::XvfbDisplay display(testing::XvfbDisplay::Options{.missingExtensions = {"DAMAGE"}});
  // Runs on a thread of its own so that its X connection closes before the display ends.
  std::thread([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.monitorIndex);
      platform::ScratchDir logs("capture-program");
      AppCaptureSettings settings;
      settings.pluginFolder = std::filesystem::path(kst::testing::BuildPath(KST_CAPTURE_PROGRAM)).parent_path().string();
      settings.logsFolder = logs.path().string();
      settings.monitorIndex = c.monitorIndex;
      std::vector<std::string> lines;
      AppCaptureLauncher launcher(settings, [&](const std::string& line) { lines.push_back(line); });
      ASSERT_TRUE(launcher.launchAppCapture(640, 480));
      ASSERT_TRUE(waitForLog(logs, c.waitFor)) << readLogs(logs);
      if (c.quit) launcher.stopCapture();
      platform::Process* program = c.quit ? launcher.previousProcess() : launcher.process();
      ASSERT_TRUE(program);
      ASSERT_TRUE(program->wait(10000));
      EXPECT_EQ(program->exitCode(), c.exitCode);
      const std::string log = readLogs(logs);
      EXPECT_EQ(log.find("Received Quit Exit\n") != std::string::npos, c.quit) << log;
      EXPECT_NE(log.find("kstAppCapture exit code: " + std::to_string(c.exitCode) + "\n"), std::string::npos)
          << log;
      for (const std::string& line : lines)
        EXPECT_EQ(line.find("quit message failed"), std::string::npos) << line;
    }
  }).join();
}

// Screen capture by duplication of the second monitor: a window another client maps there arrives
// in the frames at its place relative to the monitor, rows top-down.
TEST(AppCaptureProgram, DuplicatedMonitorFramesHoldAForeignWindow) {
  testing::XvfbDisplay display;
  ASSERT_TRUE(display.ready());
  std::thread([&] {
    platform::ScratchDir logs("capture-duplication");
    AppCaptureSettings settings;
    settings.pluginFolder = std::filesystem::path(kst::testing::BuildPath(KST_CAPTURE_PROGRAM)).parent_path().string();
    settings.logsFolder = logs.path().string();
    settings.monitorIndex = 1;
    AppCaptureLauncher launcher(settings, [](const std::string&) {});
    ASSERT_TRUE(launcher.launchAppCapture(640, 480));
    ASSERT_TRUE(waitForLog(logs, "kstDupMagScreenCapture: init Exit success\n")) << readLogs(logs);

    Display* peer = XOpenDisplay(nullptr);
    ASSERT_NE(peer, nullptr);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0xC08040;
    const Window window =
        XCreateWindow(peer, DefaultRootWindow(peer), 640 + 60, 50, 20, 10, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(peer, window);
    XSync(peer, False);

    std::vector<std::uint8_t> frame(640 * 480 * 4);
    const auto pixel = [&](int x, int y) {
      const std::uint8_t* p = frame.data() + (static_cast<std::size_t>(y) * 640 + x) * 4;
      return static_cast<std::uint32_t>(p[2] << 16 | p[1] << 8 | p[0]);
    };
    // Each read waits for the program's next frame.
    bool seen = false;
    for (int read = 0; read < 40 && !seen; ++read) {
      if (launcher.readDuplicationFrame(frame) == 0) seen = pixel(60, 50) == 0xC08040u;
    }
    EXPECT_TRUE(seen) << readLogs(logs);
    EXPECT_EQ(pixel(79, 59), 0xC08040u);
    EXPECT_EQ(pixel(80, 59), testing::XvfbDisplay::kRootColour);
    EXPECT_EQ(pixel(59, 50), testing::XvfbDisplay::kRootColour);
    XCloseDisplay(peer);
    launcher.stopCapture();
    ASSERT_TRUE(launcher.previousProcess());
    EXPECT_TRUE(launcher.previousProcess()->wait(10000));
  }).join();
}

// A RandR change while the second monitor is shared: the program sets up again after its
// back-off and what is drawn afterwards reaches the frames.
TEST(AppCaptureProgram, ScreenChangeMidCaptureSetsUpAgainAndFramesGoOn) {
  testing::XvfbDisplay display;
  ASSERT_TRUE(display.ready());
  std::thread([&] {
    platform::ScratchDir logs("capture-screen-change");
    AppCaptureSettings settings;
    settings.pluginFolder = std::filesystem::path(kst::testing::BuildPath(KST_CAPTURE_PROGRAM)).parent_path().string();
    settings.logsFolder = logs.path().string();
    settings.monitorIndex = 1;
    AppCaptureLauncher launcher(settings, [](const std::string&) {});
    ASSERT_TRUE(launcher.launchAppCapture(640, 480));
    const std::string setUp = "kstDupMagScreenCapture: init Exit success\n";
    ASSERT_TRUE(waitForLog(logs, setUp)) << readLogs(logs);
    ASSERT_TRUE(display.nudgeScreenSize());
    bool again = false;
    for (int i = 0; i < 200 && !again; ++i) {
      again = countOf(readLogs(logs), setUp) >= 2;
      if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(again) << readLogs(logs);

    Display* peer = XOpenDisplay(nullptr);
    ASSERT_NE(peer, nullptr);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x40C080;
    const Window window = XCreateWindow(peer, DefaultRootWindow(peer), 640 + 30, 40, 16, 8, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(peer, window);
    XSync(peer, False);
    std::vector<std::uint8_t> frame(640 * 480 * 4);
    const auto pixel = [&](int x, int y) {
      const std::uint8_t* p = frame.data() + (static_cast<std::size_t>(y) * 640 + x) * 4;
      return static_cast<std::uint32_t>(p[2] << 16 | p[1] << 8 | p[0]);
    };
    bool seen = false;
    for (int read = 0; read < 40 && !seen; ++read)
      if (launcher.readDuplicationFrame(frame) == 0) seen = pixel(30, 40) == 0x40C080u && pixel(45, 47) == 0x40C080u;
    EXPECT_TRUE(seen) << readLogs(logs);
    XCloseDisplay(peer);
    launcher.stopCapture();
    ASSERT_TRUE(launcher.previousProcess());
    ASSERT_TRUE(launcher.previousProcess()->wait(10000));
    EXPECT_EQ(launcher.previousProcess()->exitCode(), 0);
  }).join();
}

// The hook-only copy stays while its parent runs and leaves with -1 once the parent ended.
TEST(AppCaptureProgram, HookOnlyCopyLeavesWhenItsParentEnds) {
  testing::XvfbDisplay display;
  std::thread([&] {
    platform::ScratchDir logs("capture-hook-only");
    auto parent = platform::processes().start("sleep 60");
    ASSERT_TRUE(parent);
    const std::string line =
        "\"" + kst::testing::BuildPath(KST_CAPTURE_PROGRAM) + "\" /h:1 /n:{hook-test-map} /m:{hook-test-mutex} " +
        "/c:2 /p:" + std::to_string(parent->id()) + " /i:0 /l:\"" + logs.path().string() + "\"";
    auto copy = platform::processes().start(line);
    ASSERT_TRUE(copy);
    ASSERT_TRUE(waitForLog(logs, "Global hook is always enabled in Win App Capture Hook only mode\n"))
        << readLogs(logs);
    EXPECT_FALSE(copy->wait(600)) << "left while its parent runs";
    ::kill(static_cast<pid_t>(parent->id()), SIGKILL);
    ASSERT_TRUE(parent->wait(5000));
    ASSERT_TRUE(copy->wait(10000));
    EXPECT_EQ(copy->exitCode(), -1);
    EXPECT_NE(readLogs(logs).find("kstAppCapture exit code: -1\n"), std::string::npos) << readLogs(logs);
  }).join();
}

}  // namespace
}  // namespace kst::video
