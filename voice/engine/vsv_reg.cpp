/*
 * Combines up to four optional gain arrays into one gain per band. The lower of the noise and RS
 * gains is the target; it is approached recursively without voice or median-filtered with voice,
 * then smoothed across bands in work. Limit and equaliser gains are applied last, to the published
 * copy. Both arrays carry over to the next block: work feeds the recursion, gains the median.
 */
#include "voice/engine/vsv_reg.h"

#include <algorithm>
#include <cmath>

#include "voice/engine/result.h"

namespace {

size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Mean of the second and third largest of four; values at or below 0 count as 0.
float Median4(float a, float b, float c, float d) {
  float v[4] = {std::max(a, 0.0f), std::max(b, 0.0f), std::max(c, 0.0f), std::max(d, 0.0f)};
  std::sort(v, v + 4);
  return 0.5f * (v[1] + v[2]);
}

}  // namespace

void vsv_band_smooth5(float* p, uint32_t n) {
  if (n == 0) return;
  // Copying from the top down keeps the overlapping move from overwriting entries not yet read.
  for (uint32_t i = n; i-- > 0;) p[i + 2] = p[i];
  // Input a, b, c becomes a, a, a, b, c, c, c, so the edge bands also have five taps.
  p[0] = p[1] = p[2];
  p[n + 3] = p[n + 2] = p[n + 1];
  constexpr float k0 = 0.09677419f, k1 = 0.24193548f, k2 = 0.32258064f;
  // Writing p[i] in place is fine because later outputs read only higher indices; the weights sum
  // to 1, so flat gains stay flat.
  for (uint32_t i = 0; i < n; ++i)
    p[i] = k0 * p[i] + k1 * p[i + 1] + k2 * p[i + 2] + k1 * p[i + 3] + k0 * p[i + 4];
}

int vsv_reg_create(void* memory, size_t* size_out, const vsv_reg_config* config) {
  const uint32_t n = config->num_bands;
  const size_t head = Align4(sizeof(vsv_reg_state));
  if (size_out) *size_out = head + Align4(n * sizeof(float)) + Align4((n + 4) * sizeof(float));
  if (!memory) return CDSP_OK;
  auto* s = static_cast<vsv_reg_state*>(memory);
  auto* at = static_cast<uint8_t*>(memory) + head;
  s->num_bands = n;
  s->gains = reinterpret_cast<float*>(at);
  s->work = reinterpret_cast<float*>(at + Align4(n * sizeof(float)));
  std::fill(s->gains, s->gains + n, 1.0f);
  std::fill(s->work, s->work + n + 4, 1.0f);
  return CDSP_OK;
}

void vsv_reg_process(vsv_reg_state* s, cdsp_scratch* scratch, const float* ns_gains, const float* limit_gains,
                     const float* eq_gains, const float* rs_gains, int32_t voice) {
  const uint32_t n = s->num_bands;
  if (n == 0) return;
  cdsp_scratch_frame frame(scratch);
  float stack[64];
  float* g = nullptr;
  if (ns_gains && rs_gains) {
    g = cdsp_scratch_floats(scratch, n, n <= 64 ? stack : nullptr);
    if (!g) return;
    for (uint32_t i = 0; i < n; ++i) g[i] = std::min(ns_gains[i], rs_gains[i]);
  } else {
    g = const_cast<float*>(ns_gains ? ns_gains : rs_gains);
  }
  float* w = s->work;
  if (voice == 0) {
    for (uint32_t i = 0; i < n; ++i) {
      const double b = g ? g[i] : 1.0;
      const double wi = w[i];
      // When w equals the target, d and c are 0 and the result is the target. From w = 0.5 towards
      // b = 0.25, c is 0.125 and e is 0.5001, which gives 0.4.
      const double d = wi - b;
      const double sq = std::sqrt(std::fabs(d));
      const double e = 1.0001 - wi;
      const double c = (1.0 - sq) * d;
      const double v = (b * e + c) / std::max(e + c, 1e-10);
      w[i] = static_cast<float>(std::clamp(v, 0.0, 1.0));
    }
  } else if (g) {
    for (uint32_t i = 0; i < n; ++i) {
      const float lo = g[i == 0 ? 0 : i - 1];
      const float hi = g[i + 1 < n ? i + 1 : n - 1];
      // The fourth value is the band's last published gain, so a single outlying block cannot set
      // the result alone: 0.2, 0.9, 0.4 and 1.0 give 0.65.
      w[i] = Median4(lo, g[i], hi, s->gains[i]);
    }
  }
  vsv_band_smooth5(w, n);
  for (uint32_t i = 0; i < n; ++i) {
    float out = limit_gains ? std::min(limit_gains[i], w[i]) : w[i];
    if (eq_gains) out *= eq_gains[i];
    s->gains[i] = out;
  }
}
