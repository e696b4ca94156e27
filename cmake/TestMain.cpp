// Entry point of every test binary. Each process gets a scratch folder of its own as
// TEST_TMPDIR, so tests that run in parallel (ctest -j, several checkouts) never share files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  std::string scratch = (std::filesystem::temp_directory_path() / "kst-test-XXXXXX").string();
  const bool own = ::mkdtemp(scratch.data()) != nullptr;
  if (own) ::setenv("TEST_TMPDIR", (scratch + "/").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (own) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  }
  return result;
}
