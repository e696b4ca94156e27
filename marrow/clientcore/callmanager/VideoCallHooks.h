// What the call manager's statistics job hands to the running call's video stream, through
// the user agent. Kept apart from the call manager's own types, which the user agent's headers
// must not meet.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace kst_loft {

// One "STA1" statistic for the call's video stream; false without a call carrying video.
bool videoCallSetRtcpStat(std::int32_t callId, std::uint8_t id, std::uint32_t value);
// The same, sent in one report only.
bool videoCallSetRtcpStatOnce(std::int32_t callId, std::uint8_t id, std::uint32_t value);
// A list of them in one call.
bool videoCallSetRtcpStats(std::int32_t callId, const std::vector<std::pair<std::uint8_t, std::uint32_t>>& stats);
// A resolution step (1 lower, 2 raise) for the encoder of the call's camera video (media 1).
bool videoCallStepEncoder(std::int32_t callId, std::int32_t step);

}  // namespace kst_loft
