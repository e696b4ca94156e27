/*
 * Adds scaled noise to a complex spectrum in place: init picks a gain and four seeds by channel,
 * and each add call steps the four generators twice per group of four bins.
 */
#include "voice/engine/vsv_cng.h"

#include "voice/engine/tcs_tables.h"

void vsv_cng_init(vsv_cng_state* s, uint32_t channel, uint32_t bins) {
  static constexpr float kGain[10] = {0.7071068f, 0.0f, 0.7071068f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  static constexpr uint32_t kBase[10] = {0, 0, 1, 2, 3, 0, 0, 0, 0, 0};
  // Channels above 9 share the last row, whose gain of 0 adds nothing.
  const uint32_t c = channel < 10 ? channel : 9;
  s->bins = bins;
  s->gain = kGain[c];
  // Four consecutive seeds, none of them 0: channel 2 has base 1 and gets 2, 3, 4, 5.
  for (uint32_t k = 0; k < 4; ++k) s->seed[k] = kBase[c] + k + 1;
}

void vsv_cng_add(vsv_cng_state* s, float* spectrum, const float* amplitude) {
  uint32_t x1 = s->seed[0], x2 = s->seed[1], x3 = s->seed[2], x4 = s->seed[3];
  const float g = s->gain;
  for (uint32_t group = 0; group < s->bins / 4; ++group) {
    float* b = spectrum + 8 * group;
    const float* a = amplitude + 4 * group;
    for (uint32_t half = 0; half < 2; ++half) {
      const float n1 = tcs_noise(&x1), n2 = tcs_noise(&x2), n3 = tcs_noise(&x3), n4 = tcs_noise(&x4);
      float* p = b + 4 * half;
      const float a0 = a[2 * half] * g, a1 = a[2 * half + 1] * g;
      p[0] += a0 * n1, p[1] += a0 * n2;
      p[2] += a1 * n3, p[3] += a1 * n4;
    }
  }
  s->seed[0] = x1, s->seed[1] = x2, s->seed[2] = x3, s->seed[3] = x4;
}
