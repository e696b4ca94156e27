/*
 * Estimates how much of each band's microphone power is echo and turns that into suppression
 * gains. Create lays out all arrays in one block; each audio block then goes through one of the
 * calls that advance the reference line: the filter prediction, the fixed-delay prediction, or a
 * push without an estimate. Suppress reads the estimate these leave behind and writes gains and
 * comfort noise power, so it comes after them. Separate calls adapt the filters and rescale them
 * when the echo path gain changes.
 */
#include "voice/engine/vsv_aes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "voice/engine/result.h"

namespace {

constexpr float kDenormal = 6.018531e-36f;  // 2^-117
// Flushes tiny values to zero so that the recursive averages don't decay into slow denormals. A
// NaN fails the comparison too and becomes 0.
float Guard(float v) { return std::fabs(v) > kDenormal ? v : 0.0f; }

size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// The most bands of any row: without an arena the temporaries live on the stack.
constexpr int32_t kMaxBands = 64;

// Hands out aligned pieces of one block. With a null base it only advances at, so the same
// sequence of Take calls serves both the size pass and the real one.
struct Layout {
  uint8_t* base;
  size_t at;
  template <typename T>
  T* Take(size_t count) {
    at = Align8(at);
    T* p = base ? reinterpret_cast<T*>(base + at) : nullptr;
    at += count * sizeof(T);
    return p;
  }
};

float TapCeiling(int32_t cap) { return cap ? 0.01f : 100.0f; }

}  // namespace

// Both passes need the same config. The state points into its own block, which must therefore stay
// in place and be aligned for the state.
int vsv_aes_create(void* memory, size_t* size_out, const vsv_aes_config* config) {
  const vsv_aes_row* row = vsv_aes_find_row(config->mode, config->block_ms, config->bands);
  if (!row) return CDSP_ERR_UNSUPPORTED;
  const size_t B = static_cast<size_t>(row->bands), L = static_cast<size_t>(row->ring);
  const size_t N = static_cast<size_t>(row->min_window);
  const size_t history_len = B * 10000 / static_cast<size_t>(row->block_ms);
  Layout l{static_cast<uint8_t*>(memory), 0};
  auto* s = l.Take<vsv_aes_state>(1);
  float* history = l.Take<float>(history_len);
  float* prev_ref = l.Take<float>(B);
  // A binary tree over N leaves has 2N - 1 nodes, each holding one value per band.
  float* tree = l.Take<float>((2 * N - 1) * B);
  // Every band's ring is stored twice, which lets a filter read L values in a row without
  // wrapping.
  float* line = l.Take<float>(2 * L * B);
  float* line2 = l.Take<float>(2 * L * B);
  float* adaptive = l.Take<float>(L * B);
  float* predictor = l.Take<float>(L * B);
  float* bands5 = l.Take<float>(5 * B);
  auto* words = l.Take<int32_t>(2 * B);
  float* work = l.Take<float>(12 * B);
  float* leak = l.Take<float>(B);
  if (size_out) *size_out = l.at;
  if (!memory) return CDSP_OK;
  std::memset(memory, 0, l.at);
  s->row = row;
  s->config = *config;
  s->adapt = row->adapt;
  s->taps = row->taps;
  s->ring = row->ring;
  s->bands = row->bands;
  s->forced_reload = row->forced_blocks - row->taps;
  s->forced_on = row->forced_blocks != 0;
  s->dt_ratio = row->dt_ratio;
  s->error_threshold = static_cast<float>(row->taps) * 1e-12f;
  s->comfort_factor = 0.01f;
  s->power_guard = 1e-8f;
  s->tap_ceiling = TapCeiling(config->cap);
  s->estimate_scale = row->estimate_scale;
  s->history = history;
  s->prev_ref = prev_ref;
  s->min_tree = tree;
  s->line = line;
  s->line2 = line2;
  s->adaptive = adaptive;
  s->predictor = predictor;
  // Both filter sets start from the row's value rather than from the zeros of the memset.
  std::fill(adaptive, adaptive + L * B, row->initial_tap);
  std::fill(predictor, predictor + L * B, row->initial_tap);
  s->prediction = bands5;
  s->estimate = bands5 + B;
  s->prev_estimate = bands5 + 2 * B;
  s->gains = bands5 + 3 * B;
  s->comfort = bands5 + 4 * B;
  s->history_at = words;
  s->forced = words + B;
  for (size_t i = 0; i < B; ++i) s->forced[i] = row->forced_blocks;
  float* const w[] = {work,         work + B,     work + 2 * B, work + 3 * B, work + 4 * B,  work + 5 * B,
                      work + 6 * B, work + 7 * B, work + 8 * B, work + 9 * B, work + 10 * B, work + 11 * B};
  s->ref_smooth = w[0];
  s->change_coef = w[1];
  s->prev_out = w[2];
  s->dm = w[3];
  s->dr = w[4];
  s->upd_prev_mic = w[5];
  s->upd_prev_ref = w[6];
  s->filter_out = w[7];
  s->error = w[8];
  s->error_smooth = w[9];
  s->tail = reinterpret_cast<int32_t*>(w[10]);
  s->spare_band = w[11];
  s->leak = leak;
  // Bands 0 to 7 keep 0 from the memset, 8 to 15 get 1, 16 to 23 get 0.1 and 24 to 31 get 0.01.
  for (size_t i = 8; i < B; ++i) s->leak[i] = std::pow(10.0f, -static_cast<float>(static_cast<int32_t>(i / 8) - 1));
  return CDSP_OK;
}

namespace {

// Writes one band's value at the line position in both copies.
void LinePut(float* line, int32_t ring, int32_t band, int32_t pos, float v) {
  float* b = line + static_cast<size_t>(2 * ring * band);
  b[pos] = v;
  b[pos + ring] = v;
}

}  // namespace

void vsv_aes_process(vsv_aes_state* s, cdsp_scratch*, const float* mic, const float* ref, const float* width) {
  const vsv_aes_row& row = *s->row;
  const int32_t B = s->bands, L = s->ring, N = row.min_window;
  s->min_pos = (s->min_pos + 1) % N;
  // The position steps backwards, so x[0] is the newest value and x[k] is k blocks old. With L = 8
  // and position 6, x covers b[6] to b[13].
  s->line_pos = (s->line_pos + L - 1) % L;
  // The reference floor: the minimum of the smoothed reference over the window.
  float* leaf = s->min_tree + static_cast<size_t>(N + s->min_pos - 1) * B;
  for (int32_t i = 0; i < B; ++i) {
    s->ref_smooth[i] = Guard(0.9f * s->ref_smooth[i] + 0.1f * ref[i]);
    leaf[i] = s->ref_smooth[i];
  }
  // Nodes are numbered from 1 and node k sits in row k - 1, with k / 2 as parent and k ^ 1 as
  // sibling. For N = 4 and min_pos = 1, leaf 5 is new: node 2 is rebuilt from 5 and 4, then node 1
  // from 2 and 3. Only the path to the root is touched, and N need not be a power of two.
  for (int32_t k = N + s->min_pos; k > 1; k /= 2) {
    const float* a = s->min_tree + static_cast<size_t>(k - 1) * B;
    const float* b = s->min_tree + static_cast<size_t>((k ^ 1) - 1) * B;
    float* up = s->min_tree + static_cast<size_t>(k / 2 - 1) * B;
    for (int32_t i = 0; i < B; ++i) up[i] = std::min(a[i], b[i]);
  }
  // Leaves start at zero, so with nonnegative references the floor stays 0 until N calls have
  // filled them all.
  const float* floor = s->min_tree;  // the root
  for (int32_t i = 0; i < B; ++i) {
    // Only what exceeds twice the floor enters the filter: a reference of 1.0 over a floor of 0.2
    // stores 0.6.
    LinePut(s->line, L, i, s->line_pos, Guard(std::max(ref[i] - 2.0f * floor[i], 0.0f)));
    const float* x = s->line + static_cast<size_t>(2 * L * i) + s->line_pos;
    const float* h = s->predictor + static_cast<size_t>(L * i);
    float p = 0.0f;
    for (int32_t k = 0; k < s->taps; ++k) p += h[k] * x[k];
    s->prediction[i] = p;
    // The estimate can't fall faster than estimate_decay nor exceed the microphone: a decayed
    // value of 0.3, a prediction of 0.2 and a microphone power of 0.25 give 0.25.
    const float e = Guard(std::min(std::max(row.estimate_decay * s->prev_estimate[i], p), mic[i]));
    // prev_estimate is saved here, so the additions below don't feed into the next block's decay.
    s->prev_estimate[i] = s->estimate[i] = e;
  }
  // Without adaptation the bounded filter prediction is the final estimate.
  if (!s->adapt) return;
  float fsum = 0.0f, rsum = 0.0f;
  for (int32_t i = 0; i < B; ++i) fsum += floor[i] * width[i], rsum += ref[i] * width[i];
  const int32_t last = std::min(row.change_last, B - 1);
  if (row.change_update) {
    float c = 0.0f;
    for (int32_t i = 0; i <= last; ++i) c += ref[i] * width[i];
    float change[kMaxBands];
    for (int32_t i = 0; i <= last; ++i) {
      // The jump in a band's reference is weighted by the summed reference of the low bands. It
      // has to be computed before prev_ref is replaced.
      change[i] = std::fabs(ref[i] - s->prev_ref[i]) * c;
      s->estimate[i] += s->change_coef[i] * change[i];
    }
    std::copy(ref, ref + B, s->prev_ref);
    // The coefficients learn only while the reference is well above its floor.
    if (rsum > std::max(2.0f * fsum, 1e-4f)) {
      for (int32_t i = 0; i <= last; ++i) {
        const float e = std::max(mic[i] - s->estimate[i], 0.0f);
        // The target is the share of the residual in residual plus change: e = 0.3 and change =
        // 0.1 give 0.75, of which one hundredth is mixed in. The small constant prevents a
        // division by zero.
        s->change_coef[i] = Guard(0.99f * s->change_coef[i] + 0.01f * e / (change[i] + std::fabs(e) + 1e-10f));
      }
    }
  }
  float h = 0.0f;
  for (int32_t i = 0; i < 8 && i < B; ++i) h += ref[i] * width[i];
  h /= 8.0f;
  // A strong low-band reference adds echo higher up: h = 0.01 adds 0.01 in bands 8 to 15 and 0.001
  // in 16 to 23, limited by the microphone.
  if (h > 0.0031622776f)
    for (int32_t i = 0; i < B; ++i) s->estimate[i] = std::min(mic[i], s->estimate[i] + s->leak[i] * h);
  float M = 0.0f, E = 0.0f;
  for (int32_t i = row.dt_first + 1; i < B; ++i) M += width[i] * mic[i], E += width[i] * s->estimate[i];
  // Unless the microphone clearly exceeds the estimated echo in the upper bands, the whole signal
  // is taken as echo. With dt_ratio 2, M = 1 and E = 0.6, 1 > 1.2 fails and every band is copied.
  if (!(M > s->dt_ratio * E)) std::copy(mic, mic + B, s->estimate);
}

// Predicts from one known delay and loss instead of the learned filters. It advances the line
// itself, so it replaces vsv_aes_process for a block rather than following it.
void vsv_aes_predict_delay(vsv_aes_state* s, cdsp_scratch*, const float* mic, const float* ref, int32_t delay,
                           float echo_loss) {
  const int32_t B = s->bands, L = s->ring;
  s->line_pos = (s->line_pos + L - 1) % L;
  delay = std::clamp(delay, 0, L - 1);
  for (int32_t i = 0; i < B; ++i) {
    LinePut(s->line, L, i, s->line_pos, ref[i]);
    const float* x = s->line + static_cast<size_t>(2 * L * i) + s->line_pos;
    float p = 0.0f;
    if (echo_loss >= 1e-4f) {
      // The neighbouring blocks count half, and those outside the ring are left out. Values 1, 2
      // and 4 around the delay with a loss of 0.1 give 0.1 * (2 + 0.5 + 2) = 0.45.
      float sum = x[delay];
      if (delay > 0) sum += 0.5f * x[delay - 1];
      if (delay < L - 1) sum += 0.5f * x[delay + 1];
      p = echo_loss * sum;
    }
    s->prediction[i] = p;
    // Decays from estimate, not prev_estimate, so changes that vsv_aes_suppress or
    // vsv_aes_follow_gain made to it carry over.
    const float e = std::min(std::max(s->row->estimate_decay * s->estimate[i], p), mic[i]);
    s->prev_estimate[i] = s->estimate[i] = e;
  }
}

// Keeps the reference history in step for a block that needs no estimate, so later delays still
// count in blocks.
void vsv_aes_push_reference(vsv_aes_state* s, const float* ref) {
  s->line_pos = (s->line_pos + s->ring - 1) % s->ring;
  for (int32_t i = 0; i < s->bands; ++i) LinePut(s->line, s->ring, i, s->line_pos, ref[i]);
}

void vsv_aes_update_step(vsv_aes_state* s, cdsp_scratch* scratch, const float* mic, const float* ref) {
  cdsp_scratch_frame frame(scratch);
  float energy_stack[kMaxBands], error_stack[kMaxBands], accept_stack[kMaxBands];
  const uint32_t B = static_cast<uint32_t>(s->bands);
  float* energy = cdsp_scratch_floats(scratch, B, energy_stack);
  float* error = cdsp_scratch_floats(scratch, B, error_stack);
  auto* accept = reinterpret_cast<int32_t*>(cdsp_scratch_floats(scratch, B, accept_stack));
  vsv_aes_update(s, scratch, mic, ref, energy, error, accept);
  // Rebuilt after the update from the counters as it left them; one band with a nonzero counter
  // sets the flag.
  s->forced_flag = 0;
  for (uint32_t i = 0; i < B; ++i)
    if (s->forced[i] != 0) s->forced_flag = 1;
}

void vsv_aes_suppress(vsv_aes_state* s, cdsp_scratch*, const float* mic, const float* noise, const float* ns_floor_db,
                      const float* nsn) {
  const vsv_aes_row& row = *s->row;
  const int32_t B = s->bands;
  float g[kMaxBands], c[kMaxBands], amp[kMaxBands];
  for (int32_t i = 0; i < B; ++i) {
    const float A = ns_floor_db ? std::pow(10.0f, ns_floor_db[i] / 20.0f) : 1.12201845f;  // 10^(1/20)
    amp[i] = A;
    // The extra noise term raises the estimate, but never above the microphone power.
    s->estimate[i] = std::min(mic[i], nsn ? s->estimate[i] + nsn[i] : s->estimate[i]);
    const float est = s->estimate[i];
    c[i] = std::sqrt(std::min(1.0f, A * A * s->comfort_factor * noise[i] / (std::min(mic[i], est) + s->power_guard)));
    const float R = mic[i] / (est * s->estimate_scale + 1e-10f);
    // Gains are amplitudes while the bands hold powers, hence the square root. Before the root the
    // value stays between gain_floor and 1, and with a positive exponent it grows as the
    // microphone rises above the echo.
    float gi = std::sqrt(std::min(1.0f, std::max(row.gain_floor, row.gain_floor * std::pow(R, row.gain_exponent))));
    if (s->adapt) {
      // Output power may not drop faster than output_decay per block. If the decayed output is
      // 0.5, the microphone 1 and gi 0.5, t is 0.5 rather than 0.25 and gi rises to 0.707.
      const float t = std::min(std::max(row.output_decay * s->prev_out[i], gi * gi * mic[i]), mic[i]);
      gi = std::max(gi, std::sqrt(t / (mic[i] + 1e-10f)));
      s->prev_out[i] = t;
    }
    g[i] = gi;
  }
  for (int32_t i = 0; i < B; ++i) {
    // A median over three bands removes single outliers: 0.2, 0.9, 0.3 gives 0.3. It reads the
    // local g, which must stay unsmoothed until the loop ends. Beyond the edges the gain counts as
    // 1, so an edge band takes the larger of its own gain and its neighbour's.
    float a = i > 0 ? g[i - 1] : 1.0f, b = g[i], d = i + 1 < B ? g[i + 1] : 1.0f;
    if (a > b) std::swap(a, b);
    const float median = std::max(a, std::min(b, d));
    // The comfort gain is a lower bound applied after the median, so smoothing can't undercut it.
    const float gain = std::max(median, c[i]);
    s->gains[i] = gain;
    const float out = gain * gain * mic[i];
    // The power missing up to the scaled noise level: with amp 1.122, noise 0.1 and out 0.04 this
    // is 0.1259 - 0.04 = 0.0859.
    s->comfort[i] = amp[i] > gain ? std::max(0.0f, amp[i] * amp[i] * noise[i] - out) : 0.0f;
  }
}

// Adds up the predictor taps as a measure of echo strength. The taps act on powers, so an
// amplitude factor a enters squared; with 16 bands or fewer the sum is 0.
float vsv_aes_echo_sum(const vsv_aes_state* s, float a) {
  // Bands 16 to 34 where the layout has them: the 33-band rows end at band 32.
  const int32_t last = std::min(34, s->bands - 1);
  float sum = 0.0f;
  for (int32_t i = 16; i <= last; ++i) {
    const float* h = s->predictor + static_cast<size_t>(s->ring * i);
    for (int32_t k = 0; k < s->ring; ++k) sum += h[k];
  }
  return a * a * sum;
}

namespace {

// Scales both filter sets alike and keeps each tap within 0 and the ceiling: a tap of 60 doubled
// under a ceiling of 100 ends at 100, so scaling back does not restore it.
void ScaleFilters(vsv_aes_state* s, float g) {
  const size_t n = static_cast<size_t>(s->ring) * s->bands;
  for (float* f : {s->adaptive, s->predictor})
    for (size_t k = 0; k < n; ++k) f[k] = std::clamp(f[k] * g, 0.0f, s->tap_ceiling);
}

}  // namespace

// Applies a linear factor to the current estimate as well as the filters, so suppression matches
// the new gain without waiting for adaptation.
void vsv_aes_follow_gain(vsv_aes_state* s, float g) {
  for (int32_t i = 0; i < s->bands; ++i) s->estimate[i] *= g;
  ScaleFilters(s, g);
  if (s->adapt)
    for (int32_t i = 0; i < s->bands; ++i) s->change_coef[i] *= g;
}

// Takes decibels, 20 dB being a factor of 10, and restarts the forced counters in every band.
// forced_flag follows only at the next vsv_aes_update_step.
void gain_db_apply(vsv_aes_state* s, float db) {
  ScaleFilters(s, std::pow(10.0f, db / 20.0f));
  for (int32_t i = 0; i < s->bands; ++i) s->forced[i] = s->row->forced_blocks;
}

// Answers from the row table without needing a state. Any output pointer may be null; when no row
// matches, the others receive 0 along with the error.
int vsv_aes_param_info(int32_t mode, int32_t block_ms, int32_t bands, int32_t cap, int32_t* taps_out,
                       int32_t* ring_out, float* min_out, float* max_out) {
  const vsv_aes_row* row = vsv_aes_find_row(mode, block_ms, bands);
  if (taps_out) *taps_out = row ? row->taps : 0;
  if (ring_out) *ring_out = row ? row->ring : 0;
  if (min_out) *min_out = row ? -40.0f : 0.0f;
  if (max_out) *max_out = row ? TapCeiling(cap) : 0.0f;
  return row ? CDSP_OK : CDSP_ERR_UNSUPPORTED;
}
