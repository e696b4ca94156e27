// Auditory-scene analysis of a capture lane: follows the talkers as objects. Each block it
// measures the weighted level of every microphone group against its noise; while voice is
// present it accumulates a candidate object, matches it against the known objects and
// switches, replaces or merges them. The mono variant places objects on a level axis (dB)
// with a near and a far preset; the spatial variant places them on the unit sphere by the
// reported direction and keeps up to ten. Both share one path through a table of six
// operations. It publishes the voice level the gain control follows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/feature_trackers.h"

constexpr uint32_t kAsaMaxGroups = 2;
constexpr uint32_t kAsaActivityFlags = 10;

struct vsv_asa_params {
  int32_t asa_class;
  float block_rate;
  int32_t spatial, preset, groups, max_objects;
  uint32_t candidate_min_total;  // blocks before the candidate is matched
  uint32_t switch_evidence;      // blocks of evidence before a switch
  uint32_t count_cap;
  uint32_t voice_run_in;  // voice blocks before anything but the smoothed figures moves
  uint32_t window_length, window_first_rank, window_last_rank;
  // The next four are counts and dB figures (blocks, dB^2, dB^2, dB) in the mono rows and
  // direction figures (radians) in the spatial rows' last two.
  float reset_weight;  // candidate level weight after a reset
  float preset_variance;
  float valid_threshold;
  float distance_threshold;
  float level_cap, spectrum_cap, snr_cap, direction_cap, spread_cap;
  float direction_smoothing;
  float window_mean_factor;
  float probability_per_block;
  float attack_new, attack_old;
  float decay;
};

// Weighted means and variances of up to two items, kept inside the record so that a whole
// object copies as plain bytes.
struct vsv_asa_stats {
  float mean[kAsaMaxGroups];
  float var[kAsaMaxGroups];
  float weight[kAsaMaxGroups];
  float cap;
};

struct vsv_asa_object {
  int32_t in_use;
  uint32_t total;
  uint32_t count;
  float probability;
  float position[kAsaMaxGroups];
  float spread;
  float confidence;
  float place[3];
  vsv_asa_stats level_stats, snr_stats, direction_stats, spread_stats;
  // The candidate's evidence already merged into the temporary object.
  uint32_t merged_count, merged_total;
};

// One block's figures added to an object.
struct vsv_asa_sample {
  uint32_t add_count;
  const float* positions;
  const float* levels;
  const float* level_vars;  // null: 0
  const float* snrs;
  const float* snr_vars;  // null: 0
  float direction[2];     // spatial: reported direction scaled by its confidence
  float spread_in;        // spatial
  uint32_t add_total;
  float weight;
};

struct vsv_asa_state;

struct vsv_asa_ops {
  void (*init)(const vsv_asa_state* s, vsv_asa_object* obj, const float* levels, const float* places,
               int per_group);
  float (*distance)(const vsv_asa_object* a, const vsv_asa_object* b);
  int (*valid)(const vsv_asa_object* obj, float threshold);
  void (*accumulate)(const vsv_asa_state* s, vsv_asa_object* obj, const vsv_asa_sample* sample);
  void (*merge)(const vsv_asa_state* s, vsv_asa_object* dst, const vsv_asa_object* src);
  void (*copy)(vsv_asa_object* dst, const vsv_asa_object* src);
};

struct vsv_asa_config {
  int32_t asa_class;
  uint32_t num_bands;
  float block_rate;
  float default_level;  // dBFS
};

struct vsv_asa_state {
  const vsv_asa_params* params;
  const vsv_asa_ops* ops;
  int32_t spatial, preset;
  uint32_t groups, num_bands;
  int32_t num_objects, max_objects;
  int32_t current;  // -1: none
  int32_t group_active[kAsaMaxGroups];
  float far_offset;
  float valid_threshold, valid_threshold2, distance_threshold;
  float inst_probability;
  float default_level;
  float voice_level[kAsaMaxGroups];
  // Spatial tail figures.
  float closeness;
  float inst_place[3];
  float direction_confidence;
  float smooth_direction[2];
  float direction_cos, direction_sin;
  float out_direction[2];
  float out_spread;
  float directivity, elevation, theta_gain;
  float window_level[kAsaMaxGroups];
  float snr[kAsaMaxGroups];
  float snr_raw[kAsaMaxGroups];
  float smooth_power[kAsaMaxGroups];
  float smooth_snr[kAsaMaxGroups];
  uint32_t voice_run;
  int32_t activity;
  FeatureTrackerSet voice_spectrum;  // N bands, dB
  vsv_asa_object candidate, temporary;
  vsv_asa_object* objects;  // max_objects records
  float* window;            // per group window_length sorted levels
  uint32_t* window_age;     // blocks each entry has left
};

// Profile number -> class: 0, 4, 5 -> 0; 1, 6 -> 1; 2, 3 -> 2; others 3 (no row).
int32_t vsv_asa_class_for_profile(uint32_t profile);
const vsv_asa_params* vsv_asa_find_params(int32_t asa_class, float block_rate);

// Two-pass: the size alone when state is null. 0, or -2 when no row has this class and rate.
int vsv_asa_create(void* state, size_t* size_out, const vsv_asa_config* config);
// The same over a given row.
int vsv_asa_create_with_params(void* state, size_t* size_out, const vsv_asa_config* config,
                               const vsv_asa_params* params);
// Per group k: N-float band power, noise power and band weights. activity_flags: ten words.
// angle, radius, spread_in: the spatial analyser's figures (0 without it).
// voice_spectrum_db: the first channel's band levels in dB.
void vsv_asa_process(vsv_asa_state* state, const float* const* group_power, const float* const* group_noise,
                     const float* const* group_weights, const int32_t* activity_flags, float angle,
                     float radius, float spread_in, const float* voice_spectrum_db);
// The object's mean direction for index < num_objects, else 0, 0.
void vsv_asa_object_info(const vsv_asa_state* state, int32_t index, float* a, float* b);
// (x, y) -> (2x, 2y, d - 1) / (d + 1) with d = x^2 + y^2.
void vsv_asa_inverse_stereographic(float x, float y, float out[3]);
