/*
 * Reads and writes RTP headers, numbers outgoing packets and classifies incoming ones as in order,
 * late, repeated or a restart. A decoded header goes to pjmedia_rtp_session_update2, which checks
 * SSRC and payload type, prepares the sequence state on the first packet and hands the number to
 * pjmedia_rtp_seq_update. There the highest number and a 64-bit arrival window move on, while gaps
 * and late arrivals update one of two loss keepers, chosen by nack_builder_enabled. A session must
 * be initialised before it encodes.
 */
#include "pjmedia/rtp.h"

#include <chrono>
#include <cstring>

#include "byte_io.h"

using namespace pjmedia_wire;

namespace {
constexpr uint32_t kSeqMod = 1u << 16;
constexpr uint32_t kMinSequential = 2;
constexpr uint32_t kMaxDropout = 3000;
constexpr uint32_t kMaxMisorder = 1000;  // a retransmission may come this late
constexpr int kWindowSize = 64;
// From 64 to 99 behind the top the window has no bit left, so the retransmission flag decides.
constexpr int kWindowRtxReach = 99;
const char* const kThis = "rtp.cpp";
}  // namespace

int64_t pjmedia_wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Appends without looking for duplicates; once the list is full, further numbers are dropped.
void rtp_nack_list_write(rtp_nack_list* list, uint16_t seq) {
  if (!list) {
    PJ_LOG(4, (kThis, "NACK List Error: NULL buffer"));
    return;
  }
  if (list->count >= RTP_NACK_LIST_MAX) {
    PJ_LOG(4, (kThis, " NACK List error:: Buffer has gone beyond 3000"));
    return;
  }
  PJ_LOG(6, (kThis, "Writing to index [%u] seqNo: %u", list->count, unsigned(seq)));
  list->seq[list->count++] = seq;
}

// Replaces whatever dst held and empties src, so each number is handed over once.
void rtp_nack_list_take(rtp_nack_list* dst, rtp_nack_list* src) {
  if (!dst || !src) return;
  std::memcpy(dst, src, sizeof(*dst));
  src->count = 0;
}

// The payload pointer refers into pkt, so the packet buffer must outlive its use. On an error hdr
// may be partly filled.
pj_status_t pjmedia_rtp_decode_rtp(const uint8_t* pkt, size_t size, pjmedia_rtp_hdr* hdr,
                                   const uint8_t** payload, size_t* payload_len) {
  if (!pkt || !hdr || size < RTP_FIXED_HEADER) return PJMEDIA_RTP_EINPKT;
  hdr->v = pkt[0] >> 6;
  if (hdr->v != 2) return PJMEDIA_RTP_EINVER;
  hdr->p = (pkt[0] & 0x20) != 0;
  hdr->x = (pkt[0] & 0x10) != 0;
  hdr->cc = pkt[0] & 0x0F;
  hdr->m = (pkt[1] & 0x80) != 0;
  hdr->pt = pkt[1] & 0x7F;
  hdr->seq = get16(pkt + 2);
  hdr->ts = get32(pkt + 4);
  hdr->ssrc = get32(pkt + 8);
  size_t off = RTP_FIXED_HEADER;
  if (size < off + 4u * hdr->cc) return PJMEDIA_RTP_EINPKT;
  for (unsigned i = 0; i < hdr->cc; ++i) hdr->csrc[i] = get32(pkt + off + 4 * i);
  off += 4u * hdr->cc;
  hdr->ext_profile = 0;
  hdr->ext_words = 0;
  if (hdr->x) {
    if (size < off + 4) return PJMEDIA_RTP_EINPKT;
    hdr->ext_profile = get16(pkt + off);
    hdr->ext_words = get16(pkt + off + 2);
    // The extension length leaves out its own 4-byte header: one CSRC and one extension word give
    // 12 + 4 + 4 + 4 = 24.
    off += 4 + 4u * hdr->ext_words;
    if (size < off) return PJMEDIA_RTP_EINPKT;
  }
  hdr->header_len = unsigned(off);
  hdr->padding_len = 0;
  if (hdr->p) {
    uint8_t pad = pkt[size - 1];
    // The pad count includes its own byte, so 0 is invalid. Padding may fill all space behind the
    // header, which leaves an empty payload.
    if (pad == 0 || off + pad > size) return PJMEDIA_RTP_EINPKT;
    hdr->padding_len = pad;
  }
  if (payload) *payload = pkt + off;
  if (payload_len) *payload_len = size - off - hdr->padding_len;
  return PJ_SUCCESS;
}

// Writes no extension bit. If hdr.p is set, the caller has to append the padding itself.
size_t pjmedia_rtp_encode_hdr(const pjmedia_rtp_hdr& hdr, uint8_t* out, size_t room) {
  size_t len = RTP_FIXED_HEADER + 4u * (hdr.cc & 0x0F);
  if (!out || room < len) return 0;
  out[0] = uint8_t(0x80 | (hdr.p ? 0x20 : 0) | (hdr.cc & 0x0F));
  out[1] = uint8_t((hdr.m ? 0x80 : 0) | (hdr.pt & 0x7F));
  put16(out + 2, hdr.seq);
  put32(out + 4, hdr.ts);
  put32(out + 8, hdr.ssrc);
  for (unsigned i = 0; i < (hdr.cc & 0x0Fu); ++i) put32(out + 12 + 4 * i, hdr.csrc[i]);
  return len;
}

void pjmedia_rtp_session_init(pjmedia_rtp_session* ses, uint8_t default_pt, uint32_t ssrc,
                              uint16_t first_seq, uint32_t first_ts) {
  *ses = pjmedia_rtp_session{};
  ses->out_pt = default_pt;
  ses->out_ssrc = ssrc;
  ses->out_seq = first_seq;
  ses->out_ts = first_ts;
}

// A negative pt selects the session's default payload type.
size_t pjmedia_rtp_encode_rtp(pjmedia_rtp_session* ses, int pt, bool marker, uint32_t ts_len,
                              uint8_t* out, size_t room) {
  pjmedia_rtp_hdr h;
  h.pt = uint8_t(pt < 0 ? ses->out_pt : pt);
  h.m = marker;
  h.seq = ses->out_seq;
  h.ts = ses->out_ts;
  h.ssrc = ses->out_ssrc;
  size_t n = pjmedia_rtp_encode_hdr(h, out, room);
  // Without room the session is unchanged, so no sequence number is lost.
  if (n == 0) return 0;
  ++ses->out_seq;
  // Advanced after the header is written: ts_len is the duration of this packet and moves the next
  // one's timestamp.
  ses->out_ts += ts_len;
  ++ses->out_pkt_count;
  return n;
}

namespace {

// Marks seq in the window; true for a first arrival, false for a repeat.
bool window_first_arrival(pjmedia_rtp_seq_session* s, uint16_t seq, bool is_rtx) {
  // The signed 16-bit distance survives the wrap: top 65534 and seq 2 give 4, the reverse gives
  // -4.
  const int d = int16_t(uint16_t(seq - s->win_top));
  // At 64 or more ahead every old bit would leave the window, and a shift that wide is undefined,
  // so the window starts afresh.
  if (s->win_empty || d >= kWindowSize || d < -kWindowRtxReach) {
    s->win_empty = false;
    s->win_top = seq;
    s->win_bits = 1;
    return true;
  }
  if (d > 0) {
    s->win_bits = (s->win_bits << d) | 1;
    s->win_top = seq;
    return true;
  }
  if (d > -kWindowSize) {
    // Bit n stands for win_top - n: with top 100, seq 97 is bit 3.
    const uint64_t bit = uint64_t(1) << (-d);
    if (s->win_bits & bit) return false;
    s->win_bits |= bit;
    return true;
  }
  // Behind the window: only a retransmission can still be new.
  return is_rtx;
}

void clear_loss_keepers(pjmedia_rtp_seq_session* s) {
  nack_seq_list_reset(&s->nack_list);
  // Numbers of the old sequence space are not asked for again, and are not kept to be listed
  // twice when the new space reaches them.
  if (s->nack_builder_enabled && s->nack_q.mutex) nack_info_reset_nack_info_q(&s->nack_q);
  s->win_empty = true;
  s->win_bits = 0;
  s->win_top = 0;
}

}  // namespace

void pjmedia_rtp_seq_restart(pjmedia_rtp_seq_session* s, uint16_t seq) {
  s->base_seq = seq;
  s->max_seq = seq;
  // Lies outside the 16-bit range, so no packet can match it.
  s->bad_seq = kSeqMod + 1;
  s->cycles = 0;
  clear_loss_keepers(s);
  s->nack_enabled = true;
}

void pjmedia_rtp_seq_init(pjmedia_rtp_seq_session* s, uint16_t seq, bool nack_enabled) {
  pjmedia_rtp_seq_restart(s, seq);
  // One below the first number, so that packet counts as in order.
  s->max_seq = uint16_t(seq - 1);
  s->probation = kMinSequential;
  // Has to follow the restart, which switches this on.
  s->nack_enabled = nack_enabled;
}

// Sorts a packet by its forward distance from max_seq: 1 to 2999 is progress, up to 64536 a
// suspicious jump, and beyond that a packet up to 999 late.
void pjmedia_rtp_seq_update(pjmedia_rtp_seq_session* s, uint16_t seq, uint32_t rtp_ts,
                            pjmedia_rtp_status* status, bool is_rtx) {
  pjmedia_rtp_status st;
  const bool first_arrival = window_first_arrival(s, seq, is_rtx);
  const uint16_t udelta = uint16_t(seq - s->max_seq);

  if (s->probation) {
    st.probation = true;
    if (udelta == 1) {
      --s->probation;
      s->max_seq = seq;
      st.diff = 1;
      if (s->probation == 0) st.probation = false;
    } else {
      st.bad = true;
      st.dup = udelta == 0;
      // The packet that broke the run counts as the first of a new one, so one successor ends
      // probation.
      s->probation = kMinSequential - 1;
      s->max_seq = seq;
    }
  } else if (udelta == 0) {
    st.bad = true;
    st.dup = true;
  } else if (udelta < kMaxDropout) {
    if (s->nack_enabled && udelta >= 2) {
      // With max_seq 10 and seq 14 the distance is 4, and the 3 numbers from 11 are recorded as
      // lost.
      const uint16_t first = uint16_t(s->max_seq + 1);
      PJ_LOG(6, (kThis, "Detected loss of %u packets. Seq=%u", unsigned(udelta - 1), unsigned(first)));
      if (s->nack_builder_enabled) {
        nack_info_add_seq_range(&s->nack_q, first, udelta - 1u);
      } else {
        nack_seq_list_close_entry(&s->nack_list, rtp_ts);
        nack_seq_list_add_range(&s->nack_list, first, uint16_t(udelta - 1));
      }
    }
    // A forward step to a smaller number means the counter wrapped, as from 65534 to 2.
    if (seq < s->max_seq) s->cycles += kSeqMod;
    s->max_seq = seq;
    st.diff = udelta;
  } else if (udelta <= kSeqMod - kMaxMisorder) {
    if (seq == s->bad_seq) {
      pjmedia_rtp_seq_restart(s, seq);
      st.restart = true;
      st.probation = true;
      st.diff = 1;
    } else {
      // A jump is believed when the next number follows it: 20000 after 100 is bad and stores
      // 20001, whose arrival restarts the sequence.
      s->bad_seq = (uint32_t(seq) + 1) & (kSeqMod - 1);
      st.bad = true;
    }
  } else if (first_arrival) {
    st.outorder = true;
    if (s->nack_enabled) {
      if (s->nack_builder_enabled) {
        PJ_LOG(6, (kThis, "[NACK_BUILDER] REM SEQ New NACK req logic has been enabled"));
        // The late packet fills its gap, so its number leaves the loss keeper in use.
        nack_info_remove_seq_no(&s->nack_q, seq);
      } else {
        nack_seq_list_remove_seq(&s->nack_list, seq);
      }
    }
  } else {
    st.bad = true;
    st.dup = true;
  }
  if (s->nack_enabled && !s->nack_builder_enabled && !st.bad && !st.probation)
    nack_seq_list_close_entry(&s->nack_list, rtp_ts);
  if (status) *status = st;
}

void pjmedia_rtp_session_update2(pjmedia_rtp_session* ses, const pjmedia_rtp_hdr& hdr,
                                 pjmedia_rtp_status* status, bool check_pt, bool is_rtx) {
  pjmedia_rtp_status st;
  if (ses->received == 0 && ses->peer_ssrc == 0) {
    ses->peer_ssrc = hdr.ssrc;
  } else if (hdr.ssrc != ses->peer_ssrc) {
    // The new SSRC is adopted at once, so a change is flagged on its first packet and not on those
    // that follow.
    st.badssrc = true;
    ses->peer_ssrc = hdr.ssrc;
  }
  // A fec_pt or rtx_pt of 0 means none is set. An unexpected type returns before the sequence
  // state is touched.
  if (check_pt && hdr.pt != ses->out_pt && !(ses->fec_pt && hdr.pt == ses->fec_pt) &&
      !(ses->rtx_pt && hdr.pt == ses->rtx_pt)) {
    st.bad = true;
    st.badpt = true;
    if (status) *status = st;
    return;
  }
  if (ses->received == 0) pjmedia_rtp_seq_init(&ses->seq_ctrl, hdr.seq, true);
  // A separate status, because the update overwrites it whole; badssrc is copied in afterwards.
  pjmedia_rtp_status seq_st;
  pjmedia_rtp_seq_update(&ses->seq_ctrl, hdr.seq, hdr.ts, &seq_st, is_rtx);
  if (!seq_st.bad || seq_st.restart) ++ses->received;
  seq_st.badssrc = st.badssrc;
  if (status) *status = seq_st;
}

// Searches the one-byte-header extensions for a 3-byte element; returns 1 when found and 0 for
// absent or malformed.
int pjmedia_rtp_get_hdr_ext_u24(const uint8_t* pkt, size_t size, unsigned id, uint32_t* value) {
  if (!pkt || size < RTP_FIXED_HEADER || !(pkt[0] & 0x10)) return 0;
  const size_t ext = RTP_FIXED_HEADER + 4u * (pkt[0] & 0x0F);
  if (size < ext + 4 || get16(pkt + ext) != 0xBEDE) return 0;
  const size_t end = ext + 4 + 4u * get16(pkt + ext + 2);
  if (size < end) return 0;
  for (size_t i = ext + 4; i < end;) {
    const uint8_t b = pkt[i];
    // A zero byte is padding between elements and has no length to skip.
    if (b == 0) {
      ++i;
      continue;
    }
    if (b >= 0xF0) return 0;
    // The low four bits hold the length less one: 0x32 0x01 0x02 0x03 is id 3 with value 0x010203.
    const unsigned len = (b & 0x0F) + 1u;
    if ((b >> 4) == id) {
      if (len != 3 || i + 1 + len > end) return 0;
      if (value) *value = (uint32_t(pkt[i + 1]) << 16) | (uint32_t(pkt[i + 2]) << 8) | pkt[i + 3];
      return 1;
    }
    i += 1 + len;
  }
  return 0;
}
