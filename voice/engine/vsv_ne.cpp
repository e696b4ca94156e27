/*
 * Decides for each band whether the current block is noise and passes that decision as a 0 or 1
 * weight to the running mean and variance of the level in dB. A band qualifies when it is close to
 * its recent minimum power and either stands clear of the echo reference or lies near the noise
 * mean. Those means come from the same trackers, so each decision depends on earlier ones. While
 * activity is reported on a loud block, a counter lets only an occasional block through.
 */
#include "voice/engine/vsv_ne.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "voice/engine/result.h"

namespace {

constexpr vsv_ne_params kRows[] = {
    {0, 100, 50.0f, 5}, {0, 50, 25.0f, 5},   {1, 100, 50.0f, 5}, {1, 50, 25.0f, 5},   {2, 100, 50.0f, 50},
    {2, 50, 25.0f, 50}, {3, 100, 50.0f, 50}, {3, 50, 25.0f, 50}, {4, 100, 50.0f, 50}, {4, 50, 25.0f, 50},
};
constexpr int32_t kWindowBlocks = 50;

size_t Align16(size_t n) {
  return (n + 15) & ~size_t{15};
}

// The most bands of any layout: without an arena the temporaries fit on the stack.
constexpr uint32_t kStackBands = 64;

}  // namespace

int vsv_ne_create(void* memory, size_t* size_out, const vsv_ne_config* config) {
  const vsv_ne_params* row = nullptr;
  // The rate is compared exactly: 100 and 50 match, 99.9 finds no row.
  for (const vsv_ne_params& r : kRows)
    if (r.noise_class == config->noise_class && r.block_rate == config->block_rate) row = &r;
  if (!row) return CDSP_ERR_UNSUPPORTED;
  const uint32_t n = config->num_bands;
  const size_t array = Align16(n * sizeof(float));
  const size_t head = Align16(sizeof(vsv_ne_state));
  // Seven arrays of n entries follow the state: mean, variance, weight, smoothed power, the two
  // minima and above_ref, whose int32_t entries are as wide as a float. An added array must raise
  // this count.
  if (size_out) *size_out = head + 7 * array;
  if (!memory) return CDSP_OK;
  auto* s = static_cast<vsv_ne_state*>(memory);
  uint8_t* at = static_cast<uint8_t*>(memory) + head;
  auto next = [&]() {
    void* p = at;
    at += array;
    return p;
  };
  std::memset(s, 0, sizeof(*s));
  s->params = row;
  s->num_bands = n;
  s->window_countdown = kWindowBlocks;
  s->hold_reload = row->hold_reload;
  s->hold = 1;
  float* mean = static_cast<float*>(next());
  float* var = static_cast<float*>(next());
  float* weight = static_cast<float*>(next());
  const float init_mean = -40.0f, one = 1.0f;
  feature_trackers_init(&s->stats, n, mean, var, weight, &init_mean, &one, &one, row->max_weight, 0);
  s->smooth_power = static_cast<float*>(next());
  s->win_min = static_cast<float*>(next());
  s->run_min = static_cast<float*>(next());
  s->above_ref = static_cast<int32_t*>(next());
  for (uint32_t i = 0; i < n; ++i) {
    s->smooth_power[i] = 0.0f;
    s->win_min[i] = s->run_min[i] = 1.0f;
    s->above_ref[i] = 0;
  }
  return CDSP_OK;
}

void vsv_ne_process(vsv_ne_state* s, cdsp_scratch* scratch, const float* power, const float* level_db,
                    const float* ref_power, float activity) {
  const uint32_t n = s->num_bands;
  cdsp_scratch_frame frame(scratch);
  float stack[3 * kStackBands];
  float* ref_db = scratch ? static_cast<float*>(cdsp_scratch_alloc(scratch, 3 * n * sizeof(float))) : nullptr;
  if (!ref_db && n <= kStackBands) ref_db = stack;
  if (!ref_db) return;  // an arena too small for this channel: the estimate holds still
  float* near_noise = ref_db + n;
  float* is_noise = near_noise + n;
  float* mean = s->stats.mean;
  for (uint32_t i = 0; i < n; ++i) {
    // A missing reference reads as -120 dB, the same value the 1e-12 floor gives.
    ref_db[i] = ref_power ? 10.0f * std::log10(std::max(ref_power[i], 1e-12f)) : -120.0f;
    s->above_ref[i] = ref_db[i] + 12.0f < level_db[i];
    near_noise[i] = level_db[i] < mean[i] + 6.0f ? 1.0f : 0.0f;
    s->smooth_power[i] = 0.5f * power[i] + 0.5f * s->smooth_power[i];
  }
  if (--s->window_countdown <= 0) {
    s->window_countdown = kWindowBlocks;
    for (uint32_t i = 0; i < n; ++i) {
      s->win_min[i] = std::min(s->run_min[i], s->smooth_power[i]);
      // The running minimum restarts only in bands that look like noise; elsewhere it keeps the
      // older, lower value, so sustained speech or echo cannot lift the minimum. After a restart,
      // win_min still covers the window just ended.
      if (s->above_ref[i] || near_noise[i] != 0) s->run_min[i] = s->smooth_power[i];
    }
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      s->win_min[i] = std::min(s->win_min[i], s->smooth_power[i]);
      s->run_min[i] = std::min(s->run_min[i], s->smooth_power[i]);
    }
  }
  std::fill(is_noise, is_noise + n, 0.0f);
  bool mark = true;
  double level_sum = 0, mean_sum = 0;
  for (uint32_t i = 0; i < n; ++i) level_sum += level_db[i], mean_sum += mean[i];
  // With a reload of 5, five active blocks are skipped and the sixth is let through, so the mean
  // can still follow a noise floor that has risen. The counter starts at 1, so the first active
  // block is skipped.
  if (level_sum > mean_sum && activity > 0) {
    if (s->hold >= 1) {
      --s->hold;
      mark = false;
    } else {
      s->hold = s->hold_reload;
    }
  }
  if (mark) {
    // The factor 10 allows 10 dB above the window minimum: with a minimum of 1e-6, a power of 5e-6
    // passes and 2e-5 does not.
    for (uint32_t i = 0; i < n; ++i)
      is_noise[i] = power[i] < 10.0f * s->win_min[i] && (s->above_ref[i] || near_noise[i] != 0) ? 1.0f : 0.0f;
  }
  feature_trackers_update(&s->stats, level_db, nullptr, is_noise);
  // Caps the spread at 5 dB (variance 25), so a few outliers cannot widen it without limit.
  for (uint32_t i = 0; i < n; ++i) s->stats.var[i] = std::min(s->stats.var[i], 25.0f);
}
