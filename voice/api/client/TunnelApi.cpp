/*
 * Keeps a map of tunnels behind one mutex, passes ticks on to them and shuts them down together.
 * Initialize has to come before Shutdown; a second Initialize, or a Shutdown without one, answers
 * 1 and changes nothing. Tunnels belong to the registry from AddTunnel on.
 */
#include "voice/api/client/TunnelApi.h"

namespace OVConferenceClient {

using Filum::Util::ScopedLock;

TunnelApi::TunnelApi(OVCL::GlobalLog& global) : log_(std::make_unique<Filum::Util::LogFrontend>("TUNNEL_API")) {
  global.AttachFrontend(*log_);
}

TunnelApi::~TunnelApi() {
  ScopedLock hold(&lock_);
  if (!tunnels_.empty() || !transports_.empty()) {
    log_->Log("TUNNEL_API002", Filum::Util::ERROR,
             "Tunnel API must be shutdown before destroying to allow cleanup of allocated tunnels.");
  }
}

int32_t TunnelApi::Initialize(const void* record, size_t size, void* library) {
  ScopedLock hold(&lock_);
  if (initialized_) {
    log_->Log("TUNNEL_API004", Filum::Util::NOTICE, "Tunnel API is already initialized.");
    return 1;
  }
  if (library == nullptr) {
    log_->Log("TUNNEL_API003", Filum::Util::ERROR, "Invalid parameters when initializing the Tunnel API.");
    return 6;
  }
  library_ = library;
  const auto* bytes = static_cast<const uint8_t*>(record);
  // A null record stores nothing, whatever size says.
  config_.assign(bytes, bytes + (record != nullptr ? size : 0));
  initialized_ = true;
  return 0;
}

int32_t TunnelApi::OnTick(int64_t a, int64_t b) {
  ScopedLock hold(&lock_);
  int32_t last = 0;
  for (auto& [type, tunnel] : tunnels_) {
    // A failing tunnel does not stop the others, and the last non-zero code wins: results 0, 5, 3,
    // 0 return 3.
    if (int32_t r = tunnel->OnTick(a, b); r != 0) last = r;
  }
  return last;
}

int32_t TunnelApi::Shutdown() {
  ScopedLock hold(&lock_);
  if (!initialized_) {
    log_->Log("TUNNEL_API006", Filum::Util::NOTICE, "Tunnel API is not yet initialized.");
    return 1;
  }
  // Cleared before the check for tunnels, so an empty registry still ends uninitialised although
  // it answers 1.
  initialized_ = false;
  transports_.clear();
  if (tunnels_.empty()) {
    log_->Log("TUNNEL_API005", Filum::Util::NOTICE, "Tunnel API doesn't contain any tunnel.");
    return 1;
  }
  for (auto& [type, tunnel] : tunnels_) tunnel->Shutdown();
  tunnels_.clear();
  return 0;
}

int32_t TunnelApi::SetUpTunnel(const void*) { return 17; }

void TunnelApi::AddTunnel(int32_t type, std::unique_ptr<Tunnel> tunnel) {
  ScopedLock hold(&lock_);
  tunnels_[type] = std::move(tunnel);
}

bool TunnelApi::Initialized() {
  ScopedLock hold(&lock_);
  return initialized_;
}

}  // namespace OVConferenceClient
