// The engine instance: the root of the media engine's plain function interface. The device
// manager creates one with cdsp_init and destroys it with cdsp_shutdown; every other entry
// point takes it first. The engine has no threads: its entry points run on their callers'.
#pragma once

#include <cstdint>

#include "voice/engine/engine_clock.h"
#include "voice/engine/pool.h"
#include "voice/engine/pspace.h"
#include "voice/engine/rwlock.h"
#include "voice/engine/sample_format.h"

struct cdsp_engine;

// Levels the engine hands to its log callbacks.
enum cdsp_log_level : int { CDSP_LOG_ERROR = 1, CDSP_LOG_WARNING = 2, CDSP_LOG_INFO = 4, CDSP_LOG_DEBUG = 8 };

typedef void (*cdsp_log_fn)(int level, const char* text, void* context);
typedef void (*cdsp_capture_tap_fn)(cdsp_engine* engine, const cdsp_channel_buffers* block, uint32_t frames,
                                    uint32_t device_type, void* context);
// Fetches a block of a local stream: count in/out, seven channel buffers, angles, two
// level sets (Q3 dB), gains (Q8), end flag in/out, the stream's context; 0 when it
// delivered audio.
typedef int (*cdsp_local_stream_fn)(int32_t stream, uint32_t* count, float* const* channels, int32_t* angles,
                                    int32_t* levels_a, int32_t* levels_b, int32_t* gains, int32_t* end_flag,
                                    void* context);
typedef void (*cdsp_lane_drained_fn)(int32_t lane, uintptr_t completion);
typedef void (*cdsp_packet_release_fn)(void* context, void* packet);
typedef void (*cdsp_primary_changed_fn)(int32_t lane, int32_t other_lane, void* context);
typedef const uint8_t* (*cdsp_packet_data_fn)(void* context, void* packet);
typedef void (*cdsp_net_trace_fn)(uint32_t owner_kind, int32_t conference, uint32_t record_kind, uint32_t source,
                                  const void* data, uint32_t size, void* context);

// Filled by the caller of cdsp_init and copied into the instance.
struct cdsp_config {
  uint32_t max_input_lanes;
  uint32_t max_output_lanes;
  uint32_t max_conferences;
  uint32_t input_rate;   // Hz; 0 means 32000; 32000, 16000 or 8000
  uint32_t output_rate;  // the same rule; must equal input_rate
  uint32_t block_ms;
  int32_t stats_enabled;
  cdsp_log_fn log_fn;
  void* log_ctx;
  cdsp_log_fn rt_log_fn;  // from real-time paths
  void* rt_log_ctx;
  cdsp_capture_tap_fn capture_tap_fn;
  void* capture_tap_ctx;
  cdsp_local_stream_fn local_stream_fn;
  cdsp_lane_drained_fn input_lane_drained_fn;
  cdsp_lane_drained_fn output_lane_drained_fn;
  cdsp_packet_release_fn packet_release_fn;
  void* packet_release_ctx;
  cdsp_primary_changed_fn primary_input_changed_fn;
  void* primary_input_changed_ctx;
  cdsp_primary_changed_fn primary_output_changed_fn;
  void* primary_output_changed_ctx;
  cdsp_packet_data_fn packet_data_fn;
  void* packet_data_ctx;
  cdsp_net_trace_fn net_trace_fn;  // null turns tracing off
  void* net_trace_ctx;
  uint32_t net_trace_length;
};

// The clock record every conference receives.
struct cdsp_engine_clock {
  cdsp_time clock_start_us;  // when the timer period was raised; 0 when that failed
  uint32_t timer_period;     // ms
};

struct cdsp_engine {
  cdsp_config config;
  uint32_t input_block;   // samples per block
  uint32_t output_block;
  // Primary lanes, -1 when none; guarded by the list lock of their side.
  int32_t primary_input;
  int32_t primary_output;
  int32_t requested_primary_input;
  int32_t requested_primary_output;
  cdsp_rwlock input_list_lock;
  cdsp_rwlock output_list_lock;
  cdsp_pool* conferences;   // element: cdsp_conf*
  cdsp_pool* input_lanes;   // element: cdsp_lane_record
  cdsp_pool* output_lanes;  // element: cdsp_lane_record
  pspace* empty_block;
  pspace* engine_block;  // the capture block shared when several conferences are open
  cdsp_clock_source clock_source;
  cdsp_engine_clock clock;
  cdsp_time created_us;
  float* mix_scratch;  // output_block floats
  // Tests only: runs on the primary input's thread after it saw a pending request and before
  // it takes the list lock to apply it.
  void (*primary_input_gap_hook)(cdsp_engine* engine);
};

// 0 and the new instance, or -3, -12, -2, -1.
int cdsp_init(cdsp_engine** out, const cdsp_config* config);
// The same with the clock it reads.
int cdsp_init_with_clock(cdsp_engine** out, const cdsp_config* config, cdsp_clock_source clock);
// Conferences and lanes must have been closed; their slots are not visited.
void cdsp_shutdown(cdsp_engine* engine);
// The engine clock; 0 for a null instance.
uint32_t cdsp_timestamp_us(const cdsp_engine* engine);
cdsp_time cdsp_now(const cdsp_engine* engine);
void cdsp_log(const cdsp_engine* engine, int level, const char* text);
void cdsp_log_rt(const cdsp_engine* engine, int level, const char* text);

// Lanes: one per open device stream. The device manager opens a lane, sets the primaries,
// drives it from the device thread one chunk at a time, prepares the close, waits for the
// drained callback and closes it.
struct cdsp_device_info;

// 0 and the lane id; -12 an unsupported device rate, -3, -4 a full pool, or the lane's result.
int cdsp_open_input_lane(cdsp_engine* engine, int32_t* lane, uint32_t device_rate, uint32_t device_type,
                         const cdsp_device_info* device);
int cdsp_open_output_lane(cdsp_engine* engine, int32_t* lane, uint32_t device_rate, uint32_t device_type,
                          uint32_t local_streams, const cdsp_device_info* device);
// 0 or -5.
int cdsp_input_lane_prepare_close(cdsp_engine* engine, int32_t lane, uintptr_t completion);
int cdsp_output_lane_prepare_close(cdsp_engine* engine, int32_t lane, uintptr_t completion);
// 0, -6 or -5; waits for a running block call of the lane.
int cdsp_close_input_lane(cdsp_engine* engine, int32_t lane);
int cdsp_close_output_lane(cdsp_engine* engine, int32_t lane);
// A lane id or -1; 0 or -5.
int cdsp_set_primary_input_lane(cdsp_engine* engine, int32_t lane);
int cdsp_set_primary_output_lane(cdsp_engine* engine, int32_t lane);
void cdsp_get_primary_input_lane(cdsp_engine* engine, int32_t* lane);
void cdsp_get_primary_output_lane(cdsp_engine* engine, int32_t* lane);
// 0, -6, -11, -5, -7 (already open), -3.
int cdsp_open_echo_reference(cdsp_engine* engine, int32_t lane, uint32_t channels, uint32_t echo_rate);
// 0, -6, -5.
int cdsp_close_echo_reference(cdsp_engine* engine, int32_t lane);
// One captured chunk: 0, -6, -5 or the last conference's uplink result.
int cdsp_process_input(cdsp_engine* engine, int32_t lane, const cdsp_channel_buffers* chunk, uint32_t frames,
                       cdsp_time time);
// Fills `frames` frames to play: 0 or -5.
int cdsp_pull_output(cdsp_engine* engine, int32_t lane, const cdsp_channel_buffers* out, uint32_t frames,
                     cdsp_time time, int32_t render);
// The samples an output device reports as played: 0, -5, -19, -14.
int cdsp_output_lane_push_echo(cdsp_engine* engine, int32_t lane, const cdsp_channel_buffers* chunk,
                               uint32_t frames, cdsp_time time);
// 0 and the stream id (-1 on failure), -6, -5, -4.
int cdsp_output_lane_open_local_stream(cdsp_engine* engine, int32_t* stream, int32_t lane, void* context);
int cdsp_output_lane_close_local_stream(cdsp_engine* engine, int32_t stream, int32_t lane);
