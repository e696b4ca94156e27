#include "Filum/Util/SocketHandle.h"

namespace Filum::Util {
namespace {

const char kSource[] = "FilumUtil/src/SocketHandle";

}  // namespace

bool SocketHandle::SetSocket(NativeSocket socket) {
  if (HasOwner()) return false;
  s_ = socket;
  return true;
}

uint32_t SocketHandle::Wait(int64_t timeoutMs, uint32_t kinds) {
  return WaitForSocket(s_, timeoutMs, kinds, ignore_eintr_, kSource, false);
}

// Only the threaded socket back-end serves foreign sockets; until a selector offers one
// there is none.
SelectorBackend* SocketHandle::ChooseBackend(Selector*, const std::vector<SelectorBackend*>&) { return nullptr; }

}  // namespace Filum::Util
