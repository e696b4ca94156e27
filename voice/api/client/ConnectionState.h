// While a client is connected, the status it reports follows the degradation of each network
// direction: CONNECTED, DEGRADED_DOWNLINK, DEGRADED_UPLINK or DEGRADED_NETWORK.
#pragma once

#include <cstdint>

#include "voice/api/ConfClientState.h"

namespace OVConferenceClient::RtpClientState {

class ConnectionState {
 public:
  static constexpr uint32_t kDownlink = 0;
  static constexpr uint32_t kUplink = 1;

  virtual ~ConnectionState() = default;
  virtual ConfClientState GetStatus() const = 0;
  // This object when nothing changes, else a new substate the caller owns.
  virtual ConnectionState* Next(uint32_t direction, uint32_t restored) = 0;
};

class Normal : public ConnectionState {
 public:
  ConfClientState GetStatus() const override;
  ConnectionState* Next(uint32_t direction, uint32_t restored) override;
};

class DegradedDownlink : public ConnectionState {
 public:
  ConfClientState GetStatus() const override;
  ConnectionState* Next(uint32_t direction, uint32_t restored) override;
};

class DegradedUplink : public ConnectionState {
 public:
  ConfClientState GetStatus() const override;
  ConnectionState* Next(uint32_t direction, uint32_t restored) override;
};

class Degraded : public ConnectionState {
 public:
  ConfClientState GetStatus() const override;
  ConnectionState* Next(uint32_t direction, uint32_t restored) override;
};

}  // namespace OVConferenceClient::RtpClientState
