#include "marrow/clientcore/callmanager/MediaEventQueue.h"

namespace kst_loft {

// Each cell's sequence says whose turn it is: equal to a position, the cell is free for the
// producer of that position; one above it, it holds that position's entry for the consumer.
MediaEventQueue::MediaEventQueue() {
  for (std::size_t i = 0; i < kCapacity; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

MediaEventQueue::~MediaEventQueue() {
  std::uint32_t id;
  std::unique_ptr<talk_base::MessageData> payload;
  while (pop(id, payload)) payload.reset();
}

bool MediaEventQueue::push(std::uint32_t id, std::unique_ptr<talk_base::MessageData>& payload) {
  std::size_t pos = enqueuePos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos % kCapacity];
    const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
    const auto diff = static_cast<std::ptrdiff_t>(sequence) - static_cast<std::ptrdiff_t>(pos);
    if (diff == 0) {
      if (enqueuePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell.id = id;
        cell.payload = payload.release();
        cell.sequence.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;  // the cell still holds the entry of one round earlier: full
    } else {
      pos = enqueuePos_.load(std::memory_order_relaxed);
    }
  }
}

bool MediaEventQueue::pop(std::uint32_t& id, std::unique_ptr<talk_base::MessageData>& payload) {
  std::size_t pos = dequeuePos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos % kCapacity];
    const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
    const auto diff = static_cast<std::ptrdiff_t>(sequence) - static_cast<std::ptrdiff_t>(pos + 1);
    if (diff == 0) {
      if (dequeuePos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        id = cell.id;
        payload.reset(cell.payload);
        cell.payload = nullptr;
        cell.sequence.store(pos + kCapacity, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;
    } else {
      pos = dequeuePos_.load(std::memory_order_relaxed);
    }
  }
}

}  // namespace kst_loft
