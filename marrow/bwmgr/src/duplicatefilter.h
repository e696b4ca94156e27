// Rejects duplicate and too-old RTP sequence numbers with a 256-number history.
#pragma once

#include <bitset>
#include <cstdint>

namespace bwmgr {

class DuplicateFilter {
 public:
  // True when the number is new and should be counted.
  bool accept(uint16_t sequenceNumber);
  void reset();

 private:
  std::bitset<256> mHistory;  // bit 0 = newest, bit k = k numbers older
  uint16_t mNewest = 0;
  bool mRestart = true;
};

}  // namespace bwmgr
