#include "audio/audio_processing/gain_control_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace webrtc {
namespace {

// A frame counts as speech when it stands this far above the tracked floor and above silence.
constexpr float kSpeechAboveFloorDb = 6.0f;
constexpr float kQuietestSpeechDb = -65.0f;
// The floor follows a quieter frame at once and creeps up 0.5 dB a second.
constexpr float kFloorRiseDbPerFrame = 0.005f;
// The level is judged over a second of speech, then moved by part of the error, a few dB at
// most: judged every 200 ms and moved by most of the error, a talker's own syllable-to-syllable
// swing moved the microphone throughout a call (the far end heard the level pump).
constexpr int kSpeechFramesPerUpdate = 100;
constexpr float kDeadbandDb = 2.0f;
constexpr float kErrorFraction = 0.5f;
constexpr float kMaxStepDb = 4.0f;
// A new analog level reaches the samples only once the sound server's buffers have passed:
// frames that soon after a change still carry the old level and are not judged.
constexpr int kSettleFrames = 50;
// What the analog level range is taken to span; a microphone that spans more converges a
// little slower, never away.
constexpr float kAnalogRangeDb = 40.0f;
// A saturated input lowers the analog level by this much, at most every kCutSpacing frames.
constexpr float kSaturationCutDb = 2.0f;
constexpr int kCutSpacing = 10;
// The digital stage's envelope falls at most this much per frame (2 dB a second); its gain rises
// at most this much per frame and falls at once. The envelope follows the talker's peaks over
// seconds, not syllables: released within a syllable, the compression lifted every quiet
// syllable by up to its full gain and the talker's level pumped.
constexpr float kEnvelopeReleaseDb = 0.02f;
// The envelope is released only by frames within this much of it, or after a second of quieter
// ones: through a pause or a quiet syllable it holds, a talker who turned quieter is still
// lifted. Released in every pause, the gain crept up through it and fell back at the next
// syllable, a talker's level swinging by 1-2 dB every second.
constexpr float kEnvelopeHoldBelowDb = 6.0f;
constexpr int kEnvelopeHoldFrames = 100;
constexpr float kGainRiseDb = 0.02f;

float Dbfs(double power) { return static_cast<float>(10.0 * std::log10(power / (32768.0 * 32768.0) + 1e-10)); }

float VirtualMicGainDb(int level) {
  if (level >= GainControlCore::kVirtualMicUnity) {
    return static_cast<float>(level - GainControlCore::kVirtualMicUnity) * 15.0f / 128.0f;
  }
  if (level <= 0) return -100.0f;
  return 20.0f * std::log10(static_cast<float>(level) / GainControlCore::kVirtualMicUnity);
}

int VirtualMicLevelForGainDb(float gain_db) {
  const float level = gain_db >= 0.0f ? GainControlCore::kVirtualMicUnity + gain_db * 128.0f / 15.0f
                                      : GainControlCore::kVirtualMicUnity * std::pow(10.0f, gain_db / 20.0f);
  return std::clamp(static_cast<int>(std::lround(level)), 0, GainControlCore::kVirtualMicMax);
}

std::int16_t Saturate(float v) { return static_cast<std::int16_t>(std::clamp(std::nearbyint(v), -32768.0f, 32767.0f)); }

}  // namespace

int GainControlCore::Init(int minimum_level, int maximum_level, Mode mode, int sample_rate) {
  initialized_ = false;
  if (minimum_level < 0 || maximum_level < minimum_level || mode < kAdaptiveAnalog || mode > kFixedDigital ||
      (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000))
    return -1;
  minimum_level_ = minimum_level;
  maximum_level_ = maximum_level;
  mode_ = mode;
  sample_rate_ = sample_rate;
  virtual_mic_level_ = kVirtualMicUnity;
  frame_level_db_ = -100.0f;
  frame_saturated_ = false;
  floor_known_ = false;
  speech_energy_ = 0.0;
  speech_frames_ = 0;
  last_level_ = -1;
  frames_since_cut_ = kCutSpacing;
  frames_since_change_ = kSettleFrames;
  envelope_db_ = -90.0f;
  frames_held_ = 0;
  gain_db_ = 0.0f;
  applied_gain_ = 1.0f;
  BuildCompressorTable();
  initialized_ = true;
  return 0;
}

int GainControlCore::set_config(const Config& config) {
  if (config.target_level_dbfs < 0 || config.target_level_dbfs > 31 || config.compression_gain_db < 0 ||
      config.compression_gain_db > 90)
    return -1;
  config_ = config;
  BuildCompressorTable();
  return 0;
}

// Full compression gain well below the target, 2:1 compression up to it, none above: the
// limiter takes what passes the target.
void GainControlCore::BuildCompressorTable() {
  const float knee = -static_cast<float>(config_.target_level_dbfs);
  const float full = static_cast<float>(config_.compression_gain_db);
  for (int i = 0; i < static_cast<int>(compressor_db_.size()); ++i) {
    const float level = -static_cast<float>(i);
    compressor_db_[i] = std::clamp((knee - level) / 2.0f, 0.0f, full);
  }
}

float GainControlCore::CompressorGainDb(int level_dbfs) const {
  const int index = std::clamp(-level_dbfs, 0, static_cast<int>(compressor_db_.size()) - 1);
  return compressor_db_[index];
}

int GainControlCore::SetVirtualMicLevel(int level) {
  virtual_mic_level_ = std::clamp(level, 0, kVirtualMicMax);
  return virtual_mic_level_;
}

int GainControlCore::VirtualMicLevelForGain(int gain_db) {
  const int d = std::clamp(gain_db, 0, 15);
  return std::clamp(kVirtualMicUnity + 128 * d / 15, 0, kVirtualMicMax);
}

std::int32_t GainControlCore::digital_gain() const {
  return static_cast<std::int32_t>(std::lround(kUnityGain * std::pow(10.0f, gain_db_ / 20.0f)));
}

int GainControlCore::Analyze(std::int16_t* low, std::int16_t* high, int samples) {
  if (!initialized_ || low == nullptr || samples <= 0) return -1;
  frame_saturated_ = false;
  for (int i = 0; i < samples; ++i) {
    if (low[i] >= 32767 || low[i] <= -32768) frame_saturated_ = true;
  }
  if (mode_ != kAdaptiveAnalog && virtual_mic_level_ != kVirtualMicUnity) {
    const float gain = std::pow(10.0f, VirtualMicGainDb(virtual_mic_level_) / 20.0f);
    for (int i = 0; i < samples; ++i) low[i] = Saturate(low[i] * gain);
    if (high != nullptr) {
      for (int i = 0; i < samples; ++i) high[i] = Saturate(high[i] * gain);
    }
  }
  // The level is judged on the microphone as it comes, ahead of the canceller, the suppressor
  // and the compressor: judged on what left, the compressor's own lift answered every cut of
  // the level and a steady talker's level stepped down for tens of seconds.
  double energy = 0.0;
  for (int i = 0; i < samples; ++i) energy += static_cast<double>(low[i]) * low[i];
  frame_level_db_ = Dbfs(energy / samples);
  return 0;
}

void GainControlCore::Adapt(int* level) {
  const float db = frame_level_db_;
  if (!floor_known_ || db < noise_floor_db_) {
    noise_floor_db_ = db;
    floor_known_ = true;
  } else {
    noise_floor_db_ += kFloorRiseDbPerFrame;
  }
  ++frames_since_cut_;
  if (frames_since_change_ < kSettleFrames) ++frames_since_change_;
  if (mode_ == kAdaptiveAnalog && frame_saturated_ && frames_since_cut_ >= kCutSpacing) {
    const int cut = static_cast<int>(std::lround(kSaturationCutDb * (maximum_level_ - minimum_level_) / kAnalogRangeDb));
    *level = std::max(minimum_level_, *level - std::max(1, cut));
    frames_since_cut_ = 0;
    speech_energy_ = 0.0;
    speech_frames_ = 0;
    return;
  }
  if (frames_since_change_ < kSettleFrames) return;
  if (db > kQuietestSpeechDb && db > noise_floor_db_ + kSpeechAboveFloorDb) {
    speech_energy_ += std::pow(10.0, db / 10.0);
    ++speech_frames_;
  }
  if (speech_frames_ < kSpeechFramesPerUpdate) return;
  const float speech_db = static_cast<float>(10.0 * std::log10(speech_energy_ / speech_frames_));
  speech_energy_ = 0.0;
  speech_frames_ = 0;
  const float error = -static_cast<float>(config_.target_level_dbfs + kSpeechCrestDb) - speech_db;
  if (std::fabs(error) <= kDeadbandDb) return;
  const float step = std::clamp(kErrorFraction * error, -kMaxStepDb, kMaxStepDb);
  if (mode_ == kAdaptiveAnalog) {
    const int change = static_cast<int>(std::lround(step * (maximum_level_ - minimum_level_) / kAnalogRangeDb));
    *level = std::clamp(*level + change, minimum_level_, maximum_level_);
  } else {
    virtual_mic_level_ = VirtualMicLevelForGainDb(VirtualMicGainDb(virtual_mic_level_) + step);
  }
}

void GainControlCore::ApplyDigitalStage(std::int16_t* low, std::int16_t* high, int samples, bool has_echo) {
  int peak = 0;
  for (int i = 0; i < samples; ++i) peak = std::max(peak, std::abs(static_cast<int>(low[i])));
  const float peak_db = 20.0f * std::log10(std::max(peak, 1) / 32768.0f);
  frames_held_ = peak_db > envelope_db_ - kEnvelopeHoldBelowDb ? 0 : frames_held_ + 1;
  if (frames_held_ == 0 || frames_held_ > kEnvelopeHoldFrames)
    envelope_db_ = std::max(peak_db, envelope_db_ - kEnvelopeReleaseDb);
  if (!has_echo) {
    const float target = CompressorGainDb(static_cast<int>(std::floor(envelope_db_)));
    gain_db_ = target < gain_db_ ? target : std::min(target, gain_db_ + kGainRiseDb);
  }
  float gain = std::pow(10.0f, gain_db_ / 20.0f);
  // The limiter lowers the whole frame's gain so its peak lands on the ceiling.
  if (config_.limiter && peak > 0) gain = std::min(gain, kLimiterCeiling / static_cast<float>(peak));
  const float start = applied_gain_;
  for (int i = 0; i < samples; ++i) {
    const float g = start + (gain - start) * static_cast<float>(i + 1) / samples;
    float v = low[i] * g;
    if (config_.limiter) v = std::clamp(v, -static_cast<float>(kLimiterCeiling), static_cast<float>(kLimiterCeiling));
    low[i] = Saturate(v);
    if (high != nullptr) {
      float h = high[i] * g;
      if (config_.limiter) h = std::clamp(h, -static_cast<float>(kLimiterCeiling), static_cast<float>(kLimiterCeiling));
      high[i] = Saturate(h);
    }
  }
  applied_gain_ = gain;
}

int GainControlCore::Process(std::int16_t* low, std::int16_t* high, int samples, int in_level, int* out_level,
                             bool has_echo, bool* saturation_warning) {
  if (!initialized_ || low == nullptr || samples <= 0) return -1;
  int level = in_level;
  if (mode_ == kAdaptiveAnalog) {
    // A level someone else set starts the speech measurement again.
    if (in_level != last_level_) {
      speech_energy_ = 0.0;
      speech_frames_ = 0;
      frames_since_change_ = 0;
    }
    level = std::clamp(in_level, minimum_level_, maximum_level_);
  }
  ApplyDigitalStage(low, high, samples, has_echo);
  if (!has_echo && mode_ != kFixedDigital) {
    const int before = level;
    const int mic_before = virtual_mic_level_;
    Adapt(&level);
    if (level != before || virtual_mic_level_ != mic_before) {
      speech_energy_ = 0.0;
      speech_frames_ = 0;
      frames_since_change_ = 0;
    }
  }
  last_level_ = level;
  if (out_level != nullptr) *out_level = level;
  if (saturation_warning != nullptr) *saturation_warning = frame_saturated_;
  return 0;
}

}  // namespace webrtc
