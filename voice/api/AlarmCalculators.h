// Turns one-second quality samples into an alarm severity (normal, warning, error) with
// hysteresis: a change needs a run of consecutive samples on its side.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace OVConferenceClient {

enum AlarmSeverity : uint32_t { kSeverityNormal = 0, kSeverityWarning = 1, kSeverityError = 2 };

struct NetworkThreshold {
  float warning;
  float error;
};
using NetworkThresholdTable = std::array<NetworkThreshold, 21>;
const NetworkThresholdTable& DefaultNetworkThresholds();

// The optional 216-byte quality configuration a client may be started with.
struct QualityConfiguration {
  uint32_t reserved0;
  uint32_t uplink_acquire;
  uint32_t uplink_release;
  uint32_t reserved12;
  uint32_t downlink_acquire;
  uint32_t downlink_release;
  NetworkThresholdTable thresholds;
  uint32_t degradation[6];
};
static_assert(sizeof(QualityConfiguration) == 216);
static_assert(offsetof(QualityConfiguration, thresholds) == 24);
static_assert(offsetof(QualityConfiguration, degradation) == 192);

struct SeverityRecord {
  uint8_t alarmType = 0;
  uint8_t severity = 0;
  uint8_t duration = 0;  // wraps at 256; only the state dump shows normal's
  uint8_t changes = 0;
};

class AlarmCalculator {
 public:
  AlarmCalculator(uint32_t alarmType, uint32_t acquire, uint32_t release,
                  const NetworkThresholdTable& thresholds = DefaultNetworkThresholds());
  virtual ~AlarmCalculator() = default;
  virtual void Reset();
  // A wrong number of values classifies as normal and never discards.
  virtual uint32_t Classify(const float* values, size_t count, bool& discard) = 0;

  uint32_t Feed(const float* values, size_t count);
  uint32_t Feed(float value) { return Feed(&value, 1); }
  uint32_t Update(uint32_t severity);
  bool HasChanges() const;
  void CollectChanges(std::vector<SeverityRecord>& list, bool clear);
  void ClearCounters();
  void Dump(std::ostream& out, const std::string& prefix, const std::string& indent) const;

  uint32_t AlarmType() const { return alarmType_; }
  uint32_t Current() const { return current_; }
  const SeverityRecord& Record(uint32_t severity) const { return records_[severity]; }

 protected:
  uint32_t alarmType_;
  uint32_t acquire_;
  uint32_t release_;
  uint32_t pendingCount_ = 0;
  uint32_t current_ = 0;
  uint32_t pending_ = 0;
  std::array<SeverityRecord, 3> records_;
  NetworkThresholdTable thresholds_;
};

class ThreeStateAlaramCalculator : public AlarmCalculator {
 public:
  ThreeStateAlaramCalculator(uint32_t alarmType, uint32_t acquire, uint32_t release, float first,
                             float second);
  uint32_t Classify(const float* values, size_t count, bool& discard) override;

 protected:
  uint32_t ClassifyValue(float x) const;
  float first_;
  float second_;
};

// Ignores a sample exactly equal to the one before it.
class ThreeStateDiscardIdenticalFrameCalculator : public AlarmCalculator {
 public:
  ThreeStateDiscardIdenticalFrameCalculator(uint32_t alarmType, uint32_t acquire, uint32_t release,
                                            float first, float second);
  void Reset() override;
  uint32_t Classify(const float* values, size_t count, bool& discard) override;

 private:
  static constexpr float kNoValue = 3.4028235e38f;
  ThreeStateAlaramCalculator levels_;
  float last_ = kNoValue;
};

class BinaryAlarmCalculator : public AlarmCalculator {
 public:
  BinaryAlarmCalculator(uint32_t alarmType, uint32_t acquire, uint32_t release);
  uint32_t Classify(const float* values, size_t count, bool& discard) override;
};

// Values: loss fraction, burstiness; the burstiness picks the row of the threshold table.
class NetworkAlarmCalculator : public AlarmCalculator {
 public:
  using AlarmCalculator::AlarmCalculator;
  uint32_t Classify(const float* values, size_t count, bool& discard) override;
};

}  // namespace OVConferenceClient
