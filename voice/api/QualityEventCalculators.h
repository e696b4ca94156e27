// The once-a-second calculators of the quality event sender: jitter buffer and round trip,
// the client's system details, the connection, the devices in use, and the alarms.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Filum/Util/Log.h"
#include "voice/api/AlarmCalculators.h"
#include "voice/api/ClientQuality.h"
#include "voice/api/DeviceDetails.h"

namespace OVConferenceClient {

class QualityEventSender;

// Common interface through which the sender drives its calculators, without knowing their concrete
// types.
class QualityEventCalculator {
 public:
  // Only stores the two pointers. The sender builds its calculators inside its own constructor and
  // passes itself, so a calculator must not call back into it from here.
  QualityEventCalculator(Filum::Util::LogFrontend* log, QualityEventSender* sender)
      : log_(log), sender_(sender) {}
  virtual ~QualityEventCalculator() = default;
  // Called from the sender's Tick once the quality, system and connection records have been
  // fetched, so the calculators run one after another against the same snapshot. It is not called
  // while the sender is disabled.
  virtual void Produce() = 0;
  virtual void Reset() = 0;
  // Here prefix is what each line starts with and indent is one further level. The sender has
  // already added one level to the prefix it passes.
  virtual void Dump(std::ostream& out, const std::string& prefix, const std::string& indent) = 0;

 protected:
  // Neither pointer is owned, so both objects must outlive the calculator.
  Filum::Util::LogFrontend* log_;
  QualityEventSender* sender_;
};

class LatencyJitterEventCalculator : public QualityEventCalculator {
 public:
  using QualityEventCalculator::QualityEventCalculator;
  void Produce() override;
  void Reset() override;
  void Dump(std::ostream& out, const std::string& prefix, const std::string& indent) override;

 private:
  void Emit(const char* category);
  ClientQualityRecord record_;
  uint32_t ticks_ = 0;
  uint32_t lastInEventSent_ = 0;
  uint32_t lastOutEventSent_ = 0;
  uint32_t lastRttAlarmSent_ = 0;
};

class ClientDetailsEventCalculator : public QualityEventCalculator {
 public:
  using QualityEventCalculator::QualityEventCalculator;
  void Produce() override;
  // Clears the flag alone; details_ keeps its last content.
  void Reset() override { sent_ = false; }
  void Dump(std::ostream& out, const std::string& prefix, const std::string& indent) override;
  // "System details: {...}" with every value JSON-escaped.
  static std::string DetailsText(const SystemInformation& info);

 private:
  bool sent_ = false;
  SystemInformation details_;
};

// Seconds and changes of each value seen during the current period.
struct UsageHistoryEntry {
  // Both counters default to zero, so an entry that a map creates on first access to a key starts
  // from nothing.
  uint32_t changes = 0;
  uint32_t seconds = 0;
};

class ConnectionEventCalculator : public QualityEventCalculator {
 public:
  using QualityEventCalculator::QualityEventCalculator;
  void Produce() override;
  void Reset() override;
  void Dump(std::ostream& out, const std::string& prefix, const std::string& indent) override;
  static std::string ConnectionText(const ConnectionDetails& details);

 private:
  bool Update(const ConnectionDetails& details);
  void Emit();
  uint32_t tick_ = 59;
  std::map<int32_t, UsageHistoryEntry> history_;
  // Empty until a first value is stored, which keeps "nothing seen yet" distinct from a
  // default-valued record.
  std::optional<ConnectionDetails> last_;
  bool stateChanged_ = false;
};

class DeviceChangeEventCalculator : public QualityEventCalculator {
 public:
  using QualityEventCalculator::QualityEventCalculator;
  void Produce() override;
  void Reset() override;
  void Dump(std::ostream& out, const std::string& prefix, const std::string& indent) override;

 private:
  using History = std::map<std::string, UsageHistoryEntry>;
  bool Update(const DeviceDetails& input, const DeviceDetails& output);
  void Emit();
  // The four names are parameters, so one body can serve the input side as well as the output
  // side.
  void EmitSide(const char* currentId, const char* currentFormat, const char* historyId,
                const char* historyFormat, const DeviceDetails& device, const History& history);
  std::string HistoryText(const History& history) const;
  uint32_t tick_ = 59;
  std::optional<std::pair<DeviceDetails, DeviceDetails>> last_;
  History inputHistory_;
  History outputHistory_;
  bool stateChanged_ = false;
};

class AlarmEventCalculator : public QualityEventCalculator {
 public:
  // Declares its own constructor because it also needs the configuration; the other calculators
  // inherit the base one.
  AlarmEventCalculator(Filum::Util::LogFrontend* log, QualityEventSender* sender,
                       const QualityConfiguration* configuration);
  void Produce() override;
  void Reset() override;
  void Dump(std::ostream& out, const std::string& prefix, const std::string& indent) override;

  // There is no range check: type must be 0 to 4 and its slot must be filled. The reference stays
  // valid only as long as the owned calculator does.
  const AlarmCalculator& Calculator(uint32_t type) const { return *calculators_[type]; }

 private:
  // The newest 60 values.
  template <typename T>
  struct Ring {
    // Slots not yet pushed to hold zero, so a reader must go by count and not by the array size.
    std::array<T, 60> values{};
    // Slot for the coming Push. Once the ring is full it is also the oldest value, so array order
    // is then no longer time order.
    size_t next = 0;
    size_t count = 0;
    void Push(T v) {
      values[next] = v;
      // Wraps at the end: after writing slot 59, (59 + 1) % 60 gives 0, so the 61st value replaces
      // the first.
      next = (next + 1) % values.size();
      // Stops at 60; below that, slots 0 to count - 1 are the filled ones.
      if (count < values.size()) ++count;
    }
  };
  void Tick(const ClientQualityRecord& r);
  void WriteMinute();
  void MinuteClear();
  std::string AlarmText(uint32_t type) const;

  // Owned here and indexed by alarm type, as Calculator does.
  std::array<std::unique_ptr<AlarmCalculator>, 5> calculators_;
  std::array<uint32_t, 5> lastReported_;
  uint32_t tickCounter_ = 0;
  std::vector<float> agcGains_;
  std::vector<float> voiceLevels_;
  uint64_t outPacketsTotal_ = 0;
  uint64_t inPacketsTotal_ = 0;
  Ring<float> snr_;
  Ring<float> ser_;
  Ring<int32_t> clipping_;
  float outBurstiness60_ = 0;
  float outLoss60_ = 0;
  float outCorrection60_ = 0;
  uint32_t outSpeechSeconds60_ = 0;
  float inBurstiness60_ = 0;
  float inLoss60_ = 0;
  uint32_t inSpeechSeconds60_ = 0;
};

}  // namespace OVConferenceClient
