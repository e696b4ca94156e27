/*
 * Rejects repeated sequence numbers using a history where bit n marks the number n below the
 * newest.
 */
#include "bwmgr/src/duplicatefilter.h"

namespace bwmgr {

bool DuplicateFilter::accept(uint16_t sequenceNumber) {
  if (!mRestart) {
    // The signed 16-bit difference survives wraparound: 2 after 65535 gives 3.
    const int d = static_cast<int16_t>(static_cast<uint16_t>(sequenceNumber - mNewest));
    if (d < -4095 || d > 255) {
      reset();  // a jump this far means the stream restarted
    } else if (d > 0) {
      mHistory <<= static_cast<size_t>(d);
      mHistory.set(0);
      mNewest = sequenceNumber;
      return true;
    } else {
      const int age = -d;
      // Numbers 256 to 4095 behind are too old to check, so they count as duplicates.
      if (age >= 256 || mHistory.test(static_cast<size_t>(age))) return false;
      mHistory.set(static_cast<size_t>(age));
      return true;
    }
  }
  mHistory.reset();
  mHistory.set(0);
  mRestart = false;
  mNewest = sequenceNumber;
  return true;
}

void DuplicateFilter::reset() {
  mHistory.reset();
  mRestart = true;
}

}  // namespace bwmgr
