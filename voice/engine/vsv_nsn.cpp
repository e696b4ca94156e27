/*
 * Keeps a decaying copy of the source band values and refreshes it when the upper bands change.
 * Each block takes log powers, compares the mean of the high bands with the mid bands and with its
 * own previous value, and combines both with the spread into one measure that selects renewal or
 * decay for all bands together.
 */
#include "voice/engine/vsv_nsn.h"

#include <algorithm>
#include <cmath>

#include "voice/engine/result.h"

namespace {

// The 20 ms factor is the square of the 10 ms one, so both block lengths decay equally fast in
// time.
constexpr float kDecay10 = 0.7585776f, kDecay20 = 0.5754399f;
constexpr vsv_nsn_params kRows[] = {
    {10, 33, kDecay10}, {20, 40, kDecay20}, {10, 41, kDecay10}, {20, 48, kDecay20},
    {10, 49, kDecay10}, {20, 56, kDecay20}, {10, 54, kDecay10}, {20, 61, kDecay20},
};

size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

int vsv_nsn_create(void* memory, size_t* size_out, const vsv_nsn_config* config) {
  const vsv_nsn_params* row = nullptr;
  for (const vsv_nsn_params& r : kRows)
    if (static_cast<uint32_t>(r.block_ms) == config->block_ms && static_cast<uint32_t>(r.bands) == config->num_bands)
      row = &r;
  if (!row) return CDSP_ERR_UNSUPPORTED;
  const uint32_t n = config->num_bands;
  const size_t head = Align4(sizeof(vsv_nsn_state));
  const size_t array = Align4(n * sizeof(float));
  if (size_out) *size_out = head + 2 * array;
  if (!memory) return CDSP_OK;
  auto* s = static_cast<vsv_nsn_state*>(memory);
  auto* at = static_cast<uint8_t*>(memory) + head;
  s->params = row;
  s->num_bands = n;
  s->prev_high = 0.0f;
  // Up to 39 bands (the 33-band row) there are no high bands: their mean reads 0, and the
  // mid mean only the bands that exist.
  s->inv_high_count = n > 39 ? 1.0f / static_cast<float>(n - 39) : 0.0f;
  s->log_spectrum = reinterpret_cast<float*>(at);
  s->held = reinterpret_cast<float*>(at + array);
  for (uint32_t i = 0; i < n; ++i) s->log_spectrum[i] = s->held[i] = 0.0f;
  return CDSP_OK;
}

void vsv_nsn_process(vsv_nsn_state* s, cdsp_scratch*, const float* held_source, const float* power, float spread) {
  const uint32_t n = s->num_bands;
  float* q = s->log_spectrum;
  for (uint32_t i = 0; i < n; ++i) q[i] = std::log10(std::max(power[i], 1e-10f));
  float mid = 0.0f, high = 0.0f;
  for (uint32_t i = 24; i < 40 && i < n; ++i) mid += q[i];
  mid *= 0.0625f;
  for (uint32_t i = 39; i < n; ++i) high += q[i];
  high *= s->inv_high_count;
  // Relative to the new value: from -4 to -5 gives 1 / 5 = 0.2. prev_high starts at 0, so the
  // first block with a nonzero mean gives 1.
  const float change = std::fabs(high - s->prev_high) / std::max(std::fabs(high), 1e-10f);
  s->prev_high = high;
  const float tilt = std::clamp(std::fabs(high) / std::max(std::fabs(mid), 1e-10f) - 1.0f, 0.0f, 1.0f);
  const float weight = std::max(2.0f / std::max(spread, 1e-10f), 0.0f);
  // Mid -4 and high -5 give a tilt of 0.25; with change 0.2 and spread 2, m is 0.25 and renews the
  // copy. A spread of 4 halves it to 0.125, and the copy decays.
  const float m = std::clamp(5.0f * tilt * change * weight, 0.0f, 1.0f);
  const float decay = s->params->decay;
  if (m > 0.15f) {
    for (uint32_t i = 0; i < n; ++i) s->held[i] = held_source[i];
  } else {
    // The minimum keeps the copy from exceeding the current source, so between renewals a
    // non-negative copy can only fall.
    for (uint32_t i = 0; i < n; ++i) s->held[i] = std::min(held_source[i], std::max(decay * s->held[i], 0.0f));
  }
}
