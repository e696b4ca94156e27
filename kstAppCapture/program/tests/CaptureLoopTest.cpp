// The capture program's loop on a display of its own, with capture objects the test scripts
// through the program's environment: which object is asked for, how results 2 and 9 are
// handled, and the exit codes.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "kstAppCapture/program/CaptureLog.h"
#include "kstAppCapture/program/kstAppCaptureMain.h"
#include "kstAppCapture/program/kstCapture.h"
#include "platform/fake/ScratchDir.h"
#include "platform/named/NamedObjects.h"
#include "platform/process/Processes.h"
#include "platform/window/Window.h"
#include "tests/peers/XvfbDisplay.h"

namespace kst::appcapture {
namespace {

std::string readLog(const platform::ScratchDir& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

// What the program did with the scripted objects.
struct Record {
  std::vector<std::pair<int, bool>> requested;  // (mechanism, use duplication) of each object
  std::vector<int> sleeps;
  int inits = 0, captures = 0, destroys = 0;
};

// Answers init and capture from its scripts; once its capture script is used up it posts the quit
// message (once: a queue that keeps getting posts never yields the quit).
class ScriptedCapture final : public kstCapture {
 public:
  ScriptedCapture(Record& record, std::deque<int> initResults, std::deque<int> captureResults)
      : record_(record), initResults_(std::move(initResults)), captureResults_(std::move(captureResults)) {}
  int init(const CaptureSetUp& setUp) override {
    ++record_.inits;
    window_ = setUp.window;
    return next(initResults_);
  }
  void destroy() override {
    ++record_.destroys;
    kstCapture::destroy();
  }
  int capture() override {
    ++record_.captures;
    if (captureResults_.empty()) {
      if (!quitPosted_) platform::PostMessage(window_, platform::RegisterWindowMessage(kQuitMessageName), 0, 0);
      quitPosted_ = true;
      return kCaptureNothing;
    }
    return next(captureResults_);
  }

 private:
  static int next(std::deque<int>& script) {
    if (script.empty()) return kCaptureDone;
    const int result = script.front();
    script.pop_front();
    return result;
  }
  Record& record_;
  platform::HWND window_ = 0;
  bool quitPosted_ = false;
  std::deque<int> initResults_, captureResults_;
};

struct Script {
  std::deque<int> init, capture;
};

struct ProgramRun {
  int exitCode;
  Record record;
  std::string log;
  bool logOpenAfter = false;     // the program's log still open once it returned
  bool windowAfter = false;      // its hidden window still there once it returned
};

// Runs the program with one script per object it creates, in order; its parent is this process
// unless another is given.
// The object creation numbered noObjectAt (from 0) yields nothing; without a parameters block the
// parameters cannot be read.
struct Faults {
  std::size_t noObjectAt = SIZE_MAX;
  bool noParameters = false;
};

ProgramRun runProgram(int feature, bool useDuplication, std::vector<Script> scripts,
                      std::uint32_t parentPid = static_cast<std::uint32_t>(::getpid()), Faults faults = {}) {
  ProgramRun run;
  platform::ScratchDir logs("capture-loop");
  const std::string paramsName = platform::newGuidName();
  auto params = faults.noParameters
                    ? nullptr
                    : platform::namedObjects().createMapping(paramsName, kAppCaptureProcessParamsSize);
  AppCaptureEnvironment environment;
  environment.sleep = [&](int ms) { run.record.sleeps.push_back(ms); };
  std::size_t made = 0;
  environment.createCapture = [&](int mechanism, bool duplication) -> std::unique_ptr<kstCapture> {
    run.record.requested.emplace_back(mechanism, duplication);
    const Script script = made < scripts.size() ? scripts[made] : Script{{kCaptureFatal}, {}};
    if (made++ == faults.noObjectAt) return nullptr;
    return std::make_unique<ScriptedCapture>(run.record, script.init, script.capture);
  };
  std::vector<std::string> words = {"/n:{N}", "/m:{M}", "/e:{E}", "/p:" + std::to_string(parentPid), "/f:1000", "/a:7",
                                    "/c:" + std::to_string(feature), "/v:" + paramsName,
                                    "/l:" + logs.path().string()};
  if (useDuplication) words.push_back("/s:1");
  // A thread of its own, so that its X connection closes before the display ends.
  std::thread([&] {
    run.exitCode = kstAppCaptureMain(words, environment);
    run.logOpenAfter = captureLog().isOpen();
    const std::string title = std::to_string(parentPid);
    run.windowAfter = platform::FindWindow(title.c_str(), title.c_str()) != 0;
  }).join();
  run.log = readLog(logs);
  return run;
}

class CaptureLoop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.ready()); }
  testing::XvfbDisplay display_;
};

TEST_F(CaptureLoop, SetUpLaterIsRetriedWithBackoffAndFreshParameters) {
  const ProgramRun run = runProgram(1, false, {{{kCaptureSetUpLater, kCaptureSetUpLater, kCaptureDone},
                                         {kCaptureNothing, kCaptureSetUpLater}}});
  EXPECT_EQ(run.exitCode, kExitCaptured) << run.log;
  // Two set-ups answered later, then a capture did: three pauses of the first step.
  EXPECT_EQ(std::count(run.record.sleeps.begin(), run.record.sleeps.end(), 250), 3) << run.log;
  EXPECT_EQ(run.record.inits, 4);
  EXPECT_EQ(run.record.destroys, 3 + 1);  // once per "later", once at the end
  EXPECT_EQ(run.record.requested, (std::vector<std::pair<int, bool>>{{1, false}}));
  EXPECT_EQ(run.log.find("Failed to initialise"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("Received Quit Exit\n"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("kstAppCapture exit code: 0\n"), std::string::npos) << run.log;
  // The program's elevation is logged after its set-up line: root is the elevated case.
  const std::string level = ::geteuid() == 0 ? "] High Integrity Process\n" : "] Medium Process\n";
  EXPECT_GT(run.log.find(level), run.log.find("init Object Name :{N}")) << run.log;
  EXPECT_NE(run.log.find(level), std::string::npos) << run.log;
}

// A set-up answered "later" is not retried once the parent has ended: the program would
// otherwise wait for a monitor for ever.
TEST_F(CaptureLoop, SetUpLaterEndsTheProgramWhoseParentEnded) {
  auto ended = platform::processes().start("/bin/true");
  ASSERT_NE(ended, nullptr);
  ASSERT_TRUE(ended->wait(10000));
  const std::deque<int> always(50, kCaptureSetUpLater);
  const ProgramRun run = runProgram(4, false, {{always, {}}}, ended->id());
  EXPECT_EQ(run.exitCode, kExitFailed) << run.log;
  EXPECT_EQ(run.record.inits, 1);
  EXPECT_TRUE(run.record.sleeps.empty());
  EXPECT_NE(run.log.find("Parent process died, so return failure\n"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("kstAppCapture exit code: -1\n"), std::string::npos) << run.log;
}

TEST_F(CaptureLoop, UnusableMechanismFallsBackOrEndsByMechanism) {
  struct Case {
    const char* what;
    int feature;
    std::vector<Script> scripts;
    int exitCode;
    std::vector<std::pair<int, bool>> requested;
    bool legacyLine;
  } cases[] = {
      // Application capture by duplication continues as the GDI capture with a new object.
      {"app set-up 9", 4, {{{kCaptureMechanismUnusable}, {}}, {{}, {}}}, kExitCaptured, {{4, true}, {1, true}}, false},
      {"app capture 9", 4, {{{}, {kCaptureMechanismUnusable}}, {{}, {}}}, kExitCaptured, {{4, true}, {1, true}}, false},
      // Screen capture cannot fall back here: the plug-in is told to use its legacy capture.
      {"screen set-up 9", 2, {{{kCaptureMechanismUnusable}, {}}}, kExitLegacyWanted, {{2, true}}, true},
      {"widget screen set-up 9", 3, {{{kCaptureMechanismUnusable}, {}}}, kExitLegacyWanted, {{3, true}}, true},
      {"screen capture 9 after a set-up", 2, {{{}, {kCaptureMechanismUnusable}}}, kExitCaptured, {{2, true}}, true},
      // The GDI capture that answers 9 is replaced by a new one.
      {"gdi 9 then fatal", 1, {{{kCaptureMechanismUnusable}, {}}, {{kCaptureFatal}, {}}}, kExitFailed,
       {{1, true}, {1, true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun run = runProgram(c.feature, true, c.scripts);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.log;
    EXPECT_EQ(run.record.requested, c.requested);
    EXPECT_EQ(run.log.find("Screen capture failed, need to switch to legacy capture mechanisms, current feature: " +
                           std::to_string(c.feature) + "!") != std::string::npos,
              c.legacyLine)
        << run.log;
    EXPECT_NE(run.log.find("kstAppCapture exit code: " + std::to_string(c.exitCode) + "\n"), std::string::npos)
        << run.log;
  }
}

// Every end before the loop closes the log and takes the hidden window down, as the loop's end does.
TEST_F(CaptureLoop, EarlyEndsCloseTheLogAndTheWindow) {
  struct Case {
    const char* line;
    int feature;
    std::vector<Script> scripts;
    Faults faults;
  } cases[] = {
      {"Failed to create capture module, low memory", 1, {}, {.noObjectAt = 0}},
      {"Failed to initialise app capture", 1, {}, {.noParameters = true}},
      {"No memory!", 4, {{{kCaptureMechanismUnusable}, {}}}, {.noObjectAt = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ProgramRun run = runProgram(c.feature, true, c.scripts, static_cast<std::uint32_t>(::getpid()), c.faults);
    EXPECT_EQ(run.exitCode, kExitFailed) << run.log;
    EXPECT_NE(run.log.find(c.line), std::string::npos) << run.log;
    EXPECT_FALSE(run.logOpenAfter);
    EXPECT_FALSE(run.windowAfter);
  }
  // The loop's own end, for comparison.
  const ProgramRun run = runProgram(1, true, {{{}, {}}});
  EXPECT_EQ(run.exitCode, kExitCaptured) << run.log;
  EXPECT_FALSE(run.logOpenAfter);
}

TEST(CaptureChoice, EachMechanismMapsToItsClass) {
  struct Case {
    int feature;
    bool useDuplication;
    CaptureClass expected;
  } cases[] = {
      {1, false, CaptureClass::kstAppCapture2},          {1, true, CaptureClass::kstAppCapture2},
      {2, true, CaptureClass::kstDupMagScreenCapture},   {2, false, CaptureClass::kstAppCapture2},
      {3, true, CaptureClass::kstDupMagScreenCapture2},  {3, false, CaptureClass::kstAppCapture2},
      {4, true, CaptureClass::kstDupMagAppCapture},      {4, false, CaptureClass::kstDupMagAppCapture},
      {0, true, CaptureClass::kstAppCapture2},           {7, true, CaptureClass::kstAppCapture2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captureClassFor(c.feature, c.useDuplication), c.expected) << c.feature << " " << c.useDuplication;
  }
}

// The hook-only copy keeps the system-wide hooks until its parent ends, then ends with -1 without
// ever making a capture object.
TEST_F(CaptureLoop, HookOnlyCopyEndsWithItsParent) {
  auto parent = platform::processes().start("/bin/sleep 60");
  ASSERT_NE(parent, nullptr);
  platform::ScratchDir logs("capture-hook-only");
  std::vector<int> sleeps;
  bool created = false;
  AppCaptureEnvironment environment;
  environment.sleep = [&](int ms) {
    sleeps.push_back(ms);
    if (sleeps.size() == 2) {  // the parent ends during the second pause
      ::kill(static_cast<pid_t>(parent->id()), SIGTERM);
      parent->wait(10000);
    }
  };
  environment.createCapture = [&](int, bool) -> std::unique_ptr<kstCapture> {
    created = true;
    return nullptr;
  };
  const std::vector<std::string> words = {"/h:1", "/n:{N}", "/m:{M}", "/p:" + std::to_string(parent->id()),
                                          "/l:" + logs.path().string()};
  int exitCode = 0;
  std::thread([&] { exitCode = kstAppCaptureMain(words, environment); }).join();
  const std::string log = readLog(logs);
  EXPECT_EQ(exitCode, kExitFailed) << log;
  EXPECT_EQ(sleeps, (std::vector<int>{200, 200})) << log;
  EXPECT_FALSE(created);
  EXPECT_NE(log.find("Global hook is always enabled in Win App Capture Hook only mode\n"), std::string::npos) << log;
  EXPECT_NE(log.find("kstAppCapture exit code: -1\n"), std::string::npos) << log;
}

// The program's own application capture objects on a real set-up: each sets up, and ends the
// program once its parent (pid 42 here, which has no window) is found gone.
TEST_F(CaptureLoop, ApplicationCapturesSetUpAndEndWithoutTheirParent) {
  struct Case {
    int feature;
    int exitCode;
    std::vector<const char*> missing;
  } cases[] = {
      {4, kExitCaptured, {"kstDupMagAppCapture: init Exit success\n", "kstDupMagAppCapture: destroy Exit\n"}},
      {1, kExitCaptured, {"kstAppCapture2: init Exit success\n", "Parent Proccess Died\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feature);
    platform::ScratchDir logs("capture-loop");
    auto& named = platform::namedObjects();
    const std::string frame = platform::newGuidName(), mutex = platform::newGuidName(),
                      event = platform::newGuidName(), params = platform::newGuidName();
    auto frameMapping = named.createMapping(frame, 640 * 480 * 4);
    auto frameMutex = named.createMutex(mutex);
    auto firstWrite = named.createEvent(event, false);
    auto paramsBlock = named.createMapping(params, kAppCaptureProcessParamsSize);
    const std::vector<std::string> words = {"/n:" + frame, "/m:" + mutex, "/e:" + event, "/p:42", "/f:10",
                                            "/a:0", "/s:1", "/c:" + std::to_string(c.feature), "/v:" + params,
                                            "/l:" + logs.path().string()};
    int code = 0;
    std::thread([&] { code = kstAppCaptureMain(words, systemEnvironment()); }).join();
    const std::string log = readLog(logs);
    EXPECT_EQ(code, c.exitCode) << log;
    for (const char* line : c.missing) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(c.exitCode == kExitFailed, log.find("init Failed!!\n") != std::string::npos) << log;
  }
}

}  // namespace
}  // namespace kst::appcapture
