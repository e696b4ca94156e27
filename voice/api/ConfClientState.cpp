#include "voice/api/ConfClientState.h"

#include <ostream>

#include "voice/api/Texts.h"

namespace OVConferenceClient {

ConfClientState ConfClientState::Make(int32_t status, int32_t component, int32_t error, Extra extra,
                                      uint16_t sipCode, const std::string& sipReason) {
  ConfClientState state;
  state.status_.status = status;
  state.status_.component = component;
  state.status_.error = error;
  state.status_.sip_code = sipCode;
  state.extra_ = extra;
  state.sipReason_ = sipReason;
  return state;
}

ConfClientState ConfClientState::FailedSipTimeout(uint16_t code, const std::string& reason) {
  return Make(3, 2, 26, NONE, code, reason);
}

ConfClientState ConfClientState::FailedSip(uint16_t code, const std::string& reason) {
  return Make(3, 2, 30, NONE, code, reason);
}

bool ConfClientState::operator==(const ConfClientState& other) const {
  return extra_ == other.extra_ && status_.status == other.status_.status &&
         status_.component == other.status_.component && status_.error == other.status_.error &&
         status_.sip_code == other.status_.sip_code;
}

std::ostream& ConfClientState::PrintExtra(std::ostream& out, int32_t extra) {
  switch (extra) {
    case NONE: return out << "NONE";
    case MEDIA_PROXY: return out << "MEDIA_PROXY";
    case MEDIA_AUDIO: return out << "MEDIA_AUDIO";
    default: return out << "ConfClientState::Extra(undefined:" << extra << ")";
  }
}

std::ostream& Print(std::ostream& out, const ConfClientState& s) {
  using S = ConfClientState;
  const OVCCL_Status& st = s.Status();
  auto sipFailure = [&](const char* name) -> std::ostream& {
    return out << name << "(" << st.sip_code << " " << s.SipReason() << ")";
  };
  if (s == S::Pending()) return out << "PENDING";
  if (s == S::ConnectingTunnel()) return out << "CONNECTING_TUNNEL";
  if (s == S::ConnectingConf()) return out << "CONNECTING_CONF";
  if (s == S::ConnectingAudio()) return out << "CONNECTING_AUDIO";
  if (s == S::Connected()) return out << "CONNECTED";
  if (s == S::DegradedDownlink()) return out << "DEGRADED_DOWNLINK";
  if (s == S::DegradedUplink()) return out << "DEGRADED_UPLINK";
  if (s == S::DegradedNetwork()) return out << "DEGRADED_NETWORK";
  if (s == S::Transferring()) return out << "TRANSFERRING";
  if (st.status == 3 && st.component == 2 && st.error == 26) return sipFailure("FAILED_SIP_TIMEOUT");
  if (s == S::FailedSipDisconnect()) return out << "FAILED_SIP_DISCONNECT";
  if (s == S::FailedSipIncompatible()) return out << "FAILED_SIP_INCOMPATIBLE";
  if (s == S::FailedMediaTimeout()) return out << "FAILED_MEDIA_TIMEOUT";
  if (st.status == 3 && st.component == 2 && st.error == 30) return sipFailure("FAILED_SIP");
  if (s == S::FailedUnknown()) return out << "FAILED_UNKNOWN";
  out << "status:{" << st << "}, extra:";
  ConfClientState::PrintExtra(out, s.GetExtra());
  return out << ", sip_reason:" << s.SipReason();
}

std::ostream& operator<<(std::ostream& out, const ConfClientState& state) { return Print(out, state); }

}  // namespace OVConferenceClient
