#include "voice/api/LibraryHolder.h"

#include "voice/api/ConfLib.h"

namespace OVConferenceClient {

LibraryHolder& LibraryHolder::Instance() {
  static LibraryHolder holder;
  return holder;
}

LibraryHolder::~LibraryHolder() { delete library_.exchange(nullptr); }

bool LibraryHolder::Acquire() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (library_.load() != nullptr) {
    count_.fetch_add(1);
    return false;
  }
  library_.store(new ConfLib(), std::memory_order_release);
  count_.store(1);
  return true;
}

LibraryHolder::ReleaseGuard::ReleaseGuard(LibraryHolder& holder)
    : holder_(holder), lock_(holder.mutex_), library_(holder.library_.load()) {}

LibraryHolder::ReleaseGuard::~ReleaseGuard() {
  ConfLib* library = holder_.library_.load();
  if (library != nullptr) {
    holder_.library_.store(nullptr, std::memory_order_release);
    holder_.count_.store(0);
    delete library;
  }
}

}  // namespace OVConferenceClient
