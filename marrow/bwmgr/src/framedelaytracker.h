// Per-frame one-way delay relative to a reference packet: arrival time difference minus RTP
// timestamp difference (90 kHz), averaged over the packets of a frame.
#pragma once

#include <cstdint>

namespace bwmgr {

class FrameDelayTracker {
 public:
  // Returns true when this packet completed the previous frame.
  bool add(int64_t arrivalMs, uint32_t timestamp, uint16_t sequenceNumber);
  void reset();

  int lastFrameDelay() const { return mLastFrameDelay; }
  int framesSinceReference() const { return mFramesSinceReference; }
  bool newFrame() const { return mNewFrame; }

 private:
  struct Stamp {
    int64_t arrivalMs = 0;
    uint32_t timestamp = 0;
    uint16_t sequenceNumber = 0;
    bool valid = false;
  };

  Stamp mReference;
  Stamp mLast;
  Stamp mFirst;
  int64_t mDelaySum = 0;  // wide: a stream that never changes timestamp must not overflow it
  int mPacketCount = 0;
  int mFramesSinceReference = 0;
  int mLastFrameDelay = 0;
  bool mNewFrame = false;
};

}  // namespace bwmgr
