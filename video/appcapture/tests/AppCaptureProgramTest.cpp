// The real capture program, started by the launcher on a display of the test's own.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/ScratchDir.h"
#include "tests/peers/XvfbDisplay.h"
#include "video/appcapture/AppCaptureLauncher.h"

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

struct Case {
  int monitorIndex;
  const char* waitFor;
  int exitCode;
};

TEST(AppCaptureProgram, QuitEndsTheProgramWithZeroOnlyAfterASetUp) {
  const Case cases[] = {
      {0, "kstCapture: init Exit - success\n", 0},
      {5, "m_capture_monitor not initialised properly", -1},
  };
  testing::XvfbDisplay display;
  // Runs on a thread of its own so that its X connection closes before the display ends.
  std::thread([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.monitorIndex);
      platform::ScratchDir logs("capture-program");
      AppCaptureSettings settings;
      settings.pluginFolder = std::filesystem::path(KST_CAPTURE_PROGRAM).parent_path().string();
      settings.logsFolder = logs.path().string();
      settings.monitorIndex = c.monitorIndex;
      std::vector<std::string> lines;
      AppCaptureLauncher launcher(settings, [&](const std::string& line) { lines.push_back(line); });
      ASSERT_TRUE(launcher.launchAppCapture(640, 480));
      ASSERT_TRUE(waitForLog(logs, c.waitFor)) << readLogs(logs);
      launcher.stopCapture();
      ASSERT_TRUE(launcher.previousProcess());
      ASSERT_TRUE(launcher.previousProcess()->wait(10000));
      EXPECT_EQ(launcher.previousProcess()->exitCode(), c.exitCode);
      const std::string log = readLogs(logs);
      EXPECT_NE(log.find("Received Quit Exit\n"), std::string::npos) << log;
      EXPECT_NE(log.find("kstAppCapture exit code: " + std::to_string(c.exitCode) + "\n"), std::string::npos)
          << log;
      for (const std::string& line : lines)
        EXPECT_EQ(line.find("quit message failed"), std::string::npos) << line;
    }
  }).join();
}

}  // namespace
}  // namespace kst::video
