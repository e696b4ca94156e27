// The audio-processing module: ten components in a fixed list, the capture and render chains
// over them, the stream-delay and typing inputs, and the debug recorder.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "audio/audio_processing/apm03_capture_chain.h"
#include "audio/audio_processing/audio_buffer.h"
#include "audio/audio_processing/audioproc_logging.h"
#include "audio/audio_processing/include/audio_processing.h"
#include "audio/audio_processing/include/processing_component.h"

namespace webrtc {

class AudioProcessingImpl final : public AudioProcessing {
 public:
  // The ten components; a null one is made as the plain component. Tests hand in their own.
  struct Components {
    std::unique_ptr<EchoCancellation> echo_cancellation;
    std::unique_ptr<EchoControlMobile> echo_control_mobile;
    std::unique_ptr<GainControl> gain_control;
    std::unique_ptr<HighPassFilter> high_pass_filter;
    std::unique_ptr<LevelEstimator> level_estimator;
    std::unique_ptr<NoiseSuppression> noise_suppression;
    std::unique_ptr<VoiceDetection> voice_detection;
    std::unique_ptr<KstDspController> kst_dsp_controller;
    std::unique_ptr<KstNonlinearProcessor> kst_nonlinear_processor;
    std::unique_ptr<KstEchoNoiseControl> kst_echo_noise_control;
  };

  // With `apm03_reference`, 0.3's chain takes our echo control, noise suppression and gain
  // control's place (see Create).
  explicit AudioProcessingImpl(int id, Components components = {}, bool apm03_reference = false);
  ~AudioProcessingImpl() override;

  int ChangeUniqueId(int id) override;
  std::int64_t TimeUntilNextProcess() override { return -1; }
  int Process() override { return -1; }

  int Initialize() override;
  int set_sample_rate_hz(int rate) override;
  int sample_rate_hz() const override { return sample_rate_hz_; }
  int split_sample_rate_hz() const { return split_sample_rate_hz_; }
  int set_num_channels(int input_channels, int output_channels) override;
  int num_input_channels() const override { return num_input_channels_; }
  int num_output_channels() const override { return num_output_channels_; }
  int set_num_reverse_channels(int channels) override;
  int num_reverse_channels() const override { return num_reverse_channels_; }
  int ProcessStream(AudioFrame* frame) override;
  int AnalyzeReverseStream(AudioFrame* frame) override;
  int set_stream_delay_ms(int delay) override;
  int stream_delay_ms() const override { return stream_delay_ms_; }
  int requested_stream_delay_ms() const override { return requested_stream_delay_ms_; }
  bool was_stream_delay_set() const override { return was_stream_delay_set_; }
  void set_delay_offset_ms(int offset) override;
  int delay_offset_ms() const override { return delay_offset_ms_; }
  int StartDebugRecording(const char* prefix) override;
  int StopDebugRecording() override;
  int set_typing_noise_detected(bool detected) override;
  bool typing_noise_detected() const { return typing_noise_detected_ != 0; }

  EchoCancellation* echo_cancellation() const override { return echo_cancellation_; }
  EchoControlMobile* echo_control_mobile() const override { return echo_control_mobile_; }
  GainControl* gain_control() const override { return gain_control_; }
  HighPassFilter* high_pass_filter() const override { return high_pass_filter_; }
  LevelEstimator* level_estimator() const override { return level_estimator_; }
  NoiseSuppression* noise_suppression() const override { return noise_suppression_; }
  VoiceDetection* voice_detection() const override { return voice_detection_; }
  KstDspController* kst_dsp_controller() const override { return kst_dsp_controller_; }
  KstNonlinearProcessor* kst_nonlinear_processor() const override { return kst_nonlinear_processor_; }
  KstEchoNoiseControl* kst_echo_noise_control() const override { return kst_echo_noise_control_; }

  // The lock the components' setters share with the chains; re-entrant.
  std::recursive_mutex& crit() { return lock_; }

 private:
  int InitializeLocked();
  void CreateBuffers();
  bool is_data_processed() const;
  int RunCaptureSteps(AudioBuffer& audio);
  int RunRenderSteps(AudioBuffer& audio);
  int CheckFrame(const AudioFrame* frame, int channels) const;
  bool runs_apm03(const AudioFrame& frame) const;
  Apm03ChainSettings Apm03Settings() const;
  int ProcessStreamWithApm03(AudioFrame* frame);

  std::atomic<int> id_;
  AudioProcLogging recorder_;  // first: the constructor makes it before the components
  EchoCancellation* echo_cancellation_;
  EchoControlMobile* echo_control_mobile_;
  GainControl* gain_control_;
  HighPassFilter* high_pass_filter_;
  LevelEstimator* level_estimator_;
  NoiseSuppression* noise_suppression_;
  VoiceDetection* voice_detection_;
  KstDspController* kst_dsp_controller_;
  KstNonlinearProcessor* kst_nonlinear_processor_;
  KstEchoNoiseControl* kst_echo_noise_control_;
  // Owns the ten in the order above: initialisation and the data-processed rule walk it.
  std::array<std::unique_ptr<ProcessingComponent>, 10> component_list_;

  std::recursive_mutex lock_;
  std::unique_ptr<AudioBuffer> render_audio_;   // guarded by lock_
  std::unique_ptr<AudioBuffer> capture_audio_;  // guarded by lock_
  const bool apm03_reference_;
  std::unique_ptr<Apm03CaptureChain> apm03_;  // guarded by lock_; made by each initialisation
  // Written under lock_; read without it by the components and the caller's thread.
  std::atomic<int> sample_rate_hz_{16000};
  std::atomic<int> split_sample_rate_hz_{16000};
  std::atomic<int> samples_per_channel_{160};
  std::atomic<int> stream_delay_ms_{0};
  std::atomic<int> delay_offset_ms_{0};
  std::atomic<bool> was_stream_delay_set_{false};
  std::atomic<int> requested_stream_delay_ms_{0};
  std::atomic<int> num_reverse_channels_{1};
  std::atomic<int> num_input_channels_{1};
  std::atomic<int> num_output_channels_{1};
  std::atomic<int> typing_noise_detected_{0};
};

}  // namespace webrtc
