/*
 * Caches a level whose reads and writes go through slow callbacks. With a worker, callers only
 * change shared state under the mutex and wake the thread, which runs the callbacks; without one,
 * they run on the caller's thread. A waiting write goes before a waiting read.
 */
#include "audio/audio_device/linux/microphone_level.h"

#include <pthread.h>

#include <utility>

namespace webrtc {

MicrophoneLevel::MicrophoneLevel(Read read, Write write, bool worker)
    : read_(std::move(read)), write_(std::move(write)) {
  // No lock is needed before the worker exists; a failed read leaves 0.
  if (const auto level = read_()) level_ = *level;
  if (worker) {
    worker_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "voe_mic_level");
      work();
    });
  }
}

MicrophoneLevel::~MicrophoneLevel() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::uint32_t MicrophoneLevel::level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

void MicrophoneLevel::refresh() {
  if (!worker_.joinable()) {
    if (const auto level = read_()) {
      std::lock_guard lock(mutex_);
      level_ = *level;
    }
    return;
  }
  {
    std::lock_guard lock(mutex_);
    readAsked_ = true;
  }
  wake_.notify_all();
}

void MicrophoneLevel::set(std::uint32_t level) {
  if (!worker_.joinable()) {
    if (write_(level)) {
      std::lock_guard lock(mutex_);
      level_ = level;
    }
    return;
  }
  {
    std::lock_guard lock(mutex_);
    level_ = level;
    toWrite_ = level;
    ++sets_;
  }
  wake_.notify_all();
}

void MicrophoneLevel::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || readAsked_ || toWrite_; });
    // Checked first, so a level still waiting at destruction is not written.
    if (stop_) return;
    if (toWrite_) {
      const std::uint32_t level = *toWrite_;
      toWrite_.reset();
      lock.unlock();
      const bool written = write_(level);
      lock.lock();
      if (!written) readAsked_ = true;
      continue;
    }
    readAsked_ = false;
    const std::uint64_t sets = sets_;
    lock.unlock();
    const auto level = read_();
    lock.lock();
    // If the read began at sets_ 4 and set() made it 5, the answer may predate that level and is
    // dropped.
    if (level && sets == sets_ && !toWrite_) level_ = *level;
  }
}

}  // namespace webrtc
