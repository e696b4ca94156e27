/*
 * Tests the retry protocol of FormatVector and the lines that ApiCallLog writes on entry, on a
 * result and at the end of its scope. A recording frontend stands in for the real log and keeps
 * id, level and text of each record, so tests compare whole sequences of lines. Scopes sit in
 * inner blocks because the last line can come from the destructor, which must run before the
 * comparison.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <stdexcept>
#include <string>
#include <vector>

#include "Filum/Util/ApiCallLog.h"
#include "Filum/Util/FormatVector.h"
#include "Filum/Util/Log.h"

namespace Filum::Util {
namespace {

struct Line {
  std::string messageId;
  int32_t level;
  std::string text;
  // Lets EXPECT_EQ compare whole vectors of lines; the stream operator below makes a mismatch
  // readable.
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << line.messageId << "/" << line.level << ": " << line.text;
}

// Keeps every record the scope logs.
class RecordingFrontend : public LogFrontend {
 public:
  RecordingFrontend() : LogFrontend("api", nullptr, 1) {}
  // The frontend owns the record it is handed, so the parts are copied out before the delete.
  void Enqueue(LogRecord* record) override {
    lines.push_back({record->messageId, record->level, record->Text()});
    delete record;
  }
  std::vector<Line> lines;
};

// Runs FormatVector the way callers do and records the buffer size of every call.
int32_t FormatCounting(std::vector<char>& buffer, std::vector<size_t>& sizes, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int32_t result;
  do {
    // -1 means the buffer was enlarged and the call must be repeated. args is passed again without
    // a new va_start, so FormatVector has to leave it usable.
    result = FormatVector(buffer, format, args);
    sizes.push_back(buffer.size());
  } while (result == -1);
  va_end(args);
  return result;
}

TEST(FormatVector, GrowsByDoublingUntilTheTextFits) {
  std::string thousand(1000, 'x');
  std::vector<char> buffer;
  std::vector<size_t> sizes;
  EXPECT_EQ(FormatCounting(buffer, sizes, "%s", thousand.c_str()), 1);
  // Calls at sizes 1, 2, 4, ..., 1024: ten enlargements, then the fit cuts to 1001.
  EXPECT_EQ(sizes.size(), 11u);
  // Sizes are noted after each call, so the first entry is already 2 and the tenth is 1024; the
  // eleventh is the final cut.
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], size_t{2} << i);
  EXPECT_EQ(std::string(buffer.data()), thousand);
  EXPECT_EQ(buffer.size(), 1001u);

  // A text that exactly fills the buffer has no room for its NUL: it must grow once more.
  std::vector<char> exact(4, 'z');
  sizes.clear();
  EXPECT_EQ(FormatCounting(exact, sizes, "%s", "abcd"), 1);
  // Four characters need five bytes: the buffer doubles from 4 to 8, then is cut to 5.
  EXPECT_EQ(sizes, (std::vector<size_t>{8, 5}));
  EXPECT_EQ(std::string(exact.data()), "abcd");

  std::vector<char> empty;
  sizes.clear();
  EXPECT_EQ(FormatCounting(empty, sizes, "%s", ""), 1);
  // Even an empty text leaves its terminator in the buffer, so data() can be read as a string.
  EXPECT_EQ(empty, std::vector<char>{'\0'});
}

TEST(FormatVector, FailingFormatGivesTheFixedText) {
  // An invalid wide character cannot be converted: the formatter fails outright.
  const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
  std::vector<char> buffer(64);
  std::vector<size_t> sizes;
  EXPECT_EQ(FormatCounting(buffer, sizes, "%ls", bad), 1);
  EXPECT_EQ(std::string(buffer.data()), "There was an error trying to log");
  // 32 characters and the NUL: the fixed text is cut to size like any other, here down from 64.
  EXPECT_EQ(buffer.size(), 33u);
}

// Covers the defaults and overrides: a scope logs at DEBUG unless given a level, and a level
// passed to LogResult applies to that result line.
TEST(ApiCallLog, EntryAndResultLines) {
  RecordingFrontend log;
  {
    ApiCallLog scope(&log, "Client::Join", "a: %d, b: %s", 1, "two");
    // LogResult hands its argument back, so it can wrap the value in a return statement.
    EXPECT_EQ(scope.LogResult(7), 7);
    EXPECT_EQ(scope.LogResult(std::string("ok"), INFO), "ok");
  }
  {
    ApiCallLog scope(&log, "F");
    scope.LogResultWithDetail(-3, "%s %d", "busy", 4);
  }
  {
    ApiCallLog scope(&log, NOTICE, "G", "x: %u", 5u);
    scope.LogVoidWithDetail("done");
    scope.LogResult(true);
  }
  {
    ApiCallLog scope(&log, WARNING, "H");
    // A null string must be printed as "(null)" and not read.
    scope.LogResult(static_cast<const char*>(nullptr));
  }
  const std::vector<Line> expected = {
      {"API", DEBUG, "Client::Join(a: 1, b: two)"},
      {"API", DEBUG, "Client::Join : result:7"},
      {"API", INFO, "Client::Join : result:ok"},
      {"API", DEBUG, "F()"},
      {"API", DEBUG, "F : result:-3 (busy 4)"},
      {"API", NOTICE, "G(x: 5)"},
      {"API", NOTICE, "G : returns void (done)"},
      {"API", NOTICE, "G : result:true"},
      {"API", WARNING, "H()"},
      {"API", WARNING, "H : result:(null)"},
  };
  EXPECT_EQ(log.lines, expected);
}

TEST(ApiCallLog, LongArgumentTextIsLoggedWhole) {
  RecordingFrontend log;
  std::string value(1000, 'v');
  {
    ApiCallLog scope(&log, "F", "s: %s", value.c_str());
    EXPECT_EQ(std::string(scope.Arguments()), "s: " + value);
    scope.LogResult(0);
  }
  // Exactly two lines also shows that a logged result suppresses the missing-result warning.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0].text, "F(s: " + value + ")");
}

TEST(ApiCallLog, EndOfScopeReportsMissingResultAndEscapingException) {
  // Leaves without logging a result. The warning comes at its own level, not the scope's INFO, and
  // repeats the call with its arguments.
  RecordingFrontend log;
  { ApiCallLog scope(&log, INFO, "F", "a: %d", 1); }
  try {
    ApiCallLog scope(&log, "G", "b: %d", 2);
    // A result logged before the throw doesn't hide the exception: G gets both lines.
    scope.LogResult(0);
    throw std::runtime_error("late");
  } catch (const std::exception&) {
  }
  try {
    // With no result and an exception, only the exception is reported, not the missing result as
    // well.
    ApiCallLog scope(&log, "H");
    throw std::runtime_error("early");
  } catch (const std::exception&) {
  }
  const std::vector<Line> expected = {
      {"API", INFO, "F(a: 1)"},
      {"APILOG02", WARNING, "Internal error. Return value not logged from function call: F(a: 1)"},
      {"API", DEBUG, "G(b: 2)"},
      {"API", DEBUG, "G : result:0"},
      {"APILOG01", ERROR, "Internal error. Unhandled exception from function call: G(b: 2)"},
      {"API", DEBUG, "H()"},
      {"APILOG01", ERROR, "Internal error. Unhandled exception from function call: H()"},
  };
  EXPECT_EQ(log.lines, expected);
}

// A scope opened by a destructor while another exception unwinds is not blamed for it.
TEST(ApiCallLog, ScopeInsideUnwindingIsJudgedOnItsOwn) {
  RecordingFrontend log;
  struct CallsOnDestruction {
    RecordingFrontend* log;
    ~CallsOnDestruction() {
      ApiCallLog scope(log, "Cleanup");
      scope.LogResult(0);
    }
  };
  try {
    // guard is destroyed while "outer" is in flight, so Cleanup's scope begins and ends during
    // unwinding. It must count only exceptions that began after it did, and so logs just its two
    // normal lines.
    CallsOnDestruction guard{&log};
    throw std::runtime_error("outer");
  } catch (const std::exception&) {
  }
  const std::vector<Line> expected = {{"API", DEBUG, "Cleanup()"}, {"API", DEBUG, "Cleanup : result:0"}};
  EXPECT_EQ(log.lines, expected);
}

}  // namespace
}  // namespace Filum::Util
