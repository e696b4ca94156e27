// Audio-log taps: per owner (conference, input lane, output lane) the last seconds of chosen
// signals, each tap recording into a data-log ring while it runs and dumped on request as a
// WAV file or a packet recording. Block paths only try the locks: a busy group or tap drops
// the block's data, so a dump never holds up audio.
#pragma once

#include <cstdint>

#include "voice/engine/critical_section.h"

struct cdsp_stream;
struct datalog;

enum : uint32_t { CDSP_TAP_PACKETS = 1, CDSP_TAP_MEASUREMENTS = 6, CDSP_TAP_AUDIO = 7 };

struct cdsp_tap_desc {
  uint32_t tap_id;
  const char* file_name;
  uint32_t channels;
  uint32_t frame_samples;  // per regular write; 0 for packet taps
  uint32_t bits;
  uint32_t float_samples;
  uint32_t rate;         // frames per second
  uint32_t flags_value;  // 2: dumped only while audio logging is on
  uint32_t info_value;   // 2 audio data, 3 binary data
  uint32_t has_header;
  uint32_t header_value;  // codec id of the recording header
  uint32_t kind;
};

struct cdsp_tap {
  cdsp_tap_desc desc;
  const char* name;
  datalog* ring;  // null while stopped; under lock
  cdsp::CriticalSection lock;
};

struct cdsp_tap_group {
  cdsp_tap* taps;
  uint32_t count;
  cdsp::CriticalSection lock;
};

struct cdsp_tap_table {
  cdsp_tap_group* groups;
  uint32_t group_count;
};

enum cdsp_tap_owner { CDSP_TAP_OWNER_INPUT_LANE, CDSP_TAP_OWNER_OUTPUT_LANE, CDSP_TAP_OWNER_CONFERENCE };

// Conference taps.
enum : uint32_t {
  CONF_TAP_NET_RECEIVE = 0,
  CONF_TAP_NET_PLAY = 1,
  CONF_TAP_PBX_DOWNLINK = 2,
  CONF_TAP_PBX_DOWNLINK_PROC = 3,
  CONF_TAP_PBX_UPLINK = 4,
  CONF_TAP_NET_RECEIVE_PACKETS = 5,
  CONF_TAP_NET_OUTPUT = 6,
};
inline constexpr uint32_t kConfTapGroups = 5;

// 0, -3 when memory runs out.
int cdsp_tap_table_create(cdsp_tap_table** table, uint32_t groups);
// Stops every tap.
void cdsp_tap_table_destroy(cdsp_tap_table** table);
// 0; -5 for an index out of range or a group that exists; -3 when memory runs out.
int cdsp_tap_group_create(cdsp_tap_table* table, uint32_t group, const cdsp_tap_desc* descs, uint32_t count);

// A conference's five groups: frame and block durations in ms, its rate and codec.
int cdsp_conf_tap_table_create(cdsp_tap_table** table, uint32_t frame_ms, uint32_t block_ms, uint32_t native_rate,
                               uint32_t codec);
// An input lane's two groups and an output lane's one, for the lanes to own.
int cdsp_input_lane_tap_table_create(cdsp_tap_table** table, uint32_t input_channels, uint32_t processed_channels,
                                     uint32_t engine_rate, uint32_t input_block);
int cdsp_output_lane_tap_table_create(cdsp_tap_table** table, uint32_t channels, uint32_t engine_rate,
                                      uint32_t output_block);

// The group of an owner kind's tap id, or -5.
int cdsp_tap_group_of(cdsp_tap_owner owner, uint32_t tap_id);

// Block paths.
bool cdsp_tap_group_try_lock(cdsp_tap_table* table, uint32_t group);
void cdsp_tap_group_unlock(cdsp_tap_table* table, uint32_t group);
// Appends frame_samples frames (kind 7: float channels; kind 6: int32 channels).
void cdsp_tap_write(cdsp_tap_table* table, uint32_t group, uint32_t tap_id, const void* const* channels);
// Appends `count` frames, or bytes for a packet tap.
void cdsp_tap_write_record(cdsp_tap_table* table, uint32_t group, uint32_t tap_id, uint32_t count,
                           const void* const* channels);

// The manager's operations on a table; results as the owner entry points give them.
int cdsp_tap_start(cdsp_tap_table* table, cdsp_tap_owner owner, uint32_t tap_id, uint32_t seconds);
int cdsp_tap_stop(cdsp_tap_table* table, cdsp_tap_owner owner, uint32_t tap_id);
const char* cdsp_tap_find(cdsp_tap_table* table, cdsp_tap_owner owner, uint32_t tap_id);
uint32_t cdsp_tap_flags(cdsp_tap_table* table, cdsp_tap_owner owner, uint32_t tap_id);
uint32_t cdsp_tap_info(cdsp_tap_table* table, cdsp_tap_owner owner, uint32_t tap_id);
int cdsp_tap_write_stream(cdsp_tap_table* table, cdsp_tap_owner owner, uint32_t tap_id, cdsp_stream* stream);

// "input_stats.bin", "output_stats.bin", "conf_stats.bin" by kind 0-2; null otherwise.
const char* cdsp_stats_file_name(uint32_t kind);
