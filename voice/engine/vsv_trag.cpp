/*
 * Keeps slow averages of several capture measurements and adds them into one score, whose sign
 * gives one bit of the result while the current gain gives the other. Voice and non-voice blocks
 * are summed separately, and a segment enters its average only when the other kind begins. All
 * state sits in one flat struct that must be created before the first block and then updated once
 * per block.
 */
#include "voice/engine/vsv_trag.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "voice/engine/result.h"

namespace {

float Mean(const float* x, uint32_t from, uint32_t to) {
  float sum = 0;
  for (uint32_t i = from; i <= to; ++i) sum += x[i];
  return sum / static_cast<float>(to - from + 1);
}

}  // namespace

int vsv_trag_create(void* memory, size_t* size_out, const vsv_trag_config* config) {
  if (size_out) *size_out = sizeof(vsv_trag_state);
  if (!memory) return CDSP_OK;
  auto* s = static_cast<vsv_trag_state*>(memory);
  std::memset(s, 0, sizeof(*s));
  const double r = config->block_rate;
  s->avg_rate = static_cast<float>(1 - std::exp(-1.0 / 15));
  s->flag_rate = static_cast<float>(1 - std::exp(-0.025));
  s->tilt_rate = static_cast<float>(1 - std::exp(-1.0 / (20 * r)));
  s->warmup = static_cast<uint32_t>(std::lround(30 * r));
  s->flag_target = static_cast<float>(std::lround(0.5 * r));
  // The lower bound of 1 keeps the later division valid at very low block rates.
  s->flag_scale = std::max(1.0f, static_cast<float>(std::lround(0.6 * r)));
  // Both limits move inwards by a factor of 1.259, so the limit bit is set shortly before the gain
  // reaches the configured value.
  s->gain_high = static_cast<float>(config->gain_high_limit / std::pow(10.0, 0.1));
  s->gain_low = static_cast<float>(config->gain_low_limit * std::pow(10.0, 0.1));
  s->snr_mean = 45.0f;
  s->flag_deficit = -1.0f;
  s->tilt = 10.0f;
  s->probability = 1.0f;
  return CDSP_OK;
}

int32_t vsv_trag_process(vsv_trag_state* s, int32_t voice, float snr_db, float nuisance_value, int32_t flag,
                         const float* floor_db, uint32_t floor_bands, float probability, float agc_gain) {
  if (voice) {
    // The first voice block closes the preceding non-voice segment. Each segment counts once with
    // its mean, whatever its length.
    if (s->other_count) {
      s->nuisance_mean = s->avg_rate * (s->other_sum / s->other_count) + (1 - s->avg_rate) * s->nuisance_mean;
      s->other_sum = 0, s->other_count = 0;
    }
    s->voice_sum += snr_db, ++s->voice_count;
  } else {
    if (s->voice_count) {
      s->snr_mean = s->avg_rate * (s->voice_sum / s->voice_count) + (1 - s->avg_rate) * s->snr_mean;
      s->voice_sum = 0, s->voice_count = 0;
    }
    s->other_sum += nuisance_value, ++s->other_count;
  }
  if (flag) {
    ++s->flag_run;
  } else if (s->flag_run) {
    // Evaluated when a run of flagged blocks ends. At 100 blocks per second the target is 50 and
    // the scale 60, so a run of 20 contributes (50 - 20) / 60 = 0.5.
    s->flag_deficit = s->flag_rate * (s->flag_target - static_cast<float>(s->flag_run)) / s->flag_scale +
                      (1 - s->flag_rate) * s->flag_deficit;
    s->flag_run = 0;
  }
  // The top of the floor is read only as far as the layout has bands.
  if (floor_bands > 31) {
    const uint32_t top = std::min<uint32_t>(35, floor_bands - 1);
    s->tilt = s->tilt_rate * (Mean(floor_db, 3, 14) - Mean(floor_db, 31, top)) + (1 - s->tilt_rate) * s->tilt;
  }
  s->probability = (1 - s->tilt_rate) * s->probability + s->tilt_rate * probability;
  // The SNR term can lower the score by at most 0.35 and each of the last three can raise it by at
  // most 0.2. The start values give 0 - 0.35 + 0 + 0.133 + 0 = -0.217, so the score begins on the
  // good side.
  s->score = s->nuisance_mean - std::min(0.03f * s->snr_mean - 0.3f, 0.35f) +
             std::clamp(s->flag_deficit, 0.0f, 0.2f) + std::clamp((s->tilt - 6) / 30, 0.0f, 0.2f) +
             std::clamp(0.9f - s->probability, 0.0f, 0.2f);
  // The averages are already updated at this point, so they settle while the result is still held
  // at 0.
  if (s->blocks < s->warmup) {
    ++s->blocks;
    return 0;
  }
  const int32_t at_limit = agc_gain >= s->gain_high || agc_gain <= s->gain_low;
  return at_limit | (s->score > 0 ? 2 : 0);
}
