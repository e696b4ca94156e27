/*
 * Turns each block's spectrum and band powers into 39 scaled features and four yes/no flags.
 * Creation picks a fixed row by exact match of layout, rate, block, bands and variant, then places
 * the state, the onset detector and the harmonicity detector in one caller-supplied block of
 * memory. Each processing call runs both detectors, fills the first 13 features, feeds those to
 * the running statistics for the other 26, and only then scales and scores them. The statistics
 * and both detectors carry over from block to block, so blocks must arrive in order.
 */
#include "voice/engine/vsv_ml.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "voice/engine/result.h"

namespace {

// The groups start at band 2 and cover bands 2 to 47 (46 bands). With 40 bands the last group
// shrinks to 2, so that they end at band 39.
constexpr int32_t kGroups[6] = {3, 8, 8, 9, 8, 10};
constexpr int32_t kGroups40[6] = {3, 8, 8, 9, 8, 2};
constexpr float kStatsWeight = 0.064493f;

// Scale tables: 0 layout 1 at 16000 Hz, 1 layout 1 at 32000 Hz, 2 and 3 layout 2 at 16000 and
// 32000 Hz, 4 layout 3 at 8000 and 16000 Hz, 5 layout 3 at 32000 and 48000 Hz.
constexpr VsvMlRow Row(int32_t layout, int32_t rate, int32_t block, int32_t bands, int32_t variant,
                       int scales, int32_t set) {
  return {layout,
          rate,
          block,
          bands,
          variant,
          1.0f / static_cast<float>(bands),
          2,
          5,
          37,
          bands == 40 ? kGroups40 : kGroups,
          kVsvMlFeatureScales[scales],
          kStatsWeight,
          10.0f,
          set};
}

const VsvMlRow kRows[16] = {
    Row(1, 16000, 320, 48, 0, 0, 0), Row(1, 16000, 320, 48, 2, 0, 2), Row(1, 16000, 320, 48, 3, 0, 0),
    Row(1, 32000, 640, 56, 0, 1, 0), Row(1, 32000, 640, 56, 2, 1, 2), Row(1, 32000, 640, 56, 3, 1, 0),
    Row(2, 16000, 320, 48, 0, 2, 0), Row(2, 16000, 320, 48, 2, 2, 2), Row(2, 16000, 320, 48, 3, 2, 0),
    Row(2, 32000, 640, 56, 0, 3, 0), Row(2, 32000, 640, 56, 2, 3, 2), Row(2, 32000, 640, 56, 3, 3, 0),
    Row(3, 8000, 160, 40, 1, 4, 1),  Row(3, 16000, 320, 48, 1, 4, 1), Row(3, 32000, 640, 56, 1, 5, 1),
    Row(3, 48000, 960, 61, 1, 5, 1),
};

// Rounds up to a multiple of 16, e.g. 33 to 48, so that each part keeps a 16-byte offset from the
// start of the block.
size_t Align16(size_t n) {
  return (n + 15) & ~size_t{15};
}

const VsvMlRow* FindRow(const VsvMlConfig* c) {
  for (const VsvMlRow& r : kRows)
    if (r.layout == c->layout && r.rate == c->rate && r.block == c->block && r.bands == c->bands &&
        r.variant == c->variant)
      return &r;
  return nullptr;
}

VsvOnsetConfig DoziConfig(const VsvMlConfig* c) {
  return {c->block_ms, c->rate / 2, c->block, c->bands, c->band_peak};
}

VsvHarConfig HarConfig(const VsvMlConfig* c) {
  return {c->band_freq, c->block};
}

}  // namespace

int vsv_ml_create(void* memory, size_t* size_out, const VsvMlConfig* config) {
  const VsvMlRow* row = FindRow(config);
  if (!row || !config->band_peak || !config->band_freq) return CDSP_ERR_UNSUPPORTED;
  const VsvOnsetConfig dozi_config = DoziConfig(config);
  const VsvHarConfig har_config = HarConfig(config);
  size_t dozi_size = 0, har_size = 0;
  const int dozi_result = vsv_onset_layout(nullptr, &dozi_size, &dozi_config);
  if (dozi_result != CDSP_OK) return dozi_result;
  vsv_har_layout(nullptr, &har_size, &har_config);
  const size_t head = Align16(sizeof(VsvMl));
  // Layout: state, onset detector, harmonicity detector. The sizing pass and the building pass
  // share these offsets, so both need the same config.
  const size_t har_at = head + Align16(dozi_size);
  if (size_out) *size_out = har_at + Align16(har_size);
  if (!memory) return CDSP_OK;
  auto* s = static_cast<VsvMl*>(memory);
  std::memset(s, 0, sizeof(*s));
  s->row = row;
  s->bands = config->bands;
  uint8_t* base = static_cast<uint8_t*>(memory);
  vsv_onset_layout(base + head, nullptr, &dozi_config);
  s->dozi = reinterpret_cast<VsvOnset*>(base + head);
  vsv_har_layout(base + har_at, nullptr, &har_config);
  s->har = reinterpret_cast<VsvHar*>(base + har_at);
  const float zero = 0.0f, tiny = 1e-10f;
  feature_trackers_init(&s->stats, kVsvMlTracked, s->mean, s->var, s->weight, &zero, &zero, &tiny, 1.0f, 0);
  return CDSP_OK;
}

void vsv_ml_process(cdsp_scratch* scratch, VsvMl* s, const float* spectrum, const float* band_power,
                    const float* noise_power, const float* echo_estimate) {
  const VsvMlRow* row = s->row;
  const int32_t bands = s->bands;
  float* f = s->features;
  double total = 0, above = 0, echo = 0;
  for (int32_t i = 0; i < bands; ++i) {
    const float p = band_power[i];
    const float e = echo_estimate ? row->echo_factor * echo_estimate[i] : 0.0f;
    // Share of the band's power left after twice the noise and the weighted echo: power 10 over
    // noise 2 without echo gives (10 - 4) / 10 = 0.6. The small constant keeps a band of zero
    // power from dividing by zero.
    above += std::max(p - 2.0f * noise_power[i] - e, 0.0f) / (p + 5e-7f);
    total += p;
    if (echo_estimate) echo += echo_estimate[i];
  }
  f[0] = static_cast<float>(above) * row->inv_bands;
  vsv_har_process(s->har, spectrum);
  f[1] = s->har->salience;
  vsv_onset_process(s->dozi, band_power);
  f[2] = s->dozi->onset;
  // The added term keeps the division finite when all bands are zero.
  const float share = 1.0f / static_cast<float>(total + bands * 1e-10);
  int32_t band = row->group_first;
  for (int g = 0; g < 6; ++g) {
    double sum = 0;
    for (int32_t j = 0; j < row->group_sizes[g] && band < bands; ++j) sum += band_power[band++];
    f[3 + g] = static_cast<float>(sum) * share;
  }
  double loud = 0;
  for (int32_t i = row->loud_first; i <= row->loud_last && i < bands; ++i) loud += band_power[i];
  // Maps a power sum of 1 to 1.0 and silence to 0.2 * -10 + 1 = -1.0.
  f[9] = 0.2f * std::log10(static_cast<float>(loud) + 1e-10f) + 1.0f;
  f[10] = f[11] = 0.0f;
  f[12] = echo_estimate ? static_cast<float>(echo / (total + 1e-10)) : 0.0f;

  // Running statistics of the first 13 with the fixed weight; temporaries from the arena.
  cdsp_scratch_frame frame(scratch);
  float stack[kVsvMlTracked];
  // Without an arena, or when it returns null, the stack array takes over, so the statistics are
  // updated either way.
  float* weights = scratch ? static_cast<float*>(cdsp_scratch_alloc(scratch, sizeof(stack))) : nullptr;
  if (!weights) weights = stack;
  std::fill(weights, weights + kVsvMlTracked, row->stats_weight);
  feature_trackers_update(&s->stats, f, nullptr, weights);
  for (uint32_t i = 0; i < kVsvMlTracked; ++i) {
    f[13 + i] = s->mean[i];
    // The clamp keeps a variance slightly below zero from becoming NaN under the root.
    f[26 + i] = std::sqrt(std::max(s->var[i], 0.0f));
  }
  // Scaling comes after the statistics update: the trackers work on unscaled values, and scaling
  // earlier would apply the first 13 factors to the means and spreads as well.
  for (uint32_t i = 0; i < kVsvMlFeatures; ++i) f[i] *= row->scales[i];

  const VsvMlModelSet& set = kVsvMlModelSets[row->model_set];
  float score[3];
  int pass[3];
  for (int m = 0; m < 3; ++m) {
    const VsvMlModel& model = set.model[m];
    const GatedScorer scorer{kVsvMlTerms,  1,          model.feature, model.centre, model.scale,
                             model.weight, &model.gate};
    gated_score(&scorer, f, &score[m], &pass[m]);
  }
  // Flags A and B share model 0 and its gate and differ only in their threshold. A closed gate
  // clears the flag whatever the score.
  s->flag_a = pass[0] && score[0] > set.threshold0[0];
  s->flag_b = pass[0] && score[0] > set.threshold0[1];
  s->flag_c = pass[1] && score[1] > set.threshold1;
  s->flag_d = pass[2] && score[2] > set.threshold2;
}
