// Turns a connected client's statistics into short text events for the audio server, once
// a second, and carries them there through the custom client log sender.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "Filum/Util/Log.h"
#include "voice/api/ClientQuality.h"
#include "voice/api/CustomClientLogSender.h"
#include "voice/api/DeviceDetails.h"
#include "voice/api/QualityEventCalculators.h"

namespace OVConferenceClient {

// Where the alarm calculators report a changed alarm.
class AlarmSink {
 public:
  // Virtual, so that deleting an implementation through an AlarmSink pointer runs its own
  // destructor.
  virtual ~AlarmSink() = default;
  virtual void OnAlarm(uint32_t type, uint32_t severity) = 0;
};

// Owns the calculators and the current quality, client, connection and device records; the logs,
// statistics source, alarm sink and log sender are only borrowed through raw pointers.
class QualityEventSender {
 public:
  static constexpr uint32_t kMaxEntryLength = 1024;

  // The raw pointers pass no ownership, so what they point to must outlive the sender. The device
  // provider is the exception: its unique_ptr hands it over for good.
  QualityEventSender(Filum::Util::LogFrontend* clientLog, Filum::Util::LogFrontend* eventLog,
                     ConfClientQualityEventInterface* statistics, AlarmSink* alarmSink,
                     CustomClientLogSenderInterface* logSender, const QualityConfiguration* configuration,
                     std::unique_ptr<DeviceDetailsProvider> devices, EngineAccess* engine = nullptr);

  void Tick();
  void ResetCalculators();
  // Only stores the flag, which starts as false; the call itself sends nothing and resets no
  // calculator.
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool Enabled() const { return enabled_; }
  void RefreshDevices();
  void SendEntry(const std::string& category, const std::string& content, bool reliable);
  // Takes the entries by non-const reference, so a caller must not count on the container being
  // unchanged afterwards.
  void SendEntries(LogEntries& entries, bool reliable);
  void OnAlarm(uint32_t type, uint32_t severity);
  void Dump(std::ostream& out, const std::string& prefix, const std::string& indent);

  // This and the record accessors below return references into the sender: they show later changes
  // and end with the sender. Copy a record to keep a snapshot.
  const ClientQualityRecord& QualityRecord() const { return quality_; }
  const SystemInformation& ClientDetails() const { return clientDetails_; }
  const ConnectionDetails& Connection() const { return connection_; }
  const DeviceDetails& InputDevice() const { return inputDevice_; }
  const DeviceDetails& OutputDevice() const { return outputDevice_; }
  Filum::Util::LogFrontend* EventLog() const { return eventLog_; }
  // Dereferences alarms_, so that calculator must exist before the first call.
  const AlarmEventCalculator& Alarms() const { return *alarms_; }

  // The record's fields one per line, as the state dump shows them.
  static void DumpRecord(std::ostream& out, const ClientQualityRecord& r, const std::string& prefix);

 private:
  ConfClientQualityEventInterface* statistics_;
  AlarmSink* alarmSink_;
  CustomClientLogSenderInterface* logSender_;
  bool enabled_ = false;
  // Starts at kMaxEntryLength but is held per object, so it is this member that gives the limit in
  // force.
  uint32_t maxEntryLength_ = kMaxEntryLength;
  Filum::Util::LogFrontend* eventLog_;
  Filum::Util::LogFrontend* clientLog_;
  std::unique_ptr<DeviceDetailsProvider> devices_;
  ClientQualityRecord quality_;
  SystemInformation clientDetails_;
  ConnectionDetails connection_;
  DeviceDetails inputDevice_;
  DeviceDetails outputDevice_;
  LatencyJitterEventCalculator latency_;
  ClientDetailsEventCalculator clientDetailsCalc_;
  ConnectionEventCalculator connectionCalc_;
  DeviceChangeEventCalculator deviceCalc_;
  std::unique_ptr<AlarmEventCalculator> alarms_;
  // Non-owning pointers. The size of five matches the four calculators held by value plus the one
  // behind alarms_; another calculator needs a larger array.
  std::array<QualityEventCalculator*, 5> calculators_;
};

}  // namespace OVConferenceClient
