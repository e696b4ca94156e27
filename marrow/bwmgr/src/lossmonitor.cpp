/*
 * Decides whether measured loss should affect the bitrate. Each evaluate() call first records the
 * sample through update(), which maintains a sliding correlation of loss with bitrate and looks
 * for loss that persists without following the bitrate. The verdict then depends on the loss
 * level, on a full regression window and on constant loss having been found.
 */
#include "bwmgr/src/lossmonitor.h"

#include <cmath>

namespace bwmgr {

LossMonitor::LossMonitor(LogFunction function, void* context)
    : Logger(function, context), mRegression(kRegressionWindow), mCorrelations(kCorrelationRing) {}

void LossMonitor::addPair(double x, double y) {
  // The oldest pair must leave the sums before push() replaces it, or they would no longer match
  // the window.
  if (mRegression.full()) {
    const Pair& old = mRegression.oldest();
    mSumX -= old.x;
    mSumY -= old.y;
    mSumXY -= old.x * old.y;
    mSumXX -= old.x * old.x;
    mSumYY -= old.y * old.y;
  }
  mRegression.push({x, y});
  mSumX += x;
  mSumY += y;
  mSumXY += x * y;
  mSumXX += x * x;
  mSumYY += y * y;
}

double LossMonitor::correlation() const {
  const double n = static_cast<double>(mRegression.size());
  if (mRegression.empty()) return 0.0;
  if (mRegression.size() == 1) return 1.0;
  const double product = (n * mSumXX - mSumX * mSumX) * (n * mSumYY - mSumY * mSumY);
  // The product is zero when bitrate or loss did not vary, which would otherwise divide by zero.
  if (product == 0.0) return 0.0;
  return (n * mSumXY - mSumX * mSumY) / std::sqrt(product);
}

void LossMonitor::addLossSample(double lossFraction) {
  if (mLossCount == 0) {
    mLossCount = 1;
    mLossMean = lossFraction;
    mLossM2 = 0.0;
    return;
  }
  ++mLossCount;
  const double delta = lossFraction - mLossMean;
  mLossMean += delta / mLossCount;
  mLossM2 += delta * (lossFraction - mLossMean);
}

double LossMonitor::update(double lossFraction, int bitrate) {
  if (std::isnan(lossFraction)) lossFraction = 0.0;  // a NaN would poison every running sum
  // Heavy loss empties the window, so the correlation is 0 for this sample and evaluate() needs
  // eight new pairs before it can excuse loss again.
  if (lossFraction > 0.15) {
    mRegression.clear();
    mSumX = mSumY = mSumXY = mSumXX = mSumYY = 0;
  } else {
    addPair(static_cast<double>(bitrate / 1000), lossFraction * 100);
  }
  const double r = correlation();

  if (lossFraction > 0) {
    mLossFreeRun = 0;
    if (bitrate == mLastLossFreeBitrate) mLastLossFreeBitrate = 0;
    addLossSample(lossFraction);
    mCorrelations.push(r);
    // Restarts the loss statistics while no run is under way, which also discards the sample just
    // added.
    if (r <= 0 && mNonPositiveRun == 0) mLossCount = 0;
    double sum = 0;
    for (size_t i = 0; i < mCorrelations.size(); ++i) sum += mCorrelations[i];
    const double mean = sum / static_cast<double>(mCorrelations.size());
    if (mean <= 0) {
      // The run counts lossy checks whose mean correlation is not positive, so the eighth one
      // declares constant loss. Loss-free checks in between do not reset it.
      if (mNonPositiveRun >= 7) {
        const double deviation = mLossCount < 2 ? 0.0 : std::sqrt(mLossM2 / (mLossCount - 1));
        mConstantLoss = mLossMean + 0.5 * deviation;
        log(2, "Constant loss detected: %2.4f", mConstantLoss);
        mNonPositiveRun = 0;
      } else {
        ++mNonPositiveRun;
      }
    } else {
      mNonPositiveRun = 0;
    }
  } else {
    ++mLossFreeRun;
    mLastLossFreeBitrate = bitrate;
    // Seven loss-free checks in a row end the constant loss state.
    if (mLossFreeRun >= 7 && mConstantLoss != 0.0) {
      log(2, "Constant loss situation no longer detected");
      mConstantLoss = 0.0;
    }
  }
  return r;
}

int LossMonitor::evaluate(double lossFraction, int bitrate) {
  if (std::isnan(lossFraction)) lossFraction = 0.0;
  // This runs before the early returns so that each check enters the history, whatever the
  // verdict.
  const double r = update(lossFraction, bitrate);
  if (lossFraction <= 0.001) return lossFraction < 0.001 ? 1 : 0;
  if (lossFraction >= 0.05) return -1;
  if (mRegression.size() < kRegressionWindow) return -1;
  if (mConstantLoss <= 0.001) return -1;
  if (r < 0) {
    if (bitrate < 512000) {
      log(2, "No bitrate correlation(%2.4f) with loss (%2.4f), may increase bandwidth", r, lossFraction);
      return 1;
    }
    log(2, "No bitrate correlation(%2.4f) with loss (%2.4f)", r, lossFraction);
    return 0;
  }
  // Under constant loss, a correlation from 0 up to 0.25 is too weak to blame the bitrate, so it
  // holds.
  return r < 0.25 ? 0 : -1;
}

}  // namespace bwmgr
