/*
 * Averages per-packet delays into one delay per frame, relative to a fixed reference packet. The
 * first packet of a new frame closes the frame before it, so that average becomes readable one
 * packet late.
 */
#include "bwmgr/src/framedelaytracker.h"

#include <algorithm>
#include <climits>

namespace bwmgr {

bool FrameDelayTracker::add(int64_t arrivalMs, uint32_t timestamp, uint16_t sequenceNumber) {
  mNewFrame = false;
  // An older timestamp with an older sequence number still counts towards the current frame. A
  // newer timestamp wraps the unsigned difference past the limit and starts a frame.
  const bool continues = mLast.valid && (mLast.timestamp - timestamp) < 0x7FFFFFFFu &&
                         (timestamp == mLast.timestamp ||
                          static_cast<uint16_t>(mLast.sequenceNumber - sequenceNumber) < 32767);
  if (!continues) {
    const int64_t average = mPacketCount == 0 ? 0 : (mPacketCount / 2 + mDelaySum) / mPacketCount;
    mLastFrameDelay = static_cast<int>(std::clamp<int64_t>(average, INT32_MIN, INT32_MAX));
    ++mFramesSinceReference;
    mDelaySum = 0;
    mPacketCount = 0;
    mNewFrame = true;
  }
  const Stamp packet{arrivalMs, timestamp, sequenceNumber, true};
  mLast = packet;
  if (mNewFrame) mFirst = packet;
  if (!mReference.valid) {
    mReference = mFirst;
    mFramesSinceReference = 0;
  }
  const uint32_t sendSpan = (timestamp - mReference.timestamp) / 90;
  mDelaySum += (arrivalMs - mReference.arrivalMs) - static_cast<int64_t>(sendSpan);
  ++mPacketCount;
  return mNewFrame;
}

void FrameDelayTracker::reset() { *this = FrameDelayTracker(); }

}  // namespace bwmgr
