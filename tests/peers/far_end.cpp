// kst_far_end: the far end of a video call made of our own SIP stack and media stack. It
// listens for SIP on loopback TCP, answers every call with audio (PCMU) and one VP8 video
// line, sends the pattern camera and decodes what it is sent; optionally it answers NACKs with
// retransmissions, names the send-time extension, paces its video, sends late as over a long link, and holds a
// call unanswered until a file appears. With H.264 it follows a peer that restarts its video
// stream on another codec of the call's first offer, without a new offer. What it sees goes to a status
// file, rewritten whole every 50 ms (see tests/peers/README); its log goes to stdout.
#include <pj/log.h>
#include <pjmedia/rtcp.h>
#include <pjmedia/sdp_neg.h>
#include <pjmedia/transport_send_time.h>
#include <pjsua.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pjmedia/videodev_standin.h"
#include "soft_session.h"
#include "vid_dev/webrtc_capture_dev.h"
#include "video/VideoCodecFactory.h"
#include "video/capture/pattern_camera.h"

namespace {

constexpr const char* kAbsSendTimeLine = "1 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";

struct Options {
  int port = 5070;
  std::string status = "far_end.status";
  bool absSendTime = false;  // the answer names the send-time extension as id 1; its video carries it
  bool rtx = false;          // NACK and RTX offered and answered, NACKs answered by retransmission
  bool fec = false;          // forward error correction (ULPFEC) offered and answered
  bool h264 = false;         // H.264 on the test's software session besides VP8
  int delayMs = 0;           // what it sends (RTP and RTCP) leaves this much later: a long link
  std::string holdAnswer;    // when set, a call waits unanswered (no provisional answer) until this file exists
  bool busy = false;         // the camera's pictures carry noise: the encoder fills its rate
  bool pace = false;         // its video leaves evenly at a multiple of the rate a TMMBR asked
  bool content = false;      // a content line (the third) answered, its pictures decoded
  bool screenCodec = false;  // the screen codec offered and answered besides VP8
  std::string rdcInput;      // lines appended to this file go out as remote-control input on the content line
  int logLevel = 4;
};

// Holds each packet sent through it for a fixed time, then sends it on the member, in order.
class DelayedSend : public pjmedia_transport_adapter {
 public:
  DelayedSend(pjmedia_transport* member, int delayMs)
      : pjmedia_transport_adapter(member, false), delay_(delayMs), worker_([this] { run(); }) {}
  ~DelayedSend() override {
    {
      std::lock_guard l(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }
  pj_status_t send_rtp(const void* pkt, size_t size) override { return hold(false, pkt, size); }
  pj_status_t send_rtcp(const void* pkt, size_t size) override { return hold(true, pkt, size); }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    bool rtcp;
    std::vector<uint8_t> bytes;
  };
  pj_status_t hold(bool rtcp, const void* pkt, size_t size) {
    const auto* p = static_cast<const uint8_t*>(pkt);
    {
      std::lock_guard l(lock_);
      held_.push_back({std::chrono::steady_clock::now() + delay_, rtcp, std::vector<uint8_t>(p, p + size)});
    }
    wake_.notify_all();
    return PJ_SUCCESS;
  }
  void run() {
    std::unique_lock l(lock_);
    while (!stop_) {
      if (held_.empty()) {
        wake_.wait(l);
        continue;
      }
      if (wake_.wait_until(l, held_.front().due) != std::cv_status::timeout && std::chrono::steady_clock::now() < held_.front().due)
        continue;
      Held h = std::move(held_.front());
      held_.pop_front();
      l.unlock();
      if (h.rtcp) member()->send_rtcp(h.bytes.data(), h.bytes.size());
      else member()->send_rtp(h.bytes.data(), h.bytes.size());
      l.lock();
    }
  }
  const std::chrono::milliseconds delay_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Held> held_;
  bool stop_ = false;
  std::thread worker_;
};

// Sends the video's RTP evenly, as a real sender's pacer does, at kFactor times the rate the
// peer's last TMMBR asked (unpaced before one). An encoder's frame otherwise leaves at loopback
// speed, and a shaped link's delay-based estimate reads the bursts as over-use. Like a real
// pacer it never drops a packet it was given: those are numbered already, and a gap would read
// as loss on the link at the receiver (a thread of ours held up by a busy machine would make
// it). A queue longer than kMaxQueueUs drains faster instead. RTCP passes at once; received
// TMMBRs are read through a shadow RTCP session that takes our SSRC from what we send.
class PacedSend : public pjmedia_transport_adapter {
 public:
  explicit PacedSend(pjmedia_transport* member) : pjmedia_transport_adapter(member, false), worker_([this] { run(); }) {
    pjmedia_rtcp_session_setting setting;
    setting.name = "pacer";
    rtcp_session_init(&shadow_, setting);
  }
  ~PacedSend() override {
    {
      std::lock_guard l(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }
  pj_status_t send_rtp(const void* pkt, size_t size) override {
    const auto* p = static_cast<const uint8_t*>(pkt);
    {
      std::lock_guard l(lock_);
      if (size >= 12) ssrc_ = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
      if (rateBps_ == 0 && queue_.empty()) {
        // Unpaced: straight through, on the caller's thread as without the pacer.
      } else {
        queue_.emplace_back(p, p + size);
        queuedBytes_ += size;
        wake_.notify_all();
        return PJ_SUCCESS;
      }
    }
    return member()->send_rtp(pkt, size);
  }
 protected:
  void on_rx_rtcp(void* pkt, long size) override {
    if (size > 0) {
      std::lock_guard l(lock_);
      shadow_.ssrc = ssrc_;
      on_rx_rtcp_packet(&shadow_, pkt, size_t(size));
      if (shadow_.tmmbr_received) {
        shadow_.tmmbr_received = 0;
        rateBps_ = uint32_t(std::min<uint64_t>(uint64_t(shadow_.tmmbr_bitrate) * kFactor, UINT32_MAX));
        rateBps_ = std::max(rateBps_, kFloorBps);
      }
    }
    pjmedia_transport_adapter::on_rx_rtcp(pkt, size);
  }

 private:
  static constexpr unsigned kFactor = 2;
  static constexpr uint32_t kFloorBps = 100000;
  static constexpr uint64_t kMaxQueueUs = 1000000;
  void run() {
    std::unique_lock l(lock_);
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      if (queue_.empty()) {
        wake_.wait(l);
        next = std::max(next, std::chrono::steady_clock::now());
        continue;
      }
      if (std::chrono::steady_clock::now() < next) {
        wake_.wait_until(l, next);
        continue;
      }
      std::vector<uint8_t> bytes = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= bytes.size();
      // A thread held up does not earn a burst to catch up with.
      next = std::max(next, std::chrono::steady_clock::now() - std::chrono::milliseconds(2));
      // The rate that empties what is left within kMaxQueueUs, when that is above the asked one.
      const uint64_t rate = std::max<uint64_t>({rateBps_, queuedBytes_ * 8 * 1000000 / kMaxQueueUs, 1});
      next += std::chrono::microseconds(uint64_t(bytes.size()) * 8 * 1000000 / rate);
      l.unlock();
      member()->send_rtp(bytes.data(), bytes.size());
      l.lock();
    }
  }
  mutable std::mutex lock_;
  std::condition_variable wake_;
  pjmedia_rtcp_session shadow_;
  uint32_t ssrc_ = 0;
  uint32_t rateBps_ = 0;  // 0: no TMMBR yet
  std::deque<std::vector<uint8_t>> queue_;
  uint64_t queuedBytes_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

// Notes the payload type of the video received, so that the far end can follow a peer that
// restarts its stream on another answered codec without a new offer. A type counts once
// several packets in a row carry it: a stray packet of the old stream does not turn it back.
class PayloadWatch : public pjmedia_transport_adapter {
 public:
  explicit PayloadWatch(pjmedia_transport* member) : pjmedia_transport_adapter(member, false) {}
  // The type of the last packets received in a row; -1 before there are enough of them.
  int steadyPt() const { return steady_; }

 protected:
  void on_rx_rtp(void* pkt, long size) override {
    if (size >= 12) {
      const int pt = static_cast<const uint8_t*>(pkt)[1] & 0x7f;
      run_ = pt == last_ ? run_ + 1 : 1;
      last_ = pt;
      if (run_ >= kSteady) steady_ = pt;
    }
    pjmedia_transport_adapter::on_rx_rtp(pkt, size);
  }

 private:
  static constexpr int kSteady = 5;
  int last_ = -1, run_ = 0;  // the receiving thread's only
  std::atomic<int> steady_{-1};
};

struct FarEnd {
  Options opt;
  pjmedia_vid_codec_mgr mgr;
  VideoCodecFactory* factory = nullptr;
  pjmedia_endpt* endpt = nullptr;
  std::unique_ptr<pjmedia_vid_dev_factory> camera, standin;
  std::unique_ptr<pjmedia_transport_udp> tp[3];  // audio, video, content
  std::unique_ptr<DelayedSend> delayed[2];
  // Over the video transport (or its delay) with --abs-send-time: owns what it lies over.
  pjmedia_transport* sendTime = nullptr;
  // With --pace: over the send time, so that the time stamped is when a packet leaves.
  std::unique_ptr<PacedSend> paced;
  // With H.264: over whatever the video goes through last.
  std::unique_ptr<PayloadWatch> watch;
  std::mutex lock;
  pjsua_call_id call = PJSUA_INVALID_ID;
  bool held = false;  // the call waits for the hold file
  std::string state = "idle", offer, answer, infos;  // infos: the bodies of INFOs received, one a line
  std::optional<pjmedia_sdp_media> offeredVideo;  // the video line of the call's first offer
  int calls = 0;
  // Remote-control input: how far the file was read, and the records the content stream
  // queued and refused (the main loop's only).
  std::size_t rdcRead = 0;
  unsigned rdcPushed = 0, rdcRefused = 0;
  std::string rdcReceived;  // the records received on the content line, one a line (under lock)
  unsigned contentWritten = 0;  // the content picture count when its last picture was written
};
FarEnd* gFar = nullptr;
std::atomic<bool> gStop{false};

uint16_t portOf(pjmedia_transport_udp& tp) {
  pj_sockaddr a = tp.rtp_addr();
  return uint16_t(pj_sockaddr_get_port(&a));
}

constexpr const char* kScreenCodecPt = "103";

// A format and its attributes off a line.
void dropFormat(pjmedia_sdp_media& m, const std::string& fmt) {
  std::erase(m.desc.fmt, fmt);
  std::erase_if(m.attr, [&](const pjmedia_sdp_attr& a) {
    return (a.name == "rtpmap" || a.name == "fmtp" || a.name == "rtcp-fb") && a.value.starts_with(fmt + " ");
  });
}

pjsua_media_hooks hooks() {
  pjsua_media_hooks h;
  // The local capabilities the answer is matched from: PCMU audio and the endpoint's video.
  h.create_offer = [](pjsua_call_id, pjmedia_sdp_session& caps) {
    caps = pjmedia_sdp_session{};
    caps.origin.addr = "127.0.0.1";
    caps.conn = pjmedia_sdp_conn{"IN", "IP4", "127.0.0.1"};
    caps.media.resize(gFar->tp[2] ? 3 : 2);
    if (pj_status_t st = pjmedia_endpt_create_audio_sdp(gFar->endpt, {"127.0.0.1", portOf(*gFar->tp[0])}, 0, &caps.media[0]))
      return st;
    caps.media[0].desc.fmt.insert(caps.media[0].desc.fmt.begin(), "0");
    if (gFar->tp[2]) {
      if (pj_status_t st = pjmedia_endpt_create_video_sdp(gFar->endpt, {"127.0.0.1", portOf(*gFar->tp[2])}, 2, &caps.media[2]))
        return st;
      caps.media[2].attr.push_back({"content", "slides", true});
    }
    if (pj_status_t st = pjmedia_endpt_create_video_sdp(gFar->endpt, {"127.0.0.1", portOf(*gFar->tp[1])}, 1, &caps.media[1]))
      return st;
    // The screen codec carries presentations only: as the service does, the camera's line is
    // answered from the other codecs even where an offer lists it first there.
    dropFormat(caps.media[1], kScreenCodecPt);
    return PJ_SUCCESS;
  };
  // The offer's audio line and its first video line, and with --content the content line;
  // any further line is refused.
  h.create_transport = [](pjsua_call_id, unsigned idx) -> pjmedia_transport* {
    if (idx == 2 && gFar->tp[2]) return gFar->tp[2].get();
    if (idx >= 2) return nullptr;
    if (idx == 1 && gFar->watch) return gFar->watch.get();
    if (idx == 1 && gFar->paced) return gFar->paced.get();
    if (idx == 1 && gFar->sendTime) return gFar->sendTime;
    if (gFar->delayed[idx]) return gFar->delayed[idx].get();
    return gFar->tp[idx].get();
  };
  return h;
}

// Every codec of the offer's video line that the far end has, not only the first one the
// negotiator kept, added to its own line.
void addEveryCommonCodec(pjmedia_sdp_media& answer, const pjmedia_sdp_media& offer) {
  if (answer.desc.port == 0) return;
  pjmedia_sdp_media caps;
  if (pjmedia_endpt_create_video_sdp(gFar->endpt, {"127.0.0.1", portOf(*gFar->tp[1])}, 1, &caps) != PJ_SUCCESS) return;
  for (const std::string& f : offer.desc.fmt) {
    if (is_non_codec_format(offer, f) || std::find(answer.desc.fmt.begin(), answer.desc.fmt.end(), f) != answer.desc.fmt.end())
      continue;
    pjmedia_sdp_media one = offer;
    one.desc.fmt = {f};
    pjmedia_sdp_media matched;
    if (pjmedia_sdp_neg_match_offer(one, caps, matched) != PJ_SUCCESS) continue;
    answer.desc.fmt.push_back(f);
    for (const pjmedia_sdp_attr& a : matched.attr)
      if ((a.name == "rtpmap" || a.name == "fmtp" || a.name == "rtcp-fb") && a.value.starts_with(f + " "))
        answer.attr.push_back(a);
  }
}

bool holds(const pjmedia_sdp_media& m, const std::string& fmt) {
  return std::find(m.desc.fmt.begin(), m.desc.fmt.end(), fmt) != m.desc.fmt.end();
}

// The payload type back on the video line of both active descriptions (the negotiation may have
// kept one codec), as the peer does before it restarts: the local line from the far end's
// codecs, the remote one from the first offer. False when the far end lacks that codec.
bool widenActiveVideo(pjsua_call_id call, const pjmedia_sdp_media& offered, const std::string& fmt) {
  bool done = false;
  const pj_status_t st = pjsua_call_edit_active_sdp(call, [&](pjmedia_sdp_session& local, pjmedia_sdp_session& remote) {
    if (local.media.size() < 2 || remote.media.size() < 2) return;
    pjmedia_sdp_media &l = local.media[1], &r = remote.media[1];
    if (!holds(l, fmt)) addEveryCommonCodec(l, offered);
    if (!holds(l, fmt)) return;
    if (!holds(r, fmt)) {
      r.desc.fmt.push_back(fmt);
      for (const pjmedia_sdp_attr& a : offered.attr)
        if ((a.name == "rtpmap" || a.name == "fmtp" || a.name == "rtcp-fb") && a.value.starts_with(fmt + " "))
          r.attr.push_back(a);
    }
    done = true;
  });
  return st == PJ_SUCCESS && done;
}

// The options that the stream itself carries; set again whenever it is made.
void setUpVideoStream(pjmedia_vid_stream* stream) {
  if (gFar->opt.rtx) pjmedia_vid_stream_enable_rtx(stream, true);
  // The stream would protect with the offer's FEC format even where the answer left it out.
  pjmedia_vid_stream_enable_fec(stream, gFar->opt.fec);
}

// The peer sends on another codec of its first offer (it restarted its stream without a new
// offer): the far end makes its stream again on that payload type, receiving and sending.
void followPeerPayload() {
  if (!gFar->watch) return;
  const int pt = gFar->watch->steadyPt();
  if (pt < 0) return;
  const std::string fmt = std::to_string(pt);
  pjsua_call_id call;
  pjmedia_sdp_media offered;
  {
    std::lock_guard l(gFar->lock);
    if (!gFar->offeredVideo || !holds(*gFar->offeredVideo, fmt) || is_non_codec_format(*gFar->offeredVideo, fmt)) return;
    offered = *gFar->offeredVideo;
    call = gFar->call;
  }
  pjmedia_vid_stream* stream = nullptr;
  pjmedia_vid_stream_info info;
  if (call == PJSUA_INVALID_ID || pjsua_call_get_vid_stream(call, &stream) != PJ_SUCCESS || !stream ||
      pjmedia_vid_stream_get_info(stream, &info) != PJ_SUCCESS || info.rx_pt == unsigned(pt))
    return;
  PJ_LOG(3, ("far_end", "Call %d: the peer sends payload %d (was %u), the stream follows", call, pt, info.rx_pt));
  pjsip_dialog* dialog = nullptr;
  if (pjsua_call_acquire_dialog(call, "followPeerPayload()", &dialog) != PJ_SUCCESS) return;
  static int refused = -1;  // tried once, not every round
  const bool widened = pt != refused && widenActiveVideo(call, offered, fmt);
  if (!widened) {
    if (pt != refused) PJ_LOG(1, ("far_end", "Call %d: payload %d is not a codec of ours", call, pt));
    refused = pt;
  } else if (pjsua_call_vid_stream_create(call, info.dir, 1, fmt.c_str(), fmt.c_str()) != PJ_SUCCESS)
    PJ_LOG(1, ("far_end", "Call %d: no stream on payload %d", call, pt));
  else if (pjsua_call_get_vid_stream(call, &stream) == PJ_SUCCESS && stream)
    setUpVideoStream(stream);
  pjsua_call_release_dialog(dialog);
}

// One record a line: flags, event type, x, y, data (numbers as C reads them: 0x... in hex).
std::optional<kst_rdc_input> rdcRecord(const std::string& line) {
  unsigned long v[5];
  char* at = const_cast<char*>(line.c_str());
  for (unsigned long& n : v) {
    char* end = nullptr;
    n = std::strtoul(at, &end, 0);
    if (end == at) return std::nullopt;
    at = end;
  }
  kst_rdc_input r;
  r.flags = uint32_t(v[0]);
  r.eventType = uint8_t(v[1]);
  if (r.flags & 0x40000000u) r.value = uint32_t(v[2]);  // keyboard: the virtual key in x
  else r.set_xy(uint16_t(v[2]), uint16_t(v[3]));
  r.data = uint32_t(v[4]);
  return r;
}

// Sends the lines appended to the input file since the last round on the content line, in
// order. A line waits while the call's content stream cannot take it yet, and until that stream
// has had the peer's media: as a controlling side acts on the share it sees. The input travels
// in RTCP, sent once; right after a renegotiation our new stream runs before the peer's new one
// listens, and the peer dropped what came in between (a click lost in 1 of 4-7 loaded runs).
void sendRdcInput() {
  if (gFar->opt.rdcInput.empty()) return;
  pjsua_call_id call;
  {
    std::lock_guard l(gFar->lock);
    call = gFar->call;
  }
  if (call == PJSUA_INVALID_ID) return;
  pjsua_rtp_streams content;
  if (pjsua_call_get_rtp_streams(call, 2, &content) != PJ_SUCCESS || content.rx_ssrc == 0) return;
  std::ifstream in(gFar->opt.rdcInput, std::ios::binary);
  if (!in) return;
  in.seekg(std::streamoff(gFar->rdcRead));
  std::string line;
  static uint32_t sequence = 0;
  while (std::getline(in, line) && !in.eof()) {  // a last line without its newline is still being written
    const std::optional<kst_rdc_input> r = rdcRecord(line);
    if (r) {
      kst_rdc_input record = *r;
      record.sequence = ++sequence;
      if (pjsua_call_vid_push_rdc_input(call, 2, record) != PJ_SUCCESS) {
        --sequence;
        ++gFar->rdcRefused;
        return;
      }
      ++gFar->rdcPushed;
    }
    gFar->rdcRead += line.size() + 1;
  }
}

void setState(const std::string& s) {
  std::lock_guard l(gFar->lock);
  gFar->state = s;
}

void answer(pjsua_call_id id) {
  PJ_LOG(3, ("far_end", "Answering call %d", id));
  // Key frames are asked for as our client asks (SIP INFO, PLI and FIR, narrowed by the peer's
  // offers): the screen codec's encoder answers a FIR, not a PLI.
  pjsua_call_setting setting;
  pjsua_call_setting_default(&setting);
  setting.req_keyframe_method =
      PJSUA_VID_REQ_KEYFRAME_SIP_INFO | PJSUA_VID_REQ_KEYFRAME_RTCP_PLI | PJSUA_VID_REQ_KEYFRAME_RTCP_FIR;
  if (pjsua_call_answer2(id, &setting, 200, nullptr, nullptr) != PJ_SUCCESS)
    PJ_LOG(1, ("far_end", "Call %d not answered", id));
}

// A held call is answered once its hold file exists.
void answerHeldCall() {
  pjsua_call_id id;
  {
    std::lock_guard l(gFar->lock);
    if (!gFar->held || !std::filesystem::exists(gFar->opt.holdAnswer)) return;
    gFar->held = false;
    id = gFar->call;
  }
  if (id != PJSUA_INVALID_ID) answer(id);
}

pjsua_callback callbacks() {
  pjsua_callback cb;
  cb.on_incoming_call = [](pjsua_acc_id, pjsua_call_id id, pjsip_rx_data* rdata) {
    {
      std::lock_guard l(gFar->lock);
      if (gFar->call != PJSUA_INVALID_ID) {
        pjsua_call_hangup(id, 486, nullptr, nullptr);  // one call at a time
        return;
      }
      gFar->call = id;
      gFar->answer.clear();
      ++gFar->calls;
      if (rdata && rdata->msg_info.msg && rdata->msg_info.msg->body) gFar->offer = rdata->msg_info.msg->body->data;
    }
    if (!gFar->opt.holdAnswer.empty()) {
      PJ_LOG(3, ("far_end", "Holding call %d until %s exists", id, gFar->opt.holdAnswer.c_str()));
      std::lock_guard l(gFar->lock);
      gFar->held = true;
      gFar->state = "incoming";
      return;
    }
    answer(id);
  };
  cb.on_call_sdp_created = [](pjsua_call_id, pjmedia_sdp_session* sdp, const pjmedia_sdp_session* remote) {
    if (!remote) return;  // our own re-offers stay as the endpoint writes them
    if (gFar->opt.absSendTime) sdp->attr.push_back(pjmedia_sdp_attr{"extmap", kAbsSendTimeLine, true});
    // The content line does all the offer lets it, also in answers to re-offers (which would
    // keep the previous answer's direction): the peer's share starts with a re-offer.
    if (gFar->tp[2] && sdp->media.size() > 2 && remote->media.size() > 2 && sdp->media[2].desc.port != 0) {
      const auto offered = [&](const char* word) { return pjmedia_sdp_attr_find(remote->media[2].attr, word) != nullptr; };
      const char* answer = offered("sendonly") ? "recvonly" : offered("recvonly") ? "sendonly" : offered("inactive") ? "inactive" : "sendrecv";
      std::erase_if(sdp->media[2].attr, [](const pjmedia_sdp_attr& a) {
        return a.name == "sendrecv" || a.name == "sendonly" || a.name == "recvonly" || a.name == "inactive";
      });
      sdp->media[2].attr.push_back({answer, "", false});
    }
    std::lock_guard l(gFar->lock);
    if (gFar->answer.empty()) {
      gFar->offeredVideo.reset();
      if (remote->media.size() > 1) gFar->offeredVideo = remote->media[1];
    }
    // A re-offer replaces the INVITE's body as the latest offer.
    if (!gFar->answer.empty()) gFar->offer = pjmedia_sdp_print(*remote);
    gFar->answer = pjmedia_sdp_print(*sdp);
  };
  cb.on_call_tsx_state = [](pjsua_call_id, pjsip_transaction* tsx, pjsip_event* e) {
    if (!tsx || tsx->role != PJSIP_ROLE_UAS || tsx->method.name != "INFO")
      return;
    if (e->type != PJSIP_EVENT_TSX_STATE || e->tsx_state.type != PJSIP_EVENT_RX_MSG || !e->tsx_state.rdata) return;
    const pjsip_msg* msg = e->tsx_state.rdata->msg_info.msg;
    if (!msg || !msg->body) return;
    std::string body = msg->body->data;
    std::replace(body.begin(), body.end(), '\n', ' ');
    std::lock_guard l(gFar->lock);
    gFar->infos += body + "\n";
  };
  // Remote-control input our peer sent on the content line: noted for the status file.
  cb.on_media_event = [](pjsua_call_id id, unsigned idx, const pjmedia_event* event) {
    if (!event || event->type != PJMEDIA_EVENT_RDCI) return;
    std::vector<kst_rdc_input> records;
    pjsua_call_vid_drain_rdc_input(id, int(idx), &records);
    std::lock_guard l(gFar->lock);
    for (const kst_rdc_input& r : records) {
      char line[96];
      std::snprintf(line, sizeof line, "0x%08x %u 0x%08x 0x%08x %u\n", r.flags, unsigned(r.eventType), r.value, r.data,
                    r.sequence);
      gFar->rdcReceived += line;
    }
  };
  cb.on_call_media_state = [](pjsua_call_id id) {
    pjmedia_vid_stream* stream = nullptr;
    if (pjsua_call_get_vid_stream(id, &stream) != PJ_SUCCESS || !stream) return;
    setUpVideoStream(stream);
  };
  cb.on_call_state = [](pjsua_call_id id, pjsip_event*) {
    pjsua_call_info info;
    if (pjsua_call_get_info(id, &info) != PJ_SUCCESS) return;
    if (info.state == PJSIP_INV_STATE_CONFIRMED) setState("confirmed");
    if (info.state == PJSIP_INV_STATE_DISCONNECTED) {
      std::lock_guard l(gFar->lock);
      if (gFar->call == id) {
        gFar->call = PJSUA_INVALID_ID;
        gFar->held = false;
        gFar->state = "disconnected";
      }
    }
  };
  return cb;
}

// The content line's decoded pictures as its render device (the recorder) was shown them.
struct ContentPictures {
  unsigned frames = 0;
  int width = 0, height = 0;
};

// The last one goes to "<status>.content.ppm" (written beside, renamed over) whenever a new one
// came: what a test compares with what was shared.
ContentPictures writeContentPicture(pjsua_call_id call) {
  ContentPictures seen;
  pjmedia_vid_dev_stream* device = nullptr;
  const pjsua_vid_win_id window = call == PJSUA_INVALID_ID ? -1 : pjsua_call_get_media_vid_win(call, 2);
  if (window < 0 || pjsua_vid_win_get_dev_stream(window, false, &device) != PJ_SUCCESS) return seen;
  auto* recorder = dynamic_cast<standin_recorder_stream*>(device);
  if (!recorder) return seen;
  seen.frames = recorder->frames();
  pjmedia_format fmt;
  const std::vector<uint8_t> picture = recorder->last_frame(&fmt);
  const int w = int(fmt.det.vid.size.w), h = int(fmt.det.vid.size.h);
  const size_t luma = size_t(w) * h, chroma = size_t((w + 1) / 2) * ((h + 1) / 2);
  const bool rgba = fmt.id == PJMEDIA_FORMAT_RGBA;
  if ((!rgba && fmt.id != PJMEDIA_FORMAT_I420) || w <= 0 || h <= 0 ||
      picture.size() < (rgba ? luma * 4 : luma + 2 * chroma))
    return seen;
  seen.width = w;
  seen.height = h;
  if (seen.frames == gFar->contentWritten) return seen;
  gFar->contentWritten = seen.frames;
  std::string rgb(luma * 3, '\0');
  if (rgba) {
    // The screen codec's pictures: blue, green, red and a spare byte per pixel, top row first.
    for (size_t i = 0; i < luma; ++i) {
      rgb[i * 3] = char(picture[i * 4 + 2]);
      rgb[i * 3 + 1] = char(picture[i * 4 + 1]);
      rgb[i * 3 + 2] = char(picture[i * 4]);
    }
  } else {
    // Studio-range BT.601, as the encoders here take it.
    const auto clamp = [](double v) { return char(uint8_t(std::clamp(v + 0.5, 0.0, 255.0))); };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t c = size_t(y / 2) * ((w + 1) / 2) + x / 2;
        const double l = 1.164 * (picture[size_t(y) * w + x] - 16), u = picture[luma + c] - 128.0,
                     v = picture[luma + chroma + c] - 128.0;
        char* out = rgb.data() + (size_t(y) * w + x) * 3;
        out[0] = clamp(l + 1.596 * v);
        out[1] = clamp(l - 0.813 * v - 0.391 * u);
        out[2] = clamp(l + 2.018 * u);
      }
  }
  const std::string file = gFar->opt.status + ".content.ppm", tmp = file + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc | std::ios::binary);
    out << "P6\n" << w << " " << h << "\n255\n" << rgb;
  }
  std::filesystem::rename(tmp, file);
  return seen;
}

// The status file, written beside and renamed over, so a reader never sees half of it.
void writeStatus() {
  pjmedia_vid_stream_counters c;
  std::string state, offer, answer, infos, rdc;
  int calls = 0;
  pjsua_call_id call;
  {
    std::lock_guard l(gFar->lock);
    state = gFar->state;
    offer = gFar->offer;
    answer = gFar->answer;
    infos = gFar->infos;
    rdc = gFar->rdcReceived;
    calls = gFar->calls;
    call = gFar->call;
  }
  pjmedia_vid_stream* stream = nullptr;
  pjmedia_vid_stream_info info;  // rx_pt: the payload type the far end decodes
  pjmedia_rtcp_stat stat;
  if (call != PJSUA_INVALID_ID && pjsua_call_get_vid_stream(call, &stream) == PJ_SUCCESS && stream) {
    pjmedia_vid_stream_get_counters(stream, &c);
    pjmedia_vid_stream_get_stat(stream, &stat);
    if (pjmedia_vid_stream_get_info(stream, &info) != PJ_SUCCESS) info.rx_pt = 0;
  }
  // Where the video line's last RTP packet came from, whichever stream took it.
  pjmedia_transport_info tpInfo;
  std::string from = "-";
  if (gFar->tp[1]->get_info(&tpInfo) == PJ_SUCCESS && pj_sockaddr_has_addr(&tpInfo.src_rtp_name))
    from = pj_sockaddr_print(&tpInfo.src_rtp_name, 3);
  const ContentPictures content = writeContentPicture(call);
  const std::string tmp = gFar->opt.status + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "state " << state << "\nvideo_port " << portOf(*gFar->tp[1]) << "\ncalls " << calls << "\nframes_encoded " << c.frames_encoded << "\nframes_decoded "
        << c.frames_decoded << "\nrtx_received " << c.rtx_received << "\nkeyframe_missing " << c.keyframe_missing
        << "\npeer_ssrc " << c.peer_ssrc << "\nrx_packets " << stat.rx.pkt << "\nrx_discard " << stat.rx.discard
        << "\nrx_dup " << stat.rx.dup << "\nlate_frames " << c.late_frames << "\nrx_from " << from << "\nrx_pt " << info.rx_pt << "\nrdc_pushed " << gFar->rdcPushed << "\nrdc_refused " << gFar->rdcRefused
        << "\ncontent_frames " << content.frames << "\ncontent_size " << content.width << "x" << content.height
        << "\n--- offer\n"
        << offer << "\n--- answer\n"
        << answer << "\n--- info\n"
        << infos << "--- rdc\n"
        << rdc << "--- end\n";
  }
  std::filesystem::rename(tmp, gFar->opt.status);
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--port" && more) o.port = std::atoi(argv[++i]);
    else if (a == "--status" && more) o.status = argv[++i];
    else if (a == "--log-level" && more) o.logLevel = std::atoi(argv[++i]);
    else if (a == "--abs-send-time") o.absSendTime = true;
    else if (a == "--rtx") o.rtx = true;
    else if (a == "--fec") o.fec = true;
    else if (a == "--h264") o.h264 = true;
    else if (a == "--delay" && more) o.delayMs = std::atoi(argv[++i]);
    else if (a == "--hold-answer" && more) o.holdAnswer = argv[++i];
    else if (a == "--busy") o.busy = true;
    else if (a == "--pace") o.pace = true;
    else if (a == "--content") o.content = true;
    else if (a == "--screen-codec") o.screenCodec = true;
    else if (a == "--rdc-input" && more) o.rdcInput = argv[++i];
    else return false;
  }
  return o.port > 0 && o.port < 65536 && o.delayMs >= 0 && o.delayMs <= 10000 && (o.rdcInput.empty() || o.content);
}

}  // namespace

int main(int argc, char** argv) {
  FarEnd far;
  if (!parse(argc, argv, far.opt)) {
    std::fprintf(stderr,
                 "usage: kst_far_end [--port 5070] [--status FILE] [--abs-send-time] [--rtx] [--fec] [--h264] [--delay MS] [--busy] [--pace] [--hold-answer FILE] [--content [--rdc-input FILE]] [--screen-codec] [--log-level N]\n");
    return 2;
  }
  gFar = &far;
  struct sigaction sa {};
  sa.sa_handler = [](int) { gStop = true; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  webrtc::addPlatformCamera(far.opt.busy ? webrtc::createNoisyPatternCamera() : webrtc::createPatternCamera());
  webrtc_cap_host host;
  host.settings = [] { return webrtc_cap_settings{}; };
  far.camera = pjmedia_webrtc_capture_factory(host);
  far.standin = pjmedia_standin_factory_create();
  // The camera's factory first: its pattern camera is the default capture device.
  if (pjmedia_vid_register_factory(far.camera.get()) || pjmedia_vid_register_factory(far.standin.get())) return 1;
  // H.264 runs on the software session (no Media SDK hardware here) for the process's life.
  std::optional<SoftSessionScope> soft;
  VideoCodecFactorySettings codecs;
  if (far.opt.h264) {
    soft.emplace();
    codecs.h264Wanted = true;
  }
  codecs.screenCodecEnabled = far.opt.screenCodec;
  far.factory = createVideoCodecFactory(&far.mgr, codecs);
  if (pjmedia_endpt_create(nullptr, 0, &far.endpt) != PJ_SUCCESS) return 1;
  far.endpt->vid_codec_mgr = &far.mgr;
  const int32_t rtx = far.opt.rtx ? 1 : 0;
  pjmedia_endpt_set_setting(far.endpt, PJMEDIA_ENDPT_SETTING_NEW_NACK, &rtx);
  pjmedia_endpt_set_setting(far.endpt, PJMEDIA_ENDPT_SETTING_RTX, &rtx);
  const int32_t fec = far.opt.fec ? 1 : 0;
  pjmedia_endpt_set_setting(far.endpt, PJMEDIA_ENDPT_SETTING_FEC, &fec);
  pj_sockaddr local;
  pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
  for (int i = 0; i < 2; ++i) {
    if (pjmedia_transport_udp::create(local, &far.tp[i]) != PJ_SUCCESS) return 1;
    if (far.opt.delayMs > 0) far.delayed[i] = std::make_unique<DelayedSend>(far.tp[i].get(), far.opt.delayMs);
  }
  if (far.opt.content && pjmedia_transport_udp::create(local, &far.tp[2]) != PJ_SUCCESS) return 1;
  // The video it sends carries its send time (id 1, as the answer names it), for our
  // delay-based receive estimate.
  if (far.opt.absSendTime) {
    pjmedia_transport* below = far.delayed[1] ? static_cast<pjmedia_transport*>(far.delayed[1].get()) : far.tp[1].get();
    if (pjmedia_transport_send_time_create(far.endpt, below, {}, &far.sendTime) != PJ_SUCCESS ||
        pjmedia_transport_send_time_set_ext_id(far.sendTime, 1) != PJ_SUCCESS)
      return 1;
  }
  if (far.opt.pace) {
    pjmedia_transport* below = far.sendTime ? far.sendTime
                               : far.delayed[1] ? static_cast<pjmedia_transport*>(far.delayed[1].get())
                                                : far.tp[1].get();
    far.paced = std::make_unique<PacedSend>(below);
  }
  if (far.opt.h264) {
    pjmedia_transport* top = far.paced ? static_cast<pjmedia_transport*>(far.paced.get())
                             : far.sendTime ? far.sendTime
                             : far.delayed[1] ? static_cast<pjmedia_transport*>(far.delayed[1].get())
                                              : far.tp[1].get();
    far.watch = std::make_unique<PayloadWatch>(top);
  }

  if (pjsua_create() != PJ_SUCCESS) return 1;
  pjsua_config cfg;
  pjsua_config_default(&cfg);
  cfg.thread_cnt = 1;
  cfg.cb = callbacks();
  pjsua_logging_config log;
  pjsua_logging_config_default(&log);
  log.level = static_cast<unsigned>(far.opt.logLevel);
  log.console_level = log.level;
  pjsua_media_config media;
  pjsua_media_config_default(&media);
  media.hooks = hooks();
  media.vid_endpt = far.endpt;
  pjsua_transport_config tcfg;
  pjsua_transport_config_default(&tcfg);
  tcfg.bound_addr = "127.0.0.1";
  tcfg.port = static_cast<unsigned>(far.opt.port);
  pjsua_acc_config acc;
  pjsua_acc_config_default(&acc);
  acc.id = "<sip:far@127.0.0.1:" + std::to_string(far.opt.port) + ">";
  pjsua_acc_id accId = -1;
  if (pjsua_init(&cfg, &log, &media) != PJ_SUCCESS || pjsua_transport_create(PJSIP_TRANSPORT_TCP, &tcfg, nullptr) ||
      pjsua_start() != PJ_SUCCESS || pjsua_acc_add(&acc, PJ_TRUE, &accId) != PJ_SUCCESS) {
    std::fprintf(stderr, "kst_far_end: the user agent did not start on port %d\n", far.opt.port);
    pjsua_destroy();
    return 1;
  }
  std::printf("kst_far_end: listening on 127.0.0.1:%d (TCP)\n", far.opt.port);
  std::fflush(stdout);
  while (!gStop) {
    answerHeldCall();
    followPeerPayload();
    sendRdcInput();
    writeStatus();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pjsua_call_id call;
  {
    std::lock_guard l(far.lock);
    call = far.call;
  }
  if (call != PJSUA_INVALID_ID) pjsua_call_hangup(call, 0, nullptr, nullptr);
  pjsua_destroy();
  far.watch.reset();
  if (far.sendTime) {
    // The layer destroys what it lies over.
    if (far.delayed[1]) (void)far.delayed[1].release();
    else (void)far.tp[1].release();
    delete far.sendTime;
  }
  for (auto& d : far.delayed) d.reset();
  for (auto& tp : far.tp) tp.reset();
  pjmedia_endpt_destroy(far.endpt);
  destroyVideoCodecFactory(far.factory);
  pjmedia_vid_unregister_factory(far.standin.get());
  pjmedia_vid_unregister_factory(far.camera.get());
  webrtc::removePlatformCamera(webrtc::kPatternCameraId);
  gFar = nullptr;
  return 0;
}
