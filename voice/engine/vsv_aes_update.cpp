// The echo suppressor's filter update: a normalised LMS rule on the block-to-block changes of
// the band powers, a ten-second history of the smoothed error, and the decision which bands'
// adaptive filters are good enough to copy into the prediction filter.
#include <algorithm>
#include <cmath>

#include "voice/engine/vsv_aes.h"

void vsv_aes_update(vsv_aes_state* s, cdsp_scratch*, const float* mic, const float* ref, float* energy_out,
                    float* error_out, int32_t* accept_out) {
  const vsv_aes_row& row = *s->row;
  const int32_t B = s->bands, L = s->ring, T = s->taps;
  s->line2_pos = (s->line2_pos - 1 + L) % L;
  for (int32_t i = 0; i < B; ++i) {
    const float a = row.smoothing[i];
    s->dm[i] = (1.0f - a) * s->dm[i] + a * (mic[i] - s->upd_prev_mic[i]);
    s->dr[i] = (1.0f - a) * s->dr[i] + a * (ref[i] - s->upd_prev_ref[i]);
    s->upd_prev_mic[i] = mic[i];
    s->upd_prev_ref[i] = ref[i];
    float* line = s->line2 + static_cast<size_t>(2 * L * i);
    line[s->line2_pos] = line[s->line2_pos + L] = s->dr[i];
  }
  for (int32_t i = 0; i < B; ++i) {
    accept_out[i] = 0;
    const float* x = s->line2 + static_cast<size_t>(2 * L * i) + s->line2_pos;
    float* w = s->adaptive + static_cast<size_t>(L * i);
    float E = 0.0f, C = 0.0f;
    for (int32_t k = 0; k < T; ++k) E += x[k] * x[k], C += x[k] * w[k];
    energy_out[i] = E;
    s->filter_out[i] = C;
    s->error[i] = s->dm[i] - C;
    const bool active = E > s->error_threshold;
    if (active) {
      accept_out[i] = 1;
      s->forced[i] = std::max(s->forced[i] - 1, 0);
      const float mu = 0.5f / (E + 1e-16f) * s->error[i];
      for (int32_t k = 0; k < T; ++k) w[k] = std::clamp(w[k] + x[k] * mu, 0.0f, s->tap_ceiling);
    }
    // A filter that peaks at its last tap has not caught the echo's tail: hold it out.
    const int32_t peak = static_cast<int32_t>(std::max_element(w, w + T) - w);
    if (peak == T - 1) s->tail[i] = row.tail_hold;
    if (s->tail[i] > 0) --s->tail[i];
    error_out[i] = s->error[i] * s->error[i];
    float* history = s->history + static_cast<size_t>(row.history) * i;
    if (active) {
      s->error_smooth[i] = 0.9f * s->error_smooth[i] + 0.1f * error_out[i];
      if (++s->history_at[i] >= row.history) s->history_at[i] = 0;
      history[s->history_at[i]] = s->error_smooth[i];
    }
    if (s->tail[i] != 0) accept_out[i] = 0;
    if (accept_out[i]) {
      const float m = *std::min_element(history, history + row.history);
      if (m * 2.320925f * row.error_factor <= s->error_smooth[i] || m * 6.6348968f * row.error_factor <= error_out[i])
        accept_out[i] = 0;
    }
    if (!s->adapt && s->forced_on && s->forced[i] == s->forced_reload && *std::max_element(w, w + T) < 0.01f)
      s->forced[i] = 0;
    if (s->forced[i] != 0) accept_out[i] = 1;
    float* h = s->predictor + static_cast<size_t>(L * i);
    bool copy = accept_out[i] != 0;
    if (!s->adapt && !copy) {
      float sw = 0.0f, sh = 0.0f;
      for (int32_t k = 0; k < T; ++k) sw += w[k], sh += h[k];
      copy = sw >= sh && sw <= 1.05f * sh;
    }
    if (copy) std::copy(w, w + T, h);
  }
}
