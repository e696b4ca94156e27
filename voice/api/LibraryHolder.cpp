#include "voice/api/LibraryHolder.h"

#include "voice/api/ConfLib.h"

namespace OVConferenceClient {
namespace {
// Open scopes of this thread: nested exports (a host callback calling an export inside
// DoCallbacks) do not take the shared lock again.
thread_local int tScopeDepth = 0;
}  // namespace

LibraryHolder& LibraryHolder::Instance() {
  static LibraryHolder holder;
  return holder;
}

LibraryHolder::~LibraryHolder() {
  delete library_.exchange(nullptr);
  retired_.reset();
}

LibraryHolder::Use::Use(LibraryHolder& holder) : holder_(holder) {
  if (tScopeDepth == 0) {
    holder_.inUse_.lock_shared();
    locked_ = true;
  }
  ++tScopeDepth;
  library_ = holder_.Library();
}

LibraryHolder::Use::~Use() {
  --tScopeDepth;
  if (locked_) holder_.inUse_.unlock_shared();
}

void LibraryHolder::DeleteRetired() {
  if (tScopeDepth != 0) return;
  std::unique_ptr<ConfLib> retired;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    retired = std::move(retired_);
  }
  if (retired == nullptr) return;
  std::unique_lock<std::shared_mutex> exclusive(inUse_);
  retired.reset();
}

bool LibraryHolder::Acquire() {
  DeleteRetired();
  std::lock_guard<std::mutex> guard(mutex_);
  if (library_.load() != nullptr) {
    count_.fetch_add(1);
    return false;
  }
  library_.store(factory_ ? factory_() : new ConfLib(), std::memory_order_release);
  count_.store(1);
  return true;
}

void LibraryHolder::SetFactory(Factory factory) {
  std::lock_guard<std::mutex> guard(mutex_);
  factory_ = std::move(factory);
}

int32_t LibraryHolder::Shutdown() {
  DeleteRetired();
  std::unique_lock<std::mutex> guard(mutex_);
  ConfLib* library = library_.load();
  if (library == nullptr) return 1;
  int32_t result = library->Shutdown();
  library_.store(nullptr, std::memory_order_release);
  count_.store(0);
  if (tScopeDepth != 0) {
    // This thread is inside the object (a host callback): it goes when the scopes have closed.
    retired_.reset(library);
    return result;
  }
  guard.unlock();
  std::unique_lock<std::shared_mutex> exclusive(inUse_);
  delete library;
  return result;
}

}  // namespace OVConferenceClient
