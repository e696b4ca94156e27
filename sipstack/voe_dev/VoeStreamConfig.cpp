/*
 * Turns the per-device properties of a microphone and a speaker into one set of audio-processing
 * values and supplies the names used when logging them. Each property goes first to the rules both
 * sides share and, if not claimed there, to the rules of its own side. The microphone side mostly
 * assigns its values, while the speaker side mostly merges with what is already in the
 * configuration. The microphone therefore has to be applied first, on top of the defaults, or its
 * assignments would wipe out the speaker's contribution. Out-of-range values are mostly mapped to
 * a fallback or clamped, not rejected.
 */
#include "sipstack/voe_dev/VoeStreamConfig.h"

#include <algorithm>
#include <string_view>

#include "pj/log.h"

namespace {

constexpr const char* kSender = "webrtc_voe_dev";
constexpr int kMinTailMs = 20;
constexpr int kMaxTailMs = 120;
constexpr int kMaxAgcGainDb = 24;

const char* onOff(bool on) { return on ? "true" : "false"; }

// Only 1 and 2 pass through; anything else, such as 3 or -1, becomes 0, so the std::max merges
// below compare known modes only.
int delayModeOf(int value) { return value == 1 || value == 2 ? value : 0; }
int esmModeOf(int value) { return value == 1 || value == 2 ? value : 0; }
// Unlike the modes, an unknown level falls to the middle: 7 is read as 1, "Moderate", and only an
// explicit 0 gives "Low".
int esmLevelOf(int value) { return value == 0 || value == 2 ? value : 1; }

void logNumber(const char* side, const std::string& key, int value) {
  PJ_LOG(4, (kSender, "XML %s Property: %s = %d", side, key.c_str(), value));
}
void logText(const char* side, const std::string& key, const char* value) {
  PJ_LOG(4, (kSender, "XML %s Property: %s = %s", side, key.c_str(), value));
}

// The rules both sides share; false when the key is not one of them.
bool applyShared(const char* side, const std::string& key, std::int32_t value, VoeStreamConfig& c) {
  if (key == "aec_static_delay") {
    // The last device applied wins for this key. The log shows the value after narrowing to 16
    // bits, not the property as written.
    c.aecStaticDelay = static_cast<std::int16_t>(value);
    logNumber(side, key, c.aecStaticDelay);
  } else if (key == "esm_mode") {
    // Both devices write the same field, so the higher mode wins whatever the order: 2 from one
    // and 1 from the other leave 2, "Enabled". The log names the merged result, which may differ
    // from this device's own value.
    c.esmMode = std::max(c.esmMode, esmModeOf(value));
    logText(side, key, webrtc_voe_esm_mode_name(c.esmMode));
  } else if (key == "kst_esm_mode") {
    c.kstEsmMode = std::max(c.kstEsmMode, esmModeOf(value));
    logText(side, key, webrtc_voe_esm_mode_name(c.kstEsmMode));
  } else if (key == "esm_level") {
    c.esmLevel = std::max(c.esmLevel, esmLevelOf(value));
    logText(side, key, webrtc_voe_esm_level_name(c.esmLevel));
  } else if (key == "kst_esm_level") {
    c.kstEsmLevel = std::max(c.kstEsmLevel, esmLevelOf(value));
    logText(side, key, webrtc_voe_esm_level_name(c.kstEsmLevel));
  } else if (key == "aec_nlp_delay_filter") {
    if (value != 0) c.nlpDelayFilter = true;  // a device never switches it off
    logText(side, key, onOff(c.nlpDelayFilter));
  } else if (key == "kst_aec_tail_length_ms") {
    // Stored as given, without the 20..120 limits that aec_tail_length_ms gets; a later device
    // replaces it.
    c.kstAecTailLengthMs = value;
    logNumber(side, key, value);
  } else {
    // The configuration is untouched here, so the caller can go on to its own side's keys.
    return false;
  }
  return true;
}

}  // namespace

const char* savedMuteStateName(int state) {
  return state == SavedEndpointSetting::kMuted ? "Muted" : state == SavedEndpointSetting::kUnmuted ? "Unmuted" : "Unknown";
}

VoeStreamConfig defaultVoeStreamConfig() { return VoeStreamConfig{}; }

const char* webrtc_voe_esm_mode_name(int mode) {
  switch (mode) {
    case 0: return "Monitor";
    case 1: return "Automatic";
    case 2: return "Enabled";
    default: return "Undefined";
  }
}

const char* webrtc_voe_esm_level_name(int level) {
  switch (level) {
    case 0: return "Low";
    case 1: return "Moderate";
    case 2: return "HalfDuplex";
    default: return "Undefined";
  }
}

// Keys that neither this chain nor the shared rules know are logged once as device properties and
// otherwise ignored. No two keys handled here write the same field, so the map's key order does
// not affect the result.
void applyMicProperties(const std::map<std::string, std::int32_t>& properties, bool customAec, VoeStreamConfig& c,
                        DevicePropertyOutcome& outcome) {
  constexpr const char* kSide = "Mic";
  for (const auto& [key, value] : properties) {
    PJ_LOG(4, (kSender, "Device: %s Property: %s Value: %d", "Microphone", key.c_str(), value));
    if (applyShared(kSide, key, value, c)) continue;
    if (key == "aec_enabled") {
      // Recorded in the outcome only; c.aecEnabled stays as it was, which leaves the decision to
      // the caller. Any non-zero value counts as enabled here, even a negative one, while the ns,
      // agc and keynoise switches need a value above 0.
      outcome.micAecDisabled = value == 0;
      logText(kSide, key, onOff(value != 0));
    } else if (key == "aec_tail_length_ms") {
      // Clamped at both ends: 10 becomes 20 and 200 becomes 120.
      c.aecTailLengthMs = std::clamp(value, kMinTailMs, kMaxTailMs);
      logNumber(kSide, key, c.aecTailLengthMs);
    } else if (key == "aec_mode") {
      // The plug-in's own echo control only where the stream allows it.
      if (value == 0) c.aecMode = 3;
      else if (value == 2) c.aecMode = 4;
      else if (value == 5) c.aecMode = customAec ? 5 : c.aecMode;
      else c.aecMode = 2;
      // The number logged is the engine's mode, not the property: 0 has become 3 and 2 has become
      // 4, while 5 stays 5 with customAec and otherwise leaves the mode unchanged.
      logNumber(kSide, key, c.aecMode);
    } else if (key == "aec_delay_mode") {
      c.aecDelayMode = delayModeOf(value);
      logNumber(kSide, key, c.aecDelayMode);
    } else if (key == "ns_enabled") {
      c.nsEnabled = value > 0;
      logText(kSide, key, onOff(c.nsEnabled));
    } else if (key == "ns_mode") {
      // Values 0 to 3 map to the engine's 3 to 6; anything else gives 5, which is also the
      // default.
      c.nsMode = value == 0 ? 3 : value == 1 ? 4 : value == 3 ? 6 : 5;
      logNumber(kSide, key, c.nsMode);
    } else if (key == "keynoise_enabled") {
      c.keyNoiseEnabled = value > 0;
      logText(kSide, key, onOff(c.keyNoiseEnabled));
    } else if (key == "keynoise_mode") {
      c.keyNoiseMode = value == 0 || value == 1 || value == 3 ? value : 2;
      logNumber(kSide, key, c.keyNoiseMode);
    } else if (key == "agc_enabled") {
      c.agcEnabled = value > 0;
      logText(kSide, key, onOff(c.agcEnabled));
    } else if (key == "agc_const_gain_enabled") {
      // A one-way switch: a positive value selects fixed digital gain, while 0 leaves the mode and
      // the flag as they were.
      if (value > 0) {
        c.agcMode = 4;
        c.agcConstGain = true;
      }
      logText(kSide, key, onOff(c.agcConstGain));
    } else if (key == "agc_max_gain_db") {
      // Limited to 0..24, so -3 gives 0 and 30 gives 24.
      c.agcMaxGainDb = value < 1 ? 0 : std::min(value, kMaxAgcGainDb);
      logNumber(kSide, key, c.agcMaxGainDb);
    } else if (key == "audio_delay_offset_ms") {
      // Assigned here but added to on the speaker side: a microphone's 40 and a speaker's 25 end
      // as 65.
      c.audioDelayOffsetMs = value;
      logNumber(kSide, key, c.audioDelayOffsetMs);
    } else if (key == "delay_estimator_enabled") {
      c.delayEstimator = value > 0;
      logText(kSide, key, onOff(c.delayEstimator));
    } else if (key == "cng_mode") {
      c.cngMode = value == 1 || value == 2 ? value : 0;
      logNumber(kSide, key, c.cngMode);
    } else if (key == "agc_digital_gain_db") {
      c.agcDigitalGainDb = value;
      logNumber(kSide, key, c.agcDigitalGainDb);
    }
  }
}

// Merges into values the microphone may already have set: lengths and modes take the larger,
// offsets add up, and switches can only be turned on.
void applySpeakerProperties(const std::map<std::string, std::int32_t>& properties, bool speakerAutoUnmute,
                            VoeStreamConfig& c, DevicePropertyOutcome& outcome) {
  constexpr const char* kSide = "Spkr";
  for (const auto& [key, value] : properties) {
    PJ_LOG(4, (kSender, "Device: %s Property: %s Value: %d", "Speaker", key.c_str(), value));
    if (applyShared(kSide, key, value, c)) continue;
    if (key == "aec_enabled") {
      outcome.spkAecDisabled = value == 0;
      logText(kSide, key, onOff(value != 0));
    } else if (key == "aec_tail_length_ms") {
      // The longer tail wins, up to 120: with 50 in place, a speaker's 80 gives 80, 10 leaves 50
      // and 300 gives 120. No lower limit is needed because the result starts from the working
      // value.
      c.aecTailLengthMs = std::min(std::max(c.aecTailLengthMs, value), kMaxTailMs);
      logNumber(kSide, key, c.aecTailLengthMs);
    } else if (key == "aec_delay_mode") {
      c.aecDelayMode = std::max(c.aecDelayMode, delayModeOf(value));
      logNumber(kSide, key, c.aecDelayMode);
    } else if (key == "audio_delay_offset_ms") {
      c.audioDelayOffsetMs += value;
      logNumber(kSide, key, c.audioDelayOffsetMs);
    } else if (key == "delay_estimator_enabled") {
      if (value > 0) c.delayEstimator = true;
      logText(kSide, key, onOff(c.delayEstimator));
    } else if (key == "spk_auto_system_unmute") {
      // Needs both the feature and the property; a 0 does not clear a flag that is already set.
      if (speakerAutoUnmute && value != 0) outcome.spkAutoUnmute = true;
      logText(kSide, key, onOff(outcome.spkAutoUnmute));
    }
  }
}
