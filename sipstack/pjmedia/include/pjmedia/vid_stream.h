// Video stream: one video media between a capture source, a video codec and a media
// transport. Encoding runs on the stream's own thread fed by a one-frame queue; the packets
// of a frame are paced, kept for retransmission (RTX) and optionally protected by ULP FEC;
// received packets are repaired, assembled in the jitter buffer and decoded on request;
// feedback goes out in RTCP compounds scheduled by the encoder thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pjmedia/endpoint.h"
#include "pjmedia/event.h"
#include "pjmedia/frame.h"
#include "pjmedia/port.h"
#include "pjmedia/videodev.h"
#include "pjmedia/rdc_input.h"
#include "pjmedia/rtcp.h"
#include "pjmedia/sdp.h"
#include "pjmedia/transport_udp.h"
#include "pjmedia/vid_codec.h"


constexpr size_t VID_STREAM_FRAME_BUF = 8294400;  // decoded and encoder frame buffers
constexpr unsigned VID_STREAM_RTCP_BUF = 1500;

// Media events of the stream.
constexpr pjmedia_event_type PJMEDIA_EVENT_RTCP_RX_STATS = PJMEDIA_FOURCC('R', 'T', 'C', 'P');
constexpr pjmedia_event_type PJMEDIA_EVENT_RTCP_TX_STATS = PJMEDIA_FOURCC('T', 'R', 'T', 'C');
constexpr pjmedia_event_type PJMEDIA_EVENT_MBRR = PJMEDIA_FOURCC('M', 'B', 'R', 'R');
// Content stream: remote-control input arrived (values[0] 1, data the receive ring).
constexpr pjmedia_event_type PJMEDIA_EVENT_RDCI = PJMEDIA_FOURCC('R', 'D', 'C', 'I');

inline constexpr unsigned PJMEDIA_VID_STREAM_RC_SIMPLE_BLOCKING = 1;

struct pjmedia_vid_stream_info {
  unsigned media_kind = 1;  // 1 video, 2 content
  unsigned dir = PJMEDIA_DIR_ENCODING_DECODING;
  pjmedia_vid_codec_info codec_info;
  std::optional<pjmedia_vid_codec_param> codec_param;  // none: the manager's defaults
  unsigned tx_pt = 0;
  unsigned rx_pt = 0;
  uint8_t rtx_pt = 0;      // RTX we receive; 0: no RTX
  uint8_t rem_rtx_pt = 0;  // RTX we send; 0: as rtx_pt
  uint8_t tx_fec_pt = 0;  // 0: no FEC
  uint8_t rx_fec_pt = 0;
  uint32_t ssrc = 0;
  uint32_t rtx_ssrc = 0;  // both set from the endpoint at creation
  uint32_t fec_ssrc = 0;
  bool jb_min_delay = false;  // hold packets 120 ms for repairs
  bool system_ext = false;    // no RTCP at creation and destruction
  // Continuity with the media's previous stream: the first sequence number and RTP
  // timestamp to send (mask bit 1 the sequence, bit 2 the timestamp).
  uint16_t cont_seq = 0;
  uint32_t cont_ts = 0;
  unsigned cont_mask = 0;
  unsigned nack_retransmits = 3;
  // Rate control: method 1 holds each packet back until the frame's bytes so far fit the
  // bandwidth (the stream's maximum bit rate too); bandwidth 0: the encoder's maximum.
  unsigned rc_method = 0;
  uint32_t rc_bandwidth = 0;
  std::string proto;  // transport of the media line, "RTP/AVP" ...
  pj_sockaddr rem_addr{};
  pj_sockaddr rem_rtcp{};
};

struct pjmedia_vid_stream;

// The stream of media line `stream_idx` of a negotiated local and remote description. The
// payload-type texts, when given, choose the local format and the received payload type.
// A remote "ssrc-group" sets endpoint setting 7 for good.
pj_status_t pjmedia_vid_stream_info_from_sdp(pjmedia_vid_stream_info* si, pjmedia_endpt* endpt,
                                             const pjmedia_sdp_session& local, const pjmedia_sdp_session& remote,
                                             unsigned stream_idx, const char* local_pt, const char* remote_pt);
// The payload type of the line's first "rtx" (resp. "ulpfec") format; 0 when none.
uint8_t sdp_find_rtx_pt(const pjmedia_sdp_media& m);
uint8_t sdp_find_ulpfec_pt(const pjmedia_sdp_media& m);

// Reads the endpoint's settings (new NACK logic, external bandwidth control, RTCP XR) and
// takes its RTX and FEC SSRCs; codecs come from the endpoint's video codec manager.
pj_status_t pjmedia_vid_stream_create(pjmedia_endpt* endpt, const pjmedia_vid_stream_info* info,
                                      pjmedia_transport* tp, void* user_data, pjmedia_vid_stream** out);
pj_status_t pjmedia_vid_stream_destroy(pjmedia_vid_stream* stream);
// Ends the stream's sending for good: the frame being encoded goes out, queued ones do not.
// Afterwards the counters name the last packet sent, for a stream that continues this one.
pj_status_t pjmedia_vid_stream_stop_sending(pjmedia_vid_stream* stream);
pj_status_t pjmedia_vid_stream_start(pjmedia_vid_stream* stream);
pj_status_t pjmedia_vid_stream_pause(pjmedia_vid_stream* stream, unsigned dir);
pj_status_t pjmedia_vid_stream_resume(pjmedia_vid_stream* stream, unsigned dir);
bool pjmedia_vid_stream_is_running(pjmedia_vid_stream* stream, unsigned dir);

// The capture clock's put-frame: queues the frame for the encoder thread (newest wins).
pj_status_t pjmedia_vid_stream_put_frame(pjmedia_vid_stream* stream, const pjmedia_frame* frame);
// The encoding port (its put-frame is the capture clock's) or the decoding port (its
// get-frame is the renderer's); 70013 for a direction the stream does not have.
pj_status_t pjmedia_vid_stream_get_port(pjmedia_vid_stream* stream, unsigned dir, pjmedia_port** port);
// The renderer's get-frame: decodes the next complete frame into frame->buf (room frame->size).
pj_status_t pjmedia_vid_stream_get_frame(pjmedia_vid_stream* stream, pjmedia_frame* frame);

pj_status_t pjmedia_vid_stream_force_keyframe(pjmedia_vid_stream* stream);
pj_status_t pjmedia_vid_stream_set_bitrate(pjmedia_vid_stream* stream, uint32_t bitrate);
pj_status_t pjmedia_vid_stream_set_rc_bandwidth(pjmedia_vid_stream* stream, unsigned method, uint32_t bandwidth);
pj_status_t pjmedia_vid_stream_send_fir(pjmedia_vid_stream* stream);
pj_status_t pjmedia_vid_stream_send_pli(pjmedia_vid_stream* stream);
pj_status_t pjmedia_vid_stream_send_tmmbr(pjmedia_vid_stream* stream, uint32_t bitrate, unsigned overhead);
pj_status_t pjmedia_vid_stream_set_outbound_loss_rate(pjmedia_vid_stream* stream, float loss);
pj_status_t pjmedia_vid_stream_enable_rtx(pjmedia_vid_stream* stream, bool enable);
pj_status_t pjmedia_vid_stream_enable_fec(pjmedia_vid_stream* stream, bool enable);
pj_status_t pjmedia_vid_stream_set_temporal_layers(pjmedia_vid_stream* stream, unsigned layers);
pj_status_t pjmedia_vid_stream_set_rdc_state(pjmedia_vid_stream* stream, unsigned state);
pj_status_t pjmedia_vid_stream_send_rpsi(pjmedia_vid_stream* stream, uint32_t picture_id);
pj_status_t pjmedia_vid_stream_send_sli(pjmedia_vid_stream* stream, unsigned first, unsigned number, unsigned picture_id);
pj_status_t pjmedia_vid_stream_send_tmmbn(pjmedia_vid_stream* stream, uint32_t bitrate, unsigned overhead);
// Without a running check: the new camera size (and rate) for the next frame's encoder event,
// and a value (the encoders take it as a resolution step, 1 down or 2 up).
pj_status_t pjmedia_vid_stream_set_size(pjmedia_vid_stream* stream, unsigned width, unsigned height, unsigned third);
pj_status_t pjmedia_vid_stream_set_encoder_value(pjmedia_vid_stream* stream, uint32_t value);
// The jitter-buffer hold for repairs, in milliseconds.
pj_status_t pjmedia_vid_stream_set_rtx_delay(pjmedia_vid_stream* stream, unsigned ms);
// 0, or 1 without a receive side with the NACK queue or when the queue refuses the count.
int pjmedia_vid_stream_set_rtx_num_nack_retransmits(pjmedia_vid_stream* stream, unsigned count);
// Appends every decoded picture to "<prefix>decoded<seconds in hex>.yuv" while on; 70013
// without a running decoder.
pj_status_t pjmedia_vid_stream_set_yuv_capture(pjmedia_vid_stream* stream, bool on, const char* prefix);
pj_status_t pjmedia_vid_stream_get_info(const pjmedia_vid_stream* stream, pjmedia_vid_stream_info* out);
int pjmedia_vid_stream_set_rtcp_stat_once(pjmedia_vid_stream* stream, sta1_item stat);
int pjmedia_vid_stream_set_rtcp_stat(pjmedia_vid_stream* stream, sta1_item stat);
// Content stream (media kind 2) with a running decoder: queues local remote-control input for
// the next RTCP compound's "XRDC" (70013 on another stream, 70010 when 500 are waiting).
pj_status_t vid_stream_push_rdc_input(pjmedia_vid_stream* stream, const kst_rdc_input& input);
// Appends the input received in "XRDC" packets (announced by "RDCI") and empties the ring.
size_t vid_stream_drain_rdc_input(pjmedia_vid_stream* stream, std::vector<kst_rdc_input>* out);

struct pjmedia_vid_stream_counters {
  uint32_t frames_captured = 0;  // by the capture device (pjmedia_vid_stream_capture_cb)
  uint32_t frames_taken = 0;  // captured frames the encoder thread took, encoded or not
  uint32_t frames_encoded = 0;
  uint16_t last_tx_seq = 0;  // of the last media packet sent (0: none yet)
  uint32_t last_tx_ts = 0;
  uint32_t frames_decoded = 0;
  uint32_t late_frames = 0;
  uint32_t rtx_received = 0;
  uint32_t fec_recovered = 0;
  uint32_t keyframe_missing = 0;  // "IFRM" events the codec raised
  uint32_t rtcp_sent = 0;
  uint32_t peer_ssrc = 0;  // of the media packets received (0: none yet)
};
// The capture callback a stream registers with its capture port (user data: the stream).
void pjmedia_vid_stream_capture_cb(pjmedia_vid_dev_stream* strm, void* stream, pjmedia_frame* frame);
pj_status_t pjmedia_vid_stream_get_counters(pjmedia_vid_stream* stream, pjmedia_vid_stream_counters* out);
pj_status_t pjmedia_vid_stream_get_stat(pjmedia_vid_stream* stream, pjmedia_rtcp_stat* out);
// Our media SSRC and the peer's (0 before its first packet).
pj_status_t pjmedia_vid_stream_get_ssrc(pjmedia_vid_stream* stream, uint32_t* local, uint32_t* remote);

// One RTCP compound now (what the scheduler sends when due); 1 without a transport. With XR
// on a receive-only stream, an XR packet goes out first.
pj_status_t vid_stream_send_rtcp(pjmedia_vid_stream* stream, bool with_sdes, bool with_bye, bool with_xr = false);
// The clock of the RTCP timings (when a compound is due, NACK repetition, "STA1" spacing, TMMBR
// repetition, statistics events); a monotonic one unless set.
void vid_stream_set_clock(pjmedia_vid_stream* stream, pjmedia_clock_ms_fn clock);

// The receive path's entries, also driven directly by the fuzz target.
void vid_stream_on_rx_rtp(pjmedia_vid_stream* stream, const void* pkt, long size, int source);
void vid_stream_on_rx_rtcp(pjmedia_vid_stream* stream, const void* pkt, long size);

// Rules of the send path, kept apart so they can be checked on their own.
// The bit rate the encoder is told: less the loss when NACK repairs it, less FEC's share.
uint32_t vid_stream_encoder_bitrate(uint32_t target, float loss_rate, bool nack_rtx, bool fec_sending);
// Microseconds to sleep before the next packet; -1: yield only; 0: no sleep at all.
long vid_stream_pace_sleep_us(int remaining, long elapsed_us, long interval_us);
// Blocking rate control: microseconds until the bytes sent since the frame began are due at
// the bandwidth, at most 300 ms; 0 when they are already due.
long vid_stream_rc_sleep_us(uint64_t bytes_sent, uint32_t bandwidth, long elapsed_us);
// The rate-control bandwidth a stream runs with: the encoder's maximum when none is given,
// and for blocking at least 3 times the encoder's average.
uint32_t vid_stream_rc_bandwidth(unsigned method, uint32_t bandwidth, uint32_t enc_max_bps, uint32_t enc_avg_bps);
// Whether a captured frame with the timestamp of the last one queued is skipped (the screen
// codec and VP8 take it as a repeat; H.264 gets it).
bool vid_stream_skips_repeated_frames(pjmedia_format_id codec_fmt);
// Whether the RTCP scheduler sends now (elapsed in clock units at 90 kHz).
struct vid_stream_rtcp_due {
  uint32_t elapsed;
  uint32_t interval;
  bool feedback_pending;  // FIR, PLI, RPSI, SLI, TMMBR or TMMBN
  bool nack_due;
  bool xr_due;
  bool input_pending;
};
bool vid_stream_rtcp_is_due(const vid_stream_rtcp_due& d, unsigned clock_rate);
