// The voice-engine reports waiting for the SIP thread: a bounded lock-free queue that any
// number of engine threads push into without blocking and that the SIP thread alone empties.
// Its cells are made once; a push never allocates and fails when the queue is full.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "talk/base/messagequeue.h"

namespace kst_loft {

class MediaEventQueue {
 public:
  static constexpr std::size_t kCapacity = 100;

  MediaEventQueue();
  ~MediaEventQueue();
  MediaEventQueue(const MediaEventQueue&) = delete;
  MediaEventQueue& operator=(const MediaEventQueue&) = delete;

  // Takes the payload when it answers true; a full queue leaves it with the caller.
  bool push(std::uint32_t id, std::unique_ptr<talk_base::MessageData>& payload);
  // The oldest entry; false when the queue is empty.
  bool pop(std::uint32_t& id, std::unique_ptr<talk_base::MessageData>& payload);

 private:
  struct Cell {
    std::atomic<std::size_t> sequence;
    std::uint32_t id = 0;
    talk_base::MessageData* payload = nullptr;
  };
  std::array<Cell, kCapacity> cells_;
  alignas(64) std::atomic<std::size_t> enqueuePos_{0};
  alignas(64) std::atomic<std::size_t> dequeuePos_{0};
};

}  // namespace kst_loft
