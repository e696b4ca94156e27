/*
 * Checks the call and arguments, converts them to the user agent's types and reduces its answers
 * to true or false; a negative call id means no call.
 */
#include "marrow/clientcore/callmanager/VideoCallHooks.h"

#include <pjsua.h>

namespace kst_loft {

namespace {
constexpr int kCameraMedia = 1;
}

bool videoCallSetRtcpStat(std::int32_t callId, std::uint8_t id, std::uint32_t value) {
  if (callId < 0) return false;
  // The stream answers the table entry it used (the id's low 7 bits), or a status.
  const int answer = pjsua_call_vid_set_rtcp_stat(callId, sta1_item{id, value});
  // For id 0x94 the expected answer is 0x14. Zero is refused too, so an id whose low 7 bits are 0
  // never reports success.
  return answer > 0 && answer == (id & 0x7F);
}

bool videoCallSetRtcpStatOnce(std::int32_t callId, std::uint8_t id, std::uint32_t value) {
  if (callId < 0) return false;
  const int answer = pjsua_call_vid_set_rtcp_stat_once(callId, sta1_item{id, value});
  return answer > 0 && answer == (id & 0x7F);
}

bool videoCallSetRtcpStats(std::int32_t callId, const std::vector<std::pair<std::uint8_t, std::uint32_t>>& stats) {
  if (callId < 0 || stats.empty()) return false;
  std::vector<sta1_item> items;
  items.reserve(stats.size());
  for (const auto& [id, value] : stats) items.push_back(sta1_item{id, value});
  return pjsua_call_vid_set_rtcp_stats(callId, items.data(), static_cast<unsigned>(items.size())) == PJ_SUCCESS;
}

bool videoCallStepEncoder(std::int32_t callId, std::int32_t step) {
  // Anything but a definite 1 from the stream query, errors included, counts as no camera video.
  if (callId < 0 || step <= 0 || pjsua_call_has_vid_stream(callId, kCameraMedia) != 1) return false;
  return pjsua_call_vid_set_encoder_flag(callId, kCameraMedia, static_cast<std::uint32_t>(step)) == PJ_SUCCESS;
}

}  // namespace kst_loft
