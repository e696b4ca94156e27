/*
 * Decides after a completed frame whether queuing delay has jumped. update() takes the delay from
 * mTracker, feeds three filters and two overlapping histograms, then tests the smoothed values
 * against thresholds built from the median and a sliding deviation. A trigger that survives its
 * test raises the delay-up flag, which stays set until clearDelayUp() or reset(), and opens a
 * guard period that holds back further filter triggers. A median near either end of the bin range
 * discards the collected state and raises the flag too.
 */
#include "bwmgr/src/delayhistogram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bwmgr {

namespace {

constexpr int kMinSamplesForEdgeCheck = 1024;
constexpr int kMinSamplesForShape = 100;

int saturate16(int value) { return std::clamp(value, -32768, 32767); }

}  // namespace

DelayHistogram::DelayHistogram(const Logger& logger, int shortCount, int midCount, int longCount, float smoothing,
                               SmartPointer<Clock> clock)
    : mLogger(logger),
      mClock(std::move(clock)),
      mShort(smoothing, shortCount),
      mMid(smoothing, midCount),
      mLong(smoothing, longCount),
      mRawDelays(kRawDelays) {}

// Bins 0 and 94 collect what lies outside the range. A delay of 0 gives 1 + 440 / 16 = 28, the bin
// covering -8 to 7 ms.
int DelayHistogram::binOf(int delayMs) {
  if (delayMs < kLowestDelayMs) return 0;
  if (delayMs >= kTopDelayMs) return kBins - 1;
  return 1 + (delayMs - kLowestDelayMs) / kBinWidthMs;
}

// Leaves mTracker, mActive and the last computed median and deviation as they are; a caller that
// wants a new delay reference must reset the tracker as well.
void DelayHistogram::reset() {
  mShort.reset();
  mMid.reset();
  mLong.reset();
  mBuffers[0].clear();
  mBuffers[1].clear();
  mSampleCount = 0;
  mMeanSteps.fill(0.0f);
  mM2Steps.fill(0.0f);
  mDeviationCount = 0;
  mDeviationIndex = 0;
  mDeviationMean = 0.0f;
  mDeviationMeanAfterAddition = 0.0f;
  mDeviationM2 = 0.0f;
  mRawDelays.clear();
  mGuard = false;
  mDelayUp = false;
}

// Updates mean and M2 step by step, first taking out the steps of the oldest slot once 60 are
// held. Samples 10 and 20 give mean 15, M2 = 5 * 10 = 50 and a deviation of about 7.1, which the
// clamp lifts to 15.
void DelayHistogram::addDeviationSample(float value) {
  if (mDeviationCount == kDeviationWindow) {
    mDeviationMean -= mMeanSteps[mDeviationIndex];
    mDeviationM2 -= mM2Steps[mDeviationIndex];
  } else {
    ++mDeviationCount;
  }
  const float meanStep = (value - mDeviationMean) / static_cast<float>(mDeviationCount);
  mDeviationMean += meanStep;
  // Paired with the mean as it stood after the previous addition, before the slot was taken back.
  const float m2Step = (value - mDeviationMean) * (value - mDeviationMeanAfterAddition);
  mDeviationM2 += m2Step;
  mDeviationMeanAfterAddition = mDeviationMean;
  mMeanSteps[mDeviationIndex] = meanStep;
  mM2Steps[mDeviationIndex] = m2Step;
  mDeviationIndex = (mDeviationIndex + 1) % kDeviationWindow;

  float deviation = 0.0f;
  if (mDeviationCount >= 2) {
    const float quotient = mDeviationM2 / static_cast<float>(mDeviationCount - 1);
    // Taking old steps out can leave M2 negative; the deviation then stays 0 and is clamped to 15,
    // avoiding a NaN from the square root.
    if (quotient >= 0.0f) deviation = std::sqrt(quotient);
  }
  mDeviation = std::clamp(deviation, 15.0f, 70.0f);
}

void DelayHistogram::updateStatistics(int delay, int shortValue) {
  const int bin = binOf(delay);
  for (Buffer& buffer : mBuffers) {
    ++buffer.bins[bin];
    ++buffer.total;
    buffer.largest = std::max(buffer.largest, delay);
    buffer.smallest = std::min(buffer.smallest, delay);
  }
  // Both buffers count each frame, so the one switched to already holds 4096 frames and the
  // statistics do not start from nothing.
  if (++mSampleCount >= kSamplesPerSwap) {
    // Statistics always cover the last 4096 to 8191 frames.
    mBuffers[mActive].clear();
    mActive ^= 1;
    mSampleCount = 0;
  }

  const Buffer& active = mBuffers[mActive];
  mMedian = 304;
  mPercentile = 0.0f;
  mDensity = 0.0f;
  if (active.total > 0) {
    const int first = binOf(active.smallest);
    int cumulative = 0;
    for (int b = first; b < kBins; ++b) {
      cumulative += active.bins[b];
      if (2 * cumulative >= active.total) {
        // Gives the middle of the bin where the running count reaches half: bin 28 gives 0, bin 41
        // gives 208.
        mMedian = (b - 28) * kBinWidthMs;
        break;
      }
    }
    const int shortBin = binOf(shortValue);
    int below = 0;
    for (int b = first; b <= shortBin; ++b) below += active.bins[b];
    mPercentile = static_cast<float>(below) / static_cast<float>(active.total);
    mDensity = static_cast<float>(active.bins[shortBin]) / static_cast<float>(active.total);
  }

  // A rare, high short-term value is kept out of the deviation, so a spike does not widen the
  // margin it is judged against.
  const bool outlier = active.total >= kMinSamplesForShape && mPercentile > 0.975f && mDensity < 0.05f &&
                       shortValue > static_cast<int>(std::trunc(mMedian + mDeviation));
  if (!outlier) addDeviationSample(static_cast<float>(shortValue));
}

// Halves the part of the median more than 128 ms above the smallest delay, which lowers the
// thresholds when the usual delay is high. With base -40 and median 208, 248 above becomes 128 +
// 60, giving 148.
int DelayHistogram::compressedMedian() const {
  const int base = std::max(mBuffers[mActive].smallest, kLowestDelayMs);
  // Needs 64 bits: after a reset smallest is INT32_MAX, and subtracting that from a negative
  // median could overflow an int.
  const int64_t above = static_cast<int64_t>(mMedian) - base;
  if (above > 128) return static_cast<int>(base + 128 + (above - 128) / 2);
  return mMedian;
}

// The value must clear the margin and also look unusual for the histogram; with fewer than 100
// samples the margin alone decides.
bool DelayHistogram::acceptShort(int value) const {
  const Buffer& active = mBuffers[mActive];
  return value > compressedMedian() + static_cast<int>(std::trunc(2 * mDeviation)) &&
         (active.total < kMinSamplesForShape || value >= kTopDelayMs || (mPercentile > 0.95f && mDensity < 0.05f) ||
          value > mMedian + 256);
}

// Looser than the short-term test, with the margin capped at 50 ms. mPercentile and mDensity still
// describe the short-term value.
bool DelayHistogram::acceptMid(int value) const {
  const Buffer& active = mBuffers[mActive];
  const int c = compressedMedian();
  return value > c + std::min(static_cast<int>(std::trunc(1.5f * mDeviation)), 50) &&
         (active.total < kMinSamplesForShape || value >= kTopDelayMs || (mPercentile > 0.8f && mDensity < 0.1f) ||
          value > c + 192);
}

// Uses the margin alone, between 30 and 70 ms once the deviation has been computed.
bool DelayHistogram::acceptLong(int value) const {
  return value > compressedMedian() + std::max(static_cast<int>(std::trunc(mDeviation)), 30);
}

bool DelayHistogram::shortTermIsOutlier() const { return acceptShort(mShort.value()); }

void DelayHistogram::clearRuns() {
  mShort.clearTrigger();
  mMid.clearTrigger();
  mLong.clearTrigger();
}

void DelayHistogram::raiseDelayUp(int64_t now) {
  mLastPeriodicLog = now;
  mGuardEnd = now + kGuardMs;
  mGuard = true;
  mDelayUp = true;
  clearRuns();
}

// Treats capacity like a C buffer size: the text stays below it, and items that do not fit are
// left out whole, newest first to go.
std::string DelayHistogram::join(const CircularBuffer<int>& values, size_t capacity) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    char item[16];
    std::snprintf(item, sizeof(item), i == 0 ? "%d" : ", %d", values[i]);
    if (text.size() + std::char_traits<char>::length(item) >= capacity) break;
    text += item;
  }
  return text;
}

void DelayHistogram::logStatistics() const {
  mLogger.log(2, "Delay in %.2f%% percentile.  Bin density: %.2f, approx median: %d, stddev: %.2f, min: %d",
              mPercentile * 100, mDensity, mMedian, mDeviation, mBuffers[mActive].smallest);
}

void DelayHistogram::logDelayLines() const {
  mLogger.log(2, "Smoothed delays: %s", join(mLong.history(), 128).c_str());
  mLogger.log(2, "Raw delays: %s", join(mRawDelays, 144).c_str());
}

void DelayHistogram::update(int64_t now) {
  const int delay = mTracker.lastFrameDelay();
  // The clamp affects just the logged copy; filters and histogram get the full delay.
  mRawDelays.push(saturate16(delay));
  if (mGuard) mGuard = now < mGuardEnd;

  if (mTracker.framesSinceReference() < 2) {
    reset();
    mLastPeriodicLog = now;
  } else {
    mShort.update(static_cast<float>(delay));
    mMid.update(static_cast<float>(delay));
    mLong.update(static_cast<float>(delay));
    // Must come before the acceptance tests, which read the median, deviation and percentile
    // computed here.
    updateStatistics(delay, mShort.value());

    if (!acceptShort(mShort.value())) mShort.clearTrigger();
    if (!acceptMid(mMid.value())) mMid.clearTrigger();
    if (!acceptLong(mLong.value())) mLong.clearTrigger();
    // While the guard is on, triggers are dropped on every frame, so one rise is not reported
    // again within 3 seconds.
    if (mGuard) clearRuns();

    const ExponentialFilter* fired = nullptr;
    const char* term = nullptr;
    // The shortest term wins when several have triggered; raiseDelayUp then clears the triggers of
    // all three.
    if (mShort.triggered()) {
      fired = &mShort;
      term = "short term";
    } else if (mMid.triggered()) {
      fired = &mMid;
      term = "mid term";
    } else if (mLong.triggered()) {
      fired = &mLong;
      term = "long term";
    }
    if (fired) {
      const CircularBuffer<int>& ring = fired->history();
      mLogger.log(2, "Emitting %s delay spike notification as delay went from %d ms to %d ms over %u frames.", term,
                  ring.oldest(), ring.newest(), static_cast<unsigned>(ring.size()));
      logStatistics();
      logDelayLines();
      raiseDelayUp(now);
    }

    if (now > mLastPeriodicLog + kPeriodicLogMs) {
      logDelayLines();
      mLastPeriodicLog = now;
    }
  }

  if (mBuffers[mActive].total >= kMinSamplesForEdgeCheck &&
      (mMedian <= -408 || (mMedian > 848 && mMedian + static_cast<int>(std::trunc(3 * mDeviation)) > kTopDelayMs))) {
    mLogger.log(2, "Delay histogram has a median on an edge bin.  Issuing a reset and triggering a delay spike.");
    logStatistics();
    reset();
    mTracker.reset();
    // Must follow reset(), which would clear the flag and the guard set here.
    raiseDelayUp(now);
  }
}

}  // namespace bwmgr
