// The jitter buffer's statistics: how late packets arrive against an ideal timeline, and how
// the buffer's pulls turn out (played, corrected, concealed, lost), in rolling windows of
// per-period figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <bitset>
#include <mutex>

#include "voice/engine/jbuf_entry.h"

struct jbuf_stats_config {
  int32_t thresholds_ms[19];  // ascending lateness bin edges
  int32_t loss_window;        // periods
  int32_t loss_min_periods;   // periods of data before loss figures are given
  int32_t jitter_window;      // periods
  int32_t counter_window;     // periods (one more snapshot is kept)
  int32_t seq_modulus;
  int32_t unused;
  int32_t measure_behind;  // also measure packets behind the reference
  int32_t packets_per_period;
  int32_t threshold_count;
  int32_t max_lateness_ms;  // later packets re-anchor the reference
  int32_t loss_run_limit;
};
static_assert(sizeof(jbuf_stats_config) == 30 * 4);

struct jbuf_stats_record {
  uint16_t histogram[20];
  float loss_ratio;          // -1 with too little data
  float loss_burstiness;     // 1 - gaps / missing
  float conceal_burstiness;  // 1 - concealment events / concealed
  float conceal_ratio;
  uint32_t received, concealed, conceal_events, played, corrected, lost, loss_events;
  uint16_t mean_lateness_ms;
  uint16_t target_ms;
};

inline constexpr uint32_t kJbufStatsMaxWindow = 64;

struct jbuf_stats {
  jbuf_stats_config config;
  uint32_t thresholds_us[19];
  uint32_t threshold_count;
  uint32_t max_lateness_us;
  uint32_t modulus;
  uint32_t spacing_us;
  uint32_t loss_window, jitter_window, counter_window;  // clamped to kJbufStatsMaxWindow
  bool has_reference;
  uint32_t ref_seq, ref_talk_burst, ref_time_us;
  uint16_t histogram[20];
  // The period being collected.
  uint64_t lateness_sum_us;
  uint32_t measured, expected, missing, gaps, pulls;
  // Running counters.
  uint32_t received, played, corrected, concealed, conceal_events, lost, loss_events;
  uint32_t loss_run, conceal_run, periods;
  struct JitterPeriod {
    uint32_t sum_ms, measured;
  } jitter[kJbufStatsMaxWindow];
  struct LossPeriod {
    uint32_t expected, missing, gaps;
  } loss[kJbufStatsMaxWindow];
  struct Snapshot {
    uint32_t played, corrected, concealed, conceal_events;
  } counters[kJbufStatsMaxWindow + 1];
  int32_t last_counted;  // -1: none
  // Sequence numbers ahead of the last counted one that the buffer gave up itself (moduli up to
  // 1024, the largest ring).
  std::bitset<1024> given_up;
  uint32_t target_frames;
  std::mutex lock;
};

jbuf_stats_config jbuf_stats_default();
// Two-pass layout; a null configuration takes the default.
int jbuf_stats_create(void* memory, size_t* size, const jbuf_stats_config* config);
int jbuf_stats_new(jbuf_stats** out, const jbuf_stats_config* config);
void jbuf_stats_free(jbuf_stats** stats);
// Every inserted packet.
void jbuf_stats_slot(jbuf_stats* stats, const jbuf_entry* entry);
// Every pull; not counted when the lock is busy.
void jbuf_stats_packet(jbuf_stats* stats, int32_t seq, int result, uint32_t target_frames);
// A packet without voice that the buffer itself gave up to shorten its delay: it arrived, so the
// gap it leaves in the played sequence is no loss.
void jbuf_stats_given_up(jbuf_stats* stats, uint32_t seq);
void jbuf_stats_read(jbuf_stats* stats, jbuf_stats_record* out);
