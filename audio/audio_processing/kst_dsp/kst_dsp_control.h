// Analysis core behind the DSP controller: per-signal levels and speech detection on the far
// end, the microphone and the echo-cancelled signal; talk state; the echo delay to assume; the
// canceller's metrics and the echo state machine; typing and speaking while muted; and the
// losses the non-linear processor applies. One per capture channel, fed every 10 ms frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/audio_processing/kst_dsp/dsp_stats.h"
#include "audio/audio_processing/kst_dsp/dump_file.h"
#include "audio/audio_processing/kst_dsp/echo_detector.h"
#include "audio/audio_processing/kst_dsp/keyboard_vad.h"
#include "audio/audio_processing/kst_dsp/talk_state.h"
#include "audio/common_audio/ring_buffer.h"
#include "audio/common_audio/rw_lock.h"

class KstDspControl;

// Loss factors by ESM level, previous and current talk state; times the echo margin they give
// the dB the non-linear processor takes off. Out-of-range indices give 0.
float MicLossFactor(int level, int previous, int current);
float SpeakerLossFactor(int level, int previous, int current);

// The echo state machine runs on the control's own state.
namespace EchoStateMachine {
void UpdateEsmState(KstDspControl& control);
}

class KstDspControl {
 public:
  struct Channel {
    Channel(int rate, int frame_length) : stats(rate, frame_length), frame(static_cast<std::size_t>(frame_length), 0) {}
    FrameStats stats;
    BiquadQ12 high_pass;
    std::vector<std::int16_t> frame;
  };

  static KstDspControl* Create();
  static void Destroy(KstDspControl* control);
  KstDspControl();
  ~KstDspControl();
  KstDspControl(const KstDspControl&) = delete;
  KstDspControl& operator=(const KstDspControl&) = delete;

  void Initialize();
  void Configure();
  void SetFormat(int rate, int frame_length);
  void SetSampleRate(int rate);

  // Per frame, in this order. A count above the frame length is cut to it.
  void AnalyzeFarEnd(const std::int16_t* samples, int count);
  void AnalyzeNearEnd(const std::int16_t* samples, int count);
  void SetEchoCorrelation(float value, int count);
  void SetSpeechLikelihood(float value) { speech_likelihood = value; }
  void SetBufferStarvation(bool flag);
  void SetCancellerFlag(bool reset) { canceller_reset = reset; }
  void SetCancellerMetric(float erle_db) { canceller_erle_db = erle_db; }
  void ProcessError(const std::int16_t* samples, int stream_delay_ms, int delay_offset_ms, int canceller_delay_ms,
                    bool key_pressed, int count);

  void EnableDelayEstimator(bool on);
  void SetEchoControlMode(int mode);
  void SetEsmLevel(int level);
  void SetKeyNoiseSuppression(bool on) { key_noise_suppression = on ? 1 : 0; }
  void SetKeyNoiseLevel(int level);
  void EnableDebugLogging(const std::string& prefix, unsigned instance);
  void DisableDebugLogging();

  bool IsEsmActive() const { return esm_active; }
  int GetMicLoss(float* db) const;
  int GetSpeakerLoss(float* db) const;
  int GetComfortNoiseLevel(float* db) const;

  void UpdateTalkState();
  void UpdateEchoMetrics();
  void ResetErleMetrics();

  // Decisions the component reports by name.
  bool SpeakingWhileMuted() const { return speaking_muted_detector.decision; }
  bool ConstantAecBufferStarvation() const { return starvation_detector.decision; }
  bool LocalEchoProbable() const { return local_echo_probable; }

  std::int32_t sample_rate = 16000;
  std::int32_t frame_length = 160;
  webrtc::RWLockWrapper ring_lock;
  Channel far, near, error;
  EchoDetector echo_detector;

  SmoothedDetector far_speech_detector;
  float far_speech_above_noise_db = 12.0f, far_speech_mid_offset_db = -10.0f, far_speech_hysteresis_db = 1.25f;
  float far_threshold_db = 0.0f;
  RingBuffer* far_energy_ring = nullptr;
  RingBuffer* far_activity_ring = nullptr;
  bool delayed_far_activity = false;
  float delayed_far_energy = 0.25f, delayed_far_energy_db = 0.0f;
  float near_energy = 0.25f, near_energy_db = 0.0f;

  SmoothedDetector near_speech_detector;
  float near_speech_above_noise_db = 6.5f, near_speech_mid_offset_db = -6.0f, near_speech_hysteresis_db = 1.0f;
  float near_threshold_db = 0.0f;
  SmoothedDetector error_speech_detector;
  float error_threshold_db = 0.0f;
  float error_noise_db = 0.0f;  // the error noise floor as the talk state sees it

  float echo_present_metric = 0.6f, echo_removed_metric = 0.25f;
  float echo_present_threshold = 0.5f, echo_removed_threshold = 0.45f;
  float echo_present_hysteresis = 0.15f, echo_removed_hysteresis = 0.15f;
  bool echo_present = false, echo_removed = false;
  float echo_detect_metric = 0.5f;
  bool echo_detected = false;

  // Echo metrics.
  float erl_instant = 2.0f, erl_median = 2.0f, erl_smoothed = 2.0f, erl_db = 0.0f;
  std::int16_t erl_median_counter = 0;
  MedianWindow<float> erl_median_window;
  AverageWindow<float> erl_average;
  float erle_instant = 2.0f, erle_median = 2.0f, erle_smoothed = 2.0f, erle_db = 2.0f;
  std::int16_t erle_median_counter = 0;
  MedianWindow<float> erle_median_window;
  AverageWindow<float> erle_average;
  float erl_rising[5] = {}, erl_falling[5] = {}, erle_rising[5] = {}, erle_falling[5] = {};
  bool metrics_updated = false;

  SmoothedDetector canceller_reset_detector, canceller_erle_detector, negative_erle_detector, starvation_detector,
      speaking_muted_detector;
  std::int32_t far_end_talk_frames = 0;
  bool local_echo_probable = false;

  SmoothedDetector likelihood_detector;
  float likelihood_threshold = 0.3f;
  float xcorr_input = 0.0f, xcorr = 0.0f, speech_likelihood = 0.0f;

  TalkState talk_state = Idle, previous_talk_state = Idle;
  std::int32_t esm_level = kEsmHalfDuplex, esm_mode = kEsmMonitor;
  bool converged = false, stable = false, diverged = false;
  std::int32_t convergence_counter = 0;
  bool delay_estimator = false;

  float echo_margin_db = 0.0f;
  float talk_error_energy = 0.25f, talk_error_db = 0.0f, talk_far_energy = 0.25f, talk_far_db = 0.0f;
  bool esm_active = false, buffer_starvation = false, canceller_reset = false, local_mute = false, remote_mute = false;
  float canceller_erle_db = 0.0f;
  std::uint8_t key_noise_suppression = 0;
  std::int32_t key_noise_level = 1;

  webrtc::KeyboardVad keyboard_vad;
  SmoothedDetector typing_detector;
  std::int32_t key_hold_counter = 0;
  bool last_key = false;

  // Smoothing coefficients per frame.
  float far_energy_rising = 0, far_energy_falling = 0, near_energy_rising = 0, near_energy_falling = 0;
  float detect_metric_rising = 0, detect_metric_falling = 0;
  float talk_error_rising[3] = {}, talk_error_falling[3] = {}, talk_far_rising[3] = {}, talk_far_falling[3] = {};

  int chosen_delay_ms = 60;

  bool dumps_open = false;
  DumpRequest dumps;
  DumpFile spkr_state_dump, mic_state_dump, err_state_dump, speech_state_dump, lrt_state_dump, delay_state_dump,
      loss_metrics_dump, aec_metrics_dump, speaking_muted_dump;

 private:
  void DumpControl();
  void AlignRings(int frames);
  void SpeechDetection(Channel& channel, SmoothedDetector& detector, float& threshold_db, float noise_db);
  void ChooseDelay(int stream_delay_ms, int canceller_delay_ms);
};
