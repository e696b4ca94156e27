// The named conference state values the external-RTP client's states report.
#pragma once

#include <cstdint>
#include <string>

#include "voice/api/OVCCL_ClientStats.h"

namespace OVConferenceClient {

// PROVISIONAL until the shared value type lands.
struct ConfClientState {
  enum Extra : int32_t { NONE = 0, MEDIA_PROXY = 1, MEDIA_AUDIO = 2 };
  OVCCL_Status status{};
  Extra extra = NONE;
  std::string sip_reason;
  // The reason text in sip_reason is not compared, so two states that differ only there count as
  // equal.
  bool operator==(const ConfClientState& o) const {
    return extra == o.extra && status.status == o.status.status && status.component == o.status.component &&
           status.error == o.status.error && status.sip_code == o.status.sip_code;
  }
};

namespace ConfClientStates {
// Takes status, component, error and extra in that order. The SIP code keeps its value-initialised
// content and the reason text stays empty.
inline ConfClientState Make(int32_t s, int32_t c, int32_t e, ConfClientState::Extra x = ConfClientState::NONE) {
  ConfClientState v;
  v.status.status = s;
  v.status.component = c;
  v.status.error = e;
  v.extra = x;
  return v;
}
inline ConfClientState Pending() { return Make(0, 0, 0); }
// The only value here that sets the extra field.
inline ConfClientState ConnectingAudio() { return Make(1, 3, 0, ConfClientState::MEDIA_AUDIO); }
inline ConfClientState Connected() { return Make(2, 0, 0); }
// This and the next two differ from each other only in the status number: 5, 6 and 7.
inline ConfClientState DegradedDownlink() { return Make(5, 0, 0); }
inline ConfClientState DegradedUplink() { return Make(6, 0, 0); }
inline ConfClientState DegradedNetwork() { return Make(7, 0, 0); }
// Shares status 3 with FailedUnknown; the component, 3 here and 4 there, tells them apart. The
// caller supplies the error.
inline ConfClientState FailedMedia(int32_t error) { return Make(3, 3, error); }
inline ConfClientState FailedUnknown() { return Make(3, 4, 34); }
}  // namespace ConfClientStates

}  // namespace OVConferenceClient
