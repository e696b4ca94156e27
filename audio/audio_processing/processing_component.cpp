#include "audio/audio_processing/include/processing_component.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "audio/audio_processing/audio_buffer.h"
#include "audio/audio_processing/include/audio_processing.h"

namespace webrtc {

int ProcessingComponent::Enable(bool enable) {
  std::lock_guard lock(*lock_);
  SetEnabled(enable);
  return AudioProcessing::kNoError;
}

int ProcessingComponent::EnableAndInitialize(bool enable) {
  std::lock_guard lock(*lock_);
  SetEnabled(enable);
  return enable ? Initialize() : AudioProcessing::kNoError;
}

}  // namespace webrtc

namespace webrtc {
namespace {
// dB above the noise floor a frame needs per likelihood, from very low to high.
constexpr float kVoiceMarginDb[] = {18.0f, 12.0f, 7.0f, 3.0f};
// The floor follows a quieter frame at once and creeps up 0.5 dB a second, so a level that
// stays becomes the new floor only slowly and speech pauses keep pulling it down.
constexpr float kFloorRiseDbPerFrame = 0.005f;
// Frames quieter than this (dB below full scale) are never voice: near digital silence.
constexpr float kQuietestVoiceDb = -70.0f;
// Voice is kept this many frames after the last loud one, so word ends are not cut.
constexpr int kHangoverFrames = 8;
}  // namespace

int VoiceDetection::set_likelihood(Likelihood likelihood) {
  if (likelihood < kVeryLowLikelihood || likelihood > kHighLikelihood) return AudioProcessing::kBadParameterError;
  std::lock_guard lock(*lock_);
  likelihood_ = likelihood;
  return AudioProcessing::kNoError;
}

int VoiceDetection::Initialize() {
  floor_known_ = false;
  hangover_frames_ = 0;
  stream_has_voice_ = false;
  return AudioProcessing::kNoError;
}

int VoiceDetection::ProcessCaptureAudio(AudioBuffer* audio) {
  const int length = audio->samples_per_split_channel();
  double energy = 0.0;
  for (int channel = 0; channel < audio->num_channels(); ++channel) {
    const std::int16_t* samples = audio->low_pass_split_data(channel);
    for (int i = 0; i < length; ++i) energy += double(samples[i]) * samples[i];
  }
  const double power = energy / std::max(1, length * audio->num_channels());
  const float db = static_cast<float>(10.0 * std::log10((power + 1e-3) / (32768.0 * 32768.0)));
  if (!floor_known_ || db < noise_floor_db_) {
    noise_floor_db_ = db;
    floor_known_ = true;
  } else {
    noise_floor_db_ += kFloorRiseDbPerFrame;
  }
  const bool loud = db > kQuietestVoiceDb && db > noise_floor_db_ + kVoiceMarginDb[likelihood_.load()];
  if (loud) {
    hangover_frames_ = kHangoverFrames;
  } else if (hangover_frames_ > 0) {
    --hangover_frames_;
  }
  stream_has_voice_ = loud || hangover_frames_ > 0;
  return AudioProcessing::kNoError;
}

}  // namespace webrtc
