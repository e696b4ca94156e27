// Feedback messages (RFC 4585, RFC 5104): receive handlers and writers.
//
// |V=2|P|   FMT   |       PT      |          length               |
// |                  SSRC of packet sender                        |
// |                  SSRC of media source                         |
// :            Feedback Control Information (FCI)                 :
#include "pjmedia/rtcp_fb.h"

#include <cstring>

#include "byte_io.h"

using namespace pjmedia_wire;

namespace {
// Common header plus the two SSRC fields; the FCI starts right behind it.
constexpr unsigned kFbHeader = 12;
constexpr uint8_t kRTPFB = 205, kPSFB = 206;
constexpr uint8_t kRpsiPayloadType = 97;
constexpr uint32_t kTmmbrRepeat = 3;

// Widens an SSRC for the %p in the log lines; the result is not dereferenced.
void* as_ptr(uint32_t v) { return reinterpret_cast<void*>(uintptr_t(v)); }

// Compares against the SSRC we send with, since feedback is about our outgoing stream.
bool for_us(const pjmedia_rtcp_session* s, const uint8_t* ssrc_field) { return get32(ssrc_field) == s->ssrc; }

// Common header from the cached SR header: version, sender SSRC; FMT, PT and length set here.
void fb_header(pjmedia_rtcp_session* s, uint8_t* buf, unsigned fmt, uint8_t pt, unsigned size,
               uint32_t media_ssrc) {
  // Of these eight bytes only the version and padding bits and the sender SSRC survive; the lines
  // below overwrite the rest.
  std::memcpy(buf, s->rtcp_sr_hdr, 8);
  buf[0] = uint8_t((buf[0] & 0xE0) | (fmt & 0x1F));
  buf[1] = pt;
  // Size has to be a multiple of four: 12 bytes give 2, 20 bytes give 4.
  put16(buf + 2, uint16_t(size / 4 - 1));
  put32(buf + 8, media_ssrc);
}

// Shared entry test of the writers. *length holds the room on entry and is left alone on failure;
// each writer replaces it with the packet size once the packet is complete.
pj_status_t check(pjmedia_rtcp_session* s, uint8_t* buf, unsigned* length, unsigned need) {
  if (!s || !buf || !length) return PJ_EINVAL;
  if (*length < need) return PJ_ETOOSMALL;
  return PJ_SUCCESS;
}
}  // namespace

void rtcp_rx_psfb(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size) {
  // The handlers read both SSRC fields without a size test of their own, so they rely on this one.
  if (size < kFbHeader) {
    PJ_LOG(5, (s->name, "Received Invalid RTCP PSFB size smaller than 4"));
    return;
  }
  switch (pkt[0] & 0x1F) {
    case 1: rtcp_rx_pli(s, pkt, size); break;
    case 2: rtcp_rx_sli(s, pkt, size); break;
    case 3: rtcp_rx_rpsi(s, pkt, size); break;
    case 4: rtcp_rx_fir(s, pkt, size); break;
    default: PJ_LOG(5, (s->name, "Received RTCP PSFB with unknown FMT %d", int(pkt[0] & 0x1F)));
  }
}

void rtcp_rx_rtpfb(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size) {
  if (size < kFbHeader) {
    PJ_LOG(5, (s->name, "Received Invalid RTCP RTP FB size smaller than 4"));
    return;
  }
  switch (pkt[0] & 0x1F) {
    case 1: rtcp_rx_nack(s, pkt, size); break;
    case 3: rtcp_rx_tmmbr(s, pkt, size); break;
    case 4:
      // A TMMBN ends the current round of repeats; the next call of rtcp_tmmbr_note_sent opens a
      // new one.
      s->tmmbr_active = 0;
      s->tmmbr_repeat = 0;
      break;
    default: PJ_LOG(5, (s->name, "Received RTCP RTP FB with unknown FMT %d", int(pkt[0] & 0x1F)));
  }
}

void rtcp_rx_pli(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size) {
  if (!for_us(s, pkt + 8)) {
    PJ_LOG(4, (s->name, "Received PLI for unknown ssrc %p", as_ptr(get32(pkt + 8))));
    return;
  }
  s->keyframe_requested = 1;
  // Tells a PLI from a FIR, which raises the same key frame request but clears this field.
  s->keyframe_by_pli = 1;
  PJ_LOG(4, (s->name, "Received PLI over RTCP feedback from ssrc %p", as_ptr(get32(pkt + 4))));
}

// SLI FCI: first (13 bits) | number (13 bits) | picture id (6 bits)
void rtcp_rx_sli(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size) {
  if (!for_us(s, pkt + 8)) {
    PJ_LOG(4, (s->name, "Received SLI for unknown ssrc %p", as_ptr(get32(pkt + 8))));
    return;
  }
  PJ_LOG(4, (s->name, "Received SLI over RTCP feedback from ssrc %p", as_ptr(get32(pkt + 4))));
  // Each entry overwrites the one before, so the last one stays. A packet without a complete entry
  // does not set sli_received.
  for (size_t off = kFbHeader; off + 4 <= size; off += 4) {
    uint32_t w = get32(pkt + off);
    s->sli_received = 1;
    // For example 0x00500142 splits into first 10, number 5 and picture id 2.
    s->sli_first = w >> 19;
    s->sli_number = (w >> 6) & 0x1FFF;
    s->sli_picture_id = w & 0x3F;
  }
}

// RPSI FCI: PB (padding bits) | 0 | payload type | native bit string | padding
void rtcp_rx_rpsi(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size) {
  if (!for_us(s, pkt + 8)) {
    PJ_LOG(4, (s->name, "Received RPSI for unknown ssrc %p", as_ptr(get32(pkt + 8))));
    return;
  }
  PJ_LOG(4, (s->name, "Received RPSI over RTCP feedback from ssrc %p", as_ptr(get32(pkt + 4))));
  uint32_t picture_id = 0;
  if (size >= 14) {
    // The length field times 32 is the packet's bits less 32, and the bit string starts after 112
    // bits, which leaves minus 80 and the padding. A 16-byte packet with PB 8 gives 96 - 80 - 8 =
    // 8 bits, one byte. Signed arithmetic lets a short length field come out negative and fail the
    // test below.
    int64_t bits = int64_t(get16(pkt + 2)) * 32 - 80 - pkt[12];
    // Only a whole number of bytes that were actually received is read.
    if (bits > 0 && bits % 8 == 0 && 14 + bits / 8 <= int64_t(size)) {
      // Seven bits per byte, highest group first: 0x82 0x2C gives 2 * 128 + 44 = 300. With more
      // than five bytes the earliest bits are shifted out.
      for (int64_t i = 0; i < bits / 8; ++i) picture_id = (picture_id << 7) | (pkt[14 + i] & 0x7F);
    }
  }
  // Without a readable bit string the id is stored as 0, and the message still counts as received.
  s->rpsi_picture_id = picture_id;
  s->rpsi_received = 1;
}

// FIR FCI entries: SSRC | seq nr | reserved (24 bits)
void rtcp_rx_fir(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size) {
  // Each entry names its own target, so the media source field of the header is not consulted
  // here.
  for (size_t off = kFbHeader; off + 8 <= size; off += 8) {
    if (for_us(s, pkt + off)) {
      s->keyframe_requested = 1;
      s->keyframe_by_pli = 0;
      PJ_LOG(4, (s->name, "Received FIR over RTCP feedback from ssrc %p seq %u", as_ptr(s->ssrc),
                 unsigned(pkt[off + 4])));
    } else {
      PJ_LOG(4, (s->name, "Received FIR for unknown ssrc %p", as_ptr(get32(pkt + off))));
    }
  }
}

void rtcp_rx_nack(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size) {
  // Only requests for the stream we send can be answered from our store.
  if (!for_us(s, pkt + 8)) {
    PJ_LOG(4, (s->name, "Received NACK for unknown ssrc %p", as_ptr(get32(pkt + 8))));
    return;
  }
  s->nack_received = 1;
  for (size_t off = kFbHeader; off + 4 <= size; off += 4) {
    uint16_t pid = get16(pkt + off);
    // Bit i of the mask stands for pid + i + 1: pid 100 with mask 0x0005 lists 100, 101 and 103.
    uint16_t blp = get16(pkt + off + 2);
    PJ_LOG(5, (s->name, "NACK received %d - new pid", int(pid)));
    rtp_nack_list_write(&s->rx_nack_list, pid);
    for (unsigned i = 0; i < 16; ++i) {
      if (blp & (1u << i)) {
        // The cast wraps the number, so bit 0 after pid 65535 means 0.
        uint16_t seq = uint16_t(pid + i + 1);
        PJ_LOG(5, (s->name, "NACK received %d - from blp", int(seq)));
        rtp_nack_list_write(&s->rx_nack_list, seq);
      }
    }
  }
}

// TMMBR FCI: SSRC | exp (6) | mantissa (17) | overhead (9)
void rtcp_rx_tmmbr(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size) {
  // Entries for other streams are skipped, not fatal; if several are for us, the last one stays.
  for (size_t off = kFbHeader; off + 8 <= size; off += 8) {
    if (!for_us(s, pkt + off)) {
      PJ_LOG(4, (s->name, "Received TMMBR for unknown ssrc %p", as_ptr(get32(pkt + off))));
      continue;
    }
    uint32_t w = get32(pkt + off + 4);
    uint32_t exponent = w >> 26;
    // 64 bits wide, because 17 bits shifted by up to 31 need 48; the result is capped at 32 bits
    // below.
    uint64_t mantissa = (w >> 9) & 0x1FFFF;
    // A large exponent would overflow: such a request means "no limit we can express".
    uint64_t bitrate = exponent >= 32 ? (mantissa ? UINT32_MAX : 0) : mantissa << exponent;
    s->tmmbr_received = 1;
    s->tmmbr_bitrate = bitrate > UINT32_MAX ? UINT32_MAX : uint32_t(bitrate);
    s->tmmbr_overhead = w & 0x1FF;
    PJ_LOG(4, (s->name, "Received TMMBR over RTCP feedback from ssrc %p bitrate %d overhead %d",
               as_ptr(get32(pkt + 4)), int(s->tmmbr_bitrate), int(s->tmmbr_overhead)));
  }
}

pj_status_t rtcp_build_pli(pjmedia_rtcp_session* s, uint8_t* buf, unsigned* length) {
  if (pj_status_t st = check(s, buf, length, 12)) return st;
  fb_header(s, buf, 1, kPSFB, 12, s->peer_ssrc);
  *length = 12;
  return PJ_SUCCESS;
}

pj_status_t rtcp_build_sli(pjmedia_rtcp_session* s, uint8_t* buf, unsigned first,
                           unsigned number, unsigned picture_id, unsigned* length) {
  if (pj_status_t st = check(s, buf, length, 16)) return st;
  fb_header(s, buf, 2, kPSFB, 16, s->peer_ssrc);
  // Each value is cut to its field width, so a first of 8192 would go out as 0.
  put32(buf + 12, ((first & 0x1FFF) << 19) | ((number & 0x1FFF) << 6) | (picture_id & 0x3F));
  *length = 16;
  return PJ_SUCCESS;
}

pj_status_t rtcp_build_rpsi(pjmedia_rtcp_session* s, uint8_t* buf, uint32_t picture_id,
                            unsigned* length) {
  // An id of 0 still sends one byte. Five groups hold 35 bits, enough for any 32-bit id, and
  // stopping there keeps the shift at 28 or less.
  unsigned groups = 1;
  while (groups < 5 && (picture_id >> (7 * groups)) != 0) ++groups;
  unsigned d = 14 + groups;
  // Id 300 needs 2 groups, so d and size are both 16 with no padding; id 5 needs 1, so d is 15 and
  // size 16.
  unsigned size = (d + 3) & ~3u;
  if (pj_status_t st = check(s, buf, length, size)) return st;
  fb_header(s, buf, 3, kPSFB, size, s->peer_ssrc);
  // Padding is counted in bits, as rtcp_rx_rpsi subtracts it.
  buf[12] = uint8_t(8 * (size - d));
  buf[13] = kRpsiPayloadType;
  for (unsigned g = 0; g < groups; ++g) {
    unsigned shift = 7 * (groups - 1 - g);
    // The top bit says that another byte follows; rtcp_rx_rpsi masks it off and takes the end from
    // the length.
    buf[14 + g] = uint8_t(((picture_id >> shift) & 0x7F) | (g + 1 < groups ? 0x80 : 0));
  }
  std::memset(buf + d, 0, size - d);
  *length = size;
  return PJ_SUCCESS;
}

pj_status_t rtcp_build_fir(pjmedia_rtcp_session* s, uint8_t* buf, uint8_t seq, unsigned* length) {
  if (pj_status_t st = check(s, buf, length, 20)) return st;
  // The media source is 0 because the target SSRC stands in the FCI entry.
  fb_header(s, buf, 4, kPSFB, 20, 0);
  put32(buf + 12, s->peer_ssrc);
  // The caller owns the FIR sequence number; nothing here advances it.
  buf[16] = seq;
  buf[17] = buf[18] = buf[19] = 0;
  *length = 20;
  return PJ_SUCCESS;
}

// Halves the rate until it fits 17 bits. 1000000 becomes mantissa 125000 with exponent 3. Dropped
// bits round down, so the encoded rate does not exceed the one given, and the largest input ends
// at exponent 15.
void rtcp_tmmb_encode(uint32_t bitrate, uint32_t* mantissa, uint32_t* exponent) {
  uint32_t m = bitrate, e = 0;
  while (m > 0x1FFFF) {
    m >>= 1;
    ++e;
  }
  *mantissa = m;
  *exponent = e;
}

// Counts down the repeats of one request. The first call sets 3, and calls with the same bitrate
// go to 2, 1 and 0, where the round ends. A new bitrate during a round starts again at 3; a
// changed overhead alone does not.
void rtcp_tmmbr_note_sent(pjmedia_rtcp_session* s, uint32_t bitrate, unsigned overhead) {
  if (!s->tmmbr_active) {
    s->tmmbr_active = 1;
    s->tmmbr_repeat = kTmmbrRepeat;
  } else if (bitrate == s->tmmbr_last_bitrate) {
    // Tested before the decrement, so the call that brings the count to 0 also clears the active
    // mark.
    if (s->tmmbr_repeat == 1) s->tmmbr_active = 0;
    if (s->tmmbr_repeat > 0) --s->tmmbr_repeat;
  } else {
    s->tmmbr_repeat = kTmmbrRepeat;
  }
  s->tmmbr_sent_ms = s->clock_us() / 1000;
  s->tmmbr_last_bitrate = bitrate;
  s->tmmbr_last_overhead = overhead & 0x1FF;
  PJ_LOG(4, (s->name, "Sending TMMBR for ssrc: %X, bitrate: %d, cnt: %d", s->peer_ssrc, int(bitrate),
             int(s->tmmbr_repeat)));
}

// Shared writer for request and notification, which differ in FMT and in whether the repeat state
// is touched.
pj_status_t rtcp_build_tmmb(pjmedia_rtcp_session* s, uint8_t* buf, uint32_t bitrate,
                            unsigned overhead, unsigned* length, unsigned fmt) {
  // Comes before the bookkeeping, so a failed build uses up no repeat.
  if (pj_status_t st = check(s, buf, length, 20)) return st;
  if (fmt == 3) rtcp_tmmbr_note_sent(s, bitrate, overhead);
  uint32_t mantissa, exponent;
  rtcp_tmmb_encode(bitrate, &mantissa, &exponent);
  fb_header(s, buf, fmt, kRTPFB, 20, 0);
  put32(buf + 12, s->peer_ssrc);
  put32(buf + 16, (exponent << 26) | (mantissa << 9) | (overhead & 0x1FF));
  *length = 20;
  return PJ_SUCCESS;
}

pj_status_t rtcp_build_tmmbr(pjmedia_rtcp_session* s, uint8_t* buf, uint32_t bitrate,
                             unsigned overhead, unsigned* length) {
  return rtcp_build_tmmb(s, buf, bitrate, overhead, length, 3);
}

pj_status_t rtcp_build_tmmbn(pjmedia_rtcp_session* s, uint8_t* buf, uint32_t bitrate,
                             unsigned overhead, unsigned* length) {
  return rtcp_build_tmmb(s, buf, bitrate, overhead, length, 4);
}

// Extends an existing report packet. The caller must point dst directly behind the packet's last
// block, as the position is not derived from first_hdr.
pj_status_t rtcp_append_report_block(const uint8_t* block, uint8_t* first_hdr, uint8_t* dst,
                                     unsigned* length) {
  if (!block || !first_hdr || !dst || !length) return PJ_EINVAL;
  // The report count has five bits; a 32nd block would carry into the padding bit.
  if (*length < RTCP_REPORT_BLOCK || (first_hdr[0] & 0x1F) == 0x1F) return PJ_ETOOSMALL;
  std::memcpy(dst, block, RTCP_REPORT_BLOCK);
  first_hdr[0] = uint8_t((first_hdr[0] & 0xE0) | ((first_hdr[0] & 0x1F) + 1));
  // A report block is 24 bytes, so the length field grows by 6 words.
  put16(first_hdr + 2, uint16_t(get16(first_hdr + 2) + 6));
  *length = RTCP_REPORT_BLOCK;
  return PJ_SUCCESS;
}
