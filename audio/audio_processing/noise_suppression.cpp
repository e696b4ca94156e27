/*
 * Suppresses noise on the capture signal with one NoiseSuppressionCore per channel. Initialize
 * builds the cores for the module's rate and Configure then gives them the level; after that, each
 * frame runs core i in place over the low and high band of channel i. The low band can be dumped
 * to two files, before and after suppression. The Get methods read what the cores kept from their
 * last frame, so they describe the past frame and not the one still to come. Processing, queries
 * and level changes share handles_ under the module lock.
 */
#include <algorithm>
#include <string>

#include "audio/audio_processing/audio_buffer.h"
#include "audio/audio_processing/channel_handles.h"
#include "audio/audio_processing/include/audio_processing.h"
#include "audio/audio_processing/include/processing_component.h"
#include "audio/audio_processing/noise_suppression_core.h"

namespace webrtc {
namespace {

// Appends raw 16-bit samples without a header. A null file is skipped, so one dump can go on when
// the other could not be opened.
void WriteLowBand(std::FILE* file, const std::int16_t* samples, int count) {
  if (file != nullptr) std::fwrite(samples, sizeof(std::int16_t), static_cast<std::size_t>(count), file);
}

}  // namespace

NoiseSuppression::NoiseSuppression() = default;

// Closes dumps that are still open. This takes the module lock, so the lock must outlive the
// component.
NoiseSuppression::~NoiseSuppression() { stop_audio_logging(); }

int NoiseSuppression::Enable(bool enable) { return EnableAndInitialize(enable); }

int NoiseSuppression::Initialize() {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) return AudioProcessing::kNoError;
  if (const int result =
          CreateChannelHandles(module(), handles_, [](NoiseSuppressionCore& core, int rate) { return core.Init(rate); });
      result != AudioProcessing::kNoError)
    return result;
  // Has to follow the creation: Init leaves the overdrive and gain floor alone, so a new core
  // would otherwise run on its member defaults of 1.0 and 0.25.
  return Configure();
}

// Expects the caller to hold the lock, as Initialize and set_level do. With no cores it succeeds,
// and level_ waits for the next Initialize.
int NoiseSuppression::Configure() {
  for (auto& handle : handles_) {
    if (handle->set_policy(level_) != 0) return AudioProcessing::kUnspecifiedError;
  }
  return AudioProcessing::kNoError;
}

int NoiseSuppression::set_level(int level) {
  std::lock_guard lock(*lock_);
  if (level < kLow || level > kVeryHigh) return AudioProcessing::kBadParameterError;
  level_ = static_cast<Level>(level);
  // Running cores take the new level without losing their noise estimate. Level 2, for example,
  // only sets the overdrive to 1.6 and the gain floor to 0.125.
  return Configure();
}

int NoiseSuppression::ProcessCaptureAudio(AudioBuffer* audio) {
  std::lock_guard lock(*lock_);
  const int count = audio->samples_per_split_channel();
  const int channels = std::min(audio->num_channels(), static_cast<int>(handles_.size()));
  for (int i = 0; i < channels; ++i) {
    std::int16_t* low = audio->low_pass_split_data(i);
    // Must come before Process, which overwrites the low band. With several channels their blocks
    // follow one another in the same file, frame by frame.
    if (dumping_) WriteLowBand(before_, low, count);
    // The core uses the high band only when it was initialised for 32000 Hz.
    if (handles_[i]->Process(low, audio->high_pass_split_data(i)) != 0) return AudioProcessing::kUnspecifiedError;
    if (dumping_) WriteLowBand(after_, low, count);
  }
  return AudioProcessing::kNoError;
}

int NoiseSuppression::start_audio_logging(const char* path) {
  std::lock_guard lock(*lock_);
  if (dumping_) return AudioProcessing::kNoError;
  dumping_ = true;
  const std::string prefix = path ? path : "";
  // The path is a plain prefix with no separator added: "a/b" opens a/bnoisesupp_before.pcm.
  before_ = std::fopen((prefix + "noisesupp_before.pcm").c_str(), "wb");
  after_ = std::fopen((prefix + "noisesupp_after.pcm").c_str(), "wb");
  return before_ && after_ ? AudioProcessing::kNoError : AudioProcessing::kFileError;
}

int NoiseSuppression::stop_audio_logging() {
  std::lock_guard lock(*lock_);
  dumping_ = false;
  for (std::FILE** file : {&before_, &after_}) {
    // The pointers are nulled after closing, so a second stop, such as the destructor's after an
    // explicit one, closes nothing twice.
    if (*file) std::fclose(*file);
    *file = nullptr;
  }
  return AudioProcessing::kNoError;
}

// fs is the module's rate, also at 32000 Hz where the core's bins span only the low band.
std::pair<int, int> NoiseSuppression::LikelihoodBins(int low_hz, int high_hz, int sample_rate, int bins) {
  // At 16000 Hz with 129 bins this is 0.016125 bins per Hz, so 300 to 3400 Hz gives lo 5 and hi
  // 55. The upper bin is exclusive.
  const double per_hz = 2.0 / sample_rate * bins;
  const int lo = std::max(0, static_cast<int>(low_hz * per_hz + 0.5));
  const int hi = std::min(bins, static_cast<int>(high_hz * per_hz + 0.5));
  return {lo, hi};
}

// The queries take the module lock: Initialize may replace the handles meanwhile.
int NoiseSuppression::GetSpeechLikelihood(float* likelihood, int low_hz, int high_hz) const {
  std::lock_guard lock(*lock_);
  float sum = 0.0f;
  for (const auto& handle : handles_) {
    if (!handle->initialized()) continue;
    const auto [lo, hi] = LikelihoodBins(low_hz, high_hz, handle->sample_rate(), handle->bins());
    if (hi <= lo) continue;
    float band = 0.0f;
    for (int k = lo; k < hi; ++k) band += handle->log_lrt_mean()[k];
    sum += band / static_cast<float>(hi - lo);
  }
  // The divisor counts all cores, including those skipped above, which add zero: 0.8 from one of
  // two cores yields 0.4.
  if (likelihood) *likelihood = handles_.empty() ? 0.0f : sum / static_cast<float>(handles_.size());
  return AudioProcessing::kNoError;
}

int NoiseSuppression::GetMagnitudeSpectrum(float* spectrum, int handle) const {
  std::lock_guard lock(*lock_);
  if (spectrum == nullptr || handle < 0 || handle >= static_cast<int>(handles_.size())) return -1;
  const auto& magnitude = handles_[handle]->magnitude_prev();
  // Copies all 129 entries at any rate, so the caller's buffer must hold that many. At 8000 Hz
  // only the first 65 carry data and the rest stay zero.
  std::copy(magnitude.begin(), magnitude.end(), spectrum);
  return AudioProcessing::kNoError;
}

int NoiseSuppression::GetNoiseSpectrum(float* spectrum, int handle) const {
  std::lock_guard lock(*lock_);
  if (spectrum == nullptr || handle < 0 || handle >= static_cast<int>(handles_.size())) return -1;
  const NoiseSuppressionCore& core = *handles_[handle];
  // Noise estimate times applied gain, which is the noise level still left in the output after
  // suppression.
  for (int k = 0; k < kSpectrumBins; ++k) spectrum[k] = core.noise_prev()[k] * core.smoothed_gain()[k];
  return AudioProcessing::kNoError;
}

float NoiseSuppression::GetSpeechProbability() const {
  std::lock_guard lock(*lock_);
  if (handles_.empty()) return -1.0f;
  float sum = 0.0f;
  // -1 stands for no value, both here for an uninitialised core and above when there are no cores.
  for (const auto& handle : handles_) sum += handle->initialized() ? handle->prior_speech_probability() : -1.0f;
  return sum / static_cast<float>(handles_.size());
}

}  // namespace webrtc
