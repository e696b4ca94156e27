/*
 * Presents one UDP endpoint made of one or more datagram sockets, and keeps them on a common port
 * when it binds them itself. A successful open fills the active list internal_sockets_ and its
 * twin native_data_, then copies the list to owned_sockets_. Traffic and address queries go
 * through the active list, while settings, connecting and closing work on the owned one, which can
 * be the longer of the two after a non-exclusive Connect. Failures are described in the thread
 * error, and the return value only signals them. Close deletes the sockets and empties all three
 * lists.
 */
#include "Filum/Util/UDPSocket.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <ostream>

#include "Filum/Util/AsyncProxySelectorBackend.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Impl/Posix/ErrnoMapping.h"
#include "Filum/Util/Impl/Posix/PollWait.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/Time.h"

namespace Filum::Util {
namespace {

StaticInit gStaticInit("FilumUtil/src/UDPSocket", __LINE__);
const char kSource[] = "FilumUtil/src/UDPSocket";
// Errors raised in Wait carry this source name instead of kSource.
const char kWaitSource[] = "FilumUtil/src/Posix/UDPSocket_Posix";

// Counts the passes after the first, so BindAll makes at most four.
constexpr int kMaxRetries = 3;
constexpr size_t kMaxWaitSockets = 64;

// Takes only the category and code from the constant and stamps the caller's place on a new Error,
// because the constant itself carries the place where it was defined.
void SetConstant(const Error& constant, uint32_t line, const char* source = kSource) {
  SetThreadError(Error(constant.Category(), constant.Code(), Any(), nullptr, source, line));
}

// Reads the thread error at the moment of the call, so it must run before anything else can
// replace that error. Used for failures the caller has no other way to learn in detail.
void Report(const char* context, uint32_t line) {
  ReportUnexpectedError(Error::FromThreadError(), kSource, line, context);
}

// The address holds the platform's family number, which has to be converted before it can be
// compared with the socket's.
bool SameFamily(const Socket* socket, const SocketAddress& address) {
  return socket->GetFamily() == SocketAddress::FamilyFromNative(address.NativeFamily());
}

}  // namespace

// Close treats a closed object as an error, hence the check first. A destructor can't return a
// failure, so it is reported.
UDPSocket::~UDPSocket() {
  if (IsOpen() && !Close()) Report("Failed to close on destruction", __LINE__);
}

bool UDPSocket::CanAdd(Selector*, const SelectParams&) { return !internal_sockets_.empty() && !native_data_.empty(); }

// Lists the owned sockets, not just the active ones. A socket shown with active:0 is one that a
// non-exclusive Connect has set aside.
std::ostream& UDPSocket::Dump(std::ostream& out, const std::string& prefix, const std::string& indent) {
  out << prefix << "Sockets: " << internal_sockets_.size() << "\n";
  out << prefix << "next_recv_first:" << next_recv_first_.load() << "\n";
  out << prefix << "ignore_eintr:" << (ignore_eintr_ ? 1 : 0) << "\n";
  for (size_t i = 0; i < owned_sockets_.size(); ++i) {
    Socket* socket = owned_sockets_[i];
    bool active = false;
    for (Socket* used : internal_sockets_) active = active || used == socket;
    std::string inner = prefix + indent + indent;
    out << prefix << indent << "Socket " << i << ": \n";
    out << inner << "active:" << (active ? 1 : 0) << "\n";
    out << inner << "family:" << SocketAddress::FamilyName(socket->GetFamily()) << "\n";
    out << inner << "type:" << SocketAddress::TypeName(socket->GetType()) << "\n";
    out << inner << "proto:" << SocketAddress::ProtocolName(socket->GetProtocol()) << "\n";
    out << inner << "addr:" << socket->GetLocalAddress().ToString(true) << "\n";
  }
  return out;
}

// Returns kInvalid both when the lookup fails and when no record suits an active socket. A failed
// lookup empties the list, so ChooseDestination finds nothing in it.
SocketAddress UDPSocket::ResolveDestination(uint16_t port, const std::string& host, int flags,
                                            SocketAddress::Family family) {
  std::vector<BindableAddress> records;
  // RESOLVE_DEFAULT is replaced by 0 before other flags are added. The service is the port written
  // as digits, so it needs no lookup by name.
  int used = (flags == SocketAddress::RESOLVE_DEFAULT ? 0 : flags) | SocketAddress::RESOLVE_NUMERIC_SERVICE;
  if (!SocketAddress::ResolveList(records, host, std::to_string(port), used, family, SocketAddress::TYPE_DGRAM,
                                  SocketAddress::PROTOCOL_UDP))
    records.clear();
  return ChooseDestination(records);
}

// Prefers IPv4 whatever the order of the records: with IPv4 and IPv6 sockets active, the list
// [IPv6, IPv4] gives the IPv4 address. With only an IPv6 socket active the first loop finds
// nothing and the second returns the IPv6 one.
SocketAddress UDPSocket::ChooseDestination(const std::vector<BindableAddress>& records) {
  for (const BindableAddress& record : records)
    if (record.family == SocketAddress::FAMILY_INET4 && SupportsFamily(record)) return record.address;
  for (const BindableAddress& record : records)
    if (SupportsFamily(record)) return record.address;
  return SocketAddress::kInvalid;
}

bool UDPSocket::SupportsFamily(const BindableAddress& record) {
  for (Socket* socket : internal_sockets_)
    if (socket->GetFamily() == record.family) return true;
  return false;
}

bool UDPSocket::Open(const std::vector<BindableAddress>& records) { return BindAll(records); }

// RESOLVE_PASSIVE asks for addresses to bind to, so an empty host name can stand for the wildcard
// address, unlike in ResolveDestination.
bool UDPSocket::Open(uint16_t port, const std::string& host, int flags, SocketAddress::Family family) {
  std::vector<BindableAddress> records;
  int used = (flags == SocketAddress::RESOLVE_DEFAULT ? 0 : flags) | SocketAddress::RESOLVE_PASSIVE |
             SocketAddress::RESOLVE_NUMERIC_SERVICE;
  if (!SocketAddress::ResolveList(records, host, std::to_string(port), used, family, SocketAddress::TYPE_DGRAM,
                                  SocketAddress::PROTOCOL_UDP))
    return false;
  return Open(records);
}

bool UDPSocket::Open(const SocketAddress& address) {
  std::vector<BindableAddress> records{BindableAddress(SocketAddress::FamilyFromNative(address.NativeFamily()),
                                                       SocketAddress::TYPE_DGRAM, SocketAddress::PROTOCOL_UDP,
                                                       address, "")};
  return BindAll(records);
}

// For sockets that are in none of the lists yet. It can change the thread error, so a caller that
// still needs the error must copy it first.
void UDPSocket::DiscardSocket(Socket* socket, uint32_t line) {
  if (socket->IsOpen() && !socket->Close()) Report("Failed to close a socket we know is open during undo", line);
  delete socket;
}

// Binds one socket for each record and skips records whose socket can't be opened, set up or
// bound, so success means at least one socket, not one for each record. A port already in use or a
// port mismatch is not skipped: it undoes the whole pass.
bool UDPSocket::BindAll(const std::vector<BindableAddress>& records) {
  if (records.empty()) {
    SetConstant(kErrorInvalidParameter, __LINE__);
    return false;
  }
  if (IsOpen()) {
    SetConstant(UtilError::ALREADY_INITIALIZED, __LINE__);
    return false;
  }
  for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
    uint16_t port = 0;
    bool again = false;
    for (const BindableAddress& record : records) {
      auto* socket = new Socket();
      if (!socket->Open(record.family, record.type, record.protocol)) {
        delete socket;
        continue;
      }
      // An IPv6 socket in dual-stack mode would also claim the port for IPv4 and could collide
      // with the IPv4 socket of another record.
      if (record.family == SocketAddress::FAMILY_INET6 && !socket->SetDualStackMode(false)) {
        DiscardSocket(socket, __LINE__);
        continue;
      }
      // Reuse has to be set before Bind to have an effect on it. Non-blocking mode lets RecvFrom
      // go on to the next socket when one has no data.
      if ((reuse_ && !socket->SetReuse(true)) || !socket->SetBlocking(false)) {
        DiscardSocket(socket, __LINE__);
        continue;
      }
      SocketAddress bindAddress = record.address;
      // A record with port 0 takes over the port of the first bound socket. If the IPv4 socket was
      // given 50123, an IPv6 record with port 0 is bound to 50123 too; a record with its own port
      // keeps it.
      uint16_t recordPort = 0;
      if (record.address.TryGetPort(&recordPort) && recordPort == 0 && port != 0)
        bindAddress = record.address.WithPort(port);
      if (!socket->Bind(bindAddress)) {
        // Copied before the discard, which may put another error in its place.
        Error kept = Error::FromThreadError();
        DiscardSocket(socket, __LINE__);
        if (kept != SocketError::ADDRINUSE) continue;
        // Another socket holds the port the first one got from the system: start over on a
        // new port.
        if (IsOpen()) Close();
        // A new pass helps only if a socket was already bound in this one. With port still 0 the
        // very first bind was refused, so the error goes back to the caller at once.
        if (port != 0 && attempt < kMaxRetries) {
          again = true;
          break;
        }
        SetThreadError(kept);
        return false;
      }
      uint16_t localPort = 0;
      if (!socket->GetLocalAddress().TryGetPort(&localPort)) {
        DiscardSocket(socket, __LINE__);
        continue;
      }
      // The first socket sets the port for the pass, and later ones must match it. Records with
      // the fixed ports 5000 and 5001 end in the mismatch branch below, which closes everything.
      if (port == 0 || port == localPort) {
        port = localPort;
        internal_sockets_.push_back(socket);
        native_data_.push_back(socket);
        continue;
      }
      SetConstant(UtilError::UNDEFINED, __LINE__);
      Report("We expect all internal sockets to be bound to the same port", __LINE__);
      DiscardSocket(socket, __LINE__);
      if (IsOpen() && !Close()) Report("Failed to close a socket we know is open during undo", __LINE__);
      return false;
    }
    if (!again) break;
  }
  // Reached with an empty list when each record was skipped; the thread error is then whatever the
  // last failing step left.
  if (internal_sockets_.empty()) return false;
  // SetIgnoreEintr walks owned_sockets_, so the list must be filled before that call for the
  // stored setting to reach the new sockets.
  owned_sockets_ = internal_sockets_;
  SetIgnoreEintr(ignore_eintr_);
  return true;
}

// Wraps existing native sockets. Unlike BindAll it is all or nothing: the first one that can't be
// attached or made non-blocking ends the loop and undoes the earlier ones.
bool UDPSocket::OpenFromNative(const std::vector<NativeSocket>& natives, SocketAddress::Type type,
                               SocketAddress::Protocol protocol) {
  if (natives.empty()) {
    SetConstant(UtilError::INVALID_VALUE, __LINE__);
    return false;
  }
  if (IsOpen()) {
    SetConstant(UtilError::ALREADY_INITIALIZED, __LINE__);
    return false;
  }
  bool complete = true;
  for (NativeSocket native : natives) {
    auto* socket = new Socket();
    if (!socket->AttachNative(native, type, protocol, Socket::CONNECT_NONE)) {
      delete socket;
      complete = false;
      break;
    }
    if (!socket->SetBlocking(false)) {
      // This socket is not in the list yet, so the undo loop further down would miss it.
      if (!socket->Close()) Report("Failed to detach native socket during undo of OpenFromNative", __LINE__);
      delete socket;
      complete = false;
      break;
    }
    internal_sockets_.push_back(socket);
    native_data_.push_back(socket);
  }
  if (complete) {
    owned_sockets_ = internal_sockets_;
    SetIgnoreEintr(ignore_eintr_);
    return true;
  }
  // Closing the earlier sockets may overwrite the thread error, so it is saved here and put back
  // at the end.
  Error kept = Error::FromThreadError();
  for (Socket* socket : internal_sockets_) {
    if (!socket->Close()) Report("Failed to detach native socket during undo of OpenFromNative", __LINE__);
    delete socket;
  }
  internal_sockets_.clear();
  native_data_.clear();
  owned_sockets_.clear();
  SetThreadError(kept);
  return false;
}

// Goes on after a failure so that every socket is deleted and the lists are emptied; false then
// means that a step failed, not that the object is still open. Pointers from GetSocketFor are
// dangling afterwards.
bool UDPSocket::Close() {
  if (!IsOpen()) {
    SetConstant(UtilError::UNINITIALIZED, __LINE__);
    return false;
  }
  bool ok = true;
  // Has to come before the sockets are closed, so that the selector is not left watching
  // descriptors that are gone.
  if (!RemoveFromSelector()) {
    Report("Failed to unregister from Selector on close", __LINE__);
    ok = false;
  }
  // Sockets of an open that has not finished yet are only in the active list.
  std::vector<Socket*> all = owned_sockets_.empty() ? internal_sockets_ : owned_sockets_;
  for (Socket* socket : all) {
    if (socket->IsOpen() && !socket->Close()) {
      Report("Failed to close a socket we know is open", __LINE__);
      ok = false;
    }
    delete socket;
  }
  internal_sockets_.clear();
  owned_sockets_.clear();
  native_data_.clear();
  // A later open needs a new SetReuse call, whereas ignore_eintr_ and qos_ keep their values.
  reuse_ = false;
  return ok;
}

int32_t UDPSocket::SendTo(const void* data, int32_t length, const SocketAddress& destination, uint32_t flags) {
  if (!IsOpen()) {
    SetConstant(UtilError::UNINITIALIZED, __LINE__);
    return IO_ERROR;
  }
  // The front socket is the fallback, used when no later one has the destination's family.
  Socket* sender = internal_sockets_.front();
  for (size_t i = 1; i < internal_sockets_.size(); ++i) {
    if (SameFamily(internal_sockets_[i], destination)) {
      sender = internal_sockets_[i];
      break;
    }
  }
  return sender->SendTo(data, length, destination, flags);
}

// Tries each active socket once, starting at a rotating position, so that a busy socket can't
// starve the others. A result other than IO_WOULD_BLOCK, errors included, ends the search.
int32_t UDPSocket::RecvFrom(void* buffer, int32_t size, SocketAddress* source, uint32_t flags) {
  if (!IsOpen()) {
    SetConstant(UtilError::UNINITIALIZED, __LINE__);
    return IO_ERROR;
  }
  uint32_t count = static_cast<uint32_t>(internal_sockets_.size());
  uint32_t first = next_recv_first_.load();
  for (uint32_t i = 0; i < count; ++i) {
    Socket* socket = internal_sockets_[(first + i) % count];
    int32_t result = socket->RecvFrom(buffer, size, source, flags);
    if (result == IO_WOULD_BLOCK) continue;
    // The next call starts just behind the socket that answered: with two sockets, first 0 and i
    // 1, the counter becomes 2 and 2 % 2 is 0. A peek leaves it alone, so that the following read
    // starts at the same socket and can fetch the datagram just seen.
    if ((flags & RECV_PEEK) == 0) next_recv_first_.fetch_add(i + 1);
    return result;
  }
  return IO_WOULD_BLOCK;
}

// Returns the ready kinds, 0 on timeout and 1 on failure. The thread error is set for the last
// two, and is what tells a failure from a ready mask.
uint32_t UDPSocket::Wait(int64_t timeoutMs, uint32_t kinds) {
  if (!IsOpen()) {
    SetConstant(UtilError::UNINITIALIZED, __LINE__, kWaitSource);
    return 1;
  }
  uint32_t asked = kinds & (SELECT_READ | SELECT_WRITE);
  if (asked == 0) {
    SetConstant(kErrorInvalidParameter, __LINE__, kWaitSource);
    return 1;
  }
  std::vector<pollfd> entries;
  for (Socket* socket : internal_sockets_) {
    if (entries.size() == kMaxWaitSockets) break;
    bool listed = false;
    // Each descriptor is polled once, and sockets beyond the limit of kMaxWaitSockets are not
    // watched.
    for (const pollfd& entry : entries) listed = listed || entry.fd == socket->GetSocket();
    if (listed) continue;
    pollfd entry{socket->GetSocket(), 0, 0};
    if (asked & SELECT_READ) entry.events |= POLLIN;
    if (asked & SELECT_WRITE) entry.events |= POLLOUT;
    entries.push_back(entry);
  }
  int64_t start = GetMonotonicMs();
  for (;;) {
    // Worked out from the fixed start time on each pass, so interrupted polls don't prolong the
    // whole wait.
    int64_t remaining = Posix::WaitTimeLeft(start, timeoutMs);
    int count = poll(entries.data(), entries.size(), Posix::PollTime(remaining));
    if (count < 0) {
      int error = errno;
      if (error == EINTR && ignore_eintr_) continue;
      if (error == EINTR) {
        Error cause = SocketError::INTR;
        SetThreadError(Error(UtilError::INTERRUPTED.Category(), UtilError::INTERRUPTED.Code(), Any(), &cause,
                             kWaitSource, __LINE__));
      } else {
        SetThreadError(SocketError::Make(Posix::SocketCodeFromErrno(error), kWaitSource, __LINE__));
      }
      return 1;
    }
    if (count == 0) {
      // The time left was more than one poll call can take as an int, so the end of that poll is
      // not yet the end of the wait.
      if (remaining > INT_MAX && remaining != kTimeInfinite) continue;
      SetThreadError(kErrorTimeout);
      return 0;
    }
    uint32_t ready = 0;
    for (const pollfd& entry : entries) {
      if (entry.revents & POLLNVAL) {
        SetConstant(SocketError::NOTSOCK, __LINE__, kWaitSource);
        return 1;
      }
      if (entry.revents & POLLIN) ready |= SELECT_READ;
      if (entry.revents & POLLOUT) ready |= SELECT_WRITE;
      // An error or hang-up counts as ready for all the kinds asked for, so the caller goes on to
      // its socket call instead of waiting further.
      if (entry.revents & (POLLERR | POLLHUP)) ready |= asked;
    }
    if (ready != 0) return ready;
  }
}

// Can be called before opening: the value is stored and handed to the sockets when an open
// succeeds.
void UDPSocket::SetIgnoreEintr(bool ignore) {
  for (Socket* socket : owned_sockets_) socket->SetIgnoreEintr(ignore);
  ignore_eintr_ = ignore;
}

// Stops at the first socket that refuses; those before it keep the new value.
bool UDPSocket::ApplyPerSocket(bool (Socket::*setter)(int32_t), int32_t value) {
  if (!IsOpen()) {
    SetConstant(UtilError::UNINITIALIZED, __LINE__);
    return false;
  }
  for (Socket* socket : owned_sockets_)
    if (!(socket->*setter)(value)) return false;
  return true;
}

bool UDPSocket::SetSendBufferSize(int32_t size) { return ApplyPerSocket(&Socket::SetSendBufferSize, size); }
bool UDPSocket::SetReceiveBufferSize(int32_t size) { return ApplyPerSocket(&Socket::SetReceiveBufferSize, size); }

// Gives one value for each active socket, in list order. A negative value means failure, and out
// is then already resized and perhaps partly filled.
bool UDPSocket::QueryPerSocket(int32_t (Socket::*getter)(), std::vector<int32_t>& out) {
  if (!IsOpen()) {
    SetConstant(UtilError::UNINITIALIZED, __LINE__);
    return false;
  }
  out.resize(internal_sockets_.size());
  for (size_t i = 0; i < internal_sockets_.size(); ++i) {
    int32_t value = (internal_sockets_[i]->*getter)();
    if (value < 0) return false;
    out[i] = value;
  }
  return true;
}

bool UDPSocket::GetSendBufferSizes(std::vector<int32_t>& out) {
  return QueryPerSocket(&Socket::GetSendBufferSize, out);
}
bool UDPSocket::GetReceiveBufferSizes(std::vector<int32_t>& out) {
  return QueryPerSocket(&Socket::GetReceiveBufferSize, out);
}
bool UDPSocket::QueryReceiveSides(std::vector<int32_t>& out) { return QueryPerSocket(&Socket::QueryReceiveSide, out); }
bool UDPSocket::QuerySendSides(std::vector<int32_t>& out) { return QueryPerSocket(&Socket::QuerySendSide, out); }

// Picks the first owned socket of the destination's family, or the front one if none matches, and
// makes it the only active socket. If the connect fails, the lists stay as they were. Without
// exclusive the others remain open and owned, so a later Connect can choose one of them.
bool UDPSocket::Connect(const SocketAddress& destination, bool exclusive) {
  if (!IsOpen()) {
    SetConstant(UtilError::UNINITIALIZED, __LINE__);
    return false;
  }
  Socket* chosen = owned_sockets_.front();
  for (Socket* socket : owned_sockets_) {
    if (SameFamily(socket, destination)) {
      chosen = socket;
      break;
    }
  }
  if (!chosen->Connect(destination)) return false;
  if (exclusive) {
    for (Socket* socket : owned_sockets_) {
      if (socket == chosen) continue;
      if (!socket->Close()) Report("Failed to close a socket we know is open", __LINE__);
      delete socket;
    }
    owned_sockets_ = {chosen};
  }
  // After an exclusive connect the old active list may still point to deleted sockets, so it must
  // be replaced before anyone uses it.
  internal_sockets_ = {chosen};
  native_data_ = {chosen};
  return true;
}

// On a closed object it only stores the flag, which BindAll applies before binding.
bool UDPSocket::SetReuse(bool on) {
  bool old = reuse_;
  reuse_ = on;
  if (!IsOpen()) return true;
  for (size_t k = 0; k < owned_sockets_.size(); ++k) {
    if (owned_sockets_[k]->SetReuse(on)) continue;
    Error kept = Error::FromThreadError();
    reuse_ = old;
    // Only the sockets before k have changed. If the third fails, k is 2 and sockets 0 and 1 get
    // the old flag back.
    for (size_t i = 0; i < k; ++i)
      if (!owned_sockets_[i]->SetReuse(old)) Report("Failed to restore reuse flags during undo", __LINE__);
    SetThreadError(kept);
    return false;
  }
  return true;
}

// Follows the same undo scheme as SetReuse, with the first error saved and restored around it.
bool UDPSocket::SetQoS(int32_t trafficClass) {
  uint8_t old = qos_;
  qos_ = static_cast<uint8_t>(trafficClass);
  if (!IsOpen()) return true;
  for (size_t k = 0; k < owned_sockets_.size(); ++k) {
    if (owned_sockets_[k]->SetQoS(trafficClass)) continue;
    Error kept = Error::FromThreadError();
    qos_ = old;
    for (size_t i = 0; i < k; ++i)
      if (!owned_sockets_[i]->SetQoS(old)) Report("Failed to restore QoS during undo", __LINE__);
    SetThreadError(kept);
    return false;
  }
  return true;
}

// All or nothing: one socket without a valid address makes the whole result empty.
std::vector<SocketAddress> UDPSocket::GetLocalAddresses() {
  if (!IsOpen()) {
    SetConstant(UtilError::UNINITIALIZED, __LINE__);
    return {};
  }
  std::vector<SocketAddress> out;
  for (Socket* socket : internal_sockets_) {
    SocketAddress local = socket->GetLocalAddress();
    if (local == SocketAddress::kInvalid) return {};
    out.push_back(local);
  }
  return out;
}

std::vector<BindableAddress> UDPSocket::GetBindableAddresses() {
  if (!IsOpen()) {
    SetConstant(UtilError::UNINITIALIZED, __LINE__);
    return {};
  }
  std::vector<BindableAddress> out;
  for (Socket* socket : internal_sockets_) {
    SocketAddress local = socket->GetLocalAddress();
    if (socket->GetFamily() == 0 || socket->GetType() == 0 || socket->GetProtocol() == 0 ||
        local == SocketAddress::kInvalid)
      return {};
    out.emplace_back(socket->GetFamily(), socket->GetType(), socket->GetProtocol(), local, "");
  }
  return out;
}

// Returns 0 with UNDEFINED set if the active sockets disagree. A port that can't be read counts as
// 0, so ports 5000 and unreadable are a mismatch.
uint16_t UDPSocket::GetLocalPort() {
  if (!IsOpen()) {
    SetConstant(UtilError::UNINITIALIZED, __LINE__);
    return 0;
  }
  uint16_t common = 0;
  bool first = true;
  for (Socket* socket : internal_sockets_) {
    uint16_t port = 0;
    if (!socket->GetLocalAddress().TryGetPort(&port)) port = 0;
    if (!first && port != common) {
      SetConstant(UtilError::UNDEFINED, __LINE__);
      return 0;
    }
    common = port;
    first = false;
  }
  return common;
}

// Falls back to the front socket when no family matches. The object keeps ownership, so the caller
// must not delete the result.
Socket* UDPSocket::GetSocketFor(const SocketAddress& address) {
  if (!IsOpen()) {
    SetConstant(UtilError::UNINITIALIZED, __LINE__);
    return nullptr;
  }
  for (Socket* socket : internal_sockets_)
    if (SameFamily(socket, address)) return socket;
  return internal_sockets_.front();
}

// Takes the first AsyncProxySelectorBackend in the list and returns null rather than settle for
// another kind.
SelectorBackend* UDPSocket::ChooseBackend(Selector*, const std::vector<SelectorBackend*>& backends) {
  for (SelectorBackend* backend : backends)
    if (dynamic_cast<AsyncProxySelectorBackend*>(backend) != nullptr) return backend;
  return nullptr;
}

}  // namespace Filum::Util
