// Lifecycle, buffering and the block's adaptive filter.
#include "audio/audio_processing/aec/aec_core.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <new>

#include "audio/audio_processing/aec/aec_core_internal.h"
#include "audio/audio_processing/aec/aec_filter_bins.h"
#include "dft/RealDft.h"

namespace aec {

namespace {

// The filter's bin loops at the widest vectors the processor has; chosen once.
bins::Kernels ChooseBins() {
  __builtin_cpu_init();  // in case the first core is made before the processor was identified
  return __builtin_cpu_supports("avx") ? bins::WideKernels() : bins::KernelsOf<bins::Four>();
}

const bins::Kernels& Bins() {
  static const bins::Kernels kernels = ChooseBins();
  return kernels;
}

}  // namespace

namespace internal {

const std::array<float, kPartLen1> kSqrtHanning = [] {
  std::array<float, kPartLen1> w{};
  for (int i = 0; i < kPartLen1; ++i) w[i] = static_cast<float>(std::sin(M_PI * i / kPartLen2));
  return w;
}();

namespace {

// Bytes of work area each transform brings on its stack; the kit's own need is checked against
// it when the transform is made.
constexpr std::int32_t kDftWorkBytes = 1024;

// The inverse scaled by 1 / 128 inside the kit: a power of two, so the samples are the same as
// scaling afterwards, with no pass of our own.
const RealDftSpec* MakeDft() {
  RealDftSpec* spec = nullptr;
  if (realDftCreateSpec(&spec, kPartLen2, realDftScaleInverse, 2) != realDftOk) return nullptr;
  std::int32_t bytes = 0;
  if (realDftGetBufferSize(spec, &bytes) != realDftOk || bytes > kDftWorkBytes) {
    realDftFreeSpec(spec);
    return nullptr;
  }
  return spec;
}

// The kit's packed spectrum: [R0, R1, I1, ..., R63, I63, R64], its imaginary parts the negatives
// of the spectra's.
struct Packed {
  alignas(32) float v[kPartLen2];
};

// Writes the spectrum to re/im; the groups of four as the kit's wide bodies write them (see
// bins::Pack).
void Unpack(const Packed& p, float* re, float* im) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  const auto group = [&](int k) {
    const __m128 a = _mm_loadu_ps(p.v + 2 * k - 1), b = _mm_loadu_ps(p.v + 2 * k + 3);
    _mm_storeu_ps(re + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(im + k, _mm_xor_ps(sign, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
  };
  for (int k = 1; k < bins::kLowGroupsEnd; k += 4) group(k);
  for (int k = bins::kLowGroupsEnd; k < bins::kHighGroupsBegin; ++k) {
    re[k] = p.v[2 * k - 1];
    im[k] = -p.v[2 * k];
  }
  for (int k = bins::kHighGroupsBegin; k < kPartLen; k += 4) group(k);
  re[0] = p.v[0];
  im[0] = 0;
  re[kPartLen] = p.v[kPartLen2 - 1];
  im[kPartLen] = 0;
}

const RealDftSpec* Dft() {
  static const RealDftSpec* const spec = MakeDft();
  return spec;
}

}  // namespace

void TimeToFrequency(const std::array<float, kPartLen2>& time, Spectrum& freq) {
  alignas(64) std::uint8_t work[kDftWorkBytes];
  Packed packed;
  realDftForward(time.data(), packed.v, Dft(), work);
  Unpack(packed, freq[0].data(), freq[1].data());
}

void FrequencyToTime(const Spectrum& freq, std::array<float, kPartLen2>& time) {
  alignas(64) std::uint8_t work[kDftWorkBytes];
  Packed packed;
  Bins().pack(freq[0].data(), freq[1].data(), packed.v);
  realDftInverse(packed.v, time.data(), Dft(), work);
}

}  // namespace internal

namespace {

using internal::Dft;
using internal::FrequencyToTime;
using internal::kDftWorkBytes;
using internal::Packed;
using internal::TimeToFrequency;

static_assert(sizeof(Spectrum) == bins::kSpectrum * sizeof(float), "a spectrum is its 130 floats");

const float* Floats(const Spectrum& s) {
  return s[0].data();
}

float* Floats(Spectrum& s) {
  return s[0].data();
}

// The far-end history in partition order at the current block position, as floats.
using History = std::array<const float*, kMaxPartitions>;

// The position may lie beyond P for a while after P was lowered; the slots then wrap once.
void HistoryInOrder(const AecCore& core, History& x) {
  for (int i = 0; i < core.num_partitions; ++i) {
    int slot = i + core.xf_buf_block_pos;
    if (slot >= core.num_partitions) slot -= core.num_partitions;
    x[i] = Floats(core.xf_buf[slot]);
  }
}

// The echo estimate of the coefficients `wf`, and the far-end power in the history for the
// step's normalisation.
void FilterFar(const AecCore& core, const std::array<Spectrum, kMaxPartitions>& wf, const History& x,
               Spectrum& yf, std::array<float, kPartLen1>& history_pow) {
  Bins().filter(core.num_partitions, x.data(), Floats(wf[0]), Floats(yf), history_pow.data());
  float re = 0, im = 0, pow = 0;
  for (int i = 0; i < core.num_partitions; ++i) {
    const float xr = x[i][kPartLen], xi = x[i][bins::kImag + kPartLen];
    const Spectrum& w = wf[i];
    re += xr * w[0][kPartLen] - xi * w[1][kPartLen];
    im += xr * w[1][kPartLen] + xi * w[0][kPartLen];
    pow += xr * xr + xi * xi;
  }
  yf[0][kPartLen] = re;
  yf[1][kPartLen] = im;
  history_pow[kPartLen] = pow;
}

// The smoothed far-end power times P stands for the power in the history only while the far
// end is steady; after a loud stretch the history holds more, and a step normalised by the
// smaller figure overshoots and diverges once P reaches a few dozen partitions. The step is
// normalised by the larger of the two.
void ScaleErrorSignal(const AecCore& core, const std::array<float, kPartLen1>& history_pow, Spectrum& ef) {
  const float threshold = core.normal_error_threshold;
  const __m128 tiny = _mm_set1_ps(1e-10f), threshold4 = _mm_set1_ps(threshold),
               mu4 = _mm_set1_ps(core.normal_mu);
  for (int k = 0; k < kPartLen; k += 4) {
    // max(history, x_pow) keeps x_pow on a tie or a NaN, as std::max(x_pow, history) does.
    const __m128 norm =
        _mm_add_ps(_mm_max_ps(_mm_load_ps(&history_pow[k]), _mm_loadu_ps(&core.x_pow[k])), tiny);
    __m128 re = _mm_div_ps(_mm_loadu_ps(&ef[0][k]), norm);
    __m128 im = _mm_div_ps(_mm_loadu_ps(&ef[1][k]), norm);
    const __m128 magnitude = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
    const __m128 over = _mm_cmpgt_ps(magnitude, threshold4);
    const __m128 scale = _mm_div_ps(threshold4, _mm_add_ps(magnitude, tiny));
    re = _mm_or_ps(_mm_and_ps(over, _mm_mul_ps(re, scale)), _mm_andnot_ps(over, re));
    im = _mm_or_ps(_mm_and_ps(over, _mm_mul_ps(im, scale)), _mm_andnot_ps(over, im));
    _mm_storeu_ps(&ef[0][k], _mm_mul_ps(re, mu4));
    _mm_storeu_ps(&ef[1][k], _mm_mul_ps(im, mu4));
  }
  const int k = kPartLen;
  const float norm = std::max(core.x_pow[k], history_pow[k]) + 1e-10f;
  ef[0][k] /= norm;
  ef[1][k] /= norm;
  const float magnitude = std::sqrt(ef[0][k] * ef[0][k] + ef[1][k] * ef[1][k]);
  if (magnitude > threshold) {
    const float scale = threshold / (magnitude + 1e-10f);
    ef[0][k] *= scale;
    ef[1][k] *= scale;
  }
  ef[0][k] *= core.normal_mu;
  ef[1][k] *= core.normal_mu;
}

// Each partition moves by the correlation of its far-end history with the error, constrained
// to 64 taps so the circular product stays a linear convolution.
void FilterAdaptation(AecCore& core, const History& x, const Spectrum& ef) {
  alignas(64) std::uint8_t work[kDftWorkBytes];
  const RealDftSpec* dft = Dft();
  const bins::Kernels& kernels = Bins();
  Packed packed;
  alignas(32) std::array<float, kPartLen2> fft;
  for (int i = 0; i < core.num_partitions; ++i) {
    kernels.packed_gradient(x[i], Floats(ef), packed.v);
    // Back to time, the second half cut, forward again.
    realDftInverse(packed.v, fft.data(), dft, work);
    const __m128 zero = _mm_setzero_ps();
    for (int n = kPartLen; n < kPartLen2; n += 4) _mm_store_ps(&fft[n], zero);
    realDftForward(fft.data(), packed.v, dft, work);
    Spectrum& w = core.wf_buf[i];
    kernels.add_packed(packed.v, w[0].data(), w[1].data());
  }
}

// The filter adapts on every block, and a near talker over the far end misadapts it: its error
// then exceeded the near end for seconds after the far end began, which the NLP took for echo and
// cut our talker by 20-50 dB. The output therefore comes from a copy of its coefficients, taken
// only while the adapting filter's error has been clearly the smaller of the two: as it
// converges, after the path moved, and whenever the copy's error outgrows the near end. In double
// talk the near talker dominates both errors and what misadaptation adds keeps the copy in place.
bool TakeAdaptingFilter(AecCore& core, const float* adapting_e, const float* out_e) {
  constexpr float kSmoothing = 0.9f;
  constexpr float kBetter = 0.7f;  // 1.5 dB
  float adapting = 0, out = 0;
  for (int i = 0; i < kPartLen; ++i) {
    adapting += adapting_e[i] * adapting_e[i];
    out += out_e[i] * out_e[i];
  }
  core.adapting_error_pow = kSmoothing * core.adapting_error_pow + (1 - kSmoothing) * adapting;
  core.out_error_pow = kSmoothing * core.out_error_pow + (1 - kSmoothing) * out;
  if (core.adapting_error_pow >= kBetter * core.out_error_pow) return false;
  std::copy(core.wf_buf.begin(), core.wf_buf.begin() + core.num_partitions, core.wf_out.begin());
  core.out_error_pow = core.adapting_error_pow;
  return true;
}

// Double talk, once the output filter has shown it cancels (its error 10 dB under the near end):
// the near end then stands well above that filter's echo estimate only with a talker of its own
// in it, or a path that got much louder. The adapting filter steps a tenth as far there, so a
// near talker hardly moves it while a louder path is still learnt. A path that moved at the same
// level keeps the near end near the estimate and is learnt at full speed.
constexpr float kDoubleTalkStep = 0.1f;

bool DoubleTalk(AecCore& core, const float* d, const float* y, const float* e) {
  constexpr float kSmoothing = 0.9f;
  constexpr float kCancels = 0.1f;
  constexpr float kMargin = 4.0f;  // 6 dB
  float near = 0, estimate = 0, error = 0;
  for (int i = 0; i < kPartLen; ++i) {
    near += d[i] * d[i];
    estimate += y[i] * y[i];
    error += e[i] * e[i];
  }
  core.near_pow = kSmoothing * core.near_pow + (1 - kSmoothing) * near;
  core.estimate_pow = kSmoothing * core.estimate_pow + (1 - kSmoothing) * estimate;
  core.out_filter_error_pow = kSmoothing * core.out_filter_error_pow + (1 - kSmoothing) * error;
  if (core.out_filter_error_pow < kCancels * core.near_pow) core.out_filter_cancels = true;
  return core.out_filter_cancels && core.near_pow > kMargin * core.estimate_pow;
}

// Minimum statistics of the near-end power, ramped in from zero over the first blocks so that
// comfort noise does not start with a burst.
void EstimateNoise(AecCore& core) {
  constexpr float kStep = 0.1f;
  constexpr float kRamp = 1.0002f;
  const int init_blocks = 500 * core.mult;
  if (core.noise_est_ctr > 50) {
    for (int k = 0; k < kPartLen1; ++k) {
      if (core.d_pow[k] < core.d_min_pow[k]) {
        core.d_min_pow[k] = (core.d_pow[k] + kStep * (core.d_min_pow[k] - core.d_pow[k])) * kRamp;
      } else {
        core.d_min_pow[k] *= kRamp;
      }
    }
  }
  if (core.noise_est_ctr < init_blocks) {
    ++core.noise_est_ctr;
    for (int k = 0; k < kPartLen1; ++k) {
      if (core.d_min_pow[k] > core.d_init_min_pow[k]) {
        core.d_init_min_pow[k] = 0.999f * core.d_init_min_pow[k] + 0.001f * core.d_min_pow[k];
      } else {
        core.d_init_min_pow[k] = core.d_min_pow[k];
      }
    }
    core.noise_pow = core.d_init_min_pow;
  } else {
    core.noise_pow = core.d_min_pow;
  }
}

// The handover: what the front end set since the last block takes effect now, for the whole
// block.
void TakeRequests(AecCore& core) {
  core.num_partitions =
      std::clamp(core.requested_partitions.load(std::memory_order_relaxed), kMinPartitions, kMaxPartitions);
  core.delay_filtering = core.requested_delay_filtering.load(std::memory_order_relaxed) != 0;
  core.nlp_mode = std::clamp(core.requested_nlp_mode.load(std::memory_order_relaxed), 0, 2);
  core.metrics_on = core.requested_metrics.load(std::memory_order_relaxed) != 0;
  core.delay_logging = core.requested_delay_logging.load(std::memory_order_relaxed) != 0;
}

bool Finite(const float* v, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

void ResetAdaptiveState(AecCore& core);

void ProcessBlock(AecCore& core, float* out, float* out_h, float* out_linear) {
  TakeRequests(core);
  // Without a new far-end partition the last one is repeated; before the first, silence.
  static const AecCore::FarPartition kSilence{};
  if (core.far_available == 0) AecCore_MoveFarReadPtr(&core, -1);
  const AecCore::FarPartition* far_ptr = &kSilence;
  if (core.far_available > 0) {
    far_ptr = &core.far_ring[core.far_read];
    core.far_read = (core.far_read + 1) % kFarBufferPartitions;
    --core.far_available;
  }
  const AecCore::FarPartition& far = *far_ptr;

  std::copy(core.near_buf.begin(), core.near_buf.begin() + kPartLen, core.d_buf.begin() + kPartLen);
  std::copy(core.near_buf_h.begin(), core.near_buf_h.begin() + kPartLen, core.d_buf_h.begin() + kPartLen);
  const float* d = core.d_buf.data() + kPartLen;

  Spectrum df;
  TimeToFrequency(core.d_buf, df);
  const float p = static_cast<float>(core.num_partitions);
  float abs_far[kPartLen1], abs_near[kPartLen1];
  for (int k = 0; k < kPartLen1; ++k) {
    const float far_spectrum = far.xf[0][k] * far.xf[0][k] + far.xf[1][k] * far.xf[1][k];
    core.x_pow[k] = 0.9f * core.x_pow[k] + 0.1f * p * far_spectrum;
    const float near_spectrum = df[0][k] * df[0][k] + df[1][k] * df[1][k];
    core.d_pow[k] = 0.9f * core.d_pow[k] + 0.1f * near_spectrum;
    if (core.delay_logging) {
      abs_far[k] = std::sqrt(far_spectrum);
      abs_near[k] = std::sqrt(near_spectrum);
    }
  }
  EstimateNoise(core);
  if (core.delay_logging) core.delay_logger.Process(abs_far, abs_near);

  // The windowed history always keeps all 60 partitions.
  if (--core.xfw_newest < 0) core.xfw_newest = kMaxPartitions - 1;
  core.xfw_buf[core.xfw_newest] = far.xfw;

  --core.xf_buf_block_pos;
  if (core.xf_buf_block_pos < 0) core.xf_buf_block_pos = core.num_partitions - 1;
  core.xf_buf[core.xf_buf_block_pos] = far.xf;

  History history;
  HistoryInOrder(core, history);
  // The adapting filter's error, and the output filter's echo estimate y and error e.
  alignas(16) std::array<float, kPartLen1> history_pow;
  alignas(32) std::array<float, kPartLen2> fft;
  float adapting_e[kPartLen], y[kPartLen], e[kPartLen];
  {
    Spectrum yf;
    FilterFar(core, core.wf_buf, history, yf, history_pow);
    FrequencyToTime(yf, fft);
    for (int i = 0; i < kPartLen; ++i) adapting_e[i] = d[i] - fft[kPartLen + i];
    FilterFar(core, core.wf_out, history, yf, history_pow);
    FrequencyToTime(yf, fft);
    for (int i = 0; i < kPartLen; ++i) {
      y[i] = fft[kPartLen + i];
      e[i] = d[i] - y[i];
    }
  }
  if (TakeAdaptingFilter(core, adapting_e, e)) {
    std::copy(adapting_e, adapting_e + kPartLen, e);
    for (int i = 0; i < kPartLen; ++i) y[i] = d[i] - e[i];
  }
  internal::UpdateCorrelation(core, d, y);
  std::copy(e, e + kPartLen, core.e_buf.begin() + kPartLen);
  const bool double_talk = DoubleTalk(core, d, y, e);

  std::fill(fft.begin(), fft.begin() + kPartLen, 0.0f);
  std::copy(adapting_e, adapting_e + kPartLen, fft.begin() + kPartLen);
  Spectrum ef;
  TimeToFrequency(fft, ef);
  ScaleErrorSignal(core, history_pow, ef);
  if (double_talk) {
    for (auto& part : ef) {
      for (float& v : part) v *= kDoubleTalkStep;
    }
  }
  FilterAdaptation(core, history, ef);

  // The NLP's overlap-add puts its output one block behind; the linear output follows it.
  std::copy(core.e_buf.begin(), core.e_buf.begin() + kPartLen, out_linear);
  internal::NonLinearProcessing(core, out, out_h);
  const float levels[] = {core.over_drive,       core.over_drive_sm,   core.h_nl_fb_min,
                          core.h_nl_fb_local_min, core.h_nl_xd_avg_min, core.near_sum.load(),
                          core.error_sum.load()};
  const bool high_band = core.samp_freq == 32000;
  if (!Finite(out, kPartLen) || !Finite(out_linear, kPartLen) || (high_band && !Finite(out_h, kPartLen)) ||
      !Finite(levels, static_cast<int>(std::size(levels))) || !Finite(core.sde[0].data(), kPartLen1) ||
      !Finite(core.sde[1].data(), kPartLen1) || !Finite(core.sxd[0].data(), kPartLen1) ||
      !Finite(core.sxd[1].data(), kPartLen1)) {
    // A non-finite value fails every comparison, the divergence reset's too, so it would stay in
    // the filter and the smoothed spectra for good and leave as a full-scale constant (or, in a
    // cross-spectrum whose coherence the gain does not take, stay unseen). The block
    // goes out as the near end and the canceller starts again.
    std::copy(d, d + kPartLen, out);
    std::copy(d, d + kPartLen, out_linear);
    if (high_band) std::copy(core.d_buf_h.begin() + kPartLen, core.d_buf_h.end(), out_h);
    ResetAdaptiveState(core);
    internal::InitMetrics(core);
    core.reset_flag = 1;
    return;
  }
  internal::UpdateLevelsAndMetrics(core, far.time.data(), d, e, out);

  std::copy(core.d_buf.begin() + kPartLen, core.d_buf.end(), core.d_buf.begin());
  std::copy(core.d_buf_h.begin() + kPartLen, core.d_buf_h.end(), core.d_buf_h.begin());
  std::copy(core.e_buf.begin() + kPartLen, core.e_buf.end(), core.e_buf.begin());
}

// The adaptive state: filter, far-end history, spectra and NLP levels back to their start.
void ResetAdaptiveState(AecCore& core) {
  for (auto* bufs : {&core.xf_buf, &core.wf_buf, &core.wf_out, &core.xfw_buf}) {
    for (Spectrum& s : *bufs) {
      s[0].fill(0);
      s[1].fill(0);
    }
  }
  core.xf_buf_block_pos = 0;
  core.xfw_newest = 0;
  core.x_pow.fill(0);
  core.adapting_error_pow = core.out_error_pow = 0;
  core.near_pow = core.estimate_pow = core.out_filter_error_pow = 0;
  core.out_filter_cancels = false;
  core.d_pow.fill(0);
  core.d_min_pow.fill(1.0e6f);
  core.d_init_min_pow.fill(0);
  core.noise_pow = core.d_init_min_pow;
  core.noise_est_ctr = 0;
  core.d_buf.fill(0);
  core.d_buf_h.fill(0);
  core.e_buf.fill(0);
  core.out_overlap.fill(0);

  // Ones keep the first block's coherences finite.
  core.sd.fill(1);
  core.se.fill(1);
  core.sx.fill(0);
  for (Spectrum* s : {&core.sde, &core.sxd}) {
    (*s)[0].fill(0);
    (*s)[1].fill(0);
  }
  core.h_nl_fb_min = core.h_nl_fb_local_min = core.h_nl_xd_avg_min = 1;
  core.far_talk_blocks = 0;
  core.h_nl_new_min = core.h_nl_min_ctr = 0;
  core.over_drive = core.over_drive_sm = 2;
  core.delay_idx = 0;
  core.reported_delay_idx = 0;
  core.delay_est_ctr = 0;
  core.st_near_state = 0;
  core.echo_state = 0;
  core.divergence_state = 0;
  core.seed = 777;

  core.detector_idle = 1;
  core.arming_counter = 0;
  core.smoothed_cross = core.smoothed_near = core.smoothed_estimate = 0;
  core.correlation_ratio = 0;
  core.correlation_threshold = 0.05f;
  core.smoothed_decision = 0;
  core.correlation_state = 0;
  core.reset_flag = 0;
  core.near_sum = 0;
  core.error_sum = 0;
}

}  // namespace

AecCore* AecCore_Create() {
  if (internal::Dft() == nullptr) return nullptr;
  return new (std::nothrow) AecCore();
}

void AecCore_Free(AecCore* core) {
  delete core;
}

int AecCore_Init(AecCore* core, int samp_freq) {
  if (core == nullptr || (samp_freq != 8000 && samp_freq != 16000 && samp_freq != 32000)) return -1;
  core->samp_freq = samp_freq;
  core->mult = samp_freq == 8000 ? 1 : 2;
  core->normal_mu = samp_freq == 8000 ? 0.6f : 0.5f;
  core->normal_error_threshold = samp_freq == 8000 ? 2e-6f : 1.5e-6f;
  TakeRequests(*core);

  core->near_buf.fill(0);
  core->near_buf_h.fill(0);
  core->near_count = 0;
  // One block of silence ahead of the first output: frames of 80 then always find 80 samples.
  core->out_buf.fill(0);
  core->out_buf_h.fill(0);
  core->out_buf_linear.fill(0);
  core->out_count = kPartLen;

  core->far_pre.fill(0);
  core->far_pre_count = 0;
  core->far_write = core->far_read = core->far_available = core->far_written = 0;
  core->known_delay = 0;

  ResetAdaptiveState(*core);
  internal::InitMetrics(*core);
  {
    const std::lock_guard<std::mutex> lock(core->block_lock);
    core->delay_logger.Reset();
  }
  return 0;
}

void AecCore_BufferFarend(AecCore* core, const float* farend, int samples) {
  while (samples > 0) {
    const int take = std::min(samples, kPartLen - core->far_pre_count);
    std::copy(farend, farend + take, core->far_pre.begin() + kPartLen + core->far_pre_count);
    farend += take;
    samples -= take;
    core->far_pre_count += take;
    if (core->far_pre_count < kPartLen) break;
    AecCore::FarPartition& part = core->far_ring[core->far_write];
    std::copy(core->far_pre.begin() + kPartLen, core->far_pre.end(), part.time.begin());
    TimeToFrequency(core->far_pre, part.xf);
    alignas(32) std::array<float, kPartLen2> windowed;
    for (int j = 0; j < kPartLen; ++j) {
      windowed[j] = core->far_pre[j] * internal::kSqrtHanning[j];
      windowed[kPartLen + j] = core->far_pre[kPartLen + j] * internal::kSqrtHanning[kPartLen - j];
    }
    TimeToFrequency(windowed, part.xfw);
    std::copy(core->far_pre.begin() + kPartLen, core->far_pre.end(), core->far_pre.begin());
    core->far_pre_count = 0;
    core->far_write = (core->far_write + 1) % kFarBufferPartitions;
    core->far_written = std::min(core->far_written + 1, kFarBufferPartitions);
    if (core->far_available == kFarBufferPartitions) {
      core->far_read = core->far_write;  // full: the oldest partition is overwritten
    } else {
      ++core->far_available;
    }
  }
}

int AecCore_MoveFarReadPtr(AecCore* core, int elements) {
  // Backward only over partitions read and still in the ring; forward only over unread ones.
  const int behind = core->far_written - core->far_available;
  const int moved = std::clamp(elements, -behind, core->far_available);
  core->far_read = (core->far_read + moved + kFarBufferPartitions) % kFarBufferPartitions;
  core->far_available -= moved;
  return moved;
}

int AecCore_FarendPartitions(const AecCore* core) {
  return core->far_available;
}

int AecCore_ProcessFrame(AecCore* core, const float* nearend, const float* nearend_h, int known_delay,
                         float* out, float* out_h, float* out_linear) {
  const bool high_band = core->samp_freq == 32000;
  if (core->samp_freq == 0 || (high_band && (nearend_h == nullptr || out_h == nullptr))) return -1;
  // A change of the known delay by a partition or more moves the far-end read position.
  const int move = (core->known_delay - known_delay) / kPartLen;
  if (move != 0) {
    const int moved = AecCore_MoveFarReadPtr(core, move);
    core->known_delay -= moved * kPartLen;
  }
  std::copy(nearend, nearend + kFrameLen, core->near_buf.begin() + core->near_count);
  if (high_band) std::copy(nearend_h, nearend_h + kFrameLen, core->near_buf_h.begin() + core->near_count);
  core->near_count += kFrameLen;

  const std::lock_guard<std::mutex> lock(core->block_lock);
  while (core->near_count >= kPartLen) {
    ProcessBlock(*core, core->out_buf.data() + core->out_count, core->out_buf_h.data() + core->out_count,
                 core->out_buf_linear.data() + core->out_count);
    core->out_count += kPartLen;
    std::copy(core->near_buf.begin() + kPartLen, core->near_buf.begin() + core->near_count,
              core->near_buf.begin());
    std::copy(core->near_buf_h.begin() + kPartLen, core->near_buf_h.begin() + core->near_count,
              core->near_buf_h.begin());
    core->near_count -= kPartLen;
  }
  std::copy(core->out_buf.begin(), core->out_buf.begin() + kFrameLen, out);
  std::copy(core->out_buf.begin() + kFrameLen, core->out_buf.begin() + core->out_count,
            core->out_buf.begin());
  if (out_linear != nullptr)
    std::copy(core->out_buf_linear.begin(), core->out_buf_linear.begin() + kFrameLen, out_linear);
  std::copy(core->out_buf_linear.begin() + kFrameLen, core->out_buf_linear.begin() + core->out_count,
            core->out_buf_linear.begin());
  if (high_band) {
    std::copy(core->out_buf_h.begin(), core->out_buf_h.begin() + kFrameLen, out_h);
    std::copy(core->out_buf_h.begin() + kFrameLen, core->out_buf_h.begin() + core->out_count,
              core->out_buf_h.begin());
  }
  core->out_count -= kFrameLen;
  return 0;
}

int AecCore_SetPartitions(AecCore* core, int partitions) {
  if (partitions < kMinPartitions || partitions > kMaxPartitions) return -1;
  core->requested_partitions = partitions;
  return 0;
}

int AecCore_Partitions(const AecCore* core) {
  return core->requested_partitions;
}

void AecCore_SetDelayFiltering(AecCore* core, bool on) {
  core->requested_delay_filtering = on ? 1 : 0;
}

int AecCore_SetNlpMode(AecCore* core, int mode) {
  if (mode < 0 || mode > 2) return -1;
  core->requested_nlp_mode = mode;
  return 0;
}

void AecCore_SetMetrics(AecCore* core, bool on) {
  core->requested_metrics = on ? 1 : 0;
}

int AecCore_DelayIndex(const AecCore* core) {
  return core->reported_delay_idx;
}

void AecCore_EchoCorrelation(const AecCore* core, float* ratio, int* state) {
  *ratio = core->correlation_ratio;
  *state = core->correlation_state;
}

float AecCore_InstantErleDb(const AecCore* core) {
  return 10.0f * std::log10(core->near_sum / (core->error_sum + 0.000001f));
}

int AecCore_TakeResetFlag(AecCore* core) {
  return core->reset_flag.exchange(0);
}

void AecCore_EnableMetricsLogging(AecCore* core, const RecordFiles& files) {
  const std::lock_guard<std::mutex> lock(core->block_lock);
  core->records = files;
  core->metric_logging = true;
}

void AecCore_DisableMetricsLogging(AecCore* core) {
  const std::lock_guard<std::mutex> lock(core->block_lock);
  for (std::FILE** f : {&core->records.nlp_mode, &core->records.part_energy, &core->records.inst_erle,
                        &core->records.reset}) {
    if (*f != nullptr) std::fclose(*f);
    *f = nullptr;
  }
  core->metric_logging = false;
}

void AecCore_SetDelayLogging(AecCore* core, bool on) {
  core->requested_delay_logging = on ? 1 : 0;
}

std::array<int, kDelayHistoryBlocks> AecCore_TakeDelayHistogram(AecCore* core) {
  const std::lock_guard<std::mutex> lock(core->block_lock);
  const std::array<int, kDelayHistoryBlocks> histogram = core->delay_logger.histogram;
  core->delay_logger.histogram.fill(0);
  return histogram;
}

void AecCore_EchoStats(const AecCore* core, EchoStats* erl, EchoStats* erle, EchoStats* a_nlp) {
  const std::lock_guard<std::mutex> lock(core->stats_lock);
  *erl = core->erl;
  *erle = core->erle;
  *a_nlp = core->a_nlp;
}

}  // namespace aec
