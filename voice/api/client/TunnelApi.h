// The registry of the library's own SIP mode's tunnels and per-client transports. With the
// host carrying the RTP nothing is ever registered; the registry still follows the library
// through initialise, tick, dump and shutdown.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Filum/Util/Lock.h"
#include "Filum/Util/Log.h"
#include "voice/client/GlobalLog.h"

namespace OVConferenceClient {

class TunnelApi {
 public:
  // A tunnel of the SIP mode: ticks and dumps itself, shuts down with the registry.
  class Tunnel {
   public:
    virtual ~Tunnel() = default;
    virtual int32_t OnTick(int64_t a, int64_t b) = 0;
    virtual int32_t Shutdown() = 0;
  };

  // Logs as "TUNNEL_API" through the library's global-log reference.
  explicit TunnelApi(OVCL::GlobalLog& global);
  ~TunnelApi();
  TunnelApi(const TunnelApi&) = delete;
  TunnelApi& operator=(const TunnelApi&) = delete;

  // record: the library's stored initialise record, of which `size` bytes are kept.
  int32_t Initialize(const void* record, size_t size, void* library);
  int32_t OnTick(int64_t a, int64_t b);
  // Tunnels add nothing here: none exists on the external-RTP road.
  void Dump() {}
  // The SIP mode's registration of a set-up tunnel; the registry ticks and shuts it down.
  void AddTunnel(int32_t type, std::unique_ptr<Tunnel> tunnel);
  int32_t Shutdown();
  // SIP mode only: 17 for settings this build cannot carry.
  int32_t SetUpTunnel(const void* settings);

  bool Initialized();

 private:
  Filum::Util::Mutex lock_;  // guards everything below
  bool initialized_ = false;
  void* library_ = nullptr;
  std::vector<uint8_t> config_;
  std::map<int32_t, std::vector<uint8_t>> transports_;
  std::map<int32_t, std::unique_ptr<Tunnel>> tunnels_;
  std::unique_ptr<Filum::Util::LogFrontend> log_;
};

}  // namespace OVConferenceClient
