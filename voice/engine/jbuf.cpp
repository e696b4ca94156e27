/*
 * Schedules arriving packets on a ring of playout positions and hands out one position per pull,
 * at a depth that follows the measured lateness. An insert only stores the packet; the next pull
 * first schedules all waiting arrivals, then adjusts the depth, then takes the packet at the read
 * position. An empty position is answered with a redundant copy, a loss or silence, depending on
 * what was played last. Entries are indexed by arrival and the schedule by playout position, with
 * two maps linking them. The mutex covers inserts, pulls, resets and setting changes.
 */
#include "voice/engine/jbuf.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <new>

#include "voice/engine/two_pass.h"

// schedule and position are inverse maps: if schedule[p] is i, then position[i] is p. Release,
// Place and Move change both sides together, and any new code that moves a packet has to do the
// same.
struct jbuf {
  jbuf_config config;
  // One size serves the entries, the playout positions and the sequence numbers, so all three wrap
  // in the same Mod.
  uint32_t ring;
  uint32_t frame_us;
  jbuf_entry* entries;
  uint8_t* held;       // per entry: the buffer still owns its packet
  int32_t* schedule;   // per position: entry index or -1
  int32_t* position;   // per entry: its position or -1
  // Next entry to fill and next entry to schedule. When they are equal, either nothing waits or
  // everything does, and full tells which.
  uint32_t insert_index, process_index;
  bool full;
  // The next position to play and the far end of the window; their distance is the depth.
  uint32_t read, end;
  int32_t anchor;  // last scheduled position, -1 none
  bool has_reference;
  // The nominal arrival time of packet ref_seq, its lateness already taken off.
  uint32_t ref_time_us, ref_seq;
  int32_t burst;  // talk-burst number of the current burst, -1 none
  int32_t last_seq, last_talk_burst, last_voice;
  uint32_t next_search;
  // Pulls without a loss since the last one, saturating at after_loss_blocks; below that count the
  // after-loss floor applies.
  uint32_t played_blocks, after_loss_blocks, after_loss_floor;
  uint32_t min_latency;
  bool optimising;
  float grow, shrink;
  uint32_t largest, reset_threshold, smallest;
  jbuf_tuning tuning;
  jopt* optimiser;
  jbuf_stats* stats;
  jbuf_state_coder* coder;
  jbuf_pull_record last_pull;
  datalog* log;
  std::mutex lock;
};

namespace {

// The remainder of a negative value is negative in C++, so it is lifted by one ring: with ring 8,
// -1 becomes 7.
uint32_t Mod(const jbuf* b, int64_t v) {
  const int64_t r = v % b->ring;
  return uint32_t(r < 0 ? r + b->ring : r);
}

uint32_t Depth(const jbuf* b) { return Mod(b, int64_t{b->end} - b->read); }

// Forward distance from sequence a to b on the ring.
uint32_t SeqAhead(const jbuf* b, uint32_t from, uint32_t to) { return Mod(b, int64_t{to} - from); }

// b - a the shorter way round the ring.
int32_t SeqDiff(const jbuf* b, uint32_t from, uint32_t to) {
  const uint32_t d = SeqAhead(b, from, to);
  // With ring 256, from 250 to 2 is 8 and from 2 to 250 is 248, which becomes -8. Exactly half the
  // ring counts as ahead.
  return d > b->ring / 2 ? int32_t(d) - int32_t(b->ring) : int32_t(d);
}

// The held flag makes a second call harmless and keeps packets already handed to the caller from
// being freed here. Insert, pull and reset come here with the mutex held, so the free callback
// must not call back into the same buffer.
void Release(jbuf* b, uint32_t index) {
  if (!b->held[index]) return;
  b->held[index] = 0;
  if (b->position[index] >= 0) {
    b->schedule[uint32_t(b->position[index])] = -1;
    b->position[index] = -1;
  }
  if (b->config.free_packet) b->config.free_packet(b->config.free_context, b->entries[index].owner);
}

void ReleaseAt(jbuf* b, uint32_t pos) {
  if (b->schedule[pos] >= 0) Release(b, uint32_t(b->schedule[pos]));
}

// Another packet at this position is freed first. The entry must not be scheduled elsewhere,
// because its old position is not cleared.
void Place(jbuf* b, uint32_t index, uint32_t pos) {
  if (b->schedule[pos] >= 0 && uint32_t(b->schedule[pos]) != index) ReleaseAt(b, pos);
  b->schedule[pos] = int32_t(index);
  b->position[index] = int32_t(pos);
}

// The source must hold a packet and the target must be empty, since a packet at the target would
// lose its schedule slot without being freed.
void Move(jbuf* b, uint32_t from, uint32_t to) {
  if (from == to) return;
  const int32_t index = b->schedule[from];
  b->schedule[from] = -1;
  b->schedule[to] = index;
  b->position[uint32_t(index)] = int32_t(to);
}

struct Compaction {
  uint32_t remaining;  // positions still to give up
  uint32_t packets;    // packets kept
  int32_t last;        // position of the last kept packet, -1 none
};

// Gives up to `give_up` positions of the `span` positions from the read position: empty slots
// first, then packets without voice (freed); voiced packets move down in order.
Compaction Compact(jbuf* b, uint32_t span, uint32_t give_up, bool voiceless_too) {
  Compaction c{give_up, 0, -1};
  // The second pass sees the span already shortened by the first. For A, empty, B without voice, C
  // and two positions to give up, the first pass leaves A B C and the second A C, with 0
  // remaining.
  for (int pass = 0; pass < (voiceless_too ? 2 : 1); ++pass) {
    uint32_t write = 0, kept_span = 0;
    for (uint32_t i = 0; i < span; ++i) {
      const uint32_t pos = Mod(b, int64_t{b->read} + i);
      const int32_t index = b->schedule[pos];
      const bool drop = c.remaining > 0 && (pass == 0 ? index < 0 : (index >= 0 && !b->entries[uint32_t(index)].voice));
      if (drop) {
        if (index >= 0) {
          jbuf_stats_given_up(b->stats, b->entries[uint32_t(index)].seq);
          Release(b, uint32_t(index));
        }
        --c.remaining;
        continue;
      }
      // write never passes i, and the positions between them have been vacated, so the target is
      // free. The caller has to set the end afterwards; it is not moved here.
      if (index >= 0) Move(b, pos, Mod(b, int64_t{b->read} + write));
      ++write;
      kept_span = write;
    }
    span = kept_span;
  }
  // Counted after all moves, because the positions seen during the passes are no longer valid.
  for (uint32_t i = 0; i < span; ++i) {
    const uint32_t pos = Mod(b, int64_t{b->read} + i);
    if (b->schedule[pos] >= 0) {
      ++c.packets;
      c.last = int32_t(pos);
    }
  }
  return c;
}

// With a fixed depth the current depth is its own target.
uint32_t Target(const jbuf* b) { return b->optimising ? b->optimiser->target : Depth(b); }

void TalkBurstStart(jbuf* b, uint32_t index) {
  if (!b->optimising) {
    Place(b, index, b->end);
    b->anchor = int32_t(b->end);
    return;
  }
  const uint32_t target = b->optimiser->target;
  // The reset affects later decisions; this burst still uses the target read above.
  if (target > b->reset_threshold) jopt_reset(b->optimiser);
  uint32_t floor = std::max(b->min_latency, b->smallest);
  if (b->played_blocks < b->after_loss_blocks) floor = std::max(floor, b->after_loss_floor);
  // The positions from read to end inclusive, which the new burst has to follow.
  const uint32_t n = Depth(b) + 1;
  uint32_t give_up;
  if (target < floor) {
    give_up = n > floor ? n - floor : 0;
  } else {
    give_up = n > target ? n - target : 0;
    // With n = 8, target 5 and floor 2, three positions are to go and the burst should start 5
    // after the read position. If voice lets only two go, one remains and it starts at 6, right
    // behind the six positions kept.
    floor = std::max(floor, std::min(n, target));
  }
  const Compaction c = Compact(b, n, give_up, true);
  const uint32_t pos = Mod(b, int64_t{b->read} + floor + c.remaining);
  Place(b, index, pos);
  b->end = pos;
  b->anchor = int32_t(pos);
}

void Schedule(jbuf* b, uint32_t index) {
  const jbuf_entry& e = b->entries[index];
  if (b->last_seq >= 0 && uint32_t(b->last_seq) != e.seq) {
    // The shorter way round decides the age: with ring 256, last played 10 and arrival 8, forward
    // is 2 against 254, so the packet is too old and is freed.
    const uint32_t forward = SeqAhead(b, e.seq, uint32_t(b->last_seq));
    if (forward < b->ring - forward) return Release(b, index);  // older than the last played
  }
  const uint32_t target = std::max(Target(b), b->min_latency);
  uint32_t anchor_pos, anchor_seq;
  // The anchor gives a known pair of position and sequence, but only while its position still
  // holds a packet.
  if (b->anchor >= 0 && b->schedule[uint32_t(b->anchor)] >= 0) {
    anchor_pos = uint32_t(b->anchor);
    anchor_seq = b->entries[uint32_t(b->schedule[anchor_pos])].seq;
  } else if (Depth(b) <= target && b->last_seq >= 0) {
    // Without an anchor, the read position is taken to belong to the sequence after the last
    // played one.
    anchor_pos = b->read;
    anchor_seq = Mod(b, int64_t{b->last_seq} + 1);
  } else {
    const uint32_t pos = Mod(b, int64_t{b->read} + b->min_latency);
    Place(b, index, pos);
    b->anchor = int32_t(pos);
    return;
  }
  const uint32_t to_end = Mod(b, int64_t{b->end} - anchor_pos);
  const uint32_t from_read = Mod(b, int64_t{anchor_pos} - b->read);
  // Sequence distance becomes position distance. With the anchor at position 10 holding 100, read
  // 7 and end 14, sequence 102 goes to 12 and 98 to 8; 96 would fall before the read position.
  const int32_t d = SeqDiff(b, anchor_seq, e.seq);
  if (d >= 0 && uint32_t(d) <= to_end) {
    const uint32_t pos = Mod(b, int64_t{anchor_pos} + d);
    Place(b, index, pos);
    b->anchor = int32_t(pos);
  } else if (d < 0 && uint32_t(-d) <= from_read) {
    // A packet behind the anchor fills its gap and leaves the anchor at the newer one.
    Place(b, index, Mod(b, int64_t{anchor_pos} + d));
  } else if (d < 0) {
    // Its own position has passed, so it may only take the read position, and only if that is
    // empty.
    if (b->schedule[b->read] >= 0) return Release(b, index);
    Place(b, index, b->read);
  } else {
    // Beyond the end: distance from the sequence that belongs at the read position.
    const uint32_t read_seq = Mod(b, int64_t{anchor_seq} - from_read);
    uint32_t distance = SeqAhead(b, read_seq, e.seq);
    const uint32_t limit = b->largest + b->min_latency;
    bool compacted = false;
    Compaction c{0, 0, -1};
    if (distance > limit) {
      compacted = true;
      // With limit 50 and distance 58, eight positions are asked for. If five can go, the distance
      // is 53, and the loop below advances the read position by three, freeing even voiced
      // packets.
      c = Compact(b, Depth(b) + 1, distance - limit, true);
      distance = limit + c.remaining;
      while (distance > limit) {
        ReleaseAt(b, b->read);
        b->read = Mod(b, int64_t{b->read} + 1);
        --distance;
      }
      // Giving up 0 positions moves nothing; it only recounts the packets after the loop may have
      // freed some.
      c = Compact(b, Depth(b) + 1, 0, false);
    }
    uint32_t offset = distance;
    // With no more than min_latency packets left, the arrival goes min_latency positions after
    // read instead of out at the limit.
    if (compacted && b->optimising && c.packets <= b->min_latency) offset = b->min_latency;
    if (compacted && !b->optimising && c.packets == 0) offset = std::max(Depth(b), b->min_latency);
    const uint32_t pos = Mod(b, int64_t{b->read} + offset);
    Place(b, index, pos);
    b->anchor = int32_t(pos);
    b->end = pos;
  }
}

void ProcessArrivals(jbuf* b) {
  uint32_t count = Mod(b, int64_t{b->insert_index} - b->process_index);
  // Equal indices gave a count of 0, but a full ring has every entry waiting.
  if (b->full) count = b->ring;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t index = b->process_index;
    b->process_index = Mod(b, int64_t{index} + 1);
    if (!b->held[index]) continue;
    const jbuf_entry& e = b->entries[index];
    // Arrival spacing minus the spacing the sequence numbers call for. With 20 ms frames, packet
    // 10 at 1000000 and packet 12 at 1055000 give 55000 - 40000 = 15000 us late. The signed 32-bit
    // time difference survives a wrap of the clock.
    int64_t lateness = 0;
    if (b->has_reference)
      lateness = int64_t(int32_t(e.arrival_us - b->ref_time_us)) -
                 int64_t(SeqDiff(b, b->ref_seq, e.seq)) * b->frame_us;
    // The first packet, a new burst number or more than 1.5 s of lateness starts a new reference;
    // such a packet does not feed the optimiser.
    if (!b->has_reference || int32_t(e.talk_burst) != b->burst || lateness > 1500000) {
      b->has_reference = true;
      b->ref_time_us = e.arrival_us;
      b->ref_seq = e.seq;
      b->burst = int32_t(e.talk_burst);
      TalkBurstStart(b, index);
      continue;
    }
    const int64_t late = std::max<int64_t>(lateness, 0);
    // An early packet counts as 0 late and pulls the reference forward to its own arrival, so
    // later ones are measured against the faster packet. In the example above the reference
    // becomes 1040000 for packet 12.
    b->ref_time_us = e.arrival_us - uint32_t(late);
    b->ref_seq = e.seq;
    if (b->optimising) jopt_update(b->optimiser, uint32_t(late));
    Schedule(b, index);
  }
  b->full = false;
}

void AdjustDepth(jbuf* b) {
  if (!b->optimising) return;
  const uint32_t target = std::max(b->optimiser->target, b->min_latency);
  const uint32_t depth = Depth(b);
  // Small excesses are tolerated: with shrink 0.25, two positions too many round to 0 and three to
  // 1. Once it acts, the request covers the whole span, so all empty positions and voiceless
  // packets go, and voiced ones stay even above the target.
  if (depth > target && std::nearbyint(float(depth - target) * b->shrink) >= 1.0f) {
    const Compaction c = Compact(b, depth + 1, depth + 1, true);
    b->end = c.last >= 0 ? uint32_t(c.last) : b->read;
  } else if (depth < target) {
    // Growing moves only the end; scheduled packets keep their positions, and the next burst
    // starts behind the deeper end.
    b->end = Mod(b, int64_t{b->end} + int64_t(std::nearbyint(float(target - depth) * b->grow)));
  }
}

// The redundant-copy search for lost sequence `seq`: 3 with `out` filled, else 2.
int SearchRedundant(jbuf* b, uint32_t seq, jbuf_entry* out) {
  // The read position has already moved past the lost one, so the search begins with the packet
  // due next.
  for (uint32_t i = 0; i < b->config.fec_search; ++i) {
    const int32_t index = b->schedule[Mod(b, int64_t{b->read} + i)];
    if (index < 0) continue;
    jbuf_entry& e = b->entries[uint32_t(index)];
    if (e.fec_delay == 0 || int32_t(e.talk_burst) != b->last_talk_burst) continue;
    const uint32_t copy_seq = Mod(b, int64_t{e.seq} - e.fec_delay);
    // The copy may be of the lost sequence or of one up to fec_search later; an earlier one wraps
    // to a large distance and is skipped.
    if (SeqAhead(b, seq, copy_seq) > b->config.fec_search) continue;
    *out = e;
    // The packet carrying the copy stays in the buffer and will be played itself, so the caller
    // gets no ownership of it.
    out->owner = nullptr;
    out->seq = copy_seq;
    out->redundant = 1;
    // Clearing the delay keeps the same copy from being answered twice.
    e.fec_delay = 0;
    return JBUF_REDUNDANT;
  }
  return JBUF_LOST;
}

// Runs under the mutex, or during creation. The packets are released before the maps are refilled,
// since Release follows the maps.
void ResetLocked(jbuf* b, uint32_t time_us) {
  for (uint32_t i = 0; i < b->ring; ++i) Release(b, i);
  std::fill(b->schedule, b->schedule + b->ring, -1);
  std::fill(b->position, b->position + b->ring, -1);
  b->insert_index = b->process_index = 0;
  b->full = false;
  b->read = 0;
  // Playout starts 120 ms deep: 6 positions with 20 ms frames.
  b->end = 120 / b->config.frame_ms;
  b->anchor = -1;
  b->has_reference = false;
  b->ref_time_us = b->ref_seq = 0;
  b->burst = -1;
  b->last_seq = b->last_talk_burst = b->last_voice = -1;
  b->next_search = 0;
  // Starts saturated, so a reset does not bring on the after-loss floor.
  b->played_blocks = b->after_loss_blocks;
  jbuf_code_reset(b->coder, time_us);
  jopt_reset(b->optimiser);
}

// The low 32 bits wrap after about 71 minutes, so these times are only good for differences.
uint32_t NowUs() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return uint32_t(us.count());
}

int ApplyTuning(jbuf* b, const jbuf_tuning* t) {
  const uint32_t ms = b->config.frame_ms;
  // Both checks come before the buffer's own values change, so a refused tuning leaves them as
  // they were.
  if (uint64_t{t->largest_ms} >= uint64_t{b->ring} * ms) return -2;
  if (jopt_set_tuning(b->optimiser, t->attack_memory, t->release_memory, t->quantile_complement, t->range_ms) != 0)
    return -2;
  b->tuning = *t;
  b->grow = t->grow_rate * 20.0f / float(ms);
  b->shrink = t->shrink_rate * 20.0f / float(ms);
  // Milliseconds become whole frames, rounded down: 50 ms is 2 frames of 20 ms.
  b->largest = t->largest_ms / ms;
  b->reset_threshold = t->reset_ms / ms;
  b->smallest = t->smallest_ms / ms;
  return 0;
}

}  // namespace

// Any value but 1 gets the second set; jbuf_create and jbuf_set_preset refuse values above 1
// beforehand.
jbuf_tuning jbuf_preset(uint32_t preset) {
  if (preset == 1) return {0.01f, 0.1f, 0.01f, 200.0f, 25.0f, 1000, 800, 0, 1260};
  return {0.05f, 0.1f, 0.01f, 100.0f, 100.0f, 1000, 100, 0, 1260};
}

namespace {

struct Parts {
  jopt_config optimiser;
  jbuf_stats_config stats;
  jbuf_state_coder_config coder;
  datalog_settings log;
};

// The event word and up to six record words; a longer record would overrun the array in Log.
constexpr uint32_t kLogWords = 7;

// The sizing and the building of the parts use this one result, so the sizes match what is built.
Parts PartsOf(const jbuf_config* config) {
  const jbuf_tuning tuning = jbuf_preset(config->preset);
  Parts p{{tuning.quantile_complement, config->frame_ms, tuning.release_memory, tuning.attack_memory,
           tuning.range_ms, 120, config->seq_mask},
          jbuf_stats_default(),
          {config->trace_context, config->trace_bytes, config->frame_ms, config->trace_output, config->seq_mask, 0,
           config->trace_stats_window},
          // A minute of one insert and one pull a frame.
          {config->datalog_channels, 2 * 60000 / config->frame_ms, 32, 0}};
  p.stats.seq_modulus = int32_t(config->seq_mask + 1);
  return p;
}

// Rounds up to a multiple of 32: 33 becomes 64, while 32 stays.
size_t Align32(size_t n) { return (n + 31) & ~size_t{31}; }

}  // namespace

namespace {

// One frame of the data log: the event word, then the record's words.
void Log(jbuf* b, uint32_t event, std::initializer_list<int32_t> record) {
  if (!b->log) return;
  // Words the record does not fill stay 0; an insert gives five, so its last word is 0.
  int32_t words[kLogWords] = {int32_t(event)};
  std::copy(record.begin(), record.end(), words + 1);
  const int32_t* channels[kLogWords];
  for (uint32_t i = 0; i < kLogWords; ++i) channels[i] = &words[i];
  datalog_write_words(b->log, channels, 1);
}

}  // namespace

// Works in two passes: without memory it only answers the size, with memory it builds the buffer
// there. Both compute the same offsets, so the config must be the same for both.
int jbuf_create(void* memory, size_t* size, const jbuf_config* config) {
  if (config->frame_ms == 0 || config->frame_ms > 120) return -2;
  const uint32_t ring = config->seq_mask + 1;
  // A mask of all ones wraps the ring to 0 and is refused here too. The ring must span more than a
  // second: with 20 ms frames, 50 entries are too few and 64 are enough.
  if (ring < 2 || ring > 65536 || uint64_t{ring} * config->frame_ms <= 1000) return -2;
  if (config->preset > 1) return -3;
  if (config->datalog_channels > kLogWords) return -2;
  const Parts parts = PartsOf(config);
  size_t optimiser = 0, stats = 0, coder = 0, log = 0;
  if (jopt_create(nullptr, &optimiser, &parts.optimiser) != 0 || jbuf_stats_create(nullptr, &stats, &parts.stats) != 0 ||
      jbuf_state_coder_create(nullptr, &coder, &parts.coder) != 0 ||
      (config->datalog_channels && datalog_layout(nullptr, &log, &parts.log) != 0))
    return -2;
  // The head, the entries, their flags, the schedule and its reverse map, then the parts.
  size_t at = Align32(sizeof(jbuf));
  const size_t entries_at = at;
  at = Align32(at + sizeof(jbuf_entry) * ring);
  const size_t held_at = at;
  at = Align32(at + ring);
  const size_t schedule_at = at;
  at = Align32(at + sizeof(int32_t) * ring);
  const size_t position_at = at;
  at = Align32(at + sizeof(int32_t) * ring);
  const size_t optimiser_at = at;
  at = Align32(at + optimiser);
  const size_t stats_at = at;
  at = Align32(at + stats);
  const size_t coder_at = at;
  at = Align32(at + coder);
  const size_t log_at = at;
  at = Align32(at + log);
  if (size) *size = at;
  if (!memory) return 0;
  auto* base = static_cast<uint8_t*>(memory);
  auto* b = new (memory) jbuf{};
  b->config = *config;
  b->ring = ring;
  b->frame_us = config->frame_ms * 1000;
  b->entries = new (base + entries_at) jbuf_entry[ring]{};
  b->held = new (base + held_at) uint8_t[ring]{};
  // Neither map is initialised here; ResetLocked fills both with -1. Its Release calls do not read
  // them before that, because no entry is held yet.
  b->schedule = reinterpret_cast<int32_t*>(base + schedule_at);
  b->position = reinterpret_cast<int32_t*>(base + position_at);
  b->optimising = true;
  jopt_create(base + optimiser_at, nullptr, &parts.optimiser);
  jbuf_stats_create(base + stats_at, nullptr, &parts.stats);
  jbuf_state_coder_create(base + coder_at, nullptr, &parts.coder);
  b->optimiser = reinterpret_cast<jopt*>(base + optimiser_at);
  b->stats = reinterpret_cast<jbuf_stats*>(base + stats_at);
  b->coder = reinterpret_cast<jbuf_state_coder*>(base + coder_at);
  if (config->datalog_channels) {
    datalog_layout(base + log_at, nullptr, &parts.log);
    b->log = reinterpret_cast<datalog*>(base + log_at);
  }
  const jbuf_tuning tuning = jbuf_preset(config->preset);
  ApplyTuning(b, &tuning);
  // The setting acts as a switch: with 20 ms frames, the 1000 pulls after a loss keep new bursts
  // at least 6 positions deep.
  if (config->after_loss_floor) {
    b->after_loss_blocks = 20000 / config->frame_ms;
    b->after_loss_floor = 120 / config->frame_ms;
  }
  // Comes last because it needs the optimiser, the coder and after_loss_blocks in place.
  ResetLocked(b, 0);
  return 0;
}

int jbuf_new(const jbuf_config* config, jbuf** out) { return two_pass_create(out, jbuf_create, config); }

// Takes no lock, so no other thread may still use the buffer. The destructors are called by hand
// because the objects were built inside one block of memory, which goes back last.
void jbuf_free(jbuf** buffer) {
  if (!buffer || !*buffer) return;
  jbuf* b = *buffer;
  for (uint32_t i = 0; i < b->ring; ++i) Release(b, i);
  if (b->coder->packets) packet_coder_flush(b->coder->packets);
  datalog_release(b->log);
  b->stats->~jbuf_stats();
  b->~jbuf();
  two_pass_destroy(buffer);
}

void jbuf_reset(jbuf* b) {
  std::lock_guard<std::mutex> guard(b->lock);
  ResetLocked(b, b->last_pull.time_us);
}

void jbuf_insert(jbuf* b, const jbuf_entry* entry) {
  std::lock_guard<std::mutex> guard(b->lock);
  // The ring arithmetic needs sequences below the ring size. The packet is freed even when
  // refused, so the caller gives up ownership either way.
  if (entry->seq > b->config.seq_mask) {
    if (b->config.free_packet) b->config.free_packet(b->config.free_context, entry->owner);
    return;
  }
  const uint32_t index = b->insert_index;
  // The entry about to be overwritten is the oldest one still waiting, so processing has to skip
  // it.
  if (b->full) b->process_index = Mod(b, int64_t{b->process_index} + 1);
  // The old packet may still be scheduled; releasing it also empties its position, which would
  // otherwise point to the new packet.
  Release(b, index);
  b->entries[index] = *entry;
  b->entries[index].has_time = 1;
  b->entries[index].redundant = 0;
  b->held[index] = 1;
  b->position[index] = -1;
  b->insert_index = Mod(b, int64_t{index} + 1);
  b->full = b->insert_index == b->process_index;
  jbuf_stats_slot(b->stats, &b->entries[index]);
  jbuf_code_insert(b->coder, &b->entries[index]);
  const jbuf_entry& e = b->entries[index];
  Log(b, 1, {int32_t(e.arrival_us), int32_t(e.seq), int32_t(e.talk_burst), int32_t(e.voice), int32_t(e.fec_delay)});
}

int jbuf_pull(jbuf* b, jbuf_entry* out, uint32_t time_us) {
  std::lock_guard<std::mutex> guard(b->lock);
  // Arrivals come first, so a packet inserted just before this pull can still be played by it, and
  // the depth is adjusted to the target they produced.
  ProcessArrivals(b);
  AdjustDepth(b);
  const uint32_t pos = b->read;
  // Both ends move together, so a pull by itself leaves the depth unchanged.
  b->read = Mod(b, int64_t{b->read} + 1);
  b->end = Mod(b, int64_t{b->end} + 1);
  // Once its position is played, the anchor no longer marks a scheduled packet.
  if (b->anchor == int32_t(pos)) b->anchor = -1;
  int result;
  const int32_t index = b->schedule[pos];
  *out = {};
  if (index >= 0) {
    const uint32_t i = uint32_t(index);
    *out = b->entries[i];
    out->redundant = 0;
    // Ownership passes to the caller: the flag is cleared without calling the free callback.
    b->held[i] = 0;
    b->schedule[pos] = -1;
    b->position[i] = -1;
    b->last_seq = int32_t(out->seq);
    b->last_talk_burst = int32_t(out->talk_burst);
    b->last_voice = int32_t(out->voice);
    b->next_search = Mod(b, int64_t{out->seq} + 1);
    b->played_blocks = std::min(b->played_blocks + 1, b->after_loss_blocks);
    // An empty position counts as a loss only if the last played packet had voice; otherwise it is
    // silence.
    result = JBUF_PLAYED;
  } else if (b->last_voice > 0) {
    b->played_blocks = 0;
    const uint32_t lost = b->next_search;
    // Consecutive losses look for consecutive sequences: after playing 40 they search 41, 42 and
    // 43. The check stops the search from lapping the ring.
    if (SeqAhead(b, uint32_t(b->last_seq), lost) + 1 < b->ring) b->next_search = Mod(b, int64_t{lost} + 1);
    result = SearchRedundant(b, lost, out);
    if (result == JBUF_LOST) {
      out->seq = uint32_t(-1);
      out->talk_burst = 255;
    }
  } else {
    result = JBUF_SILENT;
    b->played_blocks = std::min(b->played_blocks + 1, b->after_loss_blocks);
    // Silence repeats the last played sequence, or all ones when nothing has been played.
    out->seq = uint32_t(b->last_seq);
    out->talk_burst = 255;
  }
  const uint32_t target = Target(b);
  jbuf_stats_packet(b->stats, result == JBUF_REDUNDANT ? int32_t(out->seq) : b->last_seq, result, target);
  const bool handed = result == JBUF_PLAYED || result == JBUF_REDUNDANT;
  b->last_pull = {time_us, result == JBUF_LOST ? -1 : int32_t(out->seq), handed ? out->talk_burst : 255u,
                  uint32_t(std::max(b->last_voice, 0)), target, Depth(b)};
  jbuf_entry traced = *out;
  if (!handed) traced.talk_burst = 255;
  jbuf_code_pull(b->coder, &traced, time_us, uint32_t(result));
  const jbuf_pull_record& r = b->last_pull;
  Log(b, 2, {int32_t(r.time_us), r.seq, int32_t(r.talk_burst), int32_t(r.voice), int32_t(r.target), int32_t(r.depth)});
  return result;
}

int jbuf_pull_now(jbuf* b, jbuf_entry* out) { return jbuf_pull(b, out, NowUs()); }

uint32_t jbuf_set_min_latency(jbuf* b, uint32_t ms) {
  std::lock_guard<std::mutex> guard(b->lock);
  const uint32_t frame = b->config.frame_ms;
  // Capped at 900 ms and rounded up to whole frames: 50 ms becomes 3 frames of 20 ms, and 60 is
  // answered.
  b->min_latency = (std::min(ms, 900u) + frame - 1) / frame;
  return b->min_latency * frame;
}

int jbuf_set_tuning(jbuf* b, const jbuf_tuning* tuning) {
  std::lock_guard<std::mutex> guard(b->lock);
  return ApplyTuning(b, tuning);
}

int jbuf_set_preset(jbuf* b, uint32_t preset) {
  if (preset > 1) return -3;
  const jbuf_tuning tuning = jbuf_preset(preset);
  return jbuf_set_tuning(b, &tuning);
}

void jbuf_set_fixed_depth(jbuf* b, uint32_t frames) {
  std::lock_guard<std::mutex> guard(b->lock);
  // The optimiser stays off even across jbuf_reset, which however sets the depth back to 120 ms.
  b->optimising = false;
  b->end = Mod(b, int64_t{b->read} + std::min(frames, b->ring - 1));
}

void jbuf_set_after_loss_floor(jbuf* b, uint32_t blocks_ms, uint32_t floor_ms) {
  std::lock_guard<std::mutex> guard(b->lock);
  // The count of loss-free pulls is kept, so a longer window can put the floor in force at once,
  // without a new loss.
  b->after_loss_blocks = blocks_ms / b->config.frame_ms;
  b->after_loss_floor = floor_ms / b->config.frame_ms;
}

uint32_t jbuf_ring_size(const jbuf* b) { return b->ring; }

uint32_t jbuf_depth(jbuf* b) {
  std::lock_guard<std::mutex> guard(b->lock);
  return Depth(b);
}

uint32_t jbuf_target(jbuf* b) {
  std::lock_guard<std::mutex> guard(b->lock);
  return Target(b);
}

void jbuf_read_stats(jbuf* b, jbuf_stats_record* out) { jbuf_stats_read(b->stats, out); }

jbuf_pull_record jbuf_last_pull(jbuf* b) {
  std::lock_guard<std::mutex> guard(b->lock);
  return b->last_pull;
}

int jbuf_trace_flush(jbuf* b, uint8_t* out, uint32_t* bytes) {
  // Inserts and pulls write to the same coder, so the flush must not run between their steps.
  std::lock_guard<std::mutex> guard(b->lock);
  return jbuf_state_flush(b->coder, out, bytes);
}

// Null when the config asked for no log channels.
datalog* jbuf_datalog(jbuf* b) { return b->log; }

int jbuf_trace_write_stream(jbuf* b, cdsp_stream* stream) {
  std::lock_guard<std::mutex> guard(b->lock);
  return jbuf_state_write_stream(b->coder, stream);
}
