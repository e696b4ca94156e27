/*
 * Follows a moving value by prediction and correction. Each update advances the estimate by the
 * drift and part of the last error, measures the new error against the range, and feeds it back
 * into the drift with a shrinking gain. In the cascade the estimate of one tracker is the input of
 * the next, and a turned tracker brings in its successor. Create or lay out a tracker before
 * updating it.
 */
#include "voice/engine/level_tracker.h"

#include <cmath>
#include <cstring>
#include <new>

#include "voice/engine/result.h"

namespace {

int32_t Nearest(float x) { return static_cast<int32_t>(std::lround(x)); }

// Positions follow a clock that wraps, so the sums wrap as 32-bit words do.
int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

}  // namespace

int level_tracker_layout(LevelTracker* block, size_t* size, uint32_t n) {
  if (size) *size = sizeof(LevelTracker);
  if (n == 0) return CDSP_ERR_UNSUPPORTED;
  if (!block) return CDSP_OK;
  std::memset(block, 0, sizeof *block);
  block->n = static_cast<int32_t>(n);
  // After n counted updates the gain has fallen from 1 to 1/n: for n = 4 the decay is 0.7071 and
  // its fourth power 0.25.
  block->decay = static_cast<float>(std::pow(1.0 / n, 1.0 / n));
  level_tracker_reset(block);
  return CDSP_OK;
}

int level_tracker_create(LevelTracker** out, uint32_t n) {
  *out = nullptr;
  // Checked before allocating, since the layout result below is not looked at.
  if (n == 0) return CDSP_ERR_UNSUPPORTED;
  auto* tracker = new (std::nothrow) LevelTracker;
  if (!tracker) return CDSP_ERR_CREATE;
  level_tracker_layout(tracker, nullptr, n);
  *out = tracker;
  return CDSP_OK;
}

void level_tracker_destroy(LevelTracker** holder) {
  delete *holder;
  *holder = nullptr;
}

// Keeps n and decay, so a tracker can restart without a new layout.
void level_tracker_reset(LevelTracker* tracker) {
  tracker->turned = 0;
  tracker->countdown = tracker->n;
  tracker->first = 1;
  tracker->gain = 1.0f;
  tracker->estimate = 0;
  tracker->drift = 0;
  tracker->error = 0;
}

void level_tracker_update(LevelTracker* t, int32_t a, int32_t b) {
  // The first value is taken over whole, whatever b is; drift, gain and countdown stay untouched.
  if (t->first) {
    t->estimate = a;
    t->error = 0;
    t->first = 0;
    return;
  }
  if (b <= 0) return;
  // The gain from before this update's decay serves both the estimate and the drift.
  const float c = t->gain;
  const int64_t d = Nearest(static_cast<float>(t->error) * c * 1.4142135f);
  t->estimate = Wrap(t->estimate + ((int64_t{b} * (d + t->drift)) >> 8));
  // Wrapping gives the short way round the clock: from 2147483646 to -2147483646 is 4.
  const int64_t offset = static_cast<int64_t>(Wrap(int64_t{a} - t->estimate));
  // Error in 1/256 of the range: an offset of 50 with b = 1000 gives (500 + 12800) / 1000 = 13.
  const int32_t q = static_cast<int32_t>((b / 2 + offset * 256) / b);
  if (t->countdown > 0) {
    t->countdown -= 1;
    t->gain = t->decay * t->gain;
  } else if ((q > 0 && t->error < 0) || (q < 0 && t->error > 0)) {
    t->turned = 1;
  }
  t->error = q;
  t->drift = Wrap(int64_t{t->drift} + Nearest(static_cast<float>(q) * c * c));
}

int32_t level_tracker_position(const LevelTracker* t, int32_t value) {
  // Also keeps the division below from a zero divisor.
  if (t->drift <= 0) return 0;
  const int64_t offset = static_cast<int64_t>(Wrap(int64_t{value} - t->estimate));
  // A drift of 512 and an offset of 100 give (25600 + 256) / 512 = 50; value_at(50) adds the 100
  // back.
  return static_cast<int32_t>((offset * 256 + t->drift / 2) / t->drift);
}

int32_t level_tracker_value_at(const LevelTracker* t, int32_t position) {
  return Wrap(((int64_t{position} * t->drift) >> 8) + t->estimate);
}

// Rounds Q8 to whole units: 384 becomes 2, 383 becomes 1.
int32_t level_tracker_drift_units(const LevelTracker* t) { return (t->drift + 128) >> 8; }

void level_tracker_set_drift_units(LevelTracker* t, int32_t units) {
  t->drift = static_cast<int32_t>(static_cast<uint32_t>(units) << 8);
}

int level_cascade_create(level_cascade* cascade, uint32_t p) {
  for (int k = 0; k < kLevelCascadeTrackers; ++k) {
    // p = 100 gives 25, 50, 75 and 100 steps; p below 4 gives 0 for the first tracker and is
    // refused.
    const uint32_t n = static_cast<uint32_t>((static_cast<uint64_t>(k) + 1) * p / 4);
    if (level_tracker_layout(&cascade->trackers[k], nullptr, n) != CDSP_OK) return CDSP_ERR_UNSUPPORTED;
  }
  level_cascade_reset(cascade);
  return CDSP_OK;
}

void level_cascade_reset(level_cascade* cascade) {
  for (auto& tracker : cascade->trackers) level_tracker_reset(&tracker);
  cascade->active = cascade->current = 0;
}

void level_cascade_update(level_cascade* cascade, int32_t value, int32_t rate) {
  int32_t input = value;
  for (int k = 0; k <= cascade->active; ++k) {
    level_tracker_update(&cascade->trackers[k], input, rate);
    input = cascade->trackers[k].estimate;
  }
  // Bound before active moves on, so it still names the tracker that turned when its drift and
  // estimate are handed over.
  const LevelTracker& last = cascade->trackers[cascade->active];
  if (!last.turned) return;
  // Reports come from the tracker that has turned while its successor settles.
  cascade->current = cascade->active;
  if (cascade->active >= kLevelCascadeTrackers - 1) return;
  cascade->active += 1;
  LevelTracker& next = cascade->trackers[cascade->active];
  // The successor starts from the drift rounded to a whole unit, 384 becoming 512. The update
  // after it is that tracker's first, so it sets the estimate and leaves this drift alone.
  next.drift = static_cast<int32_t>(static_cast<uint32_t>((int64_t{last.drift} + 128) >> 8) << 8);
  level_tracker_update(&next, last.estimate, rate);
}

int32_t level_cascade_position(const level_cascade* cascade, int32_t value) {
  return level_tracker_position(level_cascade_current(cascade), value);
}

int32_t level_cascade_value_at(const level_cascade* cascade, int32_t position) {
  return level_tracker_value_at(level_cascade_current(cascade), position);
}

int32_t level_cascade_drift_units(const level_cascade* cascade) {
  return level_tracker_drift_units(level_cascade_current(cascade));
}
