// RTP (RFC 3550): header encode/decode, the sending session and the receive sequence tracker.
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// |V=2|P|X|  CC   |M|     PT      |       sequence number         |
// |                           timestamp                           |
// |           synchronization source (SSRC) identifier            |
// |            contributing source (CSRC) identifiers  ...        |
#pragma once
#include <cstddef>
#include <cstdint>

#include "pjmedia/errno.h"
#include "pjmedia/nack_builder.h"
#include "pjmedia/types.h"

constexpr unsigned RTP_FIXED_HEADER = 12;

struct pjmedia_rtp_hdr {
  uint8_t v = 2;
  bool p = false;
  bool x = false;
  uint8_t cc = 0;
  bool m = false;
  uint8_t pt = 0;
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0;
  uint32_t csrc[15] = {};
  uint16_t ext_profile = 0;
  uint16_t ext_words = 0;     // header extension length in 32-bit words
  unsigned header_len = 0;    // fixed header + CSRC + extension
  unsigned padding_len = 0;   // trailing padding bytes (P bit)
};

// Decodes the header; payload points into pkt. PJMEDIA_RTP_EINPKT for truncated or
// inconsistent packets, PJMEDIA_RTP_EINVER for a version other than 2.
pj_status_t pjmedia_rtp_decode_rtp(const uint8_t* pkt, size_t size, pjmedia_rtp_hdr* hdr,
                                   const uint8_t** payload, size_t* payload_len);
// Writes the fixed header and CSRC list (no extension); returns bytes written or 0 when out
// is too small.
size_t pjmedia_rtp_encode_hdr(const pjmedia_rtp_hdr& hdr, uint8_t* out, size_t room);

// Receive sequence state (RFC 3550 A.1) with the loss keepers used for NACK and a window of
// the 64 numbers up to the highest seen, which tells first arrivals from repeats.
struct pjmedia_rtp_seq_session {
  uint16_t max_seq = 0;
  uint32_t cycles = 0;
  uint32_t base_seq = 0;
  uint32_t bad_seq = 0x10001;
  uint32_t probation = 0;
  bool nack_enabled = false;
  bool nack_builder_enabled = false;
  nack_seq_list nack_list;
  nack_info_q nack_q;
  uint16_t win_top = 0;
  uint64_t win_bits = 0;  // bit k: win_top - k arrived
  bool win_empty = true;
};

// Sending side: sequence number and timestamp of the next packet; receiving side: the peer's
// SSRC, the payload types accepted beside the sender's, and the sequence state.
struct pjmedia_rtp_session {
  uint8_t out_pt = 0;
  uint32_t out_ssrc = 0;
  uint16_t out_seq = 0;
  uint32_t out_ts = 0;
  uint32_t out_pkt_count = 0;
  uint32_t peer_ssrc = 0;
  uint32_t received = 0;
  uint8_t fec_pt = 0;  // 0: none
  uint8_t rtx_pt = 0;  // 0: none
  pjmedia_rtp_seq_session seq_ctrl;
};
void pjmedia_rtp_session_init(pjmedia_rtp_session* ses, uint8_t default_pt, uint32_t ssrc,
                              uint16_t first_seq, uint32_t first_ts);
// Builds the next header into out (12 bytes); advances the sequence and the timestamp.
size_t pjmedia_rtp_encode_rtp(pjmedia_rtp_session* ses, int pt, bool marker, uint32_t ts_len,
                              uint8_t* out, size_t room);

struct pjmedia_rtp_status {
  bool bad = false;
  bool badpt = false;
  bool badssrc = false;
  bool dup = false;
  bool outorder = false;
  bool probation = false;
  bool restart = false;
  int diff = 0;  // distance from the previous highest number (0 for dup, bad, reordered)
};

// Starts the state in probation (two packets in sequence validate it); the window and the
// old-logic list start empty.
void pjmedia_rtp_seq_init(pjmedia_rtp_seq_session* s, uint16_t seq, bool nack_enabled);
// Takes seq as the new base after a confirmed jump; empties the window and the old-logic list.
void pjmedia_rtp_seq_restart(pjmedia_rtp_seq_session* s, uint16_t seq);
// Updates the state for one received packet. With NACK on, a jump of 2..2999 lists the numbers
// skipped, and a first arrival up to 1000 behind (a late packet or its retransmission) leaves
// the list; a repeat is bad and duplicate.
void pjmedia_rtp_seq_update(pjmedia_rtp_seq_session* s, uint16_t seq, uint32_t rtp_ts,
                            pjmedia_rtp_status* status, bool is_rtx);
// The receiving session's view of one packet: the peer's SSRC (a new one is reported and
// taken), the payload type when check_pt (the sender's, the FEC or the RTX one), then the
// sequence. hdr carries the original sequence number for an RTX packet.
void pjmedia_rtp_session_update2(pjmedia_rtp_session* ses, const pjmedia_rtp_hdr& hdr,
                                 pjmedia_rtp_status* status, bool check_pt, bool is_rtx);

// The 24-bit value of the one-byte-header extension element (RFC 5285, profile 0xBEDE) with
// this id; 1 when found with exactly three data bytes, else 0.
int pjmedia_rtp_get_hdr_ext_u24(const uint8_t* pkt, size_t size, unsigned id, uint32_t* value);
