// Declares a network direction degraded when its alarm was at error for most of the recent
// past and restored when it was normal for the whole of a shorter past; optionally mutes
// the client while degraded.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "voice/api/EngineAccess.h"

namespace OVConferenceClient {

class DegradedNetworkObserver {
 public:
  virtual ~DegradedNetworkObserver() = default;
  // direction 0 downlink, 1 uplink; restored 1 when back to normal, 0 when degraded.
  virtual void OnDegradationChanged(uint32_t direction, uint32_t restored) = 0;
};

struct DegradationParameters {
  uint32_t degradedWindowMs = 30000;
  uint32_t degradedThresholdMs = 20000;
  uint32_t restoredWindowMs = 10000;
  uint32_t restoredThresholdMs = 10000;
  uint32_t reservedA = 200;
  uint32_t reservedB = 1000;
};

class NetworkDegradationMonitor {
 public:
  // Time stamps in 100 ns units since 1970; without one, the system clock.
  using Clock = std::function<int64_t()>;

  NetworkDegradationMonitor(void* engineClient, EngineAccess* engine, AudioManager* audio,
                            uint32_t downlinkAction, uint32_t uplinkAction, DegradedNetworkObserver* observer,
                            const DegradationParameters& parameters, Clock clock = {});
  ~NetworkDegradationMonitor();
  NetworkDegradationMonitor(const NetworkDegradationMonitor&) = delete;
  NetworkDegradationMonitor& operator=(const NetworkDegradationMonitor&) = delete;

  // index 0 downlink, 1 uplink.
  void OnNetworkAlarm(uint32_t index, uint32_t severity);
  void Evaluate();

  uint32_t State(uint32_t index) const { return entries_[index].state; }
  size_t SampleCount(uint32_t index) const { return entries_[index].samples.size(); }

 private:
  struct Sample {
    int64_t time;
    uint32_t degraded;
  };
  struct Entry {
    uint32_t direction;
    uint32_t muteReason;
    uint32_t action;
    uint32_t state = 1;
    std::deque<Sample> samples;
  };

  uint64_t TimeIn(const Entry& entry, uint32_t value, uint32_t windowMs, int64_t now) const;
  void SetState(uint32_t state, Entry& entry, bool degraded);
  void Trim(Entry& entry, int64_t now);

  void* engineClient_;
  EngineAccess* engine_;
  AudioManager* audio_;
  DegradedNetworkObserver* observer_;
  DegradationParameters parameters_;
  Entry entries_[2];
  Clock clock_;
};

}  // namespace OVConferenceClient
