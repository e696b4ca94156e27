// Image path and integrity level of processes: children of our own, a process that does not
// exist, and images whose paths sit at and beyond the longest answered length.
#include "talk/base/win32processdetails.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "talk/tests/LogCapture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A child that waits on its standard input until the object goes.
class Child {
 public:
  explicit Child(const std::string& program) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    input_ = fds[1];
  }
  ~Child() {
    ::close(input_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
};

std::u16string utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A copy of cat whose full path is exactly `units` characters long.
std::string catAt(const fs::path& base, std::size_t units) {
  fs::path dir = base;
  while (dir.string().size() + 1 + 120 < units) dir /= std::string(100, 'd');
  fs::create_directories(dir);
  const std::size_t nameLength = units - dir.string().size() - 1;
  const fs::path target = dir / std::string(nameLength, 'c');
  fs::copy_file("/bin/cat", target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all);
  return target.string();
}

TEST(ProcessDetails, ChildOfOurOwnGivesItsImageAndMediumLevel) {
  const char* tmp = std::getenv("TEST_TMPDIR");
  std::string base = (fs::path(tmp ? tmp : "/tmp") / "procdetails-XXXXXX").string();
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  const struct {
    std::string program;
    std::u16string expected;
  } rows[] = {
      {"/bin/cat", utf16(fs::canonical("/bin/cat").string())},
      {catAt(base, Win32ProcessDetails::kMaxPathUnits), utf16(catAt(base, Win32ProcessDetails::kMaxPathUnits))},
      {catAt(base, Win32ProcessDetails::kMaxPathUnits + 1), u""},
  };
  for (const auto& row : rows) {
    Child child(row.program);
    ASSERT_GT(child.pid(), 0) << row.program;
    Win32ProcessDetails details(static_cast<std::uint32_t>(child.pid()));
    details.open();
    EXPECT_EQ(details.GetProcessImageName(), row.expected) << row.program;
    EXPECT_EQ(details.GetProcessIntegrityLevel(), 1);
  }
  fs::remove_all(base);
}

TEST(ProcessDetails, UnknownOrUnopenedProcessIsUnknown) {
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  // Process ids stay below the kernel's maximum.
  std::uint32_t pidMax = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
  ASSERT_GT(pidMax, 0u);
  Win32ProcessDetails gone(pidMax);
  EXPECT_EQ(gone.GetProcessIntegrityLevel(), -1);  // not opened yet
  gone.open();
  EXPECT_NE(captured->take().find("OpenProcess failed"), std::string::npos);
  EXPECT_EQ(gone.GetProcessIntegrityLevel(), -1);
  EXPECT_EQ(gone.GetProcessImageName(), u"");
  talk_base::testing::resetLogging();

  // A process of root, seen by someone who is not root, is of the high level.
  struct stat init {};
  if (::geteuid() != 0 && ::stat("/proc/1", &init) == 0 && init.st_uid == 0) {
    Win32ProcessDetails root(1);
    root.open();
    EXPECT_EQ(root.GetProcessIntegrityLevel(), 2);
    EXPECT_EQ(root.GetProcessImageName(), u"");  // another user's image link is not readable
  }
}

}  // namespace
