// How a call asks the far end for a key frame when its decoder lost one: the way the far
// end understands (RTCP FIR, RTCP PLI or a SIP INFO), paced by the round-trip time.
#pragma once

#include <pjmedia/sdp.h>

#include <cstdint>
#include <optional>

namespace pjsua_impl {

enum KeyframeMethodBits : unsigned { kKeyframeBySipInfo = 1, kKeyframeByPli = 2, kKeyframeByFir = 4 };

// The body of the INFO that asks for a key frame.
extern const char *const kKeyframeInfoType;
extern const char *const kKeyframeInfoBody;

// The method kept to what the far end's "rtcp-fb" attributes offer; SIP INFO when nothing
// of the method is left and the method allowed it.
unsigned narrowKeyframeMethod(unsigned method, const pjmedia_sdp_session &remote);

// The least time between two requests: three round trips, within 500 and 3000 ms.
std::int64_t keyframeRequestIntervalMs(std::uint32_t rttMs);

enum class KeyframeRequest { None, SipInfo, Fir, Pli };
// What to send for a missing key frame now, given when the last request went (none yet).
KeyframeRequest keyframeRequestDue(unsigned method, std::optional<std::int64_t> lastMs, std::int64_t nowMs,
                                   std::uint32_t rttMs);

}  // namespace pjsua_impl
