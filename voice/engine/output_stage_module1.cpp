/*
 * Splits each channel into two bands and a remainder, limits the three parts separately and adds
 * them back in place. Create lays out the state, limiters, filters and work floats in one
 * caller-supplied block. Process measures levels first, turns them into a gain in dB for each
 * band, smooths it and sets that band's limiter ceiling from it. Filter state and smoothed gains
 * carry over, so blocks must arrive in order.
 */
#include <cmath>
#include <cstring>

#include "voice/engine/output_stage_modules.h"
#include "voice/engine/result.h"
#include "voice/engine/scratch.h"
#include "voice/engine/vmod_limiter.h"

namespace {

// Dividing and multiplying back works for any nonzero alignment, not just powers of two: 20
// aligned to 16 gives 35 / 16 * 16 = 32.
constexpr size_t AlignUp(size_t value, size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// The same sections at every rate; at 32000 Hz their peaks and notches sit at 860 and 560 Hz.
const biquad_section_coeffs kSections[kModule1Filters] = {
    {0.431956112f, -0.0548430644f, 0.00505289156f, 0.922294676f, -0.0205762144f},
    {0.425313145f, -0.0544479564f, 0.00414479803f, 0.929951727f, -0.0063935183f},
    {0.431956112f, -0.0548430644f, 0.00505289156f, 0.922294676f, -0.0205762144f},
    {0.0497374758f, 0.0917452127f, -0.00845282152f, 0.922294676f, -0.0205762144f},
    {0.0484709963f, 0.0901513696f, -0.00686268648f, 0.929951727f, -0.0063935183f},
    {0.0785122365f, 0.138409272f, -0.0184053816f, 0.881450355f, -0.0113816857f},
    {0.0702000409f, 0.124783143f, -0.0146379918f, 0.888768315f, 0.00157264865f},
    {0.418558925f, -0.0873335972f, 0.0116134426f, 0.881450355f, -0.0113816857f},
    {0.389461219f, -0.0819369256f, 0.00961181056f, 0.888768315f, 0.00157264865f},
};
const biquad_cascade_config kFilters[kModule1Filters] = {
    {1, &kSections[0], 0.54149127f, 2},  {1, &kSections[1], 0.549948812f, 2},
    {1, &kSections[2], 0.54149127f, 2},  {1, &kSections[3], 0.64738065f, 1},
    {1, &kSections[4], 0.664295793f, 1}, {1, &kSections[5], 0.673982739f, 1},
    {1, &kSections[6], 0.75378716f, 1},  {1, &kSections[7], 0.534075499f, 2},
    {1, &kSections[8], 0.573977709f, 2},
};

// A zero peak gives minus infinity, so the gain arithmetic in process has to cope with infinite
// levels and with the NaN from subtracting two of them.
float LevelDb(float peak) {
  return 20.0f * std::log10(peak);
}

// Cascades are grouped by filter, then channel, matching the fill order in create: with 2
// channels, filter 3 of channel 1 is entry 7.
biquad_cascade* Filter(const output_stage_module1* m, uint32_t filter, uint32_t channel) {
  return m->filter[filter * m->channels + channel];
}

// One run per channel for each band plus a single measuring run. Must match the count process
// requests.
uint32_t WorkFloats(const output_stage_module1_config* config) {
  return (2 * config->channels + 1) * config->step;
}

// Line through (-3 dB, level_ceiling) and (-9 dB, level_floor). With 6 and 3 the slope is 0.5 and
// the intercept 7.5, so both levels must be set before this runs.
void SetSlope(output_stage_module1* m) {
  m->slope = (m->level_floor - m->level_ceiling) * (-1.0f / 6.0f);
  m->intercept = m->level_ceiling - m->slope * -3.0f;
}

}  // namespace

// With null memory only the size is computed. Offsets are aligned relative to the base, so the
// memory itself must be 16-byte aligned, and it cannot be moved afterwards because the state
// points into it.
int output_stage_module1_create(void* memory, size_t* size_out, const output_stage_module1_config* config) {
  if (config->channels == 0 || config->step == 0 || config->step % 32 != 0) return CDSP_ERR_UNSUPPORTED;
  const VmodLimiterConfig limiter_config = {config->step, config->channels, config->rate};
  size_t limiter_size = 0;
  if (const int r = vmod_limiter_layout(nullptr, &limiter_size, &limiter_config); r != CDSP_OK) return r;
  // The first config's size serves for all nine filters, since each has one section; a longer
  // config would overrun its slot.
  size_t cascade_size = 0;
  biquad_cascade_create(nullptr, &cascade_size, &kFilters[0]);

  auto* base = static_cast<uint8_t*>(memory);
  auto* m = static_cast<output_stage_module1*>(memory);
  if (m) std::memset(m, 0, sizeof(*m));
  size_t at = AlignUp(sizeof(output_stage_module1), 16);
  for (uint32_t i = 0; i < kModule1Limiters; ++i) {
    if (m) {
      vmod_limiter_layout(base + at, nullptr, &limiter_config);
      m->limiter[i] = reinterpret_cast<VmodLimiter*>(base + at);
    }
    at = AlignUp(at + limiter_size, 16);
  }
  const uint32_t cascades = kModule1Filters * config->channels;
  if (m) m->filter = reinterpret_cast<biquad_cascade**>(base + at);
  at = AlignUp(at + cascades * sizeof(biquad_cascade*), 8);
  for (uint32_t f = 0; f < kModule1Filters; ++f) {
    for (uint32_t ch = 0; ch < config->channels; ++ch) {
      if (m) {
        biquad_cascade_create(base + at, nullptr, &kFilters[f]);
        m->filter[f * config->channels + ch] = reinterpret_cast<biquad_cascade*>(base + at);
      }
      at = AlignUp(at + cascade_size, 8);
    }
  }
  at = AlignUp(at, 16);
  if (m) m->work = reinterpret_cast<float*>(base + at);
  at += size_t{WorkFloats(config)} * sizeof(float);
  if (size_out) *size_out = at;
  if (!m) return CDSP_OK;

  m->level_ceiling = 6.0f;
  m->level_floor = 3.0f;
  m->channels = config->channels;
  m->step = config->step;
  m->rate = config->rate;
  m->limiter_pairs = 2;
  m->base_attenuation = config->base_attenuation;
  m->max_band_gain[0] = m->max_band_gain[1] = 20.0f;
  m->min_band_gain[0] = m->min_band_gain[1] = 3.0f;
  m->smoothing = 0.12482f;
  m->level_offset = 12.0f;
  m->divisor_floor = 0.01f;
  m->divisor_base = 20.0f;
  SetSlope(m);
  m->mode = 1;
  m->smoothed_gain[0] = m->smoothed_gain[1] = 3.0f;
  const float base_db = m->base_attenuation;
  // The band limiters start at the 3 dB that smoothed_gain starts from; limiter 0 carries the
  // remainder and keeps this ceiling.
  for (uint32_t i = 0; i < kModule1Limiters; ++i) {
    vmod_limiter_set_out_gain(m->limiter[i], 1.0f);
    vmod_limiter_set_ceiling(m->limiter[i], std::pow(10.0f, -(i == 0 ? base_db : 3.0f + base_db) / 20.0f));
  }
  return CDSP_OK;
}

void output_stage_module1_process(output_stage_module1* m, cdsp_scratch* scratch, float* samples) {
  const uint32_t channels = m->channels, step = m->step;
  cdsp_scratch_frame mark(scratch);
  float* band_a = cdsp_scratch_floats(scratch, (2 * channels + 1) * step, m->work);
  float* band_b = band_a + channels * step;
  float* measured = band_b + channels * step;

  // Levels of the four measurement filters over all channels.
  float level[4];
  // Levels 0 and 1 are each compared with the level two places later, so these four filter numbers
  // must stay consecutive and in this order.
  for (uint32_t k = 0; k < 4; ++k) {
    float peak = 0.0f;
    for (uint32_t ch = 0; ch < channels; ++ch) {
      biquad_cascade_process(Filter(m, kLevelBandPass860 + k, ch), samples + ch * step, measured,
                             static_cast<int32_t>(step));
      for (uint32_t s = 0; s < step; ++s) peak = std::fmax(peak, std::fabs(measured[s]));
    }
    level[k] = LevelDb(peak);
  }

  // The divisor shrinks as the louder band rises above -12 dB: at -9 dB loudest is 3 and the
  // divisor 20 - 10.5 = 9.5. The floor keeps it positive.
  const float loudest = std::fmax(0.0f, std::fmax(level[0], level[1]) + m->level_offset);
  const float divisor = std::fmax(m->divisor_floor, m->divisor_base - 3.5f * loudest);
  float gain[2];
  if (m->mode == 1) {
    float excess[2];
    for (int i = 0; i < 2; ++i)
      excess[i] =
          clamp_or_floor((level[i] - level[i + 2]) * (m->max_band_gain[i] + m->base_attenuation) / divisor,
                       m->min_band_gain[i], m->max_band_gain[i]);
    // In mode 1 both bands share the larger gain.
    gain[0] = gain[1] = std::fmax(excess[0], excess[1]);
  } else {
    gain[0] = m->max_band_gain[0];
    gain[1] = m->max_band_gain[1];
  }
  for (int i = 0; i < 2; ++i) {
    // Limits the gain so that level plus gain stays at the sloped ceiling, unless the minimum gain
    // wins: at 0 dB, 6 dB at most.
    const float ceiling = clamp_or_floor(m->slope * level[i] + m->intercept, m->level_floor, m->level_ceiling);
    gain[i] = clamp_or_floor(std::fmin(gain[i], ceiling - level[i]), m->min_band_gain[i], m->max_band_gain[i]);
  }

  // band_gain keeps the target before smoothing.
  std::memcpy(m->level, level, sizeof(level));
  m->divisor = divisor;
  m->band_gain[0] = gain[0];
  m->band_gain[1] = gain[1];

  // The band passes must read x before the notches overwrite it with the remainder.
  for (uint32_t ch = 0; ch < channels; ++ch) {
    float* x = samples + ch * step;
    biquad_cascade_process(Filter(m, kBandABandPass860, ch), x, band_a + ch * step,
                           static_cast<int32_t>(step));
    biquad_cascade_process(Filter(m, kBandBBandPass560, ch), x, band_b + ch * step,
                           static_cast<int32_t>(step));
    biquad_cascade_process(Filter(m, kRestNotch860, ch), x, x, static_cast<int32_t>(step));
    biquad_cascade_process(Filter(m, kRestNotch560, ch), x, x, static_cast<int32_t>(step));
  }

  for (int i = 0; i < 2; ++i) {
    // Moves about an eighth of the way per block: from 3 towards 20 the first step gives 5.12. The
    // pace therefore depends on step and rate.
    m->smoothed_gain[i] = m->smoothing * gain[i] + (1.0f - m->smoothing) * m->smoothed_gain[i];
    vmod_limiter_set_ceiling(m->limiter[1 + i],
                             std::pow(10.0f, -(m->smoothed_gain[i] + m->base_attenuation) / 20.0f));
  }

  if (m->limiter[0]->active) vmod_limiter_process(m->limiter[0], samples);
  if (m->limiter[1]->active) vmod_limiter_process(m->limiter[1], band_a);
  if (m->limiter[2]->active) vmod_limiter_process(m->limiter[2], band_b);
  // Band B is notched after its limiter, so what limiting adds around band A's centre is reduced
  // too. An inactive limiter leaves its part unlimited in the sum.
  for (uint32_t ch = 0; ch < channels; ++ch) {
    float* b = band_b + ch * step;
    biquad_cascade_process(Filter(m, kBandBNotch860, ch), b, b, static_cast<int32_t>(step));
    float* x = samples + ch * step;
    const float* a = band_a + ch * step;
    for (uint32_t s = 0; s < step; ++s) x[s] = a[s] + x[s] + b[s];
  }
}
