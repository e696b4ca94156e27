// The non-linear processor: coherence-based suppression gains with overdrive, the delay search
// that picks the far-end history slot, the filter reset, comfort noise, the high band and the
// NLP-mode, partition-energy and reset records.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "audio/audio_processing/aec/aec_core.h"
#include "audio/audio_processing/aec/aec_core_internal.h"
#include "audio/audio_processing/aec/aec_nlp_math.h"

namespace aec::internal {

namespace {

static_assert(std::endian::native == std::endian::little, "records are written as little-endian values");

constexpr float kMinOverDrive[3] = {3.0f, 6.0f, 15.0f};
constexpr float kTargetSupp[3] = {-6.9f, -11.5f, -18.4f};
constexpr float kPrefBandQuant = 0.75f;
constexpr float kPrefBandQuantLow = 0.5f;
constexpr int kPrefBandSize = 24;
constexpr float kResetRatio = 19.95f;  // 13 dB
constexpr float kHighBandComfortScale = 0.4f;
// The far/near coherence of two independent talkers, as these smoothed spectra estimate it, lies
// below this nearly always: only what stands above it is taken for echo. Taken whole, that
// estimation noise raised to the overdrive cut a near talker by up to 20 dB whenever the far end
// talked, with no echo path at all. In a call's recording it exceeded 0.2 in 2.5 % of the bins
// and 0.4 in 0.2 %: at 0.2 one or two bins of every block were still cut deeply at random,
// which the far end heard as a warbling talker (18-37 dB segmental SNR while the far end talked).
constexpr float kIndependentCoherence = 0.4f;
// Echo is judged seen only once the far end has talked this many blocks since it was last
// silent for a while. Where the far talker and ours start together out of silence, the smoothed
// spectra hold only those first blocks and two independent talkers read as coherent for up to
// five of them; taken for echo, that held the suppressor in its echo state for seconds and cut
// our talker by 5-14 dB with no echo path at all. Echo stays coherent as long as the far end talks.
constexpr int kFarTalkBlocksBeforeEchoSeen = 8;
// 20 dB: at 10 dB the evidence also showed at the edges of our talker's pauses in double talk
// (the filter taking 10-14 dB out of echo 10 dB under him), and the blocks of his next words went
// to the echo branch and were cut; a reverberant room that hides the echo path from the
// coherence still has its filter take 20 dB and more out.
constexpr float kFilterCancelsRatio = 100.0f;

// Gains above the preferred-band gain are pulled towards it, more at high frequencies; the
// overdrive bites harder there too.
const std::array<float, kPartLen1> kWeightCurve = [] {
  std::array<float, kPartLen1> w{};
  for (int i = 1; i < kPartLen1; ++i)
    w[i] = 0.1f + 0.3f * std::sqrt(static_cast<float>(i - 1) / (kPartLen - 1));
  return w;
}();
const std::array<float, kPartLen1> kOverDriveCurve = [] {
  std::array<float, kPartLen1> c{};
  for (int i = 0; i < kPartLen1; ++i) c[i] = 1.0f + std::sqrt(static_cast<float>(i) / kPartLen);
  return c;
}();

float Power(const Spectrum& s, int k) {
  return s[0][k] * s[0][k] + s[1][k] * s[1][k];
}

void Window(const std::array<float, kPartLen2>& in, std::array<float, kPartLen2>& out) {
  for (int i = 0; i < kPartLen; ++i) {
    out[i] = in[i] * kSqrtHanning[i];
    out[kPartLen + i] = in[kPartLen + i] * kSqrtHanning[kPartLen - i];
  }
}

// Uniform on [0, 1): a small linear congruential generator, deterministic per instance.
float NextUniform(std::uint32_t& seed) {
  seed = seed * 69069u + 1u;
  return static_cast<float>(seed >> 8) / 16777216.0f;
}

// The comfort noise's weight, sqrt(max(1 - g^2, 0)). A gain below 2^-40 is raised to it first:
// 1 - g^2 is 1 either way, but the square of a tiny gain (common where the overdrive bites)
// is subnormal and takes the processor's slow path.
constexpr float kTinyGain = 0x1p-40f;

float NoiseWeight(float gain) {
  // In an intrinsic: the compiler would square the gain as it came and choose afterwards.
  const float g = _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(kTinyGain), _mm_set_ss(gain)));  // keeps a NaN
  return std::sqrt(std::max(1.0f - g * g, 0.0f));
}

// Noise shaped like the near end's minimum power, weighted where the gain removed the signal
// so the background stays level; also the high band's share, at the upper half's average.
void ComfortNoise(AecCore& core, Spectrum& efw, Spectrum& noise_h, const std::array<float, kPartLen1>& gain) {
  // The random phases in turns, drawn for bins 1 .. 64 in order; the bins go in the groups of
  // four the gains were written in (bin 0 gets no noise), the last bin alone.
  alignas(16) float turns[kPartLen1 + 3], cos_phase[kPartLen1 + 3], sin_phase[kPartLen1 + 3];
  turns[0] = 0;
  for (int k = 1; k < kPartLen1; ++k) turns[k] = NextUniform(core.seed);
  const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
  const auto add_noise = [&](int k, __m128 u, __m128 keep) {
    __m128 c, s;
    nlp_math::CosSinTurns(u, c, s);
    _mm_store_ps(cos_phase + k, c);
    _mm_store_ps(sin_phase + k, s);
    const __m128 noise = _mm_sqrt_ps(_mm_loadu_ps(&core.noise_pow[k]));
    const __m128 g = _mm_max_ps(_mm_set1_ps(kTinyGain), _mm_loadu_ps(&gain[k]));  // as NoiseWeight
    const __m128 weight = _mm_sqrt_ps(_mm_max_ps(_mm_sub_ps(one, _mm_mul_ps(g, g)), zero));
    const __m128 amplitude = _mm_mul_ps(weight, noise);
    const __m128 re = _mm_loadu_ps(&efw[0][k]), im = _mm_loadu_ps(&efw[1][k]);
    const __m128 new_re = _mm_add_ps(re, _mm_mul_ps(amplitude, c));
    const __m128 new_im = _mm_sub_ps(im, _mm_mul_ps(amplitude, s));
    _mm_storeu_ps(&efw[0][k], _mm_or_ps(_mm_and_ps(keep, re), _mm_andnot_ps(keep, new_re)));
    _mm_storeu_ps(&efw[1][k], _mm_or_ps(_mm_and_ps(keep, im), _mm_andnot_ps(keep, new_im)));
  };
  add_noise(0, _mm_load_ps(turns), _mm_castsi128_ps(_mm_set_epi32(0, 0, 0, -1)));
  for (int k = 4; k < kPartLen; k += 4) add_noise(k, _mm_load_ps(turns + k), zero);
  {
    // The last bin has no imaginary part.
    const int k = kPartLen;
    __m128 c, s;
    nlp_math::CosSinTurns(_mm_set_ss(turns[k]), c, s);
    cos_phase[k] = _mm_cvtss_f32(c);
    sin_phase[k] = _mm_cvtss_f32(s);
    const float noise = std::sqrt(core.noise_pow[k]);
    efw[0][k] += NoiseWeight(gain[k]) * noise * cos_phase[k];
  }
  if (core.samp_freq != 32000) return;
  float noise_avg = 0, weight_avg = 0;
  int n = 0;
  for (int k = kPartLen1 / 2; k < kPartLen1; ++k, ++n) {
    noise_avg += std::sqrt(core.noise_pow[k]);
    weight_avg += NoiseWeight(gain[k]);
  }
  noise_avg /= static_cast<float>(n);
  weight_avg /= static_cast<float>(n);
  noise_h[0][0] = noise_h[1][0] = 0;
  for (int k = 1; k < kPartLen1; ++k) {
    noise_h[0][k] = weight_avg * noise_avg * cos_phase[k];
    noise_h[1][k] = k < kPartLen ? -weight_avg * noise_avg * sin_phase[k] : 0.0f;
  }
}

void WriteRecord(std::FILE* file, const void* data, std::size_t bytes) {
  if (file != nullptr) std::fwrite(data, 1, bytes, file);
}

}  // namespace

void DelaySearch(AecCore& core) {
  float strongest_energy = 0;
  int strongest = 0;
  for (int p = 0; p < core.num_partitions; ++p) {
    float energy = 0;
    for (int k = 0; k < kPartLen1; ++k) energy += Power(core.wf_buf[p], k);
    core.partition_energy[p] = energy;
    if (energy > strongest_energy) {
      strongest_energy = energy;
      strongest = p;
    }
  }
  if (core.delay_filtering) {
    for (int p = 0; p < core.num_partitions; ++p) {
      core.delay_counter[p] = p == strongest ? std::min(core.delay_counter[p] + 1, kCounterMax)
                                             : std::max(core.delay_counter[p] - 1, 0);
    }
    strongest = static_cast<int>(
        std::max_element(core.delay_counter.begin(), core.delay_counter.begin() + core.num_partitions) -
        core.delay_counter.begin());
  }
  core.delay_idx = strongest;
  core.reported_delay_idx = strongest;
  if (core.metric_logging) {
    WriteRecord(core.records.part_energy, core.partition_energy.data(), sizeof(float) * kMaxPartitions);
  }
}

void NonLinearProcessing(AecCore& core, float* output, float* output_h) {
  const int pref_band_size = kPrefBandSize / core.mult;
  const int min_pref_band = 4 / core.mult;
  const float g_coh0 = core.mult == 1 ? 0.9f : 0.93f;
  const float g_coh1 = 1.0f - g_coh0;

  if (++core.delay_est_ctr >= 10 * core.mult) {
    core.delay_est_ctr = 0;
    DelaySearch(core);
  }

  std::array<float, kPartLen2> fft;
  Spectrum dfw, efw;
  Window(core.d_buf, fft);
  TimeToFrequency(fft, dfw);
  Window(core.e_buf, fft);
  TimeToFrequency(fft, efw);
  const Spectrum& xfw = WindowedFar(core, core.delay_idx);

  float sd_sum = 0, se_sum = 0;
  float sx_sum = 0;
  for (int k = 0; k < kPartLen1; ++k) {
    core.sd[k] = g_coh0 * core.sd[k] + g_coh1 * Power(dfw, k);
    core.se[k] = g_coh0 * core.se[k] + g_coh1 * Power(efw, k);
    // The floor keeps a silent far end from making the coherence 0 / 0.
    core.sx[k] = g_coh0 * core.sx[k] + g_coh1 * std::max(Power(xfw, k), 15.0f);
    core.sde[0][k] = g_coh0 * core.sde[0][k] + g_coh1 * (dfw[0][k] * efw[0][k] + dfw[1][k] * efw[1][k]);
    core.sde[1][k] = g_coh0 * core.sde[1][k] + g_coh1 * (dfw[0][k] * efw[1][k] - dfw[1][k] * efw[0][k]);
    core.sxd[0][k] = g_coh0 * core.sxd[0][k] + g_coh1 * (dfw[0][k] * xfw[0][k] + dfw[1][k] * xfw[1][k]);
    core.sxd[1][k] = g_coh0 * core.sxd[1][k] + g_coh1 * (dfw[0][k] * xfw[1][k] - dfw[1][k] * xfw[0][k]);
    sd_sum += core.sd[k];
    sx_sum += core.sx[k];
    se_sum += core.se[k];
  }
  core.near_sum = sd_sum;
  core.error_sum = se_sum;

  // A diverged filter is not trusted: its error is replaced by the near end.
  if (core.divergence_state == 0) {
    if (se_sum > sd_sum) core.divergence_state = 1;
  } else if (se_sum * 1.05f < sd_sum) {
    core.divergence_state = 0;
  }
  if (core.divergence_state == 1) efw = dfw;

  if (se_sum > kResetRatio * sd_sum) {
    for (auto* filter : {&core.wf_buf, &core.wf_out}) {
      for (Spectrum& w : *filter) {
        w[0].fill(0);
        w[1].fill(0);
      }
    }
    core.out_filter_cancels = false;
    core.reset_flag = 1;
  }
  if (core.metric_logging) {
    const std::int32_t record[3] = {core.reset_flag.load(), core.divergence_state, core.echo_state};
    WriteRecord(core.records.reset, record, sizeof record);
  }

  std::array<float, kPartLen1> cohde, cohxd, echo_cohxd, h_nl;
  for (int k = 0; k < kPartLen1; ++k) {
    // Coherences are at most 1; rounding on a block the far end fully explains can put them a
    // hair above it, and a negative 1 - cohxd turns the overdrive's pow and log into NaN.
    cohde[k] = std::clamp(Power(core.sde, k) / (core.sd[k] * core.se[k] + 1e-10f), 0.0f, 1.0f);
    cohxd[k] = std::clamp(Power(core.sxd, k) / (core.sx[k] * core.sd[k] + 1e-10f), 0.0f, 1.0f);
    echo_cohxd[k] = std::max(0.0f, (cohxd[k] - kIndependentCoherence) / (1.0f - kIndependentCoherence));
  }
  float h_nl_xd_avg = 0, h_nl_de_avg = 0, echo_xd_avg = 0;
  for (int k = min_pref_band; k < min_pref_band + pref_band_size; ++k) {
    h_nl_xd_avg += cohxd[k];
    h_nl_de_avg += cohde[k];
    echo_xd_avg += echo_cohxd[k];
  }
  h_nl_xd_avg = 1.0f - h_nl_xd_avg / static_cast<float>(pref_band_size);
  h_nl_de_avg /= static_cast<float>(pref_band_size);
  echo_xd_avg = 1.0f - echo_xd_avg / static_cast<float>(pref_band_size);

  // Whether echo was seen: the whole coherence counts while the linear filter takes something
  // (3 dB or more) out of the near end, where the echo is; otherwise only the coherence above
  // what two independent talkers show. Once echo was seen, the whole coherence is suppressed,
  // reverberant residues included.
  const float seen_xd_avg = se_sum * 2.0f < sd_sum ? h_nl_xd_avg : echo_xd_avg;
  // Silent: the far end's smoothed spectrum within 3 dB of its floor, a pause of a few hundred ms.
  const bool far_silent = sx_sum < 2.0f * 15.0f * kPartLen1;
  core.far_talk_blocks = far_silent ? 0 : std::min(core.far_talk_blocks + 1, kFarTalkBlocksBeforeEchoSeen);
  // A filter that takes 20 dB out of the near end shows the echo path whatever the coherence
  // at its strongest partition: in a room whose reverberation outlasts the filter that
  // coherence stays low for seconds, and the suppressor let the residual echo through.
  const bool filter_cancels = se_sum * kFilterCancelsRatio < sd_sum;
  if (core.far_talk_blocks >= kFarTalkBlocksBeforeEchoSeen && (seen_xd_avg < 0.75f || filter_cancels) &&
      seen_xd_avg < core.h_nl_xd_avg_min) {
    core.h_nl_xd_avg_min = seen_xd_avg;
  }
  if (h_nl_de_avg > 0.98f && h_nl_xd_avg > 0.9f) {
    core.st_near_state = 1;
  } else if (h_nl_de_avg < 0.95f || h_nl_xd_avg < 0.8f) {
    core.st_near_state = 0;
  }

  float h_nl_fb = 0, h_nl_fb_low = 0;
  int branch = 0;
  if (core.h_nl_xd_avg_min == 1.0f) {
    core.echo_state = 0;
    core.over_drive = kMinOverDrive[core.nlp_mode];
    if (core.st_near_state == 1) {
      h_nl = cohde;
      h_nl_fb = h_nl_fb_low = h_nl_de_avg;
      branch = 0;
    } else {
      for (int k = 0; k < kPartLen1; ++k) h_nl[k] = 1.0f - echo_cohxd[k];
      h_nl_fb = h_nl_fb_low = echo_xd_avg;
      branch = 1;
    }
  } else if (core.st_near_state == 1) {
    core.echo_state = 0;
    h_nl = cohde;
    h_nl_fb = h_nl_fb_low = h_nl_de_avg;
    branch = 2;
  } else {
    core.echo_state = 1;
    for (int k = 0; k < kPartLen1; ++k) h_nl[k] = std::min(cohde[k], 1.0f - cohxd[k]);
    float pref[kPrefBandSize];
    std::copy(h_nl.begin() + min_pref_band, h_nl.begin() + min_pref_band + pref_band_size, pref);
    std::sort(pref, pref + pref_band_size);
    h_nl_fb = pref[static_cast<int>(std::floor(kPrefBandQuant * static_cast<float>(pref_band_size - 1)))];
    h_nl_fb_low =
        pref[static_cast<int>(std::floor(kPrefBandQuantLow * static_cast<float>(pref_band_size - 1)))];
    branch = 3;
  }

  // The local minimum of the preferred-band gain sets the overdrive once it has held.
  if (h_nl_fb_low < 0.6f && h_nl_fb_low < core.h_nl_fb_local_min) {
    core.h_nl_fb_local_min = h_nl_fb_low;
    core.h_nl_fb_min = h_nl_fb_low;
    core.h_nl_new_min = 1;
    core.h_nl_min_ctr = 0;
  }
  core.h_nl_fb_local_min = std::min(core.h_nl_fb_local_min + 0.0008f / static_cast<float>(core.mult), 1.0f);
  core.h_nl_xd_avg_min = std::min(core.h_nl_xd_avg_min + 0.0006f / static_cast<float>(core.mult), 1.0f);
  if (core.h_nl_new_min == 1) ++core.h_nl_min_ctr;
  if (core.h_nl_min_ctr == 2) {
    core.h_nl_new_min = 0;
    core.h_nl_min_ctr = 0;
    core.over_drive = std::max(kTargetSupp[core.nlp_mode] / (std::log(core.h_nl_fb_min + 1e-10f) + 1e-10f),
                               kMinOverDrive[core.nlp_mode]);
  }
  if (core.over_drive < core.over_drive_sm) {
    core.over_drive_sm = 0.99f * core.over_drive_sm + 0.01f * core.over_drive;
  } else {
    core.over_drive_sm = 0.9f * core.over_drive_sm + 0.1f * core.over_drive;
  }
  if (core.metric_logging) {
    const float record[7] = {core.over_drive,
                             core.over_drive_sm,
                             core.h_nl_fb_local_min,
                             core.h_nl_fb_min,
                             static_cast<float>(core.h_nl_new_min),
                             static_cast<float>(core.h_nl_min_ctr),
                             static_cast<float>(branch)};
    WriteRecord(core.records.nlp_mode, record, sizeof record);
  }

  // With no echo seen for seconds and the near end talking, the error/near coherence falls below
  // 1 only where the filter misadapts on the near talker: raised to the overdrive (15 to 30 at
  // high suppression) that cut a near talker by up to 20 dB while the far end talked into a room
  // with no echo path. There the coherence is the gain as it stands.
  const bool overdriven = branch != 0;
  const __m128 fb = _mm_set1_ps(h_nl_fb), one = _mm_set1_ps(1.0f), drive = _mm_set1_ps(core.over_drive_sm);
  const auto gains = [&](int k) {
    const __m128 weight = _mm_loadu_ps(&kWeightCurve[k]);
    __m128 h = _mm_loadu_ps(&h_nl[k]);
    const __m128 pulled = _mm_add_ps(_mm_mul_ps(weight, fb), _mm_mul_ps(_mm_sub_ps(one, weight), h));
    const __m128 above = _mm_cmpgt_ps(h, fb);
    h = _mm_or_ps(_mm_and_ps(above, pulled), _mm_andnot_ps(above, h));
    if (overdriven) h = nlp_math::PowUnit(h, _mm_mul_ps(drive, _mm_loadu_ps(&kOverDriveCurve[k])));
    _mm_storeu_ps(&h_nl[k], h);
    _mm_storeu_ps(&efw[0][k], _mm_mul_ps(_mm_loadu_ps(&efw[0][k]), h));
    _mm_storeu_ps(&efw[1][k], _mm_mul_ps(_mm_loadu_ps(&efw[1][k]), h));
  };
  for (int k = 0; k < kPartLen; k += 4) gains(k);
  {
    const int k = kPartLen;
    float h = h_nl[k];
    if (h > h_nl_fb) h = kWeightCurve[k] * h_nl_fb + (1.0f - kWeightCurve[k]) * h;
    if (overdriven)
      h = _mm_cvtss_f32(nlp_math::PowUnit(_mm_set_ss(h), _mm_set_ss(core.over_drive_sm * kOverDriveCurve[k])));
    h_nl[k] = h;
    efw[0][k] *= h;
    efw[1][k] *= h;
  }
  Spectrum noise_h{};
  ComfortNoise(core, efw, noise_h, h_nl);

  FrequencyToTime(efw, fft);
  for (int i = 0; i < kPartLen; ++i) {
    output[i] = std::clamp(fft[i] * kSqrtHanning[i] + core.out_overlap[i], -32768.0f, 32767.0f);
    core.out_overlap[i] = fft[kPartLen + i] * kSqrtHanning[kPartLen - i];
  }

  if (core.samp_freq == 32000) {
    // The high band follows the lower band's gain over 4-8 kHz, one block late like the
    // lower band's overlap-add.
    float gain_h = 0;
    const int from = kPartLen / 2 - 1;
    for (int k = from; k < kPartLen1; ++k) gain_h += h_nl[k];
    gain_h /= static_cast<float>(kPartLen1 - from);
    FrequencyToTime(noise_h, fft);
    for (int i = 0; i < kPartLen; ++i) {
      output_h[i] =
          std::clamp(core.d_buf_h[i] * gain_h + kHighBandComfortScale * fft[i], -32768.0f, 32767.0f);
    }
  }
}

}  // namespace aec::internal
