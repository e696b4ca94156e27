// Integer second-order trackers that follow a value moving along a line (a position that
// grows with time), and the cascade that chains up to four of them with ever longer horizons:
// once a tracker's error changes sign after its gain has shrunk, it has turned and the
// cascade hands over to the next, slower one.
#pragma once

#include <cstddef>
#include <cstdint>

// 40 bytes: the nine words and the alignment of the record.
struct alignas(8) LevelTracker {
  float decay;  // (1/n)^(1/n)
  int32_t n;
  int32_t countdown;  // updates left with a shrinking gain
  int32_t turned;     // the error changed sign after the countdown
  int32_t first;
  float gain;
  int32_t estimate;
  int32_t drift;  // Q8: 1/256 of the range per update
  int32_t error;  // Q8
};

// Two-pass: with a null block only the size. -2 for n = 0.
int level_tracker_layout(LevelTracker* block, size_t* size, uint32_t n);
// -2 for n = 0, -1 when no memory could be had.
int level_tracker_create(LevelTracker** out, uint32_t n);
void level_tracker_destroy(LevelTracker** holder);
void level_tracker_reset(LevelTracker* tracker);
// Value a, range b > 0.
void level_tracker_update(LevelTracker* tracker, int32_t a, int32_t b);
// ((value - estimate)·256 + drift/2) / drift, or 0 when the drift is not positive.
int32_t level_tracker_position(const LevelTracker* tracker, int32_t value);
// The inverse: (position·drift >> 8) + estimate.
int32_t level_tracker_value_at(const LevelTracker* tracker, int32_t position);
int32_t level_tracker_drift_units(const LevelTracker* tracker);
void level_tracker_set_drift_units(LevelTracker* tracker, int32_t units);
inline int32_t level_tracker_turned(const LevelTracker* tracker) { return tracker->turned; }

inline constexpr int kLevelCascadeTrackers = 4;

struct level_cascade {
  LevelTracker trackers[kLevelCascadeTrackers];
  int32_t active;   // the last tracker in use
  int32_t current;  // the tracker whose figures are reported
};

// Tracker k has (k+1)·p/4 steps; -2 when p is too small for the first.
int level_cascade_create(level_cascade* cascade, uint32_t p);
void level_cascade_reset(level_cascade* cascade);
void level_cascade_update(level_cascade* cascade, int32_t value, int32_t rate);
int32_t level_cascade_position(const level_cascade* cascade, int32_t value);
int32_t level_cascade_value_at(const level_cascade* cascade, int32_t position);
int32_t level_cascade_drift_units(const level_cascade* cascade);
inline const LevelTracker* level_cascade_current(const level_cascade* cascade) {
  return &cascade->trackers[cascade->current];
}
