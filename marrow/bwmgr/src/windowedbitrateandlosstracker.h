// Packet window of the receive side: the received bitrate and the loss over the last 15 s
// (never fewer than 768 packets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace bwmgr {

class WindowedBitrateAndLossTracker {
 public:
  static constexpr int64_t kWindowMs = 15000;
  static constexpr size_t kMinPacketCount = 768;
  static constexpr size_t kMaxPacketCount = 32768;

  WindowedBitrateAndLossTracker();

  void add(int64_t arrivalMs, uint16_t sequenceNumber, uint16_t size);
  void dropOldest(size_t count);
  void reset();

  int64_t spanMs() const;
  uint32_t bitrate() const;  // bit/s
  int receivedCount() const { return static_cast<int>(mSequenceNumbers.size()); }
  int lostCount() const;
  double lossFraction() const;
  size_t packetCount() const { return mPackets.size(); }
  uint16_t lowest() const { return mLowest; }
  uint16_t highest() const { return mHighest; }

  // Wrap-aware order of sequence numbers.
  static bool isBefore(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b) > 32766; }

 private:
  struct Entry {
    int64_t arrivalMs;
    uint16_t sequenceNumber;
    uint16_t size;
  };

  void removeEntry();
  void recomputeLowest();

  std::deque<Entry> mPackets;            // oldest first
  std::deque<uint16_t> mSequenceNumbers;  // received numbers, sorted wrap-aware
  std::vector<uint8_t> mQueuedCount;      // per number, how many queued entries carry it
  uint32_t mTotalBytes = 0;
  uint16_t mLowest = 0;
  uint16_t mHighest = 0;
};

}  // namespace bwmgr
