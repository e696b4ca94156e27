// Correlates loss with bitrate over the last 8 checks and recognises constant loss (loss that
// stays whatever the bitrate does, so lowering the bitrate would not help).
#pragma once

#include "bwmgr/src/circularbuffer.h"
#include "bwmgr/src/logger.h"

namespace bwmgr {

class LossMonitor : public Logger {
 public:
  static constexpr size_t kRegressionWindow = 8;
  static constexpr size_t kCorrelationRing = 6;

  explicit LossMonitor(LogFunction function = nullptr, void* context = nullptr);

  // Records (loss fraction, bitrate) and returns the loss/bitrate correlation.
  double update(double lossFraction, int bitrate);
  // 1: bandwidth may grow, 0: hold, -1: the loss matters.
  int evaluate(double lossFraction, int bitrate);

  double constantLoss() const { return mConstantLoss; }
  size_t regressionSize() const { return mRegression.size(); }

 private:
  struct Pair {
    double x;  // kbit/s
    double y;  // percent
  };

  void addPair(double x, double y);
  double correlation() const;
  void addLossSample(double lossFraction);

  double mConstantLoss = 0.0;
  int mNonPositiveRun = 0;
  int mLossFreeRun = 0;
  int mLastLossFreeBitrate = 0;
  // Welford statistics of the loss fractions.
  int mLossCount = 0;
  double mLossMean = 0.0;
  double mLossM2 = 0.0;
  CircularBuffer<Pair> mRegression;
  double mSumX = 0, mSumY = 0, mSumXY = 0, mSumXX = 0, mSumYY = 0;
  CircularBuffer<double> mCorrelations;
};

}  // namespace bwmgr
