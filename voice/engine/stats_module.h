// The capture chain's statistics recorder: condenses the chain's figures into a compact
// binary record stream in a buffer of its own: a status record at a growing interval and, at
// the end of each section of growing length or when the chain's mode changes, three section
// records with per-band level statistics and the echo suppressor's per-band, per-column
// figure. The buffer is handed to an engine stream on request. A lock of its own guards it;
// the per-block update only tries the lock and skips the block when it is busy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/critical_section.h"
#include "voice/engine/engine_clock.h"
#include "voice/engine/feature_trackers.h"
#include "voice/engine/stream.h"

constexpr uint8_t kStatsHeaderType = 17;
constexpr uint32_t kStatsHeaderBytes = 7;
constexpr uint32_t kStatsStatusBytes = 13;
// The chain's wrapper reports this as a stream failure.
constexpr int kStatsWriteFailed = -3;

struct vsv_stats_config {
  uint32_t sample_rate;
  uint32_t block_length;  // samples
  float block_rate;       // blocks per second
  uint32_t num_bands;     // N
  uint32_t block_length2;
  uint32_t columns;               // M
  uint32_t capacity;              // buffer bytes
  const uint32_t* band_end_bins;  // N values, or null
  cdsp_clock_source clock;
};

// One block's figures.
struct vsv_stats_block {
  const float* band_power;     // N, linear
  const float* level_input;    // N, linear (the noise estimator's smoothed power)
  const float* ref_power;      // N, or null without a reference
  const float* column_figure;  // N x M at band x M + column, or null
  float agc_gain_db;
  float voice_level;  // dBFS
  float noise_level;
  float echo_level;
  int32_t voice;
  uint32_t echo_flags;
  int32_t mic_mute;
  int32_t mode;
};

struct vsv_stats_state {
  vsv_stats_config config;
  uint32_t rate;  // block rate truncated to an integer
  uint8_t* buffer;
  uint32_t capacity;
  uint32_t cursor;  // bytes written
  uint8_t flags;
  uint32_t blocks_since_status, warmup_blocks, status_stage, status_period;
  uint32_t section_blocks, section_stage, section_length;
  uint32_t quiet_blocks, voice_blocks;
  uint32_t quiet_mark, voice_mark, quiet_position, voice_position;
  uint32_t ref_first_band, ref_last_band;
  int32_t ref_active;
  uint32_t hangover;
  cdsp_time interval_start;
  uint32_t last_interval_us;  // elapsed at the last status record, modulo 2^32
  float agc_gain_db, voice_level, noise_level, echo_level;
  float column_peak;
  uint32_t peak_index;
  FeatureTrackerSet power, level, reference, column;
  float *quiet_level_mean, *quiet_level_var, *voice_power_mean, *voice_power_var;
  cdsp::CriticalSection* lock;
};

// Two-pass: the size alone when state is null. 0, or -2 for no bands or a rate below 1.
int stats_module_create(void* state, size_t* size_out, const vsv_stats_config* config);
void stats_module_destroy(vsv_stats_state* state);  // before the memory is freed
void stats_restart(vsv_stats_state* state);
// Writes everything since the restart to the stream as one item: 0, or -3 when the stream did
// not take it whole.
int stats_write_record(vsv_stats_state* state, cdsp_stream* stream);
// The per-block entry: skipped when the lock is busy.
void stats_module_block(vsv_stats_state* state, const vsv_stats_block* block);
// The per-block steps, under the lock.
void stats_module_process(vsv_stats_state* state);
void stats_module_tick(vsv_stats_state* state);
void stats_module_accumulate(vsv_stats_state* state, const vsv_stats_block* block);
