// Scriptable stand-ins for what a client's quality objects are built from.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Filum/Util/Log.h"
#include "voice/api/ClientStatisticsCache.h"
#include "voice/api/CustomClientLogSender.h"
#include "voice/api/EngineAccess.h"
#include "voice/api/NetworkDegradationMonitor.h"

namespace OVConferenceClient::testing {

// A copy of the fields the tests compare, which outlives the log record it came from.
struct LoggedRecord {
  std::string id;
  int32_t level;
  std::string text;
};

// A frontend without a router keeps its records; Take hands them over.
class CapturingLog : public Filum::Util::LogFrontend {
 public:
  CapturingLog() : LogFrontend("test") {}
  std::vector<LoggedRecord> Take() {
    std::vector<Filum::Util::LogRecord*> records;
    // Hands over raw pointers and with them the ownership, hence the delete below once the fields
    // are copied. A second Take returns only what was logged since.
    TakeAll(records);
    std::vector<LoggedRecord> out;
    for (auto* r : records) {
      out.push_back({r->messageId, r->level, r->Text()});
      delete r;
    }
    return out;
  }
  // Empties the log just as Take does, so the texts are gone afterwards.
  std::vector<std::string> TakeIds() {
    std::vector<std::string> ids;
    for (const auto& r : Take()) ids.push_back(r.id);
    return ids;
  }
};

// Answers from public fields the test sets and counts the reads. The client argument is ignored,
// so all clients share one set of values.
class FakeEngine : public EngineAccess {
 public:
  int32_t GetClientStats(void*, OVCL_ClientStats* stats) override {
    ++statsReads;
    // The parameter hides the member of the same name, hence this->. On a nonzero result the
    // caller's struct stays untouched, yet the read is still counted.
    if (statsResult == 0) *stats = this->stats;
    return statsResult;
  }
  int32_t GetClientTotals(void*, OVCL_ClientTotals* totals) override {
    ++totalsReads;
    if (totalsResult == 0) *totals = this->totals;
    return totalsResult;
  }
  int32_t GetInputDevice(OVCL_DeviceInfo* info) override {
    if (inputResult == 0) *info = input;
    return inputResult;
  }
  int32_t GetOutputDevice(OVCL_DeviceInfo* info, uint32_t* format) override {
    *format = 0;
    if (outputResult == 0) *info = output;
    return outputResult;
  }
  // Direction 1 selects the input; any other value gives the output.
  int32_t GetFollowedDevice(OVCL_DeviceId, uint32_t direction, OVCL_DeviceInfo* info) override {
    *info = direction == 1 ? followedInput : followedOutput;
    return 0;
  }
  int32_t GetAudioSubSystem(int32_t* kind) override {
    *kind = 1;
    return 0;
  }
  // Unlike the statistics calls, this fills in the struct even when nativeResult reports a
  // failure.
  int32_t GetNativeDeviceInfo(OVCL_DeviceId, uint32_t, NativeDeviceInfo* info) override {
    ++nativeQueries;
    *info = native;
    return nativeResult;
  }
  int32_t ReservedClientCall(void*, uint32_t a, uint32_t b) override {
    // Keeps the two arguments in call order, so a test can check both the number of calls and the
    // latest one.
    reservedCalls.push_back({a, b});
    return 0;
  }

  OVCL_ClientStats stats{};
  OVCL_ClientTotals totals{};
  int32_t statsResult = 0;
  int32_t totalsResult = 0;
  int statsReads = 0;
  int totalsReads = 0;
  OVCL_DeviceInfo input{}, output{}, followedInput{}, followedOutput{};
  int32_t inputResult = 0;
  int32_t outputResult = 0;
  NativeDeviceInfo native{};
  int32_t nativeResult = 0;
  int nativeQueries = 0;
  std::vector<std::pair<uint32_t, uint32_t>> reservedCalls;
};

// Mute reasons as bit sets, like the client's audio manager.
class FakeAudioManager : public AudioManager {
 public:
  bool GetInputMute() override { return inputReasons != 0; }
  bool SetInputMute(bool mute, uint32_t reasons) override {
    // Muted means that at least one reason bit is set. Adding 8 to 16 gives 24, and clearing 8
    // leaves 16, so the input stays muted until the last reason is gone.
    inputReasons = mute ? (inputReasons | reasons) : (inputReasons & ~reasons);
    // Written even if no bit changes, so clearing 16 on an unmuted input still shows up as "in
    // -16".
    calls.push_back(std::string("in ") + (mute ? "+" : "-") + std::to_string(reasons));
    return true;
  }
  bool GetOutputMute() override { return outputReasons != 0; }
  bool SetOutputMute(bool mute, uint32_t reasons) override {
    outputReasons = mute ? (outputReasons | reasons) : (outputReasons & ~reasons);
    calls.push_back(std::string("out ") + (mute ? "+" : "-") + std::to_string(reasons));
    return true;
  }
  int32_t SetOutputVolume(float) override { return 0; }
  float GetOutputVolume() override { return 1.0f; }
  uint32_t inputReasons = 0;
  uint32_t outputReasons = 0;
  std::vector<std::string> calls;
};

// Stores alarms and client ids in the order they arrive, repeats included.
class RecordingListener : public ClientListener {
 public:
  void OnAlarmStatusChanged(void*, uint32_t type, uint32_t severity) override {
    alarms.push_back({type, severity});
  }
  void OnClientIdChanged(void*, const std::string& id) override { ids.push_back(id); }
  std::vector<std::pair<uint32_t, uint32_t>> alarms;
  std::vector<std::string> ids;
};

// Keeps every entry handed to it, in order, with the call it came in.
class RecordingLogSender : public CustomClientLogSenderInterface {
 public:
  struct Sent {
    std::string category;
    std::string content;
    // Counted from 1; entries of one batch share the number, which tells a batch from separate
    // calls.
    size_t call;
  };
  void SendEntries(LogEntries& entries, bool) override {
    ++calls;
    for (auto& e : entries) sent.push_back({e.category, e.content, calls});
    // The caller's list is left empty, so the same entries are not handed over again if it is
    // reused.
    entries.clear();
  }
  void SendEntry(const std::string& category, const std::string& content, bool) override {
    ++calls;
    sent.push_back({category, content, calls});
  }
  void Resend() override { ++resends; }
  void Clear() override { ++clears; }
  void OnResponse(uint32_t) override {}
  // Lists the categories in sending order and keeps duplicates, so comparing the list also checks
  // that nothing was sent twice.
  std::vector<std::string> Categories() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.category);
    return out;
  }
  std::vector<Sent> sent;
  size_t calls = 0;
  int resends = 0;
  int clears = 0;
};

// A quality source whose record the test writes directly.
class ScriptedStatistics : public ConfClientQualityEventInterface {
 public:
  void OnAlarmChanged(uint32_t, uint32_t) override {}
  // Succeeds at all times and copies the record as it stands, so a change by the test shows at the
  // next read.
  bool GetQualityRecord(ClientQualityRecord& r) override {
    r = record;
    return true;
  }
  void GetSystemInfo(SystemInformation& info) override { info = system; }
  void GetConnectionDetails(ConnectionDetails& d) override { d = connection; }
  ClientQualityRecord record;
  SystemInformation system = SystemInformation::Defaults();
  ConnectionDetails connection;
};

}  // namespace OVConferenceClient::testing
