/*
 * Keeps reception and playout figures under one lock. Inserts go through jbuf_stats_slot, which
 * measures lateness against a reference sequence number and time that move on by one packet
 * spacing. Pulls go through jbuf_stats_packet, which turns jumps in the played sequence into
 * losses and closes a period after every packets_per_period counted pulls. jbuf_stats_read waits
 * for the lock and derives its ratios from closed periods only, so they lag behind the running
 * counters.
 */
#include "voice/engine/jbuf_stats.h"

#include <algorithm>
#include <new>

#include "voice/engine/two_pass.h"

namespace {

uint32_t Window(int32_t periods) { return std::clamp<uint32_t>(uint32_t(std::max(periods, 1)), 1, kJbufStatsMaxWindow); }

// The bin is the number of edges at or below the magnitude: with the default edges, 5000 us passes
// 1 and 4 ms and lands in bin 2. Early and late count alike.
void Count(jbuf_stats* s, int32_t lateness_us) {
  const uint32_t magnitude = uint32_t(lateness_us < 0 ? -int64_t{lateness_us} : lateness_us);
  ++s->measured;
  s->lateness_sum_us += magnitude;
  uint32_t bin = 0;
  while (bin < s->threshold_count && magnitude >= s->thresholds_us[bin]) ++bin;
  // Halving all bins when one reaches 65535 keeps the 16-bit counts from wrapping and roughly
  // keeps their proportions.
  if (++s->histogram[bin] == 65535)
    for (uint16_t& b : s->histogram) b = uint16_t(b >> 1);
}

void Advance(jbuf_stats* s) {
  s->ref_seq = (s->ref_seq + 1) % s->modulus;
  s->ref_time_us += s->spacing_us;
}

// Loss and lateness sums restart with each period; the played and concealed counters run on and
// are stored as snapshots for jbuf_stats_read to subtract.
void ClosePeriod(jbuf_stats* s) {
  const uint32_t p = s->periods;
  s->jitter[p % s->jitter_window] = {uint32_t(s->lateness_sum_us / 1000), s->measured};
  s->loss[p % s->loss_window] = {s->expected, s->missing, s->gaps};
  s->counters[p % (s->counter_window + 1)] = {s->played, s->corrected, s->concealed, s->conceal_events};
  ++s->periods;
  s->lateness_sum_us = 0;
  s->measured = s->expected = s->missing = s->gaps = 0;
}

}  // namespace

jbuf_stats_config jbuf_stats_default() {
  jbuf_stats_config c{};
  const int32_t thresholds[] = {1, 4, 9, 18, 30, 50, 95, 100, 200};
  std::copy(std::begin(thresholds), std::end(thresholds), c.thresholds_ms);
  c.loss_window = 20;
  c.loss_min_periods = 3;
  c.jitter_window = 10;
  c.counter_window = 20;
  c.seq_modulus = 256;
  c.unused = 2;
  c.measure_behind = 0;
  c.packets_per_period = 50;
  c.threshold_count = 9;
  c.max_lateness_ms = 800;
  c.loss_run_limit = 4;
  return c;
}

int jbuf_stats_create(void* memory, size_t* size, const jbuf_stats_config* config) {
  const jbuf_stats_config c = config ? *config : jbuf_stats_default();
  if (c.seq_modulus <= 0 || c.packets_per_period <= 0 || c.threshold_count < 0 || c.threshold_count > 19) return -2;
  if (size) *size = sizeof(jbuf_stats);
  if (!memory) return 0;
  auto* s = new (memory) jbuf_stats{};
  s->config = c;
  s->threshold_count = uint32_t(c.threshold_count);
  for (uint32_t i = 0; i < s->threshold_count; ++i) s->thresholds_us[i] = uint32_t(std::max(c.thresholds_ms[i], 0)) * 1000;
  s->max_lateness_us = uint32_t(std::max(c.max_lateness_ms, 0)) * 1000;
  s->modulus = uint32_t(c.seq_modulus);
  s->spacing_us = 1000000 / uint32_t(c.packets_per_period);
  s->loss_window = Window(c.loss_window);
  s->jitter_window = Window(c.jitter_window);
  s->counter_window = Window(c.counter_window);
  s->last_counted = -1;
  return 0;
}

int jbuf_stats_new(jbuf_stats** out, const jbuf_stats_config* config) {
  return two_pass_create(out, jbuf_stats_create, config);
}

void jbuf_stats_free(jbuf_stats** stats) {
  if (!stats || !*stats) return;
  (*stats)->~jbuf_stats();
  two_pass_destroy(stats);
}

void jbuf_stats_slot(jbuf_stats* s, const jbuf_entry* entry) {
  std::lock_guard<std::mutex> guard(s->lock);
  ++s->received;
  const uint32_t seq = entry->seq % s->modulus;
  if (!s->has_reference) {
    s->has_reference = true;
    s->ref_seq = seq;
    s->ref_talk_burst = entry->talk_burst;
    s->ref_time_us = entry->arrival_us;
    return;
  }
  const uint32_t m = s->modulus;
  // Forward distance round the modulus; more than half of it means the packet is behind. With
  // modulus 256 and reference 250, packet 2 gives d = 8, so at 20 ms spacing it is due 160 ms
  // after the reference, and arriving after 165 ms it is 5 ms late.
  const uint32_t d = (seq + m - s->ref_seq) % m;
  int64_t lateness;
  // Times are differences on the wrapping engine clock.
  const int64_t since_reference = int32_t(entry->arrival_us - s->ref_time_us);
  if (2 * d > m) {
    if (!(s->config.measure_behind && entry->talk_burst == s->ref_talk_burst)) return;
    lateness = int64_t{m - d} * s->spacing_us + since_reference;
  } else {
    // The old timeline does not say when a new talk burst starts, so its first packet sets a new
    // one and is not measured.
    if (entry->talk_burst != s->ref_talk_burst) {
      s->ref_seq = seq;
      s->ref_talk_burst = entry->talk_burst;
      s->ref_time_us = entry->arrival_us;
      Advance(s);
      return;
    }
    lateness = since_reference - int64_t{d} * s->spacing_us;
  }
  lateness = std::clamp<int64_t>(lateness, INT32_MIN + 1, INT32_MAX);
  // An early packet pulls the timeline forward to itself, and one beyond the largest lateness
  // restarts it. Both are still counted with the lateness just found.
  if (lateness < 0 || lateness > s->max_lateness_us) {
    s->ref_seq = seq;
    s->ref_time_us = entry->arrival_us;
  }
  Count(s, int32_t(lateness));
  // One step per measured packet, even after a gap: d then stays above zero and the lateness is
  // still taken from the same line.
  Advance(s);
}

void jbuf_stats_packet(jbuf_stats* s, int32_t seq, int result, uint32_t target_frames) {
  std::unique_lock<std::mutex> guard(s->lock, std::try_to_lock);
  if (!guard.owns_lock()) return;
  s->target_frames = target_frames;
  const int32_t c = s->last_counted;
  const uint32_t limit = uint32_t(std::max(s->config.loss_run_limit, 0));
  if (result != 2 && seq >= 0 && uint16_t(seq) != uint16_t(c)) {
    if (result == 3) ++s->corrected;
    else ++s->played;
    // Distance from the last counted packet, 1 for the first. Example: last 10, now 14, with 12
    // given up: full = 4, given = 1, d = 3, so 4 packets were expected and 2 (11 and 13) are
    // missing in one gap.
    const uint32_t full = c < 0 ? 1 : (uint32_t(seq) + s->modulus - uint32_t(c) % s->modulus) % s->modulus;
    // Packets the buffer gave up inside the gap arrived: they are neither missing nor lost.
    uint32_t given = 0;
    if (c >= 0 && s->given_up.any() && s->modulus <= s->given_up.size()) {
      for (uint32_t i = 1; i <= full; ++i) {
        const uint32_t at = (uint32_t(c) + i) % s->modulus;
        if (s->given_up.test(at)) {
          s->given_up.reset(at);
          if (i < full) ++given;
        }
      }
    }
    const uint32_t d = full - given;
    s->expected += full;
    if (d > 0) s->missing += d - 1;
    if (d > 1) {
      ++s->gaps;
      if (s->loss_run == 0) ++s->loss_events;
      // Lost pulls were added to `lost` as they happened, up to the limit, so only the rest of the
      // gap is added here.
      const uint32_t counted = std::min(limit, s->loss_run);
      if (d - 1 > counted) s->lost += d - 1 - counted;
    } else if (d == 1 && s->loss_run > limit) {
      // No gap, yet more lost pulls than the limit: with 6 in a row and a limit of 4, the other 2
      // are added now.
      s->lost += s->loss_run - limit;
    }
    s->last_counted = seq;
    s->loss_run = s->conceal_run = 0;
  } else if (result == 2 && c >= 0) {
    if (s->loss_run < limit) {
      if (s->loss_run == 0) ++s->loss_events;
      ++s->lost;
    }
    // This run goes on past the limit so that the next packet can settle the rest, whereas
    // `conceal_run` stops there.
    ++s->loss_run;
    if (s->conceal_run < limit) {
      if (s->conceal_run == 0) ++s->conceal_events;
      ++s->concealed;
      ++s->conceal_run;
    }
  } else {
    s->loss_run = s->conceal_run = 0;
  }
  if (++s->pulls % uint32_t(s->config.packets_per_period) == 0) ClosePeriod(s);
}

// Sets a mark that jbuf_stats_packet clears when the played sequence passes it. With the lock busy
// the mark is dropped, and the skipped packet then counts as missing.
void jbuf_stats_given_up(jbuf_stats* s, uint32_t seq) {
  std::unique_lock<std::mutex> guard(s->lock, std::try_to_lock);
  if (!guard.owns_lock() || s->modulus > s->given_up.size() || s->last_counted < 0) return;
  const uint32_t m = s->modulus;
  const uint32_t ahead = (seq % m + m - uint32_t(s->last_counted) % m) % m;
  if (ahead == 0 || 2 * ahead > m) return;  // already counted
  s->given_up.set(seq % m);
}

void jbuf_stats_read(jbuf_stats* s, jbuf_stats_record* out) {
  std::lock_guard<std::mutex> guard(s->lock);
  *out = {};
  std::copy(std::begin(s->histogram), std::end(s->histogram), out->histogram);
  out->received = s->received;
  out->concealed = s->concealed;
  out->conceal_events = s->conceal_events;
  out->played = s->played;
  out->corrected = s->corrected;
  out->lost = s->lost;
  out->loss_events = s->loss_events;

  uint64_t sum_ms = 0, measured = 0;
  for (uint32_t i = 0; i < std::min(s->periods, s->jitter_window); ++i) {
    sum_ms += s->jitter[i].sum_ms;
    measured += s->jitter[i].measured;
  }
  out->mean_lateness_ms = measured ? uint16_t(std::min<uint64_t>(sum_ms / measured, 65535)) : 0;

  uint64_t expected = 0, missing = 0, gaps = 0;
  for (uint32_t i = 0; i < std::min(s->periods, s->loss_window); ++i) {
    expected += s->loss[i].expected;
    missing += s->loss[i].missing;
    gaps += s->loss[i].gaps;
  }
  const uint64_t needed = uint64_t(std::max(s->config.loss_min_periods, 0)) * uint64_t(s->config.packets_per_period);
  if (expected < needed || expected == 0) {
    out->loss_ratio = -1.0f;
  } else {
    out->loss_ratio = float(double(missing) / double(expected));
    out->loss_burstiness = missing ? float(1.0 - double(gaps) / double(missing)) : 0.0f;
  }

  if (s->periods > 0) {
    const uint32_t ring = s->counter_window + 1;
    const auto& newest = s->counters[(s->periods - 1) % ring];
    // Once the ring is full, the slot written next holds the oldest snapshot: with 21 slots and 25
    // periods the newest is slot 3 and the oldest slot 4, 20 periods apart. After a single period
    // both are the same and the ratios are 0.
    const auto& oldest = s->counters[s->periods > ring ? s->periods % ring : 0];
    const double concealed = double(newest.concealed - oldest.concealed);
    const double events = double(newest.conceal_events - oldest.conceal_events);
    const double all = double(newest.played - oldest.played) + double(newest.corrected - oldest.corrected) + concealed;
    out->conceal_burstiness = concealed > 0 ? float(1.0 - events / concealed) : 0.0f;
    out->conceal_ratio = all > 0 ? float(concealed / all) : 0.0f;
  }
  out->target_ms = uint16_t(std::min<uint64_t>(uint64_t{s->target_frames} * s->spacing_us / 1000, 65535));
}
