/*
 * Holds the last known value of a setting behind slow callbacks, the read one optional. Callers
 * post under the mutex and the worker runs one callback at a time with the mutex released, so
 * value() need not wait for an answer. Without a worker, refresh() and set() block until the
 * callback returns.
 */
#include "audio/audio_device/linux/server_setting.h"

#include <pthread.h>

#include <utility>

namespace webrtc {

ServerSetting::ServerSetting(std::string threadName, Read read, Write write, bool worker, std::uint32_t initial)
    : read_(std::move(read)), write_(std::move(write)), value_(initial) {
  if (read_) {
    if (const auto value = read_()) value_ = *value;
  }
  if (worker) {
    worker_ = std::thread([this, name = std::move(threadName)] {
      // Linux takes at most 15 characters here; a longer name is refused and the thread keeps its
      // old one.
      pthread_setname_np(pthread_self(), name.c_str());
      work();
    });
  }
}

ServerSetting::~ServerSetting() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::uint32_t ServerSetting::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void ServerSetting::refresh() {
  // Keeps readAsked_ false without a read callback, as work() calls read_ unchecked.
  if (!read_) return;
  if (!worker_.joinable()) {
    if (const auto value = read_()) {
      std::lock_guard lock(mutex_);
      value_ = *value;
    }
    return;
  }
  {
    std::lock_guard lock(mutex_);
    readAsked_ = true;
  }
  wake_.notify_all();
}

void ServerSetting::set(std::uint32_t value) {
  if (!worker_.joinable()) {
    if (write_(value)) {
      std::lock_guard lock(mutex_);
      value_ = value;
    }
    return;
  }
  {
    std::lock_guard lock(mutex_);
    value_ = value;
    toWrite_ = value;
    ++sets_;
  }
  wake_.notify_all();
}

void ServerSetting::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || readAsked_ || toWrite_; });
    if (stop_) return;
    if (toWrite_) {
      const std::uint32_t value = *toWrite_;
      // Emptied before unlocking, so a set() during the write leaves its value for the next pass.
      toWrite_.reset();
      lock.unlock();
      const bool written = write_(value);
      lock.lock();
      if (!written && read_) readAsked_ = true;
      continue;
    }
    readAsked_ = false;
    const std::uint64_t sets = sets_;
    lock.unlock();
    const auto value = read_();
    lock.lock();
    if (value && sets == sets_ && !toWrite_) value_ = *value;
  }
}

}  // namespace webrtc
