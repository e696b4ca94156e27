#include "audio/audio_coding/neteq/delay_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace webrtc {
namespace {
// Per packet; at 50 packets a second the histogram remembers roughly the last 7 s.
constexpr double kForget = 0.997;
constexpr double kQuantile = 0.95;
constexpr std::int64_t kWindowMs = 2000;
constexpr std::int64_t kPeakMemoryMs = 10000;
constexpr std::int64_t kTrendStepMs = 1000, kTrendMs = 60000, kTrendMinMs = 10000;
}  // namespace

DelayManager::DelayManager() { Reset(); }

void DelayManager::Reset() {
  histogram_.fill(0);
  mass_ = 0;
  window_.clear();
  peaksMs_.clear();
  fastestTrend_.clear();
  jitterTargetMs_ = kMinTargetMs;
  reachMs_ = kMinTargetMs;
  driftStartKnown_ = false;
}

void DelayManager::Update(std::int64_t positionMs, std::int64_t arrivalMs) {
  const std::int64_t transit = arrivalMs - positionMs;
  while (!window_.empty() && arrivalMs - window_.front().arrivalMs > kWindowMs) window_.pop_front();
  window_.push_back({arrivalMs, transit});
  std::int64_t fastest = transit;
  for (const Transit& t : window_) fastest = std::min(fastest, t.transitMs);
  const std::int64_t relative = transit - fastest;
  fastestMs_ = fastest;
  lastArrivalMs_ = arrivalMs;
  // The trend starts once the window spans its full 2 s: before that its fastest is any packet.
  if (!window_.empty() && arrivalMs - window_.front().arrivalMs >= kWindowMs - 100 &&
      (fastestTrend_.empty() || arrivalMs - fastestTrend_.back().arrivalMs >= kTrendStepMs)) {
    fastestTrend_.push_back({arrivalMs, fastest});
    while (arrivalMs - fastestTrend_.front().arrivalMs > kTrendMs) fastestTrend_.pop_front();
  }
  if (!driftStartKnown_) {
    driftStartKnown_ = true;
    driftStartFastestMs_ = fastest;
    driftStartArrivalMs_ = arrivalMs;
  }

  const int bin = static_cast<int>(std::min<std::int64_t>(relative / kBinMs, kBins - 1));
  for (double& weight : histogram_) weight *= kForget;
  histogram_[static_cast<std::size_t>(bin)] += 1 - kForget;
  mass_ = mass_ * kForget + (1 - kForget);
  const int previousReach = reachMs_;
  const double reach = QuantileMs(kQuantile);
  reachMs_ = static_cast<int>(std::ceil(reach));
  // The level counts each packet's wait, and a packet waits less by as much as it came late:
  // the median packet waits the reach less its own lateness. Both read between the bins' edges,
  // since a target moving a whole bin at a time each way would stretch the audio back and forth.
  jitterTargetMs_ = std::max(kMinTargetMs, static_cast<int>(std::lround(reach - QuantileMs(0.5))));

  if (relative > 2 * previousReach) peaksMs_.push_back(arrivalMs);
  while (!peaksMs_.empty() && arrivalMs - peaksMs_.front() > kPeakMemoryMs) peaksMs_.pop_front();
}

double DelayManager::QuantileMs(double quantile) const {
  const double wanted = quantile * mass_;
  double below = 0;
  for (int bin = 0; bin < kBins; ++bin) {
    const double weight = histogram_[static_cast<std::size_t>(bin)];
    if (below + weight >= wanted && weight > 0) return kBinMs * (bin + (wanted - below) / weight);
    below += weight;
  }
  return kBins * kBinMs;
}

std::int32_t DelayManager::ClockDriftPpm() {
  const std::int64_t elapsedMs = lastArrivalMs_ - driftStartArrivalMs_;
  if (!driftStartKnown_ || elapsedMs < 1000) return 0;
  const std::int64_t ppm = (fastestMs_ - driftStartFastestMs_) * 1000000 / elapsedMs;
  driftStartFastestMs_ = fastestMs_;
  driftStartArrivalMs_ = lastArrivalMs_;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(ppm, INT32_MIN, INT32_MAX));
}

double DelayManager::FollowedDriftPpm() const {
  if (fastestTrend_.size() < 2) return 0;
  const Transit& first = fastestTrend_.front();
  const Transit& last = fastestTrend_.back();
  const std::int64_t elapsedMs = last.arrivalMs - first.arrivalMs;
  if (elapsedMs < kTrendMinMs) return 0;
  return double(last.transitMs - first.transitMs) * 1e6 / double(elapsedMs);
}

int DelayManager::TargetDelayMs() const { return std::max({jitterTargetMs_, extraDelayMs_, codecFloorMs_}); }

bool DelayManager::PeaksFound(std::int64_t nowMs) const {
  return std::count_if(peaksMs_.begin(), peaksMs_.end(), [&](std::int64_t at) { return nowMs - at <= kPeakMemoryMs; }) >= 2;
}

}  // namespace webrtc
