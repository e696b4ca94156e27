// A stream's start selects the engine's devices, works out the audio processing values from the
// device properties of config.xml and the features, applies them to the engine's audio processing,
// starts playout and records the system volumes and mutes, unmuting or raising them from 0 when
// asked to, then publishes the echo-control mode. Its stop puts back what it changed and resets
// the processing.
#include <cstdio>

#include "talk/media/devices/audiodevconfig.h"
#include "talk/base/config_handler.h"
#include "pj/log.h"
#include "sipstack/voe_dev/webrtc_voe_internal.h"
#include "talk/base/logging.h"

namespace {

// Start and stop are a pair joined by the stream record: the start saves the levels, mutes and
// config it found or worked out, with marks for what it changed, and the stop undoes only what is
// marked, plus the microphone level. Volumes and mutes go through the stream's capability calls,
// while processing goes straight to the factory's engine interfaces. A stream with captureKept set
// moves only its speaker, so both sides then leave the microphone's saved state alone. A start
// that fails returns at once and undoes nothing, with started not yet set.
constexpr const char* kSender = kVoeSender;
// The level a device at 0 is raised to (30 %).
constexpr unsigned kUnmuteLevel = 76;

pj_status_t getLevel(webrtc_voe_stream* s, unsigned cap, unsigned* level) {
  return webrtc_voe_stream_get_cap(s, cap, level);
}
// The state is written only when the read succeeds; on a failure it keeps what the caller put
// there.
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
  // The mute capabilities carry one byte, the same width getMute reads, so the bool is converted
  // before its address is passed on.
  const std::uint8_t value = mute ? 1 : 0;
  return webrtc_voe_stream_set_cap(s, cap, &value);
}

// The start checks devConfig for null before it gets here.
const ConfigHandler* pool(webrtc_voe_stream* s) { return static_cast<const ConfigHandler*>(s->factory->devConfig); }

// Unmutes a muted device and raises a level of 0, marking what it changed.
void autoUnmute(webrtc_voe_stream* s, SavedEndpointSetting& saved, unsigned muteCap, unsigned levelCap,
                const char* unmuted, const char* unmuteFailed, const char* raised, const char* raiseFailed) {
  // Only a state read as muted is acted on; one that could not be read is left alone.
  if (saved.muteState == SavedEndpointSetting::kMuted) {
    const pj_status_t status = setMute(s, muteCap, false);
    if (status == PJ_SUCCESS) {
      // The mark is set only after the call succeeded, so the stop puts back only changes that
      // took effect.
      saved.muteChanged = true;
      PJ_LOG(4, (kSender, "%s", unmuted));
    } else {
      // The caller's text is itself the format here: the two failure texts must take one int and
      // the raised text one unsigned.
      PJ_LOG(4, (kSender, unmuteFailed, status));
    }
  }
  // Only a level of exactly 0 is raised, to 76; a level of 1 is taken as the user's choice and
  // stays.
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
  // autoUnmute marks a mute only when it had found the device muted, so for its marks this mutes
  // the device again.
  if (saved.muteChanged && saved.muteState != SavedEndpointSetting::kUnknown) {
    const pj_status_t status = setMute(s, muteCap, saved.muteState == SavedEndpointSetting::kMuted);
    if (status == PJ_SUCCESS) PJ_LOG(4, (kSender, muteRestored, savedMuteStateName(saved.muteState)));
    else PJ_LOG(4, (kSender, muteFailed, status));
    // The mark goes even if the call failed, so a second stop does not try again and override what
    // the user has set since.
    saved.muteChanged = false;
  }
  if (saved.levelChanged) {
    // The saved level, not the current one, is written: a device raised from 0 to 76 goes back to
    // 0, even if the user moved it during the call.
    const pj_status_t status = setLevel(s, levelCap, unsigned(saved.value));
    if (status == PJ_SUCCESS) PJ_LOG(4, (kSender, levelRestored, saved.value));
    else PJ_LOG(4, (kSender, levelFailed, status));
    saved.levelChanged = false;
  }
}

void readSaved(webrtc_voe_stream* s, SavedEndpointSetting& saved, unsigned muteCap, unsigned levelCap,
               const char* muteRead, const char* muteFailed, const char* levelRead, const char* levelFailed) {
  // The record is cleared first, change marks included, so a failed read can't leave the previous
  // start's values for the stop to restore.
  saved = SavedEndpointSetting{};
  pj_status_t status = getMute(s, muteCap, &saved.muteState);
  if (status == PJ_SUCCESS) PJ_LOG(4, (kSender, muteRead, saved.muteState == SavedEndpointSetting::kMuted));
  else PJ_LOG(4, (kSender, muteFailed, status));
  // The capability writes an unsigned while the saved value is signed, so the level is read into a
  // local and copied only on success.
  unsigned level = 0;
  status = getLevel(s, levelCap, &level);
  if (status == PJ_SUCCESS) {
    saved.value = std::int32_t(level);
    PJ_LOG(4, (kSender, levelRead, level));
  } else {
    PJ_LOG(4, (kSender, levelFailed, status));
  }
}

// A failed engine call of the start's or stop's processing steps: its text, and the end of the
// operation with nothing undone.
pj_status_t processingFailed(const char* text) {
  PJ_LOG(4, (kSender, "%s", text));
  return PJ_EBUG;
}

// High-pass filter, echo control, echo state machine, gain and noise suppression from the
// start's working values.
pj_status_t applyProcessing(webrtc_voe_stream* s, VoeStreamConfig& config) {
  webrtc::VoEAudioProcessing& ap = *s->factory->processing;
  const AudioFeatures& features = *s->factory->features;
  // Here and below, a refusal that returns ends the start with the earlier settings still applied;
  // those that are only logged concern tuning the stream can run without.
  if (ap.EnableHighPassFilter(true) != 0) return processingFailed("Failed to enable HPF");
  // Nothing in this function switches echo control off. When the config wants it off, that relies
  // on the reset made at the last stop, or before this call when the microphone was kept.
  if (config.aecEnabled) {
    if (config.aecMode == webrtc::kEcAecm) {
      // The mobile mode needs only its own mode value; tail length, metrics, delay mode and drift
      // compensation are set only in the other branch.
      if (ap.SetAECMMode(webrtc::AecmModes(config.aecmMode), true) != 0) return processingFailed("Failed to set AECM mode");
      if (ap.SetEcStatus(true, webrtc::kEcAecm) != 0) return processingFailed("Failed to enable AEC");
    } else {
      if (ap.SetEcStatus(true, webrtc::EcModes(config.aecMode)) != 0) return processingFailed("Failed to enable AEC");
      if (ap.SetEcMetricsStatus(true) != 0) return processingFailed("Failed to set AEC metrics");
      int tail = config.aecTailLengthMs;
      // This mode has its own tail length and is the only one given a delay mode and the psycho
      // NLP switch. The local tail follows, so the summary log below shows the value really used.
      if (config.aecMode == webrtc::kEcKstEnc) {
        tail = config.kstAecTailLengthMs;
        if (ap.SetEcTailLengthMs(tail) != 0) PJ_LOG(4, (kSender, "Possible error setting the AEC tail length to %d ms", tail));
        if (ap.SetEcDelayMode(config.aecDelayMode, config.aecStaticDelay) != 0)
          PJ_LOG(4, (kSender, "Possible error setting the AEC Delay Mode %d  with %d ms delay", config.aecDelayMode,
                     int(config.aecStaticDelay)));
        if (features.get(AudioFeature::AecPsychoNlp)) {
          PJ_LOG(4, (kSender, "AEC Psycho NLP Enabled"));
          if (ap.SetEcPsychoNlp(true) != 0) PJ_LOG(4, (kSender, "Failed to enable AEC psycho nlp"));
        }
      } else if (ap.SetEcTailLengthMs(tail) != 0) {
        PJ_LOG(4, (kSender, "Possible error setting the AEC tail length to %d ms", tail));
      }
      const char* filter = config.nlpDelayFilter ? "true" : "false";
      if (ap.SetEcNlpDelayFiltering(config.nlpDelayFilter) != 0)
        PJ_LOG(4, (kSender, "Possible error setting the AEC NLP Delay Filtering %s ms", filter));
      ap.EnableDriftCompensation(true);
      PJ_LOG(4, (kSender, "AEC Settings mode = %d delay_mode = %d delay_ms = %d tail = %d ms nlp_filtering = %s drift = %s",
                 config.aecMode, config.aecDelayMode, int(config.aecStaticDelay), tail, filter, "true"));
    }
  }
  // The delay estimator and the echo state machine are set even when echo control is off, so
  // values from an earlier run don't stay behind.
  if (ap.SetEsDelayStatus(config.delayEstimator) != 0) return processingFailed("Failed to set Delay Estimator");
  if (ap.SetEsmStatus(config.esmEnabled) != 0) return processingFailed("Failed to set Echo State Machine");
  if (ap.SetEsmMode(config.esmMode) != 0) return processingFailed("Failed to set Echo State Machine Mode");
  if (ap.SetEsmLevel(config.esmLevel) != 0) return processingFailed("Failed to set Echo State Machine Level");
  ap.SetDelayOffsetMs(config.audioDelayOffsetMs);
  if (ap.SetAgcStatus(config.agcEnabled, webrtc::AgcModes(config.agcMode)) != 0)
    return processingFailed("Failed to enable AGC");
  if (ap.SetCngMode(config.cngMode) != 0) return processingFailed("Failed to set CNG mode");
  if (config.agcEnabled) {
    webrtc::AgcConfig agc;
    agc.targetLeveldBOv = 6;
    // The configured gain counts only with agcConstGain set; with agcMaxGainDb at 12 and the
    // switch off, the gain is still 9.
    agc.digitalCompressionGaindB = static_cast<unsigned short>(config.agcConstGain ? config.agcMaxGainDb : 9);
    agc.limiterEnable = true;
    if (ap.SetAgcConfig(agc) != 0) return processingFailed("Failed to configure AGC");
    if (ap.SetAgcDigitalGainDb(config.agcDigitalGainDb) != 0) PJ_LOG(4, (kSender, "Failed to set Agc Digital Gain."));
  }
  if (ap.SetNsStatus(config.nsEnabled, webrtc::NsModes(config.nsMode)) != 0) return processingFailed("Failed to set NS");
  return PJ_SUCCESS;
}

// Takes the microphone's processed audio and drops it: all it is for is keeping the path running.
class MonitorStream final : public webrtc::OutStream {
 public:
  bool Write(const void*, std::size_t) override { return true; }
  int Rewind() override { return -1; }
};

// The stop's reset of the processing; the first refusal ends it.
pj_status_t resetProcessing(webrtc::VoEAudioProcessing& ap) {
  // The modes and levels of the echo state machine, the comfort noise mode and the delay offset
  // are not reset; applyProcessing writes them again at the next start. Typing detection is left
  // to the stop itself.
  if (ap.EnableHighPassFilter(false) != 0) return processingFailed("Failed to disable high pass filter.");
  if (ap.SetEcStatus(false, webrtc::kEcUnchanged) != 0) return processingFailed("Failed to set echo value");
  if (ap.SetEsDelayStatus(false) != 0) return processingFailed("Failed to clear Delay Estimator");
  if (ap.SetEsmStatus(false) != 0) return processingFailed("Failed to set Echo State Machine");
  if (ap.SetEcMetricsStatus(false) != 0) return processingFailed("Failed to set echo metrics");
  if (ap.SetAgcStatus(false, webrtc::kAgcUnchanged) != 0) return processingFailed("Failed to set agc");
  if (ap.SetNsStatus(false, webrtc::kNsUnchanged) != 0) return processingFailed("Failed to set ns status");
  return PJ_SUCCESS;
}

}  // namespace

pj_status_t webrtc_voe_stream_start_locked(webrtc_voe_stream* s) {
  webrtc_voe_factory* vf = s->factory;
  const AudioFeatures& features = *vf->features;
  PJ_LOG(4, (kSender, "In function %s", "webrtc_voe_stream_start"));
  if (features.get(AudioFeature::EnableAudioErrorReporting) && vf->hardware->ResetAudioErrorApiMap() != 0)
    LOG(LS_ERROR) << "Not able to reset AudioErrorApiMap";
  // Recording ids come first in the device table, so a playout id is turned into the engine's own
  // index by taking R off: with R = 3, id 5 is playout device 2. An id on the wrong side of R
  // selects nothing, and the engine keeps the device it had.
  const int R = int(vf->recording);
  const bool capture = s->param.dir & PJMEDIA_AUD_DIR_CAPTURE;
  const bool playback = s->param.dir & PJMEDIA_AUD_DIR_PLAYBACK;
  const int rec = s->param.rec_id, play = s->param.play_id;
  const bool endpointControl = webrtc_voe_core_audio_endpoint_control(*vf);
  if (endpointControl) vf->endpointHost->applySelectedDeviceGuids();
  if (playback && play >= R) {
    PJ_LOG(4, (kSender, "Setting playback index %d %d", play, R));
    vf->hardware->SetPlayoutDevice(play - R);
  }
  // A stream whose microphone records on (a speaker move) keeps its device, levels and processing
  // unless the new speaker's properties change the processing.
  const bool kept = s->captureKept;
  if (capture && rec >= 0 && rec < R && !kept) {
    PJ_LOG(4, (kSender, "Setting capture index %d", rec));
    vf->hardware->SetRecordingDevice(rec);
  }
  // Voice activity with discontinuous transmission off changes nothing on the wire; the engine's
  // VAD switch would stop silent frames, so it stays off.
  if (endpointControl && !vf->endpointHost->getVolumeStats())
    LOG(LS_ERROR) << "Not able to get the initial volume stats from core audio";

  VoeStreamConfig config = defaultVoeStreamConfig();
  DevicePropertyOutcome outcome;
  // With asynchronous device change the microphone level comes from the engine's volume control,
  // and no automatic unmuting is done.
  const bool async = webrtc_voe_async_device_change(*vf);
  if (capture) {
    char name[128] = {}, id[128] = {};
    // A stream on the default microphone names the one the engine records from (-1).
    vf->hardware->GetRecordingDeviceName(rec >= 0 && rec < R ? rec : -1, name, id);
    // The name and identifier are kept because webrtc_voe_audio_reset_driver finds the device by
    // them after the list has changed.
    s->micName = name;
    s->micId = id;
    // Without the device configuration the start fails here, after the devices were selected but
    // before processing or playout is touched.
    if (!vf->devConfig) return PJ_EUNKNOWN;
    AudioDevicePropertyMap properties;
    std::string key;
    GetDeviceConfigForDevice(kAudioConfigCapture, s->micId, properties, key, pool(s));
    if (kept) {
      // A kept microphone's properties are still read, so that the new config can be compared with
      // the running one. Its saved level and mute stay those of the start that opened it.
      if (!properties.empty()) applyMicProperties(properties, s->customAec, config, outcome);
    } else {
      unsigned level = 0;
      const bool levelRead = async ? vf->volume->GetMicVolume(level) == 0
                                   : getLevel(s, PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, &level) == PJ_SUCCESS;
      // Stays -1 if the level can't be read, which tells the stop to leave the microphone's level
      // alone.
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
      // Under endpoint control the manager's cached volume, as for the mute.
      unsigned volume = 0;
      // This second reading serves autoUnmute, which acts on a value of 0; micLevelAtStart is what
      // the stop writes back first.
      if (getLevel(s, PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, &volume) == PJ_SUCCESS) {
        PJ_LOG(4, (kSender, "Original mic volume %u", volume));
        s->micEndpoint.value = std::int32_t(volume);
      }
      if (features.get(AudioFeature::AutoMicUnmute)) {
        if (async)
          LOG(LS_WARNING) << "Not executing auto unmute for mic since device change is async.";
        else
          autoUnmute(s, s->micEndpoint, PJMEDIA_AUD_DEV_CAP_MIC_MUTE, PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING,
                     "Successfully Unmuted mic endpoint", "Unable to unmute muted mic endpoint. Error: %d",
                     "Successfully changed mic endpoint level from 0 to %u", "Unable to change mic endpoint level from 0. Error %d");
      }
    }
  }
  if (playback) {
    char name[128] = {}, id[128] = {};
    // A stream on the default speaker gets the name and identifier of engine device -1, as for the
    // microphone.
    vf->hardware->GetPlayoutDeviceName(play >= R ? play - R : -1, name, id);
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
  // With both switches on, any mode but 4 becomes 5: a 3 from the properties turns into 5, a 4
  // stays.
  if (config.aecMode != 4 && s->customAec && s->externalAec) {
    config.aecMode = 5;
    PJ_LOG(4, (kSender, "KST AEC is enabled for internal and external devices."));
  }
  // Mode 5 brings its own echo state machine mode and level, whether it came from the switches
  // above or from the device properties.
  if (config.aecMode == 5) {
    config.esmMode = config.kstEsmMode;
    config.esmLevel = config.kstEsmLevel;
  }
  // Compared before the next line overwrites the old config. If they are equal, the processing of
  // the kept microphone goes on without a break.
  const bool processingRuns = kept && config == s->config;
  s->config = config;

  if (vf->volume->SetChannelOutputVolumeScaling(s->channel, 2.0f) != 0) {
    PJ_LOG(4, (kSender, "Failed to set output volume scaling."));
    return PJ_EBUG;
  }
  // The old processing is cleared first because applyProcessing only ever switches echo control
  // on: if the new speaker's properties turn it off, the old mode would otherwise run on.
  if (kept && !processingRuns) resetProcessing(*vf->processing);
  if (!processingRuns)
    if (const pj_status_t status = applyProcessing(s, config); status != PJ_SUCCESS) return status;
  webrtc::VoEAudioProcessing& ap = *vf->processing;
  // Typing detection needs both the stream's switch and the device's property. It is set at each
  // start, even when the rest of the processing is left running, since the switch may have changed
  // in between.
  const bool typing = s->typingDetection && config.keyNoiseEnabled;
  if (ap.SetTypingDetectionStatus(typing) != 0) PJ_LOG(4, (kSender, "Failed to enable Typing Detection"));
  if (ap.SetTypingDetectionParameters(5, 40, 10, 2, 1) != 0)
    PJ_LOG(4, (kSender, "Failed to set Typing Detection Parameters"));
  if (ap.EnableKeyNoiseSupp(typing, config.keyNoiseMode) != 0)
    PJ_LOG(4, (kSender, "Failed to enable Keyboard Noise Suppression"));

  // Playout begins only once the processing is in place, so the first audio already goes through
  // the new settings.
  if (playback) vf->voeBase->StartPlayout(s->channel);
  // For a kept microphone the monitor already exists and this does nothing. The start goes on if
  // the engine won't record, since playout doesn't depend on it.
  webrtc_voe_stream_set_monitor(s, true);
  s->started = true;

  if (playback) {
    // Both speaker records are filled before any unmuting, so they hold what the user had set. The
    // endpoint is the device's own volume and the session is this application's share of it.
    readSaved(s, s->spkEndpoint, PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_MUTE, PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_VOLUME,
              "Original spk endpoint mute status %d", "Unable to get original spk endpoint mute. Error %d",
              "Original spk endpoint level %u", "Unable to get original spk level. Error %d");
    readSaved(s, s->spkSession, PJMEDIA_AUD_DEV_CAP_SESSION_MUTE, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING,
              "Original session mute status %d", "Unable to get original session mute. Error %d",
              "Original session level %u", "Unable to get original session level. Error %d");
    const bool global = features.get(AudioFeature::GlobalAutoSpeakerUnmute);
    // The device's property alone unmutes only the endpoint; the global feature unmutes the
    // session as well.
    if (outcome.spkAutoUnmute || global) {
      if (async) {
        LOG(LS_WARNING) << "Not executing auto unmute since device change is async.";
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
  // Sent last, so listeners get the mode the engine really runs after the whole start.
  webrtc_voe_publish_ec_mode(s);
  return PJ_SUCCESS;
}

bool webrtc_voe_stream_set_monitor(webrtc_voe_stream* s, bool on) {
  webrtc::VoEFile& file = *s->factory->file;
  if (on && !s->monitor) {
    auto monitor = std::make_unique<MonitorStream>();
    // The engine gets a plain pointer, so the object has to live until the recording is stopped.
    // On a failure the recording is stopped before the local owner frees it.
    if (file.StartRecordingMicrophone(monitor.get(), nullptr) == -1) {
      file.StopRecordingMicrophone();
      return false;
    }
    // Ownership moves to the stream only after the engine accepted the monitor, so a non-null
    // pointer means that recording was started.
    s->monitor = std::move(monitor);
  } else if (!on && s->monitor) {
    // Stopping comes before the reset because the engine may write to the monitor until the call
    // returns.
    file.StopRecordingMicrophone();
    s->monitor.reset();
  }
  // Asking for the state it is already in also counts as success.
  return true;
}

void webrtc_voe_publish_ec_mode(webrtc_voe_stream* s) {
  bool enabled = false;
  webrtc::EcModes mode = webrtc::kEcUnchanged;
  std::int32_t published = 6;  // the mode could not be read
  // The mode is published even when echo control is off; the enabled flag is read but not sent.
  if (s->factory->processing->GetEcStatus(enabled, mode) == 0) published = std::int32_t(mode);
  pjmedia_event event;
  pjmedia_event_init(&event, PJMEDIA_EVENT_AUDIO, 0, s);
  event.subtype = PJMEDIA_EVENT_AUDIO_EC_MODE;
  // The event points at a local, which is enough because a default publish calls the subscribers
  // before it returns. A subscriber that needs the value later has to copy it.
  event.data = &published;
  pjmedia_event_publish(nullptr, s, &event, PJMEDIA_EVENT_PUBLISH_DEFAULT);
}

pj_status_t webrtc_voe_stream_stop_locked(webrtc_voe_stream* s) {
  webrtc_voe_factory* vf = s->factory;
  PJ_LOG(4, (kSender, "In function %s", "webrtc_voe_stream_stop"));
  // With the microphone kept recording, its level, mute and processing stay as they are.
  const bool kept = s->captureKept;
  // Needs a level that was read at the start; clearing it to -1 afterwards keeps a second stop
  // from writing an old level again.
  if (s->micLevelAtStart >= 0 && !kept) {
    unsigned now = 0;
    // The current level is read only for the log; the start's level is written back whatever this
    // returns.
    getLevel(s, PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, &now);
    PJ_LOG(4, (kSender, "Mic level before/after stream stop %u/%d", now, int(s->micLevelAtStart)));
    setLevel(s, PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, unsigned(s->micLevelAtStart));
    s->micLevelAtStart = -1;
  }
  // The speaker's settings are put back even when the microphone is kept, because the speaker is
  // the device being left.
  restore(s, s->spkEndpoint, PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_MUTE, PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_VOLUME,
          "Spk endpoint mute restored to %s", "Error: Failed to restore spk endpoint mute state. Error: %d",
          "Spk endpoint vol restored to %d", "Error: Failed to restore spk endpoint volume. Error: %d");
  restore(s, s->spkSession, PJMEDIA_AUD_DEV_CAP_SESSION_MUTE, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING,
          "Session mute restored to %s", "Error: Failed to restore session mute state. Error: %d",
          "Session vol restored to %d", "Error: Failed to restore session volume. Error: %d");
  if (!kept)
    restore(s, s->micEndpoint, PJMEDIA_AUD_DEV_CAP_MIC_MUTE, PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING,
            "Mic endpoint mute restored to %s", "Error: Failed to restore mic endpoint mute state. Error: %d",
            "Mic endpoint vol restored to %d", "Error: Failed to restore mic endpoint volume. Error: %d");
  const pj_status_t status = kept ? PJ_SUCCESS : resetProcessing(*vf->processing);
  // Typing detection and key noise suppression are switched off only after the reset went through;
  // after a refusal they stay as they are and the refusal is returned.
  if (status == PJ_SUCCESS && !kept) {
    if (vf->processing->SetTypingDetectionStatus(false) != 0) PJ_LOG(4, (kSender, "Failed to set typing status"));
    if (vf->processing->EnableKeyNoiseSupp(false, 1) != 0)
      PJ_LOG(4, (kSender, "Failed to set keyboard noise suppression status"));
  }
  // The monitor, sending and playout end whatever the processing said: the caller stops them
  // once the stream's mutex is released.
  s->started = false;
  return status;
}
