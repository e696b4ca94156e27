// Small numeric parts of the echo-control cores: the bit-pattern log and power that define
// every dB value there, time constants, smoothing, a per-signal level tracker, a hysteresis
// detector, a Q12 second-order filter and median/average windows. Levels and factors are
// computed with these approximations on purpose: every threshold downstream is tuned to them.
#pragma once

#include <cstdint>
#include <vector>

float FastLog2(float x);
float FastPow(float a, float p);
inline float ApplyDbGain(float a, float db) { return a * FastPow(10.0f, db / 10.0f); }
// 3.0103 stands for 10·log10 2.
inline float PowerToDb(float x) { return 3.0103f * FastLog2(x); }

// Coefficient of a one-pole smoother updated every `step` samples; 0 s gives 0 (no memory).
float TimeConstantToCoef(float seconds, int rate, int step);
// A rate in dB per second as a multiplier per frame of `frame_length` samples.
float DbPerSecondToFrameFactor(float db_per_second, int rate, int frame_length);

inline float AsymmetricSmooth(float x, float rising, float falling, float state) {
  return x > state ? (1.0f - rising) * x + rising * state : (1.0f - falling) * x + falling * state;
}

// Follows the energy, the noise floor and the speech level of one signal.
class FrameStats {
 public:
  FrameStats(int rate, int frame_length);
  void Configure();
  void Reset();
  void Update(const std::int16_t* samples, int count);
  void SelectBandRates();

  std::int16_t sample_rate;
  std::int16_t frame_length;
  std::uint8_t band_adaptive = 1;
  float P = 0.005f, Nf = 0.01f, S = 0.2f;
  float P_db = 0.0f, Nf_db = 0.0f, S_db = 0.0f;
  float energy_attack = 0.0f, energy_release = 0.0f;
  float noise_rise_rate = 1.0f, noise_fall_rate = 1.0f, speech_rise_rate = 1.0f, speech_fall_rate = 1.0f;
  float noise_rise_db = 0.05f, noise_fall_db = -40.0f, speech_rise_db = 40.0f, speech_fall_db = -2.5f;
  float floor_level_db = -40.0f;
  float energy_floor = 0.001f, speech_floor = 0.0f;
  float band_thresholds[4] = {};
  float band_noise_rise_rates[4] = {};
  float band_speech_fall_rates[4] = {};
};

// A smoothed 0..1 activity with a hysteresis around its threshold.
class SmoothedDetector {
 public:
  SmoothedDetector(int rate, int frame_length);
  void Configure(int rate, int frame_length);
  void Recompute();
  // v = (x - offset) / scale, clamped to 0..1.
  void Update(float x, float offset, float scale);
  bool UpdateFlag(bool flag);
  void Reset();

  std::int16_t sample_rate;
  std::int16_t frame_length;
  float attack_time = 0.03f, release_time = 0.1f, hysteresis_db = 1.0f, threshold = 0.3f;
  float effective_threshold = 0.0f, smoothed = 0.0f, attack_coef = 0.0f, release_coef = 0.0f, hysteresis_ratio = 1.0f;
  bool decision = false;

 private:
  void Step(float v, bool clamp);
};

// Second-order section in Q12 with the voice engine's high-pass arithmetic (output kept in
// a high and a low part). a1 and a2 carry the sign that is added.
class BiquadQ12 {
 public:
  void Init();
  void SetCoefficients(std::int16_t b0, std::int16_t b1, std::int16_t b2, std::int16_t a1, std::int16_t a2);
  void Filter(std::int16_t* samples, int count);
  void Reset();

  std::int16_t y[4] = {};  // last high, last low, previous high, previous low
  std::int16_t x[2] = {};  // last, previous
  std::int16_t b0 = 4096, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// A ring of n + 1 values; the median is taken over the whole ring.
template <typename T>
class MedianWindow {
 public:
  void Resize(int n);
  void Fill(T value);
  void Push(T value);
  T Median();
  int count() const { return static_cast<int>(ring_.size()); }

 private:
  std::vector<T> ring_, scratch_;
  int index_ = 0;
};

// A ring of n + 1 values with a running sum.
template <typename T>
class AverageWindow {
 public:
  void Resize(int n);
  void Fill(T value);
  void Push(T value);
  T Average() const { return sum_ / static_cast<T>(ring_.size()); }
  T sum() const { return sum_; }
  int count() const { return static_cast<int>(ring_.size()); }

 private:
  std::vector<T> ring_;
  int index_ = 0;
  T sum_ = 0;
};

extern template class MedianWindow<float>;
extern template class MedianWindow<std::int32_t>;
extern template class AverageWindow<float>;
extern template class AverageWindow<std::int32_t>;
