// An event that a socket wait can take part in: a connected pair of loopback TCP sockets in
// which the state of the wait socket is the event's state. In read mode the event is set
// while a byte waits in the wait socket; in write mode while the wait socket has room to send.
#pragma once

#include <cstdint>
#include <vector>

#include "Filum/Util/Error.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/Selectable.h"
#include "Filum/Util/Socket.h"

namespace Filum::Util {

class EventIFace {
 public:
  virtual ~EventIFace() = default;
  virtual bool Reset() = 0;
  virtual bool Set() = 0;
  virtual bool Wait(int64_t timeoutMs) = 0;
};

class SocketEventHandle : public Selectable, public EventIFace {
 public:
  static constexpr int32_t kReadMode = 0;
  static constexpr int32_t kWriteMode = 1;

  class Read : public EventIFace {
   public:
    explicit Read(SocketEventHandle* owner) : owner_(owner) {}
    bool Reset() override;
    bool Set() override;
    bool Wait(int64_t timeoutMs) override;

   private:
    SocketEventHandle* owner_;
  };

  class Write : public EventIFace {
   public:
    explicit Write(SocketEventHandle* owner) : owner_(owner) {}
    bool Reset() override;
    bool Set() override;
    bool Wait(int64_t timeoutMs) override;

   private:
    bool Stuff();  // the caller holds the handle's lock
    SocketEventHandle* owner_;
  };

  SocketEventHandle(bool initiallySet, bool initiallyWritable, int32_t mode);
  ~SocketEventHandle() override;

  SelectorBackend* ChooseBackend(Selector* selector, const std::vector<SelectorBackend*>& backends) override;
  void* GetNativeData() override { return &native_socket_; }

  bool Reset() override { return parts_[mode_]->Reset(); }
  bool Set() override { return parts_[mode_]->Set(); }
  bool Wait(int64_t timeoutMs) override { return parts_[mode_]->Wait(timeoutMs); }

  bool IsValid();
  int32_t GetMode() const { return mode_; }
  uint32_t GetPendingBytes() const { return pending_bytes_; }
  uint32_t GetMaxPending() const { return max_pending_; }
  Socket& GetWaitSocket() { return wait_sock_; }

  // Connects the first socket (the connecting end) and the second (the accepted end)
  // through a private listener on 127.0.0.1.
  static bool CreateSocketPair(Socket& first, Socket& second);
  // Index of a ready handle, or -1 (kErrorTimeout when none became ready in time).
  static int32_t WaitMany(const std::vector<SocketEventHandle*>& handles, bool waitAll, int64_t timeoutMs,
                          uint32_t modeBits);
  static int32_t WaitManyReadable(const std::vector<SocketEventHandle*>& handles, bool waitAll, int64_t timeoutMs) {
    return WaitMany(handles, waitAll, timeoutMs, SELECT_READ);
  }
  static int32_t WaitManyWritable(const std::vector<SocketEventHandle*>& handles, bool waitAll, int64_t timeoutMs) {
    return WaitMany(handles, waitAll, timeoutMs, SELECT_WRITE);
  }

 private:
  Read read_part_{this};
  Write write_part_{this};
  int32_t mode_;
  EventIFace* parts_[2] = {&read_part_, &write_part_};
  Mutex lock_;                // guards the two flags and the byte counts
  bool read_set_ = false;     // a wake byte waits in the wait socket
  bool write_set_ = true;     // the wait socket is left writable
  NativeSocket native_socket_ = kInvalidSocket;
  Socket wait_sock_;
  Socket peer_sock_;
  Error init_error_;
  uint32_t max_pending_ = 0;
  uint32_t pending_bytes_ = 0;
};

// Callers elsewhere take the handle as an event that starts clear and writable, in read mode.
template <class Handle, int Value>
class RWEventMappingImpl : public Handle {
 public:
  RWEventMappingImpl() : Handle(false, true, SocketEventHandle::kReadMode) {}
};

class RWEventMapping : public RWEventMappingImpl<SocketEventHandle, 1> {};

}  // namespace Filum::Util
