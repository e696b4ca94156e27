/*
 * Estimates where the strongest source lies from per-band 3 x 3 covariances. Each block's bands
 * are normalised and summed into one real matrix, a persistent eigen tracker is stepped on it, and
 * the leading vector proposes an angle that must beat the held one. The eigenvalue ratio goes
 * through a running median on every block, whether or not the angle moved. State, tracker, window
 * and ages share one allocation, so all of them live and die together.
 */
#include "voice/engine/vsv_pc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "voice/engine/result.h"
#include "voice/engine/two_pass.h"

namespace {

constexpr VsvPcRow kRows[] = {
    {33, 1, 32, 30}, {40, 4, 39, 15}, {41, 1, 40, 30}, {48, 4, 47, 15},
    {49, 1, 41, 30}, {56, 4, 48, 15}, {54, 1, 41, 30}, {61, 4, 48, 15},
};

constexpr float kTiny = 1e-10f;
constexpr size_t kHeader = 40;

size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Power of a first-order beam steered at theta on the normalised covariance.
float BeamPower(const float* c, float theta) {
  // This is w'Cw for the weights w = (1, cos, sin) / 2; C is symmetric, so each off-diagonal entry
  // is read once and counted twice, hence cs / 2 rather than cs / 4 on c[3].
  const float cs = std::cos(theta), sn = std::sin(theta);
  return c[0] / 4 + cs / 2 * c[3] + sn / 2 * c[6] + cs * cs / 4 * c[4] + sn * sn / 4 * c[8] + cs * sn / 2 * c[7];
}

}  // namespace

const VsvPcRow* vsv_pc_row(uint32_t key) {
  for (const VsvPcRow& r : kRows)
    if (r.key == key) return &r;
  return nullptr;
}

int vsv_pc_layout(void* memory, size_t* size_out, const uint32_t* key) {
  const VsvPcRow* row = vsv_pc_row(*key);
  if (!row) return CDSP_ERR_UNSUPPORTED;
  static_assert(sizeof(VsvPc) <= 64);
  const eig3_settings real{0};
  size_t eig_size = 0;
  eig3_layout(nullptr, &eig_size, &real);
  const size_t eig_at = Align8(std::max(kHeader, sizeof(VsvPc)));
  const size_t window_at = Align8(eig_at + eig_size);
  const size_t age_at = window_at + row->median_length * sizeof(float);
  const size_t total = age_at + row->median_length * sizeof(int32_t);
  if (size_out) *size_out = total;
  if (!memory) return CDSP_OK;
  auto* base = static_cast<unsigned char*>(memory);
  auto* s = static_cast<VsvPc*>(memory);
  *s = VsvPc{};
  s->row = row;
  s->eig = reinterpret_cast<eig3*>(base + eig_at);
  eig3_layout(s->eig, nullptr, &real);
  s->window = reinterpret_cast<float*>(base + window_at);
  s->age = reinterpret_cast<int32_t*>(base + age_at);
  const uint32_t n = row->median_length;
  // Ages run from n - 1 down to 0, so the last slot is replaced first. The initial ones hold the
  // median down until about half the window has been refilled.
  for (uint32_t j = 0; j < n; ++j) s->window[j] = 1.0f, s->age[j] = static_cast<int32_t>(n - j - 1);
  return CDSP_OK;
}

int vsv_pc_create(VsvPc** out, const uint32_t* key) { return two_pass_create(out, vsv_pc_layout, key); }

void vsv_pc_destroy(VsvPc** holder) { two_pass_destroy(holder); }

float vsv_pc_angle_of(const float* v) {
  if (v[0] == 0.0f) return 0.0f;
  // An eigenvector's sign is arbitrary, so it is flipped to make v[0] positive: (-1, -1, -1) and
  // (1, 1, 1) both give pi / 4.
  return v[0] > 0.0f ? std::atan2(v[2], v[1]) : std::atan2(-v[2], -v[1]);
}

float vsv_pc_flatness(float a, float b) { return 1.0f - std::fabs(b) / (std::fabs(a) + kTiny); }

float running_median(float* window, int32_t* ages, float value, uint32_t n) {
  // The slot is the first entry not above value, or n when all are larger. With window {5, 3, 1},
  // ages {0, 2, 1} and value 2, the slot is 2 and the oldest is 0; 3 moves down, the window
  // becomes {3, 2, 1} and the median is 2.
  uint32_t slot = n;
  for (uint32_t i = 0; i < n; ++i)
    if (!(value < window[i])) {
      slot = i;
      break;
    }
  uint32_t oldest = 0;
  while (oldest < n && ages[oldest] != 0) ++oldest;
  if (oldest == n) oldest = n - 1;  // ages stay a permutation; kept for safety
  uint32_t at;
  if (oldest < slot) {
    // Close the gap upward: entries oldest+1 .. slot-1 move down one.
    for (uint32_t i = oldest; i + 1 < slot; ++i) window[i] = window[i + 1], ages[i] = ages[i + 1];
    at = slot - 1;
  } else {
    for (uint32_t i = oldest; i > slot; --i) window[i] = window[i - 1], ages[i] = ages[i - 1];
    at = slot;
  }
  window[at] = value;
  // Storing n and then decrementing everything leaves the newcomer at n - 1 and gives exactly one
  // other entry age 0, ready for the next call.
  ages[at] = static_cast<int32_t>(n);
  for (uint32_t i = 0; i < n; ++i) --ages[i];
  return n % 2 ? window[n / 2] : 0.5f * (window[n / 2 - 1] + window[n / 2]);
}

void vsv_pc_ratio_median(const float* eigenvalues, float* window, int32_t* ages, uint32_t length, float* ratio_out,
                         float* median_out) {
  *ratio_out = eigenvalues[0] / (eigenvalues[1] + kTiny);
  *median_out = running_median(window, ages, *ratio_out, length);
}

float vsv_pc_process(VsvPc* s, const float* covariances) {
  float c[9] = {};
  for (uint32_t b = s->row->first_band; b <= s->row->last_band; ++b) {
    const float* r = covariances + 18 * static_cast<size_t>(b);
    // Dividing by the trace gives loud and quiet bands equal weight; the tiny term makes a silent
    // band add 0 instead of NaN.
    const float trace = r[0] + r[8] + r[16] + kTiny;
    for (int i = 0; i < 9; ++i) c[i] += r[2 * i] / trace;
  }
  for (int step = 0; step < 3; ++step) eig3_step(s->eig, c);
  const float u[3] = {s->eig->basis[0], s->eig->basis[3], s->eig->basis[6]};
  const float* lambda = s->eig->eigenvalues;
  if (std::fabs(u[0]) > 0.125f) {
    const float theta = vsv_pc_angle_of(u);
    // Both angles are judged on this block's matrix, so a stale angle loses as soon as the source
    // moves; on a tie the old angle and its confidence stay.
    if (BeamPower(c, s->angle) < BeamPower(c, theta)) {
      s->angle = theta;
      s->confidence = vsv_pc_flatness(lambda[0], lambda[1]);
    }
  }
  vsv_pc_ratio_median(lambda, s->window, s->age, s->row->median_length, &s->ratio, &s->ratio_median);
  return s->ratio_median;
}
