/*
 * Reorders incoming frames by sequence number in a ring of slots and hands them out one per get,
 * holding playback back until enough have gathered. A put extends the 16-bit sequence number and
 * places the frame by its distance from origin, the number of the head slot; gaps stay as missing
 * slots. Gets measure how many puts arrive between them and adapt the prefetch to it. Discarding
 * after a put limits the delay when the buffer grows too long. No function here takes a lock, so
 * callers must serialise access.
 */
#include "pjmedia/jbuf.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr unsigned kStableHistory = 20;     // gets before the measured burst is trusted
constexpr unsigned kDiscardInterval = 20;   // ops between two progressive discards
constexpr unsigned kStaticShrinkFactor = 2; // static discard: shrink above twice the prefetch

using slot_state = pjmedia_jbuf::slot_state;

// Index i counts from the oldest slot, not from the start of the array.
pjmedia_jbuf::slot& at(pjmedia_jbuf* jb, unsigned i) { return jb->frames[(jb->head + i) % jb->max_count]; }

// Drops n slots from the head.
unsigned remove_head(pjmedia_jbuf* jb, unsigned n) {
  n = std::min(n, jb->size);
  for (unsigned i = 0; i < n; ++i) {
    auto& s = at(jb, 0);
    if (s.state == slot_state::discarded) --jb->discarded;
    s.state = slot_state::missing;
    s.data.clear();
    // Head, size and origin move together; the placement of later frames depends on origin naming
    // the sequence number at the head. The slot must also be left missing, since put treats that
    // state as free.
    jb->head = (jb->head + 1) % jb->max_count;
    --jb->size;
    ++jb->origin;
  }
  return n;
}

// Turns a 16-bit number into one that keeps growing across wraps. The signed difference picks the
// nearer direction: after 65535, seq 0 gives d = 1 and 65536; a late 65535 then gives d = -1 and
// 65535 again.
int32_t extend_seq(pjmedia_jbuf* jb, uint16_t seq) {
  if (!jb->seq_started) {
    jb->seq_started = true;
    jb->last_seq = seq;
    return seq;
  }
  int16_t d = int16_t(uint16_t(seq - jb->last_seq));
  int32_t ext = int32_t(jb->ext_cycles) * 65536 + jb->last_seq + d;
  // Only forward steps move the reference, so a late packet cannot undo a counted wrap.
  if (d > 0) {
    if (seq < jb->last_seq) ++jb->ext_cycles;
    jb->last_seq = seq;
  }
  return ext;
}

// Drops at most one frame per kDiscardInterval operations, puts and gets together, so that the
// delay shrinks gradually. It needs a measured burst level and does nothing in fixed mode.
void progressive_discard(pjmedia_jbuf* jb) {
  if (jb->fixed || jb->eff_level == 0) return;
  // With a level of 4 the target is 4 * 3 / 2 + 1 = 7, so discarding starts at 8 frames.
  unsigned target = std::max(jb->eff_level, jb->prefetch) * 3 / 2 + 1;
  unsigned live = jb->size - jb->discarded;
  if (live <= target || jb->ops - jb->last_discard_op < kDiscardInterval) return;
  // Mark the oldest live frame past the prefetch window; get skips it.
  for (unsigned i = 0; i < jb->size; ++i) {
    auto& s = at(jb, i);
    if (s.state != slot_state::normal) continue;
    // The slot is marked rather than removed, so the numbering of the slots behind it stays
    // intact.
    s.state = slot_state::discarded;
    ++jb->discarded;
    ++jb->discard;
    jb->last_discard_op = jb->ops;
    PJ_LOG(5, (jb->name.c_str(), "Discard #%d: ref=#%d dist=%d orig=%d size=%d/%d burst=%d/%d",
               jb->origin + int(i), jb->origin, int(i), jb->origin, int(live), int(jb->max_count),
               int(jb->eff_level), int(jb->max_prefetch)));
    return;
  }
}

// Cuts back to the prefetch in one go once the size exceeds twice that amount. With prefetch 4, a
// size of 9 drops 5 slots and leaves 4; with prefetch 0 the limit is 2 and one slot is kept.
// Unlike the progressive kind, it also works in fixed mode.
void static_discard(pjmedia_jbuf* jb) {
  unsigned limit = std::max(jb->prefetch * kStaticShrinkFactor, 2u);
  if (jb->size <= limit) return;
  unsigned n = jb->size - std::max(jb->prefetch, 1u);
  n = remove_head(jb, n);
  jb->discard += n;
  PJ_LOG(5, (jb->name.c_str(), "JB shrinking %d frame(s), cur size=%d", int(n), int(jb->size)));
}

// The level is the number of puts since the previous get. The highest level in each run of
// kStableHistory gets becomes eff_level, so one burst of 3 among 20 gets yields 3, and the
// prefetch follows within its bounds unless it is fixed.
void update_level_on_get(pjmedia_jbuf* jb) {
  jb->burst_sum += jb->level;
  ++jb->burst_n;
  jb->max_hist_level = std::max(jb->max_hist_level, jb->level);
  if (++jb->stable_hist >= kStableHistory) {
    jb->eff_level = jb->max_hist_level;
    if (!jb->fixed) jb->prefetch = std::clamp(jb->eff_level, jb->min_prefetch, jb->max_prefetch);
    jb->max_hist_level = 0;
    jb->stable_hist = 0;
  }
  jb->level = 0;
}
}  // namespace

pj_status_t pjmedia_jbuf_create(const char* name, unsigned frame_size, unsigned ptime,
                                unsigned max_count, std::unique_ptr<pjmedia_jbuf>* out) {
  if (!out || frame_size == 0 || max_count == 0) return PJ_EINVAL;
  auto jb = std::make_unique<pjmedia_jbuf>();
  jb->name = name ? name : "jbuf";
  jb->frame_size = frame_size;
  jb->ptime = ptime;
  jb->max_count = max_count;
  jb->frames.resize(max_count);
  jb->min_prefetch = 0;
  // Prefetch may take up to four fifths of the ring: 10 slots allow 8, which is also the initial
  // value, while 50 allow 40 and start at 15.
  jb->max_prefetch = max_count * 4 / 5;
  jb->init_prefetch = jb->prefetch = std::min(15u, jb->max_prefetch);
  *out = std::move(jb);
  return PJ_SUCCESS;
}

// Fixed mode stops the prefetch from following the measured bursts. A buffer that is already
// playing keeps playing; it gathers up to the new amount only after running empty.
pj_status_t pjmedia_jbuf_set_fixed(pjmedia_jbuf* jb, unsigned prefetch) {
  if (!jb || prefetch > jb->max_count) return PJ_EINVAL;
  jb->fixed = true;
  jb->init_prefetch = jb->prefetch = prefetch;
  return PJ_SUCCESS;
}

// The starting value is checked against the maximum only; one below min_prefetch holds until the
// first measurement clamps it.
pj_status_t pjmedia_jbuf_set_adaptive(pjmedia_jbuf* jb, unsigned prefetch, unsigned min_prefetch,
                                      unsigned max_prefetch) {
  if (!jb || min_prefetch > max_prefetch || prefetch > max_prefetch || max_prefetch > jb->max_count)
    return PJ_EINVAL;
  jb->fixed = false;
  jb->init_prefetch = jb->prefetch = prefetch;
  jb->min_prefetch = min_prefetch;
  jb->max_prefetch = max_prefetch;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_jbuf_set_discard(pjmedia_jbuf* jb, pjmedia_jb_discard_algo algo) {
  if (!jb) return PJ_EINVAL;
  jb->discard_algo = algo;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_jbuf_reset(pjmedia_jbuf* jb) {
  if (!jb) return PJ_EINVAL;
  // Must precede the assignments below, because removing slots advances head and origin.
  remove_head(jb, jb->size);
  jb->head = 0;
  // A negative origin tells the next put to take its own sequence number as the start. The lost,
  // discard, empty and delay statistics carry on across a reset.
  jb->origin = -1;
  jb->discarded = 0;
  jb->prefetching = true;
  jb->level = jb->max_hist_level = jb->stable_hist = jb->eff_level = 0;
  jb->prefetch = jb->init_prefetch;
  jb->seq_started = false;
  jb->ext_cycles = 0;
  return PJ_SUCCESS;
}

void pjmedia_jbuf_put_frame3(pjmedia_jbuf* jb, const void* frame, size_t size, uint32_t bit_info,
                             uint16_t frame_seq, uint32_t ts, bool* discarded) {
  // Preset to true so that the early returns for bad input, late frames and duplicates report the
  // frame as not stored.
  if (discarded) *discarded = true;
  if (!jb || (size && !frame)) return;
  ++jb->ops;
  // Late and duplicate frames count towards the burst level too, since it measures arrivals.
  ++jb->level;
  int32_t seq = extend_seq(jb, frame_seq);
  if (jb->origin < 0) jb->origin = seq;
  int32_t distance = seq - jb->origin;
  if (distance < 0) {  // too late: its turn has passed
    ++jb->discard;
    return;
  }
  if (distance >= int32_t(jb->max_count)) {
    // Make room by dropping the oldest frames; a jump beyond the buffer starts over.
    int32_t excess = distance - int32_t(jb->max_count) + 1;
    if (excess >= int32_t(jb->size)) {
      remove_head(jb, jb->size);
      jb->origin = seq;
      distance = 0;
    } else {
      remove_head(jb, unsigned(excess));
      distance -= excess;
    }
  }
  auto& s = at(jb, unsigned(distance));
  // A slot already marked discarded counts as taken as well, so a repeat cannot bring that frame
  // back.
  if (unsigned(distance) < jb->size && s.state != slot_state::missing) return;  // duplicate
  s.state = slot_state::normal;
  // Data beyond frame_size is cut off, which bounds what get later copies out.
  s.data.assign(static_cast<const uint8_t*>(frame), static_cast<const uint8_t*>(frame) + std::min<size_t>(size, jb->frame_size));
  s.bit_info = bit_info;
  s.ts = ts;
  // Storing past the end extends size over the gap, leaving the skipped slots missing until their
  // frames arrive.
  jb->size = std::max(jb->size, unsigned(distance) + 1);
  if (discarded) *discarded = false;
  // Missing slots count here as well, so a gap does not hold up the start of playback.
  if (jb->prefetching && jb->size - jb->discarded >= jb->prefetch) jb->prefetching = false;
  PJ_LOG(6, (jb->name.c_str(), "PUT prefetch_cnt=%d/%d", int(jb->size - jb->discarded), int(jb->prefetch)));
  if (jb->discard_algo == pjmedia_jb_discard_algo::progressive)
    progressive_discard(jb);
  else if (jb->discard_algo == pjmedia_jb_discard_algo::statik)
    static_discard(jb);
}

// Takes one slot off the head when playing; an empty or still filling buffer returns only a frame
// type and zero size. The caller's buffer must have room for frame_size bytes.
void pjmedia_jbuf_get_frame3(pjmedia_jbuf* jb, void* frame, size_t* size, int* frame_type,
                             uint32_t* bit_info, uint32_t* ts, int* seq) {
  if (!jb) return;
  ++jb->ops;
  update_level_on_get(jb);
  if (size) *size = 0;
  // Discarded frames at the head are not played.
  while (jb->size && at(jb, 0).state == slot_state::discarded) remove_head(jb, 1);
  if (jb->size == 0) {
    ++jb->empty;
    // Running dry starts a new gathering phase, unless the prefetch is 0 and the next frame may
    // play at once.
    jb->prefetching = jb->prefetch > 0;
    if (frame_type) *frame_type = PJMEDIA_JB_ZERO_EMPTY_FRAME;
    return;
  }
  if (jb->prefetching) {
    if (frame_type) *frame_type = PJMEDIA_JB_ZERO_PREFETCH_FRAME;
    return;
  }
  unsigned delay = jb->size - jb->discarded;
  jb->delay_sum += delay;
  ++jb->delay_n;
  jb->min_delay = std::min(jb->min_delay, delay);
  jb->max_delay = std::max(jb->max_delay, delay);
  auto& s = at(jb, 0);
  if (seq) *seq = int(uint16_t(jb->origin));
  if (s.state == slot_state::normal) {
    if (frame && !s.data.empty()) std::memcpy(frame, s.data.data(), s.data.size());
    if (size) *size = s.data.size();
    if (bit_info) *bit_info = s.bit_info;
    if (ts) *ts = s.ts;
    if (frame_type) *frame_type = PJMEDIA_JB_NORMAL_FRAME;
  } else {
    // A gap that reaches the head is counted as lost and removed, so a frame arriving for it later
    // is rejected as too late.
    ++jb->lost;
    if (frame_type) *frame_type = PJMEDIA_JB_MISSING_FRAME;
  }
  remove_head(jb, 1);
}

// Looks at the frame at offset, not counting discarded slots, and removes nothing. The returned
// pointer refers to the slot's own storage, so it must not be used after a put, get or removal.
void pjmedia_jbuf_peek_frame(pjmedia_jbuf* jb, unsigned offset, const void** frame, size_t* size,
                             int* frame_type, uint32_t* bit_info, uint32_t* ts, int* seq,
                             uint32_t min_delay_ticks) {
  int type = PJMEDIA_JB_ZERO_EMPTY_FRAME;
  const pjmedia_jbuf::slot* found = nullptr;
  unsigned found_idx = 0;
  if (jb) {
    for (unsigned i = 0, live = 0; i < jb->size; ++i) {
      const auto& s = at(jb, i);
      if (s.state == slot_state::discarded) continue;
      if (live++ == offset) {
        found = &s;
        found_idx = i;
        break;
      }
    }
  }
  if (found) {
    if (frame) *frame = found->data.empty() ? nullptr : found->data.data();
    if (size) *size = found->data.size();
    if (bit_info) *bit_info = found->bit_info;
    if (seq) *seq = int(uint16_t(jb->origin + int(found_idx)));
    if (found->state != slot_state::normal) {
      type = PJMEDIA_JB_MISSING_FRAME;
    } else if (min_delay_ticks == 0) {
      type = PJMEDIA_JB_NORMAL_FRAME;
    } else {
      uint32_t latest = 0;
      // The newest stored timestamp shows how much media has arrived after the requested frame.
      // With min_delay_ticks 3000, a frame at 9000 is held back until one at 12000 or later is
      // stored. The unsigned difference also holds when timestamps wrap.
      for (unsigned i = jb->size; i-- > 0;) {
        if (at(jb, i).state == slot_state::normal) {
          latest = at(jb, i).ts;
          break;
        }
      }
      uint32_t delta = latest - found->ts;
      PJ_LOG(6, (jb->name.c_str(), "JBUF: PEEK ts_latest=%u ts_requested=%u ts delta=%u min_delay_ticks=%u",
                 latest, found->ts, delta, min_delay_ticks));
      type = delta < min_delay_ticks ? PJMEDIA_JB_ZERO_EMPTY_FRAME : PJMEDIA_JB_NORMAL_FRAME;
    }
    // A held-back frame is reported as empty and ts is not written, although the other outputs are
    // already filled in.
    if (type != PJMEDIA_JB_ZERO_EMPTY_FRAME && ts) *ts = found->ts;
  } else {
    if (frame) *frame = nullptr;
    if (size) *size = 0;
  }
  if (frame_type) *frame_type = type;
}

// Counts missing slots as removed but not discarded ones, matching how peek counts its offset.
unsigned pjmedia_jbuf_remove_frame(pjmedia_jbuf* jb, unsigned count) {
  if (!jb) return 0;
  unsigned removed = 0;
  while (removed < count && jb->size) {
    bool live = at(jb, 0).state != slot_state::discarded;
    remove_head(jb, 1);
    if (live) ++removed;
  }
  return removed;
}

pj_status_t pjmedia_jbuf_get_state(const pjmedia_jbuf* jb, pjmedia_jb_state* st) {
  if (!jb || !st) return PJ_EINVAL;
  st->frame_size = jb->frame_size;
  st->min_prefetch = jb->min_prefetch;
  st->max_prefetch = jb->max_prefetch;
  st->burst = jb->eff_level;
  st->prefetch = jb->prefetch;
  st->size = jb->size - jb->discarded;
  // The averages and the minimum report 0 until there is a sample to take them from.
  st->avg_delay = jb->delay_n ? jb->delay_sum / jb->delay_n : 0;
  st->min_delay = jb->delay_n ? jb->min_delay : 0;
  st->max_delay = jb->max_delay;
  st->avg_burst = jb->burst_n ? jb->burst_sum / jb->burst_n : 0;
  st->lost = jb->lost;
  st->discard = jb->discard;
  st->empty = jb->empty;
  return PJ_SUCCESS;
}

// Only logs a summary and frees nothing; the object belongs to the unique_ptr that create filled.
// Delays are kept in frames and multiplied by ptime for the log.
void pjmedia_jbuf_destroy(pjmedia_jbuf* jb) {
  if (!jb) return;
  pjmedia_jb_state st;
  pjmedia_jbuf_get_state(jb, &st);
  unsigned ms = jb->ptime;
  PJ_LOG(5, (jb->name.c_str(), "JB summary:\n"
             "  size=%d/eff=%d prefetch=%d level=%d\n"
             "  delay (min/max/avg)=%d/%d/%d ms\n"
             "  burst (avg)=%d frames\n"
             "  lost=%d discard=%d empty=%d",
             int(st.size), int(jb->eff_level), int(st.prefetch), int(jb->level), int(st.min_delay * ms),
             int(st.max_delay * ms), int(st.avg_delay * ms), int(st.avg_burst), int(st.lost), int(st.discard),
             int(st.empty)));
}
