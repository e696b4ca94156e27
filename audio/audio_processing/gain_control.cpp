/*
 * Runs gain control over the capture stream by giving each channel its own GainControlCore and
 * keeping one level per core in capture_levels_. Setters check and store a value, then either push
 * it to the live cores through Configure or rebuild them through Initialize. Per frame,
 * AnalyzeCaptureAudio must come before ProcessCaptureAudio, which uses the loudness and saturation
 * the core measured there. In adaptive analog mode set_stream_analog_level has to precede both,
 * because processing a frame clears the flag it sets.
 */
#include <cmath>

#include "audio/audio_processing/audio_buffer.h"
#include "audio/audio_processing/channel_handles.h"
#include "audio/audio_processing/component_trace.h"
#include "audio/audio_processing/gain_control_core.h"
#include "audio/audio_processing/include/audio_processing.h"
#include "audio/audio_processing/include/processing_component.h"

namespace webrtc {

GainControl::GainControl() = default;
GainControl::~GainControl() = default;

int GainControl::Enable(bool enable) { return EnableAndInitialize(enable); }

int GainControl::Initialize() {
  // The lock must be recursive: set_mode and set_analog_level_limits call in here while holding
  // it, and this calls Configure and set_digital_agc_gain_db, which locks again.
  std::lock_guard lock(*lock_);
  if (!is_enabled()) return AudioProcessing::kNoError;
  if (const int result = CreateChannelHandles(module(), handles_,
                                              [this](GainControlCore& core, int rate) {
                                                const auto mode = static_cast<GainControlCore::Mode>(mode_.load());
                                                return core.Init(minimum_analog_level_, maximum_analog_level_, mode, rate);
                                              });
      result != AudioProcessing::kNoError)
    return result;
  if (const int result = Configure(); result != AudioProcessing::kNoError) return result;
  if (mode_ == kAdaptiveAnalog) {
    // Half the width of the range, 127 for limits of 0 and 255, stands in until the caller reports
    // a level.
    analog_capture_level_ = (maximum_analog_level_ - minimum_analog_level_) >> 1;
    capture_levels_.assign(handles_.size(), analog_capture_level_);
  } else {
    capture_levels_.assign(handles_.size(), analog_capture_level_);
    // Init puts the core's virtual microphone back to unity, so the stored gain is applied again.
    // The assign above comes first because this call refills capture_levels_ at its current size.
    set_digital_agc_gain_db(static_cast<int>(fixed_digital_gain_db_.load()));
  }
  analog_level_set_ = false;
  return AudioProcessing::kNoError;
}

int GainControl::Configure() {
  GainControlCore::Config config;
  config.target_level_dbfs = target_level_dbfs_;
  config.compression_gain_db = compression_gain_db_;
  config.limiter = limiter_;
  for (auto& handle : handles_) {
    if (handle->set_config(config) != 0) return AudioProcessing::kUnspecifiedError;
  }
  return AudioProcessing::kNoError;
}

// The gain stops adapting while the DSP controller hears the far end.
bool GainControl::AdaptationHeld() const {
  // Without a module nothing is held and adaptation goes on.
  return module() != nullptr && !module()->kst_dsp_controller()->allow_gain_adaptation();
}

int GainControl::AnalyzeCaptureAudio(AudioBuffer* audio) {
  std::lock_guard lock(*lock_);
  if (mode_ == kAdaptiveAnalog && !analog_level_set_) return AudioProcessing::kStreamParameterNotSetError;
  // The smaller count keeps the index inside handles_; channels beyond it pass through untouched.
  const int channels = std::min(audio->num_channels(), static_cast<int>(handles_.size()));
  for (int i = 0; i < channels; ++i) {
    // In the digital modes this also scales the samples in place by the virtual microphone level,
    // so it should run once per frame.
    const int result = handles_[i]->Analyze(audio->low_pass_split_data(i), audio->high_pass_split_data(i),
                                            audio->samples_per_split_channel());
    if (result != 0) return AudioProcessing::kUnspecifiedError;
  }
  return AudioProcessing::kNoError;
}

int GainControl::ProcessCaptureAudio(AudioBuffer* audio) {
  std::lock_guard lock(*lock_);
  if (mode_ == kAdaptiveAnalog && !analog_level_set_) return AudioProcessing::kStreamParameterNotSetError;
  stream_saturated_ = false;
  const int channels = std::min(audio->num_channels(), static_cast<int>(handles_.size()));
  for (int i = 0; i < channels; ++i) {
    // The core takes this as has_echo: it freezes the compressor gain and skips level adaptation,
    // while the limiter still works.
    const bool held = AdaptationHeld();
    int level = 0;
    bool warning = false;
    const int result = handles_[i]->Process(audio->low_pass_split_data(i), audio->high_pass_split_data(i),
                                            audio->samples_per_split_channel(), capture_levels_[i], &level, held,
                                            &warning);
    const std::int32_t gain = handles_[i]->initialized() ? handles_[i]->digital_gain() : 1;
    const float gain_db = 10.0f * std::log10(static_cast<float>(gain) / GainControlCore::kUnityGain);
    // Overwritten on each pass, so the last channel's figures remain. The analog level here is
    // still the one from before this frame's averaging.
    statistics_ = {0.0f, static_cast<float>(analog_capture_level_.load()), gain_db, warning ? 1.0f : 0.0f,
                   held ? 1.0f : 0.0f};
    // Counts channel passes, not frames: one log per 1002 passes, or every 501 frames with two
    // channels.
    if (gain_log_counter_++ > 1000) {
      gain_log_counter_ = 0;
      APM_LOG(kTraceWarning, "GainControlImpl::ProcessCaptureAudio(): analog_gain = %d digital_gain = %f dB",
              capture_levels_[0], gain_db);
    }
    if (warning) ++saturated_frames_;
    if (saturated_frames_ > 100) {
      APM_LOG(kTraceWarning, "GainControlImpl::ProcessCaptureAudio(): microphone signal is saturated");
    }
    // Checked before level is stored, since a core that refuses the frame leaves it at 0.
    if (result != 0) return AudioProcessing::kUnspecifiedError;
    capture_levels_[i] = level;
    if (warning) stream_saturated_ = true;
  }
  if (mode_ == kAdaptiveAnalog && !capture_levels_.empty()) {
    long sum = 0;
    for (int level : capture_levels_) sum += level;
    // Reports the truncated mean, 101 for channels at 100 and 103, while each channel keeps its
    // own level.
    analog_capture_level_ = static_cast<int>(sum / static_cast<long>(capture_levels_.size()));
  }
  analog_level_set_ = false;
  return AudioProcessing::kNoError;
}

int GainControl::set_stream_analog_level(int level) {
  analog_level_set_ = true;
  if (level < minimum_analog_level_ || level > maximum_analog_level_) return AudioProcessing::kBadParameterError;
  if (mode_ != kAdaptiveAnalog) return AudioProcessing::kNoError;
  std::lock_guard lock(*lock_);
  // A caller handing back the reported mean leaves the channels' separate levels alone; only a
  // different value overrides them all.
  if (level != analog_capture_level_) capture_levels_.assign(capture_levels_.size(), level);
  analog_capture_level_ = level;
  return AudioProcessing::kNoError;
}

int GainControl::set_mode(int mode) {
  std::lock_guard lock(*lock_);
  if (mode < kAdaptiveAnalog || mode > kFixedDigital) return AudioProcessing::kBadParameterError;
  mode_ = static_cast<Mode>(mode);
  // The mode reaches a core only through its Init, so a change restarts adaptation.
  return Initialize();
}

int GainControl::set_target_level_dbfs(int level) {
  std::lock_guard lock(*lock_);
  // Same range as the core's set_config, so a stored value is not refused later. It counts dB
  // below full scale: 3 puts the compressor's knee at -3 dBFS.
  if (level < 0 || level > 31) return AudioProcessing::kBadParameterError;
  target_level_dbfs_ = level;
  return Configure();
}

int GainControl::set_compression_gain_db(int gain) {
  std::lock_guard lock(*lock_);
  if (gain < 0 || gain > 90) return AudioProcessing::kBadParameterError;
  compression_gain_db_ = gain;
  return Configure();
}

int GainControl::enable_limiter(bool enable) {
  std::lock_guard lock(*lock_);
  limiter_ = enable;
  return Configure();
}

int GainControl::set_analog_level_limits(int minimum, int maximum) {
  std::lock_guard lock(*lock_);
  if (minimum < 0 || maximum > 65535 || maximum < minimum) return AudioProcessing::kBadParameterError;
  minimum_analog_level_ = minimum;
  maximum_analog_level_ = maximum;
  return Initialize();
}

int GainControl::set_spare_flag_a(bool flag) {
  spare_flag_a_ = flag;
  return AudioProcessing::kNoError;
}

int GainControl::set_spare_flag_b(bool flag) {
  spare_flag_b_ = flag;
  return AudioProcessing::kNoError;
}

int GainControl::set_digital_agc_gain_db(int gain_db) {
  // While disabled the call succeeds but the gain is not stored.
  if (!is_enabled()) return AudioProcessing::kNoError;
  std::lock_guard lock(*lock_);
  APM_LOG(kTraceWarning, "GainControlImpl::set_digital_agc_gain_db(%d)", gain_db);
  fixed_digital_gain_db_ = static_cast<float>(gain_db);
  for (auto& handle : handles_) {
    // The core works with 0 to 15 dB: 10 gives unity plus 85 steps (128 * 10 / 15), and 20 is
    // treated as 15. Every handle gets the same level, so keeping the last one is enough.
    const int level = handle->SetVirtualMicLevel(GainControlCore::VirtualMicLevelForGain(gain_db));
    analog_capture_level_ = level;
  }
  capture_levels_.assign(capture_levels_.size(), analog_capture_level_);
  return AudioProcessing::kNoError;
}

int GainControl::GetStatistics(Statistics* statistics) const {
  std::lock_guard lock(*lock_);
  if (statistics) *statistics = statistics_;
  return AudioProcessing::kNoError;
}

}  // namespace webrtc
