/*
 * Filters the arrival-versus-send delay difference of packet groups into a size-dependent slope
 * and an offset. update() widens the covariance, forms the residual, refreshes the noise level and
 * only then computes the gain, so each correction is weighted by the current noise. The caller
 * supplies the detector's last verdict, which steers both adaptation speed and noise learning.
 */
#include "bwmgr/src/overuse_estimator.h"

#include <algorithm>
#include <cmath>

namespace bwmgr::webrtc {

OveruseEstimator::OveruseEstimator(const Logger& logger) : mLogger(logger) {}

double OveruseEstimator::updateMinFramePeriod(double timestampDeltaMs) {
  if (mTimestampDeltaHistory.size() >= kMinFramePeriodHistory) mTimestampDeltaHistory.pop_front();
  mTimestampDeltaHistory.push_back(timestampDeltaMs);
  return *std::min_element(mTimestampDeltaHistory.begin(), mTimestampDeltaHistory.end());
}

// Noise is learned only in the normal state, so that a real queue building up is not absorbed as
// jitter.
void OveruseEstimator::updateNoiseEstimate(double residual, double minFramePeriodMs, bool stableState) {
  if (!stableState) return;
  // Faster filter at first, slower once the noise level is known.
  const double alpha = mNumOfDeltas > 300 ? 0.002 : 0.01;
  // Scales the smoothing to the frame period: at 33.3 ms the exponent is about 1, and beta is 0.99
  // with alpha 0.01.
  const double beta = std::pow(1 - alpha, minFramePeriodMs * 30.0 / 1000.0);
  // Limits an outlier to three standard deviations; at the initial variance of 50 that is about
  // 21.2 ms.
  const double cap = 3 * std::sqrt(mVarNoise);
  residual = std::clamp(residual, -cap, cap);
  mAvgNoise = beta * mAvgNoise + (1 - beta) * residual;
  mVarNoise = beta * mVarNoise + (1 - beta) * (mAvgNoise - residual) * (mAvgNoise - residual);
  if (mVarNoise < 1) mVarNoise = 1;
}

void OveruseEstimator::update(int64_t arrivalDeltaMs, double timestampDeltaMs, int sizeDelta,
                              BandwidthUsage currentUsage) {
  const double minFramePeriod = updateMinFramePeriod(timestampDeltaMs);
  const double tDelta = static_cast<double>(arrivalDeltaMs) - timestampDeltaMs;
  const double fsDelta = sizeDelta;
  mNumOfDeltas = std::min(mNumOfDeltas + 1, kMaxDeltaCount);

  mE[0][0] += mProcessNoise[0];
  mE[1][1] += mProcessNoise[1];
  if ((currentUsage == BandwidthUsage::Overusing && mOffset < mPreviousOffset) ||
      (currentUsage == BandwidthUsage::Underusing && mOffset > mPreviousOffset)) {
    // The offset is moving back against the reported state; extra variance raises its gain so that
    // the filter follows the turn sooner.
    mE[1][1] += 10 * mProcessNoise[1];
  }

  const double h[2] = {fsDelta, 1.0};
  const double eh[2] = {mE[0][0] * h[0] + mE[0][1] * h[1], mE[1][0] * h[0] + mE[1][1] * h[1]};
  const double residual = tDelta - mSlope * h[0] - mOffset;
  updateNoiseEstimate(residual, minFramePeriod, currentUsage == BandwidthUsage::Normal);

  const double denominator = mVarNoise + h[0] * eh[0] + h[1] * eh[1];
  const double k[2] = {eh[0] / denominator, eh[1] / denominator};
  const double ikh[2][2] = {{1.0 - k[0] * h[0], -k[0] * h[1]}, {-k[1] * h[0], 1.0 - k[1] * h[1]}};
  // Copies are needed because the four entries are overwritten while their old values are still in
  // use.
  const double e00 = mE[0][0], e01 = mE[0][1], e10 = mE[1][0], e11 = mE[1][1];
  mE[0][0] = e00 * ikh[0][0] + e10 * ikh[0][1];
  mE[0][1] = e01 * ikh[0][0] + e11 * ikh[0][1];
  mE[1][0] = e00 * ikh[1][0] + e10 * ikh[1][1];
  mE[1][1] = e01 * ikh[1][0] + e11 * ikh[1][1];

  const bool positiveSemiDefinite = mE[0][0] + mE[1][1] >= 0 && mE[0][0] * mE[1][1] - mE[0][1] * mE[1][0] >= 0 &&
                                    mE[0][0] >= 0;
  if (!positiveSemiDefinite) {
    mLogger.log(0, "The over-use estimator's covariance matrix is no longer semi-definite.");
  }

  mSlope += k[0] * residual;
  mPreviousOffset = mOffset;
  mOffset += k[1] * residual;
}

}  // namespace bwmgr::webrtc
