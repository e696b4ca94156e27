/*
 * Carries one video stream over RTP in both directions. Frames put into the stream wait in a queue
 * for the encoder thread, which encodes, paces and sends them, adds FEC and answers NACKs.
 * Received packets pass through RTX unwrapping, loss tracking and FEC recovery into the jitter
 * buffer, from which a get-frame call decodes. Most setters only raise atomic flags, which the
 * next encoded frame or RTCP compound takes. rtcp_mutex covers the RTCP sessions, jb_mutex the
 * jitter buffer and decoding, size_mutex the formats. Both directions start paused.
 */
#include "pjmedia/vid_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <variant>
#include <vector>

#include "pjmedia/event.h"
#include "pjmedia/fec5109.h"
#include "pjmedia/frame_queue.h"
#include "pjmedia/jbuf.h"
#include "pjmedia/rtcp_app.h"
#include "pjmedia/rtcp_fb.h"
#include "pjmedia/rtx.h"

namespace {

// The fixed RTP header. The encoder's output is placed this far into each slot, so that the header
// can be written in front of it afterwards.
constexpr unsigned kRtpHdr = 12;
constexpr unsigned kFecMaxPackets = 48;
constexpr unsigned kMaxGaps = 30;
// Jitter-buffer mark of a packet that carried the RTP marker: the last of its frame.
constexpr uint32_t kJbMarker = 1u << 0;
// An id has 7 bits and 0 is not used, which leaves 1 to 127. The table has one slot more, so that
// an id is also its index.
constexpr unsigned kSta1Entries = 127;
constexpr int64_t kSta1SpacingMs = 2000;
constexpr size_t kRdcRing = 500;
constexpr unsigned kXrdcRoom = 1350;  // of the RTCP buffer

// Taken from the steady clock, so a change of the system time disturbs neither pacing nor report
// timing.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t steady_ms() { return now_us() / 1000; }

// A wake-up that resets itself. A signal given before the wait is kept and ends the next wait at
// once, and several signals before it count as one. The flag is cleared after a timeout too, so a
// waiter has to look for work after each return, whatever woke it.
struct AutoEvent {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  void signal() {
    {
      std::lock_guard<std::mutex> l(m);
      set = true;
    }
    cv.notify_one();
  }
  void wait_ms(int ms) {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return set; });
    set = false;
  }
};

// The media reaches its peer through a TURN relay over TCP: nothing to pace or block for.
bool over_tcp_relay(const pjmedia_transport* tp) {
  pjmedia_transport_info ti;
  if (!tp || tp->get_info(&ti) != PJ_SUCCESS) return false;
  const pjmedia_transport_specific_info* e = pjmedia_transport_info_get_spec_info(ti, PJMEDIA_TRANSPORT_TYPE_ICE);
  const auto* ice = e ? std::get_if<pjmedia_ice_transport_info>(&e->data) : nullptr;
  return ice && ice->conn_type == 6;
}

// One statistic to be repeated in RTCP, written by the setters and read by the compound builder
// without a lock. A nonzero id marks the slot as used. count is the number of sends left; a slot
// that starts negative is not freed by counting down.
struct Sta1Entry {
  std::atomic<uint8_t> id{0};
  std::atomic<uint32_t> value{0};
  std::atomic<int32_t> count{0};
};

}  // namespace

struct pjmedia_vid_stream {
  char name[32] = {};
  char rtx_name[32] = {};
  char fec_name[32] = {};
  pjmedia_vid_stream_info info;
  pjmedia_endpt* endpt = nullptr;
  bool new_nack = false;  // endpoint settings read at creation
  bool ext_bwe = false;
  pjmedia_vid_codec_mgr* mgr = nullptr;
  pjmedia_vid_codec* codec = nullptr;
  pjmedia_vid_codec_param param;
  pjmedia_transport* tp = nullptr;
  unsigned clock_rate = 90000;
  pjmedia_port enc_port, dec_port;  // what video ports connect to
  std::atomic<uint32_t> frames_captured{0};
  std::mutex yuv_mutex;
  FILE* yuv_file = nullptr;  // decoded pictures, appended raw while capture is on
  uint32_t ts_offset = 0;  // continuity: added to every frame's RTP timestamp
  bool ts_offset_set = false;  // by the capture device, counted by its callback

  // Encoder side.
  std::atomic<bool> enc_paused{true};  // set by the caller while the encoder thread runs
  pjmedia_rtp_session enc_rtp;
  std::unique_ptr<rtx_tx> rtx;
  std::unique_ptr<fec_ctx> fec;
  bool fec_enabled = false, fec_sending = false, fec_receiving = false;
  bool fec_own_ssrc = false;  // FEC packets on the FEC SSRC with their own sequence (settings 6 and 7)
  std::mutex queue_mutex;  // the frame queue's own lock
  frame_queue queue;
  AutoEvent frame_ready;
  std::thread encoder;
  std::atomic<bool> quit{false};
  uint64_t last_encoded_ts = 0;
  bool encoded_any = false;
  uint64_t last_queued_ts = 0;
  bool queued_any = false;
  // Recomputed at creation from the encoder's frame rate; this value, about 30 frames a second,
  // stays when the codec gives none.
  uint32_t frame_interval_us = 33333;
  unsigned send_errors = 0;
  bool sent_first_frame = false;

  // Pending encoder requests.
  std::atomic<uint32_t> want_keyframe{0}, want_bitrate{0}, want_pli{0}, want_restart{0};
  // For a request that carries a value, the value is stored first and its flag raised after it.
  // The encoder thread takes the flag with exchange(0), so it finds that value or a newer one, and
  // requests repeated before the next frame merge into one.
  std::atomic<uint32_t> want_layers{0}, layers{0}, want_rdc{0}, rdc_state{0}, want_value{0}, enc_value{0};
  std::atomic<uint32_t> want_rpsi{0}, rpsi_picture_id{0}, want_sli{0}, sli_first{0}, sli_number{0}, sli_picture_id{0};
  std::mutex size_mutex;  // guards the pending size and the codec parameters' formats
  // Not atomic: size_mutex keeps the three numbers together, so that a frame cannot take the width
  // of one request and the height of another.
  bool want_size = false;
  uint32_t size_w = 0, size_h = 0, size_third = 0;
  std::atomic<uint32_t> target_bitrate{0}, max_bitrate{0};
  std::atomic<float> loss_rate{0.f};
  std::atomic<bool> nack_rtx{false};
  std::atomic<unsigned> rc_method{0};
  bool rc_logged = false;

  // Pending RTCP requests.
  std::atomic<uint32_t> send_pli{0}, send_fir{0}, send_tmmbr{0}, send_tmmbn{0};
  // A repeat of the last TMMBR sent (its rate is the RTCP session's): kept apart from a new
  // request, which it must not replace.
  std::atomic<uint32_t> repeat_tmmbr{0};
  // Values of the pending RTCP requests, stored before their flags in the same way as the
  // encoder's.
  std::atomic<uint32_t> tmmbr_bitrate{0}, tmmbr_overhead{0}, tmmbn_bitrate{0}, tmmbn_overhead{0};
  std::atomic<uint32_t> send_rpsi{0}, send_rpsi_id{0}, send_sli{0}, send_sli_first{0}, send_sli_number{0},
      send_sli_id{0};
  int64_t tmmbr_repeat_ms = 0;
  uint8_t fir_seq = 0;

  // Decoder side.
  std::atomic<bool> dec_paused{true};  // set by the caller while the transport thread receives
  pjmedia_rtp_session dec_rtp;  // receiving side only: peer, accepted payload types, sequence
  // 0 until the first media packet was accepted. Retransmissions are unwrapped to this SSRC.
  uint32_t peer_ssrc = 0;
  std::mutex jb_mutex;
  std::unique_ptr<pjmedia_jbuf> jb;
  uint32_t jb_min_delay_ms = 0;
  uint32_t last_dec_ts = 0;
  // Needed next to last_dec_ts because an RTP timestamp may start anywhere, 0 included, so no
  // value of it could mean that nothing was decoded yet.
  bool decoded_any = false;
  // The frame held back once because the decoder announced a new picture format with it.
  bool format_held = false;
  uint32_t format_held_ts = 0;
  uint32_t last_gap_ts = 0;
  uint32_t last_fec_media_ts = 0;
  std::vector<pjmedia_frame> frm_array;
  // Over a TCP relay frames are decoded as they complete and the newest waits here for the
  // renderer (size 0: none). The buffer is made at the first such decode.
  std::vector<uint8_t> pending_buf;
  pjmedia_frame pending_frame;
  // The timestamp of the packet before; a different one in the next packet shows that a new frame
  // has begun.
  uint32_t last_rx_ts = 0;

  // Codec events held until the next get-frame, one slot per type in the order they go out.
  std::mutex event_mutex;
  static constexpr pjmedia_event_type kHeldEvents[] = {PJMEDIA_EVENT_FMT_CHANGED, PJMEDIA_EVENT_KEYFRAME_MISSING,
                                                       PJMEDIA_EVENT_PLI, PJMEDIA_EVENT_RPSI, PJMEDIA_EVENT_SLI};
  static constexpr size_t kFmtChangedSlot = 0;
  static_assert(kHeldEvents[kFmtChangedSlot] == PJMEDIA_EVENT_FMT_CHANGED);
  bool ev_pending[std::size(kHeldEvents)] = {};
  pjmedia_event ev_held[std::size(kHeldEvents)];

  // RTCP.
  pjmedia_rtcp_session rtcp, rtcp_rtx, rtcp_fec;
  std::mutex rtcp_mutex;  // the sessions are fed by the worker and read by the encoder thread
  uint32_t rtcp_last_tx = 0;
  bool rtcp_started = false;
  uint32_t rtcp_interval = 0;
  bool initial_rtcp_sent = false;
  bool xr_on = false;  // endpoint setting 8
  bool xr_started = false;
  uint32_t xr_interval = 0, last_xr_ts = 0;
  uint32_t rtx_rx_at_report = 0, fec_rx_at_report = 0;
  int64_t last_rtcp_event_ms = 0;
  int64_t last_trtc_ms = 0;
  Sta1Entry sta1[kSta1Entries + 1];
  std::atomic<unsigned> sta1_max{0};
  int64_t sta1_last_ms = 0;

  // Content stream: remote-control input to send in "XRDC" and input received in it.
  std::unique_ptr<RdcInputQueue> rdc_tx, rdc_rx;
  // Changed only under the lock of the rdc_tx queue: a push that comes while a compound empties
  // the queue cannot have its flag cleared unsent. It is read without that lock.
  std::atomic<bool> input_pending{false};

  // Read by the encoder thread while a test may swap it.
  std::atomic<pjmedia_clock_ms_fn> clock{steady_ms};
  // Counted on the encoder, receive and RTCP threads while any thread reads them.
  struct {
    std::atomic<uint32_t> frames_taken{0}, frames_encoded{0}, last_tx_ts{0}, frames_decoded{0}, late_frames{0},
        rtx_received{0}, fec_recovered{0}, keyframe_missing{0}, rtcp_sent{0};
    std::atomic<uint16_t> last_tx_seq{0};
  } counters;
};

namespace {

// A channel's picture format as it is created (what: null) or changes.
void log_format(const pjmedia_vid_stream* s, unsigned dir, const char* what, const pjmedia_format& f) {
  const pjmedia_video_format_detail& v = f.det.vid;
  // The format id holds four characters with the first in the lowest byte; they are unpacked here
  // for the log.
  const char id[5] = {char(f.id), char(f.id >> 8), char(f.id >> 16), char(f.id >> 24), 0};
  const bool enc = dir == PJMEDIA_DIR_ENCODING;
  const char* dname = enc ? "Encoding" : "Decoding";
  const char* arrow = enc ? "->" : "<-";
  const int approx = v.fps.denum ? v.fps.num / v.fps.denum : 0;
  if (what)
    PJ_LOG(4, (s->name, " %s format %s: %dx%d %s%s %d/%d(~%d)fps", dname, what, int(v.size.w), int(v.size.h), id,
               arrow, v.fps.num, v.fps.denum, approx));
  else
    PJ_LOG(4, (s->name, "%s channel created %dx%d %s%s%.*s %d/%d(~%d)fps", dname, int(v.size.w), int(v.size.h), id,
               arrow, int(std::strlen(s->name)), s->name, v.fps.num, v.fps.denum, approx));
}

// 1.5 times the rate: a renderer asking that often takes every frame despite jitter.
pjmedia_ratio one_and_a_half(pjmedia_ratio r) {
  // An even numerator is halved first: 30/1 becomes 45/1. An odd one doubles the denominator
  // instead, so that the division loses nothing: 15/1 becomes 45/2.
  if (r.num % 2 == 0) return {r.num / 2 * 3, r.denum};
  return {r.num * 3, r.denum * 2};
}

}  // namespace

// ---- rules --------------------------------------------------------------------------------

uint32_t vid_stream_encoder_bitrate(uint32_t target, float loss_rate, bool nack_rtx, bool fec_sending) {
  uint32_t rate = target;
  // Leaves room for the retransmissions that the loss will cause: 1000000 at a loss of 0.1 becomes
  // about 900000. The loss must be a fraction from 0 to 1, as a larger one would make the product
  // negative.
  if (nack_rtx && loss_rate != 0.f) rate = uint32_t(float(rate) * (1.f - loss_rate));
  // FEC takes its share from the media rate: 15 percent below 384000 and 10 percent from there on.
  // Dividing first keeps the product within 32 bits, and the remainder is scaled apart so that
  // little is lost: 300050 gives 3000 * 85 + 50 * 85 / 100 = 255042.
  if (fec_sending) rate = rate < 384000 ? rate / 100 * 85 + rate % 100 * 85 / 100 : rate / 100 * 90 + rate % 100 * 90 / 100;
  return rate;
}

long vid_stream_pace_sleep_us(int remaining, long elapsed_us, long interval_us) {
  // The result is a sleep in microseconds, or -1 to yield, or 0 to go on at once. Here the frame
  // has more packets than were estimated, so there is nothing left to divide the time by.
  if (remaining <= 0) return -1;
  // The packets are spread over 70 percent of the interval. At 33333 us the budget is 23333; with
  // 3333 us gone and 4 packets left, each pause is 20000 / 5 = 4000 us. Between the budget and the
  // full interval the sender only yields, and beyond it there is no pause.
  long budget = interval_us * 70 / 100;
  if (elapsed_us <= budget) return (budget - elapsed_us) / (remaining + 1);
  if (elapsed_us <= interval_us) return -1;
  return 0;
}

long vid_stream_rc_sleep_us(uint64_t bytes_sent, uint32_t bandwidth, long elapsed_us) {
  // Without a bandwidth there is no limit to hold.
  if (!bandwidth) return 0;
  // The moment by which the bytes may have been sent at this bandwidth: 12500 bytes at 1000000
  // bit/s are due at 100000 us, so with 40000 us gone the sender waits 60000.
  const uint64_t due_us = bytes_sent * 8 * 1000000 / bandwidth;
  if (due_us <= uint64_t(std::max(elapsed_us, 0L))) return 0;
  // Capped at 300 ms a call, so that a very small bandwidth cannot hold up the encoder thread,
  // with its RTCP and its end, for longer at a time.
  return long(std::min<uint64_t>(due_us - uint64_t(std::max(elapsed_us, 0L)), 300000));
}

uint32_t vid_stream_rc_bandwidth(unsigned method, uint32_t bandwidth, uint32_t enc_max_bps, uint32_t enc_avg_bps) {
  // 0 stands for not set. With simple blocking the result is raised to three times the average
  // rate: a bandwidth of 500000 with an average of 400000 gives 1200000.
  if (!bandwidth) bandwidth = enc_max_bps;
  // Blocking below the encoder's own rate would hold every frame back.
  if (method == PJMEDIA_VID_STREAM_RC_SIMPLE_BLOCKING && uint64_t(bandwidth) < uint64_t(enc_avg_bps) * 3)
    bandwidth = uint32_t(std::min<uint64_t>(uint64_t(enc_avg_bps) * 3, UINT32_MAX));
  return bandwidth;
}

bool vid_stream_skips_repeated_frames(pjmedia_format_id codec_fmt) {
  return codec_fmt == PJMEDIA_FORMAT_RGBA || codec_fmt == PJMEDIA_FORMAT_VP8;
}

bool vid_stream_rtcp_is_due(const vid_stream_rtcp_due& d, unsigned clock_rate) {
  // In RTP ticks, as are the elapsed time and the interval. At 90000 Hz feedback may go out 6750
  // ticks (75 ms) after the last compound and a NACK after 450 (5 ms), while a plain report waits
  // the full interval. An XR or remote-control input does not wait at all.
  uint32_t fb = 75 * clock_rate / 1000, nack = 5 * clock_rate / 1000;
  return d.elapsed >= d.interval || (d.elapsed >= fb && d.feedback_pending) || (d.elapsed >= nack && d.nack_due) ||
         d.xr_due || d.input_pending;
}

// ---- helpers ------------------------------------------------------------------------------

namespace {

pj_status_t send_rtp(pjmedia_vid_stream* s, const void* pkt, size_t len) {
  if (!s->tp) return PJ_EGONE;
  pj_status_t st = s->tp->send_rtp(pkt, len);
  if (st != PJ_SUCCESS) {
    // Of a row of failures the 1st, 22nd and 43rd are logged, because the counter goes back to 0
    // once it passes 20. A successful send does not reset it.
    if (s->send_errors++ == 0) PJ_LOG(4, (s->name, "Transport send_rtp() error"));
    if (s->send_errors > 20) s->send_errors = 0;
  }
  return st;
}

void rtx_send(void* user, const char*, const uint8_t* pkt, size_t len) {
  send_rtp(static_cast<pjmedia_vid_stream*>(user), pkt, len);
}

// Call it under rtcp_mutex: the receive path updates both loss keepers under that lock. Only one
// of them is in use, depending on new_nack; the older list is empty when head and tail meet.
bool nack_due(pjmedia_vid_stream* s) {
  if (s->new_nack) return nack_info_q_has_missing_packets(&s->dec_rtp.seq_ctrl.nack_q) != 0;
  return s->dec_rtp.seq_ctrl.nack_list.head != s->dec_rtp.seq_ctrl.nack_list.tail;
}

pj_status_t codec_event_cb(pjmedia_event* ev, void* user) {
  auto* s = static_cast<pjmedia_vid_stream*>(user);
  if (ev->type == PJMEDIA_EVENT_KEYFRAME_MISSING) ++s->counters.keyframe_missing;
  {
    std::lock_guard<std::mutex> l(s->event_mutex);
    for (size_t i = 0; i < std::size(s->kHeldEvents); ++i)
      if (ev->type == s->kHeldEvents[i]) {
        // A newer event replaces one of its type that was not delivered yet: two size changes
        // before the next get-frame deliver only the second.
        s->ev_held[i] = *ev;
        s->ev_pending[i] = true;
        return PJ_SUCCESS;
      }
  }
  // The other types go out at once, after the lock is released. The event belongs to the codec, so
  // a copy is changed to name the stream as its publisher.
  pjmedia_event copy = *ev;
  copy.epub = s;
  pjmedia_event_publish(nullptr, s, &copy, PJMEDIA_EVENT_PUBLISH_DEFAULT);
  return PJ_SUCCESS;
}

void publish(pjmedia_vid_stream* s, pjmedia_event_type type, std::initializer_list<int64_t> values) {
  pjmedia_event ev;
  pjmedia_event_init(&ev, type, 0, s);
  size_t i = 0;
  // There is no bounds check: the caller must not give more values than the event's array holds.
  for (int64_t v : values) ev.values[i++] = v;
  pjmedia_event_publish(nullptr, s, &ev, PJMEDIA_EVENT_PUBLISH_DEFAULT);
}


// ---- RTCP compound ------------------------------------------------------------------------

// The compound of a report and what is pending, into buf (VID_STREAM_RTCP_BUF bytes); its
// length. Called under rtcp_mutex.
unsigned build_rtcp_compound(pjmedia_vid_stream* s, bool with_sdes, bool with_bye, uint8_t* buf) {
  uint8_t nack_pkt[VID_STREAM_RTCP_BUF];
  unsigned nack_len = 0;
  // Built ahead of the rest into a buffer of its own and appended further down only when no FIR
  // goes out, since the keyframe a FIR asks for makes the listed losses pointless.
  if ((s->new_nack || s->nack_rtx) && nack_due(s)) {
    nack_len = sizeof(nack_pkt);
    if (build_rtcp_nack(&s->rtcp, nack_pkt, &nack_len, &s->dec_rtp.seq_ctrl) != PJ_SUCCESS) nack_len = 0;
  }
  uint8_t* sr = nullptr;
  unsigned len = 0;
  // The compound has to begin with a sender or receiver report, so this one comes before anything
  // that is appended.
  rtcp_build_sr_rr(&s->rtcp, &sr, &len);
  len = std::min<unsigned>(len, VID_STREAM_RTCP_BUF);
  std::memcpy(buf, sr, len);
  unsigned room = VID_STREAM_RTCP_BUF;
  // Each builder gets the room left in l and returns in it the bytes it wrote. When one fails, len
  // stays where it was and the next part is written over the attempt, so the compound remains well
  // formed.
  auto append = [&](auto&& build, const char* err) {
    unsigned l = room - len;
    if (build(buf + len, &l) != PJ_SUCCESS) {
      PJ_LOG(4, (s->name, "%s", err));
      return false;
    }
    len += l;
    return true;
  };
  // The repair sessions' reports are built each time, so that each covers the time since the
  // last; they go out only when their session received something since.
  uint8_t *rtx_rr = nullptr, *fec_rr = nullptr;
  unsigned rtx_rl = 0, fec_rl = 0;
  const bool fec_session = s->fec_own_ssrc && s->info.rx_fec_pt;
  if (s->rtx) rtcp_build_sr_rr(&s->rtcp_rtx, &rtx_rr, &rtx_rl);
  if (fec_session) rtcp_build_sr_rr(&s->rtcp_fec, &fec_rr, &fec_rl);
  int64_t now = s->clock.load()();
  // At most once a second, and not before RTCP has come from the peer. The event is published with
  // rtcp_mutex held, so a handler that runs within the call must not use a function that takes it,
  // such as pjmedia_vid_stream_get_stat.
  if (s->info.media_kind == 1 && now - s->last_trtc_ms >= 1000 && s->rtcp.last_rx_rtcp_us != 0) {
    s->last_trtc_ms = now;
    PJ_LOG(6, (s->name, "Publishing RTCP TX STATS event - in_cum_loss: %u, in_pkt_count %u",
               unsigned(s->rtcp.stat.rx.loss), unsigned(s->rtcp.stat.rx.pkt)));
    publish(s, PJMEDIA_EVENT_RTCP_TX_STATS, {int64_t(s->rtcp.stat.rx.loss), int64_t(s->rtcp.stat.rx.pkt)});
  }
  auto append_report = [&](const uint8_t* rr, unsigned rl, const char* err) {
    // A report is added whole or left out; a cut one would spoil the compound.
    if (len + rl <= room) {
      std::memcpy(buf + len, rr, rl);
      len += rl;
    } else {
      PJ_LOG(4, (s->name, err, s->name));
    }
  };
  if (s->rtx && s->rtcp_rtx.stat.rx.pkt != s->rtx_rx_at_report) {
    s->rtx_rx_at_report = s->rtcp_rtx.stat.rx.pkt;
    append_report(rtx_rr, rtx_rl, "Error generating RTX RTCP RR for stream %s");
  }
  if (fec_session && s->rtcp_fec.stat.rx.pkt != s->fec_rx_at_report) {
    s->fec_rx_at_report = s->rtcp_fec.stat.rx.pkt;
    append_report(fec_rr, fec_rl, "Error generating FEC RTCP RR for stream %s");
  }
  if (with_sdes)
    append([&](uint8_t* p, unsigned* l) { return rtcp_build_sdes(&s->rtcp, p, l, s->name); },
           "Error generating RTCP SDES");
  if (s->send_pli.exchange(0)) {
    append([&](uint8_t* p, unsigned* l) { return rtcp_build_pli(&s->rtcp, p, l); }, "Error generating RTCP PLI");
    // The number moves with a PLI as well as with each FIR, so the numbers of two FIRs may differ
    // by more than 1. It wraps at 256.
    ++s->fir_seq;
  }
  if (s->send_rpsi.exchange(0))
    append([&](uint8_t* p, unsigned* l) { return rtcp_build_rpsi(&s->rtcp, p, s->send_rpsi_id, l); },
           "Error generating RTCP RPSI");
  if (s->send_sli.exchange(0))
    append(
        [&](uint8_t* p, unsigned* l) {
          return rtcp_build_sli(&s->rtcp, p, s->send_sli_first, s->send_sli_number, s->send_sli_id, l);
        },
        "Error generating RTCP SLI");
  if (s->send_fir.exchange(0)) {
    append([&](uint8_t* p, unsigned* l) { return rtcp_build_fir(&s->rtcp, p, ++s->fir_seq, l); },
           "Error generating RTCP FIR");
    // The requested keyframe does not depend on the packets lost before it, so they are no longer
    // asked for.
    if (s->new_nack) {
      PJ_LOG(5, (s->name, "Sending FIR, therefore purging NACK BUILDER info list"));
      nack_info_reset_nack_info_q(&s->dec_rtp.seq_ctrl.nack_q);
    } else {
      PJ_LOG(5, (s->name, "Sending FIR, therefore purging NACK seq-num list"));
      nack_seq_list_reset(&s->dec_rtp.seq_ctrl.nack_list);
    }
  } else if (nack_len) {
    append(
        [&](uint8_t* p, unsigned* l) {
          if (nack_len > *l) return PJ_ETOOSMALL;
          std::memcpy(p, nack_pkt, nack_len);
          *l = nack_len;
          return PJ_SUCCESS;
        },
        "Error generating RTCP NACK");
  }
  if (s->send_tmmbr.exchange(0)) {
    s->repeat_tmmbr = 0;  // the new request goes out in its place
    append([&](uint8_t* p, unsigned* l) { return rtcp_build_tmmbr(&s->rtcp, p, s->tmmbr_bitrate, s->tmmbr_overhead, l); },
           "Error generating RTCP TMMBR");
  } else if (s->repeat_tmmbr.exchange(0)) {
    append(
        [&](uint8_t* p, unsigned* l) {
          return rtcp_build_tmmbr(&s->rtcp, p, s->rtcp.tmmbr_last_bitrate, s->rtcp.tmmbr_last_overhead, l);
        },
        "Error generating RTCP TMMBR");
  }
  if (s->send_tmmbn.exchange(0))
    append([&](uint8_t* p, unsigned* l) { return rtcp_build_tmmbn(&s->rtcp, p, s->tmmbn_bitrate, s->tmmbn_overhead, l); },
           "Error generating RTCP TMMBN");
  unsigned top = s->sta1_max.load();
  // The items go out at most every 2 seconds, however often compounds are sent in between.
  // sta1_max ends the scan at the highest id that was set.
  if (top && now - s->sta1_last_ms >= kSta1SpacingMs) {
    sta1_item items[kSta1Entries];
    unsigned n = 0;
    for (unsigned id = 1; id <= top && id <= kSta1Entries; ++id) {
      Sta1Entry& e = s->sta1[id];
      if (!e.id.load()) continue;
      // fetch_sub returns the count before the step. An item that started at 4 goes out with 4, 3,
      // 2 and 1 and is freed at 1; one that started at -1 stays in the table.
      int32_t before = e.count.fetch_sub(1);
      items[n++] = {e.id.load(), e.value.load()};
      if (before == 1) e.id.store(0);
    }
    // The spacing starts again only when the packet was added, so a failed one is tried with the
    // next compound.
    if (n && append([&](uint8_t* p, unsigned* l) { return rtcp_build_app_sta1(&s->rtcp, p, items, n, l); },
                    "Error generating RTCP APP STA1"))
      s->sta1_last_ms = now;
  }
  if (with_bye)
    append([&](uint8_t* p, unsigned* l) { return rtcp_build_bye(&s->rtcp, p, l, nullptr); }, "Error generating RTCP BYE");
  // Input comes last and only fills the compound up to 1350 bytes; when the reports and feedback
  // already reach that length, it waits in the ring.
  if (s->rdc_tx && (s->info.dir & PJMEDIA_DIR_DECODING) && s->input_pending && len < kXrdcRoom) {
    // Taken inside rtcp_mutex. Code that holds this queue's lock must therefore not ask for
    // rtcp_mutex.
    rdc_input_queue_lock(s->rdc_tx.get());
    unsigned l = kXrdcRoom - len;
    uint16_t seq = 0;
    pj_status_t st = rtcp_build_app_xrdc(s->rdc_tx.get(), &s->rtcp, buf + len, &l, &seq);
    // What did not fit stays in the ring for the next compound.
    if (rdc_input_queue_is_empty(s->rdc_tx.get())) s->input_pending = false;
    rdc_input_queue_unlock(s->rdc_tx.get());
    if (st != PJ_SUCCESS) {
      PJ_LOG(4, (s->name, "Error generating RTCP APP XRDC"));
    } else {
      len += l;
      PJ_LOG(6, (s->name, "XRDC copied %d bytes into rtcp buffer for sending, seq = %u", int(l), unsigned(seq)));
    }
  }
  return len;
}

}  // namespace

pj_status_t vid_stream_send_rtcp(pjmedia_vid_stream* s, bool with_sdes, bool with_bye, bool with_xr) {
  // Built under the lock and sent after it: a transport holds its own lock while it hands us a
  // packet, and our receive path takes this one, so sending under it would take the two locks
  // in the other order (an ICE transport's worker and our encoder thread deadlocked so).
  uint8_t xr[VID_STREAM_RTCP_BUF];
  unsigned xr_len = 0;
  uint8_t buf[VID_STREAM_RTCP_BUF];
  unsigned len = 0;
  {
    std::lock_guard<std::mutex> lock(s->rtcp_mutex);
    // A receive-only stream's XR (receiver reference time) goes out on its own, first.
    if (with_xr && s->xr_on && s->info.dir == PJMEDIA_DIR_DECODING && s->tp) {
      xr_len = sizeof(xr);
      if (rtcp_build_xr(&s->rtcp, xr, &xr_len) != PJ_SUCCESS) {
        xr_len = 0;
        PJ_LOG(4, (s->name, "Error generating RTCP XR"));
      }
    }
    len = build_rtcp_compound(s, with_sdes, with_bye, buf);
  }
  // xr_len is nonzero only when a transport was found above.
  if (xr_len) s->tp->send_rtcp(xr, xr_len);
  // The compound was built all the same, so the pending requests have been taken even without a
  // transport; the caller sees a status other than success.
  if (!s->tp) return 1;
  ++s->counters.rtcp_sent;
  return s->tp->send_rtcp(buf, len);
}

namespace {

// ts is in RTP ticks, but its source depends on the direction: the encoder thread passes the time
// from clock_now(), and a receive-only stream passes the timestamps of its packets. One stream
// uses only one of them, so the differences are comparable. The first call only sets the starting
// point.
void check_tx_rtcp(pjmedia_vid_stream* s, uint32_t ts) {
  if (!s->rtcp_started) {
    s->rtcp_started = true;
    s->rtcp_last_tx = ts;
    return;
  }
  vid_stream_rtcp_due d{};
  if (s->xr_on) {
    if (!s->xr_started) {
      s->xr_started = true;
      s->last_xr_ts = ts;
    } else if (ts - s->last_xr_ts >= s->xr_interval && s->info.dir == PJMEDIA_DIR_DECODING) {
      d.xr_due = true;
      s->last_xr_ts = ts;
    }
  }
  // A repaired or reordered packet's older timestamp does not count as time passing.
  if (int32_t(ts - s->rtcp_last_tx) < 0) return;
  d.elapsed = ts - s->rtcp_last_tx;
  d.interval = s->rtcp_interval;
  d.input_pending = s->input_pending;
  d.feedback_pending =
      s->send_pli || s->send_fir || s->send_rpsi || s->send_sli || s->send_tmmbr || s->repeat_tmmbr || s->send_tmmbn;
  {
    std::lock_guard<std::mutex> l(s->rtcp_mutex);
    d.nack_due = (s->nack_rtx || s->new_nack) && nack_due(s);
  }
  if (!vid_stream_rtcp_is_due(d, s->clock_rate)) return;
  if (vid_stream_send_rtcp(s, !s->info.system_ext, false, d.xr_due) != PJ_SUCCESS) PJ_LOG(4, (s->name, "Error sending RTCP"));
  // Moved after a failed send too, so a broken transport is tried again at the normal pace and not
  // at each call.
  s->rtcp_last_tx = ts;
}

// The product is made in 64 bits and then cut to 32, so it wraps as an RTP timestamp does and
// unsigned differences stay right across the wrap.
uint32_t clock_now(pjmedia_vid_stream* s) { return uint32_t(s->clock.load()() * s->clock_rate / 1000); }

// ---- send path ----------------------------------------------------------------------------

void send_fec(pjmedia_vid_stream* s, uint32_t ts) {
  if (!s->fec_sending) return;
  const uint8_t* pkts[kFecMaxPackets];
  unsigned lens[kFecMaxPackets];
  unsigned count = kFecMaxPackets;
  if (fec_get_packets(s->fec.get(), pkts, lens, &count) == 0) {
    for (unsigned i = 0; i < count; ++i) {
      uint8_t out[FEC_PACKET_MAX];
      // The header is rewritten in place below, so a packet without room for one is passed over,
      // as is one too long for the local buffer.
      if (lens[i] < kRtpHdr || lens[i] > sizeof(out)) continue;
      std::memcpy(out, pkts[i], lens[i]);
      // On the media SSRC the FEC packet takes the media session's next sequence number; on
      // its own SSRC the FEC session's.
      out[1] = uint8_t(s->info.tx_fec_pt & 0x7F);
      if (s->fec_own_ssrc) {
        fec_set_rtp_header(out, s->fec.get());
      } else {
        uint16_t media_seq = s->enc_rtp.out_seq++;
        out[2] = uint8_t(media_seq >> 8), out[3] = uint8_t(media_seq);
      }
      const uint16_t seq = uint16_t(out[2] << 8 | out[3]);
      // The FEC packet carries the timestamp of the frame it protects, written with the highest
      // byte first.
      out[4] = uint8_t(ts >> 24), out[5] = uint8_t(ts >> 16), out[6] = uint8_t(ts >> 8), out[7] = uint8_t(ts);
      PJ_LOG(6, (s->name, "FEC seq %d", int(seq)));
      send_rtp(s, out, lens[i]);
    }
  }
  // The context starts afresh with the next frame, so one FEC packet protects packets of a single
  // frame.
  fec_tx_reset(s->fec.get());
  if (!s->fec_enabled) s->fec_sending = false;
}

// The pending requests as the encoder event of the next frame; each is cleared as it is taken.
pjmedia_vid_encode_opt build_encoder_event(pjmedia_vid_stream* s) {
  const char* n = s->name;
  pjmedia_vid_encode_opt opt{};
  if (s->want_keyframe.exchange(0)) {
    PJ_LOG(5, (n, "Forcing encoder to generate keyframe"));
    opt.force_keyframe = 1;
  }
  // A request that comes before any target was set, such as one raised by a loss rate, is taken
  // and dropped here.
  if (s->want_bitrate.exchange(0) && s->target_bitrate) {
    opt.bitrate_changed = 1;
    const float loss = s->loss_rate;
    if (s->nack_rtx && loss != 0.f)
      PJ_LOG(5, (n, "RTX adjusted bitrate: %u based on loss rate of %f%%",
                 vid_stream_encoder_bitrate(s->target_bitrate, loss, true, false), double(loss) * 100));
    // The target itself stays as it was asked for; the shares for loss and FEC are taken off each
    // time, so that a later change of either starts again from the full target.
    opt.bitrate = vid_stream_encoder_bitrate(s->target_bitrate, loss, s->nack_rtx, s->fec_sending);
    PJ_LOG(5, (n, "Forcing encoder to update its bitrate to %u", opt.bitrate));
  }
  if (s->want_layers.exchange(0)) {
    opt.layers_changed = 1;
    opt.layer_count = s->layers;
    PJ_LOG(5, (n, "Forcing encoder to update its number of temporal layers to %d", int(opt.layer_count)));
  }
  if (s->want_rdc.exchange(0)) {
    opt.rdc_changed = 1;
    opt.rdc_active = s->rdc_state;
    PJ_LOG(5, (n, "Forcing encoder to update its rdc state to %d", int(opt.rdc_active)));
  }
  if (s->want_pli.exchange(0)) {
    PJ_LOG(5, (n, "Forcing encoder to handle pli message"));
    opt.pli_received = 1;
  }
  if (s->want_rpsi.exchange(0)) {
    PJ_LOG(5, (n, "Forcing encoder to handle rpsi message"));
    opt.rpsi_received = 1;
    opt.rpsi_picture_id = s->rpsi_picture_id;
  }
  if (s->want_sli.exchange(0)) {
    PJ_LOG(5, (n, "Forcing encoder to handle sli message"));
    opt.sli_received = 1;
    opt.sli_picture_id = s->sli_picture_id;
    opt.sli_first_mb = s->sli_first;
    opt.sli_mb_count = s->sli_number;
  }
  {
    // The flag and the three numbers are read under one lock, so the encoder gets them from the
    // same request.
    std::lock_guard<std::mutex> l(s->size_mutex);
    if (s->want_size) {
      s->want_size = false;
      opt.size_changed = 1;
      opt.width = s->size_w;
      opt.height = s->size_h;
      opt.fps = s->size_third;
    }
  }
  if (s->want_restart.exchange(0)) {
    PJ_LOG(5, (n, "Forcing encoder to restart"));
    opt.restart_encoder = 1;
  }
  // The value is its own flag: the encoders read the first word as the step (1 down, 2 up).
  if (s->want_value.exchange(0)) opt.resolution_step = opt.step_direction = s->enc_value;
  return opt;
}

// Between two packets of a frame: blocking rate control holds the sender to the bandwidth;
// when it did not wait, the packets are paced over the frame interval.
void throttle(pjmedia_vid_stream* s, uint64_t frame_bytes, unsigned estimate, int remaining, int64_t start) {
  // start is the moment the encoder returned the frame's first packet, and frame_bytes counts this
  // frame alone, so a slow frame is not charged to the next. remaining counts down from the
  // encoder's estimate and goes below zero when the frame has more packets than estimated.
  if (s->rc_method == PJMEDIA_VID_STREAM_RC_SIMPLE_BLOCKING) {
    if (!s->rc_logged) {
      std::lock_guard<std::mutex> l(s->size_mutex);
      PJ_LOG(4, (s->name, "RC_SIMPLE_BLOCKING enabled for codec format: %d media index: %u, bandwidth %u",
                 int(s->param.enc_fmt.id), s->info.media_kind, unsigned(s->max_bitrate)));
    }
    s->rc_logged = true;
    // When blocking made the sender wait, that wait is the pause. When the sender is within its
    // bandwidth the function falls through to pacing, which still spreads the packets.
    if (long wait = vid_stream_rc_sleep_us(frame_bytes, s->max_bitrate, long(now_us() - start)); wait > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(wait));
      return;
    }
  }
  const long elapsed = long(now_us() - start), interval = long(s->frame_interval_us);
  long sleep = vid_stream_pace_sleep_us(remaining, elapsed, interval);
  if (sleep > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(sleep));
    PJ_LOG(5, (s->name,
               "Packet Pacing: estimated pkts: %u, pkts remaining %u, frame interval: %u, usec remaining: %u, slept: %u "
               "usec",
               estimate, unsigned(remaining), unsigned(interval), unsigned(interval * 70 / 100 - elapsed),
               unsigned(sleep)));
  } else if (remaining <= 0) {
    PJ_LOG(5, (s->name, "Packet Pacing: actual packets > estimated packets"));
    std::this_thread::yield();
  } else if (sleep < 0) {
    PJ_LOG(5, (s->name, "Packet Pacing: Out of time in frame interval!"));
    std::this_thread::yield();
  } else {
    PJ_LOG(5, (s->name, "Packet Pacing: REALLY out of time in frame interval!"));
  }
}

pj_status_t encode_and_send(pjmedia_vid_stream* s, const pjmedia_frame* frame) {
  if (!s->rtx) {
    PJ_LOG(4, (s->name, "stream->rtx == NULL - cannot encode & transmit packets"));
    return PJ_SUCCESS;
  }
  if (s->enc_paused) {
    PJ_LOG(5, (s->name, "Not doing anything encoder stream is paused"));
    return PJ_SUCCESS;
  }
  // Taken after the pause test, so requests made during a pause wait for the first frame after it.
  pjmedia_vid_encode_opt opt = build_encoder_event(s);

  // Frame timestamps count milliseconds: at 90000 Hz a frame at 40 gets the RTP timestamp 3600.
  uint32_t ts = uint32_t(frame->timestamp * (s->clock_rate / 1000));
  // With cont_ts 9000 and a first frame at 3600 the offset is 5400, and a frame at 7200 goes out
  // as 12600. The arithmetic is unsigned, so an offset below zero works through the wrap.
  if (s->info.cont_mask & 2) {
    // The first frame continues the previous stream's timestamps; the rest keep their spacing.
    if (!s->ts_offset_set) s->ts_offset = s->info.cont_ts - ts;
    s->ts_offset_set = true;
    ts += s->ts_offset;
  }
  // The encoder writes straight into a slot of the retransmission store, behind the room for the
  // header. The packet is sent from there and stays for a NACK without being copied.
  rtx_slot* slot = rtx_next_slot(s->rtx.get());
  pjmedia_frame out;
  out.buf = slot->data + kRtpHdr;
  pj_bool_t more = PJ_FALSE;
  unsigned estimate = 0;
  pj_status_t st = s->codec->op->encode_begin(s->codec, &opt, frame, slot->capacity - kRtpHdr, &out, &more, &estimate);
  // The encoder took the frame but has no packets for it, which is not an error. Such a frame is
  // not counted as encoded.
  if (st == CODEC_STATUS_NO_FRAME) return PJ_SUCCESS;
  if (st != PJ_SUCCESS) {
    PJ_LOG(4, (s->name, "Codec encode_begin() error"));
    return st;
  }
  int64_t start = now_us();
  int remaining = int(estimate);
  uint64_t frame_bytes = 0;
  for (;;) {
    // An empty output uses up no sequence number, so the peer does not take it for a loss.
    if (out.size) {
      frame_bytes += out.size;
      s->enc_rtp.out_ts = ts;
      // The marker bit goes on the packet after which no more follow, the last of the frame. The
      // receiver relies on it to tell a loss in this frame from one in the next.
      pjmedia_rtp_encode_rtp(&s->enc_rtp, int(s->info.tx_pt), !more, 0, slot->data, kRtpHdr);
      slot->length = unsigned(out.size) + kRtpHdr;
      send_rtp(s, slot->data, slot->length);
      // The session has already moved to the next number, hence the 1 taken off.
      s->counters.last_tx_seq = uint16_t(s->enc_rtp.out_seq - 1);
      s->counters.last_tx_ts = ts;
      // Only now, with the header written, is this the packet that the peer will receive, and FEC
      // has to be computed over that.
      if (s->fec_sending) fec_add_media_packet(s->fec.get(), slot->data, slot->length);
      {
        std::lock_guard<std::mutex> l(s->rtcp_mutex);
        rtcp_tx_rtp(&s->rtcp, ts, unsigned(out.size));
      }
    }
    if (!more) break;
    --remaining;
    if (!s->param.reliable_channel) throttle(s, frame_bytes, estimate, remaining, start);
    slot = rtx_next_slot(s->rtx.get());
    out = pjmedia_frame{};
    out.buf = slot->data + kRtpHdr;
    // The packets already sent stand: after a failure the frame ends here, is still counted as
    // encoded and still gets its FEC packets.
    if (s->codec->op->encode_more(s->codec, slot->capacity - kRtpHdr, &out, &more) != PJ_SUCCESS) {
      PJ_LOG(4, (s->name, "Codec encode_more() error"));
      break;
    }
  }
  if (frame_bytes && !s->sent_first_frame) {
    s->sent_first_frame = true;
    PJ_LOG(4, (s->name, "Sent first frame for codec format: %d media index: %u", int(s->info.codec_info.fmt_id),
               s->info.media_kind));
  }
  ++s->counters.frames_encoded;
  send_fec(s, ts);
  return PJ_SUCCESS;
}

void encoder_thread(pjmedia_vid_stream* s) {
  while (!s->quit) {
    // A round takes at most one frame, then looks at RTCP and at retransmissions, so a steady flow
    // of frames does not starve the other two.
    std::optional<pjmedia_frame> f = frame_queue_first_greater(&s->queue, &s->last_encoded_ts);
    if (f) {
      const auto ts = static_cast<unsigned long long>(f->timestamp);
      const unsigned obj = unsigned(uintptr_t(f->image));
      PJ_LOG(6, (s->name, "REFCOUNT: Encoder thread pulled frame with ts=%llu obj=0x%X from stream queue", ts, obj));
      if (!s->encoded_any || f->timestamp >= s->last_encoded_ts) encode_and_send(s, &*f);
      ++s->counters.frames_taken;
      s->encoded_any = true;
      // Moved on even when the frame failed or the stream was paused, so that the same frame is
      // not tried again.
      s->last_encoded_ts = f->timestamp;
      PJ_LOG(6, (s->name, "REFCOUNT: Encoder thread releasing reference to frame with ts=%llu obj=0x%X", ts, obj));
      ref_frame_dec_ref(&*f);
    } else {
      // New frames, detected losses, received NACKs, remote-control input and the stop all signal
      // this. Without a signal the thread still looks at the RTCP timing twice a second.
      s->frame_ready.wait_ms(500);
    }
    if (s->info.dir != PJMEDIA_DIR_DECODING) check_tx_rtcp(s, clock_now(s));
    // Retransmission runs on the thread that also fills the slots, so a slot is not being encoded
    // into while it is sent again.
    if (s->nack_rtx && s->rtx) rtx_retransmit(s->rtx.get(), s);
  }
}

// ---- receive path -------------------------------------------------------------------------

pj_status_t decode_frame(pjmedia_vid_stream* s, pjmedia_frame* frame) {
  // In RTP ticks: 120 ms at 90000 Hz are 10800. Younger packets are not offered by the peek, which
  // gives retransmissions time to close the gaps.
  uint32_t min_age = s->jb_min_delay_ms * (s->clock_rate / 1000);
  pjmedia_jbuf* jb = s->jb.get();
  // The callers hold jb_mutex. A round looks for one complete frame from the front of the buffer
  // without removing anything; when it meets a packet that is too late, it removes it and starts
  // over.
  for (;;) {
    bool have_first = false, complete = false, restart = false;
    // The frame's last packet so far: gaps after one with the marker are the next frame's.
    int last_seq = 0;
    bool last_marker = false;
    uint32_t frm_ts = 0;
    int first_seq = 0;
    unsigned first = 0, last = 0, off = 0;
    // A run of missing packets. seq is the first of them and count the number that follow it, so a
    // single loss has count 0, and a loss of 101 and 102 is stored as seq 101 with count 1.
    struct Gap {
      uint32_t ts;
      int seq;
      unsigned count;
    } gaps[kMaxGaps];
    unsigned ngaps = 0;
    for (;; ++off) {
      const void* p = nullptr;
      size_t sz = 0;
      int type = 0, seq = 0;
      uint32_t bi = 0, ts = 0;
      pjmedia_jbuf_peek_frame(jb, off, &p, &sz, &type, &bi, &ts, &seq, min_age);
      if (type == PJMEDIA_JB_ZERO_EMPTY_FRAME) {
        PJ_LOG(6, (s->name, "JBUF: no new packets older than min_delay=%u in jitter buffer since last peek.", min_age));
        break;
      }
      if (type == PJMEDIA_JB_NORMAL_FRAME) {
        // At or before the last decoded frame means too late to show. The difference is taken as
        // signed so that it holds across the wrap: after 0xFFFFFF00 a timestamp of 0x100 is 512
        // ahead, not behind.
        if (s->decoded_any && int32_t(ts - s->last_dec_ts) <= 0) {
          PJ_LOG(4, (s->name,
                     "JBUF: Late packet with seq=%d ts=%u. Dropping %u packets from jitter buffer                     "
                     "jb_min_delay_ms %u clock rate %u ",
                     seq, ts, off + 1, s->jb_min_delay_ms, s->clock_rate));
          // Removes everything up to and including this packet, with any gaps in front of it.
          pjmedia_jbuf_remove_frame(jb, off + 1);
          ++s->counters.late_frames;
          restart = true;
          break;
        }
        // An empty entry stands for an FEC packet of the frame, which follows its media.
        const bool media = sz > 0;
        if (!have_first) {
          have_first = true;
          frm_ts = ts;
          first_seq = seq;
          first = last = off;
          if (media) last_seq = seq, last_marker = (bi & kJbMarker) != 0;
        } else if (ts == frm_ts) {
          last = off;
          if (media) last_seq = seq, last_marker = (bi & kJbMarker) != 0;
        } else {
          // A frame counts as complete only when a packet with another timestamp follows; the
          // marker alone does not end it. The newest frame therefore stays in the buffer until the
          // next one begins to arrive.
          complete = true;
          PJ_LOG(6, (s->name, "JBUF: Got COMPLETE FRAME from jitter buffer. frm_first_seq=%d ts=%u cnt=%u", first_seq, frm_ts,
                     last - first + 1));
          break;
        }
      } else if (type == PJMEDIA_JB_MISSING_FRAME && have_first) {
        // A missing packet has no known timestamp, so it is booked to the frame being collected.
        // It lengthens the last run when it follows it directly, else it opens a new one.
        if (ngaps && gaps[ngaps - 1].seq + int(gaps[ngaps - 1].count) + 1 == seq)
          ++gaps[ngaps - 1].count;
        else if (ngaps < kMaxGaps)
          gaps[ngaps++] = {frm_ts, seq, 0};
      }
    }
    if (restart) continue;
    for (unsigned g = 0; g < ngaps; ++g) {
      // A frame that is not complete yet is scanned again at the next call. Remembering its
      // timestamp logs its first gap once and keeps the repeated scans quiet.
      if (int32_t(gaps[g].ts - s->last_gap_ts) <= 0) continue;
      PJ_LOG(4, (s->name,
                 "JBUF: MISSING packets of frame (jb_min_delay_ms %u and clock rate %u packet_info_idx %u). ts = %u "
                 "start seq=%d count =%u",
                 s->jb_min_delay_ms, s->clock_rate, g, gaps[g].ts, gaps[g].seq, gaps[g].count));
      s->last_gap_ts = gaps[g].ts;
    }
    // Nothing was removed, so the packets wait in the buffer for the rest of their frame.
    if (!complete) return PJ_ENOTFOUND;
    unsigned cnt = last - first + 1;
    if (s->frm_array.size() < cnt) {
      // Grows by the shortfall and a fifth more, so that a slightly larger frame does not resize
      // it again: from 64 entries to a need of 100 it becomes 64 + 43 + 1 = 108.
      size_t grown = s->frm_array.size() + (cnt - s->frm_array.size()) * 12 / 10 + 1;
      PJ_LOG(1, (s->name, "Video jitter buffer packet array is too small.  Resizing from %u to %u",
                 unsigned(s->frm_array.size()), unsigned(grown)));
      s->frm_array.resize(grown);
    }
    for (unsigned i = 0; i < cnt; ++i) {
      pjmedia_frame& d = s->frm_array[i];
      // A missing packet keeps its entry in this cleared state, so the entries stay in the order
      // of the sequence numbers.
      d = pjmedia_frame{};
      d.type = PJMEDIA_FRAME_TYPE_VIDEO;
      d.timestamp = frm_ts;
      const void* p = nullptr;
      size_t sz = 0;
      int type = 0;
      // No minimum age this time: the scan above has already settled that the frame is taken.
      pjmedia_jbuf_peek_frame(jb, first + i, &p, &sz, &type, nullptr, nullptr, nullptr, 0);
      if (type == PJMEDIA_JB_NORMAL_FRAME) {
        // The entry points into the jitter buffer, so the packets may be removed only after the
        // decoder is done with them.
        d.buf = const_cast<void*>(p);
        d.size = sz;
      }
    }
    // Incomplete: a gap among the frame's own packets, or after its last one when that was not
    // the marked end of the frame.
    bool incomplete = false;
    // A gap before the frame's last media packet always counts, and one after it only when that
    // packet had no marker. With packets 10 and 12 and the marker on 12, a gap at 11 gives -1 and
    // counts, while one at 13 gives +1 and belongs to the next frame. The 16-bit cast carries the
    // comparison over the wrap of the sequence numbers.
    for (unsigned g = 0; g < ngaps; ++g)
      incomplete = incomplete || int16_t(uint16_t(gaps[g].seq - last_seq)) < 0 || !last_marker;
    if (incomplete) s->frm_array[0].bit_info |= PJMEDIA_VID_FRM_INCOMPLETE;
    PJ_LOG(6, (s->name, "JBUF: Decoding frame. Packet cnt=%u", cnt));
    pj_status_t st = s->codec->op->decode(s->codec, cnt, s->frm_array.data(), unsigned(frame->size), frame);
    // The second half lets a frame be held back only once. If the buffer is still too small at the
    // second try, the frame is removed like any other that failed.
    if (st == PJ_ETOOSMALL && !(s->format_held && s->format_held_ts == frm_ts)) {
      bool announced = false;
      {
        std::lock_guard<std::mutex> l(s->event_mutex);
        announced = s->ev_pending[s->kFmtChangedSlot];
      }
      if (announced) {
        // The decoder announced a new picture format with this frame: the frame stays and is
        // handed to the decoder again at the next call, once the renderer has the format.
        PJ_LOG(5, (s->name, "Decoding format changed at ts=%u: the frame waits for the renderer", frm_ts));
        s->format_held = true;
        s->format_held_ts = frm_ts;
        return st;
      }
    }
    s->format_held = false;
    if (st != PJ_SUCCESS) PJ_LOG(4, (s->name, "codec decode() error"));
    PJ_LOG(6, (s->name, "JBUF: Removing %u packets from jitter buffer", last + 1));
    // Counted from the front of the buffer, so gaps ahead of the frame's first packet go too. A
    // frame that failed to decode is removed as well; it would otherwise come up again at each
    // call and block those behind it.
    pjmedia_jbuf_remove_frame(jb, last + 1);
    s->last_dec_ts = frm_ts;
    s->decoded_any = true;
    if (st != PJ_SUCCESS) return st;
    ++s->counters.frames_decoded;
    if (frame->size) {
      // Keeps the file from being closed by another thread during the write.
      std::lock_guard<std::mutex> y(s->yuv_mutex);
      if (s->yuv_file) std::fwrite(frame->buf, 1, frame->size, s->yuv_file);
    }
    return PJ_SUCCESS;
  }
}

// Over a TCP relay: the frame collected so far becomes the one waiting for the renderer; a
// failed decode leaves the waiting one as it was. Called under jb_mutex.
void decode_on_arrival(pjmedia_vid_stream* s) {
  if (s->pending_buf.empty()) s->pending_buf.resize(VID_STREAM_FRAME_BUF);
  pjmedia_frame f;
  f.buf = s->pending_buf.data();
  f.size = s->pending_buf.size();
  pj_status_t st = decode_frame(s, &f);
  if (st == PJ_ETOOSMALL && s->format_held) {
    // The frame announced a new format and was kept: this buffer has room for any format and
    // the renderer learns the format before it takes the frame, so it is decoded now.
    f.buf = s->pending_buf.data();
    f.size = s->pending_buf.size();
    st = decode_frame(s, &f);
  }
  if (st == PJ_SUCCESS) s->pending_frame = f;
}

// Hands the frame decoded on arrival to the renderer's buffer and clears it. Called under
// jb_mutex with a frame waiting.
pj_status_t take_pending_frame(pjmedia_vid_stream* s, pjmedia_frame* frame) {
  pjmedia_frame& p = s->pending_frame;
  pj_status_t st = PJ_SUCCESS;
  if (frame->size < p.size) {
    PJ_LOG(4, (s->name, "Error: not enough buffer for decoded frame (supplied=%d, required=%d)", int(frame->size),
               int(p.size)));
    frame->size = 0;
    st = PJ_ETOOSMALL;
  } else {
    std::memcpy(frame->buf, p.buf, p.size);
    frame->type = p.type;
    frame->size = p.size;
    frame->timestamp = p.timestamp;
    frame->bit_info = p.bit_info;
  }
  // Cleared on failure too: a buffer that is too small costs this frame, and the next call goes on
  // with the jitter buffer.
  p.size = 0;
  return st;
}

// Repeats an armed TMMBR at most every 200 ms until the RTCP layer has counted it out.
void tmmbr_repeat(pjmedia_vid_stream* s) {
  // The fields belong to the RTCP session, so the callers hold rtcp_mutex. This only raises a
  // flag; the request goes out with the next compound.
  if (!s->rtcp.tmmbr_active) return;
  int64_t now = s->clock.load()();
  if (now - s->tmmbr_repeat_ms <= 200) return;
  if (s->rtcp.tmmbr_repeat > 0) {
    s->tmmbr_repeat_ms = now;
    s->repeat_tmmbr = 1;
  } else {
    s->rtcp.tmmbr_active = 0;
  }
}

// The last argument says how a packet came in: 0 from the transport, 1 rebuilt by FEC, 2 unwrapped
// from RTX.
void rtp_cb(void* user, void* pkt, long size) { vid_stream_on_rx_rtp(static_cast<pjmedia_vid_stream*>(user), pkt, size, 0); }
void rtcp_cb(void* user, void* pkt, long size) { vid_stream_on_rx_rtcp(static_cast<pjmedia_vid_stream*>(user), pkt, size); }

}  // namespace

namespace {
// The packets the FEC decoder could recover, each received again as a media packet.
void recover_fec(pjmedia_vid_stream* s) {
  const uint8_t* rec[kFecMaxPackets];
  unsigned lens[kFecMaxPackets];
  unsigned n = kFecMaxPackets;
  // Copied before the first one is received: receiving a media packet feeds the same FEC context
  // and may reset it, while the loop would still be reading from it.
  std::vector<std::vector<uint8_t>> copies;
  if (fec_get_recovered(s->fec.get(), rec, lens, &n) == 0)
    for (unsigned i = 0; i < n; ++i) copies.emplace_back(rec[i], rec[i] + lens[i]);
  for (auto& c : copies) {
    ++s->counters.fec_recovered;
    vid_stream_on_rx_rtp(s, c.data(), long(c.size()), 1);
  }
}
}  // namespace

void vid_stream_on_rx_rtp(pjmedia_vid_stream* s, const void* data, long size, int source) {
  if (size < 0) {
    PJ_LOG(4, (s->name, "RTP recv() error"));
    return;
  }
  // The upper limit is the size of the local buffer below; a longer packet is dropped, not cut.
  if (size < long(kRtpHdr) || size > long(FEC_PACKET_MAX + 64)) return;
  uint8_t pkt[FEC_PACKET_MAX + 64];
  // Worked on as a copy because the RTX branch rewrites the header and moves the payload in place.
  std::memcpy(pkt, data, size_t(size));
  pjmedia_rtp_hdr hdr;
  const uint8_t* payload = nullptr;
  size_t plen = 0;
  if (pjmedia_rtp_decode_rtp(pkt, size_t(size), &hdr, &payload, &plen) != PJ_SUCCESS) {
    PJ_LOG(4, (s->name, "RTP decode error"));
    return;
  }
  if (s->dec_paused) {
    PJ_LOG(5, (s->name, "Ignoring the packet if decoder is paused"));
    // Still counted, so that reports about the peer's stream show no loss for the pause.
    std::lock_guard<std::mutex> l(s->rtcp_mutex);
    if (!s->rtcp.peer_ssrc) s->rtcp.peer_ssrc = s->peer_ssrc ? s->peer_ssrc : hdr.ssrc;
    rtcp_rx_rtp(&s->rtcp, hdr.seq, hdr.ts, unsigned(plen), false);
    tmmbr_repeat(s);
    return;
  }
  uint16_t seq = hdr.seq;
  uint16_t rtx_seq = 0;
  const uint8_t wire_pt = hdr.pt;
  if (s->info.rtx_pt && hdr.pt == s->info.rtx_pt) {
    // An RTX packet too short for the original sequence number carries nothing to repair.
    if (plen < 2) return;
    rtx_seq = seq;
    // An RTX payload begins with the original sequence number, high byte first: 0x01 0x2C stands
    // for packet 300.
    seq = uint16_t(payload[0] << 8 | payload[1]);
    PJ_LOG(5, (s->name, "RTX-rx after NACK %u, RTX seq %u", unsigned(seq), unsigned(rtx_seq)));
    if (!s->rtcp_rtx.peer_ssrc) s->rtcp_rtx.peer_ssrc = hdr.ssrc;
    payload += 2;
    plen -= 2;
    hdr.pt = uint8_t(s->info.rx_pt);
    hdr.ssrc = s->peer_ssrc;
    // Rewrite the header so FEC recovery and the packet hook see the original packet.
    pkt[1] = uint8_t((pkt[1] & 0x80) | hdr.pt);
    pkt[2] = uint8_t(seq >> 8), pkt[3] = uint8_t(seq);
    pkt[8] = uint8_t(hdr.ssrc >> 24), pkt[9] = uint8_t(hdr.ssrc >> 16);
    pkt[10] = uint8_t(hdr.ssrc >> 8), pkt[11] = uint8_t(hdr.ssrc);
    // Closes the two-byte hole left by that number. Source and target overlap, which memmove
    // allows and memcpy does not.
    std::memmove(pkt + hdr.header_len, payload, plen);
    payload = pkt + hdr.header_len;
    // The unwrapped packet ends with its payload: no padding.
    pkt[0] = uint8_t(pkt[0] & ~0x20);
    data = pkt;
    size = long(hdr.header_len + plen);
    source = 2;
    ++s->counters.rtx_received;
  } else if (hdr.pt != s->info.rx_pt && !(s->info.rx_fec_pt && hdr.pt == s->info.rx_fec_pt)) {
    PJ_LOG(4, (s->name, "Bad RTP pt %d (expecting %d)", int(hdr.pt), int(s->info.rx_pt)));
    return;
  }
  bool is_fec = s->info.rx_fec_pt && hdr.pt == s->info.rx_fec_pt;
  if (is_fec && s->fec_own_ssrc) {
    // Its own sequence: neither loss detection nor the jitter buffer of the media see it.
    if (s->fec_receiving && plen) {
      fec_rx_packet(s->fec.get(), pkt, hdr.header_len + plen);
      // Called before the lock below, because each recovered packet enters vid_stream_on_rx_rtp
      // again, which takes rtcp_mutex itself.
      recover_fec(s);
    }
    std::lock_guard<std::mutex> l(s->rtcp_mutex);
    if (!s->rtcp_fec.peer_ssrc) s->rtcp_fec.peer_ssrc = hdr.ssrc;
    rtcp_rx_rtp(&s->rtcp_fec, seq, hdr.ts, unsigned(plen), plen == 0);
    return;
  }
  // A changed SSRC is followed, not refused, and the reports then name the new one. RTX and FEC
  // packets are left out because they may travel on an SSRC of their own.
  if (source != 2 && !is_fec && hdr.ssrc != s->peer_ssrc) {
    if (s->peer_ssrc) PJ_LOG(4, (s->name, "Changed RTP peer SSRC %d (previously %d)", int(hdr.ssrc), int(s->peer_ssrc)));
    s->peer_ssrc = hdr.ssrc;
    std::lock_guard<std::mutex> l(s->rtcp_mutex);
    s->rtcp.peer_ssrc = hdr.ssrc;
  }
  pjmedia_rtp_status st;
  bool missing = false;
  {
    // The loss keepers are read by the encoder thread's RTCP builder.
    std::lock_guard<std::mutex> l(s->rtcp_mutex);
    // A retransmission is seen with its original number and its own payload type.
    pjmedia_rtp_hdr seen = hdr;
    seen.seq = seq;
    seen.pt = wire_pt;
    pjmedia_rtp_session_update2(&s->dec_rtp, seen, &st, true, source == 2);
    // Asked under the same lock as the update, so the answer includes the gap this packet may have
    // opened.
    missing = (s->nack_rtx || s->new_nack) && nack_due(s);
  }
  if (st.bad || st.dup || st.outorder || st.restart)
    PJ_LOG(5, (s->name, "RTP status: badpt=%d, badssrc=%d, dup=%d, outorder=%d, probation=%d, restart=%d",
               int(st.badpt), int(st.badssrc), int(st.dup), int(st.outorder), int(st.probation), int(st.restart)));
  // The encoder thread sends the NACK, so it is woken now and does not sleep out its 500 ms. A
  // receive-only stream sends from the end of this function instead.
  if (missing && s->info.dir != PJMEDIA_DIR_DECODING) s->frame_ready.signal();
  // A packet out of order is not discarded, as it may fill a gap in the jitter buffer.
  bool discard = st.bad || st.dup || plen == 0;
  if (!discard) {
    if (!is_fec && s->ext_bwe) pjmedia_endpt_call_rtp_callback(s->endpt, int(s->info.media_kind), data, size_t(size), source);
    if (s->fec_receiving) {
      // The FEC context covers one frame at a time, so a media packet with another timestamp
      // starts it afresh.
      if (!is_fec && hdr.ts != s->last_fec_media_ts) {
        s->last_fec_media_ts = hdr.ts;
        fec_rx_reset(s->fec.get());
      }
      // Media packets go in as well: rebuilding a lost one needs those that did arrive.
      fec_rx_packet(s->fec.get(), pkt, hdr.header_len + plen);
      if (is_fec) {
        // Before jb_mutex is taken, since the recovered packets come back through this function
        // and need that lock to reach the jitter buffer.
        recover_fec(s);
        std::lock_guard<std::mutex> l(s->jb_mutex);
        bool dropped = false;
        // The FEC packet used a number of the media sequence. An empty entry in its place keeps
        // the jitter buffer from reporting that number as missing.
        pjmedia_jbuf_put_frame3(s->jb.get(), nullptr, 0, 0, seq, hdr.ts, &dropped);
        return;
      }
    }
    std::lock_guard<std::mutex> l(s->jb_mutex);
    if (s->param.reliable_channel && (hdr.ts != s->last_rx_ts || hdr.m)) decode_on_arrival(s);
    s->last_rx_ts = hdr.ts;
    // After a restart the buffered sequence numbers no longer fit the stream, so the buffer is
    // emptied; this packet is not stored either.
    if (st.restart) {
      PJ_LOG(4, (s->name, "Jitter buffer reset"));
      pjmedia_jbuf_reset(s->jb.get());
    } else {
      PJ_LOG(6, (s->name, "JBUF: Pushing seq=%u ts=%u into jitter buffer", unsigned(seq), hdr.ts));
      bool dropped = false;
      pjmedia_jbuf_put_frame3(s->jb.get(), payload, plen, hdr.m ? kJbMarker : 0, seq, hdr.ts, &dropped);
    }
  }
  {
    // A retransmission counts in the RTX session under its own number, with the two bytes of the
    // original number added back to its length. A packet rebuilt by FEC counts as received in the
    // media session.
    std::lock_guard<std::mutex> l(s->rtcp_mutex);
    tmmbr_repeat(s);
    if (source == 2)
      rtcp_rx_rtp(&s->rtcp_rtx, rtx_seq, hdr.ts, unsigned(plen + 2), discard);
    else if (!is_fec)
      rtcp_rx_rtp(&s->rtcp, seq, hdr.ts, unsigned(plen), discard);
  }
  // Once ten packets were counted a first report goes out without waiting for the interval, so
  // that the peer learns early how its stream arrives. If sending fails, the next packet tries
  // again.
  if (s->tp && !s->initial_rtcp_sent && s->rtcp.received >= 10) {
    if (vid_stream_send_rtcp(s, !s->info.system_ext, false) == PJ_SUCCESS)
      s->initial_rtcp_sent = true;
    else
      PJ_LOG(4, (s->name, "Error sending initial RTCP RR"));
  }
  // A receive-only stream's reports and feedback run on its received packets' clock.
  if (!discard && s->info.dir == PJMEDIA_DIR_DECODING) check_tx_rtcp(s, hdr.ts);
}

void vid_stream_on_rx_rtcp(pjmedia_vid_stream* s, const void* pkt, long size) {
  if (size < 0) {
    PJ_LOG(4, (s->name, "RTCP recv() error"));
    return;
  }
  bool nack_arrived = false;
  {
    std::lock_guard<std::mutex> l(s->rtcp_mutex);
    // Kept to tell afterwards what this packet brought: the parser only raises the counters.
    const uint32_t rr_before = s->rtcp.stat.rr_count;
    const uint32_t xr_rtt_before = s->rtcp.stat.xr_rtt_count;
    on_rx_rtcp_packet(&s->rtcp, pkt, size_t(size));
    // The repair sessions report on the same peer: their reports carry its last SR too.
    if (s->info.rtx_pt || s->info.rem_rtx_pt) {
      s->rtcp_rtx.rx_lsr = s->rtcp.rx_lsr;
      s->rtcp_rtx.rx_lsr_time_us = s->rtcp.rx_lsr_time_us;
    }
    if (s->fec_own_ssrc) {
      s->rtcp_fec.rx_lsr = s->rtcp.rx_lsr;
      s->rtcp_fec.rx_lsr_time_us = s->rtcp.rx_lsr_time_us;
    }
    // The session's flags are turned into requests for the encoder thread and cleared, so each
    // message is acted on once. A PLI is passed on as such, and other keyframe requests force a
    // keyframe.
    if (s->rtcp.keyframe_requested) {
      if (s->rtcp.keyframe_by_pli)
        s->want_pli = 1;
      else
        s->want_keyframe = 1;
      s->rtcp.keyframe_requested = s->rtcp.keyframe_by_pli = 0;
    }
    if (s->rtcp.rpsi_received) {
      s->rpsi_picture_id = s->rtcp.rpsi_picture_id;
      s->want_rpsi = 1;
      s->rtcp.rpsi_received = 0;
    }
    if (s->rtcp.sli_received) {
      s->sli_first = s->rtcp.sli_first;
      s->sli_number = s->rtcp.sli_number;
      s->sli_picture_id = s->rtcp.sli_picture_id;
      s->want_sli = 1;
      s->rtcp.sli_received = 0;
    }
    if (s->rtcp.tmmbr_received) {
      s->rtcp.tmmbr_received = 0;
      uint32_t rate = s->rtcp.tmmbr_bitrate;
      s->tmmbn_overhead = s->rtcp.tmmbr_overhead;
      // Without ext_bwe the peer's limit is applied at once, under the stream's own maximum:
      // 2000000 asked for with a maximum of 1500000 gives 1500000, and the TMMBN returns that
      // figure. With it the target is left alone; the rate is published and confirmed as it was
      // asked for.
      if (!s->ext_bwe) {
        uint32_t capped = s->max_bitrate ? std::min(rate, s->max_bitrate.load()) : rate;
        s->target_bitrate = capped;
        s->tmmbn_bitrate = capped;
        s->want_bitrate = 1;
      } else {
        s->tmmbn_bitrate = rate;
        publish(s, PJMEDIA_EVENT_MBRR, {int64_t(s->peer_ssrc), int64_t(rate)});
      }
      s->send_tmmbn = 1;
    }
    if (s->info.media_kind == 2 && s->rtcp.rdc_input_received) {
      s->rtcp.rdc_input_received = 0;
      pjmedia_event ev;
      pjmedia_event_init(&ev, PJMEDIA_EVENT_RDCI, 0, s);
      ev.values[0] = 1;
      // The subscriber gets the queue itself, not the input. This runs with rtcp_mutex held, but
      // vid_stream_drain_rdc_input takes only the queue's own lock and can be used from a handler.
      ev.data = s->rdc_rx.get();
      pjmedia_event_publish(nullptr, s, &ev, PJMEDIA_EVENT_PUBLISH_DEFAULT);
    }
    if (s->info.media_kind == 1 && s->rtx && s->rtcp.nack_received) {
      s->rtcp.nack_received = 0;
      // Taken inside rtcp_mutex, which fixes the order of the two locks. The list is only handed
      // over here; the packets are sent by the encoder thread, which is woken below.
      rtx_lock(s->rtx.get());
      rtx_rx_nack_list_move(s->rtx.get(), &s->rtcp.rx_nack_list);
      nack_arrived = s->rtx->pending.count > 0;
      rtx_unlock(s->rtx.get());
    }
    int64_t now = s->clock.load()();
    // A new report block, else a new round trip from an extended report (which carries no loss).
    const bool new_block = s->rtcp.stat.rr_count != rr_before;
    const bool new_xr_rtt = s->rtcp.stat.xr_rtt_count != xr_rtt_before;
    // At most one event a second, however often the peer reports.
    if ((new_block || new_xr_rtt) && now - s->last_rtcp_event_ms >= 1000) {
      s->last_rtcp_event_ms = now;
      const uint32_t loss = new_block ? s->rtcp.stat.tx.loss : 0, count = new_block ? s->rtcp.stat.tx.pkt : 0;
      PJ_LOG(5, (s->name, "Publishing RTCP RX STATS event - rtt_ms: %d, out_cum_loss: %u, out_pkt_count %u",
                 int(s->rtcp.stat.rtt_us / 1000), loss, count));
      publish(s, PJMEDIA_EVENT_RTCP_RX_STATS, {int64_t(s->rtcp.stat.rtt_us / 1000), int64_t(loss), int64_t(count)});
    }
  }
  if (nack_arrived && s->info.dir != PJMEDIA_DIR_DECODING) s->frame_ready.signal();
}

// ---- lifecycle ----------------------------------------------------------------------------

pj_status_t pjmedia_vid_stream_create(pjmedia_endpt* endpt, const pjmedia_vid_stream_info* info,
                                      pjmedia_transport* tp, void* user_data, pjmedia_vid_stream** out) {
  (void)user_data;
  if (!endpt || !info || !out) return PJ_EINVAL;
  pjmedia_vid_codec_mgr* mgr = endpt->vid_codec_mgr ? endpt->vid_codec_mgr : pjmedia_vid_codec_mgr_instance();
  if (!mgr) return PJMEDIA_CODEC_EFAILED;
  auto s = std::make_unique<pjmedia_vid_stream>();
  std::snprintf(s->name, sizeof(s->name), "vstrm%p", static_cast<void*>(s.get()));
  std::snprintf(s->rtx_name, sizeof(s->rtx_name), "RTX%p", static_cast<void*>(s.get()));
  std::snprintf(s->fec_name, sizeof(s->fec_name), "FEC%p", static_cast<void*>(s.get()));
  s->info = *info;
  s->info.rtx_ssrc = pjmedia_endpt_get_rtx_ssrc(endpt);
  s->info.fec_ssrc = pjmedia_endpt_get_fec_ssrc(endpt);
  s->endpt = endpt;
  s->new_nack = endpt->settings[PJMEDIA_ENDPT_SETTING_NEW_NACK] != 0;
  // FEC gets an SSRC of its own only when both settings, the local and the remote one, are on;
  // otherwise it shares the media's SSRC and sequence.
  s->fec_own_ssrc = endpt->settings[PJMEDIA_ENDPT_SETTING_FEC_UNIQUE_SSRC] != 0 &&
                    endpt->settings[PJMEDIA_ENDPT_SETTING_REMOTE_FEC_UNIQUE_SSRC] != 0;
  s->ext_bwe = endpt->settings[PJMEDIA_ENDPT_SETTING_EXT_BWE] != 0;
  if (s->new_nack) PJ_LOG(4, (s->name, "Enabled new nack logic for RTP: %d", 1));
  s->mgr = mgr;
  s->tp = tp;
  if (info->codec_param)
    s->param = *info->codec_param;
  else if (pj_status_t st = mgr->get_default_param(&info->codec_info, &s->param); st != PJ_SUCCESS)
    return st;
  s->param.dir = info->dir;
  unsigned mtu = s->param.enc_mtu ? s->param.enc_mtu : 1500;
  // 80 bytes of the MTU are kept back, and 18 more when FEC is sent: 1500 becomes 1420, or 1402
  // with FEC. A value too small for this is left as it is, so the unsigned subtraction cannot
  // wrap.
  mtu = mtu > 80 ? mtu - 80 : mtu;
  if ((info->dir & PJMEDIA_DIR_ENCODING) && info->tx_fec_pt) mtu = mtu > 18 ? mtu - 18 : mtu;
  s->param.enc_mtu = std::min(mtu, 1500u);
  s->param.stream_mode = info->media_kind;
  // Besides telling the codec, this turns pacing off in the send loop and makes the receive path
  // decode as packets arrive.
  if (over_tcp_relay(tp)) s->param.reliable_channel = 1;
  if (pj_status_t st = mgr->alloc_codec(&info->codec_info, &s->codec); st != PJ_SUCCESS) return st;
  if (s->codec->op->init) s->codec->op->init(s->codec);
  if (pj_status_t st = s->codec->op->open(s->codec, &s->param); st != PJ_SUCCESS) {
    // Deleting the stream object does not release the codec, so it goes back to its factory here.
    mgr->dealloc_codec(s->codec);
    return st;
  }
  pjmedia_event_subscribe(nullptr, codec_event_cb, s.get(), s->codec);
  s->clock_rate = info->codec_info.clock_rate ? info->codec_info.clock_rate : 90000;
  const pjmedia_ratio fps = s->param.enc_fmt.det.vid.fps;
  if (fps.num) s->frame_interval_us = uint32_t(uint64_t(fps.denum) * 1000000 / fps.num);
  if (fps.num && fps.denum) s->param.dec_fmt.det.vid.fps = one_and_a_half(fps);
  if (info->dir & PJMEDIA_DIR_DECODING) log_format(s.get(), PJMEDIA_DIR_DECODING, nullptr, s->param.dec_fmt);
  if (info->dir & PJMEDIA_DIR_ENCODING) log_format(s.get(), PJMEDIA_DIR_ENCODING, nullptr, s->param.enc_fmt);
  const pjmedia_video_format_detail& enc = s->param.enc_fmt.det.vid;
  s->info.rc_bandwidth = vid_stream_rc_bandwidth(info->rc_method, info->rc_bandwidth, enc.max_bps, enc.avg_bps);
  s->rc_method = info->rc_method;
  s->max_bitrate = s->info.rc_bandwidth;
  std::random_device rd;
  // Between 1500 and 2499 ms, chosen at random so that streams created together do not report in
  // step. At 90000 Hz this is 135000 to 224910 ticks.
  s->rtcp_interval = (1500 + rd() % 1000) * (s->clock_rate / 1000);

  // Bit 0 of cont_mask continues the sequence numbers of an earlier stream, and bit 1 its
  // timestamps when the first frame is sent. Without bit 0 the sequence starts at a random number,
  // as RTP advises.
  pjmedia_rtp_session_init(&s->enc_rtp, uint8_t(info->tx_pt), info->ssrc,
                           (info->cont_mask & 1) ? info->cont_seq : uint16_t(rd()), 0);
  // Loss tracking starts with the first packet; whether NACKs go out is the NACK/RTX switch's.
  s->dec_rtp.out_pt = uint8_t(info->rx_pt);
  s->dec_rtp.fec_pt = info->rx_fec_pt;
  s->dec_rtp.rtx_pt = info->rtx_pt;
  s->nack_rtx = info->rtx_pt != 0;
  if (s->new_nack) {
    s->dec_rtp.seq_ctrl.nack_builder_enabled = true;
    s->dec_rtp.seq_ctrl.nack_q.clock = s->clock;
    nack_info_init_nack_info_q(&s->dec_rtp.seq_ctrl.nack_q);
    nack_info_set_num_nack_retransmits(&s->dec_rtp.seq_ctrl.nack_q, info->nack_retransmits);
  }

  unsigned frame_ms = fps.num ? 1000 * fps.denum / fps.num : 33;
  // 30/1 gives frames of 33 ms. A rate above 1000 frames a second would round down to 0, hence the
  // lower limit of 1.
  if (pj_status_t st = pjmedia_jbuf_create(s->name, 1520, frame_ms ? frame_ms : 1, 2000, &s->jb); st != PJ_SUCCESS)
    return st;
  // The jitter buffer neither discards packets by itself nor adds a delay. Which packets are old
  // enough and which are too late is decided in decode_frame.
  pjmedia_jbuf_set_discard(s->jb.get(), pjmedia_jb_discard_algo::none);
  pjmedia_jbuf_set_fixed(s->jb.get(), 0);
  s->frm_array.resize(64);

  pjmedia_rtcp_session_setting rs;
  rs.name = s->name;
  rs.clock_rate = s->clock_rate;
  rs.ssrc = info->ssrc;
  rtcp_session_init(&s->rtcp, rs);
  s->rtcp.nack_builder_enabled = s->new_nack;
  if (s->new_nack) PJ_LOG(4, (s->name, "Enabled new nack logic for rtcp: %d", 1));
  if (endpt->settings[PJMEDIA_ENDPT_SETTING_RTCP_XR]) {
    PJ_LOG(4, (s->name, "Enabled RTCP XR reports: %d", 1));
    rtcp_session_enable_xr(&s->rtcp, true);
    s->xr_on = true;
    s->xr_interval = 5000 * (s->clock_rate / 1000);
  }
  // The settings are used again for the two repair sessions, which differ from the media session
  // only in name and SSRC.
  rs.name = s->rtx_name;
  rs.ssrc = s->info.rtx_ssrc;
  rtcp_session_init(&s->rtcp_rtx, rs);
  rs.name = s->fec_name;
  rs.ssrc = s->info.fec_ssrc;
  rtcp_session_init(&s->rtcp_fec, rs);

  s->jb_min_delay_ms = info->jb_min_delay ? 120 : 0;
  if (info->jb_min_delay) PJ_LOG(4, (s->name, "Jitter buffer min delay (jb_min_delay_ms) set to : %d", 120));
  rtx_stream_info ri;
  ri.rtx_ssrc = s->info.rtx_ssrc;
  ri.orig_pt = uint8_t(info->tx_pt);
  // Retransmissions are sent with the payload type that the peer gave for them, or with the local
  // one when it gave none.
  ri.rtx_pt = info->rem_rtx_pt ? info->rem_rtx_pt : info->rtx_pt;
  s->rtx = rtx_init(ri, s->rtx_name, rtx_send);
  if (!s->rtx) {
    PJ_LOG(4, (s->name, "stream->rtx == NULL - after rtx_init"));
    return PJ_ENOMEM;
  }
  if (info->tx_fec_pt || info->rx_fec_pt) {
    if (s->fec_own_ssrc) PJ_LOG(4, (s->name, "Enabled FEC on a different SSRC: %d", 1));
    s->fec = fec_encoder_create(info->rx_fec_pt, info->tx_fec_pt, s->info.fec_ssrc, s->fec_own_ssrc);
    // A context that could not be made is not an error: the stream then runs without FEC.
    if (s->fec) {
      fec_set_media_pt(s->fec.get(), uint8_t(info->tx_pt));
      s->fec_enabled = s->fec_receiving = true;
      s->fec_sending = info->tx_fec_pt != 0;
    }
  }
  if (info->media_kind == 2) {
    s->rdc_tx = rdc_input_queue_create(kRdcRing);
    s->rdc_rx = rdc_input_queue_create(kRdcRing);
    // The session stores received input straight into this queue, which therefore has to live as
    // long as the session does.
    s->rtcp.rdc_input_queue = s->rdc_rx.get();
  }
  s->queue.mutex = &s->queue_mutex;
  frame_queue_init(&s->queue, 1);
  auto* raw = s.release();
  // From here on packets may arrive while this function still runs. The decoder side starts
  // paused, so they are only counted for the reports.
  if (tp) tp->attach(raw, rtp_cb, rtcp_cb);
  if (!info->system_ext) vid_stream_send_rtcp(raw, true, false);
  // Started last, because the thread uses the codec, the queue, the RTX store and the sessions set
  // up above.
  raw->encoder = std::thread(encoder_thread, raw);
  PJ_LOG(5, (raw->name, "Video stream %s created", raw->name));
  *out = raw;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_stop_sending(pjmedia_vid_stream* s) {
  if (!s) return PJ_EINVAL;
  // Set before the signal, so that the woken thread sees it. It is not cleared again: after this
  // call the stream encodes nothing more, though it can still receive.
  s->quit = true;
  s->frame_ready.signal();
  if (s->encoder.joinable()) s->encoder.join();
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_destroy(pjmedia_vid_stream* s) {
  if (!s) return PJ_EINVAL;
  // The BYE needs the transport, so it is sent before the detach. The encoder thread is joined
  // after that, and only then is the codec closed, which that thread uses.
  if (!s->info.system_ext) vid_stream_send_rtcp(s, true, true);
  if (s->tp) s->tp->detach();
  pjmedia_vid_stream_stop_sending(s);
  if (s->yuv_file) std::fclose(s->yuv_file);
  frame_queue_clear(&s->queue);
  {
    // A decode under way on the renderer's thread ends before the codec goes.
    std::lock_guard<std::mutex> l(s->jb_mutex);
    pjmedia_event_unsubscribe(nullptr, codec_event_cb, s, s->codec);
    s->codec->op->close(s->codec);
  }
  s->mgr->dealloc_codec(s->codec);
  if (s->new_nack) nack_info_deinit_nack_info_q(&s->dec_rtp.seq_ctrl.nack_q);
  if (s->rtx) rtx_destroy(s->rtx.get());
  if (s->fec) fec_destroy(s->fec.get());
  rdc_input_queue_destroy(s->rdc_tx.get());
  rdc_input_queue_destroy(s->rdc_rx.get());
  delete s;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_start(pjmedia_vid_stream* s) {
  if (!s) return PJ_EINVAL;
  // A side the direction leaves out stays paused.
  const bool enc = (s->info.dir & PJMEDIA_DIR_ENCODING) != 0, dec = (s->info.dir & PJMEDIA_DIR_DECODING) != 0;
  // The encoder thread has been running since creation; starting only lifts the pause.
  if (enc) s->enc_paused = false;
  if (dec) s->dec_paused = false;
  PJ_LOG(4, (s->name, enc ? "Encoder stream started" : "Encoder stream paused"));
  PJ_LOG(4, (s->name, dec ? "Decoder stream started" : "Decoder stream paused"));
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_pause(pjmedia_vid_stream* s, unsigned dir) {
  if (!s) return PJ_EINVAL;
  if (dir & PJMEDIA_DIR_ENCODING) {
    s->enc_paused = true;
    PJ_LOG(4, (s->name, "Encoder stream paused"));
  }
  if (dir & PJMEDIA_DIR_DECODING) {
    // Waits for a decode under way, which reads from the jitter buffer. The buffer is emptied so
    // that the packets from before the pause are not shown after it.
    std::lock_guard<std::mutex> l(s->jb_mutex);
    s->dec_paused = true;
    pjmedia_jbuf_reset(s->jb.get());
    PJ_LOG(4, (s->name, "Decoder stream paused"));
  }
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_resume(pjmedia_vid_stream* s, unsigned dir) {
  if (!s) return PJ_EINVAL;
  if ((dir & PJMEDIA_DIR_ENCODING) && (s->info.dir & PJMEDIA_DIR_ENCODING)) {
    s->enc_paused = false;
    // The encoder is asked to restart with the first frame after the pause.
    s->want_restart = 1;
    PJ_LOG(4, (s->name, "Encoder stream resumed"));
  }
  if ((dir & PJMEDIA_DIR_DECODING) && (s->info.dir & PJMEDIA_DIR_DECODING)) {
    s->dec_paused = false;
    PJ_LOG(4, (s->name, "Decoder stream resumed"));
  }
  return PJ_SUCCESS;
}

bool pjmedia_vid_stream_is_running(pjmedia_vid_stream* s, unsigned dir) {
  if (!s) return false;
  // When dir names both directions, both must be running. A direction that the stream was not
  // created with counts as not running.
  if ((dir & PJMEDIA_DIR_ENCODING) && (!(s->info.dir & PJMEDIA_DIR_ENCODING) || s->enc_paused)) return false;
  if ((dir & PJMEDIA_DIR_DECODING) && (!(s->info.dir & PJMEDIA_DIR_DECODING) || s->dec_paused)) return false;
  return true;
}

pj_status_t pjmedia_vid_stream_put_frame(pjmedia_vid_stream* s, const pjmedia_frame* frame) {
  if (!s || !frame) return PJ_EINVAL;
  if (vid_stream_skips_repeated_frames(s->info.codec_info.fmt_id) && s->queued_any &&
      frame->timestamp == s->last_queued_ts) {
    PJ_LOG(5, (s->name, "Clock thread skipping duplicate frame."));
    return PJ_SUCCESS;
  }
  s->queued_any = true;
  s->last_queued_ts = frame->timestamp;
  frame_queue_push_back(&s->queue, frame);
  s->frame_ready.signal();
  PJ_LOG(6, (s->name, "REFCOUNT: Clock thread pushing frame with ts=%llu obj=0x%X into stream queue",
             static_cast<unsigned long long>(frame->timestamp), unsigned(uintptr_t(frame->image))));
  return PJ_SUCCESS;
}

namespace {

// The codec's new picture format becomes the stream's and its port's for that direction.
void apply_format_change(pjmedia_vid_stream* s, pjmedia_event* ev) {
  const unsigned dir = unsigned(ev->values[0]);
  std::lock_guard<std::mutex> l(s->size_mutex);
  // A reference into the event, so the format filled in here is also the one that the subscribers
  // receive.
  pjmedia_format& f = ev->new_fmt;
  // An event may carry only the direction and the size, in values[0] to values[2]; the pixel
  // format and the rate are then taken from the current format.
  if (f.id == 0) {
    const pjmedia_format& old = dir == PJMEDIA_DIR_ENCODING ? s->param.enc_fmt : s->param.dec_fmt;
    pjmedia_format_init_video(&f, old.id, unsigned(ev->values[1]), unsigned(ev->values[2]), old.det.vid.fps.num,
                              old.det.vid.fps.denum);
  }
  if (dir == PJMEDIA_DIR_ENCODING) {
    s->param.enc_fmt = f;
    s->enc_port.format = f;
  } else {
    f.det.vid.fps = one_and_a_half(f.det.vid.fps);
    s->param.dec_fmt = f;
    s->dec_port.format = f;
  }
  log_format(s, dir, "changed", f);
}

}  // namespace

pj_status_t pjmedia_vid_stream_get_frame(pjmedia_vid_stream* s, pjmedia_frame* frame) {
  if (!s || !frame) return PJ_EINVAL;
  if (s->dec_paused) return PJ_EINVALIDOP;
  pjmedia_event pending[std::size(s->kHeldEvents)];
  unsigned npending = 0;
  {
    // The events are copied out and published after this lock is released and before jb_mutex is
    // taken. A handler can thus use the stream, and the renderer learns of a new format before it
    // is given a frame in it.
    std::lock_guard<std::mutex> l(s->event_mutex);
    for (size_t i = 0; i < std::size(s->kHeldEvents); ++i)
      if (s->ev_pending[i]) {
        pending[npending++] = s->ev_held[i];
        s->ev_pending[i] = false;
      }
  }
  for (unsigned i = 0; i < npending; ++i) {
    // Applied before it is published, so a handler that looks at the port finds the new format
    // there.
    if (pending[i].type == PJMEDIA_EVENT_FMT_CHANGED) apply_format_change(s, &pending[i]);
    pending[i].epub = s;
    pjmedia_event_publish(nullptr, s, &pending[i], PJMEDIA_EVENT_PUBLISH_DEFAULT);
  }
  std::lock_guard<std::mutex> l(s->jb_mutex);
  frame->size = std::min(frame->size, VID_STREAM_FRAME_BUF);
  // A frame decoded on arrival goes out before anything is read from the jitter buffer, where the
  // later ones wait.
  if (s->pending_frame.size) return take_pending_frame(s, frame);
  return decode_frame(s, frame);
}

pj_status_t pjmedia_vid_stream_set_yuv_capture(pjmedia_vid_stream* s, bool on, const char* prefix) {
  if (!s) return PJ_EINVAL;
  if (!(s->info.dir & PJMEDIA_DIR_DECODING) || s->dec_paused) return PJ_EINVALIDOP;
  std::lock_guard<std::mutex> y(s->yuv_mutex);
  if (!on) {
    if (s->yuv_file) std::fclose(s->yuv_file);
    s->yuv_file = nullptr;
    return PJ_SUCCESS;
  }
  if (s->yuv_file) return PJ_SUCCESS;
  char path[1024];
  // The name ends in the time in seconds, in hex. A capture started again within the same second
  // and with the same prefix writes over the earlier file.
  std::snprintf(path, sizeof path, "%sdecoded%x.yuv", prefix ? prefix : "", unsigned(std::time(nullptr)));
  s->yuv_file = std::fopen(path, "wb");
  // Not passed on as an error: decoding goes on, and decode_frame writes nothing while there is no
  // file.
  if (!s->yuv_file) PJ_LOG(3, (s->name, "Could not create the yuv capture file"));
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_get_port(pjmedia_vid_stream* s, unsigned dir, pjmedia_port** out) {
  if (!s || !out || (dir != PJMEDIA_DIR_ENCODING && dir != PJMEDIA_DIR_DECODING)) return PJ_EINVAL;
  if (!(s->info.dir & dir)) return PJ_EINVALIDOP;
  // The port is part of the stream, so the pointer is valid only as long as the stream, and a
  // second call fills in the same port again.
  pjmedia_port& port = dir == PJMEDIA_DIR_ENCODING ? s->enc_port : s->dec_port;
  {
    // Taken only to copy the format, which a size request or a format event may be changing on
    // another thread.
    std::lock_guard<std::mutex> l(s->size_mutex);
    port.format = dir == PJMEDIA_DIR_ENCODING ? s->param.enc_fmt : s->param.dec_fmt;
  }
  port.epub = s;
  port.user_data = s;
  port.put_frame = [](pjmedia_port* p, pjmedia_frame* f) {
    return pjmedia_vid_stream_put_frame(static_cast<pjmedia_vid_stream*>(p->user_data), f);
  };
  port.get_frame = [](pjmedia_port* p, pjmedia_frame* f) {
    return pjmedia_vid_stream_get_frame(static_cast<pjmedia_vid_stream*>(p->user_data), f);
  };
  *out = &port;
  return PJ_SUCCESS;
}

// ---- setters ------------------------------------------------------------------------------

namespace {
// The gate for most setters: a request for a direction that is paused or not part of the stream is
// refused, not kept for later.
pj_status_t need(pjmedia_vid_stream* s, unsigned dir) {
  if (!s) return PJ_EINVAL;
  return pjmedia_vid_stream_is_running(s, dir) ? PJ_SUCCESS : PJ_EINVALIDOP;
}
}  // namespace

pj_status_t pjmedia_vid_stream_force_keyframe(pjmedia_vid_stream* s) {
  if (pj_status_t st = need(s, PJMEDIA_DIR_ENCODING)) return st;
  s->want_keyframe = 1;
  // A keyframe also answers what a waiting PLI asked for, so that request is withdrawn.
  s->want_pli = 0;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_set_bitrate(pjmedia_vid_stream* s, uint32_t bitrate) {
  if (pj_status_t st = need(s, PJMEDIA_DIR_ENCODING)) return st;
  // With a maximum of 1500000, a request for 2000000 becomes 1500000; a maximum of 0 sets no
  // limit.
  uint32_t target = s->max_bitrate ? std::min(bitrate, s->max_bitrate.load()) : bitrate;
  s->target_bitrate = target;
  s->want_bitrate = 1;
  s->tmmbn_bitrate = target;
  // The peer is told the rate in force as well, with the overhead from the last TMMBN.
  s->send_tmmbn = 1;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_set_rc_bandwidth(pjmedia_vid_stream* s, unsigned method, uint32_t bandwidth) {
  if (pj_status_t st = need(s, PJMEDIA_DIR_ENCODING)) return st;
  PJ_LOG(3, (s->name, "RC bandwidth for stream: %d", int(bandwidth)));
  s->rc_method = method;
  // Limits later calls to set_bitrate and the blocking rate control but leaves the current target
  // alone. Unlike at creation, 0 is not replaced by the encoder's maximum here: it lifts the
  // limit.
  s->max_bitrate = bandwidth;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_send_fir(pjmedia_vid_stream* s) {
  if (pj_status_t st = need(s, PJMEDIA_DIR_DECODING)) return st;
  // Only marked here: it goes out with the next compound, which feedback makes due 75 ms after the
  // last one. The other feedback requests below wait in the same way.
  s->send_fir = 1;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_send_pli(pjmedia_vid_stream* s) {
  if (pj_status_t st = need(s, PJMEDIA_DIR_DECODING)) return st;
  s->send_pli = 1;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_send_tmmbr(pjmedia_vid_stream* s, uint32_t bitrate, unsigned overhead) {
  if (pj_status_t st = need(s, PJMEDIA_DIR_DECODING)) return st;
  s->tmmbr_bitrate = bitrate;
  s->tmmbr_overhead = overhead;
  s->send_tmmbr = 1;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_set_temporal_layers(pjmedia_vid_stream* s, unsigned layers) {
  if (pj_status_t st = need(s, PJMEDIA_DIR_ENCODING)) return st;
  s->layers = layers;
  s->want_layers = 1;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_set_rdc_state(pjmedia_vid_stream* s, unsigned state) {
  if (pj_status_t st = need(s, PJMEDIA_DIR_ENCODING)) return st;
  s->rdc_state = state;
  s->want_rdc = 1;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_send_rpsi(pjmedia_vid_stream* s, uint32_t picture_id) {
  if (pj_status_t st = need(s, PJMEDIA_DIR_DECODING)) return st;
  s->send_rpsi_id = picture_id;
  s->send_rpsi = 1;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_send_sli(pjmedia_vid_stream* s, unsigned first, unsigned number, unsigned picture_id) {
  if (pj_status_t st = need(s, PJMEDIA_DIR_DECODING)) return st;
  s->send_sli_first = first;
  s->send_sli_number = number;
  s->send_sli_id = picture_id;
  s->send_sli = 1;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_send_tmmbn(pjmedia_vid_stream* s, uint32_t bitrate, unsigned overhead) {
  if (pj_status_t st = need(s, PJMEDIA_DIR_DECODING)) return st;
  s->tmmbn_bitrate = bitrate;
  s->tmmbn_overhead = overhead;
  s->send_tmmbn = 1;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_set_size(pjmedia_vid_stream* s, unsigned width, unsigned height, unsigned third) {
  if (!s) return PJ_EINVAL;
  std::lock_guard<std::mutex> l(s->size_mutex);
  // The stream's own format changes at once, so a port fetched from now on shows the new size; the
  // encoder learns it with the next frame. This works on a paused stream too.
  s->param.enc_fmt.det.vid.size = {width, height};
  s->size_w = width, s->size_h = height, s->size_third = third;
  s->want_size = true;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_set_encoder_value(pjmedia_vid_stream* s, uint32_t value) {
  if (!s) return PJ_EINVAL;
  s->enc_value = value;
  s->want_value = 1;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_set_rtx_delay(pjmedia_vid_stream* s, unsigned ms) {
  if (!s) return PJ_EINVAL;
  // decode_frame reads the delay under this lock, so one scan of the buffer uses one value
  // throughout.
  std::lock_guard<std::mutex> l(s->jb_mutex);
  PJ_LOG(4, (s->name, "Adjusting JB delay from %u ms to %u ms for RTX stream=%X", s->jb_min_delay_ms, ms,
             unsigned(uintptr_t(s))));
  s->jb_min_delay_ms = ms;
  return PJ_SUCCESS;
}

int pjmedia_vid_stream_set_rtx_num_nack_retransmits(pjmedia_vid_stream* s, unsigned count) {
  if (!s) return PJ_EINVAL;
  // Without the new NACK logic the count is kept for the stream's record; its NACK list asks
  // for each loss once.
  if (!(s->info.dir & PJMEDIA_DIR_DECODING) ||
      (s->new_nack && nack_info_set_num_nack_retransmits(&s->dec_rtp.seq_ctrl.nack_q, count) != 0)) {
    PJ_LOG(4, (s->name, "Failed to set number of nack retransmits in %s", "pjmedia_vid_stream_set_rtx_num_nack_retransmits"));
    return 1;
  }
  // Recorded only after the NACK queue has accepted it, so the stream's information shows the
  // count in force.
  s->info.nack_retransmits = count;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_get_info(const pjmedia_vid_stream* s, pjmedia_vid_stream_info* out) {
  if (!s || !out) return PJ_EINVAL;
  *out = s->info;
  return PJ_SUCCESS;
}

void vid_stream_set_clock(pjmedia_vid_stream* s, pjmedia_clock_ms_fn clock) {
  if (!s) return;
  std::lock_guard<std::mutex> l(s->rtcp_mutex);
  s->clock = clock ? clock : steady_ms;
  // The NACK queue holds a clock of its own, which has to change together with the stream's.
  // Otherwise its ages would mix two time bases.
  if (s->new_nack) nack_info_set_clock(&s->dec_rtp.seq_ctrl.nack_q, s->clock);
}

pj_status_t pjmedia_vid_stream_set_outbound_loss_rate(pjmedia_vid_stream* s, float loss) {
  if (!s) return PJ_EINVAL;
  PJ_LOG(6, (s->name, "Adjusting loss rate from %f to %f stream=%X", double(s->loss_rate.load()), double(loss),
             unsigned(uintptr_t(s))));
  s->loss_rate = loss;
  // The target is unchanged, but the rate given to the encoder depends on the loss, so it has to
  // be worked out again with the next frame.
  s->want_bitrate = 1;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_enable_rtx(pjmedia_vid_stream* s, bool enable) {
  if (!s) return PJ_EINVAL;
  if (s->nack_rtx != enable)
    PJ_LOG(4, (s->name, "NACK support %s for RTX stream=%X", enable ? "enabled" : "disabled", unsigned(uintptr_t(s))));
  // Governs three things: sending NACKs from the older loss list, answering the peer's NACKs, and
  // lowering the encoder's rate for loss. With new_nack the stream sends NACKs whatever this says.
  s->nack_rtx = enable;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_enable_fec(pjmedia_vid_stream* s, bool enable) {
  if (!s) return PJ_EINVAL;
  // Works only with a context made at creation and a payload type to send FEC with. Otherwise
  // nothing is switched on, and the call still succeeds.
  if (s->fec) s->fec_enabled = s->fec_sending = enable && s->info.tx_fec_pt;
  return PJ_SUCCESS;
}

static int set_stat(pjmedia_vid_stream* s, sta1_item stat, int32_t count) {
  if (!s) return PJ_EINVAL;
  // Only the low 7 bits count: 129 lands in slot 1, while 128 becomes 0, which is not an id and
  // stores nothing.
  unsigned id = stat.id & 0x7F;
  if (!id) return 0;
  s->sta1[id].value.exchange(stat.value);
  s->sta1[id].count.exchange(count);
  // Stored last: the builder skips a slot whose id is 0, so a slot coming into use already has its
  // value and count when it is seen.
  s->sta1[id].id.exchange(uint8_t(id));
  unsigned top = s->sta1_max.load();
  // Raises the maximum to this id unless another thread has already gone as high. A failed
  // exchange puts the current maximum into top, so the loop tests the new value.
  while (top < id && !s->sta1_max.compare_exchange_weak(top, id)) {
  }
  return int(id);
}

// Repeated in four packets, at least 2 seconds apart, so that a single lost RTCP packet does not
// lose the value.
int pjmedia_vid_stream_set_rtcp_stat_once(pjmedia_vid_stream* s, sta1_item stat) { return set_stat(s, stat, 4); }
// Sent with each round of statistics and not counted out, until a later call for the same id
// replaces it.
int pjmedia_vid_stream_set_rtcp_stat(pjmedia_vid_stream* s, sta1_item stat) { return set_stat(s, stat, -1); }

pj_status_t pjmedia_vid_stream_get_counters(pjmedia_vid_stream* s, pjmedia_vid_stream_counters* out) {
  if (!s || !out) return PJ_EINVAL;
  // Each counter is read on its own, so the numbers may come from slightly different moments. The
  // peer's SSRC belongs to the RTCP session and needs its lock.
  const auto& c = s->counters;
  out->frames_captured = s->frames_captured;
  out->frames_taken = c.frames_taken;
  out->frames_encoded = c.frames_encoded;
  out->last_tx_seq = c.last_tx_seq;
  out->last_tx_ts = c.last_tx_ts;
  out->frames_decoded = c.frames_decoded;
  out->late_frames = c.late_frames;
  out->rtx_received = c.rtx_received;
  out->fec_recovered = c.fec_recovered;
  out->keyframe_missing = c.keyframe_missing;
  out->rtcp_sent = c.rtcp_sent;
  std::lock_guard<std::mutex> l(s->rtcp_mutex);
  out->peer_ssrc = s->rtcp.peer_ssrc;
  return PJ_SUCCESS;
}

void pjmedia_vid_stream_capture_cb(pjmedia_vid_dev_stream*, void* stream, pjmedia_frame*) {
  // The frame itself is not used: this only counts what the device delivered, so the number can be
  // compared with the frames taken by the encoder thread.
  ++static_cast<pjmedia_vid_stream*>(stream)->frames_captured;
}

pj_status_t pjmedia_vid_stream_get_stat(pjmedia_vid_stream* s, pjmedia_rtcp_stat* out) {
  if (!s || !out) return PJ_EINVAL;
  std::lock_guard<std::mutex> l(s->rtcp_mutex);
  *out = s->rtcp.stat;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_stream_get_ssrc(pjmedia_vid_stream* s, uint32_t* local, uint32_t* remote) {
  if (!s || !local || !remote) return PJ_EINVAL;
  std::lock_guard<std::mutex> l(s->rtcp_mutex);
  *local = s->rtcp.ssrc;
  *remote = s->rtcp.peer_ssrc;
  return PJ_SUCCESS;
}

pj_status_t vid_stream_push_rdc_input(pjmedia_vid_stream* s, const kst_rdc_input& in) {
  if (!s) return PJ_EINVAL;
  if (s->info.media_kind != 2 || !(s->info.dir & PJMEDIA_DIR_DECODING) || s->dec_paused || !s->rdc_tx)
    return PJ_EINVALIDOP;
  rdc_input_queue_lock(s->rdc_tx.get());
  // A full ring refuses the new input and keeps what is waiting, so input already accepted is not
  // lost.
  const int pushed = rdc_input_queue_push(s->rdc_tx.get(), in);
  if (pushed) s->input_pending = true;
  rdc_input_queue_unlock(s->rdc_tx.get());
  if (!pushed) {
    PJ_LOG(4, (s->name, "dropping rdc input as input buffer is full"));
    return PJ_ETOOMANY;
  }
  // Wakes the encoder thread, which sends waiting input without regard to the report interval. On
  // a receive-only stream RTCP runs on the received packets, so there the input goes with the next
  // one of those.
  s->frame_ready.signal();
  return PJ_SUCCESS;
}

size_t vid_stream_drain_rdc_input(pjmedia_vid_stream* s, std::vector<kst_rdc_input>* out) {
  if (!s || !s->rdc_rx || !out) return 0;
  size_t n = 0;
  kst_rdc_input in;
  rdc_input_queue_lock(s->rdc_rx.get());
  // Empties the queue under one lock and appends to out, leaving what the caller already had in
  // it.
  while (rdc_input_queue_pop(s->rdc_rx.get(), &in)) {
    out->push_back(in);
    ++n;
  }
  rdc_input_queue_unlock(s->rdc_rx.get());
  return n;
}
