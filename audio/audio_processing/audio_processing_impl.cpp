/*
 * Runs capture and far-end frames through a fixed set of components. ProcessStream checks the
 * frame, copies it into capture_audio_, splits it at 32000 Hz when needed, runs the enabled steps
 * and writes the result back; AnalyzeReverseStream feeds render_audio_ to the components without
 * changing the caller's frame. Both hold lock_, so the two directions do not overlap. A change of
 * format goes through InitializeLocked, which replaces the buffers and initialises the components
 * again. When a 0.3 chain exists and the frame fits it, that chain takes the place of the
 * component steps.
 */
#include "audio/audio_processing/audio_processing_impl.h"

#include <cstdlib>
#include <cstring>
#include <span>

#include "audio/audio_processing/apm03_library.h"
#include "audio/system_wrappers/trace.h"

namespace webrtc {
namespace {

template <class T>
T* MakeIfNull(std::unique_ptr<T>& component) {
  if (!component) component = std::make_unique<T>();
  return component.get();
}

}  // namespace

std::unique_ptr<AudioProcessing> AudioProcessing::Create(int id) {
  // The 0.3 components' library is loaded once, when the first module starts; a missing one is
  // said here, and the components that need it refuse to come on.
  if (Apm03Library::Get() == nullptr) {
    Trace::Add(kTraceWarning, kTraceAudioProcessing, id, "0.3 components unavailable: %s",
               Apm03Library::LoadError().c_str());
  }
  // KST_CAPTURE_REFERENCE=apm03, set only by the call measure's harness in the process's
  // environment (no page reaches it): 0.3's high-pass filter, echo cancellation, noise
  // suppression and gain control run in place of ours, set as ours are, on the same frames with
  // the same stream delay and far end, so a call can be measured beside the reference.
  const char* reference = std::getenv("KST_CAPTURE_REFERENCE");
  const bool apm03 = reference != nullptr && std::strcmp(reference, "apm03") == 0;
  if (apm03) Trace::Add(kTraceWarning, kTraceAudioProcessing, id, "capture chain: 0.3's reference in place of ours");
  return std::make_unique<AudioProcessingImpl>(id, AudioProcessingImpl::Components{}, apm03);
}

// Members are initialised in declaration order, and the raw pointers are declared before
// component_list_, so each MakeIfNull runs before its unique_ptr is moved from. Were the list
// declared first, it would take over the empty pointers, and the raw ones would dangle once c
// dies.
AudioProcessingImpl::AudioProcessingImpl(int id, Components c, bool apm03_reference)
    : id_(id),
      recorder_(*this),
      echo_cancellation_(MakeIfNull(c.echo_cancellation)),
      echo_control_mobile_(MakeIfNull(c.echo_control_mobile)),
      gain_control_(MakeIfNull(c.gain_control)),
      high_pass_filter_(MakeIfNull(c.high_pass_filter)),
      level_estimator_(MakeIfNull(c.level_estimator)),
      noise_suppression_(MakeIfNull(c.noise_suppression)),
      voice_detection_(MakeIfNull(c.voice_detection)),
      kst_dsp_controller_(MakeIfNull(c.kst_dsp_controller)),
      kst_nonlinear_processor_(MakeIfNull(c.kst_nonlinear_processor)),
      kst_echo_noise_control_(MakeIfNull(c.kst_echo_noise_control)),
      component_list_{std::move(c.echo_cancellation),     std::move(c.echo_control_mobile),
                      std::move(c.gain_control),          std::move(c.high_pass_filter),
                      std::move(c.level_estimator),       std::move(c.noise_suppression),
                      std::move(c.voice_detection),       std::move(c.kst_dsp_controller),
                      std::move(c.kst_nonlinear_processor), std::move(c.kst_echo_noise_control)},
      apm03_reference_(apm03_reference) {
  for (auto& component : component_list_) component->Attach(&lock_, this);
  // Frames may come before the caller's Initialize; they find buffers of the initial format.
  CreateBuffers();
}

AudioProcessingImpl::~AudioProcessingImpl() {
  std::lock_guard lock(lock_);
  // Members die in reverse order of declaration, so lock_ would go before component_list_; the
  // components, which were given its address in Attach, are dropped here while it still exists.
  for (auto& component : component_list_) component.reset();
  render_audio_.reset();
  capture_audio_.reset();
  apm03_.reset();
  recorder_.StopRecording();
}

int AudioProcessingImpl::ChangeUniqueId(int id) {
  std::lock_guard lock(lock_);
  id_ = id;
  return kNoError;
}

int AudioProcessingImpl::Initialize() {
  std::lock_guard lock(lock_);
  return InitializeLocked();
}

void AudioProcessingImpl::CreateBuffers() {
  // The new buffers start with fresh split filters, so no history crosses a re-initialisation.
  render_audio_ = std::make_unique<AudioBuffer>(num_reverse_channels_, samples_per_channel_);
  capture_audio_ = std::make_unique<AudioBuffer>(num_input_channels_, samples_per_channel_);
}

// Expects lock_ to be held. The first component that fails ends the walk: those after it in the
// list are not initialised, the recorder's WriteInit is not reached, and the format fields keep
// their new values.
int AudioProcessingImpl::InitializeLocked() {
  CreateBuffers();
  if (apm03_reference_) {
    // A null result is not an error to the caller: runs_apm03 then says no and the components do
    // the work.
    apm03_ = Apm03CaptureChain::Create(sample_rate_hz_);
    if (!apm03_) Trace::Add(kTraceError, kTraceAudioProcessing, id_, "capture chain: 0.3's reference unavailable");
  }
  was_stream_delay_set_ = false;
  for (auto& component : component_list_) {
    if (const int result = component->Initialize(); result != kNoError) return result;
  }
  return recorder_.WriteInit();
}

int AudioProcessingImpl::set_sample_rate_hz(int rate) {
  std::lock_guard lock(lock_);
  if (rate == sample_rate_hz_) return kNoError;
  if (rate != 8000 && rate != 16000 && rate != 32000) return kBadParameterError;
  // Checked before a field changes, so a refused rate leaves the old format in force.
  if (echo_control_mobile_->is_enabled() && rate > 16000) {
    Trace::Add(kTraceError, kTraceAudioProcessing, id_, "AECM only supports 16 kHz or lower sample rates");
    return kUnsupportedComponentError;
  }
  sample_rate_hz_ = rate;
  // Ten milliseconds: 320 samples at 32000 Hz, split into two bands of 160, each at 16000 Hz.
  samples_per_channel_ = rate / 100;
  split_sample_rate_hz_ = rate == 32000 ? 16000 : rate;
  return InitializeLocked();
}

int AudioProcessingImpl::set_num_channels(int input_channels, int output_channels) {
  std::lock_guard lock(lock_);
  if (input_channels == num_input_channels_ && output_channels == num_output_channels_) return kNoError;
  if (input_channels < 1 || input_channels > 2 || output_channels < 1 || output_channels > 2 ||
      output_channels > input_channels)
    return kBadParameterError;
  num_input_channels_ = input_channels;
  num_output_channels_ = output_channels;
  return InitializeLocked();
}

int AudioProcessingImpl::set_num_reverse_channels(int channels) {
  std::lock_guard lock(lock_);
  if (channels == num_reverse_channels_) return kNoError;
  if (channels < 1 || channels > 2) return kBadParameterError;
  num_reverse_channels_ = channels;
  return InitializeLocked();
}

// The null test must come first. Each field has its own error code, and the length counts samples
// per channel, so a stereo frame at 16000 Hz also has 160.
int AudioProcessingImpl::CheckFrame(const AudioFrame* frame, int channels) const {
  if (frame == nullptr) return kNullPointerError;
  if (frame->sample_rate_hz != sample_rate_hz_) return kBadSampleRateError;
  if (frame->num_channels != channels) return kBadNumberChannelsError;
  if (frame->samples_per_channel != samples_per_channel_) return kBadDataLengthError;
  return kNoError;
}

bool AudioProcessingImpl::is_data_processed() const {
  int enabled = 0;
  for (const auto& component : component_list_) enabled += component->is_enabled() ? 1 : 0;
  // Level estimation and voice detection only read the audio.
  const int readers = (level_estimator_->is_enabled() ? 1 : 0) + (voice_detection_->is_enabled() ? 1 : 0);
  // Both readers are in the list and so in the first count: with just those two on, 2 > 2 is
  // false; with the high-pass filter too, 3 > 2 is true.
  return enabled > readers;
}

int AudioProcessingImpl::ProcessStream(AudioFrame* frame) {
  std::lock_guard lock(lock_);
  if (const int result = CheckFrame(frame, num_input_channels_); result != kNoError) return result;
  // Recording results never reach the caller: a broken log must not stop the audio.
  recorder_.WriteCaptureInput(*frame, stream_delay_ms_, echo_cancellation_->stream_drift_samples(),
                              gain_control_->stream_analog_level());
  if (runs_apm03(*frame)) return ProcessStreamWithApm03(frame);

  AudioBuffer& audio = *capture_audio_;
  audio.DeinterleaveFrom(*frame);
  const bool mixed_down = num_output_channels_ < num_input_channels_;
  if (mixed_down) {
    audio.Mixdown(num_output_channels_);
    frame->num_channels = num_output_channels_;
  }
  const bool data_processed = is_data_processed();
  if ((data_processed || voice_detection_->is_enabled()) && sample_rate_hz_ == 32000) audio.SplitIntoBands();

  // An error returns at once, before the samples are written back and with the delay flag still as
  // it was.
  if (const int result = RunCaptureSteps(audio); result != kNoError) return result;

  if (audio.is_split()) {
    if (data_processed) {
      audio.MergeBands();
    } else {
      // No component that changes audio is on, so the filters' round trip is spared and the whole
      // frame in data_ is used.
      audio.DiscardBands();
    }
  }
  if (level_estimator_->is_enabled()) {
    if (const int result = level_estimator_->ProcessCaptureAudio(&audio); result != kNoError) return result;
  }
  if (mixed_down || data_processed) audio.InterleaveTo(frame);
  if (voice_detection_->is_enabled()) {
    frame->vad_activity = voice_detection_->stream_has_voice() ? AudioFrame::kVadActive : AudioFrame::kVadPassive;
  }
  recorder_.WriteCaptureOutput(*frame);
  // The flag covers one frame: it reads true again only after another set_stream_delay_ms.
  was_stream_delay_set_ = false;
  return kNoError;
}

// Also asked about far frames. The chain is mono at one rate, so a stereo frame goes to the
// components.
bool AudioProcessingImpl::runs_apm03(const AudioFrame& frame) const {
  return apm03_ && frame.num_channels == 1 && num_output_channels_ == 1 && frame.sample_rate_hz == apm03_->sample_rate();
}

// In the level and mode fields -1 stands for off. Any of the three echo components asks for echo
// suppression, but its strength is read from echo_cancellation_ even when another one is enabled.
// The gain targets are filled in whether or not gain control is on.
Apm03ChainSettings AudioProcessingImpl::Apm03Settings() const {
  Apm03ChainSettings s{};
  s.high_pass = high_pass_filter_->is_enabled() ? 1 : 0;
  const bool echo = echo_cancellation_->is_enabled() || kst_echo_noise_control_->is_enabled() ||
                    echo_control_mobile_->is_enabled();
  s.echo_suppression = echo ? echo_cancellation_->suppression_level() : -1;
  s.noise_level = noise_suppression_->is_enabled() ? static_cast<int>(noise_suppression_->level()) : -1;
  s.gain_mode = gain_control_->is_enabled() ? static_cast<int>(gain_control_->mode()) : -1;
  s.target_dbfs = gain_control_->target_level_dbfs();
  s.compression_gain_db = gain_control_->compression_gain_db();
  s.limiter = gain_control_->is_limiter_enabled() ? 1 : 0;
  s.analog_minimum = gain_control_->analog_level_minimum();
  s.analog_maximum = gain_control_->analog_level_maximum();
  return s;
}

int AudioProcessingImpl::ProcessStreamWithApm03(AudioFrame* frame) {
  const int level = gain_control_->stream_analog_level();
  // Starts equal to level, so a call that returns before writing it leaves the microphone level
  // alone.
  int wanted = level;
  // The result is held until the end: after a failure the readers, the log and the flag reset
  // still run.
  const int result = apm03_->Capture(*frame, Apm03Settings(), stream_delay_ms_, level, wanted);
  if (gain_control_->is_enabled() && wanted != level) gain_control_->set_stream_analog_level(wanted);
  // The readers of the audio see what 0.3 gave out.
  AudioBuffer& audio = *capture_audio_;
  audio.DeinterleaveFrom(*frame);
  if (level_estimator_->is_enabled()) level_estimator_->ProcessCaptureAudio(&audio);
  if (voice_detection_->is_enabled() && voice_detection_->ProcessCaptureAudio(&audio) == kNoError) {
    frame->vad_activity = voice_detection_->stream_has_voice() ? AudioFrame::kVadActive : AudioFrame::kVadPassive;
  }
  recorder_.WriteCaptureOutput(*frame);
  was_stream_delay_set_ = false;
  return result;
}

// Runs the enabled components in table order and stops at the first error. Gain control appears
// twice: it analyses after the high-pass filter and before echo cancellation, and processes after
// noise suppression and voice detection.
int AudioProcessingImpl::RunCaptureSteps(AudioBuffer& audio) {
  using Call = int (ProcessingComponent::*)(AudioBuffer*);
  struct Step {
    ProcessingComponent* component;
    Call call;
  };
  constexpr Call kAnalyze = &ProcessingComponent::AnalyzeCaptureAudio;
  constexpr Call kProcess = &ProcessingComponent::ProcessCaptureAudio;
  const Step before_reference[] = {{high_pass_filter_, kProcess},
                                   {gain_control_, kAnalyze},
                                   {kst_dsp_controller_, kAnalyze},
                                   {echo_cancellation_, kProcess},
                                   {kst_echo_noise_control_, kProcess}};
  const Step after_reference[] = {{noise_suppression_, kProcess},
                                  {echo_control_mobile_, kProcess},
                                  {voice_detection_, kProcess},
                                  {gain_control_, kProcess}};
  auto run = [&audio](std::span<const Step> steps) {
    for (const Step& step : steps) {
      if (!step.component->is_enabled()) continue;
      if (const int result = (step.component->*step.call)(&audio); result != kNoError) return result;
    }
    // The lambda's return type is deduced, so both returns must be int.
    return static_cast<int>(kNoError);
  };

  if (const int result = run(before_reference); result != kNoError) return result;
  // The mobile canceller takes the low band as it was before noise suppression changed it.
  if (echo_control_mobile_->is_enabled() && noise_suppression_->is_enabled()) audio.CopyLowPassToReference();
  if (const int result = run(after_reference); result != kNoError) return result;
  // AnalyzeErrorAudio takes the typing flag as well and does not fit Call, so it stands outside
  // the tables; it must stay between gain control's processing and the nonlinear processor to keep
  // the order.
  if (kst_dsp_controller_->is_enabled()) {
    const int result = kst_dsp_controller_->AnalyzeErrorAudio(&audio, typing_noise_detected_ != 0);
    if (result != kNoError) return result;
  }
  const Step last[] = {{kst_nonlinear_processor_, kProcess}};
  return run(last);
}

int AudioProcessingImpl::AnalyzeReverseStream(AudioFrame* frame) {
  std::lock_guard lock(lock_);
  if (const int result = CheckFrame(frame, num_reverse_channels_); result != kNoError) return result;
  recorder_.WriteReverseStream(*frame);
  if (runs_apm03(*frame)) return apm03_->Render(*frame, Apm03Settings());
  AudioBuffer& audio = *render_audio_;
  audio.DeinterleaveFrom(*frame);
  // The render bands are never merged; the next DeinterleaveFrom clears the split state.
  if (sample_rate_hz_ == 32000) audio.SplitIntoBands();
  return RunRenderSteps(audio);
}

int AudioProcessingImpl::RunRenderSteps(AudioBuffer& audio) {
  struct Step {
    ProcessingComponent* component;
    bool analyze;
  };
  // The two analysing steps come first and so see the far audio before a processing step could
  // change it.
  const Step steps[] = {{kst_nonlinear_processor_, true}, {kst_dsp_controller_, true},
                        {kst_echo_noise_control_, false}, {echo_cancellation_, false},
                        {echo_control_mobile_, false},    {gain_control_, false}};
  for (const Step& step : steps) {
    if (!step.component->is_enabled()) continue;
    const int result = step.analyze ? step.component->AnalyzeRenderAudio(&audio) : step.component->ProcessRenderAudio(&audio);
    if (result != kNoError) return result;
  }
  return kNoError;
}

// Values out of range are clamped and still used; the warning just reports it. With an offset of
// 10, a delay of -5 is kept as a requested 0 and, below the cap, an effective 10.
int AudioProcessingImpl::set_stream_delay_ms(int delay) {
  was_stream_delay_set_ = true;
  int result = kNoError;
  if (delay < 0) {
    delay = 0;
    result = kBadStreamParameterWarning;
  }
  requested_stream_delay_ms_ = delay;
  delay += delay_offset_ms_;
  if (delay > kMaxStreamDelayMs) {
    delay = kMaxStreamDelayMs;
    result = kBadStreamParameterWarning;
  }
  stream_delay_ms_ = delay;
  return result;
}

void AudioProcessingImpl::set_delay_offset_ms(int offset) {
  std::lock_guard lock(lock_);
  // Takes effect with the next set_stream_delay_ms; the current stream_delay_ms_ is not
  // recomputed.
  delay_offset_ms_ = offset;
}

int AudioProcessingImpl::StartDebugRecording(const char* prefix) {
  std::lock_guard lock(lock_);
  return recorder_.StartRecording(prefix);
}

int AudioProcessingImpl::StopDebugRecording() {
  std::lock_guard lock(lock_);
  return recorder_.StopRecording();
}

int AudioProcessingImpl::set_typing_noise_detected(bool detected) {
  // Read by RunCaptureSteps on each frame that reaches the controller, and kept until changed:
  // unlike the delay flag, no frame resets it.
  typing_noise_detected_ = detected ? 1 : 0;
  return kNoError;
}

}  // namespace webrtc
