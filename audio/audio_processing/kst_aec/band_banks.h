// Band filter banks of the suppression stage: 24 Bark bands with two-sided linear weights
// (coherence smoothing and the suppressor), and 7 triangular Mel bands (comfort noise).
#pragma once

#include <cstdint>
#include <vector>

namespace KST::AudioDsp {

class BarkFilterBank {
 public:
  void Init(int bands, int bins, int sample_rate);
  // band[b] = scaling[b] x sum of weight x value over the band's bins.
  void ToBands(const float* bins, float* bands) const;
  // value[i] = band[left] x left weight + band[right] x right weight.
  void ToBins(const float* bands, float* bins) const;
  int bands() const { return bands_; }
  int bins() const { return static_cast<int>(left_.size()); }

 private:
  int bands_ = 0;
  std::vector<int> left_, right_;
  std::vector<float> left_weight_, right_weight_, scaling_;
};

struct ScaleBand {
  int start = 0, peak = 0, end = 0;
  std::vector<float> weights;  // start .. end
};

class ScaleBandBank {
 public:
  void Init(int bands, int bins, int sample_rate);
  void ToBands(const float* bins, float* bands) const;
  // Clears bins and adds band value x weight into every bin of each band.
  void ToBins(const float* bands, float* bins) const;
  const std::vector<ScaleBand>& bands() const { return bands_; }

 private:
  int bins_ = 0;
  std::vector<ScaleBand> bands_;
};

}  // namespace KST::AudioDsp
