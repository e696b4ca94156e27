// Entry point of every test binary. Each process gets a scratch folder of its own as
// TEST_TMPDIR, so tests that run in parallel (ctest -j, several checkouts) never share files.
// CTest runs the cases of a suite in one process, so each case also gets a folder of its own
// below it and finds the environment as the case before it found it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

extern char** environ;

namespace {

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string_view::npos)
      variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return variables;
}

// What one case sets up for itself (its folder, variables it sets) does not reach the next one.
// What the program's and the suite's set-up did before the case stays.
class CaseIsolation : public ::testing::EmptyTestEventListener {
 public:
  explicit CaseIsolation(std::string scratch) : scratch_(std::move(scratch)) {}

  void OnTestStart(const ::testing::TestInfo&) override {
    before_ = environment();
    const std::string folder = scratch_ + "case-" + std::to_string(++cases_) + "/";
    std::error_code ignored;
    std::filesystem::create_directory(folder, ignored);
    ::setenv("TEST_TMPDIR", folder.c_str(), 1);
  }

  // Only what changed is touched: threads a case left running may still read the environment.
  void OnTestEnd(const ::testing::TestInfo&) override {
    const auto after = environment();
    for (const auto& [name, value] : after)
      if (before_.find(name) == before_.end()) ::unsetenv(name.c_str());
    for (const auto& [name, value] : before_) {
      const auto now = after.find(name);
      if (now == after.end() || now->second != value) ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

 private:
  std::string scratch_;
  std::map<std::string, std::string> before_;
  int cases_ = 0;
};

// "--exit-skipped=N": the status when every case that ran was skipped and none failed, so that
// CTest can tell a skipped run from a passed one by the status alone (a leak or sanitizer report
// at exit changes the status, where a skip message in the output would hide it).
int skippedStatus(int& argc, char** argv) {
  constexpr std::string_view flag = "--exit-skipped=";
  int status = 0;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument.substr(0, flag.size()) == flag)
      status = std::atoi(argv[i] + flag.size());
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scratch = (std::filesystem::temp_directory_path() / "kst-test-XXXXXX").string();
  const bool own = ::mkdtemp(scratch.data()) != nullptr;
  if (own) {
    scratch += "/";
    ::setenv("TEST_TMPDIR", scratch.c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int skipped_status = skippedStatus(argc, argv);
  auto& unit = *::testing::UnitTest::GetInstance();
  if (own) unit.listeners().Append(new CaseIsolation(scratch));
  int result = RUN_ALL_TESTS();
  if (result == 0 && skipped_status != 0 && unit.test_to_run_count() > 0 &&
      unit.skipped_test_count() == unit.test_to_run_count())
    result = skipped_status;
  if (own) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  }
  return result;
}
