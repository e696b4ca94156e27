/*
 * Limits planar audio in place, one engine block at a time. The loudest emphasised channel drives
 * a smoothed power and an envelope, from which one gain curve is made for all channels; each
 * channel then adds its own recovery gain and the soft clipper. Detector, gain and filter state
 * carry over between calls, so blocks must arrive in order. Reset sets the threshold and clears
 * that state but leaves the input gain as it was.
 */
#include "voice/engine/limiter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "voice/engine/block_filters.h"
#include "voice/engine/result.h"
#include "voice/engine/vector_kernels.h"
#include "voice/engine/two_pass.h"

namespace {

// The slopes apply per sample, so they shrink as the rate grows: the fall slope is 2.5 at 8000 Hz
// and 1.25 at 16000 Hz.
struct RateRow {
  uint32_t rate;
  float pole, attack, decay, fall_slope, rise_slope;
  float emphasis[3];  // sums to 1: unity gain at DC
};

constexpr RateRow kRows[] = {
    {8000, 0.9989929f, 0.959198f, 0.959198f, 2.5f, 0.0125122f, {1.6726074f, -1.1293945f, 0.4567871f}},
    {16000, 0.9995117f, 0.9793701f, 0.9793701f, 1.25f, 0.0062561f, {1.8182068f, -1.4940491f, 0.6758728f}},
    {32000, 0.9997559f, 0.989624f, 0.989624f, 0.625f, 0.0031128f, {1.9024048f, -1.7245178f, 0.822113f}},
    {48000, 0.9998474f, 0.9930725f, 0.9930725f, 0.4166565f, 0.0020752f, {1.9323425f, -1.8099365f, 0.8775635f}},
};

const RateRow* FindRow(uint32_t rate) {
  for (const RateRow& r : kRows)
    if (r.rate == rate) return &r;
  return nullptr;
}

// Shared by the size and the placement of the arrays, which must agree.
size_t HeaderBytes() { return (sizeof(limiter) + 7) & ~size_t{7}; }

float SoftClip(float v) {
  const float a = std::fabs(v);
  if (a <= 0.5f) return v;
  // A parabola that meets the straight part at 0.5 with the same slope and flattens out at 1 from
  // 1.5 upwards; an input of 1.0 gives 1 - 0.125 = 0.875.
  const float m = a >= 1.5f ? 1.0f : 1.0f - (a - 1.5f) * (a - 1.5f) / 2.0f;
  return std::copysign(m, v);
}

}  // namespace

int limiter_init(void* memory, size_t* size_out, const limiter_config* config) {
  const RateRow* row = FindRow(config->rate);
  if (!row) return CDSP_ERR_UNSUPPORTED;
  // Three floats per channel: one recovery gain and two of filter history.
  const size_t total = HeaderBytes() + static_cast<size_t>(config->channels) * 3 * sizeof(float);
  if (size_out) *size_out = total;
  if (!memory) return CDSP_OK;
  auto* lim = static_cast<limiter*>(memory);
  std::memset(lim, 0, sizeof(*lim));
  lim->enabled = 1;
  lim->block = config->block;
  lim->channels = config->channels;
  lim->rate = config->rate;
  const float c = row->pole;
  lim->one_minus_c = 1.0f - c;
  lim->c = c;
  lim->c1_c = c * (1.0f - c);
  lim->c2 = c * c;
  lim->c2_1c = c * c * (1.0f - c);
  lim->c3 = c * c * c;
  lim->c3_1c = c * c * c * (1.0f - c);
  lim->c4 = c * c * c * c;
  lim->attack = row->attack;
  lim->decay = row->decay;
  lim->fall_slope = row->fall_slope;
  lim->rise_slope = row->rise_slope;
  lim->one_minus_attack = 1.0f - row->attack;
  lim->in_gain = 1.0f;
  std::memcpy(lim->emphasis, row->emphasis, sizeof(lim->emphasis));
  lim->channel_gain = reinterpret_cast<float*>(static_cast<uint8_t*>(memory) + HeaderBytes());
  lim->history = lim->channel_gain + config->channels;
  // Must come last, as it writes through the array pointers and loops over the channels set above.
  limiter_reset(lim, -6.0f);
  return CDSP_OK;
}

int limiter_create(limiter** out, const limiter_config* config) {
  return two_pass_create(out, &limiter_init, config);
}

void limiter_destroy(limiter** handle) { two_pass_destroy(handle); }

void limiter_reset(limiter* lim, float threshold_db) {
  // The threshold is a power, hence the division by 10: -6 dB gives about 0.251. Its inverse 3.98
  // is stored as 0.995 x 2^2.
  lim->threshold = std::pow(10.0f, threshold_db / 10.0f);
  const float inverse = 1.0f / lim->threshold;
  // Clamped before the conversion: a profile's threshold may be anything.
  const int s = static_cast<int>(std::clamp(std::ceil(std::log2(inverse)), 0.0f, 126.0f));
  lim->inv_threshold_shift = s;
  lim->inv_threshold_mantissa = inverse / std::ldexp(1.0f, s);
  lim->smooth = lim->threshold;
  lim->envelope = 0.0f;
  // 1 / sqrt(2), the gain for an envelope equal to the threshold; a start at 0 would stay at 0
  // through the Newton steps.
  lim->gain_state = 0.70710677f;
  for (uint32_t ch = 0; ch < lim->channels; ++ch) {
    pair_reset(lim->history + 2 * ch);
    lim->channel_gain[ch] = 1.0f;
  }
}

// Takes effect at the next process call, ahead of the detector, so the threshold applies to the
// signal after this gain.
void limiter_set_input_gain(limiter* lim, float mantissa, int32_t shift) {
  lim->in_gain = mantissa;
  lim->in_shift = std::clamp(shift, -60, 60);
}

float limiter_threshold_db(const limiter* lim) { return 10.0f * std::log10(lim->threshold); }

void limiter_process(limiter* lim, float* samples) {
  // A disabled limiter skips the input gain as well.
  if (!lim->enabled) return;
  const uint32_t total = lim->channels * lim->block;
  vec_scale_n(samples, total, lim->in_gain);
  vec_scale_pow2(samples, lim->in_shift, total);
  const float inv_threshold = lim->inv_threshold_mantissa * std::ldexp(1.0f, lim->inv_threshold_shift);
  float p[kEngineBlock], s[kEngineBlock], g[kEngineBlock], emphasised[kEngineBlock];
  // The block must be a multiple of kEngineBlock; a shorter tail would get the input gain but no
  // limiting.
  for (uint32_t at = 0; at + kEngineBlock <= lim->block; at += kEngineBlock) {
    // Detector: the largest emphasised square over the channels.
    std::fill(p, p + kEngineBlock, 0.0f);
    for (uint32_t ch = 0; ch < lim->channels; ++ch) {
      // The emphasised copy feeds the detector alone; the samples themselves stay unfiltered.
      iir3_block(emphasised, samples + ch * lim->block + at, lim->emphasis, lim->history + 2 * ch);
      for (uint32_t n = 0; n < kEngineBlock; ++n) p[n] = std::max(p[n], emphasised[n] * emphasised[n]);
    }
    // One-pole smoothing four samples at a time with the expanded terms.
    float prev = lim->smooth;
    // Each line is s = (1-c)p + c x previous s with the earlier results substituted, so the four
    // outputs depend on prev and the inputs, not on one another.
    for (uint32_t n = 0; n < kEngineBlock; n += 4) {
      const float a = lim->one_minus_c * p[n], b = lim->one_minus_c * p[n + 1];
      const float c = lim->one_minus_c * p[n + 2], d = lim->one_minus_c * p[n + 3];
      s[n] = a + lim->c * prev;
      s[n + 1] = b + lim->c1_c * p[n] + lim->c2 * prev;
      s[n + 2] = c + lim->c1_c * p[n + 1] + lim->c2_1c * p[n] + lim->c3 * prev;
      s[n + 3] = d + lim->c1_c * p[n + 2] + lim->c2_1c * p[n + 1] + lim->c3_1c * p[n] + lim->c4 * prev;
      prev = s[n + 3];
    }
    lim->smooth = prev;
    // Envelope and gain, refined by one Newton step towards 1 / sqrt(1 + envelope / threshold).
    float env = lim->envelope, gain = lim->gain_state;
    for (uint32_t n = 0; n < kEngineBlock; ++n) {
      // While the power exceeds the envelope, the envelope moves towards the smoothed power, not
      // the raw peak; otherwise it decays to a floor of 1e-5.
      env = env < p[n] ? s[n] * lim->one_minus_attack + env * lim->attack : std::max(env * lim->decay, 1e-5f);
      const float x = env * inv_threshold;
      const float next = (3.0f - (x + 1.0f) * gain * gain) * gain / 2.0f;
      // A sudden peak can overshoot: x = 3 with gain 1 gives -0.5, so the gain is halved to 0.5
      // instead, which is already 1 / sqrt(4).
      gain = next > 0.0f ? next : gain / 2.0f;
      g[n] = gain;
    }
    lim->envelope = env;
    lim->gain_state = gain;
    // Apply with each channel's recovery gain, then the soft clipper.
    for (uint32_t ch = 0; ch < lim->channels; ++ch) {
      float* x = samples + ch * lim->block + at;
      float e = lim->channel_gain[ch];
      for (uint32_t n = 0; n < kEngineBlock; ++n) {
        const float y = g[n] * x[n];
        const float v = y * e;
        // The floor of 1 lets quiet samples pull the recovery gain back towards 1 but not past it.
        float i = std::max(std::fabs(y), 1.0f) * e;
        // The fall is steep and the rise slow. At 8000 Hz with e = 1, y = 1.2 gives i = 1 - 0.2 x
        // 2.5 = 0.5 and halves e; a quiet sample next lifts it to about 0.503.
        i = 1.0f - (i - 1.0f) * (i > 1.0f ? lim->fall_slope : lim->rise_slope);
        // The gain drops by at most half per sample and not below 0.01, from where multiplication
        // can still raise it.
        e = std::max(std::max(i, 0.5f) * e, 0.01f);
        // Uses v from before the update of e, so the clipper catches the peak that the recovery
        // gain has yet to answer.
        x[n] = SoftClip(v);
      }
      lim->channel_gain[ch] = e;
    }
  }
  lim->smooth = flush_tiny(lim->smooth);
  lim->envelope = flush_tiny(lim->envelope);
  lim->gain_state = flush_tiny(lim->gain_state);
  // Just the previous output is flushed: it feeds back and can decay towards zero, while the
  // previous input is replaced by new samples.
  for (uint32_t ch = 0; ch < lim->channels; ++ch) lim->history[2 * ch + 1] = flush_tiny(lim->history[2 * ch + 1]);
}
