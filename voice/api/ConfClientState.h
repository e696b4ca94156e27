// A client's conference state: the exported 16-byte status plus the extra detail and the SIP
// reason text that stay inside the library.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "voice/api/OVCCL.h"

namespace OVConferenceClient {

class ConfClientState {
 public:
  enum Extra : int32_t { NONE = 0, MEDIA_PROXY = 1, MEDIA_AUDIO = 2 };

  // PENDING.
  ConfClientState() = default;

  static ConfClientState Pending() { return {}; }
  static ConfClientState ConnectingTunnel() { return Make(1, 1, 0); }
  static ConfClientState ConnectingConf() { return Make(1, 2, 0); }
  static ConfClientState ConnectingAudio() { return Make(1, 3, 0, MEDIA_AUDIO); }
  static ConfClientState Connected() { return Make(2, 0, 0); }
  static ConfClientState DegradedDownlink() { return Make(5, 0, 0); }
  static ConfClientState DegradedUplink() { return Make(6, 0, 0); }
  static ConfClientState DegradedNetwork() { return Make(7, 0, 0); }
  static ConfClientState Transferring() { return Make(4, 2, 0); }
  static ConfClientState FailedSipTimeout(uint16_t code, const std::string& reason);
  static ConfClientState FailedSip(uint16_t code, const std::string& reason);
  static ConfClientState FailedSipDisconnect() { return Make(3, 2, 31); }
  static ConfClientState FailedSipIncompatible() { return Make(3, 2, 27); }
  static ConfClientState FailedMediaTimeout() { return Make(3, 3, 26); }
  static ConfClientState FailedMedia(int32_t error) { return Make(3, 3, error); }
  static ConfClientState FailedMediaUnknown() { return Make(3, 3, 34); }
  static ConfClientState Failed(int32_t component, int32_t error) { return Make(3, component, error); }
  static ConfClientState FailedUnknown() { return Make(3, 4, 34); }
  // Any combination, for values read back from elsewhere.
  static ConfClientState Make(int32_t status, int32_t component, int32_t error, Extra extra = NONE,
                              uint16_t sipCode = 0, const std::string& sipReason = {});

  // sip_reason and the reserved bytes take no part.
  bool operator==(const ConfClientState& other) const;
  bool operator!=(const ConfClientState& other) const { return !(*this == other); }

  const OVCCL_Status& Status() const { return status_; }
  OVCCL_Status ToStatus() const { return status_; }
  Extra GetExtra() const { return extra_; }
  const std::string& SipReason() const { return sipReason_; }
  bool IsFailed() const { return status_.status == OVCCL_STATUS_FAILED; }

  static std::ostream& PrintExtra(std::ostream& out, int32_t extra);

 private:
  OVCCL_Status status_{};
  Extra extra_ = NONE;
  std::string sipReason_;
};

// The value's name ("CONNECTED", "FAILED_SIP(486 Busy Here)", or the long field form).
std::ostream& Print(std::ostream& out, const ConfClientState& state);
std::ostream& operator<<(std::ostream& out, const ConfClientState& state);

}  // namespace OVConferenceClient
