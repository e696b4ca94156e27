/*
 * Turns network alarms into a degraded or restored state for each direction and acts when that
 * state changes. OnNetworkAlarm only records time-stamped samples; Evaluate has to be called
 * repeatedly, because it alone adds up the recent time and passes the outcome to SetState, which
 * mutes, calls the engine and tells the observer. Samples and states are shared by these calls
 * without a lock, so callers must not let them overlap.
 */
#include "voice/api/NetworkDegradationMonitor.h"

#include <algorithm>

#include "voice/common/TimePoint.h"

namespace OVConferenceClient {

namespace {
constexpr int64_t kTicksPerMs = 10000;
constexpr uint32_t kDownlinkReason = 16;
constexpr uint32_t kUplinkReason = 8;
}  // namespace

NetworkDegradationMonitor::NetworkDegradationMonitor(void* engineClient, EngineAccess* engine,
                                                     AudioManager* audio, uint32_t downlinkAction,
                                                     uint32_t uplinkAction, DegradedNetworkObserver* observer,
                                                     const DegradationParameters& parameters, Clock clock)
    : engineClient_(engineClient),
      engine_(engine),
      audio_(audio),
      observer_(observer),
      parameters_(parameters),
      entries_{{0, kDownlinkReason, downlinkAction, 1, {}}, {1, kUplinkReason, uplinkAction, 1, {}}},
      clock_(clock ? std::move(clock) : Clock([] { return OVC::TimePoint().Units(); })) {}

// Lifts both mute reasons whatever the current states, so that no mute outlives the monitor that
// set it.
NetworkDegradationMonitor::~NetworkDegradationMonitor() {
  if (audio_ == nullptr) return;
  audio_->SetInputMute(false, kDownlinkReason);
  audio_->SetOutputMute(false, kDownlinkReason);
  audio_->SetInputMute(false, kUplinkReason);
  audio_->SetOutputMute(false, kUplinkReason);
}

void NetworkDegradationMonitor::OnNetworkAlarm(uint32_t index, uint32_t severity) {
  if (index > 1) return;
  // A warning keeps whatever the last sample said.
  if (severity != 0 && severity != 2) return;
  const int64_t now = clock_();
  Entry& entry = entries_[index];
  entry.samples.push_back({now, severity == 2 ? 1u : 0u});
  Trim(entry, now);
}

// Samples before the last one that lies a whole millisecond ahead of the longer window
// never enter a result; dropping them keeps a long call's lists bounded.
void NetworkDegradationMonitor::Trim(Entry& entry, int64_t now) {
  const int64_t window = std::max(parameters_.degradedWindowMs, parameters_.restoredWindowMs) * kTicksPerMs;
  const int64_t start = now - window;
  while (entry.samples.size() >= 2 && entry.samples[1].time <= start - kTicksPerMs) entry.samples.pop_front();
}

void NetworkDegradationMonitor::Evaluate() {
  const int64_t now = clock_();
  for (Entry& entry : entries_) {
    Trim(entry, now);
    // Restored is tested first and wins when both hold. With the defaults, 20 s of error followed
    // by 10 s of normal meets both thresholds, and the direction counts as restored. When neither
    // holds, the state stays as it is.
    if (TimeIn(entry, 0, parameters_.restoredWindowMs, now) >= parameters_.restoredThresholdMs) {
      SetState(1, entry, false);
    } else if (TimeIn(entry, 1, parameters_.degradedWindowMs, now) >= parameters_.degradedThresholdMs) {
      SetState(0, entry, true);
    }
  }
}

// Whole milliseconds within the window during which the value held. The last sample at least 1 ms
// before the window's start is included, as it gives the value at the start. Example: a 10000 ms
// window and one normal sample 12000 ms old give 12000, less the 2000 before the window, so 10000.
uint64_t NetworkDegradationMonitor::TimeIn(const Entry& entry, uint32_t value, uint32_t windowMs,
                                           int64_t now) const {
  const auto& samples = entry.samples;
  if (samples.empty()) return 0;
  const int64_t start = now - int64_t{windowMs} * kTicksPerMs;
  size_t first = 0;
  for (size_t i = samples.size(); i-- > 0;) {
    if (samples[i].time <= start - kTicksPerMs) {
      first = i;
      break;
    }
  }
  uint64_t total = 0;
  size_t i = first;
  while (i < samples.size()) {
    if (samples[i].degraded != value) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < samples.size() && samples[j].degraded == value) ++j;
    // The newest run is still going on, so it counts up to now.
    const int64_t end = j < samples.size() ? samples[j].time : now;
    total += static_cast<uint64_t>((end - samples[i].time) / kTicksPerMs);
    i = j;
  }
  const Sample& p = samples[first];
  if (p.degraded == value && p.time < start) {
    const uint64_t before = static_cast<uint64_t>((start - p.time) / kTicksPerMs);
    total = total > before ? total - before : 0;
  }
  return total;
}

void NetworkDegradationMonitor::SetState(uint32_t state, Entry& entry, bool degraded) {
  if (state == entry.state) return;
  entry.state = state;
  // Action 1 mutes output and input, 3 input only; other values leave audio and engine alone, but
  // the observer is still told.
  if (entry.action == 1 || entry.action == 3) {
    if (entry.action == 1) audio_->SetOutputMute(degraded, entry.muteReason);
    audio_->SetInputMute(degraded, entry.muteReason);
    if (degraded) {
      engine_->ReservedClientCall(engineClient_, parameters_.reservedA, parameters_.reservedB);
    } else {
      engine_->ReservedClientCall(engineClient_, 0, 0);
    }
  }
  if (observer_ != nullptr) observer_->OnDegradationChanged(entry.direction, state);
}

}  // namespace OVConferenceClient
