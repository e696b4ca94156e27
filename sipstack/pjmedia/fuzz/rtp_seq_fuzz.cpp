// Drives a receiving RTP session with arbitrary headers (sequence number, RTX mark, payload
// type, SSRC) and checks that a number the session took as arrived is never still asked for;
// the same bytes go through the 24-bit extension reader as a packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <pj/log.h>
#include "pjmedia/rtp.h"

namespace {

bool listed(const pjmedia_rtp_seq_session& s, uint16_t seq) {
  if (s.nack_builder_enabled) {
    for (const nack_info* e = s.nack_q.head; e; e = e->next)
      if (e->seq_no == seq) return true;
    return false;
  }
  for (const nack_pid_blp& e : s.nack_list.entry) {
    if (e.pid == 0) continue;
    const uint16_t d = uint16_t(seq - e.pid);
    if (d == 0 || (d <= 16 && (e.blp & (1u << (d - 1))))) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (pj_log_set_level(0), true);
  (void)quiet;
  uint32_t v = 0;
  pjmedia_rtp_get_hdr_ext_u24(data, size, size ? data[0] & 0x0F : 1, &v);
  if (size < 1) return 0;

  pjmedia_rtp_session ses;
  ses.out_pt = 96;
  ses.rtx_pt = 97;
  ses.fec_pt = 98;
  const bool new_logic = data[0] & 1;
  if (new_logic) {
    ses.seq_ctrl.nack_builder_enabled = true;
    nack_info_init_nack_info_q(&ses.seq_ctrl.nack_q);
  }
  uint32_t ts = 0;
  for (size_t i = 1; i + 3 <= size; i += 3) {
    pjmedia_rtp_hdr h;
    h.seq = uint16_t(data[i] << 8 | data[i + 1]);
    const uint8_t f = data[i + 2];
    const bool rtx = f & 1;
    h.pt = uint8_t(96 + ((f >> 1) & 3));
    h.ssrc = (f & 8) ? 2 : 1;
    if (f & 16) ts += 3000;
    h.ts = ts;
    pjmedia_rtp_status st;
    pjmedia_rtp_session_update2(&ses, h, &st, true, rtx);
    const pjmedia_rtp_seq_session& s = ses.seq_ctrl;
    if (!s.win_empty && !(s.win_bits & 1)) std::abort();  // the top is always marked
    if (st.outorder && listed(s, h.seq)) std::abort();      // a repaired number is still asked for
    if (st.badpt && st.outorder) std::abort();
  }
  if (new_logic) nack_info_deinit_nack_info_q(&ses.seq_ctrl.nack_q);
  return 0;
}
