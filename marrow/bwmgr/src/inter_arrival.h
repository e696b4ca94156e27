// Groups packets sent within 5 ms of each other (or arriving in a burst) and yields, per closed
// group, the send-time, arrival-time and size differences to the group before.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bwmgr/src/logger.h"

namespace bwmgr::webrtc {

class InterArrival {
 public:
  static constexpr uint32_t kGroupLengthTicks = 335544;  // 5 ms at 2^26 ticks per second
  static constexpr double kTimestampToMs = 1000.0 / (1 << 26);
  static constexpr int kBurstDeltaMs = 5;
  static constexpr int kReorderedGroupsLimit = 16;

  InterArrival(const Logger& logger, uint32_t groupLengthTicks = kGroupLengthTicks, double timestampToMs = kTimestampToMs,
               bool enableBurstGrouping = true);

  // Returns true when a group was closed; the outputs are then set. Throws after too many
  // consecutive reordered groups.
  bool computeDeltas(uint32_t timestamp, int64_t arrivalTimeMs, size_t packetSize, uint32_t* timestampDelta,
                     int64_t* arrivalTimeDeltaMs, int* packetSizeDelta);

 private:
  struct Group {
    size_t size = 0;
    uint32_t firstTimestamp = 0;
    uint32_t timestamp = 0;
    int64_t completeTimeMs = -1;
    bool isFirstPacket() const { return completeTimeMs == -1; }
  };

  bool packetInOrder(uint32_t timestamp) const;
  bool newTimestampGroup(int64_t arrivalTimeMs, uint32_t timestamp) const;
  bool belongsToBurst(int64_t arrivalTimeMs, uint32_t timestamp) const;

  Logger mLogger;
  uint32_t mGroupLengthTicks;
  double mTimestampToMs;
  bool mBurstGrouping;
  Group mCurrent;
  Group mPrevious;
  bool mStarted = false;
  int mReorderedGroups = 0;
};

}  // namespace bwmgr::webrtc
