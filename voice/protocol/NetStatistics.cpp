/*
 * Turns cumulative packet counters into loss, burst and correction ratios over three time windows,
 * and times round trips from echoed sequence numbers. A sample goes into a ring of time-stamped
 * slots; for each window the slot nearest its start is found, the counters are subtracted, and the
 * calculator chosen by SetProtocol fills the results. Local samples use history_[0] and server
 * replies history_[1], while AddCounterSample keeps its own ring of single values. SetProtocol has
 * to come before the samples, because it also clears the rings.
 */
#include "voice/protocol/NetStatistics.h"

#include "Filum/Util/Time.h"
#include <cstdlib>

namespace OVCL {

namespace {

constexpr int64_t kUnitsPerMs = OVC::TimePoint::kUnitsPerMs;
constexpr int64_t kNewSlotAfterMs = 500;

int64_t MsBetween(int64_t earlier, int64_t later) { return (later - earlier) / kUnitsPerMs; }

float Ratio(uint32_t part, uint32_t whole) {
  return whole == 0 ? 0.0f : static_cast<float>(part) / static_cast<float>(whole);
}

void Fill(WindowStats& stats, uint32_t n, uint32_t lost, uint32_t r, uint32_t events) {
  // For n = 90, lost = 8, r = 2 and events = 2 the total is 100: loss 0.08, correction 0.02, 92
  // good packets, and burst 1 - 2/8 = 0.75. If every loss is its own event, burst is 0.
  uint32_t total = n + lost + r;
  stats.lossRatio = stats.lossRatioAgain = Ratio(lost, total);
  stats.burstRatio = stats.burstRatioAgain = lost == 0 ? 0.0f : 1.0f - Ratio(events, lost);
  stats.correctedRatio = Ratio(r, total);
  stats.goodPackets = static_cast<int32_t>(n + r);
}

}  // namespace

CounterSample CounterSample::operator-(const CounterSample& other) const {
  CounterSample d;
  for (size_t i = 0; i < counters.size(); ++i) d.counters[i] = static_cast<uint16_t>(counters[i] - other.counters[i]);
  return d;
}

void NetStatisticCalc3::Calculate(CounterHistory& history) {
  for (size_t w = 0; w < kWindowCount; ++w) {
    const auto& c = history.windowDelta[w].counters;
    Fill(history.results[w], c[0], c[1], c[2], c[3]);
  }
}

void NetStatisticCalc4::Calculate(CounterHistory& history) {
  for (size_t w = 0; w < kWindowCount; ++w) {
    const auto& c = history.windowDelta[w].counters;
    Fill(history.results[w], c[0], c[4], c[2], c[5]);
  }
}

NetStatistics::NetStatistics(std::optional<int64_t> thirdWindowSeconds)
    : clock_(&NetStatistics::MonotonicNow), windows_{20, 60, thirdWindowSeconds.value_or(kDefaultThirdWindow)} {}

OVC::TimePoint NetStatistics::MonotonicNow() {
  // Never 0, which marks an unwritten slot.
  return OVC::TimePoint::FromUnits(Filum::Util::GetMonotonicUs() * 10 + 1);
}

void NetStatistics::SetProtocol(int32_t protocol) {
  calc_.reset();
  if (protocol == 3) {
    calc_ = std::make_unique<NetStatisticCalc3>();
  } else if (protocol >= 4 && protocol <= 6) {
    calc_ = std::make_unique<NetStatisticCalc4>();
  }
  Reset();
}

void NetStatistics::Reset() {
  // Clears samples and results but not lastReply_, so the next reply's delta still counts from the
  // reply before the reset.
  history_ = {};
  counterHistory_ = {};
}

uint8_t NetStatistics::NextSequence() {
  uint8_t s = nextSeq_;
  // The 256 sequences share 16 slots, so 5 and 21 both use slot 5; the stored sequence tells
  // MeasureRoundTrip which one the time belongs to.
  sendTimes_[s % 16] = clock_().Units();
  sendSeqs_[s % 16] = s;
  nextSeq_ = static_cast<uint8_t>(s + 1);
  return s;
}

void NetStatistics::MeasureRoundTrip(uint8_t echoed) {
  size_t slot = echoed % 16;
  int64_t d = MsBetween(sendTimes_[slot], clock_().Units());
  // A negative difference is no measurement either: only a clock that went back gives one.
  bool valid = sendTimes_[slot] != 0 && d >= 0 && d < kMissingRoundTrip && sendSeqs_[slot] == echoed;
  roundTrip_ = valid ? static_cast<int32_t>(d) : kMissingRoundTrip;
}

// Overwrites the current slot until the one before it is old enough, which keeps frequent samples
// from using up the ring. In a fresh history with slot 0 written at 1000 ms, samples at 1100, 1200
// and 1600 ms go to slots 1, 1 and 2. The test for time 0 puts the very first sample in slot 0.
template <typename History>
uint32_t NetStatistics::AppendSlot(History& history, int64_t now) {
  uint32_t previous = (history.index + kHistorySlots - 1) % kHistorySlots;
  if (MsBetween(history.times[previous], now) > kNewSlotAfterMs && history.times[history.index] != 0) {
    history.index = (history.index + 1) % kHistorySlots;
  }
  history.times[history.index] = now;
  return history.index;
}

template <typename History>
uint32_t NetStatistics::WindowStart(const History& history, int64_t seconds) const {
  const int64_t target = history.times[history.index] - seconds * 1000 * kUnitsPerMs;
  auto span = [](uint32_t from, uint32_t to) { return (to + kHistorySlots - from) % kHistorySlots; };
  // The search relies on times rising around the ring from the slot after the newest up to the
  // newest; unwritten slots hold 0 and so count as oldest.
  uint32_t hi = history.index;
  uint32_t lo = (history.index + 1) % kHistorySlots;
  while (span(lo, hi) > 1) {
    uint32_t mid = (lo + span(lo, hi) / 2) % kHistorySlots;
    int64_t d = MsBetween(history.times[mid], target);
    if (d < 0) {
      hi = mid;
    } else if (d > 0) {
      lo = mid;
    } else {
      lo = hi = mid;
    }
  }
  // lo and hi are now neighbours or equal. With a target of 55.0 s and slots at 54.8 s and 55.4 s,
  // lo wins by 200 ms to 400 ms; a tie goes to hi.
  int64_t loDistance = std::llabs(MsBetween(history.times[lo], target));
  int64_t hiDistance = std::llabs(MsBetween(history.times[hi], target));
  return loDistance < hiDistance ? lo : hi;
}

void NetStatistics::UpdateDeltas(CounterHistory& history) {
  for (size_t w = 0; w < kWindowCount; ++w) {
    uint32_t start = WindowStart(history, windows_[w]);
    history.windowDelta[w] = history.samples[history.index] - history.samples[start];
  }
}

const WindowResults& NetStatistics::Recalculate(CounterHistory& history) {
  UpdateDeltas(history);
  // Without a calculator (no audio-server protocol) the ratios stay as they were.
  if (calc_) calc_->Calculate(history);
  return history.results;
}

const WindowResults& NetStatistics::RecordReply(const CounterSample& sample, size_t counters) {
  CounterHistory& remote = history_[1];
  uint32_t slot = AppendSlot(remote, clock_().Units());
  // A four-counter reply leaves the slot's last two counters as they were; NetStatisticCalc3 does
  // not read them.
  for (size_t i = 0; i < counters; ++i) remote.samples[slot].counters[i] = sample.counters[i];
  replyDelta_ = sample - lastReply_;
  lastReply_ = sample;
  return Recalculate(remote);
}

const WindowResults& NetStatistics::OnReply(const Packet::ClientTelemetryReply& reply) {
  MeasureRoundTrip(reply.timestamp_sequence);
  CounterSample sample;
  sample.counters = {reply.normal_packets, reply.concealed_packets, reply.corrected_packets, reply.conceal_events, 0, 0};
  return RecordReply(sample, 4);
}

const WindowResults& NetStatistics::OnReply4(const Packet::ClientTelemetryReply4& reply) {
  MeasureRoundTrip(reply.timestamp_sequence);
  CounterSample sample;
  sample.counters = {reply.normal_packets, reply.concealed_packets, reply.corrected_packets,
                     reply.conceal_events, reply.disruptions,       reply.disruption_events};
  return RecordReply(sample, 6);
}

const WindowResults& NetStatistics::OnLocalStats(const CounterSample& sample) {
  CounterHistory& local = history_[0];
  uint32_t slot = AppendSlot(local, clock_().Units());
  local.samples[slot] = sample;
  return Recalculate(local);
}

void NetStatistics::AddCounterSample(uint32_t count) {
  uint32_t slot = AppendSlot(counterHistory_, clock_().Units());
  counterHistory_.values[slot] = count;
  for (size_t w = 0; w < kWindowCount; ++w) {
    uint32_t start = WindowStart(counterHistory_, windows_[w]);
    // Only the low 16 bits are compared, so going from 65530 to 65540 gives 4 - 65530 = 10 modulo
    // 65536.
    counterHistory_.windowDelta[w] =
        static_cast<uint16_t>(static_cast<uint16_t>(count) - static_cast<uint16_t>(counterHistory_.values[start]));
  }
}

uint32_t NetStatistics::GetCounterDelta(size_t window) const {
  return window < kWindowCount ? counterHistory_.windowDelta[window] : 0;
}

}  // namespace OVCL
