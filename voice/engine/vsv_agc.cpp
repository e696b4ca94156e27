/*
 * Steers a capture gain towards a target level, one block at a time, using a fixed parameter row
 * chosen by variant and block length. The gain is the product of a slow part driven by the level
 * error and a factor driven mainly by the direction input, both held within the row's limits. Each
 * block also yields the gain change as a power ratio and in dB. A separate helper tracks the
 * talker's level with the gain taken out, in a small state of its own.
 */
#include "voice/engine/vsv_agc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "voice/engine/result.h"

namespace {

constexpr float kIdleFloor = 0.707946f;  // -3 dB

// variant, ms, idle decay, down_slow, up_slow, down_fast, up_fast, initial, upper, lower, max, min,
// idle floor, idle decay factor.
#define AGC_ROW(v, ms, idle, ds, us, df, uf, init, up, lo, mx, mn) \
  { v, ms, idle, ds, us, df, uf, init, up, lo, mx, mn, kIdleFloor, (ms) == 10 ? 0.999885f : 0.99977f }

// The 20 ms factors are the squares of the 10 ms ones, so the gain moves equally fast in time:
// 0.9977 squared is 0.995405. Only variant 3 lets the gain decay while idle.
const vsv_agc_params kRows[] = {
    AGC_ROW(0, 10, 0, 0.995405f, 1.00346f, 0.9977f, 1.00115f, 1.99526f, 3, -3, 31.6228f, 0.1f),
    AGC_ROW(0, 20, 0, 0.990832f, 1.00693f, 0.995405f, 1.00231f, 1.99526f, 3, -3, 31.6228f, 0.1f),
    AGC_ROW(1, 10, 0, 0.995405f, 1.00346f, 0.9977f, 1.00115f, 1.99526f, 3, -3, 31.6228f, 0.1f),
    AGC_ROW(1, 20, 0, 0.990832f, 1.00693f, 0.995405f, 1.00231f, 1.99526f, 3, -3, 31.6228f, 0.1f),
    AGC_ROW(2, 10, 0, 0.995405f, 1.00346f, 0.9977f, 1.00115f, 1.0f, 1.5f, -1.5f, 1.99526f, 0.501187f),
    AGC_ROW(2, 20, 0, 0.990832f, 1.00693f, 0.995405f, 1.00231f, 1.0f, 1.5f, -1.5f, 1.99526f, 0.501187f),
    AGC_ROW(3, 10, 1, 0.9977f, 1.00231f, 0.9977f, 1.00115f, 1.0f, 3, -3, 1.99526f, 0.501187f),
    AGC_ROW(3, 20, 1, 0.995405f, 1.00462f, 0.995405f, 1.00231f, 1.0f, 3, -3, 1.99526f, 0.501187f),
    AGC_ROW(4, 10, 0, 0.995405f, 1.00346f, 0.9977f, 1.00115f, 1.0f, 1.5f, -1.5f, 1.99526f, 0.501187f),
    AGC_ROW(4, 20, 0, 0.990832f, 1.00693f, 0.995405f, 1.00231f, 1.0f, 1.5f, -1.5f, 1.99526f, 0.501187f),
    AGC_ROW(5, 10, 0, 0.9977f, 1.00231f, 0.9977f, 1.00115f, 1.0f, 1.5f, -1.5f, 1.99526f, 0.501187f),
    AGC_ROW(5, 20, 0, 0.995405f, 1.00462f, 0.995405f, 1.00231f, 1.0f, 1.5f, -1.5f, 1.99526f, 0.501187f),
    AGC_ROW(6, 10, 0, 0.995405f, 1.00346f, 0.9977f, 1.00115f, 1.99526f, 3, -3, 31.6228f, 0.1f),
    AGC_ROW(6, 20, 0, 0.990832f, 1.00693f, 0.995405f, 1.00231f, 1.99526f, 3, -3, 31.6228f, 0.1f),
};
#undef AGC_ROW

}  // namespace

uint32_t vsv_agc_variant_for_tuning(uint32_t tuning) {
  switch (tuning) {
    case 1:
    case 9:
      return 0;
    case 2:
    case 10:
      return 1;
    case 3:
      return 2;
    case 4:
      return 3;
    case 6:
      return 4;
    case 7:
      return 5;
    case 8:
      return 6;
    default:
      // No row has variant 7, so creation with it returns CDSP_ERR_UNSUPPORTED.
      return 7;
  }
}

int vsv_agc_create(void* memory, size_t* size_out, const vsv_agc_config* config) {
  const vsv_agc_params* row = nullptr;
  for (const vsv_agc_params& r : kRows)
    if (static_cast<uint32_t>(r.variant) == config->variant &&
        static_cast<uint32_t>(r.block_ms) == config->block_ms)
      row = &r;
  if (!row) return CDSP_ERR_UNSUPPORTED;
  if (size_out) *size_out = sizeof(vsv_agc_state);
  if (!memory) return CDSP_OK;
  auto* s = static_cast<vsv_agc_state*>(memory);
  std::memset(s, 0, sizeof(*s));
  s->params = row;
  s->idle_decay_enabled = row->idle_decay_enabled;
  s->gain = row->initial_gain;
  s->max_gain = row->max_gain;
  s->level_gain = row->initial_gain;
  s->direction_factor = 1.0f;
  s->power_ratio = 1.0f;
  s->gain_change_db = 0.0f;
  s->idle_floor = row->idle_floor;
  s->idle_decay = row->idle_decay;
  return CDSP_OK;
}

void vsv_agc_process(vsv_agc_state* s, float level_db, int32_t active, float direction) {
  const vsv_agc_params& p = *s->params;
  const float g0 = s->gain;
  if (active == 0) {
    // Only a gain above the idle floor decays, and it stops there. At 0.999885 per 10 ms block,
    // falling from 1.99526 to 0.707946 (9 dB) takes about 90 seconds. level_gain decays too, so
    // that the next active block does not start from the old level.
    if (s->idle_decay_enabled && s->idle_floor < s->gain) {
      s->gain = std::max(s->idle_decay * s->gain, s->idle_floor);
      s->level_gain = std::max(s->level_gain * s->idle_decay, s->idle_floor);
    }
  } else {
    if (direction > 0) s->direction_factor *= p.up_fast;
    if (direction < 0) s->direction_factor *= p.down_fast;
    // The target is -26 dB, and between lower_db and upper_db the slow part rests. In variant 0 at
    // 10 ms, a level of -22 dB gives c = 4, above 3, so level_gain is multiplied by 0.995405.
    const float c = level_db + 26.0f;
    if (c > p.upper_db) {
      if (c > 10 && direction != 0) s->direction_factor *= p.down_fast;
      s->level_gain *= p.down_slow;
    }
    if (c < p.lower_db) {
      if (c < -5 && direction != 0) s->direction_factor *= p.up_fast;
      s->level_gain *= p.up_slow;
    }
    // level_gain is limited first because it divides the bounds of direction_factor below;
    // min_gain is positive in every row, so that division is always defined.
    s->level_gain = std::min(std::max(s->level_gain, p.min_gain), p.max_gain);
    s->gain = std::min(std::max(s->direction_factor * s->level_gain, p.min_gain), p.max_gain);
    // An unbounded direction factor random-walks over a long call and, once its product
    // sits at a bound, winds up so far that the gain can no longer leave that bound.
    s->direction_factor =
        std::min(std::max(s->direction_factor, p.min_gain / s->level_gain), p.max_gain / s->level_gain);
  }
  // An unchanged gain, such as one resting at a limit, reports exactly 1 and 0 dB.
  if (s->gain == g0) {
    s->power_ratio = 1.0f;
    s->gain_change_db = 0.0f;
  } else {
    const float r = s->gain / g0;
    s->power_ratio = r * r;
    s->gain_change_db = 20.0f * std::log10(std::max(r, 1e-10f));
  }
}

// Subtracting the gain in dB recovers the level before it was applied: -20 dB at gain 1.99526 (6
// dB) is -26, and a following -23 dB at gain 1 gives a trend of +3. Inactive blocks return 0 and
// keep the stored level, so the next active block is compared with the last active one. The first
// active block returns 0, provided known starts at zero.
float vsv_agc_talker_trend(vsv_agc_trend* t, float voice_level, int32_t active, float gain) {
  if (!active) return 0.0f;
  const float talker = voice_level - 20.0f * std::log10(std::max(gain, 1e-10f));
  const float trend = t->known ? talker - t->talker_db : 0.0f;
  t->talker_db = talker;
  t->known = 1;
  return trend;
}
