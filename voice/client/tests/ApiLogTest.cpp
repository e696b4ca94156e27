/*
 * Checks the lines an API call writes to the log, and the text that argument values take in them.
 * An in-memory frontend collects the records. Each call object lives in an inner scope, because
 * leaving that scope is what triggers the report of a missing result or an escaping exception. The
 * collected lines are therefore compared after the scopes have closed, as one list, so a missing,
 * extra or misplaced line also fails. The value formatter is tested apart from any log.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "Filum/Util/Log.h"
#include "voice/client/OVCL_ApiLog.h"

namespace OVCL {
namespace {

using Filum::Util::ApiCallLog;

struct Line {
  std::string messageId;
  int32_t level;
  std::string text;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << line.messageId << "/" << line.level << ": " << line.text;
}

// Takes ownership of each record: the fields are copied into a Line first, then the record is
// deleted. There is no lock, so calls must log from the test's own thread.
class RecordingFrontend : public Filum::Util::LogFrontend {
 public:
  RecordingFrontend() : LogFrontend(kLibraryApiLogName, nullptr, 1) {}
  void Enqueue(Filum::Util::LogRecord* record) override {
    lines.push_back({record->messageId, record->level, record->Text()});
    delete record;
  }
  std::vector<Line> lines;
};

constexpr char kInit[] = "OVCL::LibraryAPI::Initialize";

TEST(OvclApiLog, InitializeWithNullConfigLogsEntryAndResult) {
  RecordingFrontend log;
  {
    // Typed null pointers pick the overload for the struct; a bare nullptr would not say which one
    // is meant.
    const OVCL_LibraryConfig* cfg = nullptr;
    const OVCL_ProcessingSwitches* internal = nullptr;
    // The formatted strings are temporaries that die at the end of this declaration, so their
    // c_str() pointers are good only while the constructor runs.
    ApiCallLog call(&log, kInit, "cfg: %s version: %s, internal_cfg: %s", FormatLogValue(cfg).c_str(),
                    FormatLogValue("2.8.1").c_str(), FormatLogValue(internal).c_str());
    // The helper hands back the code it logs, so an API method can log and return in one
    // statement.
    EXPECT_EQ(LogApiResult(call, 0), 0);
  }
  EXPECT_EQ(log.lines, (std::vector<Line>{
                           {"API", 512, "OVCL::LibraryAPI::Initialize(cfg: (NULL) version: 2.8.1, internal_cfg: (NULL))"},
                           {"API", 512, "OVCL::LibraryAPI::Initialize : result:0"},
                       }));
}

TEST(OvclApiLog, ResultHelpersAndEndOfCallReports) {
  RecordingFrontend log;
  {
    // The cast selects the plain pointer form, whose null prints as (nil), where a null config
    // above prints as (NULL).
    ApiCallLog call(&log, "OVCL::LibraryAPI::DestroyClient", "ovcl_handle: %s", FormatLogValue(static_cast<const void*>(nullptr)).c_str());
    LogApiVoid(call, "%s", "NULL handle");
  }
  {
    ApiCallLog call(&log, "OVCL::LibraryAPI::GetAudioSubSystem", "ss: %s", "p");
    EXPECT_EQ(LogApiResultWithDetail(call, -3, "returned: ss: %s", FormatLogValue(4u).c_str()), -3);
  }
  {
    ApiCallLog call(&log, "OVCL::LibraryAPI::StopClient", "ovcl_handle: %s", "h");
    // The last argument changes the level of the result line only: the entry stays at 512 and the
    // result goes out at 16.
    LogApiResult(call, 2, 16);
  }
  {
    ApiCallLog call(&log, "OVCL::LibraryAPI::PauseAudio");
  }
  try {
    // Unwinding destroys the call before the handler runs, so APILOG01 is logged instead of the
    // missing-result report APILOG02.
    ApiCallLog call(&log, "OVCL::LibraryAPI::ResumeAudio");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  void* handle = reinterpret_cast<void*>(0x1234);
  {
    ApiCallLog call(&log, "OVCL::LibraryAPI::CreateClient");
    EXPECT_EQ(LogApiPointerResult(call, handle), handle);
  }
  std::vector<Line> expected = {
      {"API", 512, "OVCL::LibraryAPI::DestroyClient(ovcl_handle: (nil))"},
      {"API", 512, "OVCL::LibraryAPI::DestroyClient : returns void (NULL handle)"},
      {"API", 512, "OVCL::LibraryAPI::GetAudioSubSystem(ss: p)"},
      {"API", 512, "OVCL::LibraryAPI::GetAudioSubSystem : result:-3 (returned: ss: 4)"},
      {"API", 512, "OVCL::LibraryAPI::StopClient(ovcl_handle: h)"},
      {"API", 16, "OVCL::LibraryAPI::StopClient : result:2"},
      {"API", 512, "OVCL::LibraryAPI::PauseAudio()"},
      {"APILOG02", 32, "Internal error. Return value not logged from function call: OVCL::LibraryAPI::PauseAudio()"},
      {"API", 512, "OVCL::LibraryAPI::ResumeAudio()"},
      {"APILOG01", 16, "Internal error. Unhandled exception from function call: OVCL::LibraryAPI::ResumeAudio()"},
      {"API", 512, "OVCL::LibraryAPI::CreateClient()"},
      {"API", 512, "OVCL::LibraryAPI::CreateClient : result:0x1234"},
  };
  EXPECT_EQ(log.lines, expected);
}

void SomeCallback(int32_t, void*) {}

TEST(OvclApiLog, ValueTexts) {
  EXPECT_EQ(FormatLogValue(int32_t{-7}), "-7");
  EXPECT_EQ(FormatLogValue(uint32_t{4000000000u}), "4000000000");
  EXPECT_EQ(FormatLogValue(uint16_t{65535}), "65535");
  EXPECT_EQ(FormatLogValue(true), "1");
  EXPECT_EQ(FormatLogValue(false), "0");
  EXPECT_EQ(FormatLogValue(0.5f), "0.5");
  EXPECT_EQ(FormatLogValue(1.0f / 3.0f), "0.333333");
  EXPECT_EQ(FormatLogValue(static_cast<const char*>(nullptr)), "(NULL)");
  EXPECT_EQ(FormatLogValue(""), "");
  char expected[32];
  std::snprintf(expected, sizeof expected, "%p", reinterpret_cast<void*>(&SomeCallback));
  EXPECT_EQ(FormatLogValue(&SomeCallback), expected);
  const unsigned char database[] = {'O', 'V', 0};
  EXPECT_EQ(FormatLogValue(database), "O");
  EXPECT_EQ(FormatLogValue(static_cast<const unsigned char*>(nullptr)), "(NULL)");
  EXPECT_EQ(FormatLogValue(&OVCL_NO_DEVICE), std::string(48, '0'));
  EXPECT_EQ(FormatLogValue(OVCL_WaveFormat{OVCL_WAVFORMAT_PCM, 16000, 1}),
            "{ channels:1 format:OVCL_WAVFORMAT_PCM sampling_rate:16000}");
  OVCL_ProcessingSwitches switches{};
  // A switch of -1 prints as OFF. The leading space in the searched text prevents a match inside a
  // longer field name.
  switches.jitter_buffer = -1;
  EXPECT_NE(FormatLogValue(&switches).find(" jitter_buffer:OFF"), std::string::npos);
  OVCL_LibraryConfig config{};
  // rfind from position 0 can match only at the start, so this pins the prefix and leaves the
  // other fields open.
  EXPECT_EQ(FormatLogValue(&config).rfind("{ subsystem:OVCL_AUDIO_SUBSYSTEM_DEFAULT", 0), 0u);
}

}  // namespace
}  // namespace OVCL
