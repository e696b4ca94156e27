// Feeds arbitrary bytes to the RTCP compound walk of a session that understands every
// packet kind (extended reports on, remote-control input bound).
#include <cstddef>
#include <cstdint>

#include <pj/log.h>
#include "pjmedia/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every malformed packet is logged; writing millions of lines would be most of the run.
  static const bool quiet = (pj_log_set_level(0), true);
  (void)quiet;
  static auto queue = rdc_input_queue_create(16);
  static pjmedia_rtcp_session s;
  pjmedia_rtcp_session_setting st;
  st.ssrc = 0x0A0B0C0D;
  rtcp_session_init(&s, st);
  s.peer_ssrc = 0x01020304;
  s.rdc_input_queue = queue.get();
  rtcp_session_enable_xr(&s, true);
  on_rx_rtcp_packet(&s, data, size);
  kst_rdc_input in;
  while (rdc_input_queue_pop(queue.get(), &in)) {
  }
  volatile uint32_t sink = s.rx_nack_list.count + s.rpsi_picture_id + s.tmmbr_bitrate + s.stat.rtt_us;
  (void)sink;
  return 0;
}
