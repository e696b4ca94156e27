/*
 * Checks the splitting and exit code rules on fixed input, then the real process service against a
 * small peer program, then the fake. The peer's first argument picks what it does, and its exit
 * code carries the result back to the test. Waits on real processes are bounded at 10 seconds, so
 * a child that hangs fails the test and does not block it for good.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/LastError.h"
#include "platform/process/Processes.h"
#include "platform/process/fake/FakeProcesses.h"
#include "BuildPath.h"

namespace kst::platform {
namespace {

// The quotes keep a build path with blanks in it together as the program name.
std::string peer(const std::string& arguments) {
  return std::string("\"") + kst::testing::BuildPath(KST_PROCESS_PEER) + "\" " + arguments;
}

TEST(CommandLine, SplitByWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {R"(prog a b)", {"prog", "a", "b"}},
      {"  prog \t a  ", {"prog", "a"}},
      {R"("C:\Program Files\kst\kstAppCapture64.exe" /n:{A} /l:"C:\logs dir")",
       {R"(C:\Program Files\kst\kstAppCapture64.exe)", "/n:{A}", R"(/l:C:\logs dir)"}},
      {R"(prog "a b" c)", {"prog", "a b", "c"}},
      {R"(prog a\\b c\d)", {"prog", R"(a\\b)", R"(c\d)"}},
      {R"(prog a\"b)", {"prog", R"(a"b)"}},
      {R"(prog a\\"b c")", {"prog", R"(a\b c)"}},
      {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
      {R"(prog "a""b" c)", {"prog", R"(a"b)", "c"}},
      {R"(prog "" x)", {"prog", "", "x"}},
      {R"(prog "unterminated arg)", {"prog", "unterminated arg"}},
      {R"(pr\og\" x)", {R"(pr\og\")", "x"}},  // the program name knows no escapes
      {R"("prog)", {"prog"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCommandLine(c.line), c.args) << c.line;
  // The quote after /l: closes the one before it, so the blank after a ends the word. The two
  // quotes after b start outside quotes, so they open and close an empty stretch and add nothing.
  EXPECT_EQ(splitArguments(R"( /n:x "/l:"a b"" )"), (std::vector<std::string>{"/n:x", "/l:a", "b"}));
}

TEST(CommandLine, ExitCodesAsWindowsReadsThem) {
  EXPECT_EQ(exitCodeFromWaitStatus(0), 0);
  // A normal exit keeps its code in the second byte of the status, and a death by signal has the
  // signal number in the low bits, as in the last two cases.
  EXPECT_EQ(exitCodeFromWaitStatus(255 << 8), -1);
  EXPECT_EQ(exitCodeFromWaitStatus(254 << 8), -2);
  EXPECT_EQ(exitCodeFromWaitStatus(3 << 8), 3);
  EXPECT_EQ(exitCodeFromWaitStatus(SIGSEGV), 139);
  EXPECT_EQ(exitCodeFromWaitStatus(SIGKILL), 137);
}

TEST(Processes, ChildExitCodesAndLongLinesRefused) {
  for (int code : {-1, -2, 0}) {
    auto child = processes().start(peer("exit " + std::to_string(code)));
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->wait(10000));
    EXPECT_EQ(child->exitCode(), code);
    EXPECT_FALSE(child->isAlive());
  }
  // Cut to 512 characters the line leaves no room for the terminator and is refused; cut to 511 it
  // starts. The x's give the peer one word too many for its exit mode, so only the end is checked
  // and not the code.
  const std::string padded = peer("exit 0 ") + std::string(kMaxCommandLine, 'x');
  EXPECT_EQ(processes().start(padded.substr(0, kMaxCommandLine)), nullptr);
  EXPECT_EQ(lastError(), kErrorInvalidParameter);
  auto fits = processes().start(padded.substr(0, kMaxCommandLine - 1));
  ASSERT_NE(fits, nullptr);
  EXPECT_TRUE(fits->wait(10000));

  EXPECT_EQ(processes().start("/nonexistent/program arg"), nullptr);
  EXPECT_EQ(lastError(), kErrorFileNotFound);
  auto apart = processes().start(kst::testing::BuildPath(KST_PROCESS_PEER), " exit 7");
  ASSERT_NE(apart, nullptr);
  ASSERT_TRUE(apart->wait(10000));
  EXPECT_EQ(apart->exitCode(), 7);
}

TEST(Processes, ChildKeepsStandardStreamsAndNoOtherDescriptor) {
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // inheritable on purpose
  // The pipe must still be open during the start: if the child inherited both ends, the peer would
  // count them and return at least 2.
  auto child = processes().start(peer("descriptors"));
  ::close(leak[0]);
  ::close(leak[1]);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->wait(10000));
  EXPECT_EQ(child->exitCode(), 0);
}

TEST(Processes, AnyProcessByIdAliveAndImagePath) {
  auto child = processes().start(peer("sleep"));
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->exitCode(), kStillActive);
  // A second object for the same process, opened by id and so not treated as a child, although
  // this test did start it.
  auto opened = processes().open(child->id());
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(opened->isAlive());
  EXPECT_EQ(opened->exitCode(), kStillActive);
  EXPECT_EQ(opened->imagePath(), std::filesystem::canonical(kst::testing::BuildPath(KST_PROCESS_PEER)).string());
  const auto running = processes().runningProcessIds();
  EXPECT_TRUE(std::is_sorted(running.begin(), running.end()));
  EXPECT_TRUE(std::binary_search(running.begin(), running.end(), child->id()));
  EXPECT_TRUE(std::binary_search(running.begin(), running.end(), static_cast<std::uint32_t>(::getpid())));
  ::kill(static_cast<pid_t>(child->id()), SIGKILL);
  // The end shows through the opened object before the child's status is collected; the wait on
  // child below then reads the signal, 128 + 9 = 137.
  EXPECT_TRUE(opened->wait(10000));
  EXPECT_FALSE(opened->isAlive());
  EXPECT_EQ(opened->exitCode(), std::nullopt);  // not our child: the code is not ours to read
  EXPECT_EQ(opened->imagePath(), std::filesystem::canonical(kst::testing::BuildPath(KST_PROCESS_PEER)).string());  // kept
  EXPECT_TRUE(child->wait(10000));
  EXPECT_EQ(child->exitCode(), 128 + SIGKILL);

  EXPECT_EQ(processes().open(0), nullptr);
  EXPECT_EQ(lastError(), kErrorInvalidParameter);
  const unsigned cores = processes().physicalCoreCount();
  EXPECT_GE(cores, 1u);
  EXPECT_LE(cores, std::thread::hardware_concurrency());
}

TEST(FakeProcesses, RecordsStartsAndScriptsState) {
  FakeProcesses fake;
  // The failure is used up by one start, so the same line succeeds the second time.
  fake.failNextStart(kErrorAccessDenied);
  EXPECT_EQ(processes().start(R"("C:\a b\x.exe" /p:1)"), nullptr);
  EXPECT_EQ(lastError(), kErrorAccessDenied);
  auto started = processes().start(R"("C:\a b\x.exe" /p:1)");
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(fake.started().back(), (std::vector<std::string>{R"(C:\a b\x.exe)", "/p:1"}));
  EXPECT_EQ(started->exitCode(), kStillActive);
  // Both sides share one State, so the object handed out earlier sees the new code.
  fake.setExitCode(started->id(), -2);
  EXPECT_EQ(started->exitCode(), -2);
  fake.add(77, "/usr/bin/target");
  ASSERT_NE(processes().open(77), nullptr);
  EXPECT_EQ(processes().open(77)->imagePath(), "/usr/bin/target");
  EXPECT_EQ(processes().open(78), nullptr);
}

}  // namespace
}  // namespace kst::platform
