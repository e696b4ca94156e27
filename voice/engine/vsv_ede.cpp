/*
 * Estimates how many blocks the echo lags the reference by looking at where adaptive filters have
 * their peaks. The reference bins must be gathered before each process call, which picks the same
 * bins from the microphone spectrum and runs the embedded canceller. The squared filter taps are
 * then cleaned of implausible and outlying peaks, and what is left gives the echo loss and the
 * delay.
 */
#include "voice/engine/vsv_ede.h"

#include <algorithm>
#include <cstring>

#include "voice/engine/result.h"

namespace {

constexpr uint32_t kBins = 6;
constexpr uint32_t kMaxTaps = 80;
constexpr float kStrongPeak = 4.0f;

struct EdeRow {
  uint32_t rate, block;
  uint32_t bins[kBins];
};

constexpr EdeRow kRows[] = {
    {8000, 80, {5, 9, 14, 22, 35, 55}},
    {8000, 160, {11, 18, 29, 45, 71, 111}},
    {16000, 160, {5, 9, 14, 22, 35, 55}},
    {16000, 320, {11, 18, 29, 45, 71, 111}},
};

size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Index of the largest tap, the first of equal maxima; 0 when none is above 0.
uint32_t Peak(const float* m, uint32_t taps) {
  uint32_t best = 0;
  float value = 0.0f;
  for (uint32_t k = 0; k < taps; ++k)
    if (m[k] > value) value = m[k], best = k;
  return best;
}

float Sum(const float* m, uint32_t taps) {
  float s = 0.0f;
  for (uint32_t k = 0; k < taps; ++k) s += m[k];
  return s;
}

// Both ends are inclusive and clamped to the filter: peak 2 with reach 5 clears taps 0 to 7. The
// comparison stops the unsigned subtraction from wrapping below 0.
void ClearAround(float* m, uint32_t taps, uint32_t peak, uint32_t reach) {
  const uint32_t from = peak > reach ? peak - reach : 0;
  const uint32_t to = std::min(peak + reach, taps - 1);
  for (uint32_t k = from; k <= to; ++k) m[k] = 0.0f;
}

}  // namespace

int vsv_ede_create(void* memory, size_t* size_out, const VsvEdeConfig* config) {
  const EdeRow* row = nullptr;
  for (const EdeRow& r : kRows)
    if (r.rate == config->sample_rate && r.block == config->block) {
      row = &r;
      break;
    }
  if (!row) return CDSP_ERR_UNSUPPORTED;
  const VsvAec2Config inner{2, kBins, config->sample_rate, config->block};
  size_t inner_size = 0;
  const int result = vsv_aec2_create(nullptr, &inner_size, &inner);
  if (result != CDSP_OK) return result;
  const size_t head = Align8(sizeof(VsvEde));
  if (size_out) *size_out = head + inner_size;
  if (!memory) return CDSP_OK;
  auto* s = static_cast<VsvEde*>(memory);
  std::memset(s, 0, sizeof(*s));
  s->canceller = reinterpret_cast<VsvAec2*>(static_cast<unsigned char*>(memory) + head);
  vsv_aec2_create(s->canceller, nullptr, &inner);
  s->weight = 1.0f / kBins;
  s->bins = kBins;
  s->taps = s->canceller->taps;
  // Whole blocks in 700 ms: 16000 * 700 / 1000 = 11200 samples, divided by 160 gives 70.
  s->max_delay = config->sample_rate * 700 / 1000 / config->block;
  s->bin_list = row->bins;
  return CDSP_OK;
}

void vsv_ede_gather_reference(VsvEde* s, const float* reference_spectrum) {
  for (uint32_t b = 0; b < kBins; ++b) {
    s->reference[2 * b] = reference_spectrum[2 * s->bin_list[b]];
    s->reference[2 * b + 1] = reference_spectrum[2 * s->bin_list[b] + 1];
  }
}

void aec_ref_history_push(VsvAec2* c, const float* bins) {
  vec_stride5_process(c->memory, bins, c->consts.t, c->memory.ref_power);
}

void aec_filter_tap_power(const VsvAec2* c, float* energies, float* taps) {
  aec_coef_band_powers(c->memory, kBins, energies, taps);
}

void vsv_ede_process(VsvEde* s, float gain, const float* spectrum, int32_t* delay_out, float* echo_loss_out) {
  const uint32_t T = s->taps;
  for (uint32_t b = 0; b < kBins; ++b) {
    s->microphone[2 * b] = spectrum[2 * s->bin_list[b]];
    s->microphone[2 * b + 1] = spectrum[2 * s->bin_list[b] + 1];
    s->output[b] = 0.0f;
  }
  float* mics[] = {s->microphone};
  const float* refs[] = {s->reference};
  vsv_aec2_process(s->canceller, mics, refs, nullptr, gain, nullptr);

  float E[kBins], M[kBins][kMaxTaps];
  uint32_t P[kBins];
  // The taps arrive packed from the start of M. The spreading below runs from the last bin and tap
  // backwards because values move to equal or higher places: with T = 40, bin 1 starts at 40 and
  // moves to 80, where bin 2 still lies if the loop runs forwards.
  aec_filter_tap_power(s->canceller, E, &M[0][0]);
  // Taps are stored T per bin; spread them to rows of kMaxTaps.
  if (T != kMaxTaps)
    for (int b = kBins - 1; b >= 0; --b)
      for (int k = T - 1; k >= 0; --k) M[b][k] = (&M[0][0])[b * T + k];

  for (uint32_t b = 0; b < kBins; ++b) {
    // Taps beyond the longest delay cannot win: with 80 taps and a max_delay of 70, taps 72 to 79
    // are zeroed.
    for (uint32_t k = s->max_delay + 2; k < T; ++k) M[b][k] = 0.0f;
    P[b] = Peak(M[b], T);
  }
  for (uint32_t b = 0; b < kBins; ++b) {
    // Written as a negated test so that a NaN peak also counts as not strong. A strong peak is cut
    // out with 5 taps on either side; if the rest still sums to more than the limit, the whole
    // filter is emptied, and its zero energy keeps the bin out of the comparison below.
    if (!(M[b][P[b]] > kStrongPeak)) continue;
    ClearAround(M[b], T, P[b], 5);
    E[b] = Sum(M[b], T);
    if (E[b] > kStrongPeak) {
      std::fill(M[b], M[b] + T, 0.0f);
      E[b] = 0.0f;
    }
  }
  // The clearing above may have removed the old peaks, so they are searched again.
  for (uint32_t b = 0; b < kBins; ++b) P[b] = Peak(M[b], T);

  // Agreement: a bin whose peak is more than 3 taps from those of most others leaves the vote.
  uint32_t count[kBins] = {};
  uint32_t most = 0;
  for (uint32_t i = 0; i < kBins; ++i)
    for (uint32_t j = 0; j < kBins; ++j)
      if (i != j && E[i] > 0.0f && E[j] > 0.0f && (P[i] > P[j] ? P[i] - P[j] : P[j] - P[i]) > 3) ++count[i];
  for (uint32_t b = 0; b < kBins; ++b) most = std::max(most, count[b]);
  uint32_t at_most = 0, between = 0;
  for (uint32_t b = 0; b < kBins; ++b) {
    if (count[b] == most) ++at_most;
    else if (count[b] >= 1) ++between;
  }
  // Outliers go only when they are fewer than the bins with some lesser disagreement. For peaks
  // 10, 10, 11, 10, 10, 30 the last bin counts 5 and the others 1 each, so it is cleared (1 < 5).
  // An even split of 3 and 3 gives all six a count of 3, and nothing is removed.
  if (most > 0 && at_most < between)
    for (uint32_t b = 0; b < kBins; ++b)
      if (count[b] == most) {
        // The reach grows with the delay: a peak at 10 clears 3 taps on either side, one at 30
        // clears 35 / 6 = 5.
        ClearAround(M[b], T, P[b], std::max(3u, (P[b] + 5) / 6));
        E[b] = Sum(M[b], T);
      }

  float peak_value[kBins], loss = 0.0f;
  for (uint32_t b = 0; b < kBins; ++b) {
    s->energies[b] = gain * gain * Sum(M[b], T);
    loss += s->energies[b];
    peak_value[b] = *std::max_element(M[b], M[b] + T);
  }
  *echo_loss_out = s->weight * loss;

  int32_t delay = 0;
  float best = 0.0f;
  // Each filter is divided by its own peak so that a loud bin has no more say than a quiet one;
  // emptied bins add nothing. The strict comparison keeps the earliest of equal sums, and delay
  // stays 0 if all filters are empty.
  for (uint32_t k = 0; k < T; ++k) {
    float h = 0.0f;
    for (uint32_t b = 0; b < kBins; ++b)
      if (peak_value[b] > 0.0f) h += M[b][k] / peak_value[b];
    h *= s->weight;
    if (h > best) best = h, delay = static_cast<int32_t>(k);
  }
  *delay_out = delay;
}
