/*
 * MixAndPlay turns the playing channels' 10 ms blocks into one device buffer. The blocks are added
 * up at 16 kHz and clamped to 16 bits, and that one frame goes to the level meter, the recorder
 * and the audio processing before it is copied or resampled for the device. The resampler carries
 * its state between calls, so calls must not overlap.
 */
#include "audio/voice_engine/output_mixer.h"

#include <algorithm>
#include <span>

#include "audio/voice_engine/shared_data.h"

namespace webrtc::voe {
namespace {
constexpr std::size_t kMixFrame = OutputMixer::kMixingRate / 100;
}  // namespace

bool OutputMixer::SetMinimumMixingFrequency(int hz) {
  if (hz != 8000 && hz != 16000) return false;
  minimumMixingFrequency_ = hz;
  return true;
}

bool OutputMixer::MixAndPlay(SharedData& shared, std::int16_t* out, std::size_t count, int rate) {
  if (out == nullptr || rate <= 0 || count != static_cast<std::size_t>(rate / 100) ||
      count > static_cast<std::size_t>(AudioFrame::kMaxDataSizeSamples)) {
    return false;
  }
  // The sums are 32 bits wide, so loud channels clip instead of wrapping: two samples of 30000 add
  // up to 60000 and leave as 32767.
  std::int32_t sum[kMixFrame] = {};
  std::int16_t one[kMixFrame];
  for (const auto& channel : shared.channel_manager().GetAllChannels()) {
    if (!channel->Playing()) continue;
    channel->GetAudioFrame(one);
    for (std::size_t i = 0; i < kMixFrame; ++i) sum[i] += one[i];
  }
  AudioFrame frame;
  frame.sample_rate_hz = kMixingRate;
  frame.num_channels = 1;
  frame.samples_per_channel = static_cast<int>(kMixFrame);
  for (std::size_t i = 0; i < kMixFrame; ++i) frame.data[i] = static_cast<std::int16_t>(std::clamp(sum[i], -32768, 32767));
  level_.ComputeLevel(std::span<const std::int16_t>(frame.data, kMixFrame));
  mixRecorder_.Record(std::span<const std::int16_t>(frame.data, kMixFrame));
  if (AudioProcessing* processing = shared.audio_processing()) processing->AnalyzeReverseStream(&frame);
  if (rate == kMixingRate) {
    std::copy_n(frame.data, kMixFrame, out);
    return true;
  }
  if (rate != resamplerRate_) {
    if (resampler_.Init(kMixingRate, rate, 3) != 0) return false;
    resamplerRate_ = rate;
  }
  // Samples the resampler leaves unwritten play as silence.
  std::fill_n(out, count, std::int16_t{0});
  resampler_.Process(frame.data, kMixFrame, out, count);
  return true;
}

}  // namespace webrtc::voe
