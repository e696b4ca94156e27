// RTCP feedback writers: PLI, SLI, RPSI, FIR (PT 206), TMMBR, TMMBN (PT 205), and the
// extra report block of a retransmission or correction session.
#pragma once
#include <cstdint>

#include "pjmedia/rtcp.h"

// Each: 0, 70004 for a null argument, 70019 when the room (*length) is too small.
pj_status_t rtcp_build_pli(pjmedia_rtcp_session* s, uint8_t* buf, unsigned* length);
pj_status_t rtcp_build_sli(pjmedia_rtcp_session* s, uint8_t* buf, unsigned first,
                           unsigned number, unsigned picture_id, unsigned* length);
pj_status_t rtcp_build_rpsi(pjmedia_rtcp_session* s, uint8_t* buf, uint32_t picture_id,
                            unsigned* length);
pj_status_t rtcp_build_fir(pjmedia_rtcp_session* s, uint8_t* buf, uint8_t seq, unsigned* length);
pj_status_t rtcp_build_tmmb(pjmedia_rtcp_session* s, uint8_t* buf, uint32_t bitrate,
                            unsigned overhead, unsigned* length, unsigned fmt);
pj_status_t rtcp_build_tmmbr(pjmedia_rtcp_session* s, uint8_t* buf, uint32_t bitrate,
                             unsigned overhead, unsigned* length);
pj_status_t rtcp_build_tmmbn(pjmedia_rtcp_session* s, uint8_t* buf, uint32_t bitrate,
                             unsigned overhead, unsigned* length);
void rtcp_tmmbr_note_sent(pjmedia_rtcp_session* s, uint32_t bitrate, unsigned overhead);
// Mantissa and exponent of a bitrate, as TMMBR and TMMBN carry it.
void rtcp_tmmb_encode(uint32_t bitrate, uint32_t* mantissa, uint32_t* exponent);

// Appends a 24-byte report block at dst and grows the first packet of the compound
// (first_hdr) by one block.
pj_status_t rtcp_append_report_block(const uint8_t* block, uint8_t* first_hdr, uint8_t* dst,
                                     unsigned* length);
