#include "Filum/Util/WinsockHelpers.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Impl/Posix/ErrnoMapping.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {

const char kSource[] = "FilumUtil/src/Posix/WinsockHelpers";

constexpr int32_t kErrorInvalidHandle = 6;
constexpr int32_t kErrorInvalidParameterCode = 87;

// Created and destroyed by the library's start-up, which the loader serialises.
WinsockHelpers* gInstance = nullptr;
std::atomic<uint32_t> gNextFlowId{0};

void SetSystemError(int32_t code, uint32_t line) { SetThreadError(SystemError::Make(code, kSource, line)); }

// Marks the socket's packets with the TOS byte; an IPv6 socket gets the traffic class and,
// for the IPv4-mapped traffic of a dual-stack socket, the TOS byte as well.
bool ApplyMarking(int socket, int32_t tos) {
  int domain = 0;
  socklen_t length = sizeof domain;
  if (getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return false;
  int value = tos;
  if (domain == AF_INET6) {
    if (setsockopt(socket, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value) != 0) return false;
    int v6only = 1;
    length = sizeof v6only;
    if (getsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length) == 0 && v6only == 0)
      return setsockopt(socket, IPPROTO_IP, IP_TOS, &value, sizeof value) == 0;
    return true;
  }
  return setsockopt(socket, IPPROTO_IP, IP_TOS, &value, sizeof value) == 0;
}

}  // namespace

void WinsockHelpers::Create() {
  if (gInstance == nullptr) gInstance = new WinsockHelpers();
}

void WinsockHelpers::Destroy() {
  if (gInstance == nullptr) return;
  gInstance->Cleanup();
  delete gInstance;
  gInstance = nullptr;
}

WinsockHelpers* WinsockHelpers::Instance() { return gInstance; }

void WinsockHelpers::Acquire() {
  WinsockHelpers* helpers = gInstance;
  if (helpers == nullptr) return;
  if (helpers->references_.fetch_add(1) == 0) helpers->Startup();
}

void WinsockHelpers::Release() {
  WinsockHelpers* helpers = gInstance;
  if (helpers != nullptr) helpers->references_.fetch_sub(1);
}

bool WinsockHelpers::Startup() {
  ScopedLock guard(&lock_);
  // Sockets need no library start-up here; only the state is kept.
  state_ = kStateStarted;
  LoadQoS();
  return true;
}

bool WinsockHelpers::Cleanup() {
  ScopedLock guard(&lock_);
  qos_loaded_ = false;
  state_ = kStateCleanedUp;
  return true;
}

bool WinsockHelpers::LoadQoS() {
  // Marking is a socket option of the system itself: there is nothing to load that could be
  // missing.
  qos_loaded_ = true;
  qos_error_ = kNoError;
  return true;
}

bool WinsockQoSHandler::Open() {
  WinsockHelpers* helpers = WinsockHelpers::Instance();
  if (helpers == nullptr || !helpers->IsQoSLoaded()) {
    SetThreadError(helpers != nullptr ? helpers->GetQoSError() : UtilError::UNINITIALIZED);
    return false;
  }
  static std::atomic<int64_t> nextHandle{0};
  qos_handle_ = ++nextHandle;
  return true;
}

bool WinsockQoSHandler::AddSocket(int socket, int32_t tos, const SocketAddress&) {
  if (!IsTrafficClass(tos)) {
    SetSystemError(kErrorInvalidParameterCode, __LINE__);
    return false;
  }
  if (qos_handle_ == -1) {
    SetSystemError(kErrorInvalidHandle, __LINE__);
    return false;
  }
  if (!ApplyMarking(socket, tos)) {
    SetSystemError(Posix::SystemCodeFromErrno(errno), __LINE__);
    return false;
  }
  if (flow_id_ == 0) {
    uint32_t id = ++gNextFlowId;
    flow_id_ = id != 0 ? id : ++gNextFlowId;
  }
  socket_ = socket;
  traffic_class_ = tos;
  return true;
}

bool WinsockQoSHandler::RemSocket() {
  if (flow_id_ == 0) {
    SetSystemError(kErrorInvalidParameterCode, __LINE__);
    return false;
  }
  // A socket closed meanwhile lost its marking with it; its number may belong to another now.
  bool ok = socket_ == -1 || ApplyMarking(socket_, 0);
  if (!ok) SetSystemError(Posix::SystemCodeFromErrno(errno), __LINE__);
  flow_id_ = 0;
  traffic_class_ = 0;
  socket_ = -1;
  return ok;
}

bool WinsockQoSHandler::Close() {
  if (qos_handle_ == -1) return false;
  if (flow_id_ != 0) RemSocket();
  qos_handle_ = -1;
  return true;
}

}  // namespace Filum::Util
