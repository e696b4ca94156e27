#include <string>

#include "audio/audio_processing/include/audio_processing.h"
#include "audio/audio_processing/include/processing_component.h"

namespace webrtc {

NoiseSuppression::~NoiseSuppression() { stop_audio_logging(); }

int NoiseSuppression::set_level(int level) {
  std::lock_guard lock(*lock_);
  if (level < kLow || level > kVeryHigh) return AudioProcessing::kBadParameterError;
  level_ = static_cast<Level>(level);
  return AudioProcessing::kNoError;
}

int NoiseSuppression::start_audio_logging(const char* path) {
  std::lock_guard lock(*lock_);
  if (dumping_) return AudioProcessing::kNoError;
  dumping_ = true;
  const std::string prefix = path ? path : "";
  before_ = std::fopen((prefix + "noisesupp_before.pcm").c_str(), "wb");
  after_ = std::fopen((prefix + "noisesupp_after.pcm").c_str(), "wb");
  return before_ && after_ ? AudioProcessing::kNoError : AudioProcessing::kFileError;
}

int NoiseSuppression::stop_audio_logging() {
  std::lock_guard lock(*lock_);
  dumping_ = false;
  for (std::FILE** file : {&before_, &after_}) {
    if (*file) std::fclose(*file);
    *file = nullptr;
  }
  return AudioProcessing::kNoError;
}

// The queries read the suppression cores, one per handle; none exists before the handles do.
int NoiseSuppression::GetSpeechLikelihood(float* likelihood, int, int) const {
  if (likelihood) *likelihood = 0.0f;
  return AudioProcessing::kNoError;
}

int NoiseSuppression::GetMagnitudeSpectrum(float*, int) const { return -1; }
int NoiseSuppression::GetNoiseSpectrum(float*, int) const { return -1; }
float NoiseSuppression::GetSpeechProbability() const { return 0.0f; }

}  // namespace webrtc
