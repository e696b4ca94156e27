/*
 * Keeps two independent sets of figures in one caller-provided block of memory. Each processed
 * block either refreshes the speech and noise powers, with the applied gain divided out, or marks
 * both as not valid. The echo rating is computed separately from a list of loss values and holds
 * its last result when no new one can be formed. Creation must come first, because it lays out the
 * arrays and stores the band frequencies and normalisers that the later calls read.
 */
#include "voice/engine/vsv_aestats.h"

#include <cmath>
#include <cstring>

#include "voice/engine/result.h"

namespace {

size_t Align16(size_t n) {
  return (n + 15) & ~size_t{15};
}

constexpr uint32_t kVoiceRunIn = 50;  // blocks of voice before the powers count

}  // namespace

int vsv_aestats_create(void* memory, size_t* size_out, const vsv_aestats_config* config) {
  if (config->sample_rate == 0) return CDSP_ERR_UNSUPPORTED;
  const uint32_t N = config->num_bands, K = config->num_freqs;
  const size_t norm_at = Align16(sizeof(vsv_aestats_state));
  const size_t freq_at = norm_at + Align16(sizeof(float) * N);
  const size_t log_at = freq_at + Align16(sizeof(float) * K);
  const size_t last_at = log_at + Align16(sizeof(float) * K);
  const size_t total = last_at + Align16(sizeof(float) * K);
  if (size_out) *size_out = total;
  // With null memory the call ends here, after reporting the size; a second call with that much
  // memory builds the state.
  if (!memory) return CDSP_OK;
  auto* base = static_cast<uint8_t*>(memory);
  std::memset(memory, 0, total);
  auto* s = static_cast<vsv_aestats_state*>(memory);
  s->sample_rate = config->sample_rate;
  s->inv_rate = 1.0f / static_cast<float>(config->sample_rate);
  s->num_bands = N;
  s->num_freqs = K;
  s->inv_norm = reinterpret_cast<float*>(base + norm_at);
  s->freqs = reinterpret_cast<float*>(base + freq_at);
  s->log_freqs = reinterpret_cast<float*>(base + log_at);
  s->last_input = reinterpret_cast<float*>(base + last_at);
  // A missing or zero normaliser becomes 0, which drops the band from the speech sum instead of
  // dividing by zero.
  for (uint32_t i = 0; i < N; ++i)
    s->inv_norm[i] =
        config->normalisers && config->normalisers[i] != 0 ? 1.0f / config->normalisers[i] : 0.0f;
  for (uint32_t i = 0; i < K; ++i) {
    s->freqs[i] = static_cast<float>(config->freqs[i]);
    s->log_freqs[i] = std::log10(std::fmax(s->freqs[i], 1.0f));
  }
  s->speech_power = s->noise_power = -1.0f;
  s->echo_rating = -1.0f;
  return CDSP_OK;
}

void vsv_aestats_process(vsv_aestats_state* s, int32_t voice, float agc_gain, const float* power,
                         const float* noise_db, const float* weights) {
  // A new stretch of voice restarts the run-in only if the previous one completed it; shorter
  // stretches add up. After 30 blocks of voice and a pause, the powers become valid at the 21st
  // block of the next stretch.
  if (voice && !s->last_voice && s->voice_blocks > kVoiceRunIn) s->voice_blocks = 0;
  s->last_voice = voice != 0;
  if (voice) ++s->voice_blocks;
  if (!voice || s->voice_blocks <= kVoiceRunIn || !(agc_gain > 0)) {
    s->speech_power = s->noise_power = -1.0f;
    return;
  }
  // Power grows with the square of the gain, so a gain of 2 is undone by dividing by 4.
  const float g2 = agc_gain * agc_gain;
  float speech = 0, noise = 0;
  for (uint32_t i = 0; i < s->num_bands; ++i) {
    speech += power[i] * s->inv_norm[i];
    noise += std::pow(10.0f, 0.1f * noise_db[i]) * weights[i];
  }
  s->speech_power = speech / g2;
  s->noise_power = noise / g2;
}

void vsv_aestats_process_telr(vsv_aestats_state* s, cdsp_scratch* scratch, const float* loss) {
  const uint32_t K = s->num_freqs;
  int32_t top = -1;
  for (uint32_t i = K; i-- > 0;)
    if (loss[i] > 0) {
      top = static_cast<int32_t>(i);
      break;
    }
  // Without an arena there is nowhere to build the points: the rating stays as it was.
  if (top < 0 || !scratch) return;
  cdsp_scratch_frame frame(scratch);
  // Points from the top down: frequency (Hz) and value.
  auto* f = static_cast<float*>(cdsp_scratch_alloc(scratch, sizeof(float) * 2 * (K + 3)));
  if (!f) return;
  // K + 3 entries suffice: at most two edge points, one per band and one at 300 Hz.
  float* v = f + K + 3;
  uint32_t n = 0;
  const float top_value = loss[top];
  if (s->sample_rate == 8000) {
    f[n] = 4000, v[n++] = 0;
    if (s->freqs[top] < 3400) f[n] = 3400, v[n++] = top_value;
  } else if (s->sample_rate == 16000) {
    f[n] = 6000, v[n++] = top_value;
  }
  for (int32_t i = top; i >= 0; --i) {
    if (s->freqs[i] >= 300) {
      if (loss[i] > 0) f[n] = s->freqs[i], v[n++] = loss[i];
      continue;
    }
    // The first band below 300 Hz serves only to interpolate the end point. With loss 10 at 200 Hz
    // and the last point 20 at 400 Hz, the value at 300 Hz is 15.
    if (n > 0) {
      const float f0 = s->freqs[i], f1 = f[n - 1];
      const float at = f1 > f0 ? (300 - f0) / (f1 - f0) : 0.0f;
      v[n] = loss[i] + (v[n - 1] - loss[i]) * at;
      f[n++] = 300;
    }
    break;
  }
  if (n > 0) {
    // The points run from the top down; the area is taken over rising frequency.
    float rating = 0;
    // Each step adds the log-frequency width times the sum of both end values: 10 at 3000 Hz and
    // at 300 Hz gives 1 x 20 = 20.
    for (uint32_t k = 0; k + 1 < n; ++k)
      rating += (std::log10(f[k]) - std::log10(f[k + 1])) * (v[k] + v[k + 1]);
    s->echo_rating = rating;
  }
  std::memcpy(s->last_input, loss, sizeof(float) * K);
}

void vsv_aestats_figures(const vsv_aestats_state* s, float* speech_power, float* noise_power,
                         float* echo_rating) {
  if (speech_power) *speech_power = s->speech_power;
  if (noise_power) *noise_power = s->noise_power;
  if (echo_rating) *echo_rating = s->echo_rating;
}
