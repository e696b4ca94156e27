/*
 * Each block, stats_module_block derives a flag byte, decides whether the running interval or
 * section has ended, and then folds an unmuted block's figures into the trackers. An interval ends
 * in two steps whose order matters: stats_module_process writes the gathered figures as records,
 * then stats_module_tick clears them and picks the next interval's length. Bit 0x80 of the flags
 * carries the end of a section between these steps. Records are appended at a cursor that returns
 * to zero on restart, and one that does not fit is dropped whole.
 */
#include "voice/engine/stats_module.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "voice/engine/result.h"

namespace {

size_t Align16(size_t n) {
  return (n + 15) & ~size_t{15};
}

struct Layout {
  size_t lock, buffer, bands, columns, total;
};

// Offsets into the caller's single memory block, each rounded up to 16. The band area holds 13
// arrays of N floats: three trackers of three arrays each and four section snapshots.
// stats_module_create hands out the same slots, so both must change together.
Layout LayoutFor(const vsv_stats_config& c) {
  Layout l{};
  size_t at = Align16(sizeof(vsv_stats_state));
  l.lock = at;
  at += Align16(sizeof(cdsp::CriticalSection));
  l.buffer = at;
  at += Align16((size_t{c.capacity} + 3) & ~size_t{3});
  l.bands = at;
  at += Align16(sizeof(float) * c.num_bands * 13);
  l.columns = at;
  at += Align16(sizeof(float) * size_t{c.num_bands} * c.columns * 3);
  l.total = at;
  return l;
}

// The small offset keeps log10 finite: a zero input gives -130 dB.
float Level(float x) {
  return 10.0f * std::log10(x + 1e-13f);
}

// Clamp, scale, offset and truncate to a byte.
uint8_t Quantise(float x, float lo, float hi, float scale, float offset) {
  // For QNeg, -20.3 becomes -40.6 + 254 = 213.4 and is stored as 213, so one step is half a
  // decibel.
  const float y = std::min(std::max(x + 1e-13f, lo), hi) * scale + offset;
  // The order of the arguments matters: a NaN passes through std::min but loses to 0 in std::max,
  // so the cast only sees values from 0 to 255.
  return static_cast<uint8_t>(std::max(0.0f, std::min(y, 255.0f)));
}
uint8_t QNeg(float x) {
  return Quantise(x, -127, 0, 2, 254);
}
uint8_t QPos(float x) {
  return Quantise(x, 0, 31, 8, 0);
}
uint8_t QGain(float x) {
  return Quantise(x, -32, 31, 4, 128);
}
uint8_t QVoice(float x) {
  return Quantise(x, -63, 0, 4, 252);
}
uint8_t QPeak(float x) {
  return Quantise(x, -44, 19, 4, 176);
}
uint8_t QCol(float x) {
  return Quantise(x, -24, 39, 4, 96);
}

void ResetStats(FeatureTrackerSet* set) {
  const size_t bytes = sizeof(float) * set->count;
  std::memset(set->mean, 0, bytes);
  std::memset(set->var, 0, bytes);
  std::memset(set->weight, 0, bytes);
}

// A record under construction: only placed when it fits whole, keeping the buffer's last byte
// unused.
class Record {
 public:
  // The sum is made in 64 bits so that it cannot wrap. With a capacity of 100 and the cursor at
  // 90, a record of 10 bytes is refused and one of 9 fits.
  Record(vsv_stats_state* s, uint32_t size) : fits_(uint64_t{s->cursor} + size < s->capacity) {
    at_ = s->buffer + s->cursor;
    // The space is claimed before any byte is written, so the caller must write exactly the size
    // it asked for or the stream loses its framing.
    if (fits_) s->cursor += size;
  }
  bool fits() const { return fits_; }
  void u8(uint8_t v) { *at_++ = v; }
  // High byte first: 480 is stored as 1, 224.
  void u16(uint32_t v) { u8(static_cast<uint8_t>(v >> 8)), u8(static_cast<uint8_t>(v)); }

 private:
  bool fits_;
  uint8_t* at_;
};

// Without a clock function time stands still at zero, and the intervals come out as zero.
cdsp_time Now(const vsv_stats_state* s) {
  return s->config.clock.now ? s->config.clock.now(s->config.clock.context) : cdsp_time{};
}

void WriteHeader(vsv_stats_state* s) {
  Record r(s, kStatsHeaderBytes);
  if (!r.fits()) return;
  r.u8(kStatsHeaderType);
  r.u16(s->config.sample_rate & 0xffff);
  r.u16(s->config.block_length & 0xffff);
  r.u8(static_cast<uint8_t>(s->config.num_bands));
  r.u8(static_cast<uint8_t>(s->config.columns));
}

// The column tracker is left alone here because it gathers over a whole section; ResetSection
// clears it.
void ResetInterval(vsv_stats_state* s) {
  ResetStats(&s->power);
  ResetStats(&s->level);
  ResetStats(&s->reference);
  s->column_peak = 0;
  s->peak_index = 0;
  s->blocks_since_status = 0;
}

void ResetSection(vsv_stats_state* s) {
  const size_t bytes = sizeof(float) * s->config.num_bands;
  s->section_blocks = 0;
  std::memset(s->quiet_level_mean, 0, bytes);
  std::memset(s->quiet_level_var, 0, bytes);
  std::memset(s->voice_power_mean, 0, bytes);
  std::memset(s->voice_power_var, 0, bytes);
  s->quiet_mark = s->voice_mark = s->quiet_position = s->voice_position = 0;
  ResetStats(&s->column);
}

// Needs the lock held, except during creation. The cursor goes back first so that the header lands
// at the start of the buffer. At 100 blocks a second the first status period is 50 blocks and the
// first section 6000.
void RestartLocked(vsv_stats_state* s) {
  s->cursor = 0;
  WriteHeader(s);
  s->flags = 0;
  s->warmup_blocks = 0;
  s->interval_start = Now(s);
  s->last_interval_us = 0;
  s->status_period = static_cast<uint32_t>(0.5f * s->config.block_rate);
  s->status_stage = 0;
  s->section_length = 60 * s->rate;
  s->section_stage = 0;
  s->hangover = static_cast<uint32_t>(0.2f * s->config.block_rate);
  s->quiet_blocks = s->voice_blocks = 0;
  ResetInterval(s);
  ResetSection(s);
}

void WriteStatus(vsv_stats_state* s) {
  const cdsp_time now = Now(s);
  // Elapsed and interval are taken modulo 2^32 µs, so the wrap of the clock is invisible.
  const uint32_t elapsed = now.us - s->interval_start.us;
  const int32_t interval = cdsp_time_diff(cdsp_time{elapsed}, cdsp_time{s->last_interval_us});
  s->last_interval_us = elapsed;
  const int64_t per_block = 1000000 / std::max<int64_t>(1, std::lround(s->config.block_rate));
  // How many milliseconds the interval ran over its nominal length. At 100 blocks a second, 50
  // blocks should take 500000 µs; a measured 503000 gives 3, stored as 131.
  const int64_t d = (int64_t{interval} - per_block * s->blocks_since_status) / 1000;
  const uint32_t N = s->config.num_bands, M = s->config.columns;
  float power = 0, reference = 0, column = 0;
  // The lowest and the highest band are left out, so with fewer than three bands both sums stay
  // zero.
  for (uint32_t i = 1; i + 1 < N; ++i) power += s->power.mean[i], reference += s->reference.mean[i];
  // The index was built as band x M + column, so the remainder is the column of the peak.
  const uint32_t peak_column = M ? s->peak_index % M : 0;
  for (uint32_t b = 0; b < N && M; ++b) column += s->column.mean[b * M + peak_column];
  Record r(s, kStatsStatusBytes);
  // The interval's start point has already moved on, so a full buffer does not distort later
  // timing.
  if (!r.fits()) return;
  // Bit 0x80 is masked off, which lets a reader tell a status record from a section record, whose
  // first byte keeps that bit.
  r.u8(s->flags & 0x1f);
  r.u8(static_cast<uint8_t>(s->blocks_since_status));
  r.u8(static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(d, -128), 127) + 128));
  r.u8(QNeg(Level(power)));
  r.u8(QNeg(Level(reference)));
  r.u8(QGain(s->agc_gain_db));
  r.u8(QVoice(s->voice_level));
  r.u8(QNeg(s->noise_level));
  r.u8(QNeg(s->echo_level));
  r.u8(QPeak(Level(s->column_peak)));
  r.u16(s->peak_index & 0xffff);
  r.u8(QCol(Level(column)));
}

// Runs while bit 0x80 is still set in the flags. Each record claims its space separately, so a
// later one may fit after an earlier one was dropped. The second byte numbers the kind, and the
// length that follows counts the whole record: 47 bytes for the first two kinds with 20 bands.
void WriteSections(vsv_stats_state* s) {
  const uint32_t N = s->config.num_bands, NM = N * s->config.columns;
  {
    Record r(s, 2 * N + 7);
    if (r.fits()) {
      r.u8(s->flags), r.u8(0), r.u16(2 * N + 7);
      // Blocks from the snapshot to the section's planned end, even when a mode change cut the
      // section short.
      r.u16((s->section_length - s->quiet_position) & 0xffff);
      r.u8(static_cast<uint8_t>(s->quiet_mark));
      for (uint32_t i = 0; i < N; ++i) r.u8(QNeg(s->quiet_level_mean[i]));
      for (uint32_t i = 0; i < N; ++i) r.u8(QPos(std::sqrt(std::max(s->quiet_level_var[i], 0.0f))));
    }
  }
  {
    Record r(s, 2 * N + 7);
    if (r.fits()) {
      r.u8(s->flags), r.u8(1), r.u16(2 * N + 7);
      r.u16((s->section_length - s->voice_position) & 0xffff);
      r.u8(static_cast<uint8_t>(s->voice_mark));
      for (uint32_t i = 0; i < N; ++i) r.u8(QNeg(Level(s->voice_power_mean[i])));
      for (uint32_t i = 0; i < N; ++i) {
        // The deviation relative to the mean, with floors against a negative variance and a
        // division by zero. A deviation equal to the mean gives 10·log10(2) = 3.01, stored as 24.
        const float spread =
            std::sqrt(std::max(s->voice_power_var[i], 0.0f)) / std::max(s->voice_power_mean[i], 1e-13f);
        r.u8(QPos(10.0f * std::log10(spread + 1)));
      }
    }
  }
  {
    Record r(s, 2 * NM + 4);
    if (r.fits()) {
      r.u8(s->flags), r.u8(2), r.u16(2 * NM + 4);
      for (uint32_t i = 0; i < NM; ++i) r.u8(QPeak(Level(s->column.mean[i])));
      for (uint32_t i = 0; i < NM; ++i)
        r.u8(QGain(10.0f * std::log10(std::sqrt(std::max(s->column.var[i], 0.0f)) + 1e-13f)));
    }
  }
}

}  // namespace

int stats_module_create(void* memory, size_t* size_out, const vsv_stats_config* config) {
  // Written as a negated comparison so that a NaN rate is refused too.
  if (config->num_bands == 0 || !(config->block_rate >= 1.0f)) return CDSP_ERR_UNSUPPORTED;
  const Layout l = LayoutFor(*config);
  if (size_out) *size_out = l.total;
  if (!memory) return CDSP_OK;
  auto* base = static_cast<uint8_t*>(memory);
  std::memset(memory, 0, l.total);
  auto* s = static_cast<vsv_stats_state*>(memory);
  s->config = *config;
  s->rate = static_cast<uint32_t>(config->block_rate);
  // The lock is the one member that needs a constructor, and it must come after the memset, which
  // would wipe it.
  s->lock = new (base + l.lock) cdsp::CriticalSection();
  s->buffer = base + l.buffer;
  s->capacity = config->capacity;
  const uint32_t N = config->num_bands;
  // The bands between about 200 Hz and 2 kHz decide whether a reference is present.
  s->ref_first_band = 0;
  s->ref_last_band = N - 1;
  if (config->band_end_bins && config->block_length) {
    // At 48000 Hz and 480 samples a bin is 50 Hz wide, so the range starts at the first band whose
    // end reaches bin 4 and stops at the first that reaches bin 40. N stands for not found and
    // leaves the default in place.
    const double hz_per_bin = config->sample_rate / (2.0 * config->block_length);
    uint32_t first = N, last = N;
    for (uint32_t b = 0; b < N; ++b) {
      const double top = config->band_end_bins[b] * hz_per_bin;
      if (first == N && top >= 200.0) first = b;
      if (last == N && top >= 2000.0) last = b;
    }
    if (first < N) s->ref_first_band = first;
    if (last < N) s->ref_last_band = last;
    if (s->ref_last_band < s->ref_first_band) s->ref_last_band = s->ref_first_band;
  }
  auto* f = reinterpret_cast<float*>(base + l.bands);
  const float cap = 5.0f * config->block_rate;
  const float zero = 0;
  feature_trackers_init(&s->power, N, f, f + N, f + 2 * N, &zero, &zero, &zero, cap, 0);
  feature_trackers_init(&s->level, N, f + 3 * N, f + 4 * N, f + 5 * N, &zero, &zero, &zero, cap, 0);
  feature_trackers_init(&s->reference, N, f + 6 * N, f + 7 * N, f + 8 * N, &zero, &zero, &zero, cap, 0);
  s->quiet_level_mean = f + 9 * N;
  s->quiet_level_var = f + 10 * N;
  s->voice_power_mean = f + 11 * N;
  s->voice_power_var = f + 12 * N;
  const uint32_t NM = N * config->columns;
  auto* c = reinterpret_cast<float*>(base + l.columns);
  feature_trackers_init(&s->column, NM, c, c + NM, c + 2 * NM, &zero, &zero, &zero, cap, 0);
  RestartLocked(s);
  return CDSP_OK;
}

// Only the lock is destroyed; the memory stays the caller's.
void stats_module_destroy(vsv_stats_state* s) {
  if (s && s->lock) std::destroy_at(s->lock);
}

void stats_restart(vsv_stats_state* s) {
  std::lock_guard<cdsp::CriticalSection> hold(*s->lock);
  RestartLocked(s);
}

int stats_write_record(vsv_stats_state* s, cdsp_stream* stream) {
  std::lock_guard<cdsp::CriticalSection> hold(*s->lock);
  // An empty buffer counts as a failed write. The cursor is kept, so a later call writes these
  // bytes again together with the newer ones.
  const uint32_t written = s->cursor ? cdsp_stream_write(s->buffer, s->cursor, 1, stream) : 0;
  s->last_interval_us = 0;
  s->interval_start = Now(s);
  return written == 1 ? CDSP_OK : kStatsWriteFailed;
}

void stats_module_process(vsv_stats_state* s) {
  const size_t bytes = sizeof(float) * s->config.num_bands;
  if (s->quiet_blocks > s->quiet_mark) {
    // Copied now because the tick that follows clears the interval's trackers.
    std::memcpy(s->quiet_level_mean, s->level.mean, bytes);
    std::memcpy(s->quiet_level_var, s->level.var, bytes);
    s->quiet_mark = s->quiet_blocks;
    s->quiet_position = s->section_blocks;
  }
  if (s->voice_blocks > s->voice_mark) {
    std::memcpy(s->voice_power_mean, s->power.mean, bytes);
    std::memcpy(s->voice_power_var, s->power.var, bytes);
    s->voice_mark = s->voice_blocks;
    s->voice_position = s->section_blocks;
  }
  WriteStatus(s);
  if (s->flags & 0x80) WriteSections(s);
}

void stats_module_tick(vsv_stats_state* s) {
  const uint32_t rate = s->rate;
  ResetInterval(s);
  // Status records come every half second for the first 120 seconds, every second up to 300, and
  // every 5 seconds after that.
  if (s->status_stage == 0 && s->warmup_blocks >= 120 * rate) {
    s->status_period = rate;
    s->status_stage = 1;
  } else if (s->status_stage == 1 && s->warmup_blocks >= 300 * rate) {
    s->status_period = 5 * rate;
    s->status_stage = 2;
  }
  if (!(s->flags & 0x80)) return;
  // If the bit stayed set, the next block's flags would differ from it and force another record.
  s->flags &= 0x7f;
  ResetSection(s);
  static const uint32_t kReach[4] = {60, 120, 300, 600};
  static const uint32_t kLength[4] = {60, 180, 300, 600};
  // Without mode changes the sections end at 60, 120, 300 and 600 seconds, then every 600 seconds.
  // The stage test also keeps the table index below 4.
  if (s->section_stage < 4 && s->warmup_blocks >= kReach[s->section_stage] * rate) {
    s->section_length = kLength[s->section_stage] * rate;
    ++s->section_stage;
  }
}

void stats_module_accumulate(vsv_stats_state* s, const vsv_stats_block* in) {
  const uint32_t N = s->config.num_bands, M = s->config.columns;
  ++s->blocks_since_status;
  ++s->section_blocks;
  // Counts only until both schedules have reached their last stage.
  if (s->status_stage < 2 || s->section_stage < 4) ++s->warmup_blocks;
  if (in->band_power) feature_trackers_update(&s->power, in->band_power, nullptr, nullptr);
  if (in->level_input) {
    float db[256];
    for (uint32_t i0 = 0; i0 < N; i0 += 256) {
      const uint32_t n = std::min<uint32_t>(256, N - i0);
      for (uint32_t i = 0; i < n; ++i) db[i] = Level(in->level_input[i0 + i]);
      // A view into the level tracker at the same offset, so any number of bands passes through
      // the fixed buffer: 300 bands go as 256 and then 44.
      FeatureTrackerSet part{n, s->level.mean + i0, s->level.var + i0, s->level.weight + i0,
                             s->level.weight_cap};
      feature_trackers_update(&part, db, nullptr, nullptr);
    }
  }
  if (in->ref_power) feature_trackers_update(&s->reference, in->ref_power, nullptr, nullptr);
  if (in->column_figure) {
    feature_trackers_update(&s->column, in->column_figure, nullptr, nullptr);
    for (uint32_t m = 0; m < M; ++m)
      for (uint32_t b = 0; b < N; ++b) {
        const float v = in->column_figure[b * M + m];
        // Only a strictly greater value replaces the peak, so a tie keeps the one met first, in
        // the lowest column.
        if (v > s->column_peak) s->column_peak = v, s->peak_index = b * M + m;
      }
  }
  s->agc_gain_db = in->agc_gain_db;
  s->voice_level = in->voice_level;
  s->noise_level = in->noise_level;
  s->echo_level = in->echo_level;
  if (s->ref_active == 0) {
    if (in->voice)
      ++s->voice_blocks;
    else
      ++s->quiet_blocks;
  }
}

void stats_module_block(vsv_stats_state* s, const vsv_stats_block* in) {
  // A busy lock costs this block's figures, but the caller never waits for a stream write.
  std::unique_lock<cdsp::CriticalSection> hold(*s->lock, std::try_to_lock);
  if (!hold.owns_lock()) return;
  // The reference flag follows the reference only while the microphone path runs.
  if (in->ref_power && !in->mic_mute) {
    float sum = 0;
    for (uint32_t i = s->ref_first_band; i <= s->ref_last_band; ++i) sum += in->ref_power[i];
    const uint32_t reload = static_cast<uint32_t>(0.2f * s->config.block_rate);
    if (s->ref_active == 0 && sum >= 5e-4f) {
      s->ref_active = 1;
      s->hangover = reload;
    } else if (s->ref_active == 1 && sum < 5e-4f) {
      // The hangover runs out first; the block after it clears the flag.
      if (s->hangover > 0) {
        // With a reload of 20, twenty blocks under the threshold count down and the twenty-first
        // clears the flag.
        --s->hangover;
      } else {
        s->ref_active = 0;
        s->hangover = reload;
      }
    }
  }
  const uint8_t f =
      static_cast<uint8_t>((in->voice ? 1 : 0) | (s->ref_active ? 2 : 0) | (in->echo_flags ? 4 : 0) |
                           (in->mic_mute ? 8 : 0) | (in->mode ? 16 : 0));
  // The first block after a restart seeds the flags, so its mode does not count as a change and
  // end a section at once.
  if (s->warmup_blocks == 0) {
    s->flags = f;
    s->agc_gain_db = in->agc_gain_db;
    s->voice_level = in->voice_level;
    s->noise_level = in->noise_level;
    s->echo_level = in->echo_level;
    s->interval_start = Now(s);
    s->last_interval_us = 0;
  }
  uint8_t next = f;
  // The stored flags do not carry 0x80 at this point, so setting it makes the comparison below
  // differ and the records are written in this same block.
  if (s->section_blocks >= s->section_length || ((f ^ s->flags) & 0x10)) next |= 0x80;
  const bool changed = next != s->flags;
  if (changed) s->flags = next;
  if (s->blocks_since_status >= s->status_period || changed) {
    // The records carry the new flags but the trackers' figures from earlier blocks; this block
    // opens the next interval.
    stats_module_process(s);
    stats_module_tick(s);
  }
  if (!in->mic_mute) {
    stats_module_accumulate(s, in);
    return;
  }
  // A muted block is not folded in; only the counters move.
  ++s->blocks_since_status;
  ++s->section_blocks;
  if (s->status_stage < 2 || s->section_stage < 4) ++s->warmup_blocks;
}
