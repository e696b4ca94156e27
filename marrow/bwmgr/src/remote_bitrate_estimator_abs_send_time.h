// Delay-based receive bitrate estimator: groups packets by their absolute send time, filters
// the delay variation between groups, detects over-use and drives the AIMD rate controller;
// while probing it also measures clusters of paced packets.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "bwmgr/src/aimd_rate_control.h"
#include "bwmgr/src/clock.h"
#include "bwmgr/src/inter_arrival.h"
#include "bwmgr/src/logger.h"
#include "bwmgr/src/overuse_detector.h"
#include "bwmgr/src/overuse_estimator.h"
#include "bwmgr/src/rate_statistics.h"

namespace bwmgr::webrtc {

struct RTPHeader {
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  size_t headerLength = 12;
  bool hasAbsoluteSendTime = false;
  // Seconds in fixed point with 18 fractional bits, held in the low 24 bits; larger values fail
  // the assertion in incomingPacketLocked.
  uint32_t absoluteSendTime = 0;
};

class RemoteBitrateObserver {
 public:
  virtual ~RemoteBitrateObserver() = default;
  // The estimator calls this with its own lock held, so an implementation must not call a locking
  // method of the estimator from here; that would deadlock.
  virtual void OnReceiveBitrateChanged(const std::vector<uint32_t>& ssrcs, uint32_t bitrate) = 0;
};

class CallStatsObserver {
 public:
  virtual ~CallStatsObserver() = default;
  virtual void updateRtt(int64_t avgRttMs, int64_t maxRttMs) = 0;
};

class Module {
 public:
  virtual ~Module() = default;
  virtual int64_t timeUntilNextProcess() = 0;
  virtual int32_t process() = 0;
  virtual void processThreadAttached() {}
};

struct PacketInfo {
  int64_t arrivalTimeMs = 0;
  int64_t sendTimeMs = 0;
  size_t payloadSize = 0;
  uint32_t ssrc = 0;
  bool wasPaced = false;
};

// The two vectors run in parallel: equal indexes describe one sample.
struct ReceiveBandwidthEstimatorStats {
  int64_t totalPropagationTimeDeltaMs = 0;
  std::vector<int64_t> recentPropagationTimeDeltaMs;
  // Holds the local clock reading at which each packet was handled, as passed to
  // recordPropagationDelta.
  std::vector<int64_t> recentArrivalTimeMs;
};

class RemoteBitrateEstimator : public CallStatsObserver, public Module {
 public:
  virtual void incomingPacketBatch(const std::vector<PacketInfo>& packets) = 0;
  virtual void IncomingPacket(int64_t arrivalTimeMs, size_t payloadSize, const RTPHeader& header, bool wasPaced) = 0;
  virtual void removeStream(uint32_t ssrc) = 0;
  virtual bool LatestEstimate(std::vector<uint32_t>* ssrcs, uint32_t* bitrateBps) const = 0;
  virtual bool getStats(ReceiveBandwidthEstimatorStats* output) const = 0;
  virtual void setMinBitrate(int minBitrateBps) = 0;
};

// The private helpers, among them those ending in Locked, expect the caller to hold mLock. The
// mutex is not recursive, so a helper must not call a public method that locks.
class RemoteBitrateEstimatorAbsSendTime : public RemoteBitrateEstimator {
 public:
  static constexpr int64_t kStreamTimeOutMs = 2000;
  static constexpr int64_t kInitialProbingIntervalMs = 2000;
  // Counted in deltas between probes, not in packets, so an evenly spaced first group needs five
  // probes.
  static constexpr int kMinClusterSize = 4;
  static constexpr int kMaxProbePackets = 15;
  static constexpr int kExpectedNumberOfProbes = 3;
  // Exclusive: a paced packet of exactly 200 bytes is not a probe.
  static constexpr size_t kMinProbePayload = 200;

  RemoteBitrateEstimatorAbsSendTime(RemoteBitrateObserver* observer, SmartPointer<Clock> clock, const Logger* logger);

  void updateRtt(int64_t avgRttMs, int64_t maxRttMs) override;
  void incomingPacketBatch(const std::vector<PacketInfo>& packets) override;
  void IncomingPacket(int64_t arrivalTimeMs, size_t payloadSize, const RTPHeader& header, bool wasPaced) override;
  void removeStream(uint32_t ssrc) override;
  bool LatestEstimate(std::vector<uint32_t>* ssrcs, uint32_t* bitrateBps) const override;
  bool getStats(ReceiveBandwidthEstimatorStats* output) const override;
  void setMinBitrate(int minBitrateBps) override;
  int64_t timeUntilNextProcess() override;
  int32_t process() override;

  int probeCount() const { return mTotalProbesReceived; }

 private:
  struct Probe {
    int64_t sendTimeMs;
    int64_t recvTimeMs;
    size_t payloadSize;
  };
  // While computeClusters gathers a group, the three mean fields hold sums; the means, and so the
  // bitrates, are valid only once the group is finished.
  struct Cluster {
    float sendMeanMs = 0.0f;
    float recvMeanMs = 0.0f;
    int meanSize = 0;
    int count = 0;
    int numAboveMinDelta = 0;
    int sendBitrateBps() const { return bitrate(sendMeanMs); }
    int recvBitrateBps() const { return bitrate(recvMeanMs); }
    // Clamped: the means come from outside send times and may be tiny or negative.
    int bitrate(float meanDeltaMs) const {
      // Bytes per millisecond to bit/s: 1000 bytes every 5 ms give 1600000.
      const double value = static_cast<double>(meanSize) * 8 * 1000 / meanDeltaMs;
      // Converting a double outside the range of int would be undefined behaviour.
      return static_cast<int>(std::clamp(value, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
    }
  };

  void incomingPacketLocked(int64_t arrivalTimeMs, uint32_t sendTime24bits, size_t payloadSize, uint32_t ssrc,
                            bool wasPaced);
  void processClusters(int64_t nowMs);
  std::list<Cluster> computeClusters() const;
  const Cluster* findBestProbe(const std::list<Cluster>& clusters) const;
  void updateEstimate(int64_t nowMs);
  void recordPropagationDelta(int64_t deltaMs, int64_t nowMs);
  int64_t timeUntilNextProcessLocked(int64_t nowMs) const;

  mutable std::mutex mLock;  // guards everything below
  // Not owned; it must outlive this object.
  RemoteBitrateObserver* mObserver;
  SmartPointer<Clock> mClock;
  // Declared before mEstimator because the constructor passes it there, and members are
  // initialised in declaration order.
  Logger mLogger;
  std::map<uint32_t, int64_t> mSsrcs;  // last seen, ms
  // Created by the first packet and reset when no active stream is left, so old timing does not
  // enter the next grouping.
  std::unique_ptr<InterArrival> mInterArrival;
  OveruseEstimator mEstimator;
  OveruseDetector mDetector;
  RateStatistics mIncomingBitrate;
  AimdRateControl mRemoteRate;
  int64_t mLastProcessTime = -1;
  // Replaced by the rate controller's feedback interval once an estimate is valid.
  int64_t mProcessIntervalMs = 500;
  std::list<Probe> mProbes;
  int mTotalProbesReceived = 0;
  // -1 until the first packet; not reset after silence, so the 2000 ms initial probing window
  // opens only once.
  int64_t mFirstPacketTimeMs = -1;
  int64_t mTotalPropagationDeltaMs = 0;
  std::list<std::pair<int64_t, int64_t>> mRecentPropagationDeltas;  // (delta ms, arrival ms)
};

}  // namespace bwmgr::webrtc
