#include "audio/voice_engine/channel.h"

#include <algorithm>
#include <cmath>

#include "audio/voice_engine/include/voe_audio_processing.h"

namespace webrtc::voe {
namespace {
// Voice when the frame's power stands this far above the tracked noise floor.
constexpr float kVoiceAboveNoiseDb = 6.0f;
constexpr float kVoiceRangeDb = 4.0f;
}  // namespace

Channel::Channel(int channelId, int instanceId) : channelId_(channelId), instanceId_(instanceId), rtp_(channelId) {
  rxStats_.Reset();
  rxDetector_.Reset();
}

void Channel::GetAudioFrame(std::span<std::int16_t> frame) {
  rtp_.GetPlayoutAudio(frame);

  rxStats_.Update(frame.data(), static_cast<int>(frame.size()));
  rxDetector_.Update(rxStats_.P_db, rxStats_.Nf_db + kVoiceAboveNoiseDb, kVoiceRangeDb);
  const int activity = rxDetector_.decision ? 1 : 0;
  if (activity != voiceActivity_.exchange(activity)) {
    std::lock_guard lock(rxVadMutex_);
    if (rxVadObserver_ != nullptr) rxVadObserver_->OnRxVad(channelId_, activity);
  }

  filePlayer_.MixInto(frame);
  if (outputMute_) {
    std::fill(frame.begin(), frame.end(), std::int16_t{0});
  } else if (const float scaling = scaling_; scaling != 1.0f) {
    for (std::int16_t& sample : frame) {
      sample = static_cast<std::int16_t>(std::clamp(std::lround(sample * scaling), -32768L, 32767L));
    }
  }
  outputLevel_.ComputeLevel(frame);
  playoutRecorder_.Record(frame);
}

bool Channel::RegisterRxVadObserver(VoERxVadCallback& observer) {
  std::lock_guard lock(rxVadMutex_);
  if (rxVadObserver_ != nullptr) return false;
  rxVadObserver_ = &observer;
  return true;
}

bool Channel::DeRegisterRxVadObserver() {
  std::lock_guard lock(rxVadMutex_);
  if (rxVadObserver_ == nullptr) return false;
  rxVadObserver_ = nullptr;
  return true;
}

}  // namespace webrtc::voe
