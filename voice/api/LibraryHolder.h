// The process-wide holder of the one library object: created by the first initialise, deleted
// by shutdown whatever the count of initialise calls, and by the holder when the library is
// unloaded while the object still exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace OVConferenceClient {

class ConfLib;

class LibraryHolder {
 public:
  // A release deletes the object whatever the reference count.
  static constexpr int32_t kReleaseMode = 2;

  // Holds the holder's mutex until it ends; then deletes the object, if there still is one.
  class ReleaseGuard {
   public:
    explicit ReleaseGuard(LibraryHolder& holder);
    ~ReleaseGuard();
    ReleaseGuard(const ReleaseGuard&) = delete;
    ReleaseGuard& operator=(const ReleaseGuard&) = delete;
    ConfLib* Library() const { return library_; }

   private:
    LibraryHolder& holder_;
    std::unique_lock<std::mutex> lock_;
    ConfLib* library_;
  };

  static LibraryHolder& Instance();
  ~LibraryHolder();

  // The object, or null; read without the mutex.
  ConfLib* Library() const { return library_.load(std::memory_order_acquire); }
  // True when this call created the object.
  bool Acquire();
  int32_t Count() const { return count_.load(); }

 private:
  std::atomic<ConfLib*> library_{nullptr};
  std::atomic<int32_t> count_{0};
  std::mutex mutex_;
};

}  // namespace OVConferenceClient
