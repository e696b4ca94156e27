// A trace simulator: a sender that follows the bandwidth library's incoming estimate (as the
// far end follows TMMBR), through a bottleneck link of capacity C with a drop-tail queue and a
// fixed propagation delay, into an AutoSelectBwMgr on a manual clock.
#pragma once

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bwmgr/src/autoselectbwmgr.h"
#include "bwmgr_test_support.h"

namespace bwmgr::testing {

class LinkSimulator : public BwMgrHandler {
 public:
  struct Options {
    double capacityBps = 1000000;
    double propagationMs = 20;
    double queueLimitMs = 300;  // drop-tail: a packet that would wait longer is lost
    bool absoluteSendTime = true;  // false: the selector falls back to the state-machine engine
    int startBitrate = 0;
    int maxPacketBytes = 1200;
  };

  struct Sample {
    double timeMs;
    int estimate;
    double capacityBps;
  };

  explicit LinkSimulator(const Options& options) : mOptions(options), mCapacityBps(options.capacityBps) {
    BwMgrConfig config = callManagerConfig(mClock, &mLog, this);
    config.mStartBitrate = options.startBitrate;
    mSelector = std::make_unique<AutoSelectBwMgr>(config);
    mRate = mSelector->lastIncomingBitrate();
  }

  void OnIncomingBitrateChange(int bitrate) override { mRate = bitrate; }
  void OnOutgoingBitrateChange(int) override {}

  void setCapacity(double bps) { mCapacityBps = bps; }
  int rate() const { return mRate; }
  AutoSelectBwMgr& selector() { return *mSelector; }
  const LogRecorder& log() const { return mLog; }
  // Log lines from index `from` on that contain the text.
  int countSince(size_t from, const std::string& text) const {
    int n = 0;
    for (size_t i = from; i < mLog.lines.size(); ++i) n += mLog.lines[i].second.find(text) != std::string::npos;
    return n;
  }
  // The lowest value logged as "REMB bitrate changed to %u" from index `from` on, or -1.
  long lowestDelayReportSince(size_t from) const {
    long lowest = -1;
    const std::string prefix = "REMB bitrate changed to ";
    for (size_t i = from; i < mLog.lines.size(); ++i) {
      const std::string& text = mLog.lines[i].second;
      if (text.rfind(prefix, 0) != 0) continue;
      const long value = std::stol(text.substr(prefix.size()));
      if (lowest < 0 || value < lowest) lowest = value;
    }
    return lowest;
  }
  const std::vector<Sample>& samples() const { return mSamples; }
  double nowMs() const { return mNowMs; }
  int lostPackets() const { return mLost; }

  // Sends video at the current estimate for the given time; when forcedBps is set the sender
  // ignores the estimate and sends at that rate.
  void run(double durationMs, double forcedBps = 0) {
    const double end = mNowMs + durationMs;
    while (mNowMs < end) {
      const double frameMs = 1000.0 / 30;
      const double sendRate = forcedBps > 0 ? forcedBps : std::max(mRate, 16000);
      const int frameBytes = std::max(100, static_cast<int>(sendRate / 8 / 30));
      const int packets = (frameBytes + mOptions.maxPacketBytes - 1) / mOptions.maxPacketBytes;
      const int packetBytes = frameBytes / packets;
      for (int p = 0; p < packets; ++p) {
        // Paced evenly over the frame interval.
        send(mNowMs + frameMs * p / packets, packetBytes);
      }
      mNowMs += frameMs;
      ++mFrame;
      if (static_cast<int64_t>(mNowMs) / 100 != static_cast<int64_t>(mNowMs - frameMs) / 100) {
        mSamples.push_back({mNowMs, mRate, mCapacityBps});
      }
    }
    deliverUntil(mNowMs);
  }

  // Mean, minimum and maximum of the estimate over the last windowMs.
  struct Window {
    double mean = 0;
    int minimum = 0;
    int maximum = 0;
  };
  Window lastWindow(double windowMs) const {
    Window w;
    w.minimum = INT32_MAX;
    int n = 0;
    for (const Sample& s : mSamples) {
      if (s.timeMs < mNowMs - windowMs) continue;
      w.mean += s.estimate;
      w.minimum = std::min(w.minimum, s.estimate);
      w.maximum = std::max(w.maximum, s.estimate);
      ++n;
    }
    if (n) w.mean /= n;
    return w;
  }
  // First time after startMs at which the estimate satisfies the predicate, or -1.
  double firstTime(double startMs, const std::function<bool(int)>& predicate) const {
    for (const Sample& s : mSamples)
      if (s.timeMs >= startMs && predicate(s.estimate)) return s.timeMs;
    return -1;
  }

 private:
  struct InFlight {
    double arrivalMs;
    RtpPacketInfo info;
  };

  void send(double sendMs, int bytes) {
    deliverUntil(sendMs);
    const uint16_t seq = mSequence++;
    const double start = std::max(sendMs, mLinkFreeMs);
    if (start - sendMs > mOptions.queueLimitMs) {
      ++mLost;
      return;
    }
    mLinkFreeMs = start + bytes * 8 * 1000.0 / mCapacityBps;
    InFlight packet;
    packet.arrivalMs = mLinkFreeMs + mOptions.propagationMs;
    packet.info.sequenceNumber = seq;
    packet.info.timestamp = static_cast<uint32_t>(static_cast<int64_t>(mFrame * 3000));
    packet.info.size = static_cast<uint16_t>(bytes + 20);
    packet.info.ssrc = 0;
    packet.info.hasAbsoluteSendTime = mOptions.absoluteSendTime;
    packet.info.absoluteSendTime = mOptions.absoluteSendTime ? absoluteSendTime(static_cast<int64_t>(sendMs)) : 0;
    mInFlight.push_back(packet);
  }

  void deliverUntil(double timeMs) {
    while (!mInFlight.empty() && mInFlight.front().arrivalMs <= timeMs) {
      InFlight packet = mInFlight.front();
      mInFlight.pop_front();
      const auto arrival = static_cast<int64_t>(packet.arrivalMs);
      mClock->setMs(static_cast<uint64_t>(kClockBaseMs + arrival));
      packet.info.arrivalTimeMs = kClockBaseMs + arrival;
      mSelector->onRtpPacket(kMediaVideo, packet.info, kPacketAsReceived);
      mSelector->process(kMediaVideo);
    }
  }

  static constexpr int64_t kClockBaseMs = 1000000;

  Options mOptions;
  double mCapacityBps;
  SmartPointer<ManualClock> mClock{new ManualClock(kClockBaseMs)};
  LogRecorder mLog;
  std::unique_ptr<AutoSelectBwMgr> mSelector;
  int mRate = 0;
  double mNowMs = 0;
  int64_t mFrame = 0;
  uint16_t mSequence = 0;
  double mLinkFreeMs = 0;
  int mLost = 0;
  std::deque<InFlight> mInFlight;
  std::vector<Sample> mSamples;
};

}  // namespace bwmgr::testing
