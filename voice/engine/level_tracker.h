// Integer second-order trackers that follow a quantity moving along a line (a position that
// grows with time), and the cascade that chains up to four of them with ever longer horizons:
// once a tracker's correction changes sign after its gain has shrunk, it has settled and the
// cascade hands over to the next, slower one.
#pragma once

#include <cstddef>
#include <cstdint>

struct ttrack_tracker {
  int32_t settled;
  float decay;  // (1/n)^(1/n)
  int32_t steps;
  int32_t countdown;
  int32_t fresh;
  float gain;
  int32_t position;
  int32_t slope;       // Q8: 1/256 units per rate unit
  int32_t correction;  // Q8
};

// Two-pass: with a null record only the size. -2 for n = 0.
int ttrack_tracker_create(ttrack_tracker* record, size_t* size, uint32_t n);
void ttrack_tracker_reset(ttrack_tracker* tracker);
// Value a, rate (range) b > 0.
void ttrack_tracker_update(ttrack_tracker* tracker, int32_t a, int32_t b);
// ((value - position)·256 + slope/2) / slope, or 0 when the slope is not positive.
int32_t ttrack_tracker_position(const ttrack_tracker* tracker, int32_t value);
// The inverse: (position·slope >> 8) + position of the tracker.
int32_t ttrack_tracker_value_at(const ttrack_tracker* tracker, int32_t position);
int32_t ttrack_tracker_slope_units(const ttrack_tracker* tracker);
void ttrack_tracker_set_slope_units(ttrack_tracker* tracker, int32_t units);

inline constexpr int kLevelCascadeTrackers = 4;

struct level_cascade {
  ttrack_tracker trackers[kLevelCascadeTrackers];
  int32_t active;   // the last tracker in use
  int32_t current;  // the tracker whose figures are reported
};

// Tracker k has (k+1)·p/4 steps; -2 when p is too small for the first.
int level_cascade_create(level_cascade* cascade, uint32_t p);
void level_cascade_reset(level_cascade* cascade);
void level_cascade_update(level_cascade* cascade, int32_t value, int32_t rate);
int32_t level_cascade_position(const level_cascade* cascade, int32_t value);
int32_t level_cascade_value_at(const level_cascade* cascade, int32_t position);
int32_t level_cascade_slope_units(const level_cascade* cascade);
inline const ttrack_tracker* level_cascade_current(const level_cascade* cascade) {
  return &cascade->trackers[cascade->current];
}
