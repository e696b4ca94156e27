/*
 * Keeps a sliding byte count in a ring of one-millisecond buckets plus a running total, so a rate
 * query need not sum the ring. Updates and queries both advance the window through eraseOld, which
 * keeps the total equal to the sum of the buckets.
 */
#include "bwmgr/src/rate_statistics.h"

#include <algorithm>

#include "bwmgr/src/bwmgrassert.h"

namespace bwmgr::webrtc {

RateStatistics::RateStatistics(int64_t windowMs, float scale)
    : mBuckets(static_cast<size_t>(windowMs), 0), mScale(scale) {}

void RateStatistics::reset() {
  std::fill(mBuckets.begin(), mBuckets.end(), 0);
  mAccumulatedCount = 0;
  mOldestTime = 0;
  mOldestIndex = 0;
  mStarted = false;
}

void RateStatistics::update(size_t bytes, int64_t nowMs) {
  if (!mStarted) {
    mStarted = true;
    mOldestTime = nowMs;
  }
  if (nowMs < mOldestTime) return;  // too old to count
  eraseOld(nowMs);
  const int64_t nowOffset = nowMs - mOldestTime;
  BWMGR_ASSERT(nowOffset < static_cast<int64_t>(mBuckets.size()), "now_offset < num_buckets_");
  const size_t index = (mOldestIndex + static_cast<size_t>(nowOffset)) % mBuckets.size();
  mBuckets[index] += bytes;
  mAccumulatedCount += bytes;
}

uint32_t RateStatistics::rate(int64_t nowMs) {
  // Querying also moves the window, so a later update with an older time may be dropped.
  if (mStarted) eraseOld(nowMs);
  // Adding 0.5 rounds to nearest: 125000 bytes at scale 8 give 1000000 bit/s.
  const double rate = static_cast<double>(mAccumulatedCount) * mScale + 0.5;
  return rate >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(rate);
}

void RateStatistics::eraseOld(int64_t nowMs) {
  // With 1001 buckets and a time of 5000, the oldest bucket kept stands for 4000.
  const int64_t newOldestTime = nowMs - static_cast<int64_t>(mBuckets.size()) + 1;
  if (newOldestTime <= mOldestTime) return;
  // After a jump of a whole window, or with an empty count, stepping through the buckets gains
  // nothing, so the ring restarts.
  if (newOldestTime - mOldestTime >= static_cast<int64_t>(mBuckets.size()) || mAccumulatedCount == 0) {
    std::fill(mBuckets.begin(), mBuckets.end(), 0);
    mAccumulatedCount = 0;
    mOldestIndex = 0;
  } else {
    while (mOldestTime < newOldestTime) {
      const size_t countInOldestBucket = mBuckets[mOldestIndex];
      BWMGR_ASSERT(mAccumulatedCount >= countInOldestBucket, "accumulated_count_ >= count_in_oldest_bucket");
      mAccumulatedCount -= countInOldestBucket;
      mBuckets[mOldestIndex] = 0;
      mOldestIndex = (mOldestIndex + 1) % mBuckets.size();
      ++mOldestTime;
    }
  }
  mOldestTime = newOldestTime;
}

}  // namespace bwmgr::webrtc
