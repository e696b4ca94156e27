/*
 * Carries one captured 10 ms frame from the device to the channels: it is brought to 16 kHz, the
 * key state goes through the typing detection, and the processing module works on the frame in
 * place. Typing during speech is then reported, and the processed samples are metered, recorded
 * and sent. API threads change the typing parameters under the mutex that the capture path takes
 * while it runs the detection.
 */
#include "audio/voice_engine/transmit_mixer.h"

#include <algorithm>
#include <span>

#include "audio/audio_processing/include/processing_component.h"
#include "audio/voice_engine/include/voe_errors.h"
#include "audio/voice_engine/shared_data.h"

namespace webrtc::voe {
namespace {
constexpr int kEngineRate = 16000;
constexpr std::size_t kEngineFrame = kEngineRate / 100;
}  // namespace

void TransmitMixer::SetTypingParameters(const TypingDetection::Parameters& parameters) {
  std::lock_guard lock(typingMutex_);
  typing_.SetParameters(parameters);
}

TypingDetection::Parameters TransmitMixer::TypingParameters() {
  std::lock_guard lock(typingMutex_);
  return typing_.parameters();
}

bool TransmitMixer::ProcessAndSend(SharedData& shared, const std::int16_t* samples, std::size_t count, int rate,
                                   const DeviceState& device, std::uint32_t& newMicLevel) {
  newMicLevel = 0;
  // The count must match the rate by integer division: 441 samples at 44100 Hz, 110 at 11025 Hz.
  if (samples == nullptr || rate <= 0 || count != static_cast<std::size_t>(rate / 100) ||
      count > static_cast<std::size_t>(AudioFrame::kMaxDataSizeSamples)) {
    return false;
  }
  AudioFrame frame;
  frame.sample_rate_hz = kEngineRate;
  frame.num_channels = 1;
  frame.samples_per_channel = static_cast<int>(kEngineFrame);
  if (rate == kEngineRate) {
    std::copy_n(samples, count, frame.data);
  } else {
    // resamplerRate_ starts at 0, a rate refused above, so the first frame to be converted
    // initialises the resampler; later frames at the same rate keep its state.
    if (rate != resamplerRate_) {
      if (resampler_.Init(rate, kEngineRate, 3) != 0) return false;
      resamplerRate_ = rate;
    }
    // The resampler's own delay leaves the first frames short: their ends stay silent.
    std::fill_n(frame.data, kEngineFrame, std::int16_t{0});
    resampler_.Process(samples, count, frame.data, kEngineFrame);
  }

  std::optional<bool> typing;
  bool typingWarning = false;
  {
    // One lock spans the three calls, so flag, warning and count belong to the same frame.
    std::lock_guard lock(typingMutex_);
    typing = typing_.Process(device.keyPressed);
    typingWarning = typing_.Detected();
    framesSinceTyping_ = typing_.FramesSinceTyping();
  }

  if (AudioProcessing* processing = shared.audio_processing()) {
    processing->set_stream_delay_ms(static_cast<int>(device.totalDelayMs));
    // Whichever canceller runs with drift compensation refuses a frame without the drift.
    if (processing->echo_cancellation()->is_enabled()) {
      processing->echo_cancellation()->set_stream_drift_samples(device.clockDrift);
    }
    if (processing->kst_echo_noise_control()->is_enabled()) {
      processing->kst_echo_noise_control()->set_stream_drift_samples(device.clockDrift);
    }
    GainControl* gain = processing->gain_control();
    if (gain->is_enabled()) gain->set_stream_analog_level(static_cast<int>(device.micLevel));
    processing->ProcessStream(&frame);
    // The chain of the next frame sees the flag of this one.
    if (typing) processing->set_typing_noise_detected(*typing);
    // With the device at 120 and the gain control asking 110, newMicLevel becomes 110; if it asks
    // 120, 0 stays.
    if (gain->is_enabled() && static_cast<std::uint32_t>(gain->stream_analog_level()) != device.micLevel) {
      newMicLevel = static_cast<std::uint32_t>(gain->stream_analog_level());
    }
  }
  // The counter starts at its limit, so the first warning need not wait; after one it takes 100
  // frames to get back there.
  if (framesSinceTypingWarning_ < kTypingWarningIntervalFrames) ++framesSinceTypingWarning_;
  if (typingWarning && frame.vad_activity == AudioFrame::kVadActive &&
      framesSinceTypingWarning_ >= kTypingWarningIntervalFrames) {
    framesSinceTypingWarning_ = 0;
    shared.ReportError(-1, kVoETypingNoiseWarning);
  }
  const std::span<const std::int16_t> pcm(frame.data, kEngineFrame);
  level_.ComputeLevel(pcm);
  microphoneRecorder_.Record(pcm);
  for (const auto& channel : shared.channel_manager().GetAllChannels()) channel->rtp().SendAudio(pcm);
  return true;
}

}  // namespace webrtc::voe
