// The capture side's voice decision on a signal, as the capture chain runs it: analysis into
// bins, band powers, the noise estimate, the sound classifier and the nuisance detector
// (layout 1 at 32000 Hz, 20 ms blocks, variant 0, nuisance mode 1).
#pragma once

#include <cmath>
#include <vector>

#include "voice/engine/band_layout.h"
#include "voice/engine/scratch.h"
#include "voice/engine/tests/SyntheticSignals.h"
#include "voice/engine/two_pass.h"
#include "voice/engine/vsv_ml.h"
#include "voice/engine/vsv_ne.h"
#include "voice/engine/vsv_nu.h"

struct BlockDecision {
  int a, b, c, d;
  float gain;   // nuisance detector's gain
  float level;  // nuisance level
  float features[kVsvMlFeatures];
};

class ClassifierPipeline {
 public:
  static constexpr uint32_t kRate = 32000, kN = 640, kBands = 56;

  ClassifierPipeline() : analyser_(kN), power_(kBands), db_(kBands), noise_(kBands) {
    const int32_t key[4] = {1, kRate, kN, kBands};
    const vsv_ne_config ne{1, 50.0f, kBands};
    const uint32_t bytes = 8192;
    ok_ = vsv_format_table_create(&layout_, nullptr, key) == 0 &&
          two_pass_create(&ne_, &vsv_ne_create, &ne) == 0;
    const VsvMlConfig ml{1,
                         20,
                         kRate,
                         kN,
                         kBands,
                         0,
                         ok_ ? layout_.row->band_peak : nullptr,
                         ok_ ? layout_.row->band_freq : nullptr};
    const VsvNuConfig nu{1, 20, 1000};
    ok_ = ok_ && two_pass_create(&ml_, &vsv_ml_create, &ml) == 0 &&
          two_pass_create(&nu_, &vsv_nu_create, &nu) == 0 && cdsp_scratch_create(&scratch_, &bytes) == 0;
  }
  ~ClassifierPipeline() {
    two_pass_destroy(&ne_);
    two_pass_destroy(&ml_);
    two_pass_destroy(&nu_);
    cdsp_scratch_destroy(&scratch_);
  }

  BlockDecision Block(const float* samples) {
    Analyse(samples);
    return Decide();
  }

  // The capture chain's part before the decision: spectrum, band powers, noise estimate.
  void Analyse(const float* samples) {
    spectrum_ = &analyser_.Process(samples);
    band_power_from_bins(power_.data(), &layout_, spectrum_->data());
    for (uint32_t i = 0; i < kBands; ++i) {
      power_[i] = std::max(power_[i], 1e-10f);
      db_[i] = 10.0f * std::log10(power_[i]);
    }
    vsv_ne_process(ne_, scratch_, power_.data(), db_.data(), nullptr, nu_->active ? 1.0f : 0.0f);
    for (uint32_t i = 0; i < kBands; ++i) noise_[i] = std::pow(10.0f, 0.1f * ne_->stats.mean[i]);
  }

  // The classifier and the nuisance detector on the last analysed block.
  BlockDecision Decide() {
    vsv_ml_process(scratch_, ml_, spectrum_->data(), power_.data(), noise_.data(), nullptr);
    vsv_nu_process(nu_, ml_->flag_a, ml_->flag_b, ml_->flag_c, 0);
    BlockDecision d{ml_->flag_a, ml_->flag_b, ml_->flag_c, ml_->flag_d, nu_->gain, nu_->level, {}};
    std::copy(ml_->features, ml_->features + kVsvMlFeatures, d.features);
    return d;
  }

  std::vector<BlockDecision> Run(const std::vector<float>& x) {
    std::vector<BlockDecision> out;
    for (size_t at = 0; at + kN <= x.size(); at += kN) out.push_back(Block(x.data() + at));
    return out;
  }

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  VsvFormatTable layout_{};
  signals::Analyser analyser_;
  vsv_ne_state* ne_ = nullptr;
  VsvMl* ml_ = nullptr;
  VsvNu* nu_ = nullptr;
  cdsp_scratch* scratch_ = nullptr;
  const std::vector<float>* spectrum_ = nullptr;
  std::vector<float> power_, db_, noise_;
};
