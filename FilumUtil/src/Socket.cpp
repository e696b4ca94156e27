/*
 * Wraps one native socket descriptor in an object that opens, borrows or accepts it, moves data
 * through it and keeps a selector back-end informed. Open, AttachNative or Assign stores the
 * descriptor with its cached mode, type and family, and Close resets them so that the object can
 * be used again. Failures go into the thread error with the place they were raised, while the
 * return value says only that something failed. Calls that can be interrupted share one pattern:
 * keep errno, repeat on EINTR if the socket ignores interruptions, then map the code. Sending and
 * connecting also update two levels, writability and connect result, which the event back-end
 * follows.
 */
#include "Filum/Util/Socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "Filum/Util/AsyncSOCKETSelectorBackend.h"
#include "Filum/Util/AsyncThreadedSOCKETSelectorBackend.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Impl/Posix/ErrnoMapping.h"
#include "Filum/Util/Impl/Posix/PollWait.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/Time.h"

namespace Filum::Util {
namespace {

StaticInit gStaticInit("FilumUtil/src/Socket", __LINE__);
const char kSource[] = "FilumUtil/src/Socket";
const char kWaitSource[] = "FilumUtil/src/Posix/Socket_Posix";

// Builds a fresh error from the constant's category and code so that it carries the place where it
// was raised. The line has to come from the caller, or these failures would point into this
// helper.
void SetConstant(const Error& constant, const char* source, uint32_t line) {
  SetThreadError(Error(constant.Category(), constant.Code(), Any(), nullptr, source, line));
}

void SetSocketCode(int32_t code, const char* source, uint32_t line) {
  SetThreadError(SocketError::Make(code, source, line));
}

// The socket's own or its peer's address (getsockname or getpeername).
SocketAddress QueryAddress(NativeSocket socket, int (*query)(int, sockaddr*, socklen_t*), uint32_t line) {
  SocketAddress address;
  // The query reads length as the room available and writes back the size it filled in, which then
  // becomes the length of the address. On failure the line handed in names the calling method, and
  // the result is kInvalid, which SetQoS tests for.
  socklen_t length = SocketAddress::kStorageSize;
  if (query(socket, address.Native(), &length) != 0) {
    SetSocketCode(Posix::SocketCodeFromErrno(errno), kSource, line);
    return SocketAddress::kInvalid;
  }
  address.Length() = static_cast<int32_t>(length);
  return address;
}

void SetWithCause(const Error& constant, const Error& cause, const char* source, uint32_t line) {
  SetThreadError(Error(constant.Category(), constant.Code(), Any(), &cause, source, line));
}

void SetInterrupted(const char* source, uint32_t line) {
  SetWithCause(UtilError::INTERRUPTED, SocketError::INTR, source, line);
}

// Hands the current thread error to the unexpected-error report, for instance from the destructor,
// which has no return value. It must directly follow the failed call, before another call replaces
// that error.
void Report(const char* context, uint32_t line) {
  ReportUnexpectedError(Error::FromThreadError(), kSource, line, context);
}

}  // namespace

// Returns 0 on timeout, 1 on error and otherwise the SELECT_ kinds found ready, so callers must
// test for 0 and 1 before reading the value as a set. Kinds that are not served are dropped
// without notice; it is an error only if none remain. SELECT_CONNECT is served only with
// acceptConnect.
uint32_t WaitForSocket(NativeSocket socket, int64_t timeoutMs, uint32_t kinds, bool ignoreEintr, const char* source,
                       bool acceptConnect) {
  uint32_t served = SELECT_READ | SELECT_WRITE | (acceptConnect ? SELECT_CONNECT : 0);
  uint32_t asked = kinds & served;
  if (asked == 0) {
    SetConstant(kErrorInvalidParameter, source, __LINE__);
    return 1;
  }
  pollfd entry{socket, 0, 0};
  if (asked & SELECT_READ) entry.events |= POLLIN;
  // A connect in progress shows its end as writability, so both kinds wait for the same poll
  // event.
  if (asked & (SELECT_WRITE | SELECT_CONNECT)) entry.events |= POLLOUT;
  int64_t start = GetMonotonicMs();
  for (;;) {
    // The time left is worked out anew from the start on each round, so interruptions do not
    // stretch the wait.
    int64_t remaining = Posix::WaitTimeLeft(start, timeoutMs);
    entry.revents = 0;
    int count = poll(&entry, 1, Posix::PollTime(remaining));
    if (count < 0) {
      int error = errno;
      if (error == EINTR && ignoreEintr) continue;
      if (error == EINTR)
        SetInterrupted(source, __LINE__);
      else
        SetSocketCode(Posix::SocketCodeFromErrno(error), source, __LINE__);
      return 1;
    }
    if (count == 0) {
      // poll takes its time as an int, at most 2147483647 ms or about 24.8 days. When more than
      // that was left, a count of 0 ends only one piece of the wait and the loop goes on.
      if (remaining > INT_MAX && remaining != kTimeInfinite) continue;
      SetThreadError(kErrorTimeout);
      return 0;
    }
    if (entry.revents & POLLNVAL) {
      SetConstant(SocketError::NOTSOCK, source, __LINE__);
      return 1;
    }
    // POLLOUT yields SELECT_WRITE even when only SELECT_CONNECT was asked, so the result can hold
    // a kind the caller did not name.
    uint32_t ready = 0;
    if (entry.revents & POLLIN) ready |= SELECT_READ;
    if (entry.revents & POLLOUT) ready |= SELECT_WRITE | (asked & SELECT_CONNECT);
    // A failed connect or a broken connection counts for every kind asked.
    if (entry.revents & (POLLERR | POLLHUP)) ready |= asked;
    if (ready != 0) return ready;
  }
}

// A destructor cannot return a failure, so each one is reported and the next step still runs.
// RemSocket comes first, while the descriptor is still open; Close itself would only call
// ForgetSocket.
Socket::~Socket() {
  if (qos_.HasSocket() && !qos_.RemSocket()) Report("WinsockQoSHandler::RemSocket()", __LINE__);
  if (qos_.IsOpen() && !qos_.Close()) Report("WinsockQoSHandler::Close()", __LINE__);
  if (IsOpen() && !Close()) Report("Socket::Close()", __LINE__);
}

// Type, family and protocol are remembered only once the descriptor is fully set up. An IPv6
// socket starts with dual-stack mode off, so it carries no IPv4 traffic until
// SetDualStackMode(true) is called.
bool Socket::Open(SocketAddress::Family family, SocketAddress::Type type, SocketAddress::Protocol protocol) {
  if (IsOpen()) {
    SetConstant(UtilError::ALREADY_INITIALIZED, kSource, __LINE__);
    return false;
  }
  owned_ = true;
  // SOCK_CLOEXEC is part of the creating call, so a program started from another thread at that
  // moment cannot inherit the descriptor.
  NativeSocket created = socket(SocketAddress::FamilyToNative(family), SocketAddress::TypeToNative(type) | SOCK_CLOEXEC,
                                SocketAddress::ProtocolToNative(protocol));
  if (created < 0) {
    SetSocketCode(Posix::SocketCodeFromErrno(errno), kSource, __LINE__);
    return false;
  }
  // Unconnected datagram sockets here never see the ICMP errors of earlier sends, and
  // connected ones do: the reset reporting the library wants needs no switch.
  s_ = created;
  // SetDualStackMode works on s_, which is why s_ is assigned first and taken back if the option
  // fails. The error is kept aside because closing and reporting may replace the one the caller is
  // to see.
  if (family == SocketAddress::FAMILY_INET6 && !SetDualStackMode(false)) {
    Error kept = Error::FromThreadError();
    if (close(created) != 0) Report("closesocket(s)", __LINE__);
    s_ = kInvalidSocket;
    SetThreadError(kept);
    return false;
  }
  type_ = type;
  family_ = family;
  protocol_ = protocol;
  blocking_ = true;
  connection_ = CONNECT_NONE;
  // A new socket has an empty send buffer and no connect outcome, so both levels start from there,
  // whatever an earlier use of the object left behind.
  OnWritable();
  ClearConnectResult();
  return true;
}

// Borrows a descriptor opened elsewhere: owned_ becomes false, so Close lets go of it without
// closing it. The checks all come before the first field is set, so a refusal leaves the object as
// it was. blocking_ is set to true without asking the system, so the descriptor is expected to be
// in blocking mode, and the connect state is taken from the caller.
bool Socket::AttachNative(NativeSocket native, SocketAddress::Type type, SocketAddress::Protocol protocol,
                          ConnectState state) {
  if (IsOpen()) {
    SetConstant(UtilError::ALREADY_INITIALIZED, kSource, __LINE__);
    return false;
  }
  if (native == kInvalidSocket) {
    SetConstant(UtilError::INVALID_VALUE, kSource, __LINE__);
    return false;
  }
  int nativeType = 0;
  socklen_t length = sizeof nativeType;
  if (getsockopt(native, SOL_SOCKET, SO_TYPE, &nativeType, &length) != 0) {
    SetSocketCode(Posix::SocketCodeFromErrno(errno), kSource, __LINE__);
    return false;
  }
  if (nativeType != SocketAddress::TypeToNative(type)) {
    SetConstant(UtilError::INVALID_VALUE, kSource, __LINE__);
    return false;
  }
  SocketAddress local;
  socklen_t addressLength = SocketAddress::kStorageSize;
  if (getsockname(native, local.Native(), &addressLength) != 0) {
    SetSocketCode(Posix::SocketCodeFromErrno(errno), kSource, __LINE__);
    return false;
  }
  local.Length() = static_cast<int32_t>(addressLength);
  uint16_t port = 0;
  // An unbound IPv4 or IPv6 socket reports port 0 and is refused with INVALID_VALUE. A family
  // without ports, such as a Unix domain socket, fails TryGetPort and gives UNSUPPORTED.
  if (!local.TryGetPort(&port) || port == 0) {
    SetConstant(local.TryGetPort(&port) ? UtilError::INVALID_VALUE : UtilError::UNSUPPORTED, kSource, __LINE__);
    return false;
  }
  SocketAddress::Family family = SocketAddress::FamilyFromNative(local.NativeFamily());
  if (family != SocketAddress::FAMILY_INET4 && family != SocketAddress::FAMILY_INET6) {
    SetConstant(UtilError::UNSUPPORTED, kSource, __LINE__);
    return false;
  }
  family_ = family;
  protocol_ = protocol;
  s_ = native;
  owned_ = false;
  blocking_ = true;
  type_ = type;
  connection_ = state;
  OnWritable();
  ClearConnectResult();
  return true;
}

// Stores the values as given and asks the system nothing, so they must already be right. owned_ is
// not touched; Close leaves it true, so a descriptor stored after that is closed along with the
// object.
bool Socket::Assign(NativeSocket native, bool blocking, ConnectState state, SocketAddress::Family family,
                    SocketAddress::Type type, SocketAddress::Protocol protocol) {
  if (IsOpen()) {
    SetConstant(UtilError::ALREADY_INITIALIZED, kSource, __LINE__);
    return false;
  }
  s_ = native;
  blocking_ = blocking;
  connection_ = state;
  family_ = family;
  type_ = type;
  protocol_ = protocol;
  return true;
}

bool Socket::Close() {
  if (!IsOpen()) {
    SetConstant(UtilError::ALREADY_DESTROYED, kSource, __LINE__);
    return false;
  }
  // The levels are cleared while the socket is still with its back-end: DetachFromSelector sets
  // backend_ to null, and a clear after that would reach nobody.
  ClearWritable();
  ClearConnectResult();
  if (!RemoveFromSelector()) Report("OnDestroy()", __LINE__);
  bool ok = true;
  // A borrowed descriptor skips this block, so it stays open and keeps its blocking mode for its
  // owner.
  if (owned_) {
    if (!SetBlocking(false)) Report("Socket::SetBlocking(false)", __LINE__);
    // The descriptor is released even when close reports a failure, so the socket counts
    // as closed either way: closing its number again could hit a socket opened since.
    if (close(s_) != 0) {
      SetSocketCode(Posix::SocketCodeFromErrno(errno), kSource, __LINE__);
      ok = false;
    }
  }
  if (qos_.HasSocket()) qos_.ForgetSocket();
  // Accept takes a target only if its connect state, blocking mode, type and family hold these
  // values, so the reset is what lets a closed socket be used as a target.
  connection_ = CONNECT_NONE;
  s_ = kInvalidSocket;
  owned_ = true;
  blocking_ = true;
  type_ = SocketAddress::TYPE_UNSPECIFIED;
  family_ = SocketAddress::FAMILY_UNSPECIFIED;
  return ok;
}

// An address of length 0 is refused here with INVAL and never reaches the system call.
bool Socket::Bind(const SocketAddress& address) {
  if (address.Length() == 0) {
    SetConstant(SocketError::INVAL, kSource, __LINE__);
    return false;
  }
  if (bind(s_, address.Native(), static_cast<socklen_t>(address.Length())) != 0) {
    SetSocketCode(Posix::SocketCodeFromErrno(errno), kSource, __LINE__);
    return false;
  }
  return true;
}

SocketAddress Socket::GetLocalAddress() { return QueryAddress(s_, getsockname, __LINE__); }

SocketAddress Socket::GetPeerAddress() { return QueryAddress(s_, getpeername, __LINE__); }

// A socket that has an owner cannot be switched back to blocking, since one blocking call would
// then hold up whoever drives it. Switching to non-blocking is open at any time, and Close relies
// on that.
bool Socket::SetBlocking(bool on) {
  if (on && HasOwner()) {
    SetConstant(UtilError::RESOURCE_IN_USE, kSource, __LINE__);
    return false;
  }
  // FIONBIO takes 1 for non-blocking, the reverse of the parameter.
  int nonBlocking = on ? 0 : 1;
  if (ioctl(s_, FIONBIO, &nonBlocking) != 0 && errno != EINVAL) {
    SetSocketCode(Posix::SocketCodeFromErrno(errno), kSource, __LINE__);
    return false;
  }
  blocking_ = on;
  return true;
}

bool Socket::SetIntOption(int level, int name, int value, uint32_t line) {
  if (setsockopt(s_, level, name, &value, sizeof value) != 0) {
    SetSocketCode(Posix::SocketCodeFromErrno(errno), kSource, line);
    return false;
  }
  return true;
}

bool Socket::GetIntOption(int level, int name, int* value, uint32_t line) {
  socklen_t length = sizeof *value;
  if (getsockopt(s_, level, name, value, &length) != 0) {
    SetSocketCode(Posix::SocketCodeFromErrno(errno), kSource, line);
    return false;
  }
  return true;
}

// Leaves the caller's flag untouched when the option cannot be read, so the return value has to be
// looked at first.
bool Socket::GetBoolOption(int level, int name, bool* on, uint32_t line) {
  int value = 0;
  if (!GetIntOption(level, name, &value, line)) return false;
  *on = value != 0;
  return true;
}

bool Socket::SetSendBufferSize(int32_t size) {
  if (!SetIntOption(SOL_SOCKET, SO_SNDBUF, size, __LINE__)) return false;
  // A changed buffer size may make room where the last send found none, so writability is
  // announced again; if there is still no room, the next send clears the level.
  OnWritable();
  return true;
}

// On Linux the value read back is normally twice the one set, because the kernel adds room for its
// own bookkeeping: 65536 set reads as 131072, within the system's limits. The value -1 means
// failure, with the reason in the thread error.
int32_t Socket::GetSendBufferSize() {
  int value = 0;
  return GetIntOption(SOL_SOCKET, SO_SNDBUF, &value, __LINE__) ? value : -1;
}

int32_t Socket::QuerySendSide() {
  SetConstant(UtilError::UNSUPPORTED, kSource, __LINE__);
  return -1;
}

int32_t Socket::QueryReceiveSide() {
  SetConstant(UtilError::UNSUPPORTED, kSource, __LINE__);
  return -1;
}

bool Socket::SetReuseAddress(bool on) { return SetIntOption(SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0, __LINE__); }
bool Socket::GetReuseAddress(bool* on) { return GetBoolOption(SOL_SOCKET, SO_REUSEADDR, on, __LINE__); }

// Port sharing here balances load between sockets instead of handing a port over, which is
// not what callers of reuse expect; it is refused as on a platform without it.
bool Socket::SetReusePort(bool) {
  SetConstant(UtilError::UNSUPPORTED, kSource, __LINE__);
  return false;
}

bool Socket::GetReusePort(bool*) {
  SetConstant(UtilError::UNSUPPORTED, kSource, __LINE__);
  return false;
}

bool Socket::SetBroadcast(bool on) { return SetIntOption(SOL_SOCKET, SO_BROADCAST, on ? 1 : 0, __LINE__); }
bool Socket::GetBroadcast(bool* on) { return GetBoolOption(SOL_SOCKET, SO_BROADCAST, on, __LINE__); }

// Reuse counts as set when only the port half is unsupported. As SetReusePort refuses with
// UNSUPPORTED here, the outcome is that of SetReuseAddress, but the thread error still holds
// UNSUPPORTED after a true result, so callers must not read it as a sign of failure.
bool Socket::SetReuse(bool on) {
  if (!SetReuseAddress(on)) return false;
  if (SetReusePort(on)) return true;
  return Error::FromThreadError() == UtilError::UNSUPPORTED;
}

bool Socket::SetNoDelay(bool on) { return SetIntOption(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, __LINE__); }
bool Socket::GetNoDelay(bool* on) { return GetBoolOption(IPPROTO_TCP, TCP_NODELAY, on, __LINE__); }

bool Socket::SetReceiveBufferSize(int32_t size) { return SetIntOption(SOL_SOCKET, SO_RCVBUF, size, __LINE__); }

int32_t Socket::GetReceiveBufferSize() {
  int value = 0;
  return GetIntOption(SOL_SOCKET, SO_RCVBUF, &value, __LINE__) ? value : -1;
}

// The system option means IPv6 only, so the flag is turned round: dual-stack on writes 0. Linux
// refuses a change once the socket is bound, so this belongs before Bind.
bool Socket::SetDualStackMode(bool dual) { return SetIntOption(IPPROTO_IPV6, IPV6_V6ONLY, dual ? 0 : 1, __LINE__); }

bool Socket::GetDualStackMode(bool* dual) {
  int v6only = 0;
  if (!GetIntOption(IPPROTO_IPV6, IPV6_V6ONLY, &v6only, __LINE__)) return false;
  *dual = v6only == 0;
  return true;
}

// Class 0 takes the marking away and closes the handler; it succeeds at once if the handler was
// never opened. Another class opens the handler when needed, removes the current entry and adds
// the socket again with the new class and a destination.
bool Socket::SetQoS(int32_t trafficClass) {
  if (trafficClass == 0) {
    if (!qos_.IsOpen()) return true;
    if (qos_.HasSocket() && !qos_.RemSocket()) Report("WinsockQoSHandler::RemSocket()", __LINE__);
    if (qos_.Close()) return true;
    Report("WinsockQoSHandler::Close()", __LINE__);
    return false;
  }
  // An unknown class is refused before the current marking is touched, so that a failed
  // change leaves the socket as it was.
  if (!WinsockQoSHandler::IsTrafficClass(trafficClass)) {
    SetThreadError(SystemError::Make(87, kSource, __LINE__));
    return false;
  }
  if (!qos_.IsOpen() && !qos_.Open()) return false;
  if (qos_.HasSocket() && !qos_.RemSocket()) {
    Report("WinsockQoSHandler::RemSocket()", __LINE__);
    return false;
  }
  // A connected socket is marked for its peer. Without a peer the query fails, and the wildcard
  // address of the socket's family stands in. The failed query leaves its error in the thread
  // error even if the marking then succeeds.
  SocketAddress destination = GetPeerAddress();
  if (destination == SocketAddress::kInvalid) {
    if (family_ == SocketAddress::FAMILY_INET4) {
      destination = SocketAddress::IPV4_ANY;
    } else if (family_ == SocketAddress::FAMILY_INET6) {
      destination = SocketAddress::IPV6_ANY;
    } else {
      SetConstant(UtilError::INVALID_VALUE, kSource, __LINE__);
      return false;
    }
  }
  return qos_.AddSocket(s_, trafficClass, destination);
}

// Returns 0 when no marking is in place, the same value that SetQoS takes to remove one, and -1
// only for a socket that is not open.
int32_t Socket::GetQoS() {
  if (!IsOpen()) {
    SetConstant(SocketError::NOTSOCK, kSource, __LINE__);
    return -1;
  }
  return qos_.IsOpen() && qos_.HasSocket() ? qos_.GetTrafficClass() : 0;
}

// Returns true only when the connection stands at once. False with WOULDBLOCK means that it is
// still being made and WaitForConnect can finish the job; other errors are final for this call or
// tell of an interruption.
bool Socket::Connect(const SocketAddress& address) {
  connection_ = CONNECT_CONNECTING;
  int result;
  int error = 0;
  bool repeated = false;
  for (;;) {
    result = connect(s_, address.Native(), static_cast<socklen_t>(address.Length()));
    error = result != 0 ? errno : 0;
    if (result != 0 && error == EINTR && ignore_eintr_) {
      repeated = true;
      continue;
    }
    break;
  }
  // A repeat after an interruption finds the first attempt still running or done.
  if (repeated && result != 0 && error == EISCONN) result = 0;
  // Example: the first call gives EINTR and the second EALREADY, which becomes EINPROGRESS and so
  // the would-block case. Had the second given EISCONN, the first attempt would have succeeded in
  // the meantime and the result is 0. Without a repeat both codes stay errors, as they then
  // concern an earlier connect.
  if (repeated && result != 0 && error == EALREADY) error = EINPROGRESS;
  if (result != 0) {
    // A connect that goes on in the background is the would-block case, whatever the
    // system calls it.
    if (error == EINPROGRESS || error == EAGAIN) {
      // WaitForConnect refuses to run while blocking_ is true, so the flag is brought in line with
      // what the system has just shown.
      blocking_ = false;
      ClearConnectResult();
      SetConstant(SocketError::WOULDBLOCK, kSource, __LINE__);
      return false;
    }
    if (error == EINTR) {
      SetInterrupted(kSource, __LINE__);
      return false;
    }
    // A refusal is a connect result too; raising the level lets the event back-end learn of it.
    OnConnectResult();
    SetSocketCode(Posix::SocketCodeFromErrno(error), kSource, __LINE__);
    return false;
  }
  connection_ = CONNECT_CONNECTED;
  OnConnectResult();
  return true;
}

// Finishes a connect that Connect left running. It needs the connecting state and a non-blocking
// socket, and a timeout keeps that state, so it can be called again; a final outcome moves the
// state to connected or none.
bool Socket::WaitForConnect(int64_t timeoutMs) {
  if (connection_ != CONNECT_CONNECTING) {
    SetConstant(SocketError::NOTCONN, kSource, __LINE__);
    return false;
  }
  if (blocking_) {
    SetConstant(UtilError::UNDEFINED, kSource, __LINE__);
    return false;
  }
  uint32_t ready = Wait(timeoutMs, SELECT_CONNECT);
  if (ready == 1) {
    // WOULDBLOCK tells the caller that time ran out. Should the wait itself fail with that code,
    // it is wrapped in UNDEFINED so that the two cannot be confused.
    Error failure = Error::FromThreadError();
    if (failure == SocketError::WOULDBLOCK) SetWithCause(UtilError::UNDEFINED, failure, kSource, __LINE__);
    return false;
  }
  if (ready == 0) {
    SetConstant(SocketError::WOULDBLOCK, kSource, __LINE__);
    return false;
  }
  // Readiness shows only that the attempt has ended, since a failed connect wakes the wait as
  // well. SO_ERROR tells success (0) from failure, and reading it clears it in the system, so the
  // value must be used now.
  int pending = 0;
  socklen_t length = sizeof pending;
  if (getsockopt(s_, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
  if (pending == 0) {
    connection_ = CONNECT_CONNECTED;
    return true;
  }
  if (pending == EAGAIN || pending == EINPROGRESS)
    SetWithCause(UtilError::UNDEFINED, SocketError::WOULDBLOCK, kSource, __LINE__);
  else
    SetSocketCode(Posix::SocketCodeFromErrno(pending), kSource, __LINE__);
  connection_ = CONNECT_NONE;
  return false;
}

bool Socket::Listen(int32_t backlog) {
  if (listen(s_, backlog) != 0) {
    SetThreadError(SocketError::Make(Posix::SocketCodeFromErrno(errno)));
    return false;
  }
  return true;
}

// The target must be an unused Socket: closed, blocking, without owner and with no type or family.
// The check comes before the accept, so a bad target does not cost a pending connection.
bool Socket::Accept(Socket* target, SocketAddress* peer) {
  if (target->IsOpen() || !target->blocking_ || target->HasOwner() || target->connection_ != CONNECT_NONE ||
      target->family_ != 0 || target->type_ != 0) {
    SetConstant(UtilError::ALREADY_INITIALIZED, kSource, __LINE__);
    return false;
  }
  SocketAddress remote;
  socklen_t length;
  NativeSocket accepted;
  int error = 0;
  for (;;) {
    // accept4 overwrites length with the size of the peer address, so it is set again before each
    // try.
    length = SocketAddress::kStorageSize;
    accepted = accept4(s_, remote.Native(), &length, SOCK_CLOEXEC);
    error = accepted < 0 ? errno : 0;
    if (accepted < 0 && error == EINTR && ignore_eintr_) continue;
    break;
  }
  if (accepted < 0) {
    if (error == EAGAIN)
      SetConstant(SocketError::WOULDBLOCK, kSource, __LINE__);
    else if (error == EINTR)
      SetInterrupted(kSource, __LINE__);
    else
      SetSocketCode(Posix::SocketCodeFromErrno(error), kSource, __LINE__);
    return false;
  }
  remote.Length() = static_cast<int32_t>(length);
  if (peer != nullptr) *peer = remote;
  // On Linux an accepted descriptor does not inherit the listener's non-blocking mode, so blocking
  // is true even if this socket is non-blocking. The family comes from the peer address, type and
  // protocol from the listener.
  return target->Assign(accepted, true, CONNECT_CONNECTED, SocketAddress::FamilyFromNative(remote.NativeFamily()),
                        type_, protocol_);
}

bool Socket::Shutdown(ShutdownMode mode) {
  int how;
  switch (mode) {
    case SHUTDOWN_BOTH: how = SHUT_RDWR; break;
    case SHUTDOWN_READ: how = SHUT_RD; break;
    case SHUTDOWN_WRITE: how = SHUT_WR; break;
    default:
      SetConstant(SocketError::INVAL, kSource, __LINE__);
      return false;
  }
  if (shutdown(s_, how) != 0) {
    SetSocketCode(Posix::SocketCodeFromErrno(errno), kSource, __LINE__);
    return false;
  }
  // With its sending side shut the socket must not keep being reported writable.
  if (mode != SHUTDOWN_READ) ClearWritable();
  return true;
}

// Sends to the connected peer: kInvalid stands for no destination, and SendTo then uses plain
// send.
int32_t Socket::Write(const void* data, int32_t length) {
  return SendTo(data, length, SocketAddress::kInvalid, 0);
}

// Returns the bytes taken or one of the IO_ codes. A non-blocking stream may take only part, for
// example 3000 of 8000 bytes, and the caller then has to send the other 5000. The last parameter
// is ignored.
int32_t Socket::SendTo(const void* data, int32_t length, const SocketAddress& destination, uint32_t) {
  ssize_t sent;
  int error = 0;
  for (;;) {
    // No SIGPIPE: a send on a broken stream is an error result, not the end of the process.
    if (destination.Length() != 0)
      sent = sendto(s_, data, static_cast<size_t>(length), MSG_NOSIGNAL, destination.Native(),
                    static_cast<socklen_t>(destination.Length()));
    else
      sent = send(s_, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    error = sent < 0 ? errno : 0;
    if (sent < 0 && error == EINTR && ignore_eintr_) continue;
    break;
  }
  if (sent >= 0) {
    OnWritable();
    return sent == 0 && length != 0 ? IO_CLOSED : static_cast<int32_t>(sent);
  }
  // A full send buffer is no error: the thread error is not set, and the level drops so that the
  // back-end no longer counts the socket as writable.
  if (error == EAGAIN) {
    ClearWritable();
    return IO_WRITE_WOULD_BLOCK;
  }
  if (error == EINTR) {
    SetInterrupted(kSource, __LINE__);
  } else {
    // A datagram peer whose port went away shows as a reset connection.
    int32_t code = Posix::SocketCodeFromErrno(error);
    if (error == ECONNREFUSED && type_ == SocketAddress::TYPE_DGRAM) code = SocketError::CONNRESET.Code();
    SetSocketCode(code, kSource, __LINE__);
  }
  // A failed send does not mean a full buffer, so the socket stays marked writable.
  OnWritable();
  return IO_ERROR;
}

// MSG_TRUNC is kept away from streams because on TCP Linux then throws the received bytes away
// instead of copying them into the buffer.
int32_t Socket::Read(void* buffer, int32_t size) {
  // For datagrams the system then tells the full length: a longer one is an error, as on
  // RecvFrom without the truncation report.
  int systemFlags = type_ != SocketAddress::TYPE_STREAM ? MSG_TRUNC : 0;
  ssize_t received;
  int error = 0;
  for (;;) {
    received = recv(s_, buffer, static_cast<size_t>(size), systemFlags);
    error = received < 0 ? errno : 0;
    if (received < 0 && error == EINTR && ignore_eintr_) continue;
    break;
  }
  // Example: a datagram of 1500 bytes read into 512 makes recv return 1500, which is above size
  // and becomes an error. The datagram has left the queue by then, so a second read does not bring
  // back the rest.
  if (received > size) {
    SetSocketCode(10040, kSource, __LINE__);
    return IO_ERROR;
  }
  // Zero bytes with room in the buffer mean that the peer has ended the stream. A read with size 0
  // returns 0 instead, since it tells nothing about the connection.
  if (received >= 0) return received == 0 && size != 0 ? IO_CLOSED : static_cast<int32_t>(received);
  if (error == EAGAIN) return IO_WOULD_BLOCK;
  if (error == EINTR) {
    SetInterrupted(kSource, __LINE__);
  } else {
    int32_t code = Posix::SocketCodeFromErrno(error);
    if (error == ECONNREFUSED && type_ == SocketAddress::TYPE_DGRAM) code = SocketError::CONNRESET.Code();
    SetSocketCode(code, kSource, __LINE__);
  }
  return IO_ERROR;
}

// Truncation can be reported only for sockets that keep message bounds, so asking for it on a
// stream is refused. Unlike Read, a result of zero bytes comes back as 0 and not as IO_CLOSED.
int32_t Socket::RecvFrom(void* buffer, int32_t size, SocketAddress* source, uint32_t flags) {
  bool reportTruncation = (flags & RECV_REPORT_TRUNCATION) != 0;
  if (reportTruncation && type_ == SocketAddress::TYPE_STREAM) {
    SetConstant(SocketError::INVAL, kSource, __LINE__);
    return IO_ERROR;
  }
  // For datagrams the system then tells the full length, so truncation can be told apart.
  int systemFlags = (flags & RECV_PEEK) ? MSG_PEEK : 0;
  if (type_ != SocketAddress::TYPE_STREAM) systemFlags |= MSG_TRUNC;
  SocketAddress sender;
  socklen_t length;
  ssize_t received;
  int error = 0;
  for (;;) {
    length = SocketAddress::kStorageSize;
    received = recvfrom(s_, buffer, static_cast<size_t>(size), systemFlags, sender.Native(), &length);
    error = received < 0 ? errno : 0;
    if (received < 0 && error == EINTR && ignore_eintr_) continue;
    break;
  }
  if (received > size) {
    if (!reportTruncation) {
      SetSocketCode(10040, kSource, __LINE__);
      return IO_ERROR;
    }
    // One more than size is the sign for a cut datagram: with a buffer of 512 the result is 513
    // for a datagram of 513 or 1500 bytes alike. Only size bytes of the buffer are filled, so the
    // result must not be used as a count then.
    received = static_cast<ssize_t>(size) + 1;
  }
  if (received >= 0) {
    if (source != nullptr) {
      sender.Length() = static_cast<int32_t>(length);
      *source = sender;
    }
    return static_cast<int32_t>(received);
  }
  if (error == EAGAIN) return IO_WOULD_BLOCK;
  if (error == EINTR) {
    SetInterrupted(kSource, __LINE__);
  } else {
    int32_t code = Posix::SocketCodeFromErrno(error);
    if (error == ECONNREFUSED && type_ == SocketAddress::TYPE_DGRAM) code = SocketError::CONNRESET.Code();
    SetSocketCode(code, kSource, __LINE__);
  }
  return IO_ERROR;
}

uint32_t Socket::Wait(int64_t timeoutMs, uint32_t kinds) {
  return WaitForSocket(s_, timeoutMs, kinds, ignore_eintr_, kWaitSource, true);
}

// The event back-end that holds this socket reports writability and connect results from
// these levels, so every change reaches it at once.
void Socket::OnWritable() {
  writable_ = true;
  if (backend_ != nullptr) backend_->OnWritable(this, Node());
}

// The null pair tells the back-end that the level is down; it is the counterpart of OnWritable.
void Socket::ClearWritable() {
  writable_ = false;
  if (backend_ != nullptr) backend_->OnWritable(nullptr, nullptr);
}

void Socket::OnConnectResult() {
  have_connected_result_ = true;
  if (backend_ != nullptr) backend_->OnConnectResult(this, Node());
}

void Socket::ClearConnectResult() {
  have_connected_result_ = false;
  if (backend_ != nullptr) backend_->OnConnectResult(nullptr, nullptr);
}

// Two passes make the event back-end win over the threaded one wherever each stands in the list.
// Null means that neither is there.
SelectorBackend* Socket::ChooseBackend(Selector*, const std::vector<SelectorBackend*>& backends) {
  for (SelectorBackend* backend : backends)
    if (dynamic_cast<AsyncSOCKETSelectorBackend*>(backend) != nullptr) return backend;
  for (SelectorBackend* backend : backends)
    if (dynamic_cast<AsyncThreadedSOCKETSelectorBackend*>(backend) != nullptr) return backend;
  return nullptr;
}

// A null node or a back-end of another type is refused before the base class is involved. With the
// threaded back-end events is null, so backend_ stays null and level changes are not passed on.
void* Socket::AttachToSelector(SelectorService* selector, SelectorNode* node) {
  SelectorBackend* backend = node != nullptr ? node->backend : nullptr;
  auto* events = dynamic_cast<AsyncSOCKETSelectorBackend*>(backend);
  if (events == nullptr && dynamic_cast<AsyncThreadedSOCKETSelectorBackend*>(backend) == nullptr) return nullptr;
  void* native = Selectable::AttachToSelector(selector, node);
  if (native != nullptr) backend_ = events;
  return native;
}

SelectorNode* Socket::DetachFromSelector(SelectorService* selector) {
  SelectorNode* node = Selectable::DetachFromSelector(selector);
  // A null node means that the detach failed; backend_ is then kept, so the back-end goes on
  // hearing of level changes.
  if (node != nullptr) backend_ = nullptr;
  return node;
}

}  // namespace Filum::Util
