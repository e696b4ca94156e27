/*
 * Lets a selector wait on a socket that is handed in from outside, by storing its descriptor and
 * passing it to the common wait function.
 */
#include "Filum/Util/SocketHandle.h"

#include "Filum/Util/AsyncThreadedSOCKETSelectorBackend.h"

#include "Filum/Util/AsyncThreadedSOCKETSelectorBackend.h"

namespace Filum::Util {
namespace {

const char kSource[] = "FilumUtil/src/SocketHandle";

}  // namespace

bool SocketHandle::SetSocket(NativeSocket socket) {
  // The descriptor is fixed while the handle has an owner; a change is refused and the old value
  // stays.
  if (HasOwner()) return false;
  s_ = socket;
  return true;
}

uint32_t SocketHandle::Wait(int64_t timeoutMs, uint32_t kinds) {
  return WaitForSocket(s_, timeoutMs, kinds, ignore_eintr_, kSource, false);
}

// Only the threaded socket back-end serves foreign sockets.
SelectorBackend* SocketHandle::ChooseBackend(Selector*, const std::vector<SelectorBackend*>& backends) {
  for (SelectorBackend* backend : backends)
    if (dynamic_cast<AsyncThreadedSOCKETSelectorBackend*>(backend) != nullptr) return backend;
  return nullptr;
}

}  // namespace Filum::Util
