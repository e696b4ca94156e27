/*
 * Checks the text that log statements deliver to streams, files and debug output, with time, zone,
 * thread id and error texts supplied by fakes. Logging settings are static, so the fixture resets
 * them before and after a test. A typical test registers a capture stream, logs a line, then takes
 * the captured text and compares it whole, source line number included. The tests on option
 * strings add a scratch directory and look at the file or the resulting levels.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "LogCapture.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeDebugOutput.h"
#include "platform/fake/FakeProcessIds.h"
#include "platform/fake/FakeSystemErrorText.h"
#include "platform/fake/FakeTimeZone.h"
#include "platform/fake/ScratchDir.h"
#include "talk/base/logging.h"
#include "talk/base/logsecrets.h"

namespace talk_base {
namespace {

using testing::CapturedText;
using testing::CaptureStream;

// 2016-03-04T09:05:07 UTC
constexpr std::int64_t kUtc = 1457082307;

class LoggingTest : public ::testing::Test {
 protected:
  // The 42 milliseconds show up as .042 in expected stamps. Both resets run while the fake members
  // are alive: after their construction here, before their destruction below.
  LoggingTest() : clock_(kUtc, 42) { testing::resetLogging(); }
  ~LoggingTest() override { testing::resetLogging(); }

  // Registers a capture stream at a level and returns what it receives.
  std::shared_ptr<CapturedText> capture(int level) {
    auto out = std::make_shared<CapturedText>();
    // The logger is handed the stream itself; the text is shared, so the test can still read it
    // once the stream is gone.
    LogMessage::AddLogToStream(new CaptureStream(out), level);
    return out;
  }

  kst::platform::FakeClock clock_;
  kst::platform::FakeTimeZone zone_{0};
  kst::platform::FakeProcessIds ids_{0x1a2c};
  kst::platform::FakeDebugOutput debug_;
  kst::platform::FakeSystemErrorText errors_;
};

// Local time is UTC minus the bias in minutes: -330 turns 09:05 into 14:35 and prints as +05:30.
// Daylight saving moves the hour, 04:05 to 05:05 for bias 300, but not the printed offset. With an
// unknown zone the bias still shifts the time.
TEST_F(LoggingTest, TimeStampZoneAndMilliseconds) {
  struct Case {
    int bias;
    bool known;
    bool daylight;
    int ms;
    const char* stamp;
  } cases[] = {
      {-330, true, false, 42, "[2016-03-04T14:35:07.042+05:30] "},
      {0, true, false, 7, "[2016-03-04T09:05:07.007+00:00] "},
      {300, true, false, 999, "[2016-03-04T04:05:07.999-05:00] "},
      {300, true, true, 0, "[2016-03-04T05:05:07.000-05:00] "},  // daylight saving: standard offset
      {-60, false, false, 5, "[2016-03-04T10:05:07.005] "},      // zone unknown: no zone text
  };
  auto out = capture(LS_VERBOSE);
  for (const auto& c : cases) {
    zone_.setBias(c.bias);
    zone_.setKnown(c.known);
    zone_.setDaylight(c.daylight);
    clock_.set(kUtc, c.ms);
    // The expected text holds the line number of the LOG statement, so that statement must stay
    // directly below.
    const int line = __LINE__ + 1;
    LOG(LS_INFO) << "started";
    EXPECT_EQ(out->take(),
              std::string(c.stamp) + "INFO(LoggingTest.cpp:" + std::to_string(line) + "): started\n");
  }
}

// The base name starts after the last slash or backslash, whichever comes later, so a path that
// mixes both is cut at the right place. Severity 9 has no name but passes the level check and is
// still written.
TEST_F(LoggingTest, SeverityNamesAndBaseNames) {
  struct Case {
    const char* path;
    int severity;
    const char* prefix;
  } cases[] = {
      {"c:\\a\\b/c.x", LS_INFO, "INFO(c.x:12): "},
      {"c:/a\\b.x", LS_WARNING, "WARNING(b.x:12): "},
      {"x.x", LS_ERROR, "ERROR(x.x:12): "},
      {"/src/a.cpp", LS_VERBOSE, "VERBOSE(a.cpp:12): "},
      {"/src/a.cpp", LS_SENSITIVE, "SENSITIVE(a.cpp:12): "},
      {"/src/a.cpp", 9, "<unknown>(a.cpp:12): "},
  };
  auto out = capture(LS_SENSITIVE);
  LogMessage::LogTimestamps(false);
  for (const auto& c : cases) {
    LogMessage(c.path, 12, static_cast<LoggingSeverity>(c.severity)).stream() << "t";
    EXPECT_EQ(out->take(), std::string(c.prefix) + "t\n") << c.path;
  }
}

TEST_F(LoggingTest, ThreadIdAndErrorContext) {
  auto out = capture(LS_VERBOSE);
  LogMessage::LogThreads(true);
  // The line break at the end of the system's text must be dropped, or the log line would end in
  // two.
  errors_.set(5, "Access is denied.\r\n");
  int line = __LINE__ + 1;
  LOG_E(LS_ERROR, HRESULT, 5) << "open";
  EXPECT_EQ(out->take(), "[2016-03-04T09:05:07.042+00:00] [1a2c] ERROR(LoggingTest.cpp:" +
                             std::to_string(line) + "): open : [0x00000005] Access is denied.\n");
  LogMessage::LogTimestamps(false);
  ids_.setThreadId(0x7);
  line = __LINE__ + 1;
  LOG_E(LS_ERROR, HRESULT, static_cast<int>(0x80004005)) << "x";  // no message for it
  EXPECT_EQ(out->take(), "[7] ERROR(LoggingTest.cpp:" + std::to_string(line) + "): x : [0x80004005]\n");
  line = __LINE__ + 1;
  LOG_E(LS_WARNING, ERRNO, ENOENT) << "y";
  EXPECT_EQ(out->take(), "[7] WARNING(LoggingTest.cpp:" + std::to_string(line) +
                             "): y : [0x00000002] No such file or directory\n");
}

TEST_F(LoggingTest, GateSkipsFormattingBelowTheMinimumLevel) {
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  LOG(LS_ERROR) << count();  // before any configuration nothing is emitted
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(LogMessage::GetMinLogSeverity(), LS_NONE);

  auto out = capture(LS_INFO);
  EXPECT_EQ(LogMessage::GetMinLogSeverity(), LS_INFO);
  LOG(LS_VERBOSE) << count();
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(out->take(), "");
  LOG(LS_INFO) << count();
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(debug_.text(), "");  // debug output stays at none

  LogMessage::LogToDebug(LS_WARNING);
  // The capture stream keeps the minimum at INFO, so this line is built; debug output must then
  // drop it by its own level, WARNING.
  LOG(LS_INFO) << "file only";
  LOG(LS_WARNING) << "both";
  EXPECT_EQ(debug_.text().find("file only"), std::string::npos);
  EXPECT_NE(debug_.text().find("WARNING"), std::string::npos);
}

// Secrets in every form a page or server hands over: the key stays, a value becomes "***" and
// an empty value stays empty; text around them is kept.
TEST_F(LoggingTest, SecretsAreMaskedByKeyInEveryLine) {
  // Case does not matter in keys, and pass counts as a whole word, so compass and bypass stay.
  // Unquoted values end at a separator such as &, a semicolon, a comma or a blank, while an
  // unterminated quote is masked to the end. For an element named like a key, both its value
  // attribute and its content are masked, as in the row with k1 and t2.
  const std::pair<std::string, std::string> cases[] = {
      {R"(<a password="x" name="n"/>)", R"(<a password="***" name="n"/>)"},
      {R"(<a Proxy_Credentials = 'c' token="t"/>)", R"(<a Proxy_Credentials = '***' token="***"/>)"},
      {R"(<a secret="unterminated)", R"(<a secret="***)"},
      {"<cfg><password>hunter2</password><user>u</user></cfg>", "<cfg><password>***</password><user>u</user></cfg>"},
      {R"(<proxyPassword kind="x">p w</proxyPassword><password/>)", R"(<proxyPassword kind="x">***</proxyPassword><password/>)"},
      {R"({"token":"eyJ.a-b","user":"u", "Password" : "p"})", R"({"token":"***","user":"u", "Password" : "***"})"},
      {"https://h/join?room=7&token=abc123&x=1", "https://h/join?room=7&token=***&x=1"},
      {"sip:bob@h;pass=s3;pwd=s4;apikey=k;api-key=k2;transport=tcp", "sip:bob@h;pass=***;pwd=***;apikey=***;api-key=***;transport=tcp"},
      {"Authorization: Bearer eyJhbGciOi.x_y-z, next", "Authorization: Bearer ***, next"},
      {"a=ice-pwd:Zx9 rest", "a=ice-pwd:*** rest"},
      {R"(password="" token= &pass=)", R"(password="" token= &pass=)"},
      {"compass=north bypass=1 passenger=p no = secrets", "compass=north bypass=1 passenger=p no = secrets"},
      {R"(<config><token value="eyJ.a-b"/><user value="u"/></config>)",
       R"(<config><token value="***"/><user value="u"/></config>)"},
      {R"(<Token kind="x" value = 'k1'>t2</Token>)", R"(<Token kind="x" value = '***'>***</Token>)"},
      {R"(<token value=""/>)", R"(<token value=""/>)"},
  };
  auto out = capture(LS_INFO);
  LogMessage::LogTimestamps(false);
  for (const auto& [in, masked] : cases) {
    // Masks once directly and once through LOG, so a line that went around the masking would show
    // up in the second comparison.
    EXPECT_EQ(MaskLogSecrets(in), masked) << in;
    LOG(LS_INFO) << in;
    EXPECT_EQ(out->take(), "INFO(LoggingTest.cpp:" + std::to_string(__LINE__ - 1) + "): " + masked + "\n");
  }
}

class ConfigureLoggingTest : public LoggingTest {
 protected:
  std::string path(const std::string& name) {
    return (scratch_ / name).string();
  }
  kst::platform::ScratchDir scratch_;

  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(ConfigureLoggingTest, PluginOptionsWriteInfoAndAboveToTheFileOnly) {
  std::string file = path("plugin.log");
  // Words are taken in order and a level holds until the next one: file gets info, debug gets
  // none, and thread switches on the [1a2c] field.
  LogMessage::ConfigureLogging("info file none debug thread", file.c_str());
  EXPECT_EQ(LogMessage::GetMinLogSeverity(), LS_INFO);
  EXPECT_EQ(LogMessage::GetLogToDebug(), LS_NONE);
  const int line = __LINE__ + 2;
  LOG(LS_VERBOSE) << "hidden";
  LOG(LS_INFO) << "one";
  LOG(LS_ERROR) << "two";
  LogMessage::FlushLogStreams();
  LogMessage::LogToStream(nullptr, LS_NONE);  // a logger being replaced writes out what it holds
  std::string text = read(file);
  EXPECT_EQ(text, "[2016-03-04T09:05:07.042+00:00] [1a2c] INFO(LoggingTest.cpp:" + std::to_string(line) +
                      "): one\n[2016-03-04T09:05:07.042+00:00] [1a2c] ERROR(LoggingTest.cpp:" +
                      std::to_string(line + 1) + "): two\n");
  EXPECT_EQ(debug_.text(), "");
}

// The level in force starts at VERBOSE. In "file info" the file takes VERBOSE before info is read;
// in "warning debug sensitive file" debug gets WARNING and the file SENSITIVE, which makes the
// minimum SENSITIVE.
TEST_F(ConfigureLoggingTest, OptionWordsApplyLeftToRight) {
  struct Case {
    const char* options;
    bool fileAlreadyAt;  // a stream registered at WARNING before
    int fileLevel;       // LS_NONE: no file target
    int debugLevel;
  } cases[] = {
      {"file  info", false, LS_VERBOSE, LS_NONE},  // file comes before info; extra spaces
      {"FILE info", false, LS_NONE, LS_NONE},      // case matters
      {"error debug", false, LS_NONE, LS_ERROR},
      {"warning debug sensitive file", false, LS_SENSITIVE, LS_WARNING},
      {"debug", true, LS_WARNING, LS_VERBOSE},  // no "file": the registered level carries over
      {"", false, LS_NONE, LS_NONE},
  };
  for (const auto& c : cases) {
    testing::resetLogging();
    if (c.fileAlreadyAt) capture(LS_WARNING);
    std::string file = path("levels.log");
    // No line is logged here: the file's existence alone shows that a target was opened, so a
    // leftover from an earlier case would mislead.
    std::filesystem::remove(file);
    LogMessage::ConfigureLogging(c.options, file.c_str());
    EXPECT_EQ(LogMessage::GetLogToDebug(), c.debugLevel) << c.options;
    // A message has to be built if either target wants it, hence the lower of the two levels.
    EXPECT_EQ(LogMessage::GetMinLogSeverity(), std::min(c.fileLevel, c.debugLevel)) << c.options;
    EXPECT_EQ(std::filesystem::exists(file), c.fileLevel != LS_NONE) << c.options;
  }
}

TEST_F(ConfigureLoggingTest, UnopenableFileLeavesNoFileTarget) {
  // The directory is missing, so the open fails; info still reaches debug because a level stays in
  // force after file.
  LogMessage::ConfigureLogging("info file debug", "/nonexistent-dir/x/plugin.log");
  EXPECT_EQ(LogMessage::GetMinLogSeverity(), LS_INFO);  // the debug target still applies
  LOG(LS_INFO) << "to stderr";
  EXPECT_NE(debug_.text().find("to stderr"), std::string::npos);
}

}  // namespace
}  // namespace talk_base
