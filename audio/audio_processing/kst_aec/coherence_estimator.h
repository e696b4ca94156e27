// Smoothed magnitude-squared coherence of two packed spectra, per bin, with the post-smoothing
// the NLP reads.
#pragma once

#include <vector>

#include "audio/audio_processing/kst_aec/band_banks.h"

namespace KST::AudioDsp {

class CoherenceEstimator {
 public:
  void Init(int bins, int transform_length, int sample_rate);
  // a and b are packed spectra; floor bounds |a|^2 from below.
  void Update(const float* a, const float* b, float floor);
  // Smooths the coherence into output(): across bins in psycho mode, across Bark bands
  // (with a per-bin compensation that keeps a flat 1 at 1) otherwise.
  void Smooth(bool psycho);

  const std::vector<float>& coherence() const { return coherence_; }
  const std::vector<float>& output() const { return output_; }
  const std::vector<float>& compensation() const { return compensation_; }
  // Exposed for tests: the smoothing of an arbitrary coherence.
  void SmoothInto(const std::vector<float>& coherence, bool psycho, std::vector<float>& out) const;

 private:
  void BandSmooth(const std::vector<float>& coherence, std::vector<float>& out) const;

  int bins_ = 0;
  int transform_length_ = 0;
  int sample_rate_ = 0;
  std::vector<float> s_aa_, s_bb_, s_ab_, coherence_, output_, scratch_a_, scratch_b_;
  float lambda_ = 0.85f;
  float post_weight_ = 0.3f;
  BarkFilterBank bark_;
  std::vector<float> compensation_;
};

}  // namespace KST::AudioDsp
