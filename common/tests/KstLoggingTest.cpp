/*
 * Checks how log files are named, cleaned up, opened once per process and written encrypted. A
 * fake clock, process ids and time zone make file names and line headers predictable, and the
 * tests compare them literally. makeLogFilePath prepares the folder and does the housekeeping;
 * initLogging opens a file unless the configured flag is set. Logging state and the public key are
 * process-wide, so the fixture restores both afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/ksthelpers.h"
#include "common/kstlogging.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeKnownFolders.h"
#include "platform/fake/FakeProcessIds.h"
#include "platform/fake/FakeTimeZone.h"
#include "platform/fake/ScratchDir.h"
#include "talk/base/kstlogger.h"
#include "talk/tests/LogCapture.h"
#include "talk/tests/RsaTestKey.h"

namespace KST {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1457082307;  // 2016-03-04T09:05:07 UTC

class KstLoggingTest : public ::testing::Test {
 protected:
  KstLoggingTest() {
    // Makes the base folder alone; the levels below it are left for makeLogFilePath to create.
    fs::create_directories(root_ / "low");
    talk_base::testing::resetLogging();
  }
  ~KstLoggingTest() override {
    talk_base::testing::resetLogging();
    talk_base::KSTLogger::SetPublicKey(talk_base::KSTLogger::DefaultPublicKey());
  }

  // Returns void because ASSERT_EQ needs that. A failure leaves this helper but does not stop the
  // calling test.
  static void setWritten(const fs::path& file, std::int64_t seconds) {
    struct utimbuf times {
      static_cast<time_t>(seconds), static_cast<time_t>(seconds)
    };
    ASSERT_EQ(::utime(file.c_str(), &times), 0);
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> logFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(getLogsFolder()))
      names.push_back(e.path().filename().string());
    // Directory iteration has no guaranteed order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  kst::platform::ScratchDir scratch_;
  const fs::path root_ = scratch_.path();
  kst::platform::FakeKnownFolders folders_{(root_ / "low").string() + "/", (root_ / "local").string() + "/"};
  // Seconds and milliseconds: the 42 shows up as ".042" in the log lines.
  kst::platform::FakeClock clock_{kNow, 42};
  // The first id appears in hex in the line header as [1a2c], the second in decimal in the file
  // name.
  kst::platform::FakeProcessIds ids_{0x1a2c, 4242};
  // Minutes from local time to UTC, so -330 is printed as +05:30.
  kst::platform::FakeTimeZone zone_{-330};
};

TEST_F(KstLoggingTest, NameCreatesTheLogsFolderAndRemovesTheEarlierMakerFolder) {
  // The folder is filled with nested content because an empty one would not show that removal is
  // recursive.
  fs::create_directories(root_ / "low" / kLegacyMakerFolder / "old" / "logs");
  std::ofstream(root_ / "low" / kLegacyMakerFolder / "old" / "logs" / "x.log") << "x";
  const std::string path = makeLogFilePath("kstplugin", "log");
  EXPECT_EQ(path, getLogsFolder() + "/kstplugin.1457082307_4242.log");
  EXPECT_TRUE(fs::is_directory(getLogsFolder()));
  EXPECT_FALSE(fs::exists(root_ / "low" / kLegacyMakerFolder));
}

TEST_F(KstLoggingTest, HousekeepingDeletesFilesOlderThanSevenDaysOnly) {
  const fs::path logs = getLogsFolder();
  fs::create_directories(logs / "sub");
  // Seven days are 604800 seconds and the limit is exclusive: a file of exactly that age stays,
  // one second more and it goes. Ages count from the fake clock, not the real one.
  struct Case {
    fs::path file;
    std::int64_t age;
    bool kept;
  } cases[] = {
      {logs / "kstplugin.1_1.log", 604801, false},
      {logs / "other.txt", 900000, false},  // any regular file counts
      {logs / "kstplugin.2_2.log", 604800, true},
      {logs / "kstplugin.3_3.log", 10, true},
      {logs / "sub" / "deep.log", 900000, true},  // one level only
  };
  for (const auto& c : cases) {
    std::ofstream(c.file) << "x";
    setWritten(c.file, kNow - c.age);
  }
  // Set after the loop, since creating deep.log renews the folder's own time. The folder must look
  // old, or it would survive by age alone.
  setWritten(logs / "sub", kNow - 900000);
  makeLogFilePath("kstplugin", "log");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.file), c.kept) << c.file;
  EXPECT_TRUE(fs::is_directory(logs / "sub"));
}

TEST_F(KstLoggingTest, LogsFolderThatCannotBeCreatedRaises) {
  fs::create_directories(root_ / "low" / "Kestrin");
  // A regular file takes the place of a folder on the path, so creating the logs folder must fail.
  // The flag then stays unset, and a later initLogging is not skipped.
  std::ofstream(root_ / "low" / "Kestrin" / "kstplugin") << "a file where a folder belongs";
  EXPECT_THROW(makeLogFilePath("kstplugin", "log"), fs::filesystem_error);
  EXPECT_THROW(initLogging(), fs::filesystem_error);
  EXPECT_FALSE(talk_base::LogMessage::IsConfigured());
}

TEST_F(KstLoggingTest, ConfiguresOncePerProcessUntilTheFlagIsCleared) {
  talk_base::testing::RsaTestKey key;
  // Installed before logging starts, so that the test holds the private half for what the file
  // will contain.
  talk_base::KSTLogger::SetPublicKey(key.publicPem());

  initLogging();
  ASSERT_TRUE(talk_base::LogMessage::IsConfigured());
  EXPECT_EQ(talk_base::LogMessage::GetMinLogSeverity(), talk_base::LS_INFO);
  // Moves the clock so that a second file would get a different name; the unchanged list then
  // proves that none was opened.
  clock_.advanceMs(5000);
  initLogging();  // already configured: the same file
  EXPECT_EQ(logFiles(), std::vector<std::string>{"kstplugin.1457082307_4242.log"});

  // Keep this directly above the LOG statement: the expected text contains that statement's line
  // number.
  const int line = __LINE__ + 1;
  LOG(LS_INFO) << "kstpluginAPI::close " << 7;
  LOG(LS_VERBOSE) << "not written";

  // A plug-in object goes: flush, clear the flag; the next one opens a new file and its
  // lines go there, while the earlier logger writes out what it held.
  talk_base::LogMessage::FlushLogStreams();
  talk_base::LogMessage::SetConfigured(false);
  initLogging();
  EXPECT_EQ(logFiles(),
            (std::vector<std::string>{"kstplugin.1457082307_4242.log", "kstplugin.1457082312_4242.log"}));
  const int secondLine = __LINE__ + 1;
  LOG(LS_WARNING) << "second file";
  // Detaches the file stream before the files are read back, as nothing has flushed the second
  // line explicitly.
  talk_base::LogMessage::LogToStream(nullptr, talk_base::LS_NONE);

  const std::string first = key.decryptText(read(getLogsFolder() + "/kstplugin.1457082307_4242.log"));
  // The clock stood at 1457082312 when the line was logged, which is 09:05:12 UTC and 14:35:12 at
  // +05:30. The file name keeps the earlier 1457082307 from when it was opened.
  EXPECT_EQ(first, "[2016-03-04T14:35:12.042+05:30] [1a2c] INFO(KstLoggingTest.cpp:" + std::to_string(line) +
                       "): kstpluginAPI::close 7\n");
  const std::string second = key.decryptText(read(getLogsFolder() + "/kstplugin.1457082312_4242.log"));
  EXPECT_EQ(second, "[2016-03-04T14:35:12.042+05:30] [1a2c] WARNING(KstLoggingTest.cpp:" +
                        std::to_string(secondLine) + "): second file\n");
  // Every block is whole and decrypts: the file is a whole number of key-sized blocks.
  EXPECT_EQ(read(getLogsFolder() + "/kstplugin.1457082307_4242.log").size() % 128, 0u);
}

}  // namespace
}  // namespace KST
