// Feeds arbitrary text to the ICE attribute readers: as one candidate value, as a
// remote-candidates value and as a whole description whose first media line is read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <pj/log.h>
#include "pjmedia/transport_ice_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (pj_log_set_level(0), true);
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pj_ice_sess_cand cand;
  if (pjmedia_ice_parse_cand(text, &cand) == PJ_SUCCESS) {
    // What we print must read back as the same candidate.
    pj_ice_sess_cand again;
    if (pjmedia_ice_parse_cand(pjmedia_ice_print_cand(cand), &again) != PJ_SUCCESS || again.prio != cand.prio ||
        pj_sockaddr_cmp(&again.addr, &cand.addr) != 0)
      __builtin_trap();
  }
  std::vector<pj_ice_sess_cand> remote;
  pjmedia_ice_parse_remote_cands(text, &remote);
  pjmedia_sdp_session sdp;
  if (pjmedia_sdp_parse(text, sdp) == PJ_SUCCESS && !sdp.media.empty()) {
    pjmedia_ice_rem_info info;
    volatile pj_status_t st = pjmedia_ice_get_rem_info(sdp, 0, &info);
    (void)st;
  }
  return 0;
}
