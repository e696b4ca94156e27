/*
 * Measures received bitrate and loss over a sliding window of packets. add() evicts old packets,
 * moves the lowest and highest bounds, then files the packet in arrival order and its number in a
 * sorted list without duplicates. The bitrate comes from the packets, the loss from the bounds and
 * the sorted list. A per-number count ties the two together, so a number is dropped only when no
 * queued packet carries it.
 */
#include "bwmgr/src/windowedbitrateandlosstracker.h"

#include <algorithm>

#include "bwmgr/src/bwmgrassert.h"

namespace bwmgr {

WindowedBitrateAndLossTracker::WindowedBitrateAndLossTracker() : mQueuedCount(65536, 0) {}

// Needs a non-empty queue. It leaves the sorted numbers alone, so callers run recomputeLowest()
// afterwards.
void WindowedBitrateAndLossTracker::removeEntry() {
  const Entry& oldest = mPackets.front();
  mTotalBytes -= oldest.size;
  --mQueuedCount[oldest.sequenceNumber];
  mPackets.pop_front();
}

void WindowedBitrateAndLossTracker::add(int64_t arrivalMs, uint16_t sequenceNumber, uint16_t size) {
  bool dropped = false;
  // Age evicts only while at least 768 packets are queued, so a slow stream keeps packets older
  // than the window. At 32768 the oldest goes whatever its age.
  while (mPackets.size() >= kMinPacketCount) {
    if (mPackets.front().arrivalMs <= arrivalMs - kWindowMs || mPackets.size() >= kMaxPacketCount) {
      removeEntry();
      dropped = true;
    } else {
      break;
    }
  }
  if (mPackets.empty()) {
    mSequenceNumbers.clear();
    mLowest = mHighest = sequenceNumber;
  }
  // The difference wraps at 65536: with highest 65535, number 2 gives 65533 and becomes the new
  // highest, while a late 65530 gives 5 and does not.
  if (static_cast<uint16_t>(mHighest - sequenceNumber) >= 32767) mHighest = sequenceNumber;
  if (static_cast<uint16_t>(sequenceNumber - mLowest) >= 32767) mLowest = sequenceNumber;

  if (!mSequenceNumbers.empty() && sequenceNumber == mHighest && isBefore(mSequenceNumbers.back(), sequenceNumber)) {
    mSequenceNumbers.push_back(sequenceNumber);
  } else {
    auto place = std::lower_bound(mSequenceNumbers.begin(), mSequenceNumbers.end(), sequenceNumber, isBefore);
    // A duplicate is not listed again, but its bytes and its queue entry still count.
    if (place == mSequenceNumbers.end() || *place != sequenceNumber) mSequenceNumbers.insert(place, sequenceNumber);
  }

  mPackets.push_back({arrivalMs, sequenceNumber, size});
  ++mQueuedCount[sequenceNumber];
  mTotalBytes += size;
  if (dropped) recomputeLowest();
}

// Trims only the front. A number further back stays listed after its packet has left, or it would
// look lost between its neighbours.
void WindowedBitrateAndLossTracker::recomputeLowest() {
  if (mPackets.empty()) {
    mSequenceNumbers.clear();
    return;
  }
  // The lowest number still carried by a queued packet; numbers before it belonged only to
  // packets that left the window.
  while (!mSequenceNumbers.empty() && mQueuedCount[mSequenceNumbers.front()] == 0) mSequenceNumbers.pop_front();
  if (!mSequenceNumbers.empty()) mLowest = mSequenceNumbers.front();
}

void WindowedBitrateAndLossTracker::dropOldest(size_t count) {
  count = std::min(count, mPackets.size());
  for (size_t i = 0; i < count; ++i) removeEntry();
  if (count > 0) recomputeLowest();
}

void WindowedBitrateAndLossTracker::reset() {
  mPackets.clear();
  mSequenceNumbers.clear();
  std::fill(mQueuedCount.begin(), mQueuedCount.end(), 0);
  mTotalBytes = 0;
  mLowest = mHighest = 0;
}

int64_t WindowedBitrateAndLossTracker::spanMs() const {
  if (mPackets.empty()) return 0;
  return mPackets.back().arrivalMs - mPackets.front().arrivalMs;
}

uint32_t WindowedBitrateAndLossTracker::bitrate() const {
  const int64_t span = spanMs();
  if (mPackets.empty() || span <= 0) return 0;
  // The span starts when the first packet arrives, so its bytes are left out: three 1000-byte
  // packets at 0, 10 and 20 ms give 2000 bytes in 20 ms, or 800000 bit/s.
  const uint64_t bytes = mTotalBytes - mPackets.front().size;
  return static_cast<uint32_t>((bytes * 8000 + static_cast<uint64_t>(span) / 2) / static_cast<uint64_t>(span));
}

int WindowedBitrateAndLossTracker::lostCount() const {
  const int received = receivedCount();
  BWMGR_ASSERT(received >= 0, "numRecv >= 0");
  if (received == 0) return 0;
  // The 16-bit difference survives a wrap: lowest 65534 and highest 3 span six numbers, so four
  // received means two lost.
  return static_cast<int>(static_cast<uint16_t>(mHighest - mLowest)) - received + 1;
}

double WindowedBitrateAndLossTracker::lossFraction() const {
  const int received = receivedCount();
  const int lost = lostCount();
  if (received > 0 && lost > 0) return static_cast<double>(lost) / (lost + received);
  return 0.0;
}

}  // namespace bwmgr
