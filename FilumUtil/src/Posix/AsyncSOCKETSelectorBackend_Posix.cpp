// Sockets in one level-triggered epoll set. Readable data and errors are levels there; a
// socket's writable and connect-result flags are levels of the Socket itself, so the set
// asks for EPOLLOUT only while the socket waits to become writable or for its connect to
// complete, and the two level events stay set while some socket is in such a state.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Filum/Util/AsyncSOCKETSelectorBackend.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Impl/Posix/ErrnoMapping.h"
#include "Filum/Util/Impl/Posix/PollWait.h"
#include "Filum/Util/Socket.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {

const char kSource[] = "FilumUtil/src/Posix/AsyncSOCKETSelectorBackend_Posix";
constexpr uint32_t kInSet = 0x80000000u;  // marks a registered socket whose epoll events are 0

void SetUtilError(const Error& constant, uint32_t line) {
  SetThreadError(Error(constant.Category(), constant.Code(), Any(), nullptr, kSource, line));
}

int SocketOf(SelectorNode* node) {
  return node->internal_handle != nullptr ? *static_cast<const int*>(node->internal_handle) : -1;
}

// Null when the node's selectable isn't a Socket. Such a node has no writable or connect-result
// flag, so only epoll can report it.
Socket* SocketObject(SelectorNode* node) { return dynamic_cast<Socket*>(node->internal_selectable); }

bool WantsWriteLevel(SelectorNode* node) {
  Socket* socket = SocketObject(node);
  return (node->params.events & SELECT_WRITE) != 0 && socket != nullptr && socket->IsWritable();
}

bool WantsConnectLevel(SelectorNode* node) {
  Socket* socket = SocketObject(node);
  return (node->params.events & SELECT_CONNECT) != 0 && socket != nullptr && socket->HasConnectedResult();
}

// The epoll events a node needs now; 0 takes the socket out of the set.
uint32_t Interest(SelectorNode* node) {
  uint32_t events = node->params.events;
  if (events == 0) return 0;
  Socket* socket = SocketObject(node);
  // The marker tells a registered socket with no events from one outside the set. epoll reports
  // EPOLLERR and EPOLLHUP without being asked, so such a socket still shows its failures.
  uint32_t mask = kInSet;
  if ((events & SELECT_READ) != 0) mask |= EPOLLIN | EPOLLRDHUP;
  // Once the socket's own flag says writable, writable_nodes_ reports it. EPOLLOUT would then stay
  // true and wake each wait, even for a caller that only wants to read.
  bool waitWritable = (events & SELECT_WRITE) != 0 && (socket == nullptr || !socket->IsWritable());
  bool waitConnect = (events & SELECT_CONNECT) != 0 && socket != nullptr && socket->IsConnecting() &&
                     !socket->HasConnectedResult();
  if (waitWritable || waitConnect) mask |= EPOLLOUT;
  return mask;
}

}  // namespace

AsyncSOCKETSelectorBackend::AsyncSOCKETSelectorBackend() {
  socket_event_ = epoll_create1(EPOLL_CLOEXEC);
  if (socket_event_ < 0) {
    stored_error_ = SystemError::Make(Posix::SystemCodeFromErrno(errno), kSource, __LINE__);
    SetThreadError(stored_error_);
  } else if (socket_writable_event_.ConstructionError() != kNoError) {
    stored_error_ = socket_writable_event_.ConstructionError();
  } else if (socket_have_connected_result_event_.ConstructionError() != kNoError) {
    stored_error_ = socket_have_connected_result_event_.ConstructionError();
  }
  // Also runs after a failure above, when socket_event_ may be -1. stored_error_ keeps the first
  // failure for IsHealthy.
  socket_event_handle_.SetHandle(socket_event_);
  writable_handle_.SetHandle(socket_writable_event_.PollHandle());
  connected_handle_.SetHandle(socket_have_connected_result_event_.PollHandle());
  internal_selectables = {&socket_event_handle_, &writable_handle_, &connected_handle_};
}

AsyncSOCKETSelectorBackend::~AsyncSOCKETSelectorBackend() {
  if (socket_event_ >= 0 && close(socket_event_) != 0)
    ReportUnexpectedSystemError(static_cast<uint32_t>(Posix::SystemCodeFromErrno(errno)), kSource, __LINE__,
                                "CloseHandle(socket_event)");
}

// Sets the stored error again on each call, so a caller on another thread than the constructor's
// sees it as well.
bool AsyncSOCKETSelectorBackend::IsHealthy() {
  if (stored_error_ == kNoError) return true;
  SetThreadError(stored_error_);
  return false;
}

// Brings the epoll set in line with what the node needs now. entry.registered holds what was last
// applied, so an unchanged interest costs no system call. When it returns false, SelectEvents
// reads the reason from errno.
bool AsyncSOCKETSelectorBackend::UpdateInterest(int socket, Entry& entry) {
  uint32_t wanted = Interest(entry.node);
  if (wanted == entry.registered) return true;
  epoll_event event{};
  // kInSet shares its bit with EPOLLET. Passed on to epoll_ctl, it would make the socket
  // edge-triggered, and a level still standing would not be reported again.
  event.events = wanted & ~kInSet;
  event.data.fd = socket;
  int result;
  if (entry.registered == 0) {
    result = epoll_ctl(socket_event_, EPOLL_CTL_ADD, socket, &event);
  } else if (wanted == 0) {
    result = epoll_ctl(socket_event_, EPOLL_CTL_DEL, socket, &event);
    // A socket closed while registered has already left the set.
    if (result != 0 && (errno == EBADF || errno == ENOENT)) result = 0;
  } else {
    result = epoll_ctl(socket_event_, EPOLL_CTL_MOD, socket, &event);
  }
  if (result != 0) return false;
  // Updated only after success, so after a failure the entry still describes what the set really
  // holds.
  entry.registered = wanted;
  return true;
}

// Has to follow each change of the two node maps. An event left set with an empty map would keep
// waking Wait, and one left reset would hide a waiting socket.
void AsyncSOCKETSelectorBackend::UpdateLevelEvents() {
  if (writable_nodes_.empty())
    socket_writable_event_.Reset();
  else
    socket_writable_event_.Set();
  if (connected_nodes_.empty())
    socket_have_connected_result_event_.Reset();
  else
    socket_have_connected_result_event_.Set();
}

// Rebuilds both maps from the flags of all sockets. OnWritable and OnConnectResult fall back on it
// when a call doesn't name one known node whose flag is now up, for instance after a flag was
// lowered.
void AsyncSOCKETSelectorBackend::RecomputeLevels() {
  writable_nodes_.clear();
  connected_nodes_.clear();
  for (auto& [socket, entry] : sockets_) {
    if (WantsWriteLevel(entry.node)) writable_nodes_.emplace(socket, entry.node);
    if (WantsConnectLevel(entry.node)) connected_nodes_.emplace(socket, entry.node);
    UpdateInterest(socket, entry);
  }
  UpdateLevelEvents();
}

bool AsyncSOCKETSelectorBackend::SelectEvents(int socket, SelectorNode* node, const SelectParams& params,
                                              uint32_t line) {
  Entry& entry = sockets_.at(socket);
  SelectParams previous = node->params;
  // Interest reads the events from the node, so the new parameters must be in place before
  // UpdateInterest runs. They are put back if epoll refuses the change.
  node->params = params;
  if (!UpdateInterest(socket, entry)) {
    node->params = previous;
    SetThreadError(SocketError::Make(Posix::SocketCodeFromErrno(errno), kSource, line));
    return false;
  }
  // The old levels are dropped before the new ones are worked out; otherwise a node that no longer
  // asks for writing would go on being reported.
  writable_nodes_.erase(socket);
  connected_nodes_.erase(socket);
  if (WantsWriteLevel(node)) writable_nodes_.emplace(socket, node);
  if (WantsConnectLevel(node)) connected_nodes_.emplace(socket, node);
  UpdateLevelEvents();
  return true;
}

bool AsyncSOCKETSelectorBackend::Add(SelectorNode* node, const SelectParams& params) {
  ScopedLock hold(&lock_);
  int socket = SocketOf(node);
  // Starts with registered 0, so the first nonzero interest leads to EPOLL_CTL_ADD. A node added
  // with no events is known here but not yet in the epoll set.
  if (!sockets_.emplace(socket, Entry{node, 0}).second) {
    SetUtilError(UtilError::DUPLICATE_ENTRY, __LINE__);
    ReportUnexpectedError(Error::FromThreadError(), kSource, __LINE__,
                          "Does not exist in selectables map but does exist in sockets map");
    return false;
  }
  // Cleared so that a failed SelectEvents restores empty parameters and not those of an earlier
  // use.
  node->params = {};
  if (!SelectEvents(socket, node, params, __LINE__)) {
    sockets_.erase(socket);
    return false;
  }
  socket_of_.emplace(node, socket);
  return true;
}

bool AsyncSOCKETSelectorBackend::Modify(SelectorNode* node, const SelectParams& params) {
  ScopedLock hold(&lock_);
  auto known = socket_of_.find(node);
  // A negative socket means that the handle is gone although the node is still listed. This is
  // refused here, while Remove accepts it.
  if (SocketOf(node) < 0 || known == socket_of_.end()) {
    SetUtilError(UtilError::UNDEFINED, __LINE__);
    ReportUnexpectedError(Error::FromThreadError(), kSource, __LINE__,
                          "Selectable returned internal data, but data not consistent with our view");
    return false;
  }
  return SelectEvents(known->second, node, params, __LINE__);
}

bool AsyncSOCKETSelectorBackend::Remove(SelectorNode* node) {
  ScopedLock hold(&lock_);
  // Found by node, so that a socket closed before its removal still leaves cleanly.
  auto known = socket_of_.find(node);
  if (known == socket_of_.end()) {
    SetUtilError(UtilError::NO_ENTRY, __LINE__);
    return false;
  }
  int socket = known->second;
  // Asking for no events takes the socket out of the epoll set and out of both level maps in one
  // step. If that fails, the node stays registered and Remove can be called again.
  if (!SelectEvents(socket, node, {0, node->params.user_data, node->params.handler}, __LINE__)) return false;
  sockets_.erase(socket);
  socket_of_.erase(known);
  return true;
}

bool AsyncSOCKETSelectorBackend::VerifyNode(SelectorNode*) {
  ScopedLock hold(&lock_);
  return true;
}

std::vector<SelectorNode*> AsyncSOCKETSelectorBackend::GetNodes() {
  ScopedLock hold(&lock_);
  std::vector<SelectorNode*> nodes;
  nodes.reserve(sockets_.size());
  for (auto& [socket, entry] : sockets_) nodes.push_back(entry.node);
  return nodes;
}

// Polls the epoll set as one descriptor next to the two level events, so a single wait covers
// readiness seen by the kernel and flags kept by the sockets. A timeout returns true and adds
// nothing to results.
bool AsyncSOCKETSelectorBackend::Wait(SelectResults& results, int64_t timeoutMs, uint32_t marker) {
  pollfd descriptors[3] = {{socket_event_, POLLIN, 0},
                           {socket_writable_event_.PollHandle(), POLLIN, 0},
                           {socket_have_connected_result_event_.PollHandle(), POLLIN, 0}};
  // lock_ isn't held here, so other threads can add, change or remove sockets during the wait. The
  // set is level-triggered, so a socket that is ready when added ends the wait.
  int result = Posix::PollFor(descriptors, 3, timeoutMs);
  if (result < 0) {
    SetThreadError(SystemError::Make(Posix::SystemCodeFromErrno(errno), kSource, __LINE__));
    return false;
  }
  if (result > 0) CollectResults(results, marker);
  return true;
}

// Called when a socket's writable flag changes, also from within CollectResults. A raised flag on
// a known node that asks for writing is handled for that node alone.
void AsyncSOCKETSelectorBackend::OnWritable(Socket* socket, SelectorNode* node) {
  ScopedLock hold(&lock_);
  if (socket != nullptr && node != nullptr && socket->IsWritable() && (node->params.events & SELECT_WRITE) != 0) {
    auto known = socket_of_.find(node);
    if (known != socket_of_.end()) {
      writable_nodes_.emplace(known->second, node);
      // The flag is up now, so this takes EPOLLOUT back out of the socket's interest. Without it
      // the set would keep reporting the same writability.
      UpdateInterest(known->second, sockets_.at(known->second));
      UpdateLevelEvents();
      return;
    }
  }
  RecomputeLevels();
}

void AsyncSOCKETSelectorBackend::OnConnectResult(Socket* socket, SelectorNode* node) {
  ScopedLock hold(&lock_);
  // Goes the same way as OnWritable, with the connect result in place of the writable flag.
  if (socket != nullptr && node != nullptr && socket->HasConnectedResult() &&
      (node->params.events & SELECT_CONNECT) != 0) {
    auto known = socket_of_.find(node);
    if (known != socket_of_.end()) {
      connected_nodes_.emplace(known->second, node);
      UpdateInterest(known->second, sockets_.at(known->second));
      UpdateLevelEvents();
      return;
    }
  }
  RecomputeLevels();
}

// Works in three steps: scan epoll under the lock, raise the socket flags without it, then add the
// sockets whose level is set. Only after that are the results handed to the selectables.
bool AsyncSOCKETSelectorBackend::CollectResults(SelectResults& results, uint32_t marker) {
  struct Ready {
    int socket;
    SelectorNode* node;
    uint32_t kinds;
  };
  std::vector<Ready> ready;
  std::vector<std::pair<Socket*, bool>> writableNow, connectedNow;  // flags to raise after the scan
  {
    ScopedLock hold(&lock_);
    epoll_event events[256];
    for (;;) {
      int count = epoll_wait(socket_event_, events, 256, 0);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      for (int i = 0; i < count; ++i) {
        auto known = sockets_.find(events[i].data.fd);
        // The event carries only the descriptor, so a socket that is no longer listed is passed
        // over.
        if (known == sockets_.end()) continue;
        SelectorNode* node = known->second.node;
        uint32_t asked = node->params.events;
        uint32_t happened = events[i].events;
        Socket* socket = SocketObject(node);
        uint32_t kinds = 0;
        // A closed or half-closed connection counts as readable, because a read then returns at
        // once.
        if ((happened & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) != 0) kinds |= SELECT_READ;
        if ((happened & EPOLLOUT) != 0 && (asked & SELECT_WRITE) != 0) {
          kinds |= SELECT_WRITE;
          if (socket != nullptr) writableNow.emplace_back(socket, true);
        }
        // A connect ends by success or by failure. EPOLLERR and EPOLLHUP therefore count as well
        // as EPOLLOUT, and the waiting caller learns of a refused connection too.
        bool connectEnded = socket != nullptr && socket->IsConnecting() && !socket->HasConnectedResult() &&
                            (happened & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
        if (connectEnded && (asked & SELECT_CONNECT) != 0) {
          kinds |= SELECT_CONNECT;
          connectedNow.emplace_back(socket, true);
        }
        // A failure is news for whatever the socket waits for.
        if ((happened & EPOLLERR) != 0) kinds |= asked;
        ready.push_back({known->first, node, kinds});
      }
      if (count < 256) break;
    }
  }
  // Raising a flag calls back into OnWritable or OnConnectResult, which take the lock.
  for (auto& [socket, unused] : writableNow) socket->OnWritable();
  for (auto& [socket, unused] : connectedNow) socket->OnConnectResult();
  {
    ScopedLock hold(&lock_);
    // Read after the flags were raised, so sockets that became writable or connected in this scan
    // are included. Such a socket can be in ready twice, once from each step.
    for (auto& [socket, node] : writable_nodes_) ready.push_back({socket, node, SELECT_WRITE});
    for (auto& [socket, node] : connected_nodes_) ready.push_back({socket, node, SELECT_CONNECT});
  }
  // Brings the entries of one socket together and keeps the epoll entry before the level entries.
  // If socket 7 has data and was already writable, its read entry is marked first and its write
  // entry next, in two MarkReady calls with the same marker.
  std::stable_sort(ready.begin(), ready.end(), [](const Ready& a, const Ready& b) { return a.socket < b.socket; });
  for (const Ready& entry : ready)
    if (entry.kinds != 0 && entry.node->selectable != nullptr)
      entry.node->selectable->MarkReady(results, entry.node, entry.kinds, marker);
  return true;
}

}  // namespace Filum::Util
