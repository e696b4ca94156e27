/*
 * Turns received packets into a receive-bitrate estimate. Single packets and batches both pass
 * through incomingPacketLocked, where packet groups feed the delay filter and then the overuse
 * detector, while large paced packets may also be kept as probes whose clusters can set the
 * estimate directly. The periodic process() and a detected overuse both lead to updateEstimate,
 * which drops silent streams, runs the rate controller and tells the observer. Entry points take
 * the lock and hand over to helpers that assume it is held.
 */
#include "bwmgr/src/remote_bitrate_estimator_abs_send_time.h"

#include <algorithm>
#include <cmath>

#include "bwmgr/src/bwmgrassert.h"

namespace bwmgr::webrtc {

namespace {

constexpr int kAbsSendTimeFraction = 18;
constexpr int kAbsSendTimeInterArrivalUpshift = 8;
// Send times carry 18 fractional bits of a second; shifting by 8 gives 26, so a 32-bit value wraps
// after 64 s.
constexpr int kInterArrivalShift = kAbsSendTimeFraction + kAbsSendTimeInterArrivalUpshift;
constexpr double kTimestampToMs = 1000.0 / static_cast<double>(1 << kInterArrivalShift);
constexpr int64_t kPropagationWindowMs = 1000;
constexpr size_t kMaxPropagationSamples = 1000;

}  // namespace

RemoteBitrateEstimatorAbsSendTime::RemoteBitrateEstimatorAbsSendTime(RemoteBitrateObserver* observer,
                                                                     SmartPointer<Clock> clock, const Logger* logger)
    : mObserver(observer), mClock(std::move(clock)), mLogger(logger ? *logger : Logger()), mEstimator(mLogger) {
  BWMGR_ASSERT(observer != nullptr, "observer_");
  BWMGR_ASSERT(static_cast<bool>(mClock), "clock_");
  BWMGR_ASSERT(logger != nullptr, "logger_");
  mLogger.log(2, "RemoteBitrateEstimatorAbsSendTime: Instantiating.");
}

void RemoteBitrateEstimatorAbsSendTime::updateRtt(int64_t avgRttMs, int64_t maxRttMs) {
  std::lock_guard<std::mutex> guard(mLock);
  mRemoteRate.setRtt(avgRttMs);
}

void RemoteBitrateEstimatorAbsSendTime::incomingPacketBatch(const std::vector<PacketInfo>& packets) {
  std::lock_guard<std::mutex> guard(mLock);
  for (const PacketInfo& packet : packets) {
    // 1000 ms becomes 67108864 ticks and, after the shift, 262144, which is one second with 18
    // fractional bits. The cast to 32 bits wraps the time every 64 s, as the 24-bit send time
    // does.
    const uint64_t ticks = static_cast<uint64_t>(static_cast<double>(packet.sendTimeMs) / kTimestampToMs);
    const uint32_t sendTime24bits = static_cast<uint32_t>(ticks) >> kAbsSendTimeInterArrivalUpshift;
    incomingPacketLocked(packet.arrivalTimeMs, sendTime24bits, packet.payloadSize, packet.ssrc, packet.wasPaced);
  }
}

void RemoteBitrateEstimatorAbsSendTime::IncomingPacket(int64_t arrivalTimeMs, size_t payloadSize,
                                                       const RTPHeader& header, bool wasPaced) {
  std::lock_guard<std::mutex> guard(mLock);
  if (!header.hasAbsoluteSendTime) {
    mLogger.log(1, "RemoteBitrateEstimatorAbsSendTimeImpl: Incoming packet is missing absolute send time extension!");
  }
  incomingPacketLocked(arrivalTimeMs, header.absoluteSendTime, payloadSize, header.ssrc, wasPaced);
}

void RemoteBitrateEstimatorAbsSendTime::incomingPacketLocked(int64_t arrivalTimeMs, uint32_t sendTime24bits,
                                                             size_t payloadSize, uint32_t ssrc, bool wasPaced) {
  BWMGR_ASSERT(sendTime24bits < (1ul << 24), "send_time_24bits < (1ul << 24)");
  // Shifted up so that the 32-bit value wraps like a normal timestamp.
  const uint32_t timestamp = sendTime24bits << kAbsSendTimeInterArrivalUpshift;
  const int64_t sendTimeMs = static_cast<int64_t>(timestamp * kTimestampToMs);

  const int64_t nowMs = static_cast<int64_t>(mClock->nowMs());
  // Streams and the incoming rate are timed by the local clock, while the delay analysis uses the
  // packet's own arrival time.
  mSsrcs[ssrc] = nowMs;
  mIncomingBitrate.update(payloadSize, nowMs);
  // Read before detection runs, so that the end of the method can tell a new overuse from a
  // continuing one.
  const BandwidthUsage priorState = mDetector.state();
  if (mFirstPacketTimeMs == -1) mFirstPacketTimeMs = nowMs;

  wasPaced = wasPaced && payloadSize > kMinProbePayload;
  if (wasPaced && (!mRemoteRate.validEstimate() || nowMs - mFirstPacketTimeMs < kInitialProbingIntervalMs)) {
    if (mTotalProbesReceived < kMaxProbePackets) {
      int sendDeltaMs = -1;
      int recvDeltaMs = -1;
      if (!mProbes.empty()) {
        sendDeltaMs = static_cast<int>(sendTimeMs - mProbes.back().sendTimeMs);
        recvDeltaMs = static_cast<int>(arrivalTimeMs - mProbes.back().recvTimeMs);
      }
      mLogger.log(2,
                  "Probe packet received: send time=%ld ms, recv time=%ld ms, send delta=%d ms, recv delta=%d ms.",
                  static_cast<long>(sendTimeMs), static_cast<long>(arrivalTimeMs), sendDeltaMs, recvDeltaMs);
    }
    mProbes.push_back({sendTimeMs, arrivalTimeMs, payloadSize});
    ++mTotalProbesReceived;
    processClusters(nowMs);
  }

  if (!mInterArrival) mInterArrival = std::make_unique<InterArrival>(mLogger);
  uint32_t timestampDelta = 0;
  int64_t arrivalDeltaMs = 0;
  int sizeDelta = 0;
  if (mInterArrival->computeDeltas(timestamp, arrivalTimeMs, payloadSize, &timestampDelta, &arrivalDeltaMs,
                                   &sizeDelta)) {
    const double timestampDeltaMs = 1000.0 * timestampDelta / (1 << kInterArrivalShift);
    // The estimator sees the detector's previous state, and the detector then judges the new
    // offset; in the other order it would judge a stale one.
    mEstimator.update(arrivalDeltaMs, timestampDeltaMs, sizeDelta, mDetector.state());
    mDetector.detect(mEstimator.offset(), timestampDeltaMs, mEstimator.numOfDeltas(), arrivalTimeMs);
    recordPropagationDelta(static_cast<int64_t>(arrivalDeltaMs - timestampDeltaMs), nowMs);
  }

  if (mDetector.state() == BandwidthUsage::Overusing) {
    const uint32_t incomingRate = mIncomingBitrate.rate(nowMs);
    // A new overuse updates at once; a lasting one does so only when the rate controller allows
    // another reduction, so that not every packet triggers a cut.
    if (priorState != BandwidthUsage::Overusing || mRemoteRate.timeToReduceFurther(nowMs, incomingRate)) {
      // Over-use is acted on at once rather than at the next periodic update.
      updateEstimate(nowMs);
    }
  }
}

// Groups neighbouring probes with similar send spacing. Five probes sent 5 ms apart give four
// deltas of 5 ms and thus one cluster, just reaching the minimum of 4. The first probe has no
// predecessor and adds no delta.
std::list<RemoteBitrateEstimatorAbsSendTime::Cluster> RemoteBitrateEstimatorAbsSendTime::computeClusters() const {
  std::list<Cluster> clusters;
  Cluster current;
  int64_t previousSendTime = -1;
  int64_t previousRecvTime = -1;
  auto finish = [&clusters](Cluster cluster) {
    if (cluster.count < kMinClusterSize) return;
    cluster.sendMeanMs /= static_cast<float>(cluster.count);
    cluster.recvMeanMs /= static_cast<float>(cluster.count);
    cluster.meanSize /= cluster.count;
    clusters.push_back(cluster);
  };
  for (const Probe& probe : mProbes) {
    if (previousSendTime >= 0) {
      const int sendDelta = static_cast<int>(probe.sendTimeMs - previousSendTime);
      const int recvDelta = static_cast<int>(probe.recvTimeMs - previousRecvTime);
      // While a cluster is open, sendMeanMs is still a sum, so it is divided by the count. With a
      // mean of 5 ms, a delta of 7 stays and one of 8 starts a new cluster.
      if (current.count > 0 &&
          std::fabs(static_cast<float>(sendDelta) - current.sendMeanMs / static_cast<float>(current.count)) >= 2.5f) {
        finish(current);
        current = Cluster();
      }
      if (sendDelta >= 1 && recvDelta >= 1) ++current.numAboveMinDelta;
      current.sendMeanMs += static_cast<float>(sendDelta);
      current.recvMeanMs += static_cast<float>(recvDelta);
      current.meanSize += static_cast<int>(probe.payloadSize);
      ++current.count;
    }
    previousSendTime = probe.sendTimeMs;
    previousRecvTime = probe.recvTimeMs;
  }
  finish(current);
  return clusters;
}

// The result points into the caller's list and is valid only while that list lives; null means
// that no cluster qualified.
const RemoteBitrateEstimatorAbsSendTime::Cluster* RemoteBitrateEstimatorAbsSendTime::findBestProbe(
    const std::list<Cluster>& clusters) const {
  int highestProbeBitrate = 0;
  const Cluster* best = nullptr;
  for (const Cluster& cluster : clusters) {
    // A zero mean would become a divisor in the bitrate; such a cluster is skipped without ending
    // the search.
    if (cluster.sendMeanMs == 0 || cluster.recvMeanMs == 0) continue;
    const int sendBitrate = cluster.sendBitrateBps();
    const int recvBitrate = cluster.recvBitrateBps();
    // More than half of the deltas must be at least 1 ms on both sides, and arrival spacing may
    // exceed send spacing by up to 2 ms or fall short of it by up to 5. Send 5 and receive 8 fail;
    // send 10 and receive 6 pass.
    if (cluster.numAboveMinDelta > cluster.count / 2 && cluster.recvMeanMs - cluster.sendMeanMs <= 2.0f &&
        cluster.sendMeanMs - cluster.recvMeanMs <= 5.0f) {
      const int probeBitrate = std::min(sendBitrate, recvBitrate);
      if (probeBitrate > highestProbeBitrate) {
        highestProbeBitrate = probeBitrate;
        best = &cluster;
      }
    } else {
      mLogger.log(2,
                  "Probe failed, sent at %d bps, received at %d bps. Mean send delta: %f ms, mean recv delta: %f "
                  "ms, num probes: %d",
                  sendBitrate, recvBitrate, cluster.sendMeanMs, cluster.recvMeanMs, cluster.count);
      // The first cluster that fails the test ends the search, so later ones are not considered.
      break;
    }
  }
  return best;
}

void RemoteBitrateEstimatorAbsSendTime::processClusters(int64_t nowMs) {
  const std::list<Cluster> clusters = computeClusters();
  if (clusters.empty()) {
    // No complete cluster yet: keep a bounded history of probes.
    if (mProbes.size() >= static_cast<size_t>(kMaxProbePackets)) mProbes.pop_front();
    return;
  }
  if (const Cluster* best = findBestProbe(clusters)) {
    const int probeBitrate = std::min(best->sendBitrateBps(), best->recvBitrateBps());
    const bool improves = probeBitrate > 0 && (!mRemoteRate.validEstimate() ||
                                               static_cast<uint32_t>(probeBitrate) > mRemoteRate.latestEstimate());
    // The probe must also beat the rate already arriving. With a valid estimate in place, probing
    // can therefore raise it but not lower it.
    if (improves && static_cast<uint32_t>(probeBitrate) > mIncomingBitrate.rate(nowMs)) {
      mLogger.log(2,
                  "Probe successful, sent at %d bps, received at %d bps. Mean send delta: %f ms, mean recv delta: "
                  "%f ms, num probes: %d",
                  best->sendBitrateBps(), best->recvBitrateBps(), best->sendMeanMs, best->recvMeanMs, best->count);
      mRemoteRate.setEstimate(static_cast<uint32_t>(probeBitrate), nowMs);
    }
  }
  // Until three clusters exist, the probes stay and are regrouped with each new one; after that
  // the next round starts from an empty list.
  if (clusters.size() >= static_cast<size_t>(kExpectedNumberOfProbes)) mProbes.clear();
}

void RemoteBitrateEstimatorAbsSendTime::updateEstimate(int64_t nowMs) {
  // Null until the first packet, and again after the stream list was found empty, so there is
  // nothing to update.
  if (!mInterArrival) return;
  for (auto it = mSsrcs.begin(); it != mSsrcs.end();) {
    if (nowMs - it->second > kStreamTimeOutMs) {
      it = mSsrcs.erase(it);
    } else {
      ++it;
    }
  }
  if (mSsrcs.empty()) {
    // Every stream fell silent: start grouping afresh with the next packet.
    mInterArrival.reset();
    return;
  }
  RateControlInput input;
  input.bwState = mDetector.state();
  input.incomingBitrate = mIncomingBitrate.rate(nowMs);
  input.noiseVar = mEstimator.varNoise();
  mRemoteRate.update(input, nowMs);
  const uint32_t target = mRemoteRate.changeBitrate(mRemoteRate.latestEstimate(), input.incomingBitrate, nowMs);
  mRemoteRate.setCurrentBitrate(target);
  if (mRemoteRate.validEstimate()) {
    mProcessIntervalMs = mRemoteRate.feedbackInterval();
    std::vector<uint32_t> ssrcs;
    for (const auto& entry : mSsrcs) ssrcs.push_back(entry.first);
    mObserver->OnReceiveBitrateChanged(ssrcs, target);
  }
}

void RemoteBitrateEstimatorAbsSendTime::recordPropagationDelta(int64_t deltaMs, int64_t nowMs) {
  mRecentPropagationDeltas.emplace_back(deltaMs, nowMs);
  while (!mRecentPropagationDeltas.empty() &&
         (nowMs - mRecentPropagationDeltas.front().second > kPropagationWindowMs ||
          mRecentPropagationDeltas.size() > kMaxPropagationSamples)) {
    mRecentPropagationDeltas.pop_front();
  }
  // The running total is held at zero or above: from 3, a delta of -8 gives 0, and a following 5
  // gives 5.
  mTotalPropagationDeltaMs = std::max<int64_t>(mTotalPropagationDeltaMs + deltaMs, 0);
}

int64_t RemoteBitrateEstimatorAbsSendTime::timeUntilNextProcessLocked(int64_t nowMs) const {
  // Nothing has been processed yet, so the first call is due at once.
  if (mLastProcessTime < 0) return 0;
  return mLastProcessTime + mProcessIntervalMs - nowMs;
}

int64_t RemoteBitrateEstimatorAbsSendTime::timeUntilNextProcess() {
  std::lock_guard<std::mutex> guard(mLock);
  return timeUntilNextProcessLocked(static_cast<int64_t>(mClock->nowMs()));
}

int32_t RemoteBitrateEstimatorAbsSendTime::process() {
  std::lock_guard<std::mutex> guard(mLock);
  const int64_t nowMs = static_cast<int64_t>(mClock->nowMs());
  if (timeUntilNextProcessLocked(nowMs) > 0) return 0;
  updateEstimate(nowMs);
  // Set even when updateEstimate returned early; updates triggered by overuse do not move it.
  mLastProcessTime = nowMs;
  return 0;
}

void RemoteBitrateEstimatorAbsSendTime::removeStream(uint32_t ssrc) {
  std::lock_guard<std::mutex> guard(mLock);
  mSsrcs.erase(ssrc);
}

// Without a valid estimate it returns false and leaves the outputs untouched. With an estimate but
// no streams it succeeds with a bitrate of 0.
bool RemoteBitrateEstimatorAbsSendTime::LatestEstimate(std::vector<uint32_t>* ssrcs, uint32_t* bitrateBps) const {
  BWMGR_ASSERT(ssrcs != nullptr, "ssrcs");
  BWMGR_ASSERT(bitrateBps != nullptr, "bitrate_bps");
  std::lock_guard<std::mutex> guard(mLock);
  if (!mRemoteRate.validEstimate()) return false;
  ssrcs->clear();
  for (const auto& entry : mSsrcs) ssrcs->push_back(entry.first);
  *bitrateBps = ssrcs->empty() ? 0 : mRemoteRate.latestEstimate();
  return true;
}

bool RemoteBitrateEstimatorAbsSendTime::getStats(ReceiveBandwidthEstimatorStats* output) const {
  std::lock_guard<std::mutex> guard(mLock);
  output->totalPropagationTimeDeltaMs = mTotalPropagationDeltaMs;
  output->recentPropagationTimeDeltaMs.clear();
  output->recentArrivalTimeMs.clear();
  for (const auto& [delta, arrival] : mRecentPropagationDeltas) {
    output->recentPropagationTimeDeltaMs.push_back(delta);
    output->recentArrivalTimeMs.push_back(arrival);
  }
  return true;
}

void RemoteBitrateEstimatorAbsSendTime::setMinBitrate(int minBitrateBps) {
  std::lock_guard<std::mutex> guard(mLock);
  mRemoteRate.setMinBitrate(static_cast<uint32_t>(minBitrateBps));
}

}  // namespace bwmgr::webrtc
