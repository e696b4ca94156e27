/*
 * Scores how strongly a spectrum shows a harmonic series. The layout step fixes the low-frequency
 * range in which a fundamental is sought. Processing computes magnitudes, marks local peaks in
 * that range, sums the magnitudes near the multiples of each peak and keeps the largest sum as the
 * salience.
 */
#include "voice/engine/vsv_har.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "voice/engine/result.h"
#include "voice/engine/two_pass.h"

namespace {

size_t HeaderBytes() {
  return (sizeof(VsvHar) + 15) & ~size_t{15};
}

// Halves round up: 2.5 gives 3 and -0.5 gives 0.
int32_t Nearest(double x) {
  return static_cast<int32_t>(std::floor(x + 0.5));
}

}  // namespace

int vsv_har_layout(void* block, size_t* size_out, const VsvHarConfig* config) {
  const int32_t bins = std::max(config->bins, 0);
  // Twelve bytes per bin: one float and two 32-bit integers, laid out as three arrays behind the
  // header.
  if (size_out) *size_out = HeaderBytes() + static_cast<size_t>(bins) * 12;
  if (!block) return CDSP_OK;
  auto* s = static_cast<VsvHar*>(block);
  std::memset(block, 0, HeaderBytes() + static_cast<size_t>(bins) * 12);
  s->bins = bins;
  s->mag = reinterpret_cast<float*>(static_cast<uint8_t*>(block) + HeaderBytes());
  s->peak = reinterpret_cast<int32_t*>(s->mag + bins);
  s->comb = s->peak + bins;
  s->lo_bin = 0;
  // With the upper end below the lower, the search loops do not run and range_inv becomes 0.
  s->hi_bin = -1;  // empty
  if (bins >= 2 && config->bin_freqs) {
    const double f0 = config->bin_freqs[0];
    const double spacing = config->bin_freqs[1] - config->bin_freqs[0];
    if (spacing > 0) {
      s->lo_bin = std::max(0, static_cast<int32_t>(std::floor((f0 + 70.0) / spacing - 0.5)));
      // The candidates read their right neighbour: a spectrum that ends before the 310 Hz
      // bin keeps the range inside it.
      s->hi_bin = std::min(bins - 1, static_cast<int32_t>(std::floor((f0 + 310.0) / spacing - 0.5)));
    }
  }
  s->range_inv = s->hi_bin >= s->lo_bin ? 1.0f / static_cast<float>(s->hi_bin - s->lo_bin + 1) : 0.0f;
  return CDSP_OK;
}

int vsv_har_create(VsvHar** out, const VsvHarConfig* config) {
  return two_pass_create(out, &vsv_har_layout, config);
}

void vsv_har_destroy(VsvHar** holder) {
  two_pass_destroy(holder);
}

void vsv_har_process(VsvHar* s, const float* spectrum) {
  const int32_t bins = s->bins;
  float all = 0;
  for (int32_t i = 0; i < bins; ++i) {
    const float re = spectrum[2 * i], im = spectrum[2 * i + 1];
    s->mag[i] = std::sqrt(re * re + im * im);
    all += s->mag[i];
  }
  // Cleared before the early returns, so a near-silent block or one without peaks reports 0 and
  // not the previous figure.
  s->salience = 0;
  if (all < 1e-5f) return;
  float total = 0;
  for (int32_t i = s->lo_bin; i <= s->hi_bin; ++i) total += s->mag[i];
  std::fill(s->peak, s->peak + bins, 0);
  bool any = false;
  // The mean magnitude over the range; a peak has to exceed it.
  const float floor = s->range_inv * total;
  for (int32_t j = s->lo_bin + 1; j < s->hi_bin; ++j) {
    const float m = s->mag[j];
    // Strict on the left and inclusive on the right, so a plateau such as 1, 3, 3, 1 yields one
    // peak, at its first bin.
    if (s->mag[j - 1] < m && m >= s->mag[j + 1] && m > floor) s->peak[j] = 1, any = true;
  }
  if (!any) return;
  float best = -1;
  for (int32_t k = s->lo_bin + 1; k < s->hi_bin; ++k) {
    if (!s->peak[k]) continue;
    const int32_t n = k + 1;
    // The tolerance is an eighth of the harmonic spacing n. For k = 7, n is 8 and tol is 1, so the
    // windows cover bins 6 to 8, 14 to 16, and so on; 161 bins allow 20 of them.
    const int32_t tol = Nearest(n * 0.125);
    const int32_t harmonics = std::min(bins / n, 100);
    std::fill(s->comb, s->comb + bins, 0);
    int32_t e = -1;
    for (int32_t h = 0; h < harmonics; ++h) {
      const int32_t from = std::max(0, Nearest(k - tol + 1 + h * n) - 1);
      const int32_t to = std::min(bins - 1, Nearest(k + tol + 1 + h * n) - 1);
      for (int32_t m = from; m <= to; ++m) s->comb[m] = 1;
      e = to;
    }
    float sum = 0;
    // Starts at lo_bin, so the part of a window that falls below the range is left out of the sum.
    for (int32_t m = s->lo_bin; m <= e; ++m)
      if (s->comb[m]) sum += s->mag[m];
    best = std::max(best, sum);
  }
  s->salience = best;
}
