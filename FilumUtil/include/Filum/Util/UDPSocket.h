// One datagram endpoint for IPv4 and IPv6 at once: an internal socket per bind address, all
// on one port. Sends go out through the socket of the destination's family, receives take
// turns over the sockets, and a selector waits on all of them through the proxy back-end.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "Filum/Util/Selectable.h"
#include "Filum/Util/Socket.h"
#include "Filum/Util/SocketAddress.h"

namespace Filum::Util {

// The open sockets are held in two lists, one typed for datagram work and one typed for the
// selector, and both must change together. There is no separate open flag: a non-empty
// internal_sockets_ is the open state.
class UDPSocket : public Selectable {
 public:
  UDPSocket() = default;
  ~UDPSocket() override;

  SelectorBackend* ChooseBackend(Selector* selector, const std::vector<SelectorBackend*>& backends) override;
  bool CanAdd(Selector* selector, const SelectParams& params) override;
  // The proxy back-end casts this pointer back to a vector of Selectable*, so the exact type of
  // native_data_ is part of the contract. It is the address of the live member: never null, and an
  // empty list when no socket is open. The back-end walks the list again on each modify and
  // remove, so take the object out of its selector before Close(); otherwise it cannot reach the
  // internal sockets' nodes.
  void* GetNativeData() override { return &native_data_; }
  std::ostream& Dump(std::ostream& out, const std::string& prefix, const std::string& indent) override;

  virtual SocketAddress ResolveDestination(uint16_t port, const std::string& host, int flags,
                                           SocketAddress::Family family);
  virtual SocketAddress ChooseDestination(const std::vector<BindableAddress>& records);
  virtual bool SupportsFamily(const BindableAddress& record);
  virtual bool Open(const std::vector<BindableAddress>& records);
  virtual bool Open(uint16_t port, const std::string& host, int flags, SocketAddress::Family family);
  // Goes through the virtual Open, so overriding Open changes Bind as well; Send and Receive
  // follow SendTo and RecvFrom in the same way.
  virtual bool Bind(const std::vector<BindableAddress>& records) { return Open(records); }
  virtual bool Bind(uint16_t port, const std::string& host, int flags, SocketAddress::Family family) {
    return Open(port, host, flags, family);
  }
  virtual bool BindAll(const std::vector<BindableAddress>& records);
  virtual bool Open(const SocketAddress& address);
  virtual bool Close();
  virtual bool IsOpen() const { return !internal_sockets_.empty(); }
  virtual int32_t Send(const void* data, int32_t length, const SocketAddress& destination, uint32_t flags) {
    return SendTo(data, length, destination, flags);
  }
  virtual int32_t SendTo(const void* data, int32_t length, const SocketAddress& destination, uint32_t flags);
  virtual int32_t Receive(void* buffer, int32_t size, SocketAddress* source, uint32_t flags) {
    return RecvFrom(buffer, size, source, flags);
  }
  virtual int32_t RecvFrom(void* buffer, int32_t size, SocketAddress* source, uint32_t flags);
  virtual uint32_t Wait(int64_t timeoutMs, uint32_t kinds);
  virtual void SetIgnoreEintr(bool ignore);
  virtual bool GetIgnoreEintr() const { return ignore_eintr_; }
  virtual bool SetSendBufferSize(int32_t size);
  virtual bool GetSendBufferSizes(std::vector<int32_t>& out);
  virtual bool SetReceiveBufferSize(int32_t size);
  virtual bool GetReceiveBufferSizes(std::vector<int32_t>& out);
  virtual bool QueryReceiveSides(std::vector<int32_t>& out);
  virtual bool QuerySendSides(std::vector<int32_t>& out);
  virtual bool Connect(const SocketAddress& destination, bool exclusive);
  virtual bool SetReuse(bool on);
  virtual bool GetReuse() const { return reuse_; }
  virtual bool SetQoS(int32_t trafficClass);
  virtual uint8_t GetQoS() const { return qos_; }
  virtual std::vector<SocketAddress> GetLocalAddresses();
  virtual std::vector<BindableAddress> GetBindableAddresses();
  virtual uint16_t GetLocalPort();
  virtual Socket* GetSocketFor(const SocketAddress& address);
  virtual const std::vector<Socket*>& GetInternalSockets() const { return internal_sockets_; }

  // Adopts bound sockets that stay the caller's.
  bool OpenFromNative(const std::vector<NativeSocket>& natives, SocketAddress::Type type,
                      SocketAddress::Protocol protocol);

 private:
  void DiscardSocket(Socket* socket, uint32_t line);
  // The caller names the Socket setter to use, so an option fits here only if its setter takes one
  // int32_t and returns bool.
  bool ApplyPerSocket(bool (Socket::*setter)(int32_t), int32_t value);
  // The getter's counterpart; it fills a vector because one number cannot speak for several
  // sockets.
  bool QueryPerSocket(int32_t (Socket::*getter)(), std::vector<int32_t>& out);

  std::vector<Socket*> internal_sockets_;
  // The same sockets, as the list of internal selectables the proxy back-end reads.
  std::vector<Selectable*> native_data_;
  // Atomic so that concurrent receives can share it without a lock; being unsigned, it wraps from
  // 4294967295 to 0 with defined behaviour.
  std::atomic<uint32_t> next_recv_first_{0};
  std::vector<Socket*> owned_sockets_;
  bool ignore_eintr_ = true;
  bool reuse_ = false;
  // Narrower than SetQoS's int32_t argument: only 0 to 255 fit, which covers the classes
  // WinsockQoSHandler accepts, 224 at most.
  uint8_t qos_ = 0;
};

}  // namespace Filum::Util
