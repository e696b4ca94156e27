/*
 * Computes a single gain per block from the weighted sum of band powers, using the constants that
 * creation copies from the row of the chosen variant.
 */
#include "voice/engine/vsv_drc.h"

#include <cmath>

#include "voice/engine/result.h"

namespace {

constexpr float kK6 = 3.9810717f, kK12 = 15.848932f;
constexpr vsv_drc_params kRows[] = {
    {0, kK6, 1.0f},  {1, kK6, 1.0f},  {2, kK12, 1.0f}, {3, kK6, 1.0f},
    {4, kK12, 1.0f}, {5, kK12, 0.70794576f}, {6, kK6, 1.0f},
};

}  // namespace

int vsv_drc_create(void* memory, size_t* size_out, const vsv_drc_config* config) {
  const vsv_drc_params* row = nullptr;
  for (const vsv_drc_params& r : kRows)
    if (r.variant == config->variant) row = &r;
  if (!row) return CDSP_ERR_UNSUPPORTED;
  static_assert(sizeof(vsv_drc_state) == 16);
  if (size_out) *size_out = sizeof(vsv_drc_state);
  if (!memory) return CDSP_OK;
  // The gain starts at 1 and holds that until the first processed block, even for variant 5, whose
  // g0 is lower.
  auto* s = static_cast<vsv_drc_state*>(memory);
  *s = {config->num_bands, row->k, row->g0, 1.0f};
  return CDSP_OK;
}

void vsv_drc_process(vsv_drc_state* s, const float* power, const float* weights, const float* extra_weights) {
  float sum = 0.0f;
  for (uint32_t i = 0; i < s->num_bands; ++i) {
    float v = power[i] * weights[i];
    if (extra_weights) v *= extra_weights[i];
    sum += v;
  }
  // The added 1 keeps the divisor from reaching 0 in silence, where the gain is exactly g0. When k
  // * sum is 3, q is 0.25 and the gain is half of g0.
  const double q = 1.0 / (static_cast<double>(s->k) * sum + 1.0);
  s->gain = s->g0 * static_cast<float>(std::sqrt(q));
}
