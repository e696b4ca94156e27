// Tracks per-frame queuing delay through three smoothing filters (short, mid and long term)
// and a histogram of recent frame delays, and signals delay spikes ("delay up").
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bwmgr/src/circularbuffer.h"
#include "bwmgr/src/clock.h"
#include "bwmgr/src/framedelaytracker.h"
#include "bwmgr/src/logger.h"
#include "bwmgr/src/rtpstatsutil.h"

namespace bwmgr {

class DelayHistogram {
 public:
  static constexpr int kBins = 95;
  static constexpr int kLowestDelayMs = -440;
  static constexpr int kBinWidthMs = 16;
  static constexpr int kTopDelayMs = 1048;
  static constexpr int kSamplesPerSwap = 4096;
  static constexpr int kDeviationWindow = 60;
  static constexpr int kRawDelays = 16;
  static constexpr int64_t kGuardMs = 3000;
  static constexpr int64_t kPeriodicLogMs = 30000;

  DelayHistogram(const Logger& logger, int shortCount, int midCount, int longCount, float smoothing,
                 SmartPointer<Clock> clock);

  // Feeds one packet to the frame-delay tracker; true when it completed a frame.
  bool addPacket(int64_t arrivalMs, uint32_t timestamp, uint16_t sequenceNumber) {
    return mTracker.add(arrivalMs, timestamp, sequenceNumber);
  }
  // Runs after a frame was completed, at the packet's arrival time.
  void update(int64_t arrivalMs);
  void reset();
  void resetTracker() { mTracker.reset(); }

  bool delayUp() const { return mDelayUp; }
  void clearDelayUp() { mDelayUp = false; }

  // The short-term value passes its acceptance test (an outlier worth acting on).
  bool shortTermIsOutlier() const;
  int shortTermValue() const { return mShort.value(); }

  int median() const { return mMedian; }
  float deviation() const { return mDeviation; }
  float percentile() const { return mPercentile; }
  float density() const { return mDensity; }
  int activeSamples() const { return mBuffers[mActive].total; }
  bool guardOn() const { return mGuard; }
  const FrameDelayTracker& tracker() const { return mTracker; }

  static int binOf(int delayMs);

 private:
  struct Buffer {
    std::array<int, kBins> bins{};
    int total = 0;
    int largest = INT32_MIN;
    int smallest = INT32_MAX;
    void clear() { *this = Buffer(); }
  };

  void updateStatistics(int delay, int shortValue);
  void addDeviationSample(float value);
  int compressedMedian() const;
  bool acceptShort(int value) const;
  bool acceptMid(int value) const;
  bool acceptLong(int value) const;
  void clearRuns();
  void raiseDelayUp(int64_t now);
  void logStatistics() const;
  void logDelayLines() const;
  static std::string join(const CircularBuffer<int>& values, size_t capacity);

  Logger mLogger;
  SmartPointer<Clock> mClock;
  FrameDelayTracker mTracker;
  ExponentialFilter mShort;
  ExponentialFilter mMid;
  ExponentialFilter mLong;
  std::array<Buffer, 2> mBuffers;
  int mActive = 0;
  int mSampleCount = 0;
  // Sliding standard deviation of short-term values: each slot keeps the mean and M2 steps of
  // the value stored there so the oldest can be taken out again.
  std::array<float, kDeviationWindow> mMeanSteps{};
  std::array<float, kDeviationWindow> mM2Steps{};
  int mDeviationCount = 0;
  int mDeviationIndex = 0;
  float mDeviationMean = 0.0f;
  float mDeviationMeanAfterAddition = 0.0f;
  float mDeviationM2 = 0.0f;
  CircularBuffer<int> mRawDelays;
  int64_t mLastPeriodicLog = 0;
  int64_t mGuardEnd = 0;
  bool mGuard = false;
  bool mDelayUp = false;
  int mMedian = 304;
  float mDeviation = 0.0f;
  float mPercentile = 0.0f;
  float mDensity = 0.0f;
};

}  // namespace bwmgr
