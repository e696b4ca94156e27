// The cases of a suite share a process under CTest: each must still start as it would alone.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Maps an unset variable to an empty string, as a std::string must not be built from a null
// pointer.
std::string scratch() {
  const char* folder = std::getenv("TEST_TMPDIR");
  return folder != nullptr ? folder : "";
}

// Run in this order, in one process.
class CaseIsolation : public ::testing::Test {
 protected:
  // Runs before the first case starts, so both variables are part of the state that is put back
  // after each case.
  static void SetUpTestSuite() {
    ::setenv("KST_SUITE_SETTING", "kept", 1);
    ::setenv("KST_SUITE_OTHER", "kept", 1);
  }
  // The isolation works per case and leaves suite variables alone, so they are removed here for
  // later suites.
  static void TearDownTestSuite() {
    ::unsetenv("KST_SUITE_SETTING");
    ::unsetenv("KST_SUITE_OTHER");
  }
  // Static because GoogleTest builds a new fixture object for each case.
  static inline std::string first_scratch_;
};

// Leaves behind one of each kind of change: a variable added, one altered and one removed.
TEST_F(CaseIsolation, FirstLeavesAFileAndVariables) {
  first_scratch_ = scratch();
  ASSERT_FALSE(first_scratch_.empty());
  std::ofstream(first_scratch_ + "left-behind") << "x";
  ::setenv("KST_LEFT_BEHIND", "1", 1);
  ::setenv("KST_SUITE_SETTING", "changed", 1);
  ::unsetenv("KST_SUITE_OTHER");
}

TEST_F(CaseIsolation, SecondFindsNoneOfThem) {
  // With the first case filtered out there is no earlier folder to compare with.
  if (first_scratch_.empty()) GTEST_SKIP() << "run alone";
  EXPECT_NE(scratch(), first_scratch_);
  EXPECT_TRUE(std::filesystem::is_directory(scratch()));
  EXPECT_TRUE(std::filesystem::is_empty(scratch()));
  EXPECT_EQ(std::getenv("KST_LEFT_BEHIND"), nullptr);
  ASSERT_NE(std::getenv("KST_SUITE_SETTING"), nullptr);
  EXPECT_STREQ(std::getenv("KST_SUITE_SETTING"), "kept");
  EXPECT_NE(std::getenv("KST_SUITE_OTHER"), nullptr);
}

// KST_PROBE names what the probe cases do; without it they pass.
bool probe(const char* mode) {
  // Matches by substring, so "skip-a,skip-b" switches on both probes.
  const char* asked = std::getenv("KST_PROBE");
  return asked != nullptr && std::string(asked).find(mode) != std::string::npos;
}

TEST(ExitStatusProbe, A) {
  if (probe("skip-a")) GTEST_SKIP();
}

TEST(ExitStatusProbe, B) {
  if (probe("skip-b")) GTEST_SKIP();
  if (probe("fail-b")) ADD_FAILURE() << "asked to fail";
}

TEST(ExitStatus, SkippedOnlyWhenEveryCaseRanWasSkippedAndNoneFailed) {
  // Keeps a probe run from starting further probe runs.
  if (std::getenv("KST_PROBE") != nullptr) GTEST_SKIP() << "a probe run";
  struct Row {
    const char* probe;
    const char* arguments;
    int status;
  };
  // In the fourth row the later filter wins: only A runs, and 1 skipped of 1 gives 77. In the
  // third, B passes, so 1 of 2 gives 0.
  const Row rows[] = {
      {"skip-a,skip-b", "--exit-skipped=77", 77},
      {"skip-a,fail-b", "--exit-skipped=77", 1},
      {"skip-a", "--exit-skipped=77", 0},
      {"skip-a", "--exit-skipped=77 --gtest_filter=ExitStatusProbe.A", 77},
      {"skip-a,skip-b", "", 0},
  };
  // Resolved here because in the shell that std::system starts, /proc/self would mean another
  // process.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const Row& row : rows) {
    const std::string command = std::string("KST_PROBE=") + row.probe + " '" + self +
                                "' --gtest_filter=ExitStatusProbe.* " + row.arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), row.status) << command;
  }
}

}  // namespace
