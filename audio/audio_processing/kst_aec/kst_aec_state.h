// Block state of the echo canceller: a two-path partitioned-block frequency-domain adaptive
// filter, then residual-echo suppression, noise suppression and comfort noise, once per
// block of 160 samples.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/audio_processing/kst_aec/aligned_buffer.h"
#include "audio/audio_processing/kst_aec/band_banks.h"
#include "audio/audio_processing/kst_aec/coherence_estimator.h"
#include "audio/audio_processing/kst_aec/double_talk_detector.h"
#include "audio/audio_processing/kst_aec/dsp_fft.h"
#include "audio/audio_processing/kst_aec/kst_wola.h"
#include "audio/audio_processing/kst_aec/quantile_noise_estimator.h"
#include "audio/audio_processing/kst_aec/spectral_suppressor.h"

using FloatBuffer = AlignedBuffer<float>;

struct KstAecState {
  KstAecState() = default;
  KstAecState(const KstAecState&) = delete;
  KstAecState& operator=(const KstAecState&) = delete;
  ~KstAecState() { Destroy(); }

  // Construction defaults (no buffers yet).
  void Init(int frame, int filter_length, int microphones, int far_channels);
  void Destroy();

  std::uint8_t psycho_nlp = 0;

  int F = 160, N = 320, M = 13, C = 1, K = 1, rate = 16000;
  int block_counter = 0, update_counter = 0, adapted = 0, saturation_hold = 0, divergence = 0;
  float s = 0.01f, beta0 = 0.02f, beta_max = 0.005f;
  float RER = 0.0f, leak = 0.0f, adapt_sum = 0.0f, ss = 0.0f, ss1 = 1.0f;
  int head = 0;

  FloatBuffer input, e, fg_error, fg_ifft, fg_bg_diff, y, Y, E;
  FloatBuffer x;
  std::vector<FloatBuffer> history;  // M + 1 far-end spectra, circular
  FloatBuffer prop;
  FloatBuffer W, foreground;  // M partitions of N floats each
  FloatBuffer PHI, wtmp;
  float avg1 = 0, avg2 = 0, dev1 = 0, dev2 = 0;
  FloatBuffer power, power_1, steps;
  FloatBuffer Rf, Yf, Xf, Eh, Yh, r;
  float Pey = 1.0f, Pyy = 1.0f;
  FloatBuffer window;  // Hann, for the foreground transition only
  DspFftHandle* fft = nullptr;
  float near_energy = 0, echo_energy = 0, cross_energy = 0, echo_correlation = 0;
  float block_ratio = 1.0f;
  int strongest_partition = 0;
  std::uint8_t pass_through = 0;
  std::uint8_t reset_flag = 0;

  // Suppression and comfort noise.
  KST::AudioDsp::KstWola error_bank, near_bank;
  FloatBuffer P_e;
  KST::AudioDsp::CoherenceEstimator cohde, cohxd;
  KST::AudioDsp::DoubleTalkDetector double_talk;
  std::vector<const float*> far_partitions;  // the far-end spectrum at each partition, this block
  float hNlXdAvgMin = 0.0f;
  int near_state = 0, echo_state = 0;
  float overdrive = 1.0f;
  int nlp_level = 2;
  float hNlFb = 0.5f, hNlFbLow = 0.0f, hNlFbLocalMin = 1.0f, hNlFbMin = 0.25f;
  float new_minimum = 0.25f;
  int minimum_counter = 0;
  float smoothed_overdrive = 1.0f;
  FloatBuffer hNl, nlp_weight, residual_echo;
  FloatBuffer nlp_left;  // the error's power after the NLP gain: the noise estimator's input
  float sort_scratch[30] = {};
  KST::AudioDsp::QuantileNoiseEstimator noise_estimator;
  KST::AudioDsp::SpectralSuppressor suppressor;
  FloatBuffer suppressor_gain;
  std::uint32_t seed = 777;
  std::int16_t warmup = 0;
  KST::AudioDsp::ScaleBandBank comfort_bands;
  float band_noise[7] = {1, 1, 1, 1, 1, 1, 1};
  float band_power[7] = {};
  FloatBuffer bin_noise;
  std::int16_t random_values[160] = {};
  FloatBuffer comfort_spectrum;
  FloatBuffer block_float;
};

namespace KstAec {

// Sizes every buffer for frames of F, filter length L and the processing rate, and sets up the
// suppression stage. False when a transform, filter bank or buffer cannot be created.
bool Allocate(KstAecState& state, int F, int L, int C, int K, int rate);
void ProcessBlock(KstAecState& state, const std::int16_t* near, const std::int16_t* far, std::int16_t* out);
void ResetState(KstAecState& state);
// The linear stage alone: the adaptive filter's output (what ProcessBlock then suppresses).
void FilterBlock(KstAecState& state, const std::int16_t* near, const std::int16_t* far, std::int16_t* out);
// The suppression stage alone (after the linear stage has written `out`).
void SuppressBlock(KstAecState& state, const std::int16_t* near, std::int16_t* out);
bool SetupSuppression(KstAecState& state);

}  // namespace KstAec
