// A stream's start selects the engine's devices, works out the audio processing values from the
// device properties of config.xml and the features, starts playout and records the system volumes
// and mutes, unmuting or raising them from 0 when asked to. Its stop puts back what it changed.
#include <cstdio>

#include "audiodevconfig.h"
#include "marrow/clientcore/callmanager/callmanagerbase/config_handler.h"
#include "pj/log.h"
#include "sipstack/voe_dev/webrtc_voe_internal.h"

namespace {

constexpr const char* kSender = kVoeSender;
// The level a device at 0 is raised to (30 %).
constexpr unsigned kUnmuteLevel = 76;

pj_status_t getLevel(webrtc_voe_stream* s, unsigned cap, unsigned* level) {
  return webrtc_voe_stream_get_cap(s, cap, level);
}
pj_status_t getMute(webrtc_voe_stream* s, unsigned cap, int* state) {
  std::uint8_t muted = 0;
  const pj_status_t status = webrtc_voe_stream_get_cap(s, cap, &muted);
  if (status == PJ_SUCCESS) *state = muted ? SavedEndpointSetting::kMuted : SavedEndpointSetting::kUnmuted;
  return status;
}
pj_status_t setLevel(webrtc_voe_stream* s, unsigned cap, unsigned level) {
  return webrtc_voe_stream_set_cap(s, cap, &level);
}
pj_status_t setMute(webrtc_voe_stream* s, unsigned cap, bool mute) {
  const std::uint8_t value = mute ? 1 : 0;
  return webrtc_voe_stream_set_cap(s, cap, &value);
}

const ConfigHandler* pool(webrtc_voe_stream* s) { return static_cast<const ConfigHandler*>(s->factory->devConfig); }

// Unmutes a muted device and raises a level of 0, marking what it changed.
void autoUnmute(webrtc_voe_stream* s, SavedEndpointSetting& saved, unsigned muteCap, unsigned levelCap,
                const char* unmuted, const char* unmuteFailed, const char* raised, const char* raiseFailed) {
  if (saved.muteState == SavedEndpointSetting::kMuted) {
    const pj_status_t status = setMute(s, muteCap, false);
    if (status == PJ_SUCCESS) {
      saved.muteChanged = true;
      PJ_LOG(4, (kSender, "%s", unmuted));
    } else {
      PJ_LOG(4, (kSender, unmuteFailed, status));
    }
  }
  if (saved.value == 0) {
    const pj_status_t status = setLevel(s, levelCap, kUnmuteLevel);
    if (status == PJ_SUCCESS) {
      saved.levelChanged = true;
      PJ_LOG(4, (kSender, raised, kUnmuteLevel));
    } else {
      PJ_LOG(4, (kSender, raiseFailed, status));
    }
  }
}

// Puts back a mute and a level the start changed; failures are logged and the stop goes on.
void restore(webrtc_voe_stream* s, SavedEndpointSetting& saved, unsigned muteCap, unsigned levelCap,
             const char* muteRestored, const char* muteFailed, const char* levelRestored, const char* levelFailed) {
  if (saved.muteChanged && saved.muteState != SavedEndpointSetting::kUnknown) {
    const pj_status_t status = setMute(s, muteCap, saved.muteState == SavedEndpointSetting::kMuted);
    if (status == PJ_SUCCESS) PJ_LOG(4, (kSender, muteRestored, savedMuteStateName(saved.muteState)));
    else PJ_LOG(4, (kSender, muteFailed, status));
    saved.muteChanged = false;
  }
  if (saved.levelChanged) {
    const pj_status_t status = setLevel(s, levelCap, unsigned(saved.value));
    if (status == PJ_SUCCESS) PJ_LOG(4, (kSender, levelRestored, saved.value));
    else PJ_LOG(4, (kSender, levelFailed, status));
    saved.levelChanged = false;
  }
}

void readSaved(webrtc_voe_stream* s, SavedEndpointSetting& saved, unsigned muteCap, unsigned levelCap,
               const char* muteRead, const char* muteFailed, const char* levelRead, const char* levelFailed) {
  saved = SavedEndpointSetting{};
  pj_status_t status = getMute(s, muteCap, &saved.muteState);
  if (status == PJ_SUCCESS) PJ_LOG(4, (kSender, muteRead, saved.muteState == SavedEndpointSetting::kMuted));
  else PJ_LOG(4, (kSender, muteFailed, status));
  unsigned level = 0;
  status = getLevel(s, levelCap, &level);
  if (status == PJ_SUCCESS) {
    saved.value = std::int32_t(level);
    PJ_LOG(4, (kSender, levelRead, level));
  } else {
    PJ_LOG(4, (kSender, levelFailed, status));
  }
}

}  // namespace

pj_status_t webrtc_voe_stream_start_locked(webrtc_voe_stream* s) {
  webrtc_voe_factory* vf = s->factory;
  const AudioFeatures& features = *vf->features;
  PJ_LOG(4, (kSender, "In function %s", "webrtc_voe_stream_start"));
  if (features.get(AudioFeature::EnableAudioErrorReporting) && vf->hardware->ResetAudioErrorApiMap() != 0)
    PJ_LOG(1, (kSender, "Not able to reset AudioErrorApiMap"));
  const int R = int(vf->recording);
  const bool capture = s->param.dir & PJMEDIA_AUD_DIR_CAPTURE;
  const bool playback = s->param.dir & PJMEDIA_AUD_DIR_PLAYBACK;
  const int rec = s->param.rec_id, play = s->param.play_id;
  if (playback && play >= R) {
    PJ_LOG(4, (kSender, "Setting playback index %d %d", play, R));
    vf->hardware->SetPlayoutDevice(play - R);
  }
  if (capture && rec >= 0 && rec < R) {
    PJ_LOG(4, (kSender, "Setting capture index %d", rec));
    vf->hardware->SetRecordingDevice(rec);
  }
  // Voice activity with discontinuous transmission off changes nothing on the wire; the engine's
  // VAD switch would stop silent frames, so it stays off.

  VoeStreamConfig config = defaultVoeStreamConfig();
  DevicePropertyOutcome outcome;
  const bool async = webrtc_voe_async_device_change(*vf);
  if (capture) {
    char name[128] = {}, id[128] = {};
    vf->hardware->GetRecordingDeviceName(rec, name, id);
    s->micName = name;
    s->micId = id;
    if (!vf->devConfig) return PJ_EUNKNOWN;
    AudioDevicePropertyMap properties;
    std::string key;
    GetDeviceConfigForDevice(kAudioConfigCapture, s->micId, properties, key, pool(s));
    unsigned level = 0;
    const bool levelRead = async ? vf->volume->GetMicVolume(level) == 0
                                 : getLevel(s, PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, &level) == PJ_SUCCESS;
    s->micLevelAtStart = -1;
    if (levelRead) {
      PJ_LOG(4, (kSender, "Original mic level %u", level));
      s->micLevelAtStart = level;
    }
    if (!properties.empty()) {
      PJ_LOG(4, (kSender, "Parsing Device Properties Map for Micrphone"));
      applyMicProperties(properties, s->customAec, config, outcome);
    }
    // The microphone endpoint.
    s->micEndpoint = SavedEndpointSetting{};
    if (getMute(s, PJMEDIA_AUD_DEV_CAP_MIC_MUTE, &s->micEndpoint.muteState) == PJ_SUCCESS)
      PJ_LOG(4, (kSender, "Original mic mute %u", unsigned(s->micEndpoint.muteState == SavedEndpointSetting::kMuted)));
    unsigned volume = 0;
    if (vf->volume->GetMicVolume(volume) == 0) {
      PJ_LOG(4, (kSender, "Original mic volume %u", volume));
      s->micEndpoint.value = std::int32_t(volume);
    }
    if (features.get(AudioFeature::AutoMicUnmute)) {
      if (async)
        PJ_LOG(3, (kSender, "Not executing auto unmute for mic since device change is async."));
      else
        autoUnmute(s, s->micEndpoint, PJMEDIA_AUD_DEV_CAP_MIC_MUTE, PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING,
                   "Successfully Unmuted mic endpoint", "Unable to unmute muted mic endpoint. Error: %d",
                   "Successfully changed mic endpoint level from 0 to %u", "Unable to change mic endpoint level from 0. Error %d");
    }
  }
  if (playback) {
    char name[128] = {}, id[128] = {};
    vf->hardware->GetPlayoutDeviceName(play - R, name, id);
    s->spkName = name;
    s->spkId = id;
    if (!vf->devConfig) return PJ_EUNKNOWN;
    AudioDevicePropertyMap properties;
    std::string key;
    GetDeviceConfigForDevice(2, s->spkId, properties, key, pool(s));
    if (!properties.empty()) {
      PJ_LOG(4, (kSender, "Parsing Device Properties Map for Speaker"));
      applySpeakerProperties(properties, features.get(AudioFeature::SpeakerAutoSystemUnmute), config, outcome);
    }
  }
  // Echo control goes off only when both devices say so.
  config.aecEnabled = !(playback && outcome.micAecDisabled && outcome.spkAecDisabled);
  PJ_LOG(4, (kSender, "XML Audio Property: aec_enabled = %s", config.aecEnabled ? "true" : "false"));
  if (config.aecMode != 4 && s->customAec && s->externalAec) {
    config.aecMode = 5;
    PJ_LOG(4, (kSender, "KST AEC is enabled for internal and external devices."));
  }
  if (config.aecMode == 5) {
    config.esmMode = config.kstEsmMode;
    config.esmLevel = config.kstEsmLevel;
  }
  s->config = config;

  if (vf->volume->SetChannelOutputVolumeScaling(s->channel, 2.0f) != 0) {
    PJ_LOG(4, (kSender, "Failed to set output volume scaling."));
    return PJ_EBUG;
  }
  // Echo control, gain, noise suppression and the echo state machine wait for the engine's
  // processing interface: the worked-out values are kept in s->config.
  PJ_LOG(2, (kSender, "Audio processing settings not applied: the engine offers no processing controls"));
  const bool typing = s->typingDetection && config.keyNoiseEnabled;
  if (vf->processing->SetTypingDetectionStatus(typing) != 0) PJ_LOG(4, (kSender, "Failed to enable Typing Detection"));
  if (vf->processing->SetTypingDetectionParameters(5, 40, 10, 2, 1) != 0)
    PJ_LOG(4, (kSender, "Failed to set Typing Detection Parameters"));

  if (playback) vf->voeBase->StartPlayout(s->channel);
  s->started = true;

  if (playback) {
    readSaved(s, s->spkEndpoint, PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_MUTE, PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_VOLUME,
              "Original spk endpoint mute status %d", "Unable to get original spk endpoint mute. Error %d",
              "Original spk endpoint level %u", "Unable to get original spk level. Error %d");
    readSaved(s, s->spkSession, PJMEDIA_AUD_DEV_CAP_SESSION_MUTE, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING,
              "Original session mute status %d", "Unable to get original session mute. Error %d",
              "Original session level %u", "Unable to get original session level. Error %d");
    const bool global = features.get(AudioFeature::GlobalAutoSpeakerUnmute);
    if (outcome.spkAutoUnmute || global) {
      if (async) {
        PJ_LOG(3, (kSender, "Not executing auto unmute since device change is async."));
      } else {
        autoUnmute(s, s->spkEndpoint, PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_MUTE, PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_VOLUME,
                   "Successfully Unmuted Speaker endpoint", "Unable to unmute muted speaker endpoint. Error: %d",
                   "Successfully changed Speaker endpoint level from 0 to %u",
                   "Unable to change speaker endpoint level from 0. Error %d");
        if (global)
          autoUnmute(s, s->spkSession, PJMEDIA_AUD_DEV_CAP_SESSION_MUTE, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING,
                     "Successfully Unmuted session volume", "Unable to unmute muted session volume. Error: %d",
                     "Successfully changed session volume level from 0 to %u",
                     "Unable to change session volume level from 0. Error %d");
      }
    }
  }
  return PJ_SUCCESS;
}

pj_status_t webrtc_voe_stream_stop_locked(webrtc_voe_stream* s) {
  webrtc_voe_factory* vf = s->factory;
  PJ_LOG(4, (kSender, "In function %s", "webrtc_voe_stream_stop"));
  if (s->micLevelAtStart >= 0) {
    unsigned now = 0;
    getLevel(s, PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, &now);
    PJ_LOG(4, (kSender, "Mic level before/after stream stop %u/%d", now, int(s->micLevelAtStart)));
    setLevel(s, PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, unsigned(s->micLevelAtStart));
    s->micLevelAtStart = -1;
  }
  restore(s, s->spkEndpoint, PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_MUTE, PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_VOLUME,
          "Spk endpoint mute restored to %s", "Error: Failed to restore spk endpoint mute state. Error: %d",
          "Spk endpoint vol restored to %d", "Error: Failed to restore spk endpoint volume. Error: %d");
  restore(s, s->spkSession, PJMEDIA_AUD_DEV_CAP_SESSION_MUTE, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING,
          "Session mute restored to %s", "Error: Failed to restore session mute state. Error: %d",
          "Session vol restored to %d", "Error: Failed to restore session volume. Error: %d");
  restore(s, s->micEndpoint, PJMEDIA_AUD_DEV_CAP_MIC_MUTE, PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING,
          "Mic endpoint mute restored to %s", "Error: Failed to restore mic endpoint mute state. Error: %d",
          "Mic endpoint vol restored to %d", "Error: Failed to restore mic endpoint volume. Error: %d");
  if (vf->processing->SetTypingDetectionStatus(false) != 0) PJ_LOG(4, (kSender, "Failed to set typing status"));
  // The caller stops the engine once the stream's mutex is released.
  s->started = false;
  return PJ_SUCCESS;
}
