/*
 * Holds one gain per band, expands it to one gain per bin and multiplies spectra by the result.
 * The expansion happens when gains are set, so apply only reads the stored bin gains and may run
 * repeatedly between updates.
 */
#include "voice/engine/vsv_seq.h"

#include <algorithm>

#include "voice/engine/result.h"

namespace {

size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

int vsv_seq_create(void* memory, size_t* size_out, const vsv_seq_config* config) {
  const size_t head = Align4(sizeof(vsv_seq_state));
  const size_t bands = Align4(config->num_bands * sizeof(float));
  if (size_out) *size_out = head + bands + Align4(config->num_bins * sizeof(float));
  if (!memory) return CDSP_OK;
  auto* s = static_cast<vsv_seq_state*>(memory);
  auto* at = static_cast<uint8_t*>(memory) + head;
  s->num_bands = config->num_bands;
  s->num_bins = config->num_bins;
  s->layout = config->layout;
  s->band_gains = reinterpret_cast<float*>(at);
  s->bin_gains = reinterpret_cast<float*>(at + bands);
  std::fill(s->band_gains, s->band_gains + s->num_bands, 1.0f);
  // Expanding the unit gains here gives apply valid bin gains even before the first set call.
  band_gains_to_bins(s->layout, s->bin_gains, s->band_gains);
  return CDSP_OK;
}

void vsv_seq_set_gains(vsv_seq_state* s, const float* gains) {
  if (!s || !gains) return;
  std::copy(gains, gains + s->num_bands, s->band_gains);
  band_gains_to_bins(s->layout, s->bin_gains, s->band_gains);
}

void vsv_seq_apply(const vsv_seq_state* s, float* spectrum) {
  for (uint32_t k = 0; k < s->num_bins; ++k) {
    // Real and imaginary parts share one real gain, so a positive gain leaves the phase unchanged.
    spectrum[2 * k] *= s->bin_gains[k];
    spectrum[2 * k + 1] *= s->bin_gains[k];
  }
}
