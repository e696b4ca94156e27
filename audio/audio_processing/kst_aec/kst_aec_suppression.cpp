/*
 * Takes residual echo and noise out of the linear stage's output, one block at a time.
 * SetupSuppression must succeed first: it sizes the buffers and resets the decisions that one
 * block hands to the next. SuppressBlock transforms the linear output and the near input, turns
 * two coherences into a gain per bin and sharpens it with an overdrive that follows the deepest
 * recent gains. Outside psycho mode that gain is applied directly and ComfortNoise fills what it
 * removed; in psycho mode it reaches the suppressor as a residual-echo power instead.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/audio_processing/kst_aec/fast_math.h"
#include "audio/audio_processing/kst_aec/kst_aec_state.h"

using namespace KST::AudioDsp;

namespace {

constexpr int kBandFirst = 5;   // preferred band: bins 5 .. 34
constexpr int kBandBins = 30;
// Rows are psycho off and on, columns the NLP level 0 to 2. Targets are natural logs of a gain, so
// they can be divided by the log of a measured gain to give an exponent.
constexpr float kTarget[2][3] = {{-6.9f, -11.5f, -18.4f}, {-11.9f, -11.9f, -11.9f}};
constexpr float kMinOverdrive[2][3] = {{3.0f, 6.0f, 15.0f}, {1.0f, 1.0f, 1.0f}};
constexpr float kComfortFloor = 0.01f;
constexpr float kComfortCeiling = 20.0f;

}  // namespace

namespace KstAec {

bool SetupSuppression(KstAecState& st) {
  const int F = st.F, N = st.N, bins = F + 1;
  if (!st.error_bank.Setup(st.rate, F) || !st.near_bank.Setup(st.rate, F)) return false;
  bool ok = true;
  for (FloatBuffer* b : {&st.P_e, &st.hNl, &st.nlp_weight, &st.residual_echo, &st.suppressor_gain, &st.bin_noise,
                         &st.nlp_left}) {
    ok = ok && b->Resize(bins);
  }
  ok = ok && st.comfort_spectrum.Resize(N) && st.block_float.Resize(F);
  if (!ok) return false;
  st.cohde.Init(bins, N, st.rate);
  st.cohxd.Init(bins, N, st.rate);
  st.double_talk.Init(st.M, kBandFirst, kBandBins);
  st.far_partitions.assign(st.M, nullptr);
  st.noise_estimator.Init(bins);
  // The level is read before Init and set again after it, so a repeated setup keeps the caller's
  // choice.
  const float noise_db = st.suppressor.noise_suppression_db();
  st.suppressor.Init(F, st.rate);
  st.suppressor.set_noise_suppression_db(noise_db);
  st.comfort_bands.Init(7, bins, st.rate);
  st.P_e.Clear();
  st.residual_echo.Clear();
  st.bin_noise.Clear();
  st.comfort_spectrum.Clear();
  st.hNl.Fill(1.0f);
  // The weight grows with frequency: 0 at bin 0, 0.25 at a quarter of F, 0.4 at F. High bins are
  // therefore pulled hardest towards the common gain.
  st.nlp_weight[0] = 0.0f;
  for (int k = 1; k < bins; ++k) {
    st.nlp_weight[k] = 0.1f + 0.3f * std::sqrt(static_cast<float>(k) / static_cast<float>(F));
  }
  // Starting at 0 presumes echo: the echo branch of the NLP runs until this minimum has crept up
  // to 1.
  st.hNlXdAvgMin = 0.0f;
  st.near_state = st.echo_state = 0;
  st.overdrive = 1.0f;
  st.hNlFb = 0.5f;
  st.hNlFbLow = 0.0f;
  st.hNlFbLocalMin = 1.0f;
  st.hNlFbMin = 0.25f;
  st.new_minimum = 0.25f;
  st.minimum_counter = 0;
  st.smoothed_overdrive = 1.0f;
  st.seed = 777;
  st.warmup = 0;
  std::fill(std::begin(st.band_noise), std::end(st.band_noise), 1.0f);
  return true;
}

namespace {

void PowerSpectrum(const float* s, float* p, int F) {
  // Packed layout: the real-only bins 0 and F sit in the first and last slots, with bin k as a
  // pair at 2k-1 and 2k. The result has F + 1 entries.
  p[0] = s[0] * s[0];
  for (int k = 1; k < F; ++k) p[k] = s[2 * k - 1] * s[2 * k - 1] + s[2 * k] * s[2 * k];
  p[F] = s[2 * F - 1] * s[2 * F - 1];
}

void ComfortNoise(KstAecState& st) {
  const int F = st.F;
  st.comfort_bands.ToBands(st.P_e.data(), st.band_power);
  for (int b = 0; b < 7; ++b) {
    float& noise = st.band_noise[b];
    const float power = st.band_power[b];
    if (st.warmup < 20) {
      ++st.warmup;
      noise = noise > 1.0f ? 0.9999f * noise + 0.00010002f * power : 0.95f * noise + 0.05f * power;
    } else {
      // After warm-up the estimate drops fast and climbs slowly, so talk hardly lifts it. From 2
      // with power 1 it falls to 1.1; a louder band raises it by just 0.02% a block.
      if (noise > power) noise = power + 0.1f * (noise - power);
      noise *= 1.0002f;
    }
    noise = std::clamp(noise, kComfortFloor, kComfortCeiling);
  }
  st.comfort_bands.ToBins(st.band_noise, st.bin_noise.data());
  for (int i = 0; i < F; ++i) {
    st.seed = (st.seed * 69069u + 1u) & 0x7FFFFFFFu;
    // Dropping 16 of the 31 bits leaves 0 to 32767, which fits int16. The factor below is 2 pi /
    // 32768, so phases cover one full turn.
    st.random_values[i] = static_cast<std::int16_t>(st.seed >> 16);
  }
  float* s = st.comfort_spectrum.data();
  s[0] = 0.0f;
  s[st.N - 1] = 0.0f;
  // The comfort noise stands in for the background that the NLP took out, as the suppressor
  // leaves the background. Added at the background's whole level, it doubled the noise under a
  // talker the NLP passed and undid the noise suppression in every pause.
  const float* hNl = st.hNl.data();
  const float* floor = st.suppressor.gain_floor().data();
  for (int k = 1; k < F; ++k) {
    const float phase = static_cast<float>(st.random_values[k - 1]) * 0.00019174760f;
    // Fills in power, not amplitude: a gain of 0.6 keeps 0.36 of the power, so the noise is scaled
    // by 0.8, whose square is 0.64. The max keeps the root real if a gain exceeds 1.
    const float taken = std::sqrt(std::max(1.0f - hNl[k] * hNl[k], 0.0f));
    const float magnitude = std::sqrt(st.bin_noise[k]) * floor[k] * taken;
    s[2 * k - 1] = magnitude * FastCos(phase);
    s[2 * k] = magnitude * FastSin(phase);
  }
}

}  // namespace

void SuppressBlock(KstAecState& st, const std::int16_t* near, std::int16_t* out) {
  const int F = st.F, M = st.M;
  const bool psycho = st.psycho_nlp != 0;
  const int level = std::clamp(st.nlp_level, 0, 2);

  // 1. Analysis of the linear output and the near input.
  for (int i = 0; i < F; ++i) st.block_float[i] = out[i];
  st.error_bank.Analyze(st.block_float.data());
  for (int i = 0; i < F; ++i) st.block_float[i] = near[i];
  st.near_bank.Analyze(st.block_float.data());
  const float* S_e = st.error_bank.spectrum();
  const float* S_d = st.near_bank.spectrum();
  PowerSpectrum(S_e, st.P_e.data(), F);

  // 3. The far spectrum at the echo path's strongest partition.
  if (st.divergence < 10 && !st.pass_through) {
    st.strongest_partition = static_cast<int>(std::max_element(st.prop.data(), st.prop.data() + M) - st.prop.data());
  }
  const float* far = st.history[(st.strongest_partition + st.head) % (M + 1)].data();

  // 4-5. Coherences.
  st.cohde.Update(S_e, S_d, 0.0f);
  st.cohxd.Update(far, S_d, 200.0f);
  st.cohde.Smooth(psycho);
  st.cohxd.Smooth(psycho);
  const std::vector<float>& cohde = st.cohde.output();
  const std::vector<float>& cohxd = st.cohxd.output();

  // 6-7. Averages over the preferred band and the near-end state.
  float de_sum = 0.0f, xd_sum = 0.0f;
  for (int k = kBandFirst; k < kBandFirst + kBandBins; ++k) {
    // Outside psycho mode the 2% lift lets a mean coherence of 0.97 count as 0.989, past the 0.98
    // needed for near-only speech.
    de_sum += psycho ? cohde[k] : cohde[k] * 1.02f;
    xd_sum += cohxd[k];
  }
  const float hNlDeAvg = std::min(de_sum / kBandBins, 1.0f);
  const float hNlXdAvg = 1.0f - xd_sum / kBandBins;
  // The minimum falls at once but rises by 0.0003 a block, so after a dip to 0.75 echo stays
  // presumed for over 800 blocks.
  if (hNlXdAvg < 0.75f && hNlXdAvg < st.hNlXdAvgMin) st.hNlXdAvgMin = hNlXdAvg;
  // Two pairs of thresholds give hysteresis: between them the previous state holds, so the gain
  // rule doesn't flip from block to block.
  if (hNlDeAvg > 0.98f && hNlXdAvg > 0.9f) {
    st.near_state = 1;
  } else if (hNlDeAvg < 0.95f || hNlXdAvg < 0.8f) {
    st.near_state = 0;
  }

  // 8. NLP gain.
  float* hNl = st.hNl.data();
  if (st.hNlXdAvgMin != 1.0f) {
    if (st.near_state == 1) {
      st.echo_state = 0;
      std::copy(cohde.begin(), cohde.end(), hNl);
      st.hNlFb = st.hNlFbLow = hNlDeAvg;
    } else {
      st.echo_state = 1;
      // The stricter of two signs of echo wins: the error no longer resembling the near input, or
      // the near input resembling the far end.
      for (int k = 0; k <= F; ++k) hNl[k] = std::min(cohde[k], 1.0f - cohxd[k]);
      std::copy(hNl + kBandFirst, hNl + kBandFirst + kBandBins, st.sort_scratch);
      std::sort(st.sort_scratch, st.sort_scratch + kBandBins);
      // Sorted ascending, entry 21 of 30 lies near the upper quartile and serves as the common
      // gain; entry 14, close to the median, drives the overdrive.
      st.hNlFb = st.sort_scratch[21];
      st.hNlFbLow = st.sort_scratch[14];
    }
  } else {
    st.echo_state = 0;
    st.overdrive = kMinOverdrive[psycho][level];
    if (st.near_state == 1) {
      std::copy(cohde.begin(), cohde.end(), hNl);
      st.hNlFb = st.hNlFbLow = hNlDeAvg;
    } else {
      for (int k = 0; k <= F; ++k) hNl[k] = 1.0f - cohxd[k];
      st.hNlFb = st.hNlFbLow = hNlXdAvg;
    }
  }

  // 9. Overdrive from the deepest recent suppression.
  if (st.hNlFbLow < 0.6f && st.hNlFbLow < st.hNlFbLocalMin) {
    st.hNlFbLocalMin = st.hNlFbMin = st.hNlFbLow;
    st.new_minimum = 1.0f;
    st.minimum_counter = 0;
  }
  st.hNlFbLocalMin = std::min(st.hNlFbLocalMin + 0.0004f, 1.0f);
  st.hNlXdAvgMin = std::min(st.hNlXdAvgMin + 0.0003f, 1.0f);
  // A new minimum must stand for one more block before it sets the overdrive; a deeper one
  // restarts the count.
  if (st.new_minimum == 1.0f) {
    st.minimum_counter += 1;
    if (st.minimum_counter == 2) {
      st.new_minimum = 0.0f;
      st.minimum_counter = 0;
      // Picks the exponent that takes the minimum down to the target. At level 1 outside psycho
      // mode, a minimum of 0.25 gives -11.5 / -1.386 = 8.3, above the lower limit of 6.
      st.overdrive = std::max(kTarget[psycho][level] / (AccurateLn(st.hNlFbMin + 1e-10f) + 1e-10f),
                              kMinOverdrive[psycho][level]);
    }
  }

  // 10.
  float& s = st.smoothed_overdrive;
  const float o = st.overdrive;
  if (psycho) {
    // Both modes raise the exponent faster than they lower it, so suppression sets in quickly and
    // lets go gradually.
    s = o < s ? (0.99f * s + 0.01f * o) * 0.96f + 0.04f * o : (0.9f * s + 0.1f * o) * 0.8f + 0.2f * o;
  } else {
    s = o < s ? 0.99f * s + 0.01f * o : 0.9f * s + 0.1f * o;
  }

  // 11.
  for (int k = 0; k <= F; ++k) {
    // Bins above the common gain are drawn towards it before the power is taken. With weight 0.25,
    // common gain 0.5 and exponent 3, a gain of 0.9 becomes 0.8, then 0.512.
    if (hNl[k] > st.hNlFb) hNl[k] = st.nlp_weight[k] * st.hNlFb + (1.0f - st.nlp_weight[k]) * hNl[k];
    hNl[k] = FastPow(hNl[k], s);
  }

  // A near talker over the far end keeps what the linear stage left.
  for (int m = 0; m < M; ++m) st.far_partitions[m] = st.history[(m + st.head) % (M + 1)].data();
  if (st.double_talk.Update(st.far_partitions.data(), st.strongest_partition, S_d, st.P_e.data(), hNlXdAvg)) {
    // Unit gains also silence the comfort noise and zero the psycho residual echo, since both are
    // computed from hNl further down.
    std::fill(hNl, hNl + F + 1, 1.0f);
  }

  // 2. The noise estimate, from what the non-linear stage leaves of the error, against the
  // previous block's speech decision (the suppressor's, more than an even chance). Fed the
  // error itself, it took the residual echo of the far end's talk for noise, kept it while a
  // near talker followed, and the suppressor cut him.
  for (int k = 0; k <= F; ++k) st.nlp_left[k] = st.P_e[k] * hNl[k] * hNl[k];
  st.noise_estimator.Update(st.nlp_left.data(), st.suppressor.speech_probability() > 0.5f);

  // 12-13. Suppressor against noise and, in psycho mode, the residual echo.
  for (int k = 0; k <= F; ++k) {
    // The share of error power the gain would remove: 0.25 on a power of 8 gives 6. Outside psycho
    // mode it stays zero, because hNl is applied directly below and would otherwise count twice.
    st.residual_echo[k] = psycho && k < F ? std::max((1.0f - hNl[k]) * st.P_e[k], 0.0f) : 0.0f;
  }
  st.suppressor.Process(st.P_e.data(), st.noise_estimator.noise().data(), st.residual_echo.data(),
                        st.suppressor_gain.data());
  st.error_bank.ApplyGain(st.suppressor_gain.data());

  // 14.
  if (!psycho) {
    st.error_bank.ApplyGain(hNl);
    // Added after both gains, so neither attenuates the noise.
    ComfortNoise(st);
    st.error_bank.AddSpectrum(st.comfort_spectrum.data());
  }

  // 15.
  st.error_bank.Synthesize(st.block_float.data());
  for (int i = 0; i < F; ++i) out[i] = RoundToInt16(st.block_float[i]);
}

}  // namespace KstAec
