// The process-wide holder of the one library object: created by the first initialise, deleted
// by shutdown whatever the count of initialise calls, and by the holder when the library is
// unloaded while the object still exists.
//
// Every forwarded export uses the object inside a Use scope. A shutdown waits for the scopes of
// other threads before it deletes the object, so a callback pump on one thread never runs into
// an object that a shutdown on another thread has freed. A shutdown called inside a scope of its
// own thread (from a host callback that DoCallbacks runs) shuts the object down and retires it;
// the retired object is deleted by the next shutdown or initialise outside any scope.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace OVConferenceClient {

class ConfLib;

class LibraryHolder {
 public:
  // A release deletes the object whatever the reference count.
  static constexpr int32_t kReleaseMode = 2;

  // The object (or null) held in use for the scope's life.
  class Use {
   public:
    explicit Use(LibraryHolder& holder);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ConfLib* Library() const { return library_; }

   private:
    LibraryHolder& holder_;
    bool locked_ = false;
    ConfLib* library_;
  };

  static LibraryHolder& Instance();
  ~LibraryHolder();

  // The object, or null; read without the mutex.
  ConfLib* Library() const { return library_.load(std::memory_order_acquire); }
  // True when this call created the object.
  bool Acquire();
  // The shutdown export: the object's shutdown method, then its deletion; 1 without an object.
  int32_t Shutdown();
  int32_t Count() const { return count_.load(); }

  // Tests make the object on stand-ins; an empty function restores the real one.
  using Factory = std::function<ConfLib*()>;
  void SetFactory(Factory factory);

 private:
  // Objects retired inside a scope; deleted when no scope of any thread is open.
  void DeleteRetired();

  std::atomic<ConfLib*> library_{nullptr};
  std::atomic<int32_t> count_{0};
  std::mutex mutex_;           // creation and release
  std::shared_mutex inUse_;    // shared by open scopes, exclusive while an object is deleted
  std::unique_ptr<ConfLib> retired_;  // guarded by mutex_
  Factory factory_;                   // guarded by mutex_
};

}  // namespace OVConferenceClient
