// A conference: the engine's side of one voice connection. The uplink turns the primary input
// lane's processed blocks into numbered voice packets (mute, discontinuous sending, probing);
// the downlink plays the packets pushed from the network to the primary output lane; the
// conference's settings and measurements are its 21 parameter rows.
//
// Each device thread picks up only the parameter rows of its own path, so the uplink and the
// downlink share no state but `rotation`.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "voice/engine/critical_section.h"
#include "voice/engine/engine.h"
#include "voice/engine/params.h"
#include "voice/engine/payload.h"

struct dtmf_gen;
struct dtmf_node;
struct jbuf;
struct level_meter;
struct netout;
struct std_codec_adapter;
struct cdsp_scratch;
struct cdsp_stream;
struct cdsp_tap_table;
struct jbuf_stats_record;

// The opening record.
struct cdsp_conf_config {
  uint32_t codec;
  uint32_t bitrate;
  uint32_t bitrate2;       // 48000 for a codec that needs the full band
  uint32_t standard_flag;  // 1 for the standard codecs (17, 18: 0 or 1), 0 for OVC2
};

// Switches word.
enum : uint32_t {
  CDSP_CONF_JITTER_BUFFER = 1,
  // Codec 13 only. Kept, but it selects nothing: no decoder here has a second mode for it, and
  // the frame's mode word already counts lost blocks.
  CDSP_CONF_SOUNDFIELD_DOWNLINK_GATING = 2,
  CDSP_CONF_FORWARD_ERROR_CORRECTION = 4,
  CDSP_CONF_FIXED_DEPTH = 8,  // the last argument of cdsp_conf_open is a depth in ms
};

// A received or produced packet.
struct cdsp_packet {
  void* packet;           // received: the caller's handle; produced: the packet bytes
  uint32_t size;          // payload bytes
  uint32_t arrival_us;    // received: engine clock, 0 for now
  uint32_t arrival_given; // 0: the engine stamps the arrival
  uint32_t sequence;      // received standard-codec packets: the RTP sequence number
  uint32_t timestamp;     // produced: 1/8000 s units
  uint32_t marker;        // produced: 1 on the first packet of a talk burst
};

typedef void (*cdsp_conf_packet_fn)(const cdsp_packet* packet, void* context);

// The statistics record given to callers: 18 words.
inline constexpr uint32_t kConfStatsWords = 18;

// Where the downlink hands its frames: the primary output lane's renderer.
struct cdsp_conf_renderer {
  // Renders one frame of a conference with the conference's gain of this block; its decoded
  // signal is added into `mix` (the engine's mix scratch, output_block floats).
  void (*render_frame)(void* lane, uint32_t conference, pspace* frame, float gain, float* mix);
  // Adds the conference's rendered block to the lane's own mix with the gain.
  void (*add_block)(void* lane, uint32_t conference, const float* mix, float gain);
  void* lane;
};

// created_parts bits.
enum : uint32_t {
  CONF_PART_UP_SCRATCH = 1u << 0,
  CONF_PART_READER = 1u << 1,
  CONF_PART_JBUF = 1u << 2,
  CONF_PART_NETOUT = 1u << 3,
  CONF_PART_PACKET = 1u << 4,
  CONF_PART_DOWN_SCRATCH = 1u << 5,
  CONF_PART_ADAPTER = 1u << 6,
  CONF_PART_DTMF = 1u << 7,
  CONF_PART_PARAMS = 1u << 8,
  CONF_PART_METER = 1u << 9,
  CONF_PART_FRAMES = 1u << 10,
  CONF_PART_TAPS = 1u << 11,
};

struct cdsp_conf_current_packet {
  void* handle;  // null: none
  const uint8_t* payload;
  uint32_t size;
  uint32_t sequence;
  uint32_t timestamp;
  uint32_t marker;
};

struct cdsp_conf {
  cdsp_param_set* params;  // the 21 conference rows; first, for the parameter access
  int32_t id;
  cdsp_conf_config config;
  uint32_t switches;
  uint32_t is_standard;
  uint32_t frame_ms;
  uint32_t jbuf_frame_ms;  // 10 for G.729, whose packets count 10 ms frames; else frame_ms
  uint32_t block_ms;
  uint32_t native_rate;
  uint32_t engine_rate;
  uint32_t block_samples;
  uint32_t fec_allowed;
  cdsp_conf_packet_fn packet_cb;
  void* packet_ctx;
  cdsp_net_trace_fn trace_fn;  // the engine's network-trace callback, or null
  void* trace_ctx;
  cdsp_packet_release_fn release_fn;
  void* release_ctx;
  cdsp_packet_data_fn data_fn;
  void* data_ctx;
  cdsp_clock_source clock;

  // Uplink (the input lane's thread).
  int32_t in_mute;
  int32_t prev_in_mute;
  float in_level_db;
  uint32_t fec_delay;
  std::atomic<int32_t> rotation;  // degrees; read by both paths
  uint32_t block_count;
  uint32_t last_vad;
  uint32_t silent_blocks;
  uint32_t probe_blocks;
  uint32_t probe_sent;
  uint32_t silence_limit;
  std::atomic<int32_t> log_event;
  std::atomic<int32_t> log_event_pending;
  uint32_t g729_after_descriptor;  // the previous packet was a silence descriptor or empty

  // Downlink (the output lane's thread).
  uint32_t downlink_blocks;
  int32_t out_mute;
  int32_t out_muted;
  float out_gain;
  float out_level_db;
  int32_t connected;
  uint32_t buffer_length;
  uint32_t concealed;
  cdsp_conf_current_packet current_packet;
  uint32_t packet_pending;
  // G.729 in 10 ms packets: the block's second packet, played behind the first from `joined`.
  void* second_handle;
  uint8_t joined[20];
  float block_gain;
  // Without a receive side the network thread hands packets straight to the downlink.
  std::mutex direct_lock;
  cdsp_conf_current_packet direct_packet;

  // Components.
  cdsp_scratch* up_scratch;
  cdsp_scratch* down_scratch;
  payload_reader* reader;
  jbuf* buffer;
  generic_parse_state parse;
  std::mutex parse_lock;  // the network thread's standard parse state
  netout* out;
  uint8_t* packet_buffer;
  uint32_t packet_capacity;
  level_meter* meter;
  std_codec_adapter* adapter;
  dtmf_gen* dtmf;
  cdsp::CriticalSection dtmf_lock;
  dtmf_node* dtmf_pending;  // under dtmf_lock
  uint32_t dtmf_cancel;     // under dtmf_lock
  pspace* down_frame;   // the frame yielded to the renderer
  pspace* coded_frame;  // standard codecs: the payload frame the reader fills
  pspace* pcm_block;    // standard codecs: the uplink block at the codec's rate
  float* up_samples;    // its samples
  float* down_values;   // a standard-codec frame's values at the engine rate
  uint32_t reader_loaded;
  cdsp_tap_table* taps;
  uint32_t created_parts;
};

// 0 and the id, or a cdsp_result.
int cdsp_conf_open(cdsp_engine* engine, int32_t* id, const cdsp_conf_config* config, cdsp_conf_packet_fn packet_cb,
                   void* packet_ctx, uint32_t switches, int32_t in_mute, int32_t out_mute, uint32_t last_value);
void cdsp_conf_close(cdsp_engine* engine, int32_t id);
// 0, or -5 when the id names no open conference (the packet stays the caller's).
int cdsp_conf_push_packet(cdsp_engine* engine, int32_t id, const cdsp_packet* packet);
// 0, -6, -5, or -28 without a receive side.
int cdsp_conf_get_stats(cdsp_engine* engine, int32_t id, uint32_t* stats);
// The 18 words from the jitter buffer's record.
void cdsp_conf_stats_from_record(const jbuf_stats_record* record, uint32_t* stats);
int cdsp_conf_send_dtmf(cdsp_engine* engine, int32_t id, const uint32_t* codes, uint32_t count);
int cdsp_conf_cancel_dtmf(cdsp_engine* engine, int32_t id);

// Audio-log taps of a conference (ids 0-6). Start: 0, -5, -7, -3, -8, -1; stop: 0, -5, -7;
// write: 0, -5, -15. The queries answer null or 0 for an unknown conference or tap, and the
// flags and info only while the tap records.
int cdsp_conf_start_audio_log(cdsp_engine* engine, int32_t id, uint32_t tap, uint32_t seconds);
int cdsp_conf_stop_audio_log(cdsp_engine* engine, int32_t id, uint32_t tap);
const char* cdsp_conf_find_audio_log(cdsp_engine* engine, int32_t id, uint32_t tap);
uint32_t cdsp_conf_audio_log_flags(cdsp_engine* engine, int32_t id, uint32_t tap);
uint32_t cdsp_conf_audio_log_info(cdsp_engine* engine, int32_t id, uint32_t tap);
int cdsp_conf_write_audio_log(cdsp_engine* engine, int32_t id, uint32_t tap, cdsp_stream* stream);
// The input lane's statistics record: 0, -2 (kind other than 0), -21 (statistics off), -6, -5,
// -15, -1 (the lane keeps no statistics).
int cdsp_write_lane_stats(cdsp_engine* engine, uint32_t kind, int32_t lane, cdsp_stream* stream);

// Tap writers of the three paths.
void cdsp_conf_tap_received(cdsp_conf* conf, const cdsp_packet* packet, const uint8_t* payload, uint32_t sequence,
                            uint32_t talk_burst, uint32_t voice);
void cdsp_conf_tap_downlink(cdsp_conf* conf, const float* decoded, const float* processed);
void cdsp_conf_tap_played(cdsp_conf* conf);
void cdsp_conf_tap_uplink(cdsp_conf* conf, const float* samples, bool sent);

// Inside the engine. The uplink of one processed capture block (kind 2 planes, a level word and
// a voice state); voice and talk-start values of the OVC codecs and of the standard codecs.
int cdsp_conf_process_inlane_data(cdsp_conf* conf, pspace* block, uint32_t vad, uint32_t talk_start,
                                  uint32_t std_vad, uint32_t std_talk_start, cdsp_time now);
// The capture path, for each block it hands to the conference: marks the block while LOG_EVENT
// is set, and the first block after each non-zero write, so a short event is never missed.
void cdsp_conf_mark_log_event(cdsp_conf* conf, pspace* block);
void cdsp_render_conferences(cdsp_engine* engine, const cdsp_conf_renderer* renderer, int32_t* any_connected,
                             cdsp_time now);
void cdsp_conf_downlink_begin(cdsp_conf* conf, cdsp_time now);
// The next frame of the current packet, or null when none is left.
pspace* cdsp_conf_downlink_next(cdsp_conf* conf);
void cdsp_conf_downlink_end(cdsp_conf* conf, const float* mix);

// Parameter pick-up and publishing, per path.
void cdsp_conf_update_uplink_params(cdsp_conf* conf);
void cdsp_conf_update_downlink_params(cdsp_conf* conf);
void cdsp_conf_publish_uplink_params(cdsp_conf* conf);
void cdsp_conf_publish_downlink_params(cdsp_conf* conf);
