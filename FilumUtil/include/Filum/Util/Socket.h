// The library's one socket wrapper: datagram, stream and raw sockets of both families, a
// member of a selector's wait set that can also wait for itself. Failures leave the reason
// as the thread's last error; transfers return byte counts or the IO_ codes below.
#pragma once

#include <cstdint>

#include "Filum/Util/Selectable.h"
#include "Filum/Util/SocketAddress.h"
#include "Filum/Util/WinsockHelpers.h"

namespace Filum::Util {

class AsyncSOCKETSelectorBackend;

using NativeSocket = int;
inline constexpr NativeSocket kInvalidSocket = -1;

inline constexpr int32_t IO_ERROR = -1;
inline constexpr int32_t IO_WOULD_BLOCK = -2;
inline constexpr int32_t IO_WRITE_WOULD_BLOCK = -3;
inline constexpr int32_t IO_CLOSED = -4;

inline constexpr uint32_t RECV_PEEK = 1;
inline constexpr uint32_t RECV_REPORT_TRUNCATION = 2;

class Socket : public Selectable {
 public:
  enum ConnectState : int32_t { CONNECT_NONE = 0, CONNECT_CONNECTING = 1, CONNECT_CONNECTED = 2 };
  enum ShutdownMode : int32_t { SHUTDOWN_BOTH = 0, SHUTDOWN_READ = 1, SHUTDOWN_WRITE = 2 };

  Socket() = default;
  ~Socket() override;

  SelectorBackend* ChooseBackend(Selector* selector, const std::vector<SelectorBackend*>& backends) override;
  void* GetNativeData() override { return &s_; }
  void* AttachToSelector(SelectorService* selector, SelectorNode* node) override;
  SelectorNode* DetachFromSelector(SelectorService* selector) override;

  virtual void SetIgnoreEintr(bool ignore) { ignore_eintr_ = ignore; }
  virtual bool GetIgnoreEintr() const { return ignore_eintr_; }
  virtual bool Open(SocketAddress::Family family, SocketAddress::Type type, SocketAddress::Protocol protocol);
  virtual bool IsOpen() const { return s_ != kInvalidSocket; }
  virtual bool Close();
  virtual SocketAddress::Family GetFamily() const { return family_; }
  virtual SocketAddress::Type GetType() const { return type_; }
  virtual SocketAddress::Protocol GetProtocol() const { return protocol_; }
  virtual bool Bind(const SocketAddress& address);
  virtual SocketAddress GetLocalAddress();
  virtual bool SetBlocking(bool on);
  virtual bool IsBlocking() const { return blocking_; }
  virtual bool SetSendBufferSize(int32_t size);
  virtual int32_t GetSendBufferSize();
  virtual int32_t QuerySendSide();
  virtual int32_t QueryReceiveSide();
  virtual bool SetReuseAddress(bool on);
  virtual bool GetReuseAddress(bool* on);
  virtual bool SetReusePort(bool on);
  virtual bool GetReusePort(bool* on);
  virtual bool SetBroadcast(bool on);
  virtual bool GetBroadcast(bool* on);
  virtual bool SetReuse(bool on);
  virtual bool SetNoDelay(bool on);
  virtual bool GetNoDelay(bool* on);
  // A TOS value of 32, 160 or 224 marks the socket's packets; 0 ends the marking.
  virtual bool SetQoS(int32_t trafficClass);
  virtual int32_t GetQoS();
  virtual bool SetReceiveBufferSize(int32_t size);
  virtual int32_t GetReceiveBufferSize();
  virtual bool SetDualStackMode(bool dual);
  virtual bool GetDualStackMode(bool* dual);
  virtual int32_t SendTo(const void* data, int32_t length, const SocketAddress& destination, uint32_t flags);
  virtual int32_t RecvFrom(void* buffer, int32_t size, SocketAddress* source, uint32_t flags);
  // The ready kinds; 0 on time-out (kErrorTimeout), 1 on failure.
  virtual uint32_t Wait(int64_t timeoutMs, uint32_t kinds);
  virtual NativeSocket GetSocket() const { return s_; }
  virtual SocketAddress GetPeerAddress();
  virtual bool Connect(const SocketAddress& address);
  virtual bool WaitForConnect(int64_t timeoutMs);
  virtual bool Listen(int32_t backlog);
  virtual bool Accept(Socket* target, SocketAddress* peer);
  virtual bool Shutdown(ShutdownMode mode);
  virtual int32_t Write(const void* data, int32_t length);
  virtual int32_t Read(void* buffer, int32_t size);
  virtual bool IsConnecting() const { return connection_ == CONNECT_CONNECTING; }
  virtual bool IsConnected() const { return connection_ == CONNECT_CONNECTED; }

  // Adopts a bound socket that stays the caller's: Close only forgets it.
  bool AttachNative(NativeSocket native, SocketAddress::Type type, SocketAddress::Protocol protocol,
                    ConnectState state);
  bool Assign(NativeSocket native, bool blocking, ConnectState state, SocketAddress::Family family,
              SocketAddress::Type type, SocketAddress::Protocol protocol);

  // The writable and connect-result levels, pushed to the event back-end as they change.
  void OnWritable();
  void ClearWritable();
  void OnConnectResult();
  void ClearConnectResult();
  bool IsWritable() const { return writable_; }
  bool HasConnectedResult() const { return have_connected_result_; }
  bool IsOwned() const { return owned_; }
  AsyncSOCKETSelectorBackend* GetBackend() const { return backend_; }

 private:
  bool SetIntOption(int level, int name, int value, uint32_t line);
  bool GetIntOption(int level, int name, int* value, uint32_t line);
  bool GetBoolOption(int level, int name, bool* on, uint32_t line);

  bool writable_ = true;
  bool have_connected_result_ = false;
  AsyncSOCKETSelectorBackend* backend_ = nullptr;
  WinsockReference winsock_;
  WinsockQoSHandler qos_;
  NativeSocket s_ = kInvalidSocket;
  bool owned_ = true;
  bool blocking_ = true;
  ConnectState connection_ = CONNECT_NONE;
  SocketAddress::Family family_ = SocketAddress::FAMILY_UNSPECIFIED;
  SocketAddress::Type type_ = SocketAddress::TYPE_UNSPECIFIED;
  SocketAddress::Protocol protocol_ = SocketAddress::PROTOCOL_UNSPECIFIED;
  bool ignore_eintr_ = true;
};

// Polls one descriptor for the kinds asked, as Socket::Wait does; shared by the other
// single-socket waits. The error location is the caller's.
uint32_t WaitForSocket(NativeSocket socket, int64_t timeoutMs, uint32_t kinds, bool ignoreEintr,
                       const char* source, bool acceptConnect);

}  // namespace Filum::Util
