/*
 * Keeps the RTCP side of an RTP session: it counts sent and received packets, parses incoming
 * compound RTCP and builds outgoing reports, SDES, BYE and XR packets. on_rx_rtcp_packet splits a
 * datagram and passes each part to its parser, which updates the session. Times noted there go
 * back to the peer in the next report, and the peer's echoes of ours yield the round trip. The
 * session struct holds all the state and no lock is taken here, so calls on one session must not
 * overlap.
 */
#include "pjmedia/rtcp.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "byte_io.h"
#include "pjmedia/rtcp_fb.h"

using namespace pjmedia_wire;

namespace {
constexpr uint8_t kSR = 200, kRR = 201, kSDES = 202, kBYE = 203, kAPP = 204, kRTPFB = 205,
                  kPSFB = 206, kXR = 207;
// Bytes between the SSRC and the first report block of a sender report: NTP time 8, RTP time 4,
// packet count 4, byte count 4.
constexpr unsigned kSenderInfo = 20;
constexpr unsigned kJitterSkipPackets = 25;
constexpr int64_t kMaxRttUs = 30'000'000;
constexpr uint8_t kXrRrt = 4, kXrDlrr = 5;

// Joins the low 16 bits of the seconds with the high 16 bits of the fraction, giving a stamp in
// 1/65536 s.
uint32_t ntp_middle(int64_t us) {
  uint32_t hi, lo;
  rtcp_ntp_time(us, &hi, &lo);
  return (hi << 16) | (lo >> 16);
}

// Delay since a wall-clock instant in units of 1/65536 s, as LSR/DLSR use.
uint32_t delay_65536(int64_t now_us, int64_t since_us) {
  // A zero instant means nothing has been received yet; a clock that stepped back also gives 0
  // rather than a huge unsigned delay.
  if (since_us == 0 || now_us < since_us) return 0;
  // Half a second, 500000 us, gives 32768.
  return uint32_t(uint64_t(now_us - since_us) * 65536 / 1'000'000);
}

void log_clock_skew(pjmedia_rtcp_session* s, const char* what, uint32_t last, uint32_t now, uint32_t delay) {
  // The round trip would be negative: the peer's clock and ours disagree.
  char fmt[128];
  // The doubled percent signs survive this pass, so the result is itself the format string for the
  // log call, with the label already in place.
  std::snprintf(fmt, sizeof(fmt),
                "Internal RTCP NTP clock skew detected: %s=%%p, now=%%p, d%s=%%p (%%d:%%03dms), diff=%%d",
                what, what);
  unsigned ms = unsigned(uint64_t(delay) * 1000 / 65536);
  PJ_LOG(5, (s->name, fmt, reinterpret_cast<void*>(uintptr_t(last)), reinterpret_cast<void*>(uintptr_t(now)),
             reinterpret_cast<void*>(uintptr_t(delay)), int(ms / 1000), int(ms % 1000),
             int(int64_t(last) - (int64_t(now) - delay))));
}

// Round trip from a last-report stamp and the peer's delay, both in 1/65536 s.
// True when it took a new value.
bool update_rtt(pjmedia_rtcp_session* s, const char* what, uint32_t last, uint32_t delay) {
  // The peer sends 0 while it has no report of ours to refer to.
  if (last == 0) return false;
  uint32_t now = ntp_middle(s->clock_us());
  // Compared in 64 bits so that a negative round trip shows instead of wrapping. With now 0x50000,
  // delay 0x10000 and last 0x38000 the rest is 0x8000, half a second, stored as 500000 us.
  if (int64_t(now) - int64_t(delay) < int64_t(last)) {
    log_clock_skew(s, what, last, now, delay);
    return false;
  }
  uint64_t rtt = uint64_t(int64_t(now) - int64_t(delay) - int64_t(last));
  uint64_t rtt_us = rtt * 1'000'000 / 65536;
  if (rtt_us > uint64_t(kMaxRttUs)) return false;
  s->stat.rtt_us = uint32_t(rtt_us);
  return true;
}

// Takes the peer's view of our stream. The caller has made sure that b holds a full report block;
// a block about another source is ignored.
void rx_report_block(pjmedia_rtcp_session* s, const uint8_t* b) {
  if (get32(b) != s->ssrc) return;
  int64_t now = s->clock_us();
  uint32_t cum = (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
  if (cum & 0x800000) cum = 0;  // negative cumulative loss: duplicates outnumber losses
  if (cum > s->stat.tx.loss) {
    if (s->last_tx_loss_time_us != 0) {
      // The time since the previous rise is shared among the new losses: 3 more after 600 ms gives
      // 200000 us. This needs the old loss count, which is overwritten only further down.
      int64_t period = (now - s->last_tx_loss_time_us) / int64_t(cum - s->stat.tx.loss);
      s->stat.tx.loss_period_us = uint32_t(std::max<int64_t>(period, 0));
    }
    s->last_tx_loss_time_us = now;
  }
  s->stat.tx.loss = cum;
  s->stat.tx.fraction_lost = b[4];
  // Jitter arrives in RTP clock units: 80 at 8000 Hz is 10000 us. Without a clock rate the old
  // value stays.
  if (s->clock_rate) s->stat.tx.jitter_us = uint32_t(uint64_t(get32(b + 12)) * 1'000'000 / s->clock_rate);
  update_rtt(s, "lsr", get32(b + 16), get32(b + 20));
  ++s->stat.rr_count;
}

void store_sdes(pjmedia_rtcp_session* s, uint8_t type, const uint8_t* text, unsigned len) {
  char* dst = nullptr;
  switch (type) {
    case 1: dst = s->peer_sdes.cname; break;
    case 2: dst = s->peer_sdes.name; break;
    case 3: dst = s->peer_sdes.email; break;
    case 4: dst = s->peer_sdes.phone; break;
    case 5: dst = s->peer_sdes.loc; break;
    case 6: dst = s->peer_sdes.tool; break;
    case 7: dst = s->peer_sdes.note; break;
    default: return;
  }
  // The limit leaves a byte for the terminator, which the text on the wire doesn't have. A longer
  // item is dropped whole and the value stored before stays.
  if (len >= RTCP_SDES_BUF) {
    PJ_LOG(5, (s->name, "Unsufficient buffer to save RTCP SDES type %d:%.*s", int(type), int(len),
               reinterpret_cast<const char*>(text)));
    return;
  }
  std::memcpy(dst, text, len);
  dst[len] = '\0';
}
}  // namespace

int64_t pjmedia_wall_clock_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void rtcp_ntp_time(int64_t us, uint32_t* hi, uint32_t* lo) {
  // Seconds from 1900, where NTP time starts, to 1970, where the Unix clock does.
  constexpr uint64_t kNtpEpochOffset = 2208988800ull;
  uint64_t sec = uint64_t(us / 1'000'000);
  // The fraction is scaled to 2^32 per second: 500000 us becomes 0x80000000.
  uint64_t frac_us = uint64_t(us % 1'000'000);
  *hi = uint32_t(sec + kNtpEpochOffset);
  *lo = uint32_t((frac_us << 32) / 1'000'000);
}

void rtcp_session_init(pjmedia_rtcp_session* s, const pjmedia_rtcp_session_setting& st) {
  // The clocks and the NACK mutex are saved before the struct is wiped and put back after, so they
  // may be set before this call and survive a new start.
  pjmedia_clock_us_fn clock = s->clock_us ? s->clock_us : pjmedia_wall_clock_us;
  pjmedia_clock_ms_fn nack_clock = s->seq_ctrl.nack_q.clock;
  std::mutex* nack_mutex = s->seq_ctrl.nack_q.mutex;  // owned by the NACK queue's life cycle
  *s = pjmedia_rtcp_session{};
  s->clock_us = clock;
  s->seq_ctrl.nack_q.clock = nack_clock;
  s->seq_ctrl.nack_q.mutex = nack_mutex;
  std::snprintf(s->name, sizeof(s->name), "%s", st.name ? st.name : "rtcp");
  s->clock_rate = st.clock_rate;
  s->pkt_size = st.samples_per_frame;
  s->ssrc = st.ssrc;
  s->rtp_ts_base = st.rtp_ts_base;
  // Paired with rtp_ts_base: sender reports derive their RTP timestamp from the time passed since
  // this instant.
  s->ts_base_us = s->clock_us();
  // Version 2 with one report block. The lengths set below fit that case, 52 bytes giving 12 and
  // 32 bytes giving 7; rtcp_build_sr_rr sets count and length anew in its copy.
  s->rtcp_sr_hdr[0] = 0x81;
  s->rtcp_sr_hdr[1] = kSR;
  put16(s->rtcp_sr_hdr + 2, 12);
  put32(s->rtcp_sr_hdr + 4, s->ssrc);
  s->rtcp_rr_hdr[0] = 0x81;
  s->rtcp_rr_hdr[1] = kRR;
  put16(s->rtcp_rr_hdr + 2, 7);
  put32(s->rtcp_rr_hdr + 4, s->ssrc);
  s->xrdc_seq = 1;
}

void rtcp_session_enable_xr(pjmedia_rtcp_session* s, bool enable) {
  // Only the step from off to on forgets the peer's last reference time, so enabling twice doesn't
  // lose a fresh one.
  if (enable && !s->xr_enabled) {
    s->rx_lrr = 0;
    s->rx_lrr_time_us = 0;
  }
  s->xr_enabled = enable;
}

void on_rx_rtcp_packet(pjmedia_rtcp_session* s, const void* data, size_t size) {
  if (!s || !data) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const uint8_t* end = p + size;
  while (end - p >= 4) {
    // The length field counts words less one, so 7 means 32 bytes. The result is at least 4, which
    // keeps the loop moving.
    size_t len = (size_t(get16(p + 2)) + 1) * 4;
    // A last part cut short is still passed on, with just the bytes present, and the walk ends
    // after it. The parsers therefore have to check size themselves.
    size_t avail = std::min<size_t>(len, size_t(end - p));
    switch (p[1]) {
      case kSR:
      case kRR:
      case kXR: rtcp_rx_sr_rr(s, p, avail); break;
      case kSDES: rtcp_rx_sdes(s, p, avail); break;
      case kBYE: rtcp_rx_bye(s, p, avail); break;
      case kAPP: rtcp_rx_app(s, p, avail); break;
      case kRTPFB: rtcp_rx_rtpfb(s, p, avail); break;
      case kPSFB: rtcp_rx_psfb(s, p, avail); break;
      default: break;
    }
    if (len > size_t(end - p)) break;
    p += len;
  }
  s->last_rx_rtcp_us = s->clock_us();
}

void rtcp_rx_sr_rr(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size) {
  if (size < 8) return;
  unsigned rc = pkt[0] & 0x1F;
  // XR is split off before rc is used, as its low five bits are not a report count.
  if (pkt[1] == kXR) {
    if (s->xr_enabled) rtcp_rx_xr(s, pkt, size);
    return;
  }
  const uint8_t* block = nullptr;
  if (pkt[1] == kSR) {
    if (size < 8 + kSenderInfo || get32(pkt + 4) != s->peer_ssrc) return;
    // The middle 32 bits of the peer's NTP time are kept to be echoed in our next report, together
    // with the delay since their arrival.
    s->rx_lsr = (get32(pkt + 8) << 16) | (get32(pkt + 12) >> 16);
    s->rx_lsr_time_us = s->clock_us();
    // Only the first block is read, so a report about us placed behind another one isn't seen.
    if (rc > 0 && size >= 8 + kSenderInfo + RTCP_REPORT_BLOCK) block = pkt + 8 + kSenderInfo;
  } else if (rc > 0 && size >= 8 + RTCP_REPORT_BLOCK) {
    block = pkt + 8;
  }
  if (block) rx_report_block(s, block);
}

void rtcp_rx_sdes(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size) {
  // First chunk only: the peer's own description.
  if (size < 8 || (pkt[0] & 0x1F) == 0) return;
  size_t off = 8;
  while (off + 2 <= size) {
    uint8_t type = pkt[off];
    // Type 0 ends the item list and has no length byte.
    if (type == 0) break;
    unsigned len = pkt[off + 1];
    // An item that claims more than is left ends the parse; those before it stay stored.
    if (off + 2 + len > size) break;
    store_sdes(s, type, pkt + off + 2, len);
    off += 2 + len;
  }
}

void rtcp_rx_bye(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size) {
  // The reason follows the list of leaving sources: with one source its length byte is at offset
  // 8.
  size_t off = 4 + 4 * size_t(pkt[0] & 0x1F);
  if (size > 8 && off < size) {
    // Cut to the stated length, the bytes really there and the buffer. The copy has no terminator,
    // hence the separate length and the %.*s.
    size_t len = std::min<size_t>({pkt[off], size - off - 1, RTCP_SDES_BUF});
    std::memcpy(s->peer_sdes_buf, pkt + off + 1, len);
    s->peer_sdes_buf_len = unsigned(len);
    PJ_LOG(5, (s->name, "Received RTCP BYE, reason: %.*s", int(len), s->peer_sdes_buf));
  } else {
    PJ_LOG(5, (s->name, "Received RTCP BYE, reason: %.*s", 1, "-"));
  }
}

// Extended report (RFC 3611): receiver reference time (BT 4) and DLRR (BT 5) blocks.
void rtcp_rx_xr(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size) {
  size_t off = 8;
  while (off + 4 <= size) {
    uint8_t bt = pkt[off];
    // Block lengths count the words after the 4-byte block header, so 2 means 12 bytes in all.
    size_t blen = 4 + 4 * size_t(get16(pkt + off + 2));
    if (off + blen > size) break;
    if (bt == kXrRrt && blen >= 12) {
      // Kept for rtcp_build_xr, which echoes it with the delay since arrival.
      s->rx_lrr = (get32(pkt + off + 4) << 16) | (get32(pkt + off + 8) >> 16);
      s->rx_lrr_time_us = s->clock_us();
    } else if (bt == kXrDlrr) {
      for (size_t sb = off + 4; sb + 12 <= off + blen; sb += 12) {
        // The SSRC test comes first, so other receivers' entries never reach update_rtt. The count
        // rises only when a new round trip was taken.
        if (get32(pkt + sb) == s->ssrc && update_rtt(s, "lrr", get32(pkt + sb + 4), get32(pkt + sb + 8)))
          ++s->stat.xr_rtt_count;
      }
    }
    off += blen;
  }
}

// Accounts for one received RTP packet. Order matters: discarded, duplicate and bad packets leave
// before the received count, loss and jitter are touched.
void rtcp_rx_rtp(pjmedia_rtcp_session* s, uint16_t seq, uint32_t rtp_ts, unsigned payload,
                 bool discarded) {
  if (discarded) {
    ++s->stat.rx.discard;
    return;
  }
  // The first packet not discarded sets where the sequence starts.
  if (!s->rx_started) {
    pjmedia_rtp_seq_init(&s->seq_ctrl, seq, s->seq_ctrl.nack_enabled);
    s->rx_started = true;
  }
  pjmedia_rtp_status st;
  pjmedia_rtp_seq_update(&s->seq_ctrl, seq, rtp_ts, &st, false);
  // A repeat is bad as well: it counts as a duplicate.
  if (st.dup) {
    ++s->stat.rx.dup;
    return;
  }
  if (st.bad) {
    ++s->stat.rx.discard;
    return;
  }
  // The counts behind the fraction lost restart together, or the next report would subtract totals
  // of the old sequence from those of the new.
  if (st.restart) {
    s->received = 0;
    s->exp_prior = 0;
    s->rx_prior = 0;
  }
  if (st.outorder && !st.probation) ++s->stat.rx.reorder;
  int64_t now = s->clock_us();
  ++s->stat.rx.pkt;
  s->stat.rx.bytes += payload;
  ++s->received;
  if (st.diff > 1) {
    // A step of 4 means three numbers were skipped. Those that arrive late count as reorder, which
    // rtcp_build_sr_rr takes off again.
    unsigned lost = unsigned(st.diff - 1);
    s->stat.rx.loss += lost;
    if (s->last_loss_time_us != 0)
      s->stat.rx.loss_period_us = uint32_t(std::max<int64_t>((now - s->last_loss_time_us) / lost, 0));
    s->last_loss_time_us = now;
  }
  // Late packets are left out, since their transit would show the reordering as jitter.
  if (!st.outorder && s->clock_rate) {
    uint32_t arrival = uint32_t(uint64_t(now) * s->clock_rate / 1'000'000);
    int32_t transit = int32_t(arrival - rtp_ts);
    if (s->received > kJitterSkipPackets) {
      // Modulo 2^32: the two transits may lie on either side of the wrap.
      const uint32_t diff = uint32_t(transit) - uint32_t(s->transit);
      // Takes the shorter way round: a diff of 0xFFFFFFF6 is a distance of 10.
      const uint32_t d = diff > 0x80000000u ? 0u - diff : diff;
      // The running jitter is kept times 16 so the division by 16 doesn't lose small changes. From
      // 0, two differences of 160 give 160, then 160 + 160 - 10 = 310, read as 19. The unsigned
      // wrap when the term is negative cancels out in the sum.
      s->jitter += d - ((s->jitter + 8) >> 4);
      s->stat.rx.jitter_us = uint32_t(uint64_t(s->jitter >> 4) * 1'000'000 / s->clock_rate);
    }
    s->transit = transit;
  }
}

void rtcp_tx_rtp(pjmedia_rtcp_session* s, uint32_t rtp_ts, unsigned payload) {
  // This count moving since the last sender report is what makes the next report a sender report.
  ++s->stat.tx.pkt;
  s->stat.tx.bytes += payload;
  s->rtp_last_ts = rtp_ts;
}

//  report block:
// |                 SSRC of source                                |
// | fraction lost |       cumulative number of packets lost       |
// |           extended highest sequence number received           |
// |                      interarrival jitter                      |
// |                         last SR (LSR)                         |
// |                   delay since last SR (DLSR)                  |
void rtcp_build_sr_rr(pjmedia_rtcp_session* s, uint8_t** pkt, unsigned* length) {
  int64_t now = s->clock_us();
  // The caller gets a pointer into the session, not a copy; the next call overwrites it.
  uint8_t* out = s->out_pkt;
  bool sender = s->stat.tx.pkt != s->tx_pkt_at_report;
  unsigned off;
  if (sender) {
    std::memcpy(out, s->rtcp_sr_hdr, 8);
    uint32_t hi, lo;
    rtcp_ntp_time(now, &hi, &lo);
    put32(out + 8, hi);
    put32(out + 12, lo);
    // This has to name the same instant as the NTP time above, so it is worked out from the clock
    // and not taken from the last packet: 2 s at 8000 Hz adds 16000.
    uint32_t rtp_ts = s->rtp_ts_base;
    if (s->clock_rate && now > s->ts_base_us)
      rtp_ts += uint32_t(uint64_t(now - s->ts_base_us) * s->clock_rate / 1'000'000);
    put32(out + 16, rtp_ts);
    put32(out + 20, s->stat.tx.pkt);
    put32(out + 24, s->stat.tx.bytes);
    off = 8 + kSenderInfo;
    s->tx_pkt_at_report = s->stat.tx.pkt;
  } else {
    std::memcpy(out, s->rtcp_rr_hdr, 8);
    off = 8;
  }
  if (s->rx_started) {
    uint8_t* b = out + off;
    const pjmedia_rtp_seq_session& q = s->seq_ctrl;
    // With cycles 65536, max_seq 10 and base_seq 65530 this is 65546, so 17 packets were expected.
    uint32_t ext_max = q.cycles + q.max_seq;
    uint32_t expected = ext_max - q.base_seq + 1;
    uint32_t exp_interval = expected - s->exp_prior;
    s->exp_prior = expected;
    uint32_t rx_interval = s->received - s->rx_prior;
    s->rx_prior = s->received;
    int64_t lost_interval = int64_t(exp_interval) - int64_t(rx_interval);
    // A fraction of 256: 5 lost out of 50 gives 25. Losing everything would give 256, hence the
    // cap at 255. Duplicates or late arrivals can make the interval negative, which is reported as
    // 0.
    uint8_t fraction = (exp_interval == 0 || lost_interval <= 0)
                           ? 0
                           : uint8_t(std::min<int64_t>((lost_interval << 8) / exp_interval, 255));
    s->stat.rx.fraction_lost = fraction;
    int64_t cum = int64_t(s->stat.rx.loss) - int64_t(s->stat.rx.reorder);
    // The field has 24 bits; the clamp keeps the total from spilling over or going below zero.
    cum = std::clamp<int64_t>(cum, 0, 0xFFFFFF);
    put32(b, s->peer_ssrc);
    b[4] = fraction;
    b[5] = uint8_t(cum >> 16);
    b[6] = uint8_t(cum >> 8);
    b[7] = uint8_t(cum);
    put32(b + 8, ext_max);
    put32(b + 12, s->jitter >> 4);
    put32(b + 16, s->rx_lsr);
    put32(b + 20, s->rx_lsr ? delay_65536(now, s->rx_lsr_time_us) : 0);
    std::memcpy(s->rr_block, b, RTCP_REPORT_BLOCK);
    s->rr_block_valid = true;
    off += RTCP_REPORT_BLOCK;
    out[0] = 0x81;
  } else {
    out[0] = 0x80;
  }
  put16(out + 2, uint16_t(off / 4 - 1));
  *pkt = out;
  *length = off;
}

pj_status_t rtcp_build_sdes(pjmedia_rtcp_session* s, uint8_t* buf, unsigned* length,
                            const char* cname) {
  if (!s || !buf || !length || !cname) return PJ_EINVAL;
  // The item's length is a single byte, so longer names are cut.
  size_t n = std::min<size_t>(std::strlen(cname), 255);
  // Header and SSRC 8, type and length 2, the name, at least one zero to end the list, then
  // rounded up to whole words: 5 characters take 16 bytes.
  unsigned total = unsigned((8 + 2 + n + 1 + 3) & ~size_t(3));
  if (*length < total) return PJ_ETOOSMALL;
  // The zeros left behind the name serve as both end mark and padding.
  std::memset(buf, 0, total);
  buf[0] = 0x81;
  buf[1] = kSDES;
  put16(buf + 2, uint16_t(total / 4 - 1));
  put32(buf + 4, s->ssrc);
  buf[8] = 1;
  buf[9] = uint8_t(n);
  std::memcpy(buf + 10, cname, n);
  *length = total;
  return PJ_SUCCESS;
}

pj_status_t rtcp_build_bye(pjmedia_rtcp_session* s, uint8_t* buf, unsigned* length,
                           const char* reason) {
  if (!s || !buf || !length) return PJ_EINVAL;
  size_t n = reason ? std::min<size_t>(std::strlen(reason), 255) : 0;
  // An empty or missing reason leaves out the length byte too. With 5 characters the packet is 16
  // bytes.
  unsigned total = n ? unsigned((8 + 1 + n + 3) & ~size_t(3)) : 8;
  if (*length < total) return PJ_ETOOSMALL;
  std::memset(buf, 0, total);
  buf[0] = 0x81;
  buf[1] = kBYE;
  put16(buf + 2, uint16_t(total / 4 - 1));
  put32(buf + 4, s->ssrc);
  if (n) {
    buf[8] = uint8_t(n);
    std::memcpy(buf + 9, reason, n);
  }
  *length = total;
  return PJ_SUCCESS;
}

pj_status_t rtcp_build_xr(pjmedia_rtcp_session* s, uint8_t* buf, unsigned* length) {
  if (!s || !buf || !length) return PJ_EINVAL;
  // The second block answers the peer's reference time, so it is sent only once one has arrived.
  // That makes 36 bytes instead of 20.
  bool dlrr = s->rx_lrr != 0;
  unsigned total = 8 + 12 + (dlrr ? 16 : 0);
  if (*length < total) return PJ_ETOOSMALL;
  int64_t now = s->clock_us();
  buf[0] = 0x80;
  buf[1] = kXR;
  put16(buf + 2, uint16_t(total / 4 - 1));
  put32(buf + 4, s->ssrc);
  buf[8] = kXrRrt;
  buf[9] = 0;
  // Words after the block header: 2 for the 8-byte time here, 3 for the 12-byte answer below.
  put16(buf + 10, 2);
  uint32_t hi, lo;
  rtcp_ntp_time(now, &hi, &lo);
  put32(buf + 12, hi);
  put32(buf + 16, lo);
  if (dlrr) {
    buf[20] = kXrDlrr;
    buf[21] = 0;
    put16(buf + 22, 3);
    put32(buf + 24, s->peer_ssrc);
    put32(buf + 28, s->rx_lrr);
    put32(buf + 32, delay_65536(now, s->rx_lrr_time_us));
  }
  *length = total;
  return PJ_SUCCESS;
}
