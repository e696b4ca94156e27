#include "marrow/clientcore/callmanager/AudioNetmon.h"

#include <pj/log.h>

#include <algorithm>

namespace kst_loft {
namespace {

constexpr const char* kTag = "AudioNetmon";

unsigned estimatorLength(unsigned tau) { return tau / 2 <= 5 ? 5 : tau / 2; }

// Hysteresis: the state turns bad above threshold + 2 and good again at threshold - 2 or below
// (at 0 for thresholds under 2, where the unsigned limit would wrap and re-fire every check).
void follow(unsigned average, unsigned threshold, bool& bad, bool& event, const char* degraded) {
  const unsigned limit = bad ? (threshold >= 2 ? threshold - 2 : 0) : threshold + 2;
  if (average > limit) {
    event = !bad;
    if (event) PJ_LOG(3, (kTag, "%s", degraded));
    bad = true;
  } else {
    bad = false;
    event = false;
  }
}

}  // namespace

AudioNetmon::AudioNetmon() {
  movAvgRxLoss_.setWindow(20);
  movAvgTxLoss_.setWindow(20);
}

int AudioNetmon::configure(unsigned rxLoss, unsigned rxTau, unsigned txLoss, unsigned txTau) {
  movAvgRxLoss_.setWindow(estimatorLength(rxTau));
  if (movAvgTxLoss_.count() != 0) {
    PJ_LOG(2, (kTag, "Unable to resize outbound loss estimator."));
    enabled_ = false;
    return -1;
  }
  movAvgTxLoss_.setWindow(estimatorLength(txTau));
  rxThreshold_ = rxLoss;
  txThreshold_ = txLoss;
  enabled_ = true;
  PJ_LOG(4, (kTag, "rx loss = %u rx tau = %u tx loss = %u tx tau = %u", rxLoss,
             movAvgRxLoss_.window(), txLoss, movAvgTxLoss_.window()));
  return 0;
}

unsigned AudioNetmon::sendLossPercent(const pjmedia_aud_dev_stats& now, const pjmedia_aud_dev_stats& before) {
  const std::uint32_t sent = now.packets_sent - before.packets_sent;  // a counter: wraps modulo 2^32
  // The cumulative loss may fall (duplicates count against it) or outrun what was sent; either
  // way the share stays within 0..100 instead of wrapping.
  const std::int64_t lost = static_cast<std::int32_t>(now.tx_cumulative_lost - before.tx_cumulative_lost);
  if (sent == 0 || lost <= 0) return 0;
  if (static_cast<std::uint64_t>(lost) >= sent) return 100;
  return static_cast<unsigned>(static_cast<std::uint64_t>(lost) * 100 / sent);
}

bool AudioNetmon::check(const pjmedia_aud_dev_stats& stat) {
  if (!enabled_) return false;
  rxAverage_ = static_cast<unsigned>(movAvgRxLoss_.addSample(std::min(stat.rx_fraction_lost, 255u) * 100u / 255u));
  if (stat.packets_sent != previous_.packets_sent) {
    txAverage_ = static_cast<unsigned>(movAvgTxLoss_.addSample(sendLossPercent(stat, previous_)));
  }
  follow(rxAverage_, rxThreshold_, rxBad_, rxEvent_, "AO audio stream degraded");
  follow(txAverage_, txThreshold_, txBad_, txEvent_, "AI audio stream degraded");
  previous_ = stat;
  PJ_LOG(5, (kTag, "rx = %u tx = %u", rxAverage_, txAverage_));
  PJ_LOG(5, (kTag, "rx audio = %s tx_net = %s", rxBad_ ? "bad" : "good", txBad_ ? "bad" : "good"));
  return rxEvent_ || txEvent_;
}

}  // namespace kst_loft
