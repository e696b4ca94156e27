// RTCP session (RFC 3550): sender and receiver reports, SDES, BYE and extended reports
// (RFC 3611 receiver reference time and DLRR) with statistics, extended by the feedback
// messages of RFC 4585 / RFC 5104 and the application packets XRDC and STA1.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pjmedia/rtcp_app.h"
#include "pjmedia/rtp.h"
#include "pjmedia/types.h"

constexpr unsigned RTCP_SDES_BUF = 64;
constexpr unsigned RTCP_REPORT_BLOCK = 24;
constexpr unsigned RTCP_PKT_MAX = 1500;

// Microseconds on the wall clock (NTP time and arrival times).
using pjmedia_clock_us_fn = int64_t (*)();
int64_t pjmedia_wall_clock_us();

struct pjmedia_rtcp_stream_stat {
  uint32_t pkt = 0;
  uint32_t bytes = 0;
  uint32_t discard = 0;
  uint32_t loss = 0;
  uint32_t reorder = 0;
  uint32_t dup = 0;
  uint32_t loss_period_us = 0;  // last measured time between losses
  uint32_t jitter_us = 0;       // last jitter
  uint8_t fraction_lost = 0;    // last fraction (of 256) reported or measured
};

struct pjmedia_rtcp_stat {
  pjmedia_rtcp_stream_stat tx;  // our outgoing stream, as the peer reports it
  pjmedia_rtcp_stream_stat rx;  // the peer's stream, as we receive it
  uint32_t rtt_us = 0;
  uint32_t rr_count = 0;        // receiver reports about our stream processed
  uint32_t xr_rtt_count = 0;    // round trips taken from extended reports
};

struct pjmedia_rtcp_sdes {
  char cname[RTCP_SDES_BUF] = {};
  char name[RTCP_SDES_BUF] = {};
  char email[RTCP_SDES_BUF] = {};
  char phone[RTCP_SDES_BUF] = {};
  char loc[RTCP_SDES_BUF] = {};
  char tool[RTCP_SDES_BUF] = {};
  char note[RTCP_SDES_BUF] = {};
};

struct pjmedia_rtcp_session_setting {
  const char* name = nullptr;
  unsigned clock_rate = 90000;
  unsigned samples_per_frame = 0;
  uint32_t ssrc = 0;
  uint32_t rtp_ts_base = 0;
};

struct pjmedia_rtcp_session {
  char name[32] = {};
  unsigned clock_rate = 0;
  unsigned pkt_size = 0;
  uint32_t ssrc = 0;              // own SSRC, host order
  uint32_t peer_ssrc = 0;         // set by the video stream, host order
  uint32_t rtp_ts_base = 0;
  int64_t ts_base_us = 0;         // wall time of rtp_ts_base
  uint8_t rtcp_sr_hdr[8] = {};    // cached SR header: V=2 RC=1 PT=200 len=12, own SSRC
  uint8_t rtcp_rr_hdr[8] = {};    // cached RR header: V=2 RC=1 PT=201 len=7, own SSRC

  pjmedia_rtp_seq_session seq_ctrl;
  bool rx_started = false;
  uint32_t received = 0;
  uint32_t exp_prior = 0;
  uint32_t rx_prior = 0;
  int32_t transit = 0;
  uint32_t jitter = 0;            // RTP units << 4, RFC 3550 A.8
  uint32_t rx_lsr = 0;            // middle 32 bits of the last SR's NTP time
  int64_t rx_lsr_time_us = 0;
  int64_t last_loss_time_us = 0;
  int64_t last_tx_loss_time_us = 0;

  uint32_t tx_pkt_at_report = 0;
  uint32_t rtp_last_ts = 0;

  pjmedia_rtcp_stat stat;
  pjmedia_rtcp_sdes peer_sdes;
  char peer_sdes_buf[RTCP_SDES_BUF] = {};  // last BYE reason
  unsigned peer_sdes_buf_len = 0;

  bool xr_enabled = false;
  uint32_t rx_lrr = 0;            // middle 32 bits of the peer's receiver reference time
  int64_t rx_lrr_time_us = 0;

  uint8_t rr_block[RTCP_REPORT_BLOCK] = {};  // last report block this session built
  bool rr_block_valid = false;
  uint8_t out_pkt[RTCP_PKT_MAX] = {};

  int64_t last_rx_rtcp_us = 0;
  pjmedia_clock_us_fn clock_us = pjmedia_wall_clock_us;

  // Feedback state (read and cleared by the video stream after each compound packet).
  rtp_nack_list rx_nack_list;
  uint32_t keyframe_requested = 0;
  uint32_t keyframe_by_pli = 0;
  uint32_t rpsi_received = 0;
  uint32_t sli_received = 0;
  uint32_t nack_received = 0;
  uint32_t rpsi_picture_id = 0;
  uint32_t sli_picture_id = 0;
  uint32_t sli_first = 0;
  uint32_t sli_number = 0;
  uint32_t tmmbr_received = 0;
  uint32_t tmmbr_bitrate = 0;     // bits per second
  uint32_t tmmbr_overhead = 0;
  uint32_t tmmbr_active = 0;
  int64_t tmmbr_sent_ms = 0;
  uint32_t tmmbr_repeat = 0;
  uint32_t tmmbr_last_bitrate = 0;
  uint32_t tmmbr_last_overhead = 0;
  uint32_t nack_builder_enabled = 0;
  RdcInputQueue* rdc_input_queue = nullptr;
  uint32_t rdc_input_received = 0;
  uint16_t xrdc_seq = 1;
};

void rtcp_session_init(pjmedia_rtcp_session* s, const pjmedia_rtcp_session_setting& settings);
void rtcp_session_enable_xr(pjmedia_rtcp_session* s, bool enable);

// Receive side. None returns a result: what they learn lands in the record.
void on_rx_rtcp_packet(pjmedia_rtcp_session* s, const void* pkt, size_t size);
void rtcp_rx_sr_rr(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size);
void rtcp_rx_sdes(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size);
void rtcp_rx_bye(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size);
void rtcp_rx_xr(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size);
void rtcp_rx_psfb(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size);
void rtcp_rx_rtpfb(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size);
void rtcp_rx_pli(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size);
void rtcp_rx_sli(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size);
void rtcp_rx_rpsi(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size);
void rtcp_rx_fir(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size);
void rtcp_rx_nack(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size);
void rtcp_rx_tmmbr(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size);

// Per received RTP packet.
void rtcp_rx_rtp(pjmedia_rtcp_session* s, uint16_t seq, uint32_t rtp_ts, unsigned payload,
                 bool discarded);
// Per sent RTP packet.
void rtcp_tx_rtp(pjmedia_rtcp_session* s, uint32_t rtp_ts, unsigned payload);

// Builds an SR (after sending) or RR into the session's buffer; *pkt points at it.
void rtcp_build_sr_rr(pjmedia_rtcp_session* s, uint8_t** pkt, unsigned* length);
// SDES with CNAME; BYE with an optional reason; XR receiver reference time (+ DLRR when the
// peer sent one). Each returns 0 or 70019 when the room is too small.
pj_status_t rtcp_build_sdes(pjmedia_rtcp_session* s, uint8_t* buf, unsigned* length,
                            const char* cname);
pj_status_t rtcp_build_bye(pjmedia_rtcp_session* s, uint8_t* buf, unsigned* length,
                           const char* reason);
pj_status_t rtcp_build_xr(pjmedia_rtcp_session* s, uint8_t* buf, unsigned* length);

// NTP time of a wall-clock instant.
void rtcp_ntp_time(int64_t us, uint32_t* hi, uint32_t* lo);
