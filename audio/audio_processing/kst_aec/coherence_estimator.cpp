/*
 * Measures how linearly related two spectra are in each bin, from powers and a cross spectrum
 * smoothed over blocks. Init sizes the state and calibrates the Bark smoothing; then, per block,
 * Update refreshes the coherence and Smooth derives the output from it.
 */
#include "audio/audio_processing/kst_aec/coherence_estimator.h"

#include <algorithm>

namespace KST::AudioDsp {

namespace {

constexpr int kBarkBands = 24;
constexpr float kBandGain = 0.332071f;

// Bin k of a packed spectrum as (real, imaginary).
void Bin(const float* s, int k, int bins, float& re, float& im) {
  // Bins 0 and bins - 1 are purely real and take one slot each. With 5 bins the 8 slots are bin 0,
  // three real/imaginary pairs, then bin 4 in slot 7.
  if (k == 0) {
    re = s[0];
    im = 0.0f;
  } else if (k == bins - 1) {
    re = s[2 * (bins - 1) - 1];
    im = 0.0f;
  } else {
    re = s[2 * k - 1];
    im = s[2 * k];
  }
}

}  // namespace

void CoherenceEstimator::Init(int bins, int transform_length, int sample_rate) {
  bins_ = bins;
  transform_length_ = transform_length;
  sample_rate_ = sample_rate;
  s_aa_.assign(bins, 0.0f);
  s_bb_.assign(bins, 0.0f);
  s_ab_.assign(transform_length, 0.0f);
  coherence_.assign(bins, 0.0f);
  output_.assign(bins, 0.0f);
  scratch_a_.assign(bins, 0.0f);
  scratch_b_.assign(bins, 0.0f);
  bark_.Init(kBarkBands, bins, sample_rate);
  compensation_.assign(bins, 1.0f);
  std::vector<float> ones(bins, 1.0f), smoothed(bins);
  // Needs bark_ ready. Measuring what the smoothing makes of a flat 1 gives the factor that
  // SmoothInto uses to bring it back to 1.
  BandSmooth(ones, smoothed);
  for (int k = 0; k < bins; ++k) compensation_[k] = smoothed[k] > 0.0f ? 1.0f / (kBandGain * smoothed[k]) : 0.0f;
}

void CoherenceEstimator::Update(const float* a, const float* b, float floor) {
  const float w = 1.0f - lambda_;
  for (int k = 0; k < bins_; ++k) {
    float ar, ai, br, bi;
    Bin(a, k, bins_, ar, ai);
    Bin(b, k, bins_, br, bi);
    // The floor keeps a near-silent a from showing high coherence on tiny values.
    s_aa_[k] = w * std::max(ar * ar + ai * ai, floor) + lambda_ * s_aa_[k];
    s_bb_[k] = w * (br * br + bi * bi) + lambda_ * s_bb_[k];
    // S_ab is kept packed: real part at the bin's real slot, imaginary at its imaginary slot.
    const float cr = ar * br + ai * bi;
    const float ci = ai * br - ar * bi;
    float re, im;
    if (k == 0) {
      s_ab_[0] = w * cr + lambda_ * s_ab_[0];
      re = s_ab_[0];
      im = 0.0f;
    } else if (k == bins_ - 1) {
      float& slot = s_ab_[transform_length_ - 1];
      slot = w * cr + lambda_ * slot;
      re = slot;
      im = 0.0f;
    } else {
      s_ab_[2 * k - 1] = w * cr + lambda_ * s_ab_[2 * k - 1];
      s_ab_[2 * k] = w * ci + lambda_ * s_ab_[2 * k];
      re = s_ab_[2 * k - 1];
      im = s_ab_[2 * k];
    }
    // The averaging over blocks carries the information: the first block after Init, with a above
    // the floor, gives about 1 whatever the inputs.
    coherence_[k] = (re * re + im * im) / (s_aa_[k] * s_bb_[k] + 1e-12f);
  }
}

void CoherenceEstimator::BandSmooth(const std::vector<float>& coherence, std::vector<float>& out) const {
  float bands[kBarkBands];
  bark_.ToBands(coherence.data(), bands);
  // Both passes run in place, so spreading accumulates: a lone 1 in band 5 puts 0.50119 in band 6
  // and about 0.251 in band 7 before the downward pass.
  for (int b = 1; b < kBarkBands; ++b) bands[b] += 0.50119f * bands[b - 1];
  for (int b = kBarkBands - 2; b >= 0; --b) bands[b] += 0.34145f * bands[b + 1];
  bark_.ToBins(bands, out.data());
}

void CoherenceEstimator::SmoothInto(const std::vector<float>& coherence, bool psycho, std::vector<float>& out) const {
  const int last = bins_ - 1;
  if (psycho) {
    const float a = post_weight_;
    // The edge has no neighbour, so it stands in for one scaled by a: with a = 0.3 the result is
    // 0.79 of the input. The second pass runs downwards so that smoothing reaches both sides.
    out[0] = (1.0f - a) * coherence[0] + a * a * coherence[0];
    for (int k = 1; k <= last; ++k) out[k] = (1.0f - a) * coherence[k] + a * std::min(out[k - 1], 1.0f);
    out[last] = (1.0f - a) * out[last] + a * a * out[last];
    for (int k = last - 1; k >= 0; --k) out[k] = (1.0f - a) * out[k] + a * std::min(out[k + 1], 1.0f);
    return;
  }
  BandSmooth(coherence, out);
  for (int k = 0; k <= last; ++k) out[k] = std::clamp(out[k] * kBandGain * compensation_[k], 0.0f, 1.0f);
}

void CoherenceEstimator::Smooth(bool psycho) { SmoothInto(coherence_, psycho, output_); }

}  // namespace KST::AudioDsp
