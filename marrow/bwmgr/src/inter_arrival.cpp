/*
 * Collects packets into send-time groups and, when a packet opens a new group, compares the two
 * groups before it. The first result therefore needs a third group. Packets older than the start
 * of the current group are ignored. Timestamps are compared by wrapping differences, so the
 * counter may overflow between packets.
 */
#include "bwmgr/src/inter_arrival.h"

#include <stdexcept>

#include "bwmgr/src/bwmgrassert.h"

namespace bwmgr::webrtc {

namespace {

// The unsigned difference survives a wrap: 5 is newer than 0xFFFFFFFE because the difference is 7.
bool isNewer(uint32_t a, uint32_t b) { return a != b && static_cast<uint32_t>(a - b) < 0x80000000u; }

}  // namespace

InterArrival::InterArrival(const Logger& logger, uint32_t groupLengthTicks, double timestampToMs,
                           bool enableBurstGrouping)
    : mLogger(logger),
      mGroupLengthTicks(groupLengthTicks),
      mTimestampToMs(timestampToMs),
      mBurstGrouping(enableBurstGrouping) {}

bool InterArrival::packetInOrder(uint32_t timestamp) const {
  if (mCurrent.isFirstPacket()) return true;
  return static_cast<int32_t>(timestamp - mCurrent.firstTimestamp) >= 0;
}

// A packet joins the burst when it arrives at most 5 ms after the last one and the arrival gap is
// smaller than the send gap, meaning it queued on the way. Sent 4 ms later but arriving 2 ms
// later, it joins. A send gap that rounds to 0 ms joins whatever the arrival time.
bool InterArrival::belongsToBurst(int64_t arrivalTimeMs, uint32_t timestamp) const {
  if (!mBurstGrouping) return false;
  const int64_t arrivalDelta = arrivalTimeMs - mCurrent.completeTimeMs;
  const int32_t timestampDelta = static_cast<int32_t>(timestamp - mCurrent.timestamp);
  const int64_t timestampDeltaMs = static_cast<int64_t>(mTimestampToMs * timestampDelta + 0.5);
  if (timestampDeltaMs == 0) return true;
  return arrivalDelta <= kBurstDeltaMs && arrivalDelta < timestampDeltaMs;
}

bool InterArrival::newTimestampGroup(int64_t arrivalTimeMs, uint32_t timestamp) const {
  if (mCurrent.isFirstPacket()) return false;
  if (belongsToBurst(arrivalTimeMs, timestamp)) return false;
  // The span is measured from the group's first timestamp, not its latest, so a steady stream of
  // close packets cannot extend a group forever.
  return static_cast<uint32_t>(timestamp - mCurrent.firstTimestamp) > mGroupLengthTicks;
}

bool InterArrival::computeDeltas(uint32_t timestamp, int64_t arrivalTimeMs, size_t packetSize,
                                 uint32_t* timestampDelta, int64_t* arrivalTimeDeltaMs, int* packetSizeDelta) {
  BWMGR_ASSERT(timestampDelta != nullptr, "timestamp_delta != NULL");
  BWMGR_ASSERT(arrivalTimeDeltaMs != nullptr, "arrival_time_delta_ms != NULL");
  BWMGR_ASSERT(packetSizeDelta != nullptr, "packet_size_delta != NULL");
  bool calculatedDeltas = false;
  if (!mStarted) {
    mStarted = true;
    mCurrent.timestamp = timestamp;
    mCurrent.firstTimestamp = timestamp;
  } else if (!packetInOrder(timestamp)) {
    return false;
  } else if (newTimestampGroup(arrivalTimeMs, timestamp)) {
    // A completion time of -1 means no group has been closed yet, so there is nothing to compare
    // with.
    if (mPrevious.completeTimeMs >= 0) {
      *timestampDelta = mCurrent.timestamp - mPrevious.timestamp;
      *arrivalTimeDeltaMs = mCurrent.completeTimeMs - mPrevious.completeTimeMs;
      // The first two outputs are already written here, so callers may use them only when the
      // result is true.
      if (*arrivalTimeDeltaMs < 0) {
        // The clock went backwards or packets were reordered before reaching us.
        if (++mReorderedGroups >= kReorderedGroupsLimit) {
          throw std::runtime_error("Too many packets with negative arrival deltas");
        }
        mLogger.log(1,
                    "Packets are being reordered on the path from the socket to the bandwidth estimator. "
                    "Ignoring this packet for bandwidth estimation.");
        return false;
      }
      // Only consecutive reordered groups count towards the limit, so one group in order starts
      // the count again.
      mReorderedGroups = 0;
      *packetSizeDelta = static_cast<int>(mCurrent.size) - static_cast<int>(mPrevious.size);
      calculatedDeltas = true;
    }
    mPrevious = mCurrent;
    mCurrent = Group();
    mCurrent.firstTimestamp = timestamp;
    mCurrent.timestamp = timestamp;
  } else if (isNewer(timestamp, mCurrent.timestamp)) {
    mCurrent.timestamp = timestamp;
  }
  mCurrent.size += packetSize;
  // Setting this also marks the group as started, since isFirstPacket() tests it for -1.
  mCurrent.completeTimeMs = arrivalTimeMs;
  return calculatedDeltas;
}

}  // namespace bwmgr::webrtc
