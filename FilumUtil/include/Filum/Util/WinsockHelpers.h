// Socket start-up bookkeeping and per-socket traffic marking. This platform needs no
// socket-library start-up, so the process-wide object only counts its users; a QoS flow
// becomes the IP_TOS / IPV6_TCLASS marking of the socket's packets.
#pragma once

#include <atomic>
#include <cstdint>

#include "Filum/Util/Error.h"
#include "Filum/Util/Lock.h"

namespace Filum::Util {

class SocketAddress;

class WinsockHelpers {
 public:
  static constexpr int32_t kStateNotStarted = 0;
  static constexpr int32_t kStateStarted = 1;
  static constexpr int32_t kStateCleanedUp = 2;

  // Called by the library's start-up and shut-down.
  static void Create();
  static void Destroy();
  // Null while the library is not initialised.
  static WinsockHelpers* Instance();

  // Every user of sockets holds a reference for its lifetime; the first one starts up.
  static void Acquire();
  static void Release();

  bool Startup();
  bool Cleanup();
  bool LoadQoS();

  int32_t GetState() const { return state_; }
  int32_t GetReferences() const { return references_.load(); }
  bool IsQoSLoaded() const { return qos_loaded_; }
  const Error& GetQoSError() const { return qos_error_; }

 private:
  WinsockHelpers() = default;

  int32_t state_ = kStateNotStarted;
  std::atomic<int32_t> references_{0};
  Mutex lock_;
  bool qos_loaded_ = false;  // guarded by lock_ while it changes
  Error qos_error_;
};

// Holds one socket start-up reference for the lifetime of its owner.
class WinsockReference {
 public:
  WinsockReference() { WinsockHelpers::Acquire(); }
  ~WinsockReference() { WinsockHelpers::Release(); }
  WinsockReference(const WinsockReference&) = delete;
  WinsockReference& operator=(const WinsockReference&) = delete;
};

// The traffic class of one socket. A flow is the socket's marking: AddSocket writes the TOS
// byte (and the IPv6 traffic class) into the socket, RemSocket puts best effort back.
class WinsockQoSHandler {
 public:
  WinsockQoSHandler() = default;
  ~WinsockQoSHandler() { Close(); }
  WinsockQoSHandler(const WinsockQoSHandler&) = delete;
  WinsockQoSHandler& operator=(const WinsockQoSHandler&) = delete;

  bool Open();
  bool IsOpen() const { return qos_handle_ != -1; }
  bool HasSocket() const { return flow_id_ != 0; }
  int32_t GetTrafficClass() const { return traffic_class_; }
  uint32_t GetFlowId() const { return flow_id_; }
  // TOS values 0, 32, 160 and 224 are accepted.
  static bool IsTrafficClass(int32_t tos) { return tos == 0 || tos == 32 || tos == 160 || tos == 224; }
  bool AddSocket(int socket, int32_t tos, const SocketAddress& destination);
  bool RemSocket();
  bool Close();
  // The flow's socket was closed: its marking went with it.
  void ForgetSocket() { socket_ = -1; }

 private:
  int64_t qos_handle_ = -1;
  uint32_t flow_id_ = 0;
  int32_t traffic_class_ = 0;
  int socket_ = -1;  // the socket in the flow
};

}  // namespace Filum::Util
