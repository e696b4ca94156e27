/*
 * Turns the map of meeting features into process-wide switches. SetAudioFeatures looks each key up
 * in the key table, takes its position as the switch number and stores the value in the one
 * AudioFeatures object, which readers reach through getAudioFeatures().
 */
#include "common/AudioFeatures.h"

#include <algorithm>

#include "talk/base/logging.h"

// The position is the link to the enum: "auto_mic_unmute" stands at index 15, which is
// AudioFeature::AutoMicUnmute. An entry moved or inserted here without the same change there would
// set the wrong switch.
const std::array<std::string_view, kAudioFeatureCount> kAudioFeatureKeys = {
    "typing_detection",
    "enable_custom_aec_win",
    "speaker_auto_system_unmute",
    "enable_core_audio_win",
    "animated_mic_icon",
    "audio_glitch_auto_reset",
    "report_audio_dsp_stats_tamber",
    "win_core_audio_dev_notify2",
    "win_core_audio_improvements_phase2",
    "cache_audio_rtp_seq_ts",
    "enable_post_for_audiocb_messages",
    "enable_disable_audio_engine",
    "use_boost_lockfree_queue",
    "enable_custom_aec_external",
    "global_auto_speaker_unmute",
    "auto_mic_unmute",
    "win_core_audio_dev_notify_improvement",
    "dynamic_audio_capture_buffer_mac",
    "",
    "aec_psycho_nlp",
    "enable_audio_error_reporting",
    "subscribe_to_audio_session_events",
};

// Typing detection is the one switch that starts on.
AudioFeatures::AudioFeatures() {
  for (auto& flag : flags_) flag.store(false);
  set(AudioFeature::TypingDetection, true);
}

AudioFeatures& getAudioFeatures() {
  // Built on the first call, which C++ makes safe even when several threads arrive together.
  static AudioFeatures features;
  return features;
}

namespace {

const char* text(bool value) { return value ? "true" : "false"; }

}  // namespace

void SetAudioFeatures(const std::map<std::string, bool>& features) {
  AudioFeatures& flags = getAudioFeatures();
  for (const auto& [key, value] : features) {
    if (key.empty()) continue;
    const auto at = std::find(kAudioFeatureKeys.begin(), kAudioFeatureKeys.end(), key);
    if (at == kAudioFeatureKeys.end()) continue;
    const auto feature = static_cast<AudioFeature>(at - kAudioFeatureKeys.begin());
    switch (feature) {
      case AudioFeature::TypingDetection:
        flags.set(feature, value);
        LOG(LS_INFO) << "SetAudioFeatures() " << "typing_detection = " << text(flags.get(feature));
        break;
      case AudioFeature::EnableCustomAecWin:
        flags.set(feature, value);
        // The logged label lacks the key's "_win" ending, which matters when searching logs.
        LOG(LS_INFO) << "SetAudioFeatures() " << "enable_custom_aec = " << text(flags.get(feature));
        break;
      case AudioFeature::SpeakerAutoSystemUnmute:
        // Even an entry with the value false turns this switch on.
        flags.set(feature, true);
        LOG(LS_INFO) << "SetAudioFeatures() " << "mSpeakerAutoUnmute = " << text(flags.get(feature));
        break;
      case AudioFeature::EnableCoreAudioWin:
        flags.set(feature, value);
        LOG(LS_INFO) << "SetAudioFeatures() " << "enable_core_audio_win = " << text(flags.get(feature));
        break;
      default:
        flags.set(feature, value);
        LOG(LS_INFO) << "SetAudioFeatures() " << key << " = " << text(value);
        break;
    }
  }
}
