/*
 * Computes a linear gain per band from the band level and the noise mean and variance. For each
 * band it first finds how far the noise lies above a target curve, which sets the deepest
 * attenuation, then applies a sloped transition between that depth and no attenuation. The variant
 * row chosen at creation supplies curve, limit and slope. No smoothing over time happens here:
 * gains depend on the current inputs alone.
 */
#include "voice/engine/vsv_ns.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "voice/engine/result.h"

const float kVsvNsTarget[kVsvTargetBands] = {
    -83.1784f, -83.8886f, -82.9194f, -81.4327f, -80.4734f, -78.4930f, -77.9694f, -77.9858f, -77.4238f, -77.7995f,
    -77.2423f, -77.2341f, -77.1239f, -78.1518f, -78.7720f, -78.2229f, -78.2297f, -78.1942f, -80.2895f, -78.8428f,
    -79.5129f, -79.6788f, -79.8250f, -80.3469f, -80.7560f, -80.7334f, -80.5867f, -81.0575f, -81.3479f, -82.8315f,
    -82.9284f, -83.9720f, -84.2357f, -84.4198f, -84.9682f, -85.2672f, -85.7719f, -86.8639f, -86.7037f, -87.6428f,
    -88.6802f, -88.5515f, -89.3797f, -89.9715f, -90.9430f, -91.7149f, -92.3222f, -93.8939f, -94.3368f, -94.6399f,
    -93.9882f, -94.3383f, -93.8847f, -93.7447f, -93.4426f, -93.3609f, -93.0845f, -92.6326f, -92.4577f, -92.0701f,
    -91.5090f,
};

namespace {

struct ShiftedCurve {
  float v[kVsvTargetBands];
  explicit ShiftedCurve(float db) {
    for (uint32_t i = 0; i < kVsvTargetBands; ++i) v[i] = kVsvNsTarget[i] + db;
  }
};

// The rows keep pointers into these curves, so they must live as long as the program.
const ShiftedCurve kMinus6(-6.0f);
const ShiftedCurve kMinus3(-3.0f);

const vsv_ns_params kRows[] = {
    {0, 0.0f, -40.0f, 5.0f, 0.2f, kVsvNsTarget},           {1, 0.0f, -40.0f, 5.0f, 0.2f, kVsvNsTarget},
    {2, 0.0f, -12.0f, 5.0f, 0.2f, kMinus6.v},              {3, 0.0f, -12.0f, 5.0f, 0.2f, kMinus6.v},
    {4, 0.0f, -12.0f, 1.5f, 2.0f / 3.0f, kMinus3.v},       {5, 0.0f, -12.0f, 5.0f, 0.2f, kMinus6.v},
    {6, 0.0f, -10.0f, 1.5f, 2.0f / 3.0f, kMinus3.v},       {7, 0.0f, -40.0f, 5.0f, 0.2f, kVsvNsTarget},
};

size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

int vsv_ns_create(void* memory, size_t* size_out, const vsv_ns_config* config) {
  const vsv_ns_params* row = nullptr;
  for (const vsv_ns_params& r : kRows)
    if (r.variant == config->variant) row = &r;
  // The target curves hold 61 values, so more bands would read past their end.
  if (!row || config->num_bands > kVsvTargetBands) return CDSP_ERR_UNSUPPORTED;
  const uint32_t n = config->num_bands;
  const size_t head = Align4(sizeof(vsv_ns_state));
  const size_t array = Align4(n * sizeof(float));
  if (size_out) *size_out = head + 2 * array;
  if (!memory) return CDSP_OK;
  auto* s = static_cast<vsv_ns_state*>(memory);
  auto* at = static_cast<uint8_t*>(memory) + head;
  s->params = row;
  s->num_bands = n;
  s->fixed_floor = -row->fixed_depth;
  s->gains = reinterpret_cast<float*>(at);
  s->floor = reinterpret_cast<float*>(at + array);
  // Gains start at 0, which is silence, until the first processed block replaces them.
  for (uint32_t i = 0; i < n; ++i) s->gains[i] = 0.0f, s->floor[i] = 1.0f;
  return CDSP_OK;
}

void vsv_ns_process(vsv_ns_state* s, cdsp_scratch*, const float* level_db, const float* noise_mean_db,
                    const float* noise_var, const float* offset_db) {
  const vsv_ns_params& p = *s->params;
  for (uint32_t i = 0; i < s->num_bands; ++i) {
    float floor;
    if (p.fixed_depth > 0.0f) {
      floor = s->fixed_floor;
    } else {
      // Noise at -70 dB against a target of -83.2 allows -13.2 dB. Noise already below the target
      // clamps to 0, which leaves the band untouched.
      float t = p.target[i] - noise_mean_db[i];
      if (offset_db) t -= offset_db[i];
      floor = std::min(0.0f, std::max(p.max_atten, t));
    }
    s->floor[i] = floor;
    // The knee is the reciprocal of the slope in every row (0.2 and 5, 2/3 and 1.5), so the full
    // depth is reached exactly at the noise mean plus 1.5 standard deviations. With a floor of -10
    // dB and slope 5, attenuation fades out over the 2 dB above that point. Changing one value
    // alone moves this point.
    const float x =
        (level_db[i] - (p.knee * std::fabs(floor) + 1.5f * std::sqrt(noise_var[i]) + noise_mean_db[i])) * p.slope;
    const float g = std::min(0.0f, std::max(floor, x));
    s->gains[i] = static_cast<float>(std::pow(10.0, 0.05 * static_cast<double>(g)));
  }
}
