// The high-pass filter and the level estimator: 0.3's, through the facade.
#include <vector>

#include "audio/audio_processing/apm03_library.h"
#include "audio/audio_processing/audio_buffer.h"
#include "audio/audio_processing/component_trace.h"
#include "audio/audio_processing/include/audio_processing.h"
#include "audio/audio_processing/include/processing_component.h"

namespace webrtc {
namespace {

// The rate of the band the components work on: the low band at 32000 Hz.
int BandRate(const AudioProcessing* module) {
  // Without a module the rate falls back to 16000 Hz. Only 32000 is mapped: 32000 gives 16000,
  // while 8000 and 16000 come back unchanged.
  const int rate = module ? module->sample_rate_hz() : 16000;
  return rate == 32000 ? 16000 : rate;
}

// Logs the loader's reason and hands back the error code, so a caller can refuse in a single
// return statement.
int RefuseWithoutLibrary(const char* component) {
  APM_LOG(kTraceError, "%s: the 0.3 library is missing: %s", component, Apm03Library::LoadError().c_str());
  return AudioProcessing::kUnsupportedComponentError;
}

}  // namespace

int HighPassFilter::Enable(bool enable) {
  std::lock_guard lock(*lock_);
  // Only switching on needs the library. The test comes before EnableAndInitialize, so a refused
  // call leaves the component's state as it was, and switching off works without the library.
  if (enable && Apm03Library::Get() == nullptr) return RefuseWithoutLibrary("HighPassFilterImpl");
  return EnableAndInitialize(enable);
}

// Builds one filter per output channel at the band rate. The list is made anew on each enabled
// call, so whatever the earlier filters had accumulated is dropped.
int HighPassFilter::Initialize() {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) return AudioProcessing::kNoError;
  const Apm03Library* library = Apm03Library::Get();
  if (library == nullptr) return RefuseWithoutLibrary("HighPassFilterImpl");
  const int channels = module() ? module()->num_output_channels() : 1;
  handles_.clear();
  for (int i = 0; i < channels; ++i) {
    // Each filter is stored together with the library's own free function, so it is released by
    // the library that created it.
    handles_.emplace_back(library->hpf_create(BandRate(module())), library->hpf_free);
    if (!handles_.back()) return AudioProcessing::kCreationFailedError;
  }
  return AudioProcessing::kNoError;
}

int HighPassFilter::ProcessCaptureAudio(AudioBuffer* audio) {
  std::lock_guard lock(*lock_);
  const Apm03Library* library = Apm03Library::Get();
  // The smaller count wins: two channels with one handle filter channel 0 only. With no handles
  // the loop does not run, so the library pointer is not touched either.
  const int channels = std::min(audio->num_channels(), static_cast<int>(handles_.size()));
  for (int i = 0; i < channels; ++i) {
    if (library->hpf_process(handles_[i].get(), audio->low_pass_split_data(i)) != 0)
      return AudioProcessing::kUnspecifiedError;
  }
  return AudioProcessing::kNoError;
}

int LevelEstimator::Enable(bool enable) {
  std::lock_guard lock(*lock_);
  if (enable && Apm03Library::Get() == nullptr) return RefuseWithoutLibrary("LevelEstimatorImpl");
  return EnableAndInitialize(enable);
}

int LevelEstimator::Initialize() {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) return AudioProcessing::kNoError;
  const Apm03Library* library = Apm03Library::Get();
  if (library == nullptr) return RefuseWithoutLibrary("LevelEstimatorImpl");
  // The level is taken over the whole frame once the bands are merged again.
  const int rate = module() ? module()->sample_rate_hz() : 16000;
  // A single handle serves all channels, where the high-pass filter keeps one for each.
  // ProcessCaptureAudio feeds it the channels in turn.
  handle_ = Apm03Handle(library->le_create(rate), library->le_free);
  return handle_ ? AudioProcessing::kNoError : AudioProcessing::kCreationFailedError;
}

int LevelEstimator::ProcessCaptureAudio(AudioBuffer* audio) {
  std::lock_guard lock(*lock_);
  // No handle means nothing was set up, which counts as success. A handle is created only after
  // the library was found, so the pointer below has no test of its own.
  if (!handle_) return AudioProcessing::kNoError;
  const Apm03Library* library = Apm03Library::Get();
  for (int i = 0; i < audio->num_channels(); ++i) {
    if (library->le_process(handle_.get(), audio->data(i)) != 0) return AudioProcessing::kUnspecifiedError;
  }
  return AudioProcessing::kNoError;
}

int LevelEstimator::RMS() {
  std::lock_guard lock(*lock_);
  // Both tests are needed: switching off makes Initialize return before it touches handle_, so an
  // old handle can outlive the enabled state.
  if (!is_enabled() || !handle_) return AudioProcessing::kNotEnabledError;
  return Apm03Library::Get()->le_rms(handle_.get());
}

}  // namespace webrtc

namespace webrtc {

int VoiceDetection::Enable(bool enable) {
  std::lock_guard lock(*lock_);
  if (enable && Apm03Library::Get() == nullptr) return RefuseWithoutLibrary("VoiceDetectionImpl");
  return EnableAndInitialize(enable);
}

int VoiceDetection::set_likelihood(Likelihood likelihood) {
  if (likelihood < kVeryLowLikelihood || likelihood > kHighLikelihood) return AudioProcessing::kBadParameterError;
  std::lock_guard lock(*lock_);
  // The likelihood reaches the library only through vad_create, so a change means building a new
  // detector. While disabled the value is just stored, and the next enabled Initialize picks it
  // up. Initialize locks again on the same thread, so lock_ has to be recursive.
  likelihood_ = likelihood;
  return Initialize();
}

int VoiceDetection::Initialize() {
  std::lock_guard lock(*lock_);
  // The verdict and the handle are cleared before any early return. A disabled or refused detector
  // therefore holds no handle, and ProcessCaptureAudio does nothing.
  stream_has_voice_ = false;
  handle_.reset();
  if (!is_enabled()) return AudioProcessing::kNoError;
  const Apm03Library* library = Apm03Library::Get();
  if (library == nullptr) return RefuseWithoutLibrary("VoiceDetectionImpl");
  handle_ = Apm03Handle(library->vad_create(BandRate(module()), likelihood_), library->vad_free);
  return handle_ ? AudioProcessing::kNoError : AudioProcessing::kCreationFailedError;
}

int VoiceDetection::ProcessCaptureAudio(AudioBuffer* audio) {
  std::lock_guard lock(*lock_);
  if (!handle_) return AudioProcessing::kNoError;
  const int length = audio->samples_per_split_channel();
  const std::int16_t* samples = audio->low_pass_split_data(0);
  // Declared outside the branch because samples may point into it until vad_process has run.
  std::vector<std::int16_t> mixed;
  if (audio->num_channels() > 1) {
    mixed.resize(length);
    for (int i = 0; i < length; ++i) {
      // The sum is an int because two samples of 30000 make 60000, beyond 16 bits; their mean of
      // 30000 fits again. The division truncates toward zero, so 5 and -8 give -1.
      int sum = 0;
      for (int c = 0; c < audio->num_channels(); ++c) sum += audio->low_pass_split_data(c)[i];
      mixed[i] = static_cast<std::int16_t>(sum / audio->num_channels());
    }
    samples = mixed.data();
  }
  const int result = Apm03Library::Get()->vad_process(handle_.get(), samples);
  if (result < 0) return AudioProcessing::kUnspecifiedError;
  // Only a result of exactly 1 counts as voice. A negative result has already returned, leaving
  // the verdict of the previous frame in place.
  stream_has_voice_ = result == 1;
  return AudioProcessing::kNoError;
}

}  // namespace webrtc
