// The components the module's chains call. Each has an enable flag and shares the module's
// re-entrant lock with the chains; the module calls a step only on an enabled component.
// Components whose processing is not built here leave the audio as it is.
#pragma once

#include <atomic>
#include <mutex>

namespace webrtc {

class AudioBuffer;

class ProcessingComponent {
 public:
  virtual ~ProcessingComponent() = default;
  // Called by the module once, before any other call.
  void Attach(std::recursive_mutex* module_lock) { lock_ = module_lock; }

  int Enable(bool enable);
  bool is_enabled() const { return enabled_.load(std::memory_order_relaxed); }

  // Run by every module initialisation, in list order; a non-zero result stops it.
  virtual int Initialize() { return 0; }
  // Chain steps on the low band (the whole frame below 32000 Hz).
  virtual int AnalyzeCaptureAudio(AudioBuffer*) { return 0; }
  virtual int ProcessCaptureAudio(AudioBuffer*) { return 0; }
  virtual int AnalyzeRenderAudio(AudioBuffer*) { return 0; }
  virtual int ProcessRenderAudio(AudioBuffer*) { return 0; }

 protected:
  std::recursive_mutex* lock_ = nullptr;

 private:
  std::atomic<bool> enabled_{false};
};

class EchoCancellation : public ProcessingComponent {
 public:
  // The drift between capture and render clocks for the next capture frame.
  void set_stream_drift_samples(int drift) { stream_drift_samples_ = drift; }
  int stream_drift_samples() const { return stream_drift_samples_; }
  int set_device_sample_rate_hz(int rate);
  int device_sample_rate_hz() const { return device_sample_rate_hz_; }

 private:
  std::atomic<int> stream_drift_samples_{0};
  std::atomic<int> device_sample_rate_hz_{48000};
};

class GainControl : public ProcessingComponent {
 public:
  // The analog microphone level for the next capture frame (0..65535).
  int set_stream_analog_level(int level);
  int stream_analog_level() const { return stream_analog_level_; }

 private:
  std::atomic<int> stream_analog_level_{0};
};

class EchoControlMobile : public ProcessingComponent {};
class HighPassFilter : public ProcessingComponent {};
class LevelEstimator : public ProcessingComponent {};
class NoiseSuppression : public ProcessingComponent {};
// Voice activity of the capture frame, on the low band after noise suppression. A frame is
// voice when its power stands above the tracked noise floor by the margin of the likelihood:
// the higher the likelihood, the smaller the margin and the more frames count as voice.
class VoiceDetection : public ProcessingComponent {
 public:
  enum Likelihood { kVeryLowLikelihood, kLowLikelihood, kModerateLikelihood, kHighLikelihood };
  int set_likelihood(Likelihood likelihood);
  Likelihood likelihood() const { return likelihood_; }
  // The decision of the last frame processed while enabled.
  bool stream_has_voice() const { return stream_has_voice_; }

  int Initialize() override;
  int ProcessCaptureAudio(AudioBuffer* audio) override;

 private:
  std::atomic<Likelihood> likelihood_{kLowLikelihood};
  std::atomic<bool> stream_has_voice_{false};
  // Under the module lock.
  float noise_floor_db_ = 0.0f;
  bool floor_known_ = false;
  int hangover_frames_ = 0;
};
class KstNonlinearProcessor : public ProcessingComponent {};
class KstEchoNoiseControl : public ProcessingComponent {};

class KstDspController : public ProcessingComponent {
 public:
  // The capture chain's error analysis, after gain control; typing is the flag the transmit
  // mixer computed after the frame before.
  virtual int AnalyzeCaptureError(AudioBuffer*, bool /*typing_noise_detected*/) { return 0; }
};

}  // namespace webrtc
