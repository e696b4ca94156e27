// A selectable over a socket that somebody else created and owns: it takes part in a
// selector through the threaded socket back-end and waits for itself, and never opens,
// configures or closes the socket.
#pragma once

#include <cstdint>

#include "Filum/Util/Selectable.h"
#include "Filum/Util/Socket.h"

namespace Filum::Util {

class SocketHandle : public Selectable {
 public:
  explicit SocketHandle(NativeSocket socket) : s_(socket) {}
  ~SocketHandle() override { RemoveFromSelector(); }

  SelectorBackend* ChooseBackend(Selector* selector, const std::vector<SelectorBackend*>& backends) override;
  void* GetNativeData() override { return &s_; }

  // False while the handle belongs to a selector.
  bool SetSocket(NativeSocket socket);
  bool Reset() { return SetSocket(kInvalidSocket); }
  NativeSocket GetSocket() const { return s_; }
  void SetIgnoreEintr(bool ignore) { ignore_eintr_ = ignore; }
  bool GetIgnoreEintr() const { return ignore_eintr_; }
  // Read and write readiness only; 0 on time-out, 1 on failure.
  uint32_t Wait(int64_t timeoutMs, uint32_t kinds);

 private:
  NativeSocket s_;
  bool ignore_eintr_ = true;
};

}  // namespace Filum::Util
