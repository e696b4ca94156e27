/*
 * Limits peaks chunk by chunk, in place, with one gain shared by all channels. Layout places the
 * state, the delay lines and their buffers in one memory block, and reset brings the running state
 * to its start. For each chunk, process first derives the new gain from the incoming peak, then
 * swaps each channel's chunk with the one stored in its delay line and fades that from the old
 * gain to the new. Reset also returns the ceiling and the output gain to 1, so a caller has to set
 * them again afterwards.
 */
#include "voice/engine/vmod_limiter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "voice/engine/result.h"
#include "voice/engine/two_pass.h"

// One-pole smoothers per 32-sample chunk: k = 2^(-32 / (rate * half-life)).
struct VmodLimiterRate {
  uint32_t rate;
  float k1;  // 40 ms: correction while limiting
  float k2;  // 160 ms: correction recovery
  float k3;  // 5 ms: gain release
};

namespace {

// The columns are rate, k1, k2 and k3. For 8000 Hz and 40 ms the exponent is 32 / (8000 * 0.04) =
// 0.1, and 2^-0.1 = 0.933033.
constexpr VmodLimiterRate kRates[] = {
    {8000, 0.933033f, 0.9828206f, 0.5743492f},    {11025, 0.9509475f, 0.9875046f, 0.6687325f},
    {12000, 0.9548416f, 0.988514f, 0.6909564f},   {16000, 0.9659363f, 0.9913731f, 0.7578583f},
    {22050, 0.9751654f, 0.9937327f, 0.8177606f},  {24000, 0.97716f, 0.9942404f, 0.8312379f},
    {32000, 0.9828206f, 0.9956772f, 0.8705506f},  {44100, 0.9875046f, 0.9968614f, 0.9043012f},
    {48000, 0.988514f, 0.997116f, 0.9117225f},
};

// w[i] = sin^2(pi (i + 0.5) / 64); w[i] + w[31 - i] = 1.
const std::array<float, 32>& FadeWindow() {
  // Built on the first call and shared by all limiters from then on.
  static const std::array<float, 32> window = [] {
    std::array<float, 32> w{};
    for (int i = 0; i < 32; ++i) {
      const double s = std::sin(std::numbers::pi * (i + 0.5) / 64.0);
      w[i] = static_cast<float>(s * s);
    }
    return w;
  }();
  return window;
}

bool Near(float a, float b) { return std::fabs(a - b) < 1e-5f; }

size_t HeaderBytes() { return (sizeof(VmodLimiter) + 15) & ~size_t{15}; }

}  // namespace

uint32_t vchunk_init(VchunkLine* line, float* buffer) {
  line->pos = 0;
  line->len = 64;
  line->buf = buffer;
  return (kVchunkFloats * sizeof(float) + 15) & ~15u;
}

void vchunk_push(VchunkLine* line, const float* chunk) {
  // pos names the newest chunk and alternates between 0 and 32. A chunk stored at 0 is copied to
  // 64 as well, so 64 samples starting at either position are contiguous.
  line->pos = line->pos + kEngineBlock >= line->len ? 0 : line->pos + kEngineBlock;
  std::memcpy(line->buf + line->pos, chunk, kEngineBlock * sizeof(float));
  if (line->pos == 0) std::memcpy(line->buf + line->len, chunk, kEngineBlock * sizeof(float));
}

// Returns the chunk pushed last, so reading before pushing gives a delay of one chunk.
void vchunk_read(const VchunkLine* line, float* chunk) {
  std::memcpy(chunk, line->buf + line->pos, kEngineBlock * sizeof(float));
}

// Both passes must get the same config, since the offsets follow from it alone. An unknown rate
// returns before size is written. The state holds pointers into its own block, so the block must
// not be moved.
int vmod_limiter_layout(void* memory, size_t* size, const VmodLimiterConfig* config) {
  const VmodLimiterRate* row = nullptr;
  for (const VmodLimiterRate& r : kRates)
    if (r.rate == config->rate) row = &r;
  if (!row) return CDSP_ERR_UNSUPPORTED;
  const size_t lines_at = HeaderBytes();
  // The buffers start on a multiple of 16 bytes, and each takes 96 * 4 = 384 bytes, so every
  // channel's buffer keeps that alignment.
  const size_t buffers_at = (lines_at + config->channels * sizeof(VchunkLine) + 15) & ~size_t{15};
  const size_t total = buffers_at + static_cast<size_t>(config->channels) * kVchunkFloats * sizeof(float);
  if (size) *size = total;
  if (!memory) return CDSP_OK;
  auto* lim = static_cast<VmodLimiter*>(memory);
  std::memset(lim, 0, sizeof(*lim));
  lim->block = config->block;
  lim->channels = lim->laid_out_channels = config->channels;
  lim->rate_row = row;
  lim->lines = reinterpret_cast<VchunkLine*>(static_cast<uint8_t*>(memory) + lines_at);
  auto* buffers = reinterpret_cast<float*>(static_cast<uint8_t*>(memory) + buffers_at);
  for (uint32_t ch = 0; ch < config->channels; ++ch) vchunk_init(&lim->lines[ch], buffers + ch * kVchunkFloats);
  // Reset clears the sample buffers through lines and laid_out_channels, so both must be set by
  // now.
  vmod_limiter_reset(lim);
  return CDSP_OK;
}

int vmod_limiter_create(VmodLimiter** out, const VmodLimiterConfig* config) {
  return two_pass_create(out, &vmod_limiter_layout, config);
}

void vmod_limiter_destroy(VmodLimiter** holder) { two_pass_destroy(holder); }

void vmod_limiter_reset(VmodLimiter* lim) {
  lim->active = 1;
  lim->prev_peak = 0.0f;
  lim->gain_prev = 1.0f;
  lim->ceiling = 1.0f;
  lim->out_gain = 1.0f;
  lim->out_shift = 0;
  lim->hold = 0;
  lim->correction = 1.0f;
  lim->gain_target = 1.0f;
  lim->gain_smooth = 1.0f;
  lim->fade = {0, kEngineBlock};
  // Clears all laid-out lines, including those of channels that vmod_limiter_set_channels has
  // switched off.
  for (uint32_t ch = 0; ch < lim->laid_out_channels; ++ch) {
    lim->lines[ch].pos = 0;
    std::memset(lim->lines[ch].buf, 0, kVchunkFloats * sizeof(float));
  }
}

void vmod_limiter_process(VmodLimiter* lim, float* samples) {
  const VmodLimiterRate& k = *lim->rate_row;
  const std::array<float, 32>& w = FadeWindow();
  alignas(16) float delayed[kEngineBlock];
  // Only whole chunks are processed; samples past the last multiple of 32 stay as they are. block
  // is also the distance between channel planes.
  for (uint32_t t = 0; t + kEngineBlock <= lim->block; t += kEngineBlock) {
    float peak = 0.0f;
    for (uint32_t ch = 0; ch < lim->channels; ++ch)
      peak = std::max(peak, vec_peak_abs(samples + ch * lim->block + t, kEngineBlock));

    // Gain computer.
    const float c = lim->correction;
    // Saved before the target changes: the fade starts where the last one ended, so the gain has
    // no step between chunks.
    lim->gain_prev = lim->gain_target;
    // The chunk about to leave has prev_peak and the one after it has peak. Taking the larger
    // brings the gain down before the louder chunk is output.
    const float f = c * std::max(peak, lim->prev_peak);
    lim->prev_peak = peak;
    float g = 1.0f;
    if (!Near(f, lim->ceiling) && lim->ceiling < f) g = lim->ceiling / f;
    // While limiting, the correction cancels out: with ceiling 1, c = 0.8 and a peak of 2, f =
    // 1.6, g = 0.625 and h = 0.5, which puts the peak at the ceiling.
    const float h = c * g;
    if (Near(h, lim->gain_target) || h >= lim->gain_target) {
      // After a drop, three chunks only count hold up to 3; the fourth is the first that may raise
      // the gain. A lower h in between takes effect at once and restarts the count.
      if (lim->hold > 2) {
        lim->gain_smooth = k.k3 * lim->gain_smooth + (1.0f - k.k3) * g;
        // The release follows the smoothed gain but is capped at h, so it can't lift the louder
        // chunk over the ceiling.
        lim->gain_target = std::min(std::max(lim->gain_target, lim->gain_smooth * c), h);
      } else {
        ++lim->hold;
      }
    } else {
      lim->gain_smooth = g;
      lim->hold = 0;
      lim->gain_target = h;
    }
    // The two branches meet at the threshold, as 0.8414 * 1.18848 is about 1. Above it the
    // correction drifts back to 1; below it it shrinks: at 48000 Hz a gain_smooth of 0.5
    // multiplies it by about 0.9953 per chunk.
    if (lim->gain_smooth >= 0.84140015f || Near(lim->gain_smooth, 0.84140015f))
      lim->correction = k.k2 * c + (1.0f - k.k2);
    else
      lim->correction = c * (k.k1 + (1.0f - k.k1) * lim->gain_smooth * 1.1884766f);

    // The previous chunk leaves with the faded gain; the current one enters the line.
    for (uint32_t ch = 0; ch < lim->channels; ++ch) {
      float* x = samples + ch * lim->block + t;
      // The read must come before the push, which makes the current chunk the newest, and the push
      // before x is overwritten with output.
      vchunk_read(&lim->lines[ch], delayed);
      vchunk_push(&lim->lines[ch], x);
      // A copy, so that every channel starts the fade at the same window position.
      overlap_window_state fade = lim->fade;
      overlap_window_32(x, &fade, delayed, w.data(), lim->gain_prev, lim->gain_target);
      vec_scale_gain_pow2_32(x, x, lim->out_gain, lim->out_shift);
    }
  }
}

void vmod_limiter_set_ceiling(VmodLimiter* lim, float ceiling) { lim->ceiling = ceiling; }

void vmod_limiter_set_out_gain(VmodLimiter* lim, float mantissa) {
  lim->out_gain = mantissa;
  lim->out_shift = 0;
}

void vmod_limiter_get_out_gain(const VmodLimiter* lim, float* mantissa, int32_t* shift) {
  *mantissa = lim->out_gain;
  *shift = lim->out_shift;
}

// Also changes the plane stride that process uses, so the caller's sample layout has to change
// with it.
void vmod_limiter_set_block(VmodLimiter* lim, uint32_t block) {
  if (lim) lim->block = block;
}

void vmod_limiter_set_channels(VmodLimiter* lim, uint32_t channels) {
  if (lim) lim->channels = std::min(channels, lim->laid_out_channels);
}
