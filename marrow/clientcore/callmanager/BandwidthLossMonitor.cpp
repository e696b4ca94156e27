/*
 * Decides from cumulative packet and loss counters whether a stream held near its minimum rate has
 * lost too much over a whole time window. Samples gather in a queue while the rate stays low; a
 * recovered rate, counters that run backwards or implausible losses start it over. The detector
 * keeps one such queue per direction and hands a firing to its sink as an event name.
 */
#include "marrow/clientcore/callmanager/BandwidthLossMonitor.h"

#include <pj/log.h>

namespace kst_loft {
namespace {

constexpr const char* kTag = "BwMgr";

// Whole seconds from `from` to `to`.
std::int64_t spanSeconds(const LossSample& from, const LossSample& to) {
  const std::int64_t ms = (to.seconds - from.seconds) * 1000 + (to.milliseconds - from.milliseconds);
  return ms / 1000;
}

}  // namespace

bool BandwidthLossMonitor::check(std::int32_t rate, const LossSample& sample) {
  if (rate >= kRateThreshold) {
    queue_.clear();
    return false;
  }
  if (!queue_.empty()) {
    if (sample.packets == queue_.back().packets) return false;
    // Loss is compared with the oldest sample, not the newest, so a small dip in the cumulative
    // loss is tolerated while the window's difference stays non-negative.
    if (sample.packets < queue_.back().packets || sample.lost < queue_.front().lost) {
      PJ_LOG(4, (kTag, "%s - Reset loss monitoring as pkt counts jumped backwards", name_.c_str()));
      queue_.clear();
    }
  }
  queue_.push_back(sample);
  if (spanSeconds(queue_.front(), sample) < windowSeconds_) return false;
  // Counters are cumulative: the differences are taken in 64 bits so that a wrap or a
  // foreign counter cannot overflow.
  const std::int64_t lost = std::int64_t{sample.lost} - queue_.front().lost;
  const std::int64_t packets = std::int64_t{sample.packets} - queue_.front().packets;
  // As lost is not negative here, getting past this test also means packets is above 0, which the
  // division below relies on.
  if (lost >= packets) {
    PJ_LOG(4, (kTag, "%s - Resetting loss monitoring as lost packets(%d) exceed received count(%d)", name_.c_str(),
               static_cast<int>(lost), static_cast<int>(packets)));
    queue_.clear();
    return false;
  }
  while (queue_.size() > 1 && spanSeconds(queue_.front(), queue_.back()) >= windowSeconds_) queue_.pop_front();
  // A percentage outside 1..100 falls back to 10; 50 lost of 400 packets is then 0.125 and fires.
  const std::int32_t percent = lossPercent_ >= 1 && lossPercent_ <= 100 ? lossPercent_ : 10;
  const float rateLost = static_cast<float>(lost) / static_cast<float>(packets);
  if (rateLost >= static_cast<float>(percent) * 0.01f) {
    PJ_LOG(4, (kTag, "%s - With lossrate=%f at min bitrate, firing event to turn off video", name_.c_str(),
               static_cast<double>(rateLost)));
    queue_.clear();
    return true;
  }
  return false;
}

void InsufficientBandwidthDetector::checkOutbound(std::int32_t sendRate, const LossSample& sample) {
  if (outbound_.check(sendRate, sample) && sink_) sink_(kOutboundEvent);
}

void InsufficientBandwidthDetector::checkInbound(std::int32_t incomingRate, const LossSample& sample) {
  if (inbound_.check(incomingRate, sample) && sink_) sink_(kInboundEvent);
}

}  // namespace kst_loft
