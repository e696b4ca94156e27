/*
 * Turns a connected loopback TCP pair into an event that can be waited on like a socket. The wait
 * socket is readable while a byte sent by the peer lies unread, and stops being writable once its
 * send path is stuffed with bytes the peer has not read. The read and write parts change these
 * states under one shared lock, whereas waiting on the sockets takes place outside it. The pair
 * has to exist before either part is used; a failure while building it is kept and handed out by
 * IsValid. WaitMany polls the wait sockets of several handles directly.
 */
#include "Filum/Util/SocketEventHandle.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "Filum/Util/AsyncThreadedSOCKETSelectorBackend.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Impl/Posix/ErrnoMapping.h"
#include "Filum/Util/Impl/Posix/PollWait.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/Time.h"

namespace Filum::Util {
namespace {

StaticInit gStaticInit("FilumUtil/src/SocketEventHandle", __LINE__);
const char kSource[] = "FilumUtil/src/SocketEventHandle";

constexpr int64_t kPairRoundMs = 1000;
constexpr size_t kStuffBlock = 1024;
constexpr size_t kMaxWaitSockets = 64;
constexpr int kPairSegmentBytes = 512;

// Rebuilds the constant with this file's name and the caller's line, so that the thread error
// tells where it was raised and not where the constant was defined.
void SetConstant(const Error& constant, uint32_t line) {
  SetThreadError(Error(constant.Category(), constant.Code(), Any(), nullptr, kSource, line));
}

void Report(const char* context, uint32_t line) {
  ReportUnexpectedError(Error::FromThreadError(), kSource, line, context);
}

// Closing may itself change the thread error, so the original cause is saved first and put back
// last; the caller then still sees why the operation failed.
void CloseOnCleanup(Socket& socket, bool report, uint32_t line) {
  if (!socket.IsOpen()) return;
  Error cause = Error::FromThreadError();
  if (!socket.Close() && report) Report("Failed close on cleanup", line);
  SetThreadError(cause);
}

// Opens a socket for the first resolved record that opens.
bool OpenResolved(Socket& socket, const std::string& service, int flags, SocketAddress* address) {
  std::vector<BindableAddress> records;
  if (!SocketAddress::ResolveList(records, "127.0.0.1", service,
                                  flags | SocketAddress::RESOLVE_NUMERIC_HOST | SocketAddress::RESOLVE_NUMERIC_SERVICE,
                                  SocketAddress::FAMILY_INET4, SocketAddress::TYPE_STREAM,
                                  SocketAddress::PROTOCOL_TCP))
    return false;
  for (const BindableAddress& record : records) {
    if (socket.Open(record.family, record.type, record.protocol)) {
      *address = record.address;
      return true;
    }
  }
  return false;
}

// Loopback segments are far larger than the pair's tiny buffers, and a receiver whose free
// space is below one segment advertises no window: the sender would then move the stuffed
// bytes only on window probes, and draining the pair would take seconds.
void SmallSegments(Socket& socket) {
  int segment = kPairSegmentBytes;
  setsockopt(socket.GetSocket(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
}

}  // namespace

SocketEventHandle::SocketEventHandle(bool initiallySet, bool initiallyWritable, int32_t mode)
    : mode_(mode == kWriteMode ? kWriteMode : kReadMode) {
  // A constructor cannot return a failure, so the error is stored for IsValid and the rest of the
  // setup, which needs both sockets, is left out.
  if (!CreateSocketPair(wait_sock_, peer_sock_)) {
    init_error_ = Error::FromThreadError();
    return;
  }
  native_socket_ = wait_sock_.GetSocket();
  if (!peer_sock_.SetBlocking(true)) Report("peer_sock.SetBlocking(true)", __LINE__);
  if (!wait_sock_.SetBlocking(true)) Report("wait_sock.SetBlocking(true)", __LINE__);
  // The pair's buffers as small as the system allows, so that a few bytes stuff it and the
  // system cannot grow them afterwards.
  peer_sock_.SetNoDelay(true);
  wait_sock_.SetNoDelay(true);
  wait_sock_.SetSendBufferSize(1);
  wait_sock_.SetReceiveBufferSize(1);
  peer_sock_.SetSendBufferSize(1);
  peer_sock_.SetReceiveBufferSize(1);
  // A fresh pair has nothing to read and is writable, so work is needed only for the opposite
  // states: a set read part or a clear write part.
  if (initiallySet && !read_part_.Set()) {
    init_error_ = Error::FromThreadError();
    return;
  }
  if (!initiallyWritable && !write_part_.Reset()) init_error_ = Error::FromThreadError();
}

// Taking and dropping the lock lets a call that already holds it finish. The selector has to let
// go of the handle before the sockets close, or it could go on watching a closed descriptor.
SocketEventHandle::~SocketEventHandle() {
  { ScopedLock guard(&lock_); }
  RemoveFromSelector();
  if (wait_sock_.IsOpen()) wait_sock_.Close();
  if (peer_sock_.IsOpen()) peer_sock_.Close();
}

bool SocketEventHandle::IsValid() {
  if (init_error_ == kNoError) return true;
  // The stored error is set again on each call, because other work on this thread may have
  // replaced the thread error since construction.
  SetThreadError(init_error_);
  return false;
}

bool SocketEventHandle::Read::Set() {
  SocketEventHandle& h = *owner_;
  ScopedLock guard(&h.lock_);
  // At most one byte is sent for a set event, so repeated calls return here without writing and a
  // single Reset is enough to clear it.
  if (h.read_set_) return true;
  const uint8_t byte = 0xFF;
  int32_t result = h.peer_sock_.Write(&byte, 1);
  if (result > 0) {
    // Delivery over loopback is not instantaneous. Waiting for the byte here means that a
    // zero-time wait straight after Set already sees the event.
    h.wait_sock_.Wait(kTimeInfinite, SELECT_READ);
    h.read_set_ = true;
    return true;
  }
  if (result != IO_ERROR) SetConstant(UtilError::UNREACHABLE, __LINE__);
  Report("peer_sock.Write(&byte, 1)", __LINE__);
  return false;
}

bool SocketEventHandle::Read::Reset() {
  SocketEventHandle& h = *owner_;
  ScopedLock guard(&h.lock_);
  // The socket is blocking, so reading without a sent byte would hang with the lock held. False
  // therefore also means that the event was already clear, not just that the read failed.
  if (!h.read_set_) return false;
  uint8_t byte = 0;
  if (h.wait_sock_.Read(&byte, 1) == IO_ERROR) {
    Report("rsock.Read()", __LINE__);
    return false;
  }
  // Only one byte is ever sent; anything else still readable is taken too, so that the
  // event really is clear.
  while (h.wait_sock_.Wait(0, SELECT_READ) == SELECT_READ) {
    if (h.wait_sock_.Read(&byte, 1) <= 0) break;
  }
  h.read_set_ = false;
  return true;
}

// Takes no lock: a waiter holding it would keep out the very Set call that is to wake it.
bool SocketEventHandle::Read::Wait(int64_t timeoutMs) {
  return owner_->wait_sock_.Wait(timeoutMs, SELECT_READ) == SELECT_READ;
}

// Expects the caller to hold the lock, as Reset and Wait do. It writes zeros until the system
// takes no more and adds the amount to pending_bytes_, which tells Set how much to drain. If
// writes accept 1024, 1024 and 300 bytes before the refusal, 2348 is added.
bool SocketEventHandle::Write::Stuff() {
  SocketEventHandle& h = *owner_;
  // In blocking mode the write that finds the buffers full would never return, since nobody reads
  // the peer until Set is called.
  if (!h.wait_sock_.SetBlocking(false)) {
    Report("wait_sock.SetBlocking(false)", __LINE__);
    return false;
  }
  // Cleared before the first write, so that even after a failure part way Set does not return
  // early but drains what was sent.
  h.write_set_ = false;
  static const uint8_t zeros[kStuffBlock] = {};
  uint64_t sent = 0;
  for (;;) {
    int32_t result = h.wait_sock_.Write(zeros, sizeof zeros);
    if (result > 0) {
      sent += static_cast<uint64_t>(result);
      continue;
    }
    if (result == IO_WRITE_WOULD_BLOCK) {
      // A refusal can be momentary, while the system moves bytes on to the peer's receive buffer.
      // Stuffing ends only when the socket is still not writable after the refusal.
      if (h.wait_sock_.Wait(0, SELECT_WRITE) == SELECT_WRITE) continue;
      break;
    }
    if (result != IO_ERROR) SetConstant(UtilError::UNREACHABLE, __LINE__);
    Report("wait_sock.Write(bytes, sizeof(bytes)", __LINE__);
    h.wait_sock_.SetBlocking(true);
    // Bytes already sent are counted on failure too, otherwise a later Set would leave them in the
    // pair.
    h.pending_bytes_ += static_cast<uint32_t>(sent);
    return false;
  }
  if (!h.wait_sock_.SetBlocking(true)) Report("wait_sock.SetBlocking(true)", __LINE__);
  h.pending_bytes_ += static_cast<uint32_t>(sent);
  h.max_pending_ = std::max(h.max_pending_, h.pending_bytes_);
  return true;
}

bool SocketEventHandle::Write::Reset() {
  ScopedLock guard(&owner_->lock_);
  return Stuff();
}

bool SocketEventHandle::Write::Set() {
  SocketEventHandle& h = *owner_;
  ScopedLock guard(&h.lock_);
  if (h.write_set_) return true;
  h.write_set_ = true;
  uint8_t buffer[kStuffBlock];
  uint32_t drained = 0;
  // Reads no more than was stuffed, because the peer is blocking and would hang on a byte that was
  // never sent. With 2348 pending and full reads, the pieces are 1024, 1024 and 300.
  while (drained < h.pending_bytes_) {
    int32_t piece = static_cast<int32_t>(std::min<uint32_t>(kStuffBlock, h.pending_bytes_ - drained));
    int32_t result = h.peer_sock_.Read(buffer, piece);
    if (result > 0) {
      drained += static_cast<uint32_t>(result);
      continue;
    }
    if (result == IO_WOULD_BLOCK) {
      // Draining may stop early once the socket is writable; the bytes not yet read stay counted
      // in pending_bytes_.
      if (h.wait_sock_.Wait(0, SELECT_WRITE) == SELECT_WRITE) break;
      continue;
    }
    if (result != IO_ERROR) SetConstant(UtilError::UNREACHABLE, __LINE__);
    Report("peer_sock.Read(bytes, sizeof(bytes))", __LINE__);
    h.pending_bytes_ -= drained;
    return false;
  }
  h.pending_bytes_ -= drained;
  // The sender learns of the freed space a little later than the read, so this waits until a
  // zero-time wait would succeed.
  h.wait_sock_.Wait(kTimeInfinite, SELECT_WRITE);
  return true;
}

// A writable socket alone does not prove that the event is set, so each wake-up is checked against
// write_set_ under the lock. The lock is taken after the wait, never during it, so that Set and
// Reset can run meanwhile.
bool SocketEventHandle::Write::Wait(int64_t timeoutMs) {
  SocketEventHandle& h = *owner_;
  int64_t start = GetMonotonicMs();
  for (;;) {
    int64_t left = TimeDiff(timeoutMs, GetMonotonicMs() - start);
    // Each round gets what remains of the timeout; an overrun becomes zero, which makes one last
    // look without waiting.
    if (left != kTimeInfinite && left < 0) left = 0;
    uint32_t ready = h.wait_sock_.Wait(left, SELECT_WRITE);
    bool writable = ready != 0 && ready != 1 && (ready & SELECT_WRITE) != 0;
    if (!writable) return false;
    ScopedLock guard(&h.lock_);
    // The system grew the buffer while the event is clear: stuff it again and wait on.
    if (h.write_set_) return true;
    if (!Stuff()) return false;
    if (left == 0) return false;
  }
}

// Connects first to a temporary listener on a loopback port and takes the accepted connection as
// second. Both sockets must be closed on entry. On success both are open and blocking; on failure,
// whatever was opened is closed again and the thread error holds the cause.
bool SocketEventHandle::CreateSocketPair(Socket& first, Socket& second) {
  if (first.IsOpen() || second.IsOpen()) {
    SetConstant(SocketError::INVAL, __LINE__);
    return false;
  }
  Socket listener;
  SocketAddress listenAddress;
  if (!OpenResolved(listener, "0", SocketAddress::RESOLVE_PASSIVE, &listenAddress)) return false;
  // Set before Listen and, for the other end, before Connect, because TCP announces the segment
  // size during the handshake.
  SmallSegments(listener);
  // The listener is non-blocking so that Accept cannot hang if a connection reported by poll has
  // gone by the time it is called.
  if (!listener.Bind(listenAddress) || !listener.Listen(5) || !listener.SetBlocking(false)) {
    CloseOnCleanup(listener, true, __LINE__);
    return false;
  }
  // Service "0" lets the system pick a free port, so the real one has to be read back before first
  // can connect to it.
  SocketAddress bound = listener.GetLocalAddress();
  uint16_t port = 0;
  SocketAddress connectAddress;
  if (!bound.TryGetPort(&port) || !OpenResolved(first, std::to_string(port), 0, &connectAddress)) {
    CloseOnCleanup(listener, true, __LINE__);
    return false;
  }
  bool connected = false;
  SmallSegments(first);
  if (!first.SetBlocking(false) || !first.Bind(SocketAddress::IPV4_LOOPBACK)) {
    CloseOnCleanup(listener, true, __LINE__);
    CloseOnCleanup(first, true, __LINE__);
    return false;
  }
  // A non-blocking connect may finish at once or report WOULDBLOCK; in the second case the loop
  // below waits for its completion.
  if (first.Connect(connectAddress)) {
    connected = true;
  } else if (Error::FromThreadError() != SocketError::WOULDBLOCK) {
    CloseOnCleanup(listener, true, __LINE__);
    CloseOnCleanup(first, true, __LINE__);
    return false;
  }
  // Kept to recognise our own connection: the remote address of an accepted socket must equal this
  // one.
  SocketAddress firstLocal = first.GetLocalAddress();
  if (!firstLocal.IsValid()) {
    CloseOnCleanup(listener, true, __LINE__);
    CloseOnCleanup(first, true, __LINE__);
    return false;
  }
  // Can be called at any stage of the loop, since CloseOnCleanup skips sockets that are not open.
  auto fail = [&](bool reportListener) {
    CloseOnCleanup(listener, reportListener, __LINE__);
    CloseOnCleanup(first, true, __LINE__);
    CloseOnCleanup(second, false, __LINE__);
    return false;
  };
  // Accepting and connecting may finish in either order, so each round polls just the ends still
  // outstanding: two entries at first, one after either is done.
  while (!(connected && second.IsOpen())) {
    pollfd entries[2];
    nfds_t count = 0;
    if (listener.IsOpen()) entries[count++] = {listener.GetSocket(), POLLIN, 0};
    if (!connected) entries[count++] = {first.GetSocket(), POLLOUT, 0};
    int ready = poll(entries, count, static_cast<int>(kPairRoundMs));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      SetThreadError(SocketError::Make(Posix::SocketCodeFromErrno(errno), kSource, __LINE__));
      return fail(true);
    }
    if (ready == 0) {
      // A loopback connect that shows nothing for a whole round will not complete.
      SetConstant(kErrorTimeout, __LINE__);
      return fail(true);
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (entries[i].revents == 0) continue;
      if (entries[i].fd == listener.GetSocket()) {
        SocketAddress remote;
        if (!listener.Accept(&second, &remote)) {
          if (Error::FromThreadError() == SocketError::WOULDBLOCK) continue;
          return fail(true);
        }
        if (remote != firstLocal) {
          second.Close();  // somebody else's connection to our port
          continue;
        }
        // One accepted peer is enough. Closing the listener turns away further connections and
        // drops its entry from the next poll.
        if (!listener.Close()) Report("Failed close on cleanup", __LINE__);
      } else {
        // Poll also reports a failed connect as an event, so WaitForConnect decides between
        // success, still pending and failure.
        if (first.WaitForConnect(0)) {
          connected = true;
        } else if (Error::FromThreadError() != SocketError::WOULDBLOCK) {
          return fail(true);
        }
      }
    }
  }
  if (!first.SetBlocking(true) || !second.SetBlocking(true)) {
    CloseOnCleanup(first, false, __LINE__);
    CloseOnCleanup(second, false, __LINE__);
    return false;
  }
  return true;
}

// Returns the index of the first ready handle, or -1 with the thread error set. Readiness comes
// from poll alone, without a look at the parts' flags. With waitAll, the handles must all be ready
// in the same poll, and the result is then 0.
int32_t SocketEventHandle::WaitMany(const std::vector<SocketEventHandle*>& handles, bool waitAll, int64_t timeoutMs,
                                    uint32_t modeBits) {
  if (handles.empty()) {
    SetConstant(kErrorInvalidParameter, __LINE__);
    return -1;
  }
  std::vector<pollfd> entries;
  for (SocketEventHandle* handle : handles) {
    NativeSocket socket = handle->native_socket_;
    // Handles that share a socket share one entry. For the sockets A, B, A two entries are polled,
    // and a ready A gives index 0.
    if (std::any_of(entries.begin(), entries.end(), [&](const pollfd& e) { return e.fd == socket; })) continue;
    if (entries.size() == kMaxWaitSockets) break;
    short events = 0;
    if (modeBits & SELECT_READ) events |= POLLIN;
    if (modeBits & SELECT_WRITE) events |= POLLOUT;
    entries.push_back({socket, events, 0});
  }
  // Any returned event counts as ready, including the error and hang-up events that poll reports
  // without being asked.
  auto readyOf = [&](NativeSocket socket) {
    for (const pollfd& e : entries)
      if (e.fd == socket) return e.revents != 0;
    return false;
  };
  int64_t start = GetMonotonicMs();
  for (;;) {
    int64_t left = TimeDiff(timeoutMs, GetMonotonicMs() - start);
    if (left != kTimeInfinite && left < 0) left = 0;
    for (pollfd& e : entries) e.revents = 0;
    int count = poll(entries.data(), entries.size(), Posix::PollTime(left));
    // The remaining time is worked out from the fixed start, so interruptions by signals do not
    // lengthen the wait.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      SetThreadError(SocketError::Make(Posix::SocketCodeFromErrno(errno), kSource, __LINE__));
      Report("select()", __LINE__);
      return -1;
    }
    bool done = count > 0;
    if (waitAll) {
      for (SocketEventHandle* handle : handles) done = done && readyOf(handle->native_socket_);
    }
    if (done) {
      for (size_t i = 0; i < handles.size(); ++i)
        if (readyOf(handles[i]->native_socket_)) return static_cast<int32_t>(i);
      SetConstant(UtilError::UNREACHABLE, __LINE__);
      return -1;
    }
    if (left == 0) {
      SetThreadError(kErrorTimeout);
      return -1;
    }
    // Waiting for all: the ready ones stay ready, so wait a little before looking again.
    if (count > 0) poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left == kTimeInfinite ? 10 : left, 10)));
  }
}

// Only the threaded socket back-end serves this handle.
SelectorBackend* SocketEventHandle::ChooseBackend(Selector*, const std::vector<SelectorBackend*>& backends) {
  // Picks the first match in list order; null means that none of the offered back-ends can serve
  // the handle.
  for (SelectorBackend* backend : backends)
    if (dynamic_cast<AsyncThreadedSOCKETSelectorBackend*>(backend) != nullptr) return backend;
  return nullptr;
}

}  // namespace Filum::Util
