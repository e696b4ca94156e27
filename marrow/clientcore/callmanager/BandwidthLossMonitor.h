// Whether video has sat at its minimum rate with heavy loss for a whole window, for what we
// send and for what we receive; a firing raises a meeting-quality event. SIP thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace kst_loft {

// Cumulative counters of the stream statistics and when they were read.
struct LossSample {
  std::uint32_t packets = 0;
  std::int32_t lost = 0;
  std::int64_t seconds = 0;
  std::int32_t milliseconds = 0;
};

class BandwidthLossMonitor {
 public:
  static constexpr std::int32_t kRateThreshold = 64000 + 4096;

  BandwidthLossMonitor(std::string name, std::int32_t windowSeconds, std::int32_t lossPercent)
      : name_(std::move(name)), windowSeconds_(windowSeconds), lossPercent_(lossPercent) {}

  // True when the window at the minimum rate saw at least the loss threshold; the queue then
  // starts over.
  bool check(std::int32_t rate, const LossSample& sample);
  void clear() { queue_.clear(); }
  std::size_t queued() const { return queue_.size(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::int32_t windowSeconds_;
  std::int32_t lossPercent_;
  std::deque<LossSample> queue_;  // oldest first
};

class InsufficientBandwidthDetector {
 public:
  using EventSink = std::function<void(const std::string&)>;
  static constexpr const char* kOutboundEvent = "VideoOutboundBandwidthIsInsufficient";
  static constexpr const char* kInboundEvent = "VideoInboundBandwidthIsInsufficient";

  InsufficientBandwidthDetector(EventSink sink, std::int32_t windowSeconds, std::int32_t lossPercent)
      : sink_(std::move(sink)),
        inbound_("inbound", windowSeconds, lossPercent),
        outbound_("outbound", windowSeconds, lossPercent) {}

  void checkOutbound(std::int32_t sendRate, const LossSample& sample);
  void checkInbound(std::int32_t incomingRate, const LossSample& sample);
  void clear() {
    inbound_.clear();
    outbound_.clear();
  }
  const BandwidthLossMonitor& inbound() const { return inbound_; }
  const BandwidthLossMonitor& outbound() const { return outbound_; }

 private:
  EventSink sink_;
  BandwidthLossMonitor inbound_;
  BandwidthLossMonitor outbound_;
};

}  // namespace kst_loft
