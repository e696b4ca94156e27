#include "voice/engine/level_tracker.h"

#include <cmath>
#include <cstring>

#include "voice/engine/result.h"

namespace {

int32_t Nearest(float x) { return static_cast<int32_t>(std::lround(x)); }

// Positions follow a clock that wraps, so the sums wrap as 32-bit words do.
int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

}  // namespace

int ttrack_tracker_create(ttrack_tracker* record, size_t* size, uint32_t n) {
  if (size) *size = sizeof(ttrack_tracker);
  if (n == 0) return CDSP_ERR_UNSUPPORTED;
  if (!record) return CDSP_OK;
  std::memset(record, 0, sizeof *record);
  record->steps = static_cast<int32_t>(n);
  record->decay = static_cast<float>(std::pow(1.0 / n, 1.0 / n));
  ttrack_tracker_reset(record);
  return CDSP_OK;
}

void ttrack_tracker_reset(ttrack_tracker* tracker) {
  tracker->settled = 0;
  tracker->countdown = tracker->steps;
  tracker->fresh = 1;
  tracker->gain = 1.0f;
  tracker->position = 0;
  tracker->slope = 0;
  tracker->correction = 0;
}

void ttrack_tracker_update(ttrack_tracker* t, int32_t a, int32_t b) {
  if (t->fresh) {
    t->position = a;
    t->correction = 0;
    t->fresh = 0;
    return;
  }
  if (b <= 0) return;
  const float c = t->gain;
  const int64_t d = Nearest(static_cast<float>(t->correction) * c * 1.4142135f);
  t->position = Wrap(t->position + ((int64_t{b} * (d + t->slope)) >> 8));
  const int64_t offset = static_cast<int64_t>(Wrap(int64_t{a} - t->position));
  const int32_t q = static_cast<int32_t>((b / 2 + offset * 256) / b);
  if (t->countdown > 0) {
    t->countdown -= 1;
    t->gain = t->decay * t->gain;
  } else if ((q > 0 && t->correction < 0) || (q < 0 && t->correction > 0)) {
    t->settled = 1;
  }
  t->correction = q;
  t->slope = Wrap(int64_t{t->slope} + Nearest(static_cast<float>(q) * c * c));
}

int32_t ttrack_tracker_position(const ttrack_tracker* t, int32_t value) {
  if (t->slope <= 0) return 0;
  const int64_t offset = static_cast<int64_t>(Wrap(int64_t{value} - t->position));
  return static_cast<int32_t>((offset * 256 + t->slope / 2) / t->slope);
}

int32_t ttrack_tracker_value_at(const ttrack_tracker* t, int32_t position) {
  return Wrap(((int64_t{position} * t->slope) >> 8) + t->position);
}

int32_t ttrack_tracker_slope_units(const ttrack_tracker* t) { return (t->slope + 128) >> 8; }

void ttrack_tracker_set_slope_units(ttrack_tracker* t, int32_t units) {
  t->slope = static_cast<int32_t>(static_cast<uint32_t>(units) << 8);
}

int level_cascade_create(level_cascade* cascade, uint32_t p) {
  for (int k = 0; k < kLevelCascadeTrackers; ++k) {
    const uint32_t n = static_cast<uint32_t>((static_cast<uint64_t>(k) + 1) * p / 4);
    if (ttrack_tracker_create(&cascade->trackers[k], nullptr, n) != CDSP_OK) return CDSP_ERR_UNSUPPORTED;
  }
  level_cascade_reset(cascade);
  return CDSP_OK;
}

void level_cascade_reset(level_cascade* cascade) {
  for (auto& tracker : cascade->trackers) ttrack_tracker_reset(&tracker);
  cascade->active = cascade->current = 0;
}

void level_cascade_update(level_cascade* cascade, int32_t value, int32_t rate) {
  int32_t input = value;
  for (int k = 0; k <= cascade->active; ++k) {
    ttrack_tracker_update(&cascade->trackers[k], input, rate);
    input = cascade->trackers[k].position;
  }
  const ttrack_tracker& last = cascade->trackers[cascade->active];
  if (!last.settled) return;
  cascade->current = cascade->active;
  if (cascade->active >= kLevelCascadeTrackers - 1) return;
  cascade->active += 1;
  ttrack_tracker& next = cascade->trackers[cascade->active];
  next.slope = static_cast<int32_t>(static_cast<uint32_t>((int64_t{last.slope} + 128) >> 8) << 8);
  ttrack_tracker_update(&next, last.position, rate);
}

int32_t level_cascade_position(const level_cascade* cascade, int32_t value) {
  return ttrack_tracker_position(level_cascade_current(cascade), value);
}

int32_t level_cascade_value_at(const level_cascade* cascade, int32_t position) {
  return ttrack_tracker_value_at(level_cascade_current(cascade), position);
}

int32_t level_cascade_slope_units(const level_cascade* cascade) {
  return ttrack_tracker_slope_units(level_cascade_current(cascade));
}
