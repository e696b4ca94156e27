/*
 * Produces a channel's 10 ms of playout audio and reports changes in the voice it carries.
 * GetAudioFrame pulls from the RTP side, processes the frame, judges voice on it, mixes in a file,
 * then applies mute or volume, so the level meter and the recorder get the finished output.
 * Settings arrive through atomics and mutexes, while the processing cores belong to the render
 * thread.
 */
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
  ProcessReceived(frame);

  // Measured before the file is mixed in, so a played file does not count as received voice.
  rxStats_.Update(frame.data(), static_cast<int>(frame.size()));
  rxDetector_.Update(rxStats_.P_db, rxStats_.Nf_db + kVoiceAboveNoiseDb, kVoiceRangeDb);
  const int activity = rxDetector_.decision ? 1 : 0;
  // exchange lets only a change through. The observer runs under rxVadMutex_, which is not
  // recursive, so it must not register or deregister from inside the callback.
  if (activity != voiceActivity_.exchange(activity)) {
    std::lock_guard lock(rxVadMutex_);
    if (rxVadObserver_ != nullptr) rxVadObserver_->OnRxVad(channelId_, activity);
  }

  filePlayer_.MixInto(frame);
  if (outputMute_) {
    std::fill(frame.begin(), frame.end(), std::int16_t{0});
  } else if (const float scaling = scaling_; scaling != 1.0f) {
    for (std::int16_t& sample : frame) {
      // Rounded, then saturated: 20000 at a scaling of 2 becomes 32767 instead of wrapping.
      sample = static_cast<std::int16_t>(std::clamp(std::lround(sample * scaling), -32768L, 32767L));
    }
  }
  outputLevel_.ComputeLevel(frame);
  playoutRecorder_.Record(frame);
}

// Noise suppression and gain control of what was received, as the page set them; one 10 ms
// frame at 16 kHz.
void Channel::ProcessReceived(std::span<std::int16_t> frame) {
  const RxProcessing settings = rx_processing();
  if (frame.size() != 160) return;
  if (!settings.nsEnabled) {
    // Dropping the core drops its state, so switching on again starts afresh.
    rxNs_.reset();
  } else {
    if (!rxNs_) {
      rxNs_ = std::make_unique<NoiseSuppressionCore>();
      rxNs_->Init(16000);
    }
    rxNs_->set_policy(std::clamp(settings.nsMode - kNsLowSuppression, 0, 3));
    rxNs_->Process(frame.data(), nullptr);
  }
  if (!settings.agcEnabled) {
    rxAgc_.reset();
    return;
  }
  const int mode = settings.agcMode == kAgcFixedDigital ? GainControlCore::kFixedDigital : GainControlCore::kAdaptiveDigital;
  // The mode is given only at Init, so a change of mode needs a new core; the other settings are
  // passed on each frame.
  if (!rxAgc_ || rxAgcMode_ != mode) {
    rxAgc_ = std::make_unique<GainControlCore>();
    rxAgc_->Init(0, 255, static_cast<GainControlCore::Mode>(mode), 16000);
    rxAgcMode_ = mode;
  }
  rxAgc_->set_config({settings.targetLeveldBOv, settings.compressionGaindB, settings.limiter});
  int level = 0;
  bool saturated = false;
  rxAgc_->Analyze(frame.data(), nullptr, static_cast<int>(frame.size()));
  rxAgc_->Process(frame.data(), nullptr, static_cast<int>(frame.size()), rxAgc_->virtual_mic_level(), &level, false,
                  &saturated);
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
