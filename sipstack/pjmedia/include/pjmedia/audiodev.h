// Audio devices: factories register their devices, which are numbered across factories in
// registration order. In this stack a sound device stream does its own coding and transport:
// the user agent hands it the call's received RTP and RTCP (put_rtp, put_rtcp) and binds the
// call's media to it through a capability.
#pragma once
#include <cstdint>

#include "pjmedia/errno.h"
#include "pjmedia/types.h"

using pjmedia_aud_dev_index = int;
constexpr pjmedia_aud_dev_index PJMEDIA_AUD_DEFAULT_CAPTURE_DEV = -1;
constexpr pjmedia_aud_dev_index PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV = -2;
constexpr pjmedia_aud_dev_index PJMEDIA_AUD_INVALID_DEV = -3;
constexpr pjmedia_aud_dev_index PJMEDIA_AUD_NO_DEV = -4;  // no device for one direction
constexpr pjmedia_aud_dev_index PJSUA_SND_NULL_DEV = -99;

// Audio device status codes (420000 range).
constexpr pj_status_t PJMEDIA_EAUD_ERR = 420001;
constexpr pj_status_t PJMEDIA_EAUD_INIT = 420003;     // the audio subsystem is not started
constexpr pj_status_t PJMEDIA_EAUD_INVDEV = 420004;   // no such device
constexpr pj_status_t PJMEDIA_EAUD_NODEV = 420005;    // no device of that direction
constexpr pj_status_t PJMEDIA_EAUD_INVCAP = 420008;   // capability not supported
constexpr pj_status_t PJMEDIA_EAUD_NOTREADY = 420012;

// Directions of a sound device (bits of pjmedia_aud_param::dir).
constexpr unsigned PJMEDIA_AUD_DIR_CAPTURE = 1;
constexpr unsigned PJMEDIA_AUD_DIR_PLAYBACK = 2;
constexpr unsigned PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK = 3;

enum pjmedia_aud_dev_cap : unsigned {
  PJMEDIA_AUD_DEV_CAP_EXT_FORMAT = 1,
  PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY = 2,
  PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY = 4,
  PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING = 8,
  PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING = 16,
  PJMEDIA_AUD_DEV_CAP_INPUT_SIGNAL_METER = 32,
  PJMEDIA_AUD_DEV_CAP_OUTPUT_SIGNAL_METER = 64,
  PJMEDIA_AUD_DEV_CAP_INPUT_ROUTE = 128,
  PJMEDIA_AUD_DEV_CAP_OUTPUT_ROUTE = 256,
  PJMEDIA_AUD_DEV_CAP_EC = 512,
  PJMEDIA_AUD_DEV_CAP_EC_TAIL = 1024,
  PJMEDIA_AUD_DEV_CAP_SESSION_MUTE = 0x4000,
  PJMEDIA_AUD_DEV_CAP_MIC_MUTE = 0x8000,
  PJMEDIA_AUD_DEV_CAP_CONFIG_MAP = 0x10000,
  PJMEDIA_AUD_DEV_CAP_CALL_MED = 0x20000,
  PJMEDIA_AUD_DEV_CAP_MUTE_AUDIO = 0x40000,
  PJMEDIA_AUD_DEV_CAP_STATS = 0x80000,
  PJMEDIA_AUD_DEV_CAP_TEST_SOUND = 0x100000,
  PJMEDIA_AUD_DEV_CAP_RESTART = 0x200000,
  PJMEDIA_AUD_DEV_CAP_EC_MODE = 0x1000000,
  PJMEDIA_AUD_DEV_CAP_MIC_MONITOR = 0x2000000,
  PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_VOLUME = 0x4000000,
  PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_MUTE = 0x8000000,
};

struct pjmedia_aud_dev_info {
  char name[128] = {};
  unsigned input_count = 0;
  unsigned output_count = 0;
  unsigned default_samples_per_sec = 0;
  char driver[128] = {};  // the device's identifier text
  unsigned caps = 0;
  unsigned routes = 0;
  unsigned ext_fmt_cnt = 0;
};

struct pjmedia_aud_param {
  unsigned dir = 0;
  pjmedia_aud_dev_index rec_id = PJMEDIA_AUD_INVALID_DEV;
  pjmedia_aud_dev_index play_id = PJMEDIA_AUD_INVALID_DEV;
  unsigned clock_rate = 0;
  unsigned channel_count = 0;
  unsigned samples_per_frame = 0;
  unsigned bits_per_sample = 0;
  unsigned flags = 0;  // capabilities whose values below are valid
  unsigned input_latency_ms = 0;
  unsigned output_latency_ms = 0;
  unsigned input_vol = 0;
  unsigned output_vol = 0;
  unsigned input_route = 0;
  unsigned output_route = 0;
  int ec_enabled = 0;
  unsigned ec_tail_ms = 0;
  int vad = 0;               // set by the voice-engine device's default parameters
  void* dev_config = nullptr;  // handed to the device configuration's look-up
  // Filled by the user agent at every open.
  int32_t spk_in_list = 0;
  int32_t mic_in_list = 0;
  void* observer = nullptr;
};

// The value of capability 0x200000: switch the open stream to other devices.
struct pjmedia_aud_restart_param {
  unsigned dir = 0;
  pjmedia_aud_dev_index rec_id = PJMEDIA_AUD_INVALID_DEV;
  pjmedia_aud_dev_index play_id = PJMEDIA_AUD_INVALID_DEV;
};

// The value of capability 0x80000.
struct pjmedia_aud_dev_stats {
  uint32_t local_ssrc = 0;
  uint32_t remote_ssrc = 0;
  int64_t last_rtcp_rx_sec = 0;
  int64_t last_rtcp_rx_msec = 0;
  uint32_t rtcp_rx_count = 0;
  uint64_t bytes_sent = 0;
  uint32_t packets_sent = 0;
  uint64_t bytes_received = 0;
  uint32_t packets_received = 0;
  uint32_t tx_fraction_lost = 0;
  uint32_t tx_cumulative_lost = 0;
  uint32_t rx_fraction_lost = 0;
  uint32_t rx_cumulative_lost = 0;
  uint32_t tx_jitter_ms = 0;
  uint32_t rx_jitter_ms = 0;
  int32_t rtt_us = -1;
  int32_t rtt_us2 = -1;
  uint16_t last_sent_seq = 0;
  uint32_t last_sent_ts = 0;
};

struct pjsua_call_media;
// The value of PJMEDIA_AUD_DEV_CAP_CALL_MED: the negotiated audio payload type and the call's
// media record; a null value unbinds.
struct pjmedia_aud_call_med {
  int pt = -1;
  unsigned clock_rate = 0;
  char codec_name[32] = {};
  unsigned channel_cnt = 1;
  unsigned ptime_ms = 20;
  pjsua_call_media* call_med = nullptr;
};

struct pjmedia_aud_stream;
struct pjmedia_aud_dev_factory;

struct pjmedia_aud_rec_cb {
  void* user_data = nullptr;
};

struct pjmedia_aud_dev_factory_op {
  pj_status_t (*init)(pjmedia_aud_dev_factory* f) = nullptr;
  pj_status_t (*destroy)(pjmedia_aud_dev_factory* f) = nullptr;
  unsigned (*get_dev_count)(pjmedia_aud_dev_factory* f) = nullptr;
  pj_status_t (*get_dev_info)(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_dev_info* info) = nullptr;
  pj_status_t (*default_param)(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_param* param) = nullptr;
  pj_status_t (*create_stream)(pjmedia_aud_dev_factory* f, const pjmedia_aud_param* param, void* user_data,
                               pjmedia_aud_stream** out) = nullptr;
  pj_status_t (*refresh)(pjmedia_aud_dev_factory* f) = nullptr;
};

struct pjmedia_aud_dev_factory {
  struct {
    unsigned drv_idx = 0;
  } sys;
  pjmedia_aud_dev_factory_op* op = nullptr;
};

struct pjmedia_aud_stream_op {
  pj_status_t (*get_param)(pjmedia_aud_stream* s, pjmedia_aud_param* param) = nullptr;
  pj_status_t (*get_cap)(pjmedia_aud_stream* s, unsigned cap, void* value) = nullptr;
  pj_status_t (*set_cap)(pjmedia_aud_stream* s, unsigned cap, const void* value) = nullptr;
  pj_status_t (*start)(pjmedia_aud_stream* s) = nullptr;
  pj_status_t (*stop)(pjmedia_aud_stream* s) = nullptr;
  pj_status_t (*destroy)(pjmedia_aud_stream* s) = nullptr;
  pj_status_t (*put_rtp)(pjmedia_aud_stream* s, pjsua_call_media* call_med, const void* pkt, size_t size) = nullptr;
  pj_status_t (*put_rtcp)(pjmedia_aud_stream* s, pjsua_call_media* call_med, const void* pkt, size_t size) = nullptr;
};

struct pjmedia_aud_stream {
  struct {
    unsigned drv_idx = 0;
  } sys;
  pjmedia_aud_stream_op* op = nullptr;
};

// The subsystem: factories can be registered only while it runs.
pj_status_t pjmedia_aud_subsys_init();
pj_status_t pjmedia_aud_subsys_shutdown();
bool pjmedia_aud_subsys_running();
// Runs the factory's init; a factory whose init fails is destroyed and not registered.
// The registry does not own the factory's memory: destroy runs at unregister or shutdown.
pj_status_t pjmedia_aud_register_factory(pjmedia_aud_dev_factory* f);
pj_status_t pjmedia_aud_unregister_factory(pjmedia_aud_dev_factory* f);
unsigned pjmedia_aud_dev_count();
// -1 and -2 name the first device with input, respectively output, channels.
pj_status_t pjmedia_aud_dev_get_info(pjmedia_aud_dev_index id, pjmedia_aud_dev_info* info);
pj_status_t pjmedia_aud_dev_lookup(const char* driver, pjmedia_aud_dev_index* id);
pj_status_t pjmedia_aud_dev_default_param(pjmedia_aud_dev_index id, pjmedia_aud_param* param);
// Re-reads every factory's device list.
pj_status_t pjmedia_aud_dev_refresh();
// Resolves -1/-2 and hands the factory its own indexes.
pj_status_t pjmedia_aud_stream_create(const pjmedia_aud_param* param, void* user_data, pjmedia_aud_stream** out);
pj_status_t pjmedia_aud_stream_get_param(pjmedia_aud_stream* s, pjmedia_aud_param* param);
pj_status_t pjmedia_aud_stream_get_cap(pjmedia_aud_stream* s, unsigned cap, void* value);
pj_status_t pjmedia_aud_stream_set_cap(pjmedia_aud_stream* s, unsigned cap, const void* value);
pj_status_t pjmedia_aud_stream_start(pjmedia_aud_stream* s);
pj_status_t pjmedia_aud_stream_stop(pjmedia_aud_stream* s);
pj_status_t pjmedia_aud_stream_destroy(pjmedia_aud_stream* s);
// A stream whose table leaves the operation empty drops the packet (answers 0).
pj_status_t pjmedia_aud_stream_put_rtp(pjmedia_aud_stream* s, pjsua_call_media* call_med, const void* pkt, size_t size);
pj_status_t pjmedia_aud_stream_put_rtcp(pjmedia_aud_stream* s, pjsua_call_media* call_med, const void* pkt, size_t size);

struct pjmedia_sdp_session;
// The send codec of the negotiated audio line at the index: the remote's first format that
// is not telephone-event (static payload types 0, 8 and 9 need no rtpmap), its packet time
// (a=ptime, else 20 ms). 220104 when the line is not audio, 70004 when the index is outside
// either description or no codec is left.
pj_status_t pjmedia_aud_stream_info_from_sdp(const pjmedia_sdp_session& local, const pjmedia_sdp_session& remote,
                                             unsigned idx, pjmedia_aud_call_med* out);
