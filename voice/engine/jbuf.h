// The jitter buffer: received payloads are placed by sequence number on a ring of playout
// positions, their timing restarts at each talk burst, the depth follows the arrival jitter
// (bounded below by the downlink minimum latency), and exactly one entry is pulled per block.
// Every packet it gives up goes back to the owner's free callback, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "voice/engine/datalog.h"
#include "voice/engine/jbuf_entry.h"
#include "voice/engine/jbuf_state_coder.h"
#include "voice/engine/jbuf_stats.h"
#include "voice/engine/jopt.h"

struct jbuf_config {
  uint32_t unused;
  void (*free_packet)(void* context, void* packet);
  void* free_context;
  uint32_t seq_mask;  // 1023 or 255; the ring holds mask + 1 positions
  uint32_t datalog_channels;  // 0: no data log; else words logged per insert and pull (at most 7)
  uint32_t preset;  // 0 or 1
  uint32_t frame_ms;
  uint32_t fec_search;  // queued packets searched for a redundant copy of a lost one
  uint32_t trace_bytes;
  uint32_t trace_stats_window;
  uint32_t after_loss_floor;  // 1: a deeper floor for a while after a loss
  int (*trace_output)(const uint8_t* payload, uint32_t bytes, void* context);
  void* trace_context;
};

struct jbuf_tuning {
  float quantile_complement;
  float grow_rate;
  float shrink_rate;
  float release_memory;
  float attack_memory;
  uint32_t largest_ms;
  uint32_t reset_ms;  // a target above this resets the optimiser at a talk-burst start
  uint32_t smallest_ms;
  uint32_t range_ms;
};

enum : int { JBUF_PLAYED = 0, JBUF_SILENT = 1, JBUF_LOST = 2, JBUF_REDUNDANT = 3 };

struct jbuf_pull_record {
  uint32_t time_us;
  int32_t seq;  // -1 after a loss
  uint32_t talk_burst;  // 255 unless a packet was handed out
  uint32_t voice;
  uint32_t target;
  uint32_t depth;
};

struct jbuf;

jbuf_tuning jbuf_preset(uint32_t preset);
// Two-pass layout: -2 when the ring is not longer than the largest depth, -3 for an unknown
// preset.
int jbuf_create(void* memory, size_t* size, const jbuf_config* config);
// The allocating form; also -1 when memory runs out.
int jbuf_new(const jbuf_config* config, jbuf** out);
// Hands every held packet back.
void jbuf_free(jbuf** buffer);
void jbuf_reset(jbuf* buffer);
void jbuf_insert(jbuf* buffer, const jbuf_entry* entry);
// JBUF_PLAYED (the entry is the caller's), JBUF_SILENT, JBUF_LOST, or JBUF_REDUNDANT (a copy
// whose owner stays with the buffer: `owner` is null).
int jbuf_pull(jbuf* buffer, jbuf_entry* out, uint32_t time_us);
int jbuf_pull_now(jbuf* buffer, jbuf_entry* out);
// The downlink minimum latency; the value kept, in ms (a multiple of the frame duration).
uint32_t jbuf_set_min_latency(jbuf* buffer, uint32_t ms);
int jbuf_set_tuning(jbuf* buffer, const jbuf_tuning* tuning);
int jbuf_set_preset(jbuf* buffer, uint32_t preset);
void jbuf_set_fixed_depth(jbuf* buffer, uint32_t frames);
void jbuf_set_after_loss_floor(jbuf* buffer, uint32_t blocks_ms, uint32_t floor_ms);
uint32_t jbuf_ring_size(const jbuf* buffer);
uint32_t jbuf_depth(jbuf* buffer);
uint32_t jbuf_target(jbuf* buffer);
void jbuf_read_stats(jbuf* buffer, jbuf_stats_record* out);
jbuf_pull_record jbuf_last_pull(jbuf* buffer);
int jbuf_trace_flush(jbuf* buffer, uint8_t* out, uint32_t* bytes);
int jbuf_trace_write_stream(jbuf* buffer, cdsp_stream* stream);
// The data log, null without one: a ring of 32-bit words keeping the newest minute of inserts
// and pulls, one frame each: word 0 the event (1 insert, 2 pull), then for an insert the
// arrival time, sequence number, talk-burst number, voice flag and FEC delay, for a pull the
// pull record (time, sequence number or -1, talk-burst number, voice flag, target, depth).
// Words beyond the configured channels are left out.
datalog* jbuf_datalog(jbuf* buffer);
