// A client's telemetry statistics: report sequences with their send times for round
// trips, and short histories of receive counters (its own and the server's replies)
// turned into loss, burst and correction ratios over three windows.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "voice/common/TimePoint.h"
#include "voice/protocol/TelemetryPackets.h"

namespace OVCL {

// Six 16-bit counters: normal, concealed, corrected, conceal events, disruptions,
// disruption events. Differences are taken per counter modulo 65536.
struct CounterSample {
  std::array<uint16_t, 6> counters{};
  CounterSample operator-(const CounterSample& other) const;
  bool operator==(const CounterSample&) const = default;
};

struct WindowStats {
  float lossRatio = 0;
  float burstRatio = 0;
  float lossRatioAgain = 0;
  float correctedRatio = 0;
  float burstRatioAgain = 0;
  int32_t goodPackets = 0;
  bool operator==(const WindowStats&) const = default;
};

inline constexpr size_t kHistorySlots = 128;
inline constexpr size_t kWindowCount = 3;
using WindowResults = std::array<WindowStats, kWindowCount>;
using WindowLengths = std::array<int64_t, kWindowCount>;  // seconds

struct CounterHistory {
  uint32_t index = 0;
  std::array<CounterSample, kHistorySlots> samples{};
  std::array<int64_t, kHistorySlots> times{};  // TimePoint units, 0 = never written
  std::array<CounterSample, kWindowCount> windowDelta{};
  WindowResults results{};
};

struct ValueHistory {
  uint32_t index = 0;
  std::array<uint32_t, kHistorySlots> values{};
  std::array<int64_t, kHistorySlots> times{};
  std::array<uint32_t, kWindowCount> windowDelta{};
};

class NetStatisticCalc {
 public:
  virtual ~NetStatisticCalc() = default;
  virtual void Calculate(CounterHistory& history) = 0;
};

class NetStatisticCalc3 : public NetStatisticCalc {
 public:
  void Calculate(CounterHistory& history) override;
};

// Reads disruptions in place of concealed packets and disruption events in place of
// conceal events.
class NetStatisticCalc4 : public NetStatisticCalc {
 public:
  void Calculate(CounterHistory& history) override;
};

// Not locked: the client calls it under its statistics lock.
class NetStatistics {
 public:
  using Clock = std::function<OVC::TimePoint()>;
  static constexpr int32_t kMissingRoundTrip = 9999;
  static constexpr int64_t kDefaultThirdWindow = 5;

  // The third window is thirdWindowSeconds, or 5 s.
  explicit NetStatistics(std::optional<int64_t> thirdWindowSeconds = std::nullopt);

  // Monotonic: a wall clock set back would turn round trips negative.
  static OVC::TimePoint MonotonicNow();
  void SetClock(Clock clock) { clock_ = std::move(clock); }

  void SetProtocol(int32_t protocol);
  bool HasCalculator() const { return calc_ != nullptr; }
  void Reset();
  uint8_t NextSequence();
  const WindowResults& OnReply(const Packet::ClientTelemetryReply& reply);
  const WindowResults& OnReply4(const Packet::ClientTelemetryReply4& reply);
  const WindowResults& OnLocalStats(const CounterSample& sample);
  void AddCounterSample(uint32_t count);
  uint32_t GetCounterDelta(size_t window) const;
  int32_t GetRoundTrip() const { return roundTrip_; }
  const CounterSample& GetLastDelta() const { return replyDelta_; }
  const WindowLengths& Windows() const { return windows_; }
  const CounterHistory& GetHistory(size_t which) const { return history_[which]; }

 private:
  void MeasureRoundTrip(uint8_t echoed);
  // Opens a new slot only when the slot before the current one is over 500 ms old.
  template <typename History>
  uint32_t AppendSlot(History& history, int64_t now);
  // The slot nearest to (newest time - window length), found by halving.
  template <typename History>
  uint32_t WindowStart(const History& history, int64_t seconds) const;
  void UpdateDeltas(CounterHistory& history);
  const WindowResults& Recalculate(CounterHistory& history);
  const WindowResults& RecordReply(const CounterSample& sample, size_t counters);

  std::unique_ptr<NetStatisticCalc> calc_;
  Clock clock_;
  WindowLengths windows_;
  std::array<int64_t, 16> sendTimes_{};
  std::array<uint8_t, 16> sendSeqs_{};
  uint8_t nextSeq_ = 0;
  int32_t roundTrip_ = 0;
  std::array<CounterHistory, 2> history_{};
  ValueHistory counterHistory_{};
  CounterSample lastReply_{};
  CounterSample replyDelta_{};
};

}  // namespace OVCL
