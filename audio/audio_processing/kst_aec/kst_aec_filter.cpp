/*
 * Models the echo path with an adaptive filter in the frequency domain, split into M partitions of
 * F samples, and subtracts the estimate from the microphone. Two weight sets run side by side: the
 * background one learns on each block unless held, and the foreground one makes the output and
 * takes over the background's weights when those prove better. Allocate sizes the state and must
 * succeed before ProcessBlock, which runs FilterBlock and then SuppressBlock. Each block learns
 * from the error spectrum and step sizes that the previous block left in the state, so the
 * numbered steps in FilterBlock cannot be reordered freely.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/audio_processing/kst_aec/fast_math.h"
#include "audio/audio_processing/kst_aec/kst_aec_state.h"

using KST::AudioDsp::RoundToInt16;

namespace {

// Near samples at or beyond this level count as clipped and hold back the next weight update.
constexpr float kSaturation = 32700.0f;
// Each partition is constrained on one update in four, which spreads the cost of the two
// transforms.
constexpr int kConstraintPeriod = 4;

// acc += a * b on packed spectra of n floats. Two bins a step; each lane does the plain
// loop's operations in its order, so the sums are bit for bit the scalar ones.
void AccumulateProduct(const float* a, const float* b, float* acc, int n) {
  // In the packed layout the first and last floats are the purely real end bins; the floats
  // between them are real and imaginary pairs.
  acc[0] += a[0] * b[0];
  int i = 1;
#if defined(__SSE2__)
  // Flips the sign in the real lanes, turning the sum below into a.re * b.re - a.im * b.im.
  const __m128 negate_real = _mm_castsi128_ps(_mm_setr_epi32(INT32_MIN, 0, INT32_MIN, 0));
  // For n = 320 this covers 158 of the 159 complex bins, and the scalar loop takes the last one.
  for (; i + 4 <= n - 1; i += 4) {
    const __m128 va = _mm_loadu_ps(a + i);
    const __m128 vb = _mm_loadu_ps(b + i);
    const __m128 re = _mm_mul_ps(_mm_shuffle_ps(va, va, _MM_SHUFFLE(2, 2, 0, 0)), vb);
    const __m128 im =
        _mm_mul_ps(_mm_shuffle_ps(va, va, _MM_SHUFFLE(3, 3, 1, 1)), _mm_shuffle_ps(vb, vb, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m128 product = _mm_add_ps(re, _mm_xor_ps(im, negate_real));
    _mm_storeu_ps(acc + i, _mm_add_ps(_mm_loadu_ps(acc + i), product));
  }
#endif
  for (; i < n - 1; i += 2) {
    acc[i] += a[i] * b[i] - a[i + 1] * b[i + 1];
    acc[i + 1] += a[i] * b[i + 1] + a[i + 1] * b[i];
  }
  acc[n - 1] += a[n - 1] * b[n - 1];
}

// energy[m] = sum of w[m * n + i]^2 over i, each sum in order of i as a plain loop adds it.
// Four partitions go side by side, so the four chains of additions overlap.
void PartitionEnergies(const float* w, int n, int m_count, float* energy) {
  int m = 0;
  for (; m + 4 <= m_count; m += 4) {
    const float* w0 = w + m * n;
    const float *w1 = w0 + n, *w2 = w1 + n, *w3 = w2 + n;
    float e0 = 0.0f, e1 = 0.0f, e2 = 0.0f, e3 = 0.0f;
    for (int i = 0; i < n; ++i) {
      e0 += w0[i] * w0[i];
      e1 += w1[i] * w1[i];
      e2 += w2[i] * w2[i];
      e3 += w3[i] * w3[i];
    }
    energy[m] = e0;
    energy[m + 1] = e1;
    energy[m + 2] = e2;
    energy[m + 3] = e3;
  }
  // Takes the partitions left over from the groups of four, such as the last one of 13.
  for (; m < m_count; ++m) {
    const float* wm = w + m * n;
    float e = 0.0f;
    for (int i = 0; i < n; ++i) e += wm[i] * wm[i];
    energy[m] = e;
  }
}

// out = conj(x) * e, each bin k weighted by step[k] x scale; two bins a step as above.
void WeightedConjugateProduct(const float* x, const float* e, const float* step, float scale, float* out, int n) {
  out[0] = x[0] * e[0] * step[0] * scale;
  int i = 1, k = 1;
#if defined(__SSE2__)
  const __m128 negate_imaginary = _mm_castsi128_ps(_mm_setr_epi32(0, INT32_MIN, 0, INT32_MIN));
  const __m128 vscale = _mm_set1_ps(scale);
  for (; i + 4 <= n - 1; i += 4, k += 2) {
    const __m128 vx = _mm_loadu_ps(x + i);
    const __m128 ve = _mm_loadu_ps(e + i);
    const __m128 steps = _mm_mul_ps(_mm_setr_ps(step[k], step[k], step[k + 1], step[k + 1]), vscale);
    const __m128 re = _mm_mul_ps(_mm_shuffle_ps(vx, vx, _MM_SHUFFLE(2, 2, 0, 0)), ve);
    const __m128 im =
        _mm_mul_ps(_mm_shuffle_ps(vx, vx, _MM_SHUFFLE(3, 3, 1, 1)), _mm_shuffle_ps(ve, ve, _MM_SHUFFLE(2, 3, 0, 1)));
    _mm_storeu_ps(out + i, _mm_mul_ps(_mm_add_ps(re, _mm_xor_ps(im, negate_imaginary)), steps));
  }
#endif
  for (; i < n - 1; i += 2, ++k) {
    const float w = step[k] * scale;
    out[i] = (x[i] * e[i] + x[i + 1] * e[i + 1]) * w;
    out[i + 1] = (x[i] * e[i + 1] - x[i + 1] * e[i]) * w;
  }
  out[n - 1] = x[n - 1] * e[n - 1] * step[n / 2] * scale;
}

// acc[k] += |spectrum bin k|^2 for k = 0 .. n/2.
void AccumulatePower(const float* spectrum, float* acc, int n) {
  acc[0] += spectrum[0] * spectrum[0];
  for (int i = 1, k = 1; i < n - 1; i += 2, ++k) acc[k] += spectrum[i] * spectrum[i] + spectrum[i + 1] * spectrum[i + 1];
  acc[n / 2] += spectrum[n - 1] * spectrum[n - 1];
}

}  // namespace

// Sets dimensions without allocating anything; Allocate sets them again along with the buffers.
void KstAecState::Init(int frame, int filter_length, int microphones, int far_channels) {
  F = frame;
  N = 2 * frame;
  // Rounds up to whole partitions: 2048 samples in blocks of 160 give 13.
  M = (filter_length + frame - 1) / frame;
  C = microphones;
  K = far_channels;
  rate = 16000;
}

void KstAecState::Destroy() {
  // The pointer is cleared afterwards because Allocate destroys whatever handle it finds before
  // creating a new one.
  dsp_fft_destroy(fft);
  fft = nullptr;
}

namespace KstAec {

// Sizes all buffers and sets the starting values; it may be called again on a live state. After a
// false return the state may be partly resized and must not process audio.
bool Allocate(KstAecState& st, int F, int L, int C, int K, int rate) {
  // One microphone and one far-end channel are all the system runs.
  if (F <= 0 || L <= 0 || C != 1 || K != 1) return false;
  st.F = F;
  st.N = 2 * F;
  st.M = (L + F - 1) / F;
  st.C = C;
  st.K = K;
  st.rate = rate;
  const int N = st.N, M = st.M;
  // For F = 160 these are s = 0.01, beta0 = 0.02 and beta_max = 0.005; with 13 partitions ss is
  // about 0.027.
  st.s = static_cast<float>(F) / 16000.0f;
  st.beta0 = 2.0f * static_cast<float>(F) / 16000.0f;
  st.beta_max = static_cast<float>(F) / (2.0f * 16000.0f);
  st.ss = 0.35f / static_cast<float>(M);
  st.ss1 = 1.0f - st.ss;
  dsp_fft_destroy(st.fft);
  st.fft = dsp_fft_create(N);
  if (st.fft == nullptr) return false;
  bool ok = true;
  for (FloatBuffer* b : {&st.input, &st.e, &st.fg_error, &st.fg_ifft, &st.fg_bg_diff, &st.y, &st.Y, &st.E, &st.x,
                         &st.PHI, &st.wtmp, &st.window}) {
    ok = ok && b->Resize(N);
  }
  for (FloatBuffer* b : {&st.power, &st.power_1, &st.steps, &st.Rf, &st.Yf, &st.Xf, &st.Eh, &st.Yh, &st.r}) {
    ok = ok && b->Resize(F + 1);
  }
  ok = ok && st.prop.Resize(M) && st.W.Resize(M * N) && st.foreground.Resize(M * N);
  st.history.clear();
  // One spectrum more than there are partitions, because the weight update pairs the previous
  // block's error with the far spectra of that block.
  st.history.resize(M + 1);
  for (FloatBuffer& h : st.history) ok = ok && h.Resize(N);
  if (!ok) return false;
  for (FloatBuffer* b : {&st.input, &st.e, &st.fg_error, &st.fg_ifft, &st.fg_bg_diff, &st.y, &st.Y, &st.E, &st.x,
                         &st.PHI, &st.wtmp, &st.power, &st.Rf, &st.Yf, &st.Xf, &st.Eh, &st.Yh, &st.r, &st.W,
                         &st.foreground}) {
    b->Clear();
  }
  for (FloatBuffer& h : st.history) h.Clear();
  st.power_1.Fill(1.0f);
  st.steps.Fill(1.0f);
  st.prop.Fill(0.1f);
  for (int i = 0; i < N; ++i) {
    // A raised cosine whose two halves add up to 1 at each position, so step 9 can cross-fade with
    // it without changing the level.
    st.window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / N));
  }
  st.Pey = st.Pyy = 1.0f;
  st.block_counter = st.update_counter = st.adapted = st.saturation_hold = st.divergence = 0;
  st.RER = st.leak = st.adapt_sum = 0.0f;
  st.avg1 = st.avg2 = st.dev1 = st.dev2 = 0.0f;
  st.head = 0;
  st.near_energy = st.echo_energy = st.cross_energy = st.echo_correlation = 0.0f;
  st.block_ratio = 1.0f;
  st.strongest_partition = 0;
  st.pass_through = 0;
  st.reset_flag = 0;
  return SetupSuppression(st);
}

// Drops everything learned while keeping the buffers and constants. With both E and steps at zero,
// the next weight update adds nothing. The raised flag reaches the caller through
// KstAec_TakeResetFlag.
void ResetState(KstAecState& st) {
  st.block_counter = st.update_counter = st.divergence = 0;
  for (FloatBuffer* b : {&st.power, &st.power_1, &st.steps, &st.Eh, &st.Yh, &st.x, &st.e, &st.fg_error, &st.y,
                         &st.E, &st.W, &st.foreground}) {
    b->Clear();
  }
  for (FloatBuffer& h : st.history) h.Clear();
  st.saturation_hold = 0;
  st.adapted = 0;
  st.adapt_sum = 0.0f;
  st.avg1 = st.avg2 = st.dev1 = st.dev2 = 0.0f;
  st.Pey = st.Pyy = 1.0f;
  st.reset_flag = 1;
  st.double_talk.Restart();
}

// Transforms span two frames and only the second half of an inverse result is valid, the first
// being circular wrap. Note that e changes meaning: its second half holds the foreground echo
// estimate up to step 10 and the background error from step 11 on.
void FilterBlock(KstAecState& st, const std::int16_t* near, const std::int16_t* far, std::int16_t* out) {
  const int F = st.F, N = st.N, M = st.M;
  float* in = st.input.data();
  float* x = st.x.data();
  float* e = st.e.data();
  float* y = st.y.data();
  st.block_counter += 1;

  // 2. Input and far end, newest frame in the second half.
  std::memmove(in, in + F, F * sizeof(float));
  std::memmove(x, x + F, F * sizeof(float));
  for (int i = 0; i < F; ++i) {
    in[F + i] = near[i];
    x[F + i] = far[i];
  }

  // 3. Far-end spectrum into the circular history.
  st.head = st.head - 1 < 0 ? M : st.head - 1;
  float* newest = st.history[st.head].data();
  dsp_fft_forward(st.fft, x, newest);
  float Sxx = 0.0f;
  for (int i = 0; i < F; ++i) Sxx += x[F + i] * x[F + i];
  AccumulatePower(newest, st.Xf.data(), N);
  const float Sxx_block = Sxx;

  // 4. Foreground filter: its echo estimate goes to e's second half.
  st.PHI.Clear();
  for (int j = 0; j < M; ++j) {
    AccumulateProduct(st.history[(st.head + j) % (M + 1)].data(), st.foreground.data() + j * N, st.PHI.data(), N);
  }
  dsp_fft_inverse(st.fft, st.PHI.data(), st.fg_ifft.data());
  float Sff = 0.0f;
  for (int i = 0; i < F; ++i) {
    e[F + i] = st.fg_ifft[F + i];
    st.fg_error[i] = in[F + i] - e[F + i];
    Sff += st.fg_error[i] * st.fg_error[i];
  }

  // 5. Proportional step per partition, from the background filter's energy.
  if (st.adapted) {
    float max_p = 1.0f, sum_p = 0.0f;
    PartitionEnergies(st.W.data(), N, M, st.prop.data());
    for (int m = 0; m < M; ++m) {
      st.prop[m] = std::sqrt(1.0f + st.prop[m]);
      max_p = std::max(max_p, st.prop[m]);
    }
    for (int m = 0; m < M; ++m) {
      st.prop[m] += 0.1f * max_p;
      sum_p += st.prop[m];
    }
    for (int m = 0; m < M; ++m) st.prop[m] = 0.99f * st.prop[m] / (1.0f + sum_p);
  }

  // 6. Background weight update with the previous block's error, unless saturation holds it.
  if (st.saturation_hold != 0) {
    st.saturation_hold -= 1;
  } else {
    st.update_counter += 1;
    for (int j = M - 1; j >= 0; --j) {
      float* w = st.W.data() + j * N;
      // The extra 1 undoes the head's move in step 3: E comes from the previous block, when this
      // spectrum sat at offset j.
      WeightedConjugateProduct(st.history[(st.head + 1 + j) % (M + 1)].data(), st.E.data(), st.steps.data(),
                               st.prop[j], st.PHI.data(), N);
      dsp_add(w, st.PHI.data(), w, N);
      // Zeroing the second half of the time response keeps a partition to F taps, because products
      // of spectra would otherwise wrap around. With the counter at 1 this hits partitions 3, 7
      // and 11.
      if ((st.update_counter + j) % kConstraintPeriod == 0) {
        dsp_fft_inverse(st.fft, w, st.wtmp.data());
        std::memset(st.wtmp.data() + F, 0, F * sizeof(float));
        dsp_fft_forward(st.fft, st.wtmp.data(), w);
      }
    }
  }

  // 7.
  st.Rf.Clear();
  st.Yf.Clear();
  st.Xf.Clear();

  // 8. Background filter and its error.
  st.PHI.Clear();
  for (int j = 0; j < M; ++j) {
    AccumulateProduct(st.history[(st.head + j) % (M + 1)].data(), st.W.data() + j * N, st.PHI.data(), N);
  }
  dsp_fft_inverse(st.fft, st.PHI.data(), y);
  float See = 0.0f, near_sum = 0.0f, echo_sum = 0.0f, cross_sum = 0.0f, Dbf = 0.0f;
  for (int i = 0; i < F; ++i) {
    e[i] = in[F + i] - y[F + i];
    See += e[i] * e[i];
    near_sum += in[F + i] * in[F + i];
    echo_sum += y[F + i] * y[F + i];
    cross_sum += in[F + i] * y[F + i];
    // At this point e's second half is still the foreground's estimate, so this is the difference
    // between the two filters' outputs.
    st.fg_bg_diff[i] = e[F + i] - y[F + i];
    Dbf += st.fg_bg_diff[i] * st.fg_bg_diff[i];
  }
  Dbf += 10.0f;
  st.near_energy = 0.85f * st.near_energy + 0.14999998f * near_sum;
  st.echo_energy = 0.85f * st.echo_energy + 0.14999998f * echo_sum;
  st.cross_energy = 0.85f * st.cross_energy + 0.14999998f * std::fabs(cross_sum);
  // Stays between 0 and 1, since the cross term cannot exceed the larger energy; the small
  // constant covers silence.
  st.echo_correlation = st.cross_energy / (std::max(st.near_energy, st.echo_energy) + 0.0001f);

  // 9. Two-path decision.
  const float D = Sff - See;
  st.avg1 = 0.6f * st.avg1 + 0.4f * D;
  st.avg2 = 0.85f * st.avg2 + 0.15f * D;
  // The factors are the squares of those used for the averages (0.6 and 0.4, 0.85 and 0.15), as
  // suits a variance to be compared with a squared average.
  st.dev1 = 0.36f * st.dev1 + 0.16f * Sff * Dbf;
  st.dev2 = 0.7225f * st.dev2 + 0.0225f * Sff * Dbf;
  // The background wins if it is clearly better in this block or over either of the two longer
  // averages. D * |D| squares the value but keeps its sign.
  if (D * std::fabs(D) > Sff * Dbf || st.avg1 * std::fabs(st.avg1) > 0.5f * st.dev1 ||
      st.avg2 * std::fabs(st.avg2) > 0.25f * st.dev2) {
    std::memcpy(st.foreground.data(), st.W.data(), sizeof(float) * M * N);
    // Fades from the old estimate to the new one across the block, so that the switch makes no
    // step in the output.
    for (int i = 0; i < F; ++i) e[F + i] = st.window[F + i] * e[F + i] + st.window[i] * y[F + i];
    st.avg1 = st.avg2 = st.dev1 = st.dev2 = 0.0f;
  } else if (-D * std::fabs(D) > 4.0f * Sff * Dbf || -st.avg1 * std::fabs(st.avg1) > 4.0f * st.dev1 ||
             -st.avg2 * std::fabs(st.avg2) > 4.0f * st.dev2) {
    // The background restarts from the foreground, so its echo estimate and error become the
    // foreground's.
    std::memcpy(st.W.data(), st.foreground.data(), sizeof(float) * M * N);
    for (int i = 0; i < F; ++i) {
      y[F + i] = e[F + i];
      e[i] = in[F + i] - y[F + i];
    }
    st.avg1 = st.avg2 = st.dev1 = st.dev2 = 0.0f;
  }

  // 10. Output from the foreground estimate.
  bool saturated = false;
  for (int i = 0; i < F; ++i) {
    out[i] = RoundToInt16(in[F + i] - e[F + i]);
    saturated = saturated || in[F + i] <= -kSaturation || in[F + i] >= kSaturation;
  }
  // Skips the weight update of the next block, which would use this block's error.
  if (saturated) st.saturation_hold = 1;

  // 11. Error and echo spectra for the next update.
  for (int i = 0; i < F; ++i) {
    e[F + i] = e[i];
    e[i] = 0.0f;
  }
  dsp_fft_forward(st.fft, e, st.E.data());
  std::memset(y, 0, F * sizeof(float));
  dsp_fft_forward(st.fft, y, st.Y.data());
  float Syy = 0.0f, Sdd = 0.0f;
  for (int i = 0; i < F; ++i) {
    Syy += y[F + i] * y[F + i];
    Sdd += in[F + i] * in[F + i];
  }
  // Summed again because step 9 may have replaced the background's error.
  See = 0.0f;
  for (int i = 0; i < F; ++i) See += e[F + i] * e[F + i];
  AccumulatePower(st.E.data(), st.Rf.data(), N);
  AccumulatePower(st.Y.data(), st.Yf.data(), N);

  // 12. Pass the input through when the filter would add energy.
  st.block_ratio = See > 0.0f ? Sdd / See : (Sdd > 0.0f ? 1e30f : 1.0f);
  st.pass_through = st.block_ratio < 1.0f ? 1 : 0;
  if (st.pass_through) {
    for (int i = 0; i < F; ++i) out[i] = RoundToInt16(in[F + i]);
  }

  // 13. Divergence.
  const bool valid = Syy >= 0.0f && Sxx >= 0.0f && See >= 0.0f;
  if (valid) {
    // A foreground error far above the input has to last 50 blocks in a row, half a second at 16
    // kHz, before the filter is given up.
    st.divergence = Sff > static_cast<float>(N) * 10000.0f + Sdd ? st.divergence + 1 : 0;
  } else {
    st.divergence += 50;
  }
  if (st.divergence >= 50) {
    ResetState(st);
    std::memset(out, 0, F * sizeof(std::int16_t));
  }

  // 14.
  See = std::max(See, static_cast<float>(N) * 100.0f);
  Sxx += Sxx_block;
  AccumulatePower(st.history[st.head].data(), st.Xf.data(), N);

  // 15. Smoothed far-end power.
  for (int k = 0; k <= F; ++k) st.power[k] = st.ss * st.Xf[k] + st.ss1 * st.power[k] + 1.0f;

  // 16.
  if (!st.adapted && st.adapt_sum > static_cast<float>(M) && st.leak * Syy > 0.03f * Syy) st.adapted = 1;

  // 17. Step sizes.
  float Sey = 0.0f;
  for (int i = 0; i < F; ++i) Sey += e[F + i] * y[F + i];
  float Pey = 1.0f, Pyy = 1.0f;
  // Relates the error's deviation from its running mean to the echo's, bin by bin. How well they
  // move together shows how much echo remains. The means are updated after use, so a bin is not
  // compared with itself.
  for (int k = F; k >= 0; --k) {
    const float de = st.Rf[k] - st.Eh[k];
    const float dy = st.Yf[k] - st.Yh[k];
    Pey += de * dy;
    Pyy += dy * dy;
    st.Eh[k] = (1.0f - st.s) * st.Eh[k] + st.s * st.Rf[k];
    st.Yh[k] = (1.0f - st.s) * st.Yh[k] + st.s * st.Yf[k];
  }
  Pyy = std::sqrt(Pyy);
  Pey = Pey / Pyy;
  // Never more than beta_max, and smaller when the echo is weak against the error, so quiet
  // passages barely change the leak estimate.
  const float alpha = std::min(st.beta0 * Syy, st.beta_max * See) / See;
  st.Pey = (1.0f - alpha) * st.Pey + alpha * Pey;
  st.Pyy = std::max((1.0f - alpha) * st.Pyy + alpha * Pyy, 1.0f);
  st.Pey = std::clamp(st.Pey, 0.005f * st.Pyy, st.Pyy);
  st.leak = st.Pey / st.Pyy;
  // Estimates the share of the error that is residual echo. The squared correlation sets a lower
  // limit, and the cap of 0.5 limits how fast the filter may learn during near-end speech.
  float RER = (3.0f * st.leak * Syy + 0.0001f * Sxx) / See;
  RER = std::max(RER, Sey * Sey / (See * Syy + 1.0f));
  st.RER = std::min(RER, 0.5f);
  if (st.adapted) {
    for (int k = 0; k <= F; ++k) {
      const float e_k = st.Rf[k] + 1.0f;
      // Both parts of r are at most half the bin's error power, so the step stays below 0.5 /
      // power.
      float r = std::min(st.leak * st.Yf[k], 0.5f * e_k);
      r = 0.7f * r + 0.3f * st.RER * e_k;
      st.power_1[k] = r / (st.power[k] * e_k + 10.0f);
    }
  } else {
    // Before the filter has adapted, all bins share one rate of up to 0.25. A far end below the
    // energy threshold gives 0, so silence teaches nothing and does not count as progress.
    const float rate = Sxx > static_cast<float>(N) * 1000.0f ? std::min(0.25f * Sxx, 0.25f * See) / See : 0.0f;
    for (int k = 0; k <= F; ++k) st.power_1[k] = rate / (st.power[k] + 10.0f);
    st.adapt_sum += rate;
  }

  // 18.
  std::memcpy(st.steps.data(), st.power_1.data(), (F + 1) * sizeof(float));
}

// The filter must run first: SuppressBlock takes the block in out and the state that FilterBlock
// has just updated.
void ProcessBlock(KstAecState& st, const std::int16_t* near, const std::int16_t* far, std::int16_t* out) {
  FilterBlock(st, near, far, out);
  SuppressBlock(st, near, out);
}

}  // namespace KstAec
