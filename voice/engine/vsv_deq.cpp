/*
 * Derives per-band gains that pull a voice spectrum towards a fixed target shape. Creation places
 * the state, the gains and their dB values in one caller-supplied block and sets a neutral start.
 * Processing then matches the voice mean to the target mean, takes the difference per band, limits
 * and weights it, smooths the linear gains and publishes both forms.
 */
#include "voice/engine/vsv_deq.h"

#include <algorithm>
#include <cmath>

#include "voice/engine/result.h"
#include "voice/engine/vsv_reg.h"

const float kVsvDeqTarget[61] = {
    -41.1805f, -39.8425f, -39.6683f, -36.6596f, -32.5392f, -30.9219f, -31.4778f, -32.6925f, -32.9623f, -32.2540f,
    -31.4805f, -30.6828f, -30.4036f, -30.6477f, -31.0541f, -29.9258f, -30.6801f, -32.3714f, -33.5137f, -34.2176f,
    -33.3135f, -32.5597f, -32.6984f, -32.7968f, -32.9465f, -32.7968f, -33.9877f, -34.7695f, -34.7140f, -35.8558f,
    -36.8006f, -37.2875f, -37.9718f, -38.2207f, -38.1006f, -38.8642f, -40.0883f, -40.7844f, -41.1180f, -41.7872f,
    -43.0791f, -44.2002f, -43.1006f, -44.1215f, -45.1596f, -45.6532f, -47.8840f, -50.0263f, -50.4075f, -49.2829f,
    -47.8540f, -48.3410f, -48.5380f, -49.9254f, -51.8367f, -52.1472f, -53.3282f, -54.9736f, -57.1183f, -59.2241f,
    -61.1609f,
};

namespace {

size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

int vsv_deq_create(void* memory, size_t* size_out, const vsv_deq_config* config) {
  const uint32_t n = config->num_bands;
  // The target table and the stack buffer in vsv_deq_process both hold 61 entries, so this limit
  // has to move with them.
  if (n > 61 || n == 0) return CDSP_ERR_UNSUPPORTED;
  const size_t head = Align4(sizeof(vsv_deq_state));
  const size_t gains = Align4((n + 4) * sizeof(float));
  if (size_out) *size_out = head + gains + Align4(n * sizeof(float));
  if (!memory) return CDSP_OK;
  auto* s = static_cast<vsv_deq_state*>(memory);
  auto* at = static_cast<uint8_t*>(memory) + head;
  s->num_bands = n;
  s->inv_bands = 1.0f / static_cast<float>(n);
  float sum = 0.0f;
  for (uint32_t i = 0; i < n; ++i) sum += kVsvDeqTarget[i];
  // The mean covers just the first n target bands, the ones in use.
  s->target_mean = s->inv_bands * sum;
  s->gains = reinterpret_cast<float*>(at);
  s->eq_db = reinterpret_cast<float*>(at + gains);
  std::fill(s->gains, s->gains + n + 4, 1.0f);
  std::fill(s->eq_db, s->eq_db + n, 0.0f);
  return CDSP_OK;
}

void vsv_deq_process(vsv_deq_state* s, cdsp_scratch* scratch, const float* noise_db, const float* voice_db,
                     const float* voice_weights, float weight_cap) {
  const uint32_t n = s->num_bands;
  cdsp_scratch_frame frame(scratch);
  float stack[61];
  float* eq = cdsp_scratch_floats(scratch, n, stack);
  float sv = 0.0f, sw = 0.0f;
  for (uint32_t i = 0; i < n; ++i) sv += voice_db[i], sw += voice_weights[i];
  const double mean_voice = static_cast<double>(s->inv_bands) * sv;
  // A voice spectrum whose mean is exactly 0 dB has no scale: it would make every gain NaN
  // for the block (and the noise suppressor's offset with it). No correction then.
  const bool scalable = mean_voice != 0.0 && std::isfinite(mean_voice);
  // The scale multiplies dB values so that their mean lands on the target's. With a target mean of
  // -40 and a voice mean of -20 it is 2, and a band at -22 is compared as -44.
  const float scale = scalable ? static_cast<float>(static_cast<double>(s->target_mean) / mean_voice) : 0.0f;
  float m = 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    const float snr = voice_db[i] - noise_db[i];
    // Bands less than 7 dB above the noise get no correction.
    eq[i] = (!scalable || snr < 7.0f) ? 0.0f : kVsvDeqTarget[i] - voice_db[i] * scale;
    m = std::max(m, std::fabs(eq[i]));
  }
  const float confidence =
      static_cast<float>((static_cast<double>(s->inv_bands) * sw) / static_cast<double>(weight_cap));
  // Shrinks all corrections by one factor, which keeps their shape. With a largest correction of
  // 20 dB and a confidence of 0.5, k is 10 * 0.5 / 20 = 0.25, so that band gets 5 dB. The floor
  // avoids 0/0 when no band needs correcting.
  const float k = std::min(m, 10.0f) * confidence / std::max(m, 1e-10f);
  for (uint32_t i = 0; i < n; ++i)
    s->gains[i] = static_cast<float>(std::pow(10.0, 0.05 * static_cast<double>(eq[i] * k)));
  vsv_band_smooth5(s->gains, n);
  // Taken from the smoothed gains, so the two published arrays agree.
  for (uint32_t i = 0; i < n; ++i) s->eq_db[i] = 20.0f * std::log10(s->gains[i]);
}
