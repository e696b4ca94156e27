/*
 * Owns posted callbacks until they are run or dropped. post, runAll and reset change the event
 * under the same lock as the list, so a post cannot fall between emptying the list and clearing
 * the event and lose its signal. Running and deleting happen after the lock is released.
 */
#include "voice/client/CallbackQueue.h"

#include <algorithm>

#include "Filum/Util/ThreadError.h"

namespace OVCL {

using Filum::Util::ScopedLock;

CallbackQueue::~CallbackQueue() { reset(); }

void CallbackQueue::SetEvent() {
  if (!event_.Set()) {
    Filum::Util::ReportUnexpectedError(Filum::Util::Error::FromThreadError(), __FILE__, __LINE__, "SetEvent");
  }
}

void CallbackQueue::ResetEvent() {
  if (!event_.Reset()) {
    Filum::Util::ReportUnexpectedError(Filum::Util::Error::FromThreadError(), __FILE__, __LINE__, "ResetEvent");
  }
}

bool CallbackQueue::post(DeferredCallback* callback) {
  if (callback == nullptr) return false;
  ScopedLock guard(&lock_);
  callbacks_.push_back(callback);
  SetEvent();
  return true;
}

void CallbackQueue::runAll() {
  std::vector<DeferredCallback*> batch;
  {
    ScopedLock guard(&lock_);
    batch.swap(callbacks_);
    ResetEvent();
  }
  // Deletion waits for the whole batch, so each callback object stays alive while later ones run.
  for (DeferredCallback* callback : batch) callback->Run();
  for (DeferredCallback* callback : batch) delete callback;
}

void CallbackQueue::reset() {
  std::vector<DeferredCallback*> dropped;
  {
    ScopedLock guard(&lock_);
    dropped.swap(callbacks_);
    ResetEvent();
  }
  for (DeferredCallback* callback : dropped) delete callback;
}

void CallbackQueue::removeOwner(const void* owner) {
  std::vector<DeferredCallback*> dropped;
  {
    ScopedLock guard(&lock_);
    // Moves the owner's callbacks to the tail with every pointer intact, so they can be deleted;
    // remove_if would overwrite some of them.
    auto kept = std::stable_partition(callbacks_.begin(), callbacks_.end(),
                                      [owner](DeferredCallback* c) { return c->owner() != owner; });
    dropped.assign(kept, callbacks_.end());
    callbacks_.erase(kept, callbacks_.end());
  }
  for (DeferredCallback* callback : dropped) delete callback;
}

size_t CallbackQueue::size() {
  ScopedLock guard(&lock_);
  return callbacks_.size();
}

}  // namespace OVCL
