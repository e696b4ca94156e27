// The components the module's chains call. Each has an enable flag and shares the module's
// re-entrant lock with the chains; the module calls a step only on an enabled component.
// Components whose processing is not built here leave the audio as it is.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_processing/echo_delay_finder.h"
#include "audio/audio_processing/include/processing_observers.h"

namespace aec {
struct AecCore;
}
struct AecConfig;
struct AecFrontEnd;
struct KstAecInstance;
class KstDspControl;
class KstNonlinearProcessor;
struct Apm03Component;

namespace webrtc {

class AudioBuffer;
class AudioProcessing;
class GainControlCore;
class NoiseSuppressionCore;

// A 0.3 component instance, freed by the facade that made it.
using Apm03Handle = std::unique_ptr<Apm03Component, void (*)(Apm03Component*)>;

class ProcessingComponent {
 public:
  virtual ~ProcessingComponent() = default;
  // Called by the module once, before any other call.
  void Attach(std::recursive_mutex* module_lock, const AudioProcessing* module = nullptr) {
    lock_ = module_lock;
    module_ = module;
  }

  // Under the module lock. Components that exclude others refuse with -6 and stay off.
  virtual int Enable(bool enable);
  bool is_enabled() const { return enabled_.load(std::memory_order_relaxed); }

  // Run by every module initialisation, in list order; a non-zero result stops it.
  virtual int Initialize() { return 0; }
  // Chain steps on the low band (the whole frame below 32000 Hz).
  virtual int AnalyzeCaptureAudio(AudioBuffer*) { return 0; }
  virtual int ProcessCaptureAudio(AudioBuffer*) { return 0; }
  virtual int AnalyzeRenderAudio(AudioBuffer*) { return 0; }
  virtual int ProcessRenderAudio(AudioBuffer*) { return 0; }

 protected:
  void SetEnabled(bool enable) { enabled_.store(enable, std::memory_order_relaxed); }
  // Enable for the components whose state is built on enabling: sets the flag, then initialises.
  int EnableAndInitialize(bool enable);
  // The module's sibling components, for the enable conflicts; null before Attach.
  const AudioProcessing* module() const { return module_; }
  std::recursive_mutex* lock_ = &own_lock_;

 private:
  std::recursive_mutex own_lock_;  // until the module attaches its own
  const AudioProcessing* module_ = nullptr;
  std::atomic<bool> enabled_{false};
};

// One statistic of the canceller's metrics.
struct EchoStatistic {
  int instant = 0;
  int average = 0;
  int maximum = 0;
  int minimum = 0;
};

class EchoCancellation : public ProcessingComponent {
 public:
  enum SuppressionLevel { kLowSuppression, kModerateSuppression, kHighSuppression };
  struct Metrics {
    EchoStatistic residual_echo_return_loss;
    EchoStatistic echo_return_loss;
    EchoStatistic echo_return_loss_enhancement;
    EchoStatistic a_nlp;
  };

  EchoCancellation();
  ~EchoCancellation() override;

  // Refused (-6) while the mobile echo control is on. Enabling initialises the handles, one
  // canceller per (output channel, reverse channel) pair.
  int Enable(bool enable) override;
  int Initialize() override;
  int ProcessCaptureAudio(AudioBuffer* audio) override;
  // Buffers the far end's low band into every handle.
  int ProcessRenderAudio(AudioBuffer* audio) override;
  // The canceller core of handle 0; null while disabled.
  aec::AecCore* aec_core();
  int enable_drift_compensation(bool enable);
  bool is_drift_compensation_enabled() const { return drift_compensation_; }
  int set_device_sample_rate_hz(int rate);
  int device_sample_rate_hz() const { return device_sample_rate_hz_; }
  int enable_audio_logging(bool enable, const char* path);
  int enable_aecmetrics_logging(bool enable, const char* path);
  int register_buffer_starvation_observer(VoeEcStarvationCallback* observer);
  int deregister_buffer_starvation_observer();
  int GetEchoLevels(float* erl, float* erle);
  int GetEchoCorrelation(float* correlation, int* lag, int handle);
  int is_buffer_starved(bool* starved) const;
  int GetPeakDelayMs(int handle) const;
  int TakeResetFlag(bool* reset);
  int GetErleDb(float* erle_db) const;
  int set_aec_nlp_delay_filtering(bool enable);
  // The drift between capture and render clocks for the next capture frame.
  void set_stream_drift_samples(int drift) {
    stream_drift_samples_ = drift;
    stream_drift_set_ = true;
  }
  int stream_drift_samples() const { return stream_drift_samples_; }
  int set_suppression_level(int level);
  int suppression_level() const { return suppression_level_; }
  bool stream_has_echo() const { return stream_has_echo_; }
  int enable_metrics(bool enable);
  bool are_metrics_enabled() const { return metrics_; }
  int GetMetrics(Metrics* metrics);
  int enable_delay_logging(bool enable);
  bool is_delay_logging_enabled() const { return delay_logging_; }
  int GetDelayMetrics(int* median, int* std);
  int set_aux_flag(bool flag);
  bool aux_flag() const { return aux_flag_; }
  int set_taillength_ms(int ms);
  int tail_length_result(int* ms) const;
  int enable_aectaps_logging(bool enable, const char* path);
  int reserved_setting(int) { return 0; }
  int set_mic_signal_shift_bits(int bits);
  int mic_signal_shift_bits(int* bits) const;
  bool mic_signal_shift_on() const { return mic_shift_on_; }

 protected:
  VoeEcStarvationCallback* starvation_observer() const { return starvation_observer_; }

 private:
  struct HandleDeleter {
    void operator()(AecFrontEnd* handle) const;
  };
  using Handle = std::unique_ptr<AecFrontEnd, HandleDeleter>;
  // Under the module lock.
  int Configure();
  int InitializeHandle(AecFrontEnd* handle) const;
  ::AecConfig HandleConfig() const;
  int GetHandleError(AecFrontEnd* handle) const;
  void WatchFarBuffer(int far_ms);

  std::vector<Handle> handles_;  // under the module lock
  std::int16_t starvation_counter_ = 90;  // under the module lock, as the two below
  std::int16_t starvation_hold_ = 0;
  int report_counter_ = 0;
  std::atomic<bool> drift_compensation_{false};
  std::atomic<bool> metrics_{false};
  std::atomic<int> suppression_level_{kModerateSuppression};
  std::atomic<int> device_sample_rate_hz_{48000};
  std::atomic<int> stream_drift_samples_{0};
  std::atomic<bool> stream_drift_set_{false};
  std::atomic<bool> stream_has_echo_{false};
  std::atomic<bool> delay_logging_{false};
  std::atomic<bool> aux_flag_{false};
  std::atomic<int> tail_length_result_{120};
  std::atomic<bool> mic_shift_on_{false};
  std::atomic<int> mic_shift_bits_{2};
  std::atomic<bool> buffer_starved_{false};
  VoeEcStarvationCallback* starvation_observer_ = nullptr;  // under the module lock
  EchoDelayFinder delay_finder_;  // under the module lock
};

class EchoControlMobile : public ProcessingComponent {
 public:
  enum RoutingMode { kQuietEarpieceOrHeadset, kEarpiece, kLoudEarpiece, kSpeakerphone, kLoudSpeakerphone };
  static constexpr int kEchoPathSizeBytes = 130;
  ~EchoControlMobile() override;

  // Refused (-6) while the standard echo cancellation is on. Enabling initialises one 0.3
  // mobile canceller per (output channel, reverse channel) pair; -7 at 32000 Hz.
  int Enable(bool enable) override;
  int Initialize() override;
  int ProcessCaptureAudio(AudioBuffer* audio) override;
  int ProcessRenderAudio(AudioBuffer* audio) override;
  int set_routing_mode(int mode);
  int routing_mode() const { return routing_mode_; }
  int enable_comfort_noise(bool enable);
  bool is_comfort_noise_enabled() const { return comfort_noise_; }
  int SetEchoPath(const void* echo_path, int size_bytes);
  int GetEchoPath(void* echo_path, int size_bytes) const;
  int enable_audio_logging(bool enable, const char* path);
  int enable_aecmetrics_logging(bool enable, const char* path);
  int register_buffer_starvation_observer(VoeEcStarvationCallback* observer);
  int deregister_buffer_starvation_observer();
  int is_buffer_starved(bool* starved) const;

 private:
  int Configure();
  int InitializeHandles(int count);
  // Far-end samples handed to handle 0 and not yet matched by a near-end frame, in ms.
  int FarBufferMs() const;

  std::vector<Apm03Handle> handles_;  // under the module lock, as the fields below
  long far_waiting_ = 0;
  std::int16_t starvation_counter_ = 0;
  std::int16_t starvation_hold_ = 0;
  std::atomic<int> routing_mode_{kSpeakerphone};
  std::atomic<bool> comfort_noise_{true};
  std::vector<std::uint8_t> echo_path_;  // under the module lock; empty until SetEchoPath
  std::atomic<bool> buffer_starved_{false};
  VoeEcStarvationCallback* starvation_observer_ = nullptr;  // under the module lock
  // Handle 0's sample dumps (far, near, out) and delay record; under the module lock.
  void WriteDelayRecords(int samples, int delay_ms);
  std::FILE* far_dump_ = nullptr;
  std::FILE* near_dump_ = nullptr;
  std::FILE* out_dump_ = nullptr;
  std::FILE* delay_dump_ = nullptr;
  int delay_block_samples_ = 0;  // samples past the last 64-sample block boundary
};

class GainControl : public ProcessingComponent {
 public:
  enum Mode { kAdaptiveAnalog, kAdaptiveDigital, kFixedDigital };
  // Five floats: 0, analog level, digital gain dB, saturation warning, adaptation held.
  using Statistics = std::array<float, 5>;
  GainControl();
  ~GainControl() override;

  // Enabling initialises the handles, one per output channel.
  int Enable(bool enable) override;
  int Initialize() override;
  // In the digital modes applies the virtual microphone; in the analog mode measures the input.
  int AnalyzeCaptureAudio(AudioBuffer* audio) override;
  int ProcessCaptureAudio(AudioBuffer* audio) override;

  // The analog microphone level for the next capture frame, within the analog limits.
  int set_stream_analog_level(int level);
  int stream_analog_level() const { return analog_capture_level_; }
  int set_mode(int mode);
  Mode mode() const { return mode_; }
  int set_target_level_dbfs(int level);
  int target_level_dbfs() const { return target_level_dbfs_; }
  int set_compression_gain_db(int gain);
  int compression_gain_db() const { return compression_gain_db_; }
  int enable_limiter(bool enable);
  bool is_limiter_enabled() const { return limiter_; }
  int set_analog_level_limits(int minimum, int maximum);
  int analog_level_minimum() const { return minimum_analog_level_; }
  int analog_level_maximum() const { return maximum_analog_level_; }
  bool stream_is_saturated() const { return stream_saturated_; }
  int set_spare_flag_a(bool flag);
  int set_spare_flag_b(bool flag);
  int set_digital_agc_gain_db(int gain_db);
  float digital_agc_gain_db() const { return fixed_digital_gain_db_; }
  int GetStatistics(Statistics* statistics) const;
  bool was_analog_level_set() const { return analog_level_set_; }

 private:
  std::atomic<Mode> mode_{kAdaptiveAnalog};
  std::atomic<int> minimum_analog_level_{0};
  std::atomic<int> maximum_analog_level_{255};
  std::atomic<bool> limiter_{true};
  std::atomic<int> target_level_dbfs_{3};
  std::atomic<int> compression_gain_db_{9};
  std::atomic<int> analog_capture_level_{0};
  std::atomic<bool> analog_level_set_{false};
  std::atomic<bool> stream_saturated_{false};
  std::atomic<bool> spare_flag_a_{false};
  std::atomic<bool> spare_flag_b_{false};
  std::atomic<float> fixed_digital_gain_db_{0.0f};
  Statistics statistics_{};  // under the module lock
  // Under the module lock.
  int Configure();
  bool AdaptationHeld() const;
  std::vector<std::unique_ptr<GainControlCore>> handles_;
  std::vector<int> capture_levels_;
  int gain_log_counter_ = 0;
  int saturated_frames_ = 0;  // never reset
};

// 0.3's high-pass filter on each output channel's low band, one instance per channel at the
// band rate. Enabling fails (-3) when the 0.3 library cannot be loaded.
class HighPassFilter : public ProcessingComponent {
 public:
  int Enable(bool enable) override;
  int Initialize() override;
  int ProcessCaptureAudio(AudioBuffer* audio) override;

 private:
  std::vector<Apm03Handle> handles_;  // under the module lock
};

// 0.3's level estimator over every channel of the whole frame, at the end of the capture chain.
class LevelEstimator : public ProcessingComponent {
 public:
  int Enable(bool enable) override;
  int Initialize() override;
  int ProcessCaptureAudio(AudioBuffer* audio) override;
  // The level of the frames since the last call in -dBFS (0 .. 127); -12 while disabled.
  int RMS();

 private:
  Apm03Handle handle_{nullptr, nullptr};  // under the module lock
};

class NoiseSuppression : public ProcessingComponent {
 public:
  enum Level { kLow, kModerate, kHigh, kVeryHigh };
  static constexpr int kSpectrumBins = 129;
  NoiseSuppression();
  ~NoiseSuppression() override;

  // Enabling initialises the handles, one per output channel, at the module's rate.
  int Enable(bool enable) override;
  int Initialize() override;
  int ProcessCaptureAudio(AudioBuffer* audio) override;

  int set_level(int level);
  Level level() const { return level_; }
  // Opens path + "noisesupp_before.pcm" and path + "noisesupp_after.pcm"; -10 when either
  // cannot be opened (the one that opened is used).
  int start_audio_logging(const char* path);
  int stop_audio_logging();
  bool is_audio_logging() const { return dumping_; }
  int GetSpeechLikelihood(float* likelihood, int low_hz, int high_hz) const;
  // The bins [first, second) that low..high Hz covers in a core of that rate and bin count.
  static std::pair<int, int> LikelihoodBins(int low_hz, int high_hz, int sample_rate, int bins);
  int GetMagnitudeSpectrum(float* spectrum, int handle) const;
  int GetNoiseSpectrum(float* spectrum, int handle) const;
  // The mean over the handles of the prior speech probability; a handle not initialised, or
  // no handle at all, counts -1.
  float GetSpeechProbability() const;

 private:
  int Configure();

  std::atomic<Level> level_{kModerate};
  std::atomic<bool> dumping_{false};
  std::FILE* before_ = nullptr;  // under the module lock
  std::FILE* after_ = nullptr;
  std::vector<std::unique_ptr<NoiseSuppressionCore>> handles_;  // under the module lock
};

// Voice activity of the capture frame: 0.3's detector on the low band after noise suppression
// (the channels averaged), one instance at the band rate. Enabling fails (-3) when the 0.3
// library cannot be loaded.
class VoiceDetection : public ProcessingComponent {
 public:
  enum Likelihood { kVeryLowLikelihood, kLowLikelihood, kModerateLikelihood, kHighLikelihood };
  int Enable(bool enable) override;
  int set_likelihood(Likelihood likelihood);
  Likelihood likelihood() const { return likelihood_; }
  // The decision of the last frame processed while enabled.
  bool stream_has_voice() const { return stream_has_voice_; }

  int Initialize() override;
  int ProcessCaptureAudio(AudioBuffer* audio) override;

 private:
  std::atomic<Likelihood> likelihood_{kLowLikelihood};
  std::atomic<bool> stream_has_voice_{false};
  Apm03Handle handle_{nullptr, nullptr};  // under the module lock
};
// Applies the DSP controller's losses with comfort noise: one core per channel pair, after
// the controller's error analysis on capture and first on render.
class KstNonlinearProcessor : public ProcessingComponent {
 public:
  KstNonlinearProcessor();
  ~KstNonlinearProcessor() override;

  int Enable(bool enable) override;
  int Initialize() override;
  int ProcessCaptureAudio(AudioBuffer* audio) override;
  int AnalyzeRenderAudio(AudioBuffer* audio) override;
  int set_comfort_noise_mode(int mode);
  int comfort_noise_mode(int* mode) const;
  int enable_debug_logging(bool enable, const char* path);

 private:
  struct CoreDeleter {
    void operator()(::KstNonlinearProcessor* core) const;
  };
  using Core = std::unique_ptr<::KstNonlinearProcessor, CoreDeleter>;
  static constexpr int kSpectrumBins = 129;

  std::atomic<int> comfort_noise_mode_{1};
  std::vector<Core> handles_;  // under the module lock, as the scratch spectrum
  std::array<float, kSpectrumBins> noise_spectrum_{};
};

// The echo/noise control: a canceller with its own noise reduction. Excludes the mobile echo
// control, the standard echo cancellation and the standard noise suppression.
class KstEchoNoiseControl : public ProcessingComponent {
 public:
  // The configuration record as handed to each canceller handle.
  struct Config {
    std::int16_t nlp_mode = 2;
    std::uint8_t skew_mode = 0;
    std::uint8_t metrics_mode = 0;
    std::int16_t delay_logging = 0;
    std::int16_t noise_mode = 1;
    std::int32_t delay_mode = 0;
    std::uint8_t psycho_nlp = 0;
    std::uint8_t spare = 0;
    std::int16_t delay_ms = 60;
    std::int32_t reserved = 0;
  };
  static constexpr int kMetricsWords = 12;

  KstEchoNoiseControl();
  ~KstEchoNoiseControl() override;

  int Enable(bool enable) override;
  int Initialize() override;
  int ProcessCaptureAudio(AudioBuffer* audio) override;
  int ProcessRenderAudio(AudioBuffer* audio) override;
  int enable_drift_compensation(bool enable);
  bool is_drift_compensation_enabled() const { return drift_compensation_; }
  int set_device_sample_rate_hz(int rate);
  int device_sample_rate_hz() const { return device_sample_rate_hz_; }
  int enable_audio_logging(bool enable, const char* path);
  int enable_aecmetrics_logging(bool, const char*) { return 0; }
  int register_buffer_starvation_observer(VoeEcStarvationCallback* observer);
  int deregister_buffer_starvation_observer();
  int GetEchoLevels(float* erl, float* erle);
  int GetEchoCorrelation(float* correlation, int* lag, int handle);
  int is_buffer_starved(bool* starved) const;
  std::int16_t GetPeakDelayMs(int handle) const;
  int TakeResetFlag(bool* reset);
  int GetErleDb(float* erle_db) const;
  void set_stream_drift_samples(int drift) {
    stream_drift_samples_ = drift;
    stream_drift_set_ = true;
  }
  int stream_drift_samples() const { return stream_drift_samples_; }
  int set_echo_suppression_level(int level);
  int echo_suppression_level() const { return echo_suppression_level_; }
  bool stream_has_echo() const { return stream_has_echo_; }
  int enable_metrics(bool enable);
  bool are_metrics_enabled() const { return metrics_; }
  int GetMetrics(float metrics[kMetricsWords]);
  int enable_delay_logging(bool enable);
  bool is_delay_logging_enabled() const { return delay_logging_; }
  int GetDelayMetrics(int* median, int* deviation);
  int set_aux_flag(bool flag);
  bool aux_flag() const { return aux_flag_; }
  int set_taillength_ms(int ms);
  int tail_length_result(int* ms) const;
  int set_noise_suppression_level(int level);
  int noise_suppression_level() const { return noise_suppression_level_; }
  int GetSpeechLikelihood(float*, int, int) const { return -4; }
  int GetMagnitudeSpectrum(float*, int) const { return -4; }
  int GetNoiseSpectrum(float*, int) const { return -4; }
  int set_delay_mode(int mode, int delay_ms);
  int delay_mode() const { return delay_mode_; }
  int set_psycho_nlp(bool enable);
  bool psycho_nlp() const { return psycho_nlp_; }
  int set_aec_delay_logging(bool enable, const char* path);
  float GetSpeechProbability() const { return -4.0f; }
  // The record the next reconfiguration hands to every handle.
  Config config() const;

 private:
  struct HandleDeleter {
    void operator()(KstAecInstance* handle) const;
  };
  using Handle = std::unique_ptr<KstAecInstance, HandleDeleter>;
  // Under the module lock.
  int Configure();
  int InitializeHandle(KstAecInstance* handle) const;
  int GetHandleError(const KstAecInstance* handle) const;

  std::atomic<bool> drift_compensation_{false};
  std::atomic<bool> metrics_{false};
  std::atomic<int> echo_suppression_level_{2};
  std::atomic<int> noise_suppression_level_{1};
  std::atomic<int> device_sample_rate_hz_{48000};
  std::atomic<int> stream_drift_samples_{0};
  std::atomic<bool> stream_drift_set_{false};
  std::atomic<bool> stream_has_echo_{false};
  std::atomic<bool> delay_logging_{false};
  std::atomic<bool> aux_flag_{false};
  std::atomic<int> tail_length_result_{120};
  std::atomic<bool> buffer_starved_{false};
  std::atomic<int> delay_mode_{0};
  std::atomic<bool> psycho_nlp_{false};
  static constexpr std::int16_t kTailLengthMs = 60;
  std::vector<Handle> handles_;  // under the module lock, as the three below
  std::int16_t starvation_countdown_ = 0;
  int report_counter_ = 0;
  VoeEcStarvationCallback* starvation_observer_ = nullptr;
};

// Talk state, echo state machine, key-noise suppression and the reports of the capture path:
// one DSP control per (capture channel, reverse channel) pair, the first of which answers the
// getters and feeds the observers.
class KstDspController : public ProcessingComponent {
 public:
  KstDspController();
  ~KstDspController() override;

  int Enable(bool enable) override;
  // Makes the missing controls and resets every control's running state, keeping its settings.
  int Initialize() override;
  int AnalyzeCaptureAudio(AudioBuffer* audio) override;
  int AnalyzeRenderAudio(AudioBuffer* audio) override;
  // The capture chain's error analysis, after gain control; typing is the flag the transmit
  // mixer computed after the frame before. Never fails.
  virtual int AnalyzeErrorAudio(AudioBuffer* audio, bool typing_noise_detected);

  int EnableDelayEstimator(bool enable);
  bool is_delay_estimator_enabled() const { return delay_estimator_; }
  int set_echo_suppression_level(int level);
  int echo_suppression_level() const { return echo_suppression_level_; }
  int set_echo_control_mode(int mode);
  int echo_control_mode() const { return echo_control_mode_; }
  int enable_keynoise_suppression(bool enable);
  bool is_keynoise_suppression_enabled() const { return keynoise_suppression_; }
  int set_keynoise_suppression_level(int level);
  int keynoise_suppression_level() const { return keynoise_level_; }
  int enable_debug_logging(bool enable, const char* path);
  int previous_talk_state(int* state) const;
  int talk_state(int* state) const;
  int speaker_loss(float* db) const;
  int mic_loss(float* db) const;
  int comfort_noise_level(float* db) const;
  int is_esm_active(bool* active) const;
  bool allow_gain_adaptation() const;
  int set_mute_status(bool muted);
  int set_remote_mute_status(bool muted);
  bool mute_status() const { return local_mute_; }
  bool remote_mute_status() const { return remote_mute_; }
  int register_esm_observer(VoEEsmStateCallback* observer);
  int deregister_esm_observer();
  int register_unsupported_aud_dev_observer(VoEUnsupportedDeviceCallback* observer);
  int deregister_unsupported_aud_dev_observer();
  int register_audio_notifications_observer(VoEAudioNotificationCallback* observer);
  int deregister_audio_notifications_observer();
  int register_audio_stats_observer(VoEAudioStatsCallback* observer);
  int deregister_audio_stats_observer();
  int get_level_stats(AudioDspMetrics::Word* record) const;
  int register_mic_animation_observer(VoEAudioMicAnimationCallback* observer);
  int deregister_mic_animation_observer();
  int set_mic_animation_state(int state);

  // The statistics period's record as it starts: the minima at the largest float, the drift
  // maximum at the smallest normal one, everything else 0.
  static void ResetStatistics(AudioDspMetrics& record, bool construction);

 protected:
  // Called on the capture thread after every control has analysed its error frame, before the
  // observers read the first control; tests script that control's state here.
  virtual void AfterErrorAnalysis(KstDspControl& /*first*/) {}

 private:
  struct ControlDeleter {
    void operator()(::KstDspControl* control) const;
  };
  using Control = std::unique_ptr<::KstDspControl, ControlDeleter>;
  template <class T>
  int RegisterObserver(T*& slot, T* observer, const char* name);
  template <class T>
  int DeregisterObserver(T*& slot, const char* name);
  // Runs f on every control under the module lock: the list changes only under it.
  template <class F>
  void ForEachControl(F f);
  // The first control, read under the module lock; null before the first enable.
  template <class F>
  int ReadFirst(F f) const;
  void PostAudioNotifications(const ::KstDspControl& first);
  void AccumulateStatistics();

  std::atomic<bool> delay_estimator_{false};
  std::atomic<bool> keynoise_suppression_{false};
  std::atomic<bool> local_mute_{false};
  std::atomic<bool> remote_mute_{false};
  std::atomic<int> echo_control_mode_{1};
  std::atomic<int> echo_suppression_level_{2};
  std::atomic<int> keynoise_level_{0};
  std::atomic<bool> keynoise_pending_{false};  // set while off: given to the controls when on
  // Under the module lock.
  std::vector<Control> handles_;
  bool last_esm_flag_ = false;
  bool unsupported_told_ = false;
  int metrics_log_counter_ = 0;
  int esm_countdown_ = 0;
  int unsupported_frames_ = 0;
  int notification_frames_ = 0;
  AudioDspMetrics statistics_;
  int statistics_frames_ = 0;
  int mic_animation_state_ = 0;
  int glitch_count_ = 0;
  bool glitch_pending_ = false;
  VoEEsmStateCallback* esm_observer_ = nullptr;
  VoEUnsupportedDeviceCallback* unsupported_device_observer_ = nullptr;
  VoEAudioNotificationCallback* notification_observer_ = nullptr;
  VoEAudioStatsCallback* stats_observer_ = nullptr;
  VoEAudioMicAnimationCallback* mic_animation_observer_ = nullptr;
};

}  // namespace webrtc
