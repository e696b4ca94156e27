/*
 * Takes the capture program from its command line through logging and pacing to the set-up of the
 * capture base class. The command-line tests go from parsed switches to the exit code and the log
 * text. The base tests give a subclass a monitor list and shared objects made beforehand, because
 * init() opens those objects by name and its answer depends on what it finds. The clock and
 * captureLog() are shared by the whole process, so a test that replaces or opens one has to put it
 * back before it ends.
 */
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kstAppCapture/program/AppCaptureArgs.h"
#include "kstAppCapture/program/Backoff.h"
#include "kstAppCapture/program/CaptureLog.h"
#include "kstAppCapture/program/kstAppCaptureMain.h"
#include "kstAppCapture/program/kstCapture.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/ScratchDir.h"
#include "platform/named/NamedObjects.h"

namespace kst::appcapture {
namespace {

// Only the first directory entry is read, and the iteration order is unspecified, so each caller
// needs a folder of its own with a single log in it. An empty folder gives an empty string.
std::string readLog(const platform::ScratchDir& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  return {};
}

TEST(CaptureProgram, SwitchesReadAsTheCLibraryDoesAndTheLastRepeatWins) {
  // Number reading stops at the first character that does not fit, so "+120abc" gives 120 and
  // "/y:" gives 0. "/s:7" turns its flag on, while "/g:2" leaves its flag off. "n:{X}" lacks the
  // slash: were it accepted, as the later repeat it would replace the empty name that "/n:" gave.
  const AppCaptureArgs args = parseAppCaptureArgs({"/a:12", "/a:34", "/x:+120abc", "/y:", "/s:7", "/g:2",
                                                   "/h:1", "/n:", "/Q:1", "n:{X}", "/l:/tmp/a b", "/c"});
  EXPECT_EQ(args.targetPid, 34u);
  EXPECT_EQ(args.dpiX, 120);
  EXPECT_EQ(args.dpiY, 0);
  EXPECT_TRUE(args.useDuplication);
  EXPECT_FALSE(args.globalHookMode);
  EXPECT_TRUE(args.hookOnly);
  ASSERT_TRUE(args.mappingName);
  EXPECT_EQ(*args.mappingName, "");
  EXPECT_EQ(args.logFolder, "/tmp/a b");
  EXPECT_EQ(args.feature, 1);
  EXPECT_FALSE(args.mutexName);
  // Leading spaces are skipped and values beyond 32 bits stop at the nearest limit instead of
  // wrapping. The lowest int is written as a subtraction because 2147483648 does not fit an int.
  EXPECT_EQ(readDecimal("  -2147483649"), -2147483647 - 1);
  EXPECT_EQ(readDecimal("99999999999"), 2147483647);
}

TEST(CaptureProgram, IncompleteCommandLinesExitWithParamError) {
  const std::vector<std::string> complete = {"/n:{N}", "/m:{M}", "/e:{E}", "/p:42", "/f:15", "/a:0", "/s:1"};
  // drop must equal a word of the complete list exactly, or nothing is removed. add then puts in a
  // replacement, so "/p:0" and "/f:0" show that a zero counts the same as a missing switch.
  struct Case {
    const char* drop;
    const char* add;
  } cases[] = {{"/n:{N}", nullptr}, {"/m:{M}", nullptr}, {"/e:{E}", nullptr}, {"/p:42", nullptr},
               {"/p:42", "/p:0"},   {"/f:15", nullptr},  {"/f:15", "/f:0"},   {"/s:1", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.drop) + " -> " + (c.add ? c.add : "nothing"));
    platform::ScratchDir logs("capture-log");
    std::vector<std::string> words;
    for (const std::string& w : complete) {
      if (w != c.drop) words.push_back(w);
    }
    if (c.add) words.push_back(c.add);
    EXPECT_FALSE(hasRequiredArgs(parseAppCaptureArgs(words)));
    // The folder is added only after the argument check, and each case has a fresh one, so the log
    // read below comes from this run alone.
    words.push_back("/l:" + logs.path().string());
    EXPECT_EQ(kstAppCaptureMain(words, systemEnvironment()), kExitFailed);
    const std::string log = readLog(logs);
    // No word asks for a feature, so the 1 is the parser's default. This line has to be logged
    // even though the command line is then refused.
    EXPECT_NE(log.find("] kstAppCapture Enter, requested feature: 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] Command line Param Error!! \n"), std::string::npos) << log;
  }
  EXPECT_TRUE(hasRequiredArgs(parseAppCaptureArgs(complete)));
  // An empty name counts as given; an application capture needs no duplication.
  EXPECT_TRUE(hasRequiredArgs(parseAppCaptureArgs({"/n:", "/m:", "/e:", "/p:1", "/f:1", "/a:5"})));
}

TEST(CaptureProgram, LogFileIsNamedByTickAndProcessAndKeptPrivate) {
  platform::ScratchDir logs("capture-log");
  CaptureLog log;
  ASSERT_TRUE(log.open(logs.path().string()));
  const std::string name = std::filesystem::path(log.path()).filename().string();
  // Only the two ends of the name are compared, since the tick between them differs from run to
  // run.
  EXPECT_TRUE(name.starts_with("kstappcapture_") &&
              name.ends_with("_" + std::to_string(::getpid()) + "_log.dec"))
      << name;
  // The mask keeps just the read, write and execute bits, which must be exactly 0600: nothing for
  // group or others.
  EXPECT_EQ(std::filesystem::status(log.path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(CaptureProgram, BackoffClimbsThroughItsStepsAndRestartsAfterAPause) {
  platform::FakeClock clock;
  // The clock is local but installed for the whole process, so it has to be taken out again before
  // this test returns.
  platform::setClock(&clock);
  std::vector<int> slept;
  // The callback moves the fake clock by the pause asked for. Backoff therefore sees its own
  // sleeps as time passed, and the test does not wait.
  Backoff backoff([&](int ms) {
    slept.push_back(ms);
    clock.advanceMs(ms);
  });
  // The steps are 21 pauses of 250 ms, 61 of 2000 ms, then 5000 ms from the 83rd on. Three more
  // calls than the first two steps hold are enough to show the last one.
  for (int i = 0; i < 21 + 61 + 3; ++i) backoff.backoffSleep();
  ASSERT_EQ(slept.size(), 85u);
  EXPECT_EQ(std::count(slept.begin(), slept.begin() + 21, 250), 21);
  EXPECT_EQ(std::count(slept.begin() + 21, slept.begin() + 82, 2000), 61);
  EXPECT_EQ(std::count(slept.begin() + 82, slept.end(), 5000), 3);
  // Work between pauses of at most two seconds keeps the burst; more starts it again.
  clock.advanceMs(2000);
  EXPECT_EQ(backoff.backoffSleep(), 5000);
  clock.advanceMs(2001);
  EXPECT_EQ(backoff.backoffSleep(), 250);
  platform::setClock(nullptr);
}

platform::MONITORINFO monitor(platform::HMONITOR handle, platform::RECT rect, bool primary) {
  platform::MONITORINFO info;
  info.handle = handle;
  info.rcMonitor = rect;
  info.dwFlags = primary ? platform::MONITORINFOF_PRIMARY : 0;
  return info;
}

// The base on a scripted monitor list, with what it opened in view.
class ScriptedCapture : public kstCapture {
 public:
  std::vector<platform::MONITORINFO> monitorList;
  int capture() override { return kCaptureNothing; }
  // Any one of the three handles makes this true, so a false answer proves that none was opened or
  // that all were released.
  bool openedAnything() const { return frameMapping || frameMutex || firstWriteEvent; }
  std::uint32_t interval() const { return frameInterval; }

 protected:
  // The list is handed out as it stands at the time of the call, so a test can change it between
  // two init() calls on one object.
  std::vector<platform::MONITORINFO> enumerateMonitors() override { return monitorList; }
};

// The plug-in's side of the objects, under fresh names.
struct PluginObjects {
  // The members own the named objects and setUp carries their names, so this struct has to stay
  // alive while a capture is set up from it. Fresh names keep tests from meeting each other's
  // objects.
  CaptureSetUp setUp;
  std::string paramsName = platform::newGuidName();
  std::unique_ptr<platform::SharedMapping> frame, params;
  std::unique_ptr<platform::SharedMutex> mutex;
  std::unique_ptr<platform::SharedEvent> event;

  explicit PluginObjects(std::uint8_t magnifierByte) {
    auto& named = platform::namedObjects();
    setUp.mappingName = platform::newGuidName();
    setUp.mutexName = platform::newGuidName();
    setUp.eventName = platform::newGuidName();
    setUp.fps = 15;
    setUp.parentPid = 1;
    // Room for the 64 x 64 monitor of most tests, at 4 bytes a pixel.
    frame = named.createMapping(setUp.mappingName, 64 * 64 * 4);
    mutex = named.createMutex(setUp.mutexName);
    event = named.createEvent(setUp.eventName, false);
    params = named.createMapping(paramsName, kAppCaptureProcessParamsSize);
    params->bytes()[8] = std::byte{1};
    // A zero here disables the magnifier and a one leaves it on, provided that initAppParams() has
    // read the block.
    params->bytes()[10] = std::byte{magnifierByte};
  }
};

TEST(CaptureBase, MonitorIndexAtTheCountAnswersLaterAndOpensNothing) {
  PluginObjects objects(1);
  ScriptedCapture capture;
  // No monitor at all: the enumeration failed.
  platform::ScratchDir logs("capture-log");
  ASSERT_TRUE(captureLog().open(logs.path().string()));
  EXPECT_EQ(capture.init(objects.setUp), kCaptureSetUpLater);
  // Closing first makes sure that the text has reached the file; path() still names it afterwards.
  captureLog().close();
  std::ifstream in(captureLog().path());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("] EnumDisplayMonitors failed, GetLastError(): "), std::string::npos) << log;
  // An empty list must be reported as a failed enumeration, not as an index that matched no
  // monitor.
  EXPECT_EQ(log.find("m_capture_monitor not initialised"), std::string::npos) << log;
  EXPECT_FALSE(capture.openedAnything());
  capture.monitorList = {monitor(11, {0, 0, 64, 64}, true)};
  // With one monitor the valid index is 0, so 1 is the first value past the end. It gets the same
  // answer as an empty list, and the same object can still be set up once the index is right.
  objects.setUp.monitorIndex = 1;
  EXPECT_EQ(capture.init(objects.setUp), kCaptureSetUpLater);
  EXPECT_FALSE(capture.openedAnything());
  objects.setUp.monitorIndex = 0;
  EXPECT_EQ(capture.init(objects.setUp), kCaptureDone);
  EXPECT_TRUE(capture.openedAnything());
  // 1000 / 15 is 66.67, and the interval in milliseconds drops the fraction.
  EXPECT_EQ(capture.interval(), 66u);
  capture.destroy();
  EXPECT_FALSE(capture.openedAnything());
}

TEST(CaptureBase, ParametersBlockDrivesInfoBarAndMagnifier) {
  for (std::uint8_t magnifierByte : {0, 1}) {
    PluginObjects objects(magnifierByte);
    ScriptedCapture capture;
    capture.monitorList = {monitor(11, {0, 0, 64, 64}, true)};
    ASSERT_EQ(capture.initAppParams(objects.paramsName), 0);
    EXPECT_TRUE(capture.infoBarEnabled);
    ASSERT_EQ(capture.init(objects.setUp), kCaptureDone);
    EXPECT_EQ(capture.magnifierDisabled, magnifierByte == 0);
  }
  // Without a readable block the magnifier stays on; a missing block fails the set-up.
  PluginObjects objects(0);
  ScriptedCapture capture;
  capture.monitorList = {monitor(11, {0, 0, 64, 64}, true)};
  EXPECT_EQ(capture.initAppParams(""), 1);
  EXPECT_EQ(capture.initAppParams(platform::newGuidName()), 1);
  ASSERT_EQ(capture.init(objects.setUp), kCaptureDone);
  // The block made above holds 0 for the magnifier, but its name was never passed on. False
  // therefore shows that init() does not find the block by itself.
  EXPECT_FALSE(capture.magnifierDisabled);
}

TEST(CaptureBase, MissingPluginObjectIsFatal) {
  PluginObjects objects(1);
  ScriptedCapture capture;
  capture.monitorList = {monitor(11, {0, 0, 64, 64}, true)};
  // The new name belongs to no event, while the mapping and mutex names stay good. One absent
  // object is enough to end in kCaptureFatal, where an absent monitor only asks for a later try.
  objects.setUp.eventName = platform::newGuidName();
  EXPECT_EQ(capture.init(objects.setUp), kCaptureFatal);
}

TEST(CaptureBase, CaptureRectOfASecondaryMonitorIsBoundedByThePrimary) {
  PluginObjects objects(1);
  struct Case {
    int index;
    platform::RECT expected;
  } cases[] = {
      {0, {0, 0, 1280, 720}},            // the primary itself
      {1, {1280, 0, 1280 + 1280, 720}},  // larger than the primary: the primary's size at its corner
      {2, {-800, 0, 0, 600}},            // smaller: its own rectangle
  };
  for (const Case& c : cases) {
    ScriptedCapture capture;
    // Width and height are limited one by one to the primary's 1280 x 720. The second monitor's
    // 1920 x 1080 is cut to that size from its own corner (1280, 0), giving a right edge of 2560;
    // the third, 800 x 600, is below both limits, and its negative left edge is kept.
    capture.monitorList = {monitor(11, {0, 0, 1280, 720}, true),
                           monitor(12, {1280, 0, 1280 + 1920, 1080}, false),
                           monitor(13, {-800, 0, 0, 600}, false)};
    objects.setUp.monitorIndex = c.index;
    ASSERT_EQ(capture.init(objects.setUp), kCaptureDone);
    platform::RECT rect;
    ASSERT_TRUE(capture.getCaptureRect(&rect));
    EXPECT_EQ(rect, c.expected) << c.index;
  }
  // Without init() no monitor has been chosen, so there is no rectangle to give.
  ScriptedCapture empty;
  platform::RECT rect;
  EXPECT_FALSE(empty.getCaptureRect(&rect));
}

TEST(CaptureBase, UnknownWindowIdHasNoHandle) {
  ScriptedCapture capture;
  EXPECT_EQ(capture.GetKstWindowHandle(2), 0u);
  EXPECT_EQ(capture.GetKstWindowHandle(-1), 0u);
}

}  // namespace
}  // namespace kst::appcapture
