/*
 * Runs the media worker threads and writes the audio and video parts of a local SDP. Creation
 * starts the workers, which poll event loops until destroy sets the quit flag, wakes the loops and
 * joins them. The SDP builders list the codec managers' codecs in priority order and then add
 * extra payload types according to the endpoint's settings, so settings must be made before the
 * SDP is built. An RTP callback can be installed beside this, under a mutex of its own.
 */
#include "pjmedia/endpoint.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include <pthread.h>
#include <sched.h>

namespace {

constexpr const char* kThis = "endpoint.c";
constexpr size_t kFmtpMax = 159;
constexpr unsigned kMaxCodecs = 32;
constexpr int kRtxTimeMs = 3000;

// A worker finds its number by looking up its own thread id, which works only when the creator has
// stored the thread and the count; the creator holds thread_mutex until then.
void worker_proc(pjmedia_endpt* e) {
  // Runs only once creation is complete.
  { std::lock_guard<std::mutex> l(e->thread_mutex); }
  unsigned idx = 0;
  for (unsigned i = 0; i < e->thread_cnt; ++i)
    if (e->thread[i].get_id() == std::this_thread::get_id()) idx = i;
  PJ_LOG(4, (kThis, "Thread idx %d got scheduled", int(idx)));
  // Worker 0 carries the audio: time-critical (real-time) where the system allows it, else it
  // keeps the normal priority. The name comes last, so a named worker has its priority.
  if (idx == 0) {
    sched_param param{};
    // One below the highest, 98 on Linux where the maximum is 99; max() keeps it valid if the
    // query fails with -1.
    param.sched_priority = std::max(1, sched_get_priority_max(SCHED_FIFO) - 1);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  }
  // Linux allows 15 characters and the terminator; "media" with a ten-digit number just fits.
  char name[16];
  std::snprintf(name, sizeof name, "media%u", idx);
  pthread_setname_np(pthread_self(), name);
  // A bounded wait, not a spin: posts and timers wake the loop, and the quit flag is seen
  // within 10 ms.
  while (!e->quit_flag) e->ioqueue[idx]->poll(10);
}

// Two draws of 15 bits leave bits 15 and 31 clear, so the value does not turn negative when it is
// written as a signed number in the log and the ssrc-group line.
uint32_t draw_ssrc() {
  static std::mt19937 rng{std::random_device{}()};
  return (uint32_t(rng() & 0x7FFF) << 16) | (rng() & 0x7FFF);
}

void add_attr(pjmedia_sdp_media* m, const char* name, std::string value) {
  m->attr.push_back({name, std::move(value), true});
}

// "fmtp" from decoder parameters: "<pt> a=b;c" with bare values written alone.
pj_status_t fmtp_line(unsigned pt, const pjmedia_codec_fmtp& fmtp, std::string* out) {
  std::string v = std::to_string(pt);
  for (size_t i = 0; i < fmtp.param.size(); ++i) {
    // Gives "97 a=1;b" for payload type 97 and the pairs (a, 1) and (b, empty).
    v += i == 0 ? " " : ";";
    v += fmtp.param[i].first;
    if (!fmtp.param[i].second.empty()) v += "=" + fmtp.param[i].second;
  }
  // A line that is too long is refused, not cut, since a shortened parameter list would describe
  // another format.
  if (v.size() > kFmtpMax) return PJ_ETOOBIG;
  *out = v;
  return PJ_SUCCESS;
}

// Starts the media part afresh, so it must come before anything else is added. RTCP is announced
// on the port above RTP, 4001 for 4000, and an address with a colon counts as IPv6.
void common_part(const char* media, const pjmedia_sock_info& si, pjmedia_sdp_media* m) {
  *m = pjmedia_sdp_media{};
  m->desc.media = media;
  m->desc.port = si.rtp_port;
  m->desc.transport = "RTP/AVP";
  m->conn = pjmedia_sdp_conn{"IN", si.addr.find(':') != std::string::npos ? "IP6" : "IP4", si.addr};
  add_attr(m, "rtcp", std::to_string(si.rtp_port + 1));
  m->attr.push_back({"sendrecv", "", false});
}

}  // namespace

// With a caller's loop the workers share it; with null, each worker gets a loop of its own, and
// the slots past worker_cnt stay null. Zero workers are allowed.
pj_status_t pjmedia_endpt_create(pj::EventLoop* ioqueue, unsigned worker_cnt, pjmedia_endpt** out) {
  if (!out || worker_cnt > PJMEDIA_ENDPT_MAX_THREADS) return PJ_EINVAL;
  auto* e = new (std::nothrow) pjmedia_endpt;
  if (!e) return PJ_ENOMEM;
  std::unique_lock<std::mutex> l(e->thread_mutex);
  for (unsigned i = 0; i < PJMEDIA_ENDPT_MAX_THREADS; ++i) e->ioqueue[i] = ioqueue;
  for (unsigned i = 0; i < worker_cnt; ++i) {
    if (!ioqueue) {
      e->own_queues[i] = std::make_unique<pj::EventLoop>();
      e->ioqueue[i] = e->own_queues[i].get();
      e->own_ioqueue = true;
    }
    e->thread[i] = std::thread(worker_proc, e);
    e->thread_cnt = i + 1;
  }
  e->fec_ssrc = draw_ssrc();
  e->rtx_ssrc = draw_ssrc();
  PJ_LOG(4, (kThis, "SSRC INFO:: fec ssrc - %d", int32_t(e->fec_ssrc)));
  PJ_LOG(4, (kThis, "SSRC INFO:: rtx ssrc - %d", int32_t(e->rtx_ssrc)));
  l.unlock();
  *out = e;
  return PJ_SUCCESS;
}

// Must not run on a worker, which would join itself. The workers are joined before the endpoint is
// deleted because they poll its loops to the end.
pj_status_t pjmedia_endpt_destroy(pjmedia_endpt* e) {
  if (!e) return PJ_EINVAL;
  e->quit_flag = true;
  // Every worker's loop is woken: a poll without time-out returns only then.
  for (unsigned i = 0; i < e->thread_cnt; ++i) {
    for (unsigned j = 0; j < e->thread_cnt; ++j) e->ioqueue[j]->wake();
    e->thread[i].join();
  }
  delete e;
  return PJ_SUCCESS;
}

pj::EventLoop* pjmedia_endpt_get_ioqueue_by_index(pjmedia_endpt* e, unsigned index) {
  return e && index < PJMEDIA_ENDPT_MAX_THREADS ? e->ioqueue[index] : nullptr;
}

std::thread* pjmedia_endpt_get_thread(pjmedia_endpt* e, unsigned index) {
  return e && index < e->thread_cnt ? &e->thread[index] : nullptr;
}

uint32_t pjmedia_endpt_get_fec_ssrc(const pjmedia_endpt* e) { return e ? e->fec_ssrc : 0; }
uint32_t pjmedia_endpt_get_rtx_ssrc(const pjmedia_endpt* e) { return e ? e->rtx_ssrc : 0; }

pj_status_t pjmedia_endpt_set_setting(pjmedia_endpt* e, unsigned index, const int32_t* value) {
  if (!e || !value || index >= PJMEDIA_ENDPT_SETTING_COUNT) return PJ_EINVAL;
  e->settings[index] = *value;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_endpt_get_setting(pjmedia_endpt* e, unsigned index, int32_t* value) {
  if (!e || !value || index >= PJMEDIA_ENDPT_SETTING_COUNT) return PJ_EINVAL;
  *value = e->settings[index];
  return PJ_SUCCESS;
}

pj_status_t pjmedia_endpt_set_rtp_callback(pjmedia_endpt* e, void* user_data, pjmedia_endpt_rtp_cb cb) {
  if (!e) return PJ_EINVAL;
  // Callback and data change together under the lock, so a call never pairs a new callback with
  // old data.
  std::lock_guard<std::mutex> l(e->cb_mutex);
  e->rtp_cb = cb;
  e->rtp_cb_data = cb ? user_data : nullptr;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_endpt_call_rtp_callback(pjmedia_endpt* e, int media_kind, const void* pkt, size_t size, int extra) {
  if (!e) return PJ_EINVAL;
  pjmedia_endpt_rtp_cb cb;
  void* data;
  {
    // Copied out so that the callback runs without the lock and may replace itself; one replaced
    // at that moment can still be called once more with its old data.
    std::lock_guard<std::mutex> l(e->cb_mutex);
    cb = e->rtp_cb;
    data = e->rtp_cb_data;
  }
  if (cb) cb(data, media_kind, pkt, size, extra);
  return PJ_SUCCESS;
}

// Formats come out in codec priority order, which SDP reads as order of preference. On failure m
// may be partly filled and must not be used.
pj_status_t pjmedia_endpt_create_audio_sdp(pjmedia_endpt* e, const pjmedia_sock_info& si, unsigned,
                                           pjmedia_sdp_media* m) {
  if (!e || !m) return PJ_EINVAL;
  common_part("audio", si, m);
  uint32_t max_bps = 0;
  if (e->codec_mgr) {
    std::vector<std::string> ids = e->codec_mgr->enum_codecs();
    if (ids.size() > kMaxCodecs) return PJ_ETOOMANY;
    for (const auto& id : ids) {
      pjmedia_codec_info ci;
      pjmedia_codec_param cp;
      if (e->codec_mgr->find_codec(id, &ci) != PJ_SUCCESS || e->codec_mgr->get_default_param(ci, &cp) != PJ_SUCCESS)
        continue;
      m->desc.fmt.push_back(std::to_string(ci.pt));
      // Payload types from 96 up are dynamic and mean nothing without an rtpmap; the static ones
      // below are known by number.
      if (ci.pt >= 96) {
        std::string v = std::to_string(ci.pt) + " " + ci.encoding_name + "/" +
                        std::to_string(ci.pt == 9 ? 8000 : ci.clock_rate);
        if (ci.channel_cnt > 1) v += "/" + std::to_string(ci.channel_cnt);
        add_attr(m, "rtpmap", v);
      }
      if (!cp.setting.dec_fmtp.param.empty()) {
        std::string f;
        if (pj_status_t st = fmtp_line(ci.pt, cp.setting.dec_fmtp, &f)) return st;
        add_attr(m, "fmtp", f);
      }
      // The largest codec rate, not the sum, since the formats are alternatives.
      max_bps = std::max(max_bps, cp.info.max_bps);
    }
  }
  // A codec table that lists these payload types itself has written them already.
  auto listed = [m](const char* pt) { return std::find(m->desc.fmt.begin(), m->desc.fmt.end(), pt) != m->desc.fmt.end(); };
  if (e->settings[PJMEDIA_ENDPT_SETTING_TELEPHONE_EVENT] && !listed("96")) {
    m->desc.fmt.push_back("96");
    add_attr(m, "rtpmap", "96 telephone-event/8000");
    add_attr(m, "fmtp", "96 0-15");
  }
  if (e->settings[PJMEDIA_ENDPT_SETTING_FEC] && !listed("123")) {
    m->desc.fmt.push_back("123");
    add_attr(m, "rtpmap", "123 red/8000");
  }
  if (max_bps) m->bandw.push_back({"TIAS", max_bps});
  return PJ_SUCCESS;
}

pj_status_t pjmedia_endpt_create_video_sdp(pjmedia_endpt* e, const pjmedia_sock_info& si, unsigned media_index,
                                           pjmedia_sdp_media* m) {
  if (!e || !m) return PJ_EINVAL;
  pjmedia_vid_codec_mgr* mgr = e->vid_codec_mgr ? e->vid_codec_mgr : pjmedia_vid_codec_mgr_instance();
  if (!mgr) {
    if (pj_status_t st = pjmedia_vid_codec_mgr_create(&mgr)) return st;
  }
  common_part("video", si, m);
  pjmedia_vid_codec_info info[kMaxCodecs];
  unsigned prio[kMaxCodecs];
  unsigned cnt = kMaxCodecs;
  if (pj_status_t st = mgr->enum_codecs_by_priority(&cnt, info, prio)) return st;
  uint32_t max_bps = 0;
  // The list is sorted by priority, so the first 0, a disabled codec, ends it: 200, 128, 0 gives
  // two.
  for (unsigned i = 0; i < cnt && prio[i] != 0; ++i) {
    // Only codecs that work in both directions and can deliver packets are offered, since the
    // media part is sendrecv.
    if (!(info[i].packings & PJMEDIA_VID_PACKING_PACKETS) || (info[i].dir & PJMEDIA_VID_CODEC_DIR_BOTH) != PJMEDIA_VID_CODEC_DIR_BOTH)
      continue;
    pjmedia_vid_codec_param param;
    if (mgr->get_default_param(&info[i], &param) != PJ_SUCCESS) continue;
    m->desc.fmt.push_back(std::to_string(info[i].pt));
    if (info[i].pt >= 96)
      add_attr(m, "rtpmap",
               std::to_string(info[i].pt) + " " + info[i].encoding_name + "/" + std::to_string(info[i].clock_rate));
    if (!param.dec_fmtp.param.empty()) {
      std::string f;
      if (pj_status_t st = fmtp_line(info[i].pt, param.dec_fmtp, &f)) return st;
      add_attr(m, "fmtp", f);
    }
    max_bps = std::max(max_bps, param.enc_fmt.det.vid.max_bps);
  }
  if (e->settings[PJMEDIA_ENDPT_SETTING_FEC]) {
    m->desc.fmt.push_back("122");
    add_attr(m, "rtpmap", "122 ulpfec/90000");
  }
  if (e->settings[PJMEDIA_ENDPT_SETTING_RTX]) {
    m->desc.fmt.push_back("125");
    add_attr(m, "rtpmap", "125 rtx/90000");
    for (unsigned i = 0; i < cnt; ++i) {
      char v[64];
      // apt names the payload type being resent: "125 apt=97;rtx-time=3000" for payload type 97.
      std::snprintf(v, sizeof(v), "%.*s apt=%d;rtx-time=%d", 3, "125", int(info[i].pt), kRtxTimeMs);
      add_attr(m, "fmtp", v);
    }
  }
  if (media_index == 1 && e->settings[PJMEDIA_ENDPT_SETTING_FEC_UNIQUE_SSRC]) {
    char v[48];
    std::snprintf(v, sizeof(v), "FID %d %d", int32_t(e->fec_ssrc), int32_t(e->rtx_ssrc));
    add_attr(m, "ssrc-group", v);
  }
  if (max_bps) m->bandw.push_back({"TIAS", max_bps});
  for (const char* fb : {"* ccm fir", "* ccm tmmbr", "* nack pli", "* ack rpsi", "* nack sli"}) add_attr(m, "rtcp-fb", fb);
  for (unsigned i = 0; i < cnt; ++i) add_attr(m, "rtcp-fb", std::to_string(info[i].pt) + " nack");
  return PJ_SUCCESS;
}
