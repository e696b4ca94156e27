// Media endpoint: the root of the media stack. It owns the media workers with their event
// loops, the integer settings the call manager sets before a call, the SSRCs of the FEC and
// RTX streams, the packet hook, and writes the audio and video media lines of every offer.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <pj/ioqueue.h>

#include "pjmedia/codec.h"
#include "pjmedia/sdp.h"
#include "pjmedia/vid_codec.h"

enum pjmedia_endpt_setting : unsigned {
  PJMEDIA_ENDPT_SETTING_TELEPHONE_EVENT = 0,
  PJMEDIA_ENDPT_SETTING_FEC = 1,
  PJMEDIA_ENDPT_SETTING_RESERVED = 2,
  PJMEDIA_ENDPT_SETTING_RTX = 3,
  PJMEDIA_ENDPT_SETTING_EXT_BWE = 4,
  PJMEDIA_ENDPT_SETTING_NEW_NACK = 5,
  PJMEDIA_ENDPT_SETTING_FEC_UNIQUE_SSRC = 6,
  PJMEDIA_ENDPT_SETTING_REMOTE_FEC_UNIQUE_SSRC = 7,
  PJMEDIA_ENDPT_SETTING_RTCP_XR = 8,
};
constexpr unsigned PJMEDIA_ENDPT_SETTING_COUNT = 9;
constexpr unsigned PJMEDIA_ENDPT_MAX_THREADS = 16;

constexpr unsigned PJMEDIA_TELEPHONE_EVENT_PT = 96;
constexpr unsigned PJMEDIA_RED_PT = 123;
constexpr unsigned PJMEDIA_ULPFEC_PT = 122;
constexpr unsigned PJMEDIA_RTX_PT = 125;

// Media kind: 0 audio, 1 video stream, 2 content stream.
using pjmedia_endpt_rtp_cb = void (*)(void* user_data, int media_kind, const void* pkt, size_t size, int extra);

struct pjmedia_endpt {
  pj::EventLoop* ioqueue[PJMEDIA_ENDPT_MAX_THREADS] = {};
  std::unique_ptr<pj::EventLoop> own_queues[PJMEDIA_ENDPT_MAX_THREADS];
  bool own_ioqueue = false;
  unsigned thread_cnt = 0;
  std::thread thread[PJMEDIA_ENDPT_MAX_THREADS];
  std::atomic<bool> quit_flag{false};
  std::mutex thread_mutex;  // held while the workers are created
  int32_t settings[PJMEDIA_ENDPT_SETTING_COUNT] = {1, 1, 1, 0, 0, 0, 0, 0, 0};
  std::mutex cb_mutex;
  pjmedia_endpt_rtp_cb rtp_cb = nullptr;
  void* rtp_cb_data = nullptr;
  uint32_t fec_ssrc = 0;
  uint32_t rtx_ssrc = 0;
  std::unique_ptr<pjmedia_codec_mgr> codec_mgr = std::make_unique<pjmedia_codec_mgr>();  // audio codecs
  pjmedia_vid_codec_mgr* vid_codec_mgr = nullptr;  // none: the process's manager
};

// At most 16 workers; with no event loop given, one loop per worker is made and owned.
pj_status_t pjmedia_endpt_create(pj::EventLoop* ioqueue, unsigned worker_cnt, pjmedia_endpt** out);
pj_status_t pjmedia_endpt_destroy(pjmedia_endpt* endpt);
pj::EventLoop* pjmedia_endpt_get_ioqueue_by_index(pjmedia_endpt* endpt, unsigned index);
std::thread* pjmedia_endpt_get_thread(pjmedia_endpt* endpt, unsigned index);
uint32_t pjmedia_endpt_get_fec_ssrc(const pjmedia_endpt* endpt);
uint32_t pjmedia_endpt_get_rtx_ssrc(const pjmedia_endpt* endpt);
pj_status_t pjmedia_endpt_set_setting(pjmedia_endpt* endpt, unsigned index, const int32_t* value);
pj_status_t pjmedia_endpt_get_setting(pjmedia_endpt* endpt, unsigned index, int32_t* value);
pj_status_t pjmedia_endpt_set_rtp_callback(pjmedia_endpt* endpt, void* user_data, pjmedia_endpt_rtp_cb cb);
pj_status_t pjmedia_endpt_call_rtp_callback(pjmedia_endpt* endpt, int media_kind, const void* pkt, size_t size,
                                            int extra);

// The transport address a media line is written for.
struct pjmedia_sock_info {
  std::string addr = "127.0.0.1";
  uint16_t rtp_port = 0;
};
pj_status_t pjmedia_endpt_create_audio_sdp(pjmedia_endpt* endpt, const pjmedia_sock_info& si, unsigned options,
                                           pjmedia_sdp_media* out);
pj_status_t pjmedia_endpt_create_video_sdp(pjmedia_endpt* endpt, const pjmedia_sock_info& si, unsigned media_index,
                                           pjmedia_sdp_media* out);
