// Nothing here may be built with value-unsafe float options: the gain relies on pow overflowing
// to infinity and on a NaN ratio failing both clamps (reading as 1.0).
#include "voice/engine/vsv_rs.h"

#include <algorithm>
#include <cmath>

#include "voice/engine/result.h"

namespace {

struct Section {
  float b0, a1, a2;
};
constexpr Section kSections[6] = {
    {0.675317f, 0.248036f, -0.3506342f}, {0.611473f, 0.274017f, -0.2229461f}, {0.549049f, 0.302862f, -0.0980978f},
    {0.488254f, 0.333379f, 0.0234919f},  {0.429702f, 0.364467f, 0.140595f},   {0.374171f, 0.395129f, 0.2516574f},
};

// Per-band filter tables of one band count: the first band of sections S2..S6.
struct FilterTable {
  // 61 is the largest band count in the rows below; a larger one needs bigger arrays.
  float b[61 * 3];
  float a[61 * 2];
  FilterTable(uint32_t bands, const uint32_t (&starts)[5]) {
    for (uint32_t i = 0; i < bands; ++i) {
      // s counts the starts at or below band i: with kStarts10, band 10 lies past 3 and 8 but
      // before 17, so it takes section 2.
      uint32_t s = 0;
      while (s < 5 && i >= starts[s]) ++s;
      b[3 * i] = kSections[s].b0, b[3 * i + 1] = 0.0f, b[3 * i + 2] = -kSections[s].b0;
      a[2 * i] = kSections[s].a1, a[2 * i + 1] = kSections[s].a2;
    }
  }
};

constexpr uint32_t kStarts10[5] = {3, 8, 17, 25, 33};
constexpr uint32_t kStarts20[5] = {7, 16, 24, 32, 40};
const FilterTable k33(33, kStarts10), k41(41, kStarts10), k49(49, kStarts10), k54(54, kStarts10);
const FilterTable k40(40, kStarts20), k48(48, kStarts20), k56(56, kStarts20), k61(61, kStarts20);

// Each pair sums to 1, so the smoothers have unit gain. B is exp(-block / 50 ms), which gives both
// block lengths the same time constant.
constexpr float kA10 = 0.18126924f, kB10 = 0.81873077f, kA20 = 0.32967997f, kB20 = 0.67032003f;
const vsv_rs_params kRows[] = {
    {8000, 80, 33, kA10, kB10, kA10, kB10, k33.b, k33.a},      {8000, 160, 40, kA20, kB20, kA20, kB20, k40.b, k40.a},
    {16000, 160, 41, kA10, kB10, kA10, kB10, k41.b, k41.a},    {16000, 320, 48, kA20, kB20, kA20, kB20, k48.b, k48.a},
    {32000, 320, 49, kA10, kB10, kA10, kB10, k49.b, k49.a},    {32000, 640, 56, kA20, kB20, kA20, kB20, k56.b, k56.a},
    {48000, 480, 54, kA10, kB10, kA10, kB10, k54.b, k54.a},    {48000, 960, 61, kA20, kB20, kA20, kB20, k61.b, k61.a},
};

size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

int vsv_rs_create(void* memory, size_t* size_out, const vsv_rs_config* config) {
  const vsv_rs_params* row = nullptr;
  for (const vsv_rs_params& r : kRows)
    if (static_cast<uint32_t>(r.bands) == config->num_bands) row = &r;
  if (!row) return CDSP_ERR_UNSUPPORTED;
  const uint32_t n = config->num_bands;
  const size_t head = Align4(sizeof(vsv_rs_state));
  const size_t array = Align4(n * sizeof(float));
  // Four arrays hold one float per band and the two histories hold two, eight array lengths in
  // all; this must match what next() hands out below.
  if (size_out) *size_out = head + 4 * array + 2 * 2 * array;
  if (!memory) return CDSP_OK;
  auto* s = static_cast<vsv_rs_state*>(memory);
  auto* at = static_cast<uint8_t*>(memory) + head;
  auto next = [&](size_t bytes) {
    auto* p = reinterpret_cast<float*>(at);
    at += bytes;
    return p;
  };
  s->params = row;
  s->num_bands = n;
  s->mod_scale = 32.0f;
  s->gain_floor = 0.3548f;
  s->power = next(array);
  s->mod = next(array);
  s->level = next(array);
  s->y_hist = next(2 * array);
  s->x_hist = next(2 * array);
  s->gains = next(array);
  for (uint32_t i = 0; i < n; ++i) {
    s->power[i] = s->mod[i] = s->level[i] = 0.0f;
    s->y_hist[2 * i] = s->y_hist[2 * i + 1] = s->x_hist[2 * i] = s->x_hist[2 * i + 1] = 0.0f;
    s->gains[i] = 1.0f;
  }
  return CDSP_OK;
}

void vsv_rs_process(vsv_rs_state* s, cdsp_scratch*, const float* input) {
  const vsv_rs_params& p = *s->params;
  for (uint32_t i = 0; i < s->num_bands; ++i) {
    s->power[i] = p.a_level * (input[i] * 1073676288.0f) + p.b_level * s->power[i];
    // The small offset limits silence to -100 dB instead of minus infinity, which would stay in
    // the filter history.
    const float level = 10.0f * std::log10(s->power[i] + 1e-10f);
    s->level[i] = level;
    const float b0 = p.b[3 * i], a1 = p.a[2 * i], a2 = p.a[2 * i + 1];
    float* y = &s->y_hist[2 * i];
    float* x = &s->x_hist[2 * i];
    // The numerator is b0 * (1 - z^-2), so x[1] is the level two blocks back and a constant level
    // decays to an output of 0. The histories may be shifted only after this line has read them.
    const float mod = b0 * level - b0 * x[1] - a1 * y[0] - a2 * y[1];
    s->mod[i] = mod;
    y[1] = y[0], y[0] = mod;
    x[1] = x[0], x[0] = level;
    // At level 40 and mod 2 the exponent is 38 * 32 = 1216, so f is infinite and the sign of mod
    // decides: a rising level gives gain 1, while mod -2 gives minus infinity and ends at the
    // floor.
    const float e = (level - mod) * s->mod_scale;
    const float f = static_cast<float>(std::pow(10.0, static_cast<double>(e)));
    float l = level;
    // Keeps the division below away from zero without changing the sign of the level.
    if (std::fabs(l) < 1e-10f) l = std::signbit(l) ? -1e-10f : 1e-10f;
    const float r = static_cast<float>(static_cast<double>(mod) / static_cast<double>(l)) * f;
    float g = r;
    if (s->gain_floor > g) g = s->gain_floor;
    // Written as a negated comparison so that NaN, for instance mod 0 times an infinite f, also
    // becomes 1; std::min or a plain g > 1 test would let it through into the gain recursion.
    if (!(1.0f > g)) g = 1.0f;
    // The target may fall to no less than about half the current gain per block. From gain 1 with
    // g at 0.3548, t is 0.5012 and a 10 ms block ends at 0.91.
    const float t = std::max(0.5012f * s->gains[i], g);
    s->gains[i] = p.a_gain * t + p.b_gain * s->gains[i];
  }
}
