// What a voice-engine stream's start works out before it touches the engine: the audio
// processing values from their defaults and the per-device properties of config.xml, and the
// system volumes and mutes it found, so that its stop can put back what it changed.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// A system volume or mute as the start found it.
struct SavedEndpointSetting {
  enum MuteState { kUnknown = 0, kUnmuted = 1, kMuted = 2 };
  std::int32_t value = -1;  // 0..255, -1 when not read
  int muteState = kUnknown;
  bool levelChanged = false;  // the stream raised the level from 0
  bool muteChanged = false;   // the stream unmuted it
};

// "Muted", "Unmuted" or "Unknown".
const char* savedMuteStateName(int state);

// Mode numbers are the engine's: echo control 2 conference, 3 AEC, 4 AECM, 5 the plug-in's echo
// and noise control; NS 3 low .. 6 very high; AGC 2 adaptive analog, 4 fixed digital.
struct VoeStreamConfig {
  bool aecEnabled = true;
  int aecTailLengthMs = 50;
  int kstAecTailLengthMs = 200;
  int aecMode = 2;
  int aecmMode = 4;
  bool nsEnabled = true;
  int nsMode = 5;
  bool keyNoiseEnabled = true;
  int keyNoiseMode = 2;
  bool agcEnabled = true;
  int agcMode = 2;
  bool agcConstGain = false;
  int agcMaxGainDb = 18;
  int agcDigitalGainDb = 0;
  bool esmEnabled = true;
  int esmMode = 0;
  int esmLevel = 0;
  int audioDelayOffsetMs = 0;
  bool delayEstimator = false;
  int cngMode = 1;
  bool nlpDelayFilter = false;
  int aecDelayMode = 0;
  std::int16_t aecStaticDelay = 60;
  int kstEsmMode = 0;
  int kstEsmLevel = 0;
  bool operator==(const VoeStreamConfig&) const = default;
};

VoeStreamConfig defaultVoeStreamConfig();

// "Monitor", "Automatic", "Enabled" / "Low", "Moderate", "HalfDuplex"; else "Undefined".
const char* webrtc_voe_esm_mode_name(int mode);
const char* webrtc_voe_esm_level_name(int level);

// What the device properties decide besides the working values.
struct DevicePropertyOutcome {
  bool micAecDisabled = false;
  bool spkAecDisabled = false;
  bool spkAutoUnmute = false;
};

// Applies one device's properties in key order, logging each applied one with "XML Mic Property: "
// or "XML Spkr Property: ". `customAec` is the stream's custom-AEC switch; `speakerAutoUnmute`
// the "speaker_auto_system_unmute" feature.
void applyMicProperties(const std::map<std::string, std::int32_t>& properties, bool customAec, VoeStreamConfig& config,
                        DevicePropertyOutcome& outcome);
void applySpeakerProperties(const std::map<std::string, std::int32_t>& properties, bool speakerAutoUnmute,
                            VoeStreamConfig& config, DevicePropertyOutcome& outcome);
