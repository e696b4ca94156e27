/*
 * Turns sample frames into smoothed levels and yes/no decisions, and filters samples in place.
 * FrameStats smooths a frame's energy into P, then scales Nf and S by per-frame factors bounded by
 * P; SmoothedDetector smooths a value and compares it with a threshold that depends on its last
 * decision. Both compute their coefficients ahead of time, so Configure or Recompute must run
 * after a time or dB setting changes.
 */
#include "audio/audio_processing/kst_dsp/dsp_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "audio/common_audio/signal_processing/energy.h"

// A float's bits read as an integer are near (log2 x + 127) * 2^23, so scaling by 2^-23 and taking
// off the bias gives the log. The bias is a little under 127, so FastLog2(1) is 0.057, and zero
// gives about -126.94, not infinity.
float FastLog2(float x) {
  return static_cast<float>(std::bit_cast<std::uint32_t>(x)) * 1.1920929e-7f - 126.94269561767578f;
}

// Inverse of FastLog2: builds the bit pattern of 2^q. FastPow(10, 0.1) has q = 0.331, the sum is
// 127.273, and the result is 1.273 where the exact power is 1.259. The lower limit on q keeps the
// sum positive for the unsigned conversion.
float FastPow(float a, float p) {
  float q = p * FastLog2(a);
  if (q < -126.0f) q = -126.0f;
  // Beyond a float's range (or NaN) the conversion below would leave 32 bits.
  if (!(q < 128.0f)) q = 128.0f;
  return std::bit_cast<float>(static_cast<std::uint32_t>((q + 126.94269561767578f) * 8388608.0f));
}

float TimeConstantToCoef(float seconds, int rate, int step) {
  if (seconds == 0.0f || step <= 0) return 0.0f;
  const float r = static_cast<float>(rate / step);
  const float c = -1.0f / (r * seconds);
  return static_cast<float>(std::exp(static_cast<double>(c)));
}

// The factor for one second is raised to the frame's share of a second. 40 dB per second at 160 of
// 16000 samples gives about 1.075 here, against 1.096 exactly.
float DbPerSecondToFrameFactor(float db_per_second, int rate, int frame_length) {
  return FastPow(FastPow(10.0f, db_per_second / 10.0f), static_cast<float>(frame_length) / static_cast<float>(rate));
}

// ---- FrameStats

FrameStats::FrameStats(int rate, int frame_length_)
    : sample_rate(static_cast<std::int16_t>(rate)), frame_length(static_cast<std::int16_t>(frame_length_)) {
  Configure();
}

void FrameStats::Configure() {
  const double r = frame_length > 0 ? static_cast<float>(sample_rate / frame_length) : 100.0f;
  energy_attack = static_cast<float>(std::exp(-1.0 / (r * 0.005)));
  energy_release = static_cast<float>(std::exp(-1.0 / (r * 0.015)));
  auto rate = [&](float db) { return DbPerSecondToFrameFactor(db, sample_rate, frame_length); };
  noise_rise_rate = rate(noise_rise_db);
  noise_fall_rate = rate(noise_fall_db);
  speech_rise_rate = rate(speech_rise_db);
  speech_fall_rate = rate(speech_fall_db);
  // When set, Update overwrites noise_rise_rate and speech_fall_rate from these tables each frame,
  // so noise_rise_db and speech_fall_db then have no lasting effect.
  if (band_adaptive != 0) {
    constexpr float kThresholdsDb[4] = {22.0f, 16.0f, 10.0f, 4.0f};
    constexpr float kNoiseRiseDb[4] = {0.5f, 1.0f, 1.5f, 2.5f};
    constexpr float kSpeechFallDb[4] = {-20.0f, -10.0f, -1.5f, -0.15f};
    for (int i = 0; i < 4; ++i) {
      band_thresholds[i] = FastPow(10.0f, kThresholdsDb[i] / 10.0f);
      band_noise_rise_rates[i] = rate(kNoiseRiseDb[i]);
      band_speech_fall_rates[i] = rate(kSpeechFallDb[i]);
    }
  }
}

// floor_level_db takes effect here and not in Configure.
void FrameStats::Reset() {
  P = FastPow(10.0f, -1.8f);
  Nf = FastPow(10.0f, -1.2f);
  S = FastPow(10.0f, -1.0f);
  energy_floor = FastPow(10.0f, floor_level_db / 10.0f);
  speech_floor = FastPow(10.0f, -1.8f);
}

// Thresholds go down, so the first one passed is the highest. P 12 dB above Nf fails 22 and 16 and
// passes 10, so index 2 is used; with none passed it is 3.
void FrameStats::SelectBandRates() {
  int i = 0;
  while (i < 3 && !(P > Nf * band_thresholds[i])) ++i;
  noise_rise_rate = band_noise_rise_rates[i];
  speech_fall_rate = band_speech_fall_rates[i];
}

void FrameStats::Update(const std::int16_t* samples, int count) {
  if (count < 1) return;
  int scale = 0;
  const float e = static_cast<float>(WebRtcSpl_Energy(samples, static_cast<std::size_t>(count), &scale)) * 1.8626451e-9f;
  const float x = e > energy_floor ? e : energy_floor;
  P = AsymmetricSmooth(x, energy_attack, energy_release, P);
  if (band_adaptive != 0) SelectBandRates();
  Nf = P > Nf ? std::min(noise_rise_rate * Nf, P) : std::max(noise_fall_rate * Nf, P);
  Nf = std::max(Nf, energy_floor);
  S = P > S ? std::min(speech_rise_rate * S, P) : std::max(speech_fall_rate * S, P);
  S = std::max(S, speech_floor);
  P_db = PowerToDb(P);
  Nf_db = PowerToDb(Nf);
  S_db = PowerToDb(S);
}

// ---- SmoothedDetector

SmoothedDetector::SmoothedDetector(int rate, int frame_length_)
    : sample_rate(static_cast<std::int16_t>(rate)), frame_length(static_cast<std::int16_t>(frame_length_)) {
  attack_coef = TimeConstantToCoef(attack_time, sample_rate, frame_length);
  release_coef = TimeConstantToCoef(release_time, sample_rate, frame_length);
  hysteresis_ratio = FastPow(10.0f, 0.1f);
}

void SmoothedDetector::Configure(int rate, int frame_length_) {
  sample_rate = static_cast<std::int16_t>(rate);
  frame_length = static_cast<std::int16_t>(frame_length_);
  Recompute();
}

void SmoothedDetector::Recompute() {
  attack_coef = TimeConstantToCoef(attack_time, sample_rate, frame_length);
  release_coef = TimeConstantToCoef(release_time, sample_rate, frame_length);
  hysteresis_ratio = FastPow(10.0f, hysteresis_db / 10.0f);
}

void SmoothedDetector::Step(float v, bool clamp) {
  // With threshold 0.3 and a ratio of 1.273, an off detector turns on above 0.382 and an on one
  // turns off at 0.236 or less.
  effective_threshold = decision ? threshold / hysteresis_ratio : threshold * hysteresis_ratio;
  smoothed = AsymmetricSmooth(v, attack_coef, release_coef, smoothed);
  if (clamp) smoothed = std::clamp(smoothed, 0.0f, 1.0f);
  decision = smoothed > effective_threshold;
}

void SmoothedDetector::Update(float x, float offset, float scale) {
  Step(std::clamp((x - offset) / scale, 0.0f, 1.0f), true);
}

bool SmoothedDetector::UpdateFlag(bool flag) {
  Step(flag ? 1.0f : 0.0f, false);
  return decision;
}

void SmoothedDetector::Reset() {
  smoothed = 0.0f;
  decision = false;
}

// ---- BiquadQ12

void BiquadQ12::Init() {
  // 4096 is 1.0 in Q12, so the filter passes samples unchanged until SetCoefficients is called.
  Reset();
  SetCoefficients(4096, 0, 0, 0, 0);
}

void BiquadQ12::SetCoefficients(std::int16_t b0_, std::int16_t b1_, std::int16_t b2_, std::int16_t a1_, std::int16_t a2_) {
  b0 = b0_;
  b1 = b1_;
  b2 = b2_;
  a1 = a1_;
  a2 = a2_;
}

void BiquadQ12::Reset() {
  std::fill(std::begin(y), std::end(y), 0);
  std::fill(std::begin(x), std::end(x), 0);
}

void BiquadQ12::Filter(std::int16_t* samples, int count) {
  // 32-bit wrapping arithmetic as in the fixed-point original; int64 only to avoid overflow UB.
  auto wrap = [](std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
  for (int i = 0; i < count; ++i) {
    const std::int16_t in = samples[i];
    std::int32_t t = (static_cast<std::int32_t>(y[1]) * a1 + static_cast<std::int32_t>(y[3]) * a2) >> 15;
    t = wrap(static_cast<std::int64_t>(t) + static_cast<std::int32_t>(y[0]) * a1 + static_cast<std::int32_t>(y[2]) * a2);
    // The high parts hold half the output value, so the feedback sum is doubled to return to Q12.
    t = wrap(static_cast<std::int64_t>(t) * 2);
    t = wrap(static_cast<std::int64_t>(t) + static_cast<std::int32_t>(b0) * in + static_cast<std::int32_t>(b1) * x[0] +
             static_cast<std::int32_t>(b2) * x[1]);
    x[1] = x[0];
    x[0] = in;
    y[2] = y[0];
    y[3] = y[1];
    y[0] = static_cast<std::int16_t>(t >> 13);
    // The 13 bits dropped by the high part, times 4, fill a Q15 fraction. A t of 4100096 (1001 in
    // Q12) splits into 500 and 16384.
    y[1] = static_cast<std::int16_t>(wrap((static_cast<std::int64_t>(t) - (static_cast<std::int32_t>(y[0]) << 13)) * 4));
    // 2048 rounds to nearest, and the limits are the int16 range in Q12. Only the output
    // saturates; the feedback keeps the unclamped value.
    const std::int64_t rounded = std::clamp<std::int64_t>(static_cast<std::int64_t>(t) + 2048, -134217728, 134217727);
    samples[i] = static_cast<std::int16_t>(rounded >> 12);
  }
}

// ---- windows

template <typename T>
void MedianWindow<T>::Resize(int n) {
  // At least one slot, so the modulo in Push has a nonzero divisor once Resize has run; before
  // that the ring is empty.
  ring_.resize(static_cast<std::size_t>(std::max(n, 0) + 1), T{});
  scratch_.resize(ring_.size());
  if (index_ >= count()) index_ = 0;
}

template <typename T>
void MedianWindow<T>::Fill(T value) {
  std::fill(ring_.begin(), ring_.end(), value);
  index_ = 0;
}

template <typename T>
void MedianWindow<T>::Push(T value) {
  ring_[static_cast<std::size_t>(index_)] = value;
  index_ = (index_ + 1) % count();
}

// Sorts a copy, since the ring's order decides which value Push replaces next. For integers the
// mean of an even count truncates: 81 and 84 give 82.
template <typename T>
T MedianWindow<T>::Median() {
  std::copy(ring_.begin(), ring_.end(), scratch_.begin());
  std::sort(scratch_.begin(), scratch_.end());
  const std::size_t mid = scratch_.size() / 2;
  if (scratch_.size() % 2 == 1) return scratch_[mid];
  return (scratch_[mid - 1] + scratch_[mid]) / static_cast<T>(2);
}

template <typename T>
void AverageWindow<T>::Resize(int n) {
  ring_.resize(static_cast<std::size_t>(std::max(n, 0) + 1), T{});
  if (index_ >= count()) index_ = 0;
  sum_ = 0;
  for (T v : ring_) sum_ += v;
}

template <typename T>
void AverageWindow<T>::Fill(T value) {
  std::fill(ring_.begin(), ring_.end(), value);
  sum_ = value * static_cast<T>(ring_.size());
  index_ = 0;
}

template <typename T>
void AverageWindow<T>::Push(T value) {
  T& slot = ring_[static_cast<std::size_t>(index_)];
  sum_ = sum_ - slot + value;
  slot = value;
  index_ = (index_ + 1) % count();
}

// The template bodies are in this source file, so another element type needs its own line here to
// link.
template class MedianWindow<float>;
template class MedianWindow<std::int32_t>;
template class AverageWindow<float>;
template class AverageWindow<std::int32_t>;
