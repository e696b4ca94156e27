/*
 * Tracks the spatial covariance of three capsule spectra and derives direction and spread figures
 * from it. Capsule 0's band power sets each band's smoothing rate, that rate updates all nine
 * covariance entries, the optional balance rescales them, and the direction analyser reads the
 * result. Covariance, smoothed power and holds persist between blocks, so the steps must run in
 * this order, once per block. Creation carves all arrays and the nested analyser out of one
 * allocation.
 */
#include "voice/engine/vsv_sa.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "voice/engine/result.h"

namespace {

// The 10-band-block hold of 20 and the hold of 10 pair with slower and faster rates respectively,
// so the hold counts and the rates of a row must be changed together.
constexpr VsvSaRow kRows[] = {
    {33, 20, 0.0799556f, 0.2211992f, 0.1175031f, 0.0392106f}, {41, 20, 0.0799556f, 0.2211992f, 0.1175031f, 0.0392106f},
    {49, 20, 0.0799556f, 0.2211992f, 0.1175031f, 0.0392106f}, {54, 20, 0.0799556f, 0.2211992f, 0.1175031f, 0.0392106f},
    {40, 10, 0.1535183f, 0.3934693f, 0.2211992f, 0.0768837f}, {48, 10, 0.1535183f, 0.3934693f, 0.2211992f, 0.0768837f},
    {56, 10, 0.1535183f, 0.3934693f, 0.2211992f, 0.0768837f}, {61, 10, 0.1535183f, 0.3934693f, 0.2211992f, 0.0768837f},
};

constexpr uint32_t kMaxBands = 64;

size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace

const VsvSaRow* vsv_sa_row(uint32_t bands) {
  for (const VsvSaRow& r : kRows)
    if (r.bands == bands) return &r;
  return nullptr;
}

float vsv_sa_radius(float elevation) {
  // The clamp keeps y between about 0 and 1: x = 7 gives radius 1, x = 4.05 gives y = 0.5 and
  // radius 1.73, and x = 1.1 makes 1 - y vanish, so the 1e-6 bound limits the radius to about
  // 1414.
  const float x = std::clamp(elevation, 1.1f, 7.0f);
  const float y = 1.1864407f - 0.16949153f * x;
  return std::sqrt((1.0f + y) / std::max(1.0f - y, 1e-6f));
}

int vsv_sa_create(void* memory, size_t* size_out, const VsvSaConfig* config) {
  const VsvSaRow* row = vsv_sa_row(config->bands);
  if (!row) return CDSP_ERR_UNSUPPORTED;
  const uint32_t key = config->bands;
  size_t pc_size = 0;
  // The nested analyser is only measured here, with the band count as its key; a count it does not
  // know fails before anything is written.
  const int r = vsv_pc_layout(nullptr, &pc_size, &key);
  if (r != CDSP_OK) return r;
  const size_t n = config->bands;
  size_t at = Align8(sizeof(VsvSa));
  const size_t cov_at = at;
  at = Align8(at + n * 18 * sizeof(float));
  const size_t first_at = at;
  at = Align8(at + n * sizeof(float));
  const size_t rest_at = at;
  at = Align8(at + n * sizeof(float));
  const size_t smooth_at = at;
  at = Align8(at + n * 2 * sizeof(float));
  const size_t power_at = at;
  at = Align8(at + n * sizeof(float));
  const size_t hold_at = at;
  at = Align8(at + n * sizeof(uint32_t));
  const size_t pc_at = at;
  at += pc_size;
  if (size_out) *size_out = at;
  if (!memory) return CDSP_OK;
  auto* base = static_cast<unsigned char*>(memory);
  // Zeroing must precede the nested layout call below, which writes its own initial values into
  // the same memory.
  std::memset(base, 0, at);
  auto* s = static_cast<VsvSa*>(memory);
  s->row = row;
  s->bands = config->bands;
  s->balance = config->balance ? 1 : 0;
  s->covariance = reinterpret_cast<float*>(base + cov_at);
  s->balance_first = reinterpret_cast<float*>(base + first_at);
  s->balance_rest = reinterpret_cast<float*>(base + rest_at);
  s->power_smooth = reinterpret_cast<float*>(base + smooth_at);
  s->capsule_power = reinterpret_cast<float*>(base + power_at);
  s->hold = reinterpret_cast<uint32_t*>(base + hold_at);
  for (size_t i = 0; i < n; ++i) s->balance_first[i] = s->balance_rest[i] = 1.0f;
  s->pc = reinterpret_cast<VsvPc*>(base + pc_at);
  vsv_pc_layout(s->pc, nullptr, &key);
  s->radius = vsv_sa_radius(0.0f);
  return CDSP_OK;
}

void vsv_sa_process(VsvSa* s, cdsp_scratch* arena, const float* const* spectra, const VsvFormatTable* layout) {
  const uint32_t n = s->bands;
  const VsvSaRow& row = *s->row;
  const bool complex_layout = layout->code <= 3;
  // Band counts are at most 61: the temporaries fit on the stack when the arena has no room.
  float local[6 * kMaxBands];
  float* power = cdsp_scratch_floats(arena, n, local);
  float* previous = cdsp_scratch_floats(arena, 2 * n, local + kMaxBands);
  float* rate = cdsp_scratch_floats(arena, n, local + 3 * kMaxBands);
  float* pairs = cdsp_scratch_floats(arena, 2 * n, local + 4 * kMaxBands);

  // 1-3. Capsule 0's power, its smoothing and the onset holds that pick each band's rate.
  band_power_select(layout, power, spectra[0], 1);
  std::memcpy(s->capsule_power, power, n * sizeof(float));
  // The onset test needs the smoothed power from before this block's update.
  std::memcpy(previous, s->power_smooth, 2 * n * sizeof(float));
  const float a = row.power_rate;
  for (uint32_t i = 0; i < n; ++i) {
    s->power_smooth[2 * i] = (1 - a) * s->power_smooth[2 * i] + a * power[i];
    s->power_smooth[2 * i + 1] = (1 - a) * s->power_smooth[2 * i + 1];
    // Counting down before the test leaves a new onset with its full hold. With hold 20, the fast
    // rate covers counts 20 to 11, the middle rate 10 to 1, and the slow rate follows.
    if (s->hold[i] > 0) --s->hold[i];
    // Smoothed power triples in one step only on a strong jump: at rate 0.0799556 the block must
    // exceed about 26 times the previous smoothed value. From zero, any positive power counts.
    if (3 * previous[2 * i] < s->power_smooth[2 * i]) s->hold[i] = row.hold;
    rate[i] = s->hold[i] == 0 ? row.slow_rate : s->hold[i] > row.hold / 2 ? row.fast_rate : row.middle_rate;
  }

  // 4. Covariance of every capsule pair, smoothed at the band's rate; the upper triangle mirrors.
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j <= k; ++j) {
      if (j == k) {
        band_power_select(layout, pairs, spectra[k], 1);
        // Spreads n real values into complex pairs in place; going from the last band down avoids
        // overwriting values still to be read.
        for (uint32_t i = n; i-- > 0;) pairs[2 * i] = pairs[i], pairs[2 * i + 1] = 0.0f;
      } else if (complex_layout) {
        band_cross_power(pairs, layout, spectra[k], spectra[j]);
      } else {
        band_cross_power_real(pairs, layout, spectra[k], spectra[j]);
        for (uint32_t i = n; i-- > 0;) pairs[2 * i] = pairs[i], pairs[2 * i + 1] = 0.0f;
      }
      for (uint32_t i = 0; i < n; ++i) {
        float* c = s->covariance + 18 * static_cast<size_t>(i);
        float* e = c + 2 * (3 * k + j);
        e[0] = (1 - rate[i]) * e[0] + rate[i] * pairs[2 * i];
        e[1] = (1 - rate[i]) * e[1] + rate[i] * pairs[2 * i + 1];
        float* m = c + 2 * (3 * j + k);
        m[0] = e[0];
        // The mirrored entry is the complex conjugate, which keeps the matrix Hermitian. On the
        // diagonal m and e are the same entry, so its imaginary part is kept, not negated.
        m[1] = j == k ? e[1] : -e[1];
      }
    }

  // 5. Balance of the first capsule against the other two.
  if (s->balance)
    for (uint32_t i = 0; i < n; ++i) {
      float* c = s->covariance + 18 * static_cast<size_t>(i);
      const float first = c[0], rest = c[8] + c[16];
      const float hi = std::max(first, rest);
      // The louder side is scaled down to the quieter: first = 4 and rest = 1 give g = 0.5, and as
      // c[0] is scaled by g twice it becomes 1. With both sides silent the factor stays 1.
      const float g = hi > 0.0f ? std::sqrt(std::min(first, rest) / hi) : 1.0f;
      const float bf = first > rest ? g : 1.0f, br = rest > first ? g : 1.0f;
      s->balance_first[i] = bf, s->balance_rest[i] = br;
      for (int r = 0; r < 3; ++r)
        for (int q = 0; q < 3; ++q) {
          const float scale = (r == 0 ? bf : br) * (q == 0 ? bf : br);
          // The scaled values stay in the stored covariance, so the next block's smoothing starts
          // from them.
          c[2 * (3 * r + q)] *= scale;
          c[2 * (3 * r + q) + 1] *= scale;
        }
    }

  // 6-7. Direction, published figures and the radius.
  vsv_pc_process(s->pc, s->covariance);
  s->out.angle = s->pc->angle;
  s->out.spread = 1.0f - s->pc->confidence;
  // The lower bound of 1 keeps the quotient at or below 1 and avoids dividing by zero; a ratio of
  // 4 gives 0.25.
  s->out.second_spread = 1.0f / std::max(s->pc->ratio, 1.0f);
  s->out.elevation = s->pc->ratio_median;
  s->radius = vsv_sa_radius(s->out.elevation);
}
