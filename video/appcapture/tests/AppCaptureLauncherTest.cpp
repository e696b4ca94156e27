/*
 * Tests the launcher by starting a small writer program in place of the real capture program and
 * checking the numbers, log lines, object names and relaunch counts that result. WriterLaunch
 * joins a launcher to the lines it logs, and ScopedEnv steers the writer through environment
 * variables, which must be set before the launch because a program receives its environment when
 * it starts. One test swaps in fake processes, one needs an X server of its own for the quit
 * message, and the last checks the install folder search against a fake store.
 */
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/fake/FakeKeyValueStore.h"
#include "platform/fake/FakeKnownFolders.h"
#include "platform/process/fake/FakeProcesses.h"
#include "platform/window/Window.h"
#include "tests/peers/XvfbDisplay.h"
#include "video/appcapture/AppCaptureLauncher.h"
#include "BuildPath.h"

namespace kst::video {
namespace {

// The launcher on the test writer, with what it logged.
struct WriterLaunch {
  // Declared before the launcher, so it is built first and destroyed last: the log callback writes
  // into it through the captured this. For the same reason a WriterLaunch must stay where it was
  // built.
  std::vector<std::string> lines;
  AppCaptureLauncher launcher;

  explicit WriterLaunch(std::uint32_t targetPid = 0)
      : launcher(settings(targetPid), [this](const std::string& line) { lines.push_back(line); }) {}

  static AppCaptureSettings settings(std::uint32_t targetPid) {
    AppCaptureSettings s;
    // Split into folder and file name because startProgram joins the two again with a slash.
    const std::filesystem::path writer(kst::testing::BuildPath(KST_TEST_WRITER));
    s.pluginFolder = writer.parent_path().string();
    s.programFile = writer.filename().string();
    s.logsFolder = "/tmp";
    s.targetPid = targetPid;
    return s;
  }

  // Reads until a frame comes or the program's end is seen.
  int readUntilSettled(std::vector<std::uint8_t>& frame) {
    // A read that gets no signal waits up to 500 ms, so 20 of them give a slow writer about ten
    // seconds before 2 is returned.
    for (int i = 0; i < 20; ++i) {
      const int result = launcher.readDuplicationFrame(frame);
      if (result != 2) return result;
    }
    return 2;
  }
};

struct ScopedEnv {
  const char* name;
  // Replaces a value already set, and the destructor removes the variable rather than restoring
  // it. Only the pointer to the name is kept, so pass a literal.
  ScopedEnv(const char* n, const char* value) : name(n) { ::setenv(n, value, 1); }
  ~ScopedEnv() { ::unsetenv(name); }
};

bool inDevShm(const std::string& name) {
  // Linux shows POSIX shared memory objects as files here. The name is searched for anywhere in
  // the file name, so a prefix or suffix does not matter.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    if (entry.path().filename().string().find(name) != std::string::npos) return true;
  }
  return false;
}

TEST(AppCaptureLauncher, AbruptEndsRelaunchTwiceWithNewObjectsAndThenAreRefused) {
  WriterLaunch run;
  std::vector<std::uint8_t> frame(8 * 4 * 4);
  std::set<std::string> names;
  std::set<std::uint32_t> pids;
  // Three rounds are the first launch plus the two relaunches allowed. The counter reads 1, 2 and
  // then stays at 2, hence the std::min below.
  for (int launch = 0; launch < 3; ++launch) {
    ASSERT_TRUE(run.launcher.launchAppCapture(8, 4));
    ASSERT_TRUE(run.launcher.programRunning());
    names.insert(run.launcher.objectNames());
    pids.insert(run.launcher.process()->id());
    ASSERT_EQ(run.readUntilSettled(frame), 0);
    // First and last byte together show that the copy reached both ends of the 128-byte frame.
    EXPECT_EQ(frame.front(), 1);
    EXPECT_EQ(frame.back(), 1);
    // The program must have ended before the next read, which otherwise could find it still active
    // and go on to wait for a frame.
    ASSERT_TRUE(run.launcher.process()->wait(10000));
    EXPECT_EQ(run.readUntilSettled(frame), -1);
    EXPECT_EQ(run.launcher.relaunchCount(), std::min(launch + 1, kMaxRelaunches));
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(pids.size(), 3u);
  // The third end is refused: no new program, and the counter stays.
  const std::string last = run.launcher.objectNames();
  // Answers true although nothing starts: the size is unchanged and no relaunch was requested, so
  // the call returns early.
  ASSERT_TRUE(run.launcher.launchAppCapture(8, 4));
  EXPECT_FALSE(run.launcher.programRunning());
  EXPECT_EQ(run.launcher.objectNames(), last);
  EXPECT_EQ(run.launcher.relaunchCount(), kMaxRelaunches);
}

TEST(AppCaptureLauncher, SizeChangeRelaunchesWithoutCounting) {
  ScopedEnv wait("KST_WRITER_WAIT", "1");
  WriterLaunch run;
  ASSERT_TRUE(run.launcher.launchAppCapture(8, 4));
  const std::string first = run.launcher.objectNames();
  // The same size again must leave the running launch and its names untouched.
  ASSERT_TRUE(run.launcher.launchAppCapture(8, 4));
  EXPECT_EQ(run.launcher.objectNames(), first);
  ASSERT_TRUE(run.launcher.launchAppCapture(16, 4));
  EXPECT_NE(run.launcher.objectNames(), first);
  std::vector<std::uint8_t> frame(16 * 4 * 4);
  EXPECT_EQ(run.readUntilSettled(frame), 0);
  EXPECT_EQ(run.launcher.relaunchCount(), 0);
  // The earlier program is stopped with the launch's own texts (here or there no display may
  // hold its window).
  for (const std::string& line : run.lines) {
    if (line.find("FindWindow") != std::string::npos)
      EXPECT_EQ(line, "KSTAppCapture: FindWindow failed, capture application may not be running!");
  }
}

TEST(AppCaptureLauncher, LegacyWantedIsNotRelaunched) {
  ScopedEnv exitCode("KST_WRITER_EXIT", "-2");
  ScopedEnv frames("KST_WRITER_FRAMES", "0");
  WriterLaunch run;
  ASSERT_TRUE(run.launcher.launchAppCapture(8, 4));
  ASSERT_TRUE(run.launcher.process()->wait(10000));
  std::vector<std::uint8_t> frame(8 * 4 * 4);
  EXPECT_EQ(run.launcher.readDuplicationFrame(frame), kAppCaptureLegacyWanted);
  // The second read gets the same answer because the launcher keeps hold of a program that ended
  // with this code.
  EXPECT_EQ(run.launcher.readApplicationFrame(frame), kAppCaptureLegacyWanted);
  EXPECT_EQ(run.launcher.relaunchCount(), 0);
  const std::string names = run.launcher.objectNames();
  ASSERT_TRUE(run.launcher.launchAppCapture(8, 4));
  EXPECT_EQ(run.launcher.objectNames(), names);
}

TEST(AppCaptureLauncher, NoSignalMeansNoNewFrameInEachReadsNumber) {
  ScopedEnv wait("KST_WRITER_WAIT", "1");
  ScopedEnv frames("KST_WRITER_FRAMES", "0");
  WriterLaunch run(4321);
  ASSERT_TRUE(run.launcher.launchAppCapture(8, 4));
  // The 0xAA filling shows afterwards that a read without a new frame leaves the buffer alone.
  std::vector<std::uint8_t> frame(8 * 4 * 4, 0xAA);
  EXPECT_EQ(run.launcher.readDuplicationFrame(frame), 2);
  EXPECT_EQ(run.launcher.readApplicationFrame(frame), 1);
  EXPECT_EQ(frame.front(), 0xAA);
  // Each read says which one waited in vain.
  const std::vector<std::string> waits(run.lines.end() - 2, run.lines.end());
  EXPECT_EQ(waits, (std::vector<std::string>{
                       "KSTAPPCAPTURE: Desktop Duplication, first write event is not in signaled state so return",
                       "KSTAPPCAPTURE: First write event is not in signaled state so return"}));
  // An application share names its target and asks for no duplication.
  const std::string line = run.launcher.lastCommandLine();
  // The spaces on both sides make the match exact: /a:43210 would not pass.
  EXPECT_NE(line.find(" /a:4321 "), std::string::npos) << line;
  EXPECT_NE(line.find(" /s:0 "), std::string::npos) << line;
}

// A program whose exit code cannot be read is taken as still running, and said so.
TEST(AppCaptureLauncher, UnreadableExitCodeIsLoggedAndReadOn) {
  platform::FakeProcesses fake;  // installed while it lives
  WriterLaunch run;
  ASSERT_TRUE(run.launcher.launchAppCapture(8, 4));
  ASSERT_TRUE(run.launcher.process());
  fake.setExitCode(run.launcher.process()->id(), std::nullopt);
  std::vector<std::uint8_t> frame(8 * 4 * 4);
  // Lines logged by the launch itself are left out of the count. The read must add exactly two:
  // the unreadable exit code and the event that was not signalled.
  const std::size_t before = run.lines.size();
  EXPECT_EQ(run.launcher.readDuplicationFrame(frame), 2);  // no frame was written: the wait ends it
  EXPECT_EQ(run.launcher.relaunchCount(), 0);
  ASSERT_EQ(run.lines.size(), before + 2);
  EXPECT_EQ(run.lines[before], "KSTAPPCAPTURE: Desktop Duplication, failed to get capture process exit code");
}

TEST(AppCaptureLauncher, MutexTimeOutCopiesNothing) {
  ScopedEnv wait("KST_WRITER_WAIT", "1");
  WriterLaunch run;
  ASSERT_TRUE(run.launcher.launchAppCapture(8, 4));
  std::istringstream names(run.launcher.objectNames());
  std::string mappingName, mutexName;
  // objectNames() lists mapping, mutex, event and parameters in that order, separated by spaces,
  // so two extractions yield the first two.
  names >> mappingName >> mutexName;
  // The first frame is written and signalled; then another thread holds the mutex.
  std::vector<std::uint8_t> frame(8 * 4 * 4, 0xAA);
  ASSERT_EQ(run.readUntilSettled(frame), 0);
  std::fill(frame.begin(), frame.end(), 0xAA);
  auto mutex = platform::namedObjects().openMutex(mutexName);
  ASSERT_TRUE(mutex);
  std::promise<void> held, done;
  // The holder has to be another thread: a Windows mutex can be taken again by the thread that
  // already owns it, and the read below would then succeed.
  std::thread holder([&] {
    mutex->wait(platform::kWaitInfinite);
    held.set_value();
    done.get_future().wait();
    mutex->release();
  });
  // Signalling before the mutex is held would let the read copy a frame.
  held.get_future().wait();
  // The event's name follows two names and two spaces. A GUID in braces has 38 characters, so it
  // starts at 38 + 38 + 2 = 78 and is 38 long.
  auto writer = platform::namedObjects().openEvent(
      std::string(run.launcher.objectNames().substr(mappingName.size() + mutexName.size() + 2, 38)));
  ASSERT_TRUE(writer);
  // With the event set, the read gets past its first wait, and the 2 below comes from the mutex
  // instead.
  writer->set();
  EXPECT_EQ(run.launcher.readDuplicationFrame(frame), 2);
  EXPECT_EQ(frame.front(), 0xAA);
  // Must precede the join, since the holder waits for it before it releases the mutex and ends.
  done.set_value();
  holder.join();
}

TEST(AppCaptureLauncher, ScreenShareCommandLineAndCleanStop) {
  ScopedEnv wait("KST_WRITER_WAIT", "1");
  WriterLaunch run;
  ASSERT_TRUE(run.launcher.launchAppCapture(8, 4));
  const std::string line = run.launcher.lastCommandLine();
  EXPECT_TRUE(line.starts_with("\"" + kst::testing::BuildPath(KST_TEST_WRITER) + "\" /n:{")) << line;
  EXPECT_NE(line.find(" /a:0 "), std::string::npos) << line;
  EXPECT_NE(line.find(" /s:1 "), std::string::npos) << line;
  EXPECT_NE(line.find(" /l:\"/tmp\" "), std::string::npos) << line;
  const std::string names = run.launcher.objectNames();
  // The mapping's name comes first. Taking 36 characters from position 1 strips the braces from
  // the GUID.
  const std::string frameName = names.substr(0, names.find(' '));
  EXPECT_TRUE(inDevShm(frameName.substr(1, 36)));
  run.launcher.stopCapture();
  // The name must be gone as soon as stopCapture returns, though that call does not wait for the
  // program to end.
  EXPECT_FALSE(inDevShm(frameName.substr(1, 36)));
}

// The quit message reaches the program's window: a running program leaves with 0 and nothing is
// logged; a stopped one lets the send time out, which is logged, and the stop still returns.
TEST(AppCaptureLauncher, QuitToTheProgramsWindowIsDeliveredOrTimesOut) {
  testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  ScopedEnv window("KST_WRITER_WINDOW", "1");
  // Its own thread, so that its X connection ends before the server.
  std::thread([] {
    const std::string own = std::to_string(::getpid());
    auto waitForWindow = [&] {
      // Polls for up to five seconds, as the window appears some time after the program starts.
      for (int i = 0; i < 500 && !platform::FindWindow(own.c_str(), own.c_str()); ++i) ::usleep(10 * 1000);
      return platform::FindWindow(own.c_str(), own.c_str()) != 0;
    };
    {
      WriterLaunch run;
      ASSERT_TRUE(run.launcher.launchAppCapture(8, 4));
      ASSERT_TRUE(waitForWindow());
      run.lines.clear();
      run.launcher.stopCapture();
      // The streamed text is evaluated only when the check fails, so front() is not called on an
      // empty vector.
      EXPECT_TRUE(run.lines.empty()) << run.lines.front();
      ASSERT_NE(run.launcher.previousProcess(), nullptr);
      // The stop only delivers the message, so the end is awaited here. It also keeps the second
      // run from finding the first program's window, which is searched for under the same name.
      ASSERT_TRUE(run.launcher.previousProcess()->wait(10000));
      EXPECT_EQ(run.launcher.previousProcess()->exitCode(), 0);
    }
    WriterLaunch run;
    ASSERT_TRUE(run.launcher.launchAppCapture(8, 4));
    ASSERT_TRUE(waitForWindow());
    const pid_t writer = static_cast<pid_t>(run.launcher.process()->id());
    // A stopped process still counts as alive and keeps its window but answers no message, so the
    // send uses up its 2000 ms. It cannot act on the quit either, hence the SIGKILL afterwards.
    ASSERT_EQ(::kill(writer, SIGSTOP), 0);
    run.lines.clear();
    run.launcher.stopCapture();
    ::kill(writer, SIGKILL);
    ASSERT_EQ(run.lines.size(), 1u);
    // 1460 is the Windows error code for a timeout.
    EXPECT_EQ(run.lines[0], "KSTAppCapture: Sending quit message failed: System error: 1460");
  }).join();
}

// The newest version's folder, whatever the order of the sub-keys; values that are not a
// version are passed over.
TEST(AppCaptureLauncher, InstallDirectoryIsTheNewestVersionsFolder) {
  platform::FakeKnownFolders folders("/low/", "/local/", "/roaming/");
  platform::FakeKeyValueStore store;
  EXPECT_EQ(readInstallDirectory(), "") << "nothing installed";
  const std::string maker = "HKCU\\Software\\Kestrin\\";
  store.writeValue(maker + "a", "Uninstall", "2.240.19.5");
  store.writeValue(maker + "b", "Uninstall", "2.240.9.10");  // older, though its last number is larger
  store.writeValue(maker + "c", "Uninstall", "latest");
  store.writeValue(maker + "d", "Uninstall", "9.9.9.9/../../elsewhere");
  store.writeValue(maker + "e\\deeper", "Uninstall", "9.9.9.9");  // e holds no value of its own
  store.writeValue("HKCU\\Software\\Other\\f", "Uninstall", "9.9.9.9");
  EXPECT_EQ(readInstallDirectory(), "/roaming/Kestrin/a/2.240.19.5");
  // A sub-key that sorts before the others shows that the version decides, not the position in the
  // list.
  store.writeValue(maker + "0", "Uninstall", "3.0.0.0");
  EXPECT_EQ(readInstallDirectory(), "/roaming/Kestrin/0/3.0.0.0");

  platform::FakeKnownFolders none("", "", "");
  EXPECT_EQ(readInstallDirectory(), "") << "no roaming data folder";
}

}  // namespace
}  // namespace kst::video
