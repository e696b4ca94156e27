// Callbacks the library owes its host, queued from any library thread and run on the host's
// thread when it asks (its DoCallbacks); the event is set while callbacks wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Filum/Util/EventHandle.h"
#include "Filum/Util/Lock.h"
#include "voice/client/OVCL_Types.h"

namespace OVCL {

class DeferredCallback {
 public:
  explicit DeferredCallback(const void* owner) : owner_(owner) {}
  virtual ~DeferredCallback() = default;
  virtual void Run() = 0;
  const void* owner() const { return owner_; }

 private:
  const void* owner_;
};

// Hands a result code and the host's context to the host's function, when there is one.
class AsyncResultCallback : public DeferredCallback {
 public:
  AsyncResultCallback(const void* owner, OVCL_AsyncResultCallback function, int32_t result, void* context)
      : DeferredCallback(owner), function_(function), result_(result), context_(context) {}
  void Run() override {
    if (function_ != nullptr) function_(result_, context_);
  }

 private:
  OVCL_AsyncResultCallback function_;
  int32_t result_;
  void* context_;
};

class CallbackQueue {
 public:
  CallbackQueue() = default;
  ~CallbackQueue();
  CallbackQueue(const CallbackQueue&) = delete;
  CallbackQueue& operator=(const CallbackQueue&) = delete;

  // Takes ownership; false (and nothing changes) for null.
  bool post(DeferredCallback* callback);
  // Runs what was queued before the call, outside the lock, so callbacks may post more.
  void runAll();
  // Drops every queued callback unrun.
  void reset();
  // Drops the owner's callbacks unrun, keeping the others in order.
  void removeOwner(const void* owner);
  size_t size();

  Filum::Util::EventHandle& event() { return event_; }

 private:
  void SetEvent();
  void ResetEvent();

  Filum::Util::EventHandle event_{false};
  Filum::Util::Mutex lock_;
  std::vector<DeferredCallback*> callbacks_;
};

}  // namespace OVCL
