// The page's audio setting keys on a running stream: each key and its value become a call on
// the engine's audio processing (or its volume and sync controls).
#include <algorithm>
#include <cstring>

#include "common/ksthelpers.h"
#include "common/kstconstants.h"
#include "pj/log.h"
#include "sipstack/voe_dev/webrtc_voe_internal.h"

namespace {

// A key's name becomes a number, and one switch turns that number and the value into calls on the
// interfaces the factory holds. The audio processing object is the factory's, so a change there
// isn't tied to one channel; only the speaker mute and the extra playout delay pass the stream's
// own channel. The typing detection switch is the one stream field written here directly. Nothing
// goes into the stream's saved config, so a later start that applies the processing works out its
// values afresh and overrides what was set here. The driver reset is the exception to single
// calls: it refreshes the device list and restarts the stream.
constexpr const char* kSender = kVoeSender;

// The positions are the numbers that KST::audioSettingId returns, so the order here has to agree
// with that table: kAec is 1, kKeyNoise 9, kResetDriver 27. A name inserted in the middle would
// shift the later ones onto other keys' handlers.
enum SettingId {
  kDebug = 0, kAec, kAecMs, kAecPlotting, kAecLevel, kAecMode, kAecmMode, kNs, kNsLevel, kKeyNoise, kKeyMode,
  kAgc, kAgcConstGain, kAgcMaxGain, kDelayMs, kEsm, kEsmMode, kEsmLevel, kDnmMute, kSpkMute, kCngMode,
  kTypingDetection, kNlpDelayFilter, kExtraDelay, kAecDelayMode, kAecDelayMsKey, kSetAnimationState, kResetDriver,
};

// A refused engine call that the key's handler answers for.
pj_status_t failed(const char* text) {
  // The text goes through "%s" so that a percent sign in it is never read as a format.
  PJ_LOG(4, (kSender, "%s", text));
  return PJ_EBUG;
}

// A status that can't be read counts as off, so callers that tune a running echo control then skip
// their call.
bool ecEnabled(webrtc::VoEAudioProcessing& ap) {
  bool enabled = false;
  webrtc::EcModes mode = webrtc::kEcUnchanged;
  return ap.GetEcStatus(enabled, mode) == 0 && enabled;
}

bool esmEnabled(webrtc::VoEAudioProcessing& ap) {
  bool enabled = false;
  int mode = 0;
  return ap.GetEsmStatus(enabled, mode) == 0 && enabled;
}

// The engine takes target, gain and limiter as one record, so a caller that wants to change one
// value has to supply the other too: the on switch passes 6 and 9, the constant gain 0 and its
// value, the maximum gain its value and 9.
pj_status_t applyAgcConfig(webrtc::VoEAudioProcessing& ap, int target, int gain) {
  webrtc::AgcConfig config;
  config.targetLeveldBOv = static_cast<unsigned short>(target);
  config.digitalCompressionGaindB = static_cast<unsigned short>(gain);
  config.limiterEnable = true;
  if (ap.SetAgcConfig(config) != 0) return failed("JS_AUDIO_CMD: Failed to configure agc");
  return PJ_SUCCESS;
}

// Folds a value to 0, 1 or 2: 2 stays 2, while 3 and -1 both become 0.
int threeWay(std::int32_t value) { return value == 1 || value == 2 ? value : 0; }

// The index of a device of one side whose identifier (or, failing that, name) matches.
int findDeviceIdx(bool capture, const std::string& id, const std::string& name) {
  const unsigned count = pjmedia_aud_dev_count();
  int byName = -1;
  for (unsigned i = 0; i < count; ++i) {
    pjmedia_aud_dev_info info;
    if (pjmedia_aud_dev_get_info(int(i), &info) != PJ_SUCCESS) continue;
    // A device without channels on the wanted side is passed over, so a speaker that shares its
    // name with a microphone is not taken for it.
    if ((capture ? info.input_count : info.output_count) == 0) continue;
    if (id == info.driver) return int(i);
    // Only the first name match is remembered and the scan goes on, because a later device may
    // still match by identifier. With the name at 1 and 3 and the identifier at 4, the result is
    // 4; without the identifier it is 1.
    if (byName < 0 && name == info.name) byName = int(i);
  }
  return byName;
}

// A device id kept across a refresh of the list: the same index when it still names the same
// device, else where the device went, else the old index.
int relocate(bool capture, int index, const std::string& id, const std::string& name) {
  pjmedia_aud_dev_info info;
  // An index past the end of the new list fails the info call and leads to the search as well. If
  // a new device pushes the saved one from 2 to 3, index 2 now has another identifier and the
  // search returns 3.
  if (pjmedia_aud_dev_get_info(index, &info) == PJ_SUCCESS && id == info.driver) return index;
  PJ_LOG(4, (kSender, "Audio list has changed. Find device idx of saved device before reset"));
  const int found = findDeviceIdx(capture, id, name);
  if (found >= 0) {
    PJ_LOG(4, (kSender, capture ? "Found mic at index: %d" : "Found spk at index: %d", found));
    return found;
  }
  PJ_LOG(3, (kSender,
             capture ? "Failed to find device index for mic guid: %s. Using old index %d"
                     : "Failed to find device index for spk guid: %s. Using old index %d",
             id.c_str(), index));
  return index;
}

}  // namespace

pj_status_t webrtc_voe_audio_reset_driver(webrtc_voe_stream* s, const std::string& key, std::int32_t value) {
  PJ_LOG(4, (kSender, "In function %s with %s %d", "webrtc_voe_audio_reset_driver", key.c_str(), value));
  int rec = s->param.rec_id, play = s->param.play_id;
  // The refresh has to come before the lookups, since the indices they return count in the new
  // list.
  pjmedia_aud_dev_refresh();
  PJ_LOG(4, (kSender, "Resetting mic device. Name: %s id: %s", s->micName.c_str(), s->micId.c_str()));
  // Only a side the stream has open is looked up; the other id goes into the restart as it was.
  if (s->param.dir & PJMEDIA_AUD_DIR_CAPTURE) rec = relocate(true, rec, s->micId, s->micName);
  PJ_LOG(4, (kSender, "Resetting speaker device.Name: %s id: %s", s->spkName.c_str(), s->spkId.c_str()));
  if (s->param.dir & PJMEDIA_AUD_DIR_PLAYBACK) play = relocate(false, play, s->spkId, s->spkName);
  pjmedia_aud_restart_param restart;
  restart.dir = s->param.dir;
  restart.rec_id = rec;
  restart.play_id = play;
  webrtc_voe_stream_set_cap(s, PJMEDIA_AUD_DEV_CAP_RESTART, &restart);
  return PJ_SUCCESS;
}

pj_status_t webrtc_voe_stream_set_config_cap(webrtc_voe_stream* s, const std::string& key, std::int32_t value) {
  PJ_LOG(4, (kSender, "In function %s with %s %d", "webrtc_voe_stream_set_config_cap", key.c_str(), value));
  const std::optional<std::int32_t> id = KST::audioSettingId(key);
  // An unknown key ends here, before any engine call.
  if (!id) return PJMEDIA_EAUD_INVCAP;
  webrtc_voe_factory* vf = s->factory;
  webrtc::VoEAudioProcessing& ap = *vf->processing;
  switch (*id) {
    case kDebug:
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: enableAudioDebug(%d)", value));
      if (value < 1) ap.StopDebugRecording();
      else ap.StartDebugRecording(KST::getLogFilePrefix().c_str());
      return PJ_SUCCESS;
    case kAec:
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: %sableAudioAec()", value > 0 ? "en" : "dis"));
      if (value > 0) {
        // Switching on always selects kEcAec, even if another mode ran before; switching off
        // passes kEcUnchanged and so names no new mode.
        if (ap.SetEcStatus(true, webrtc::kEcAec) != 0) return failed("JS_AUDIO_CMD: Failed to enable AEC value");
      } else if (ap.SetEcStatus(false, webrtc::kEcUnchanged) != 0) {
        return failed("JS_AUDIO_CMD: Failed to disable AEC value");
      }
      return PJ_SUCCESS;
    case kAecMs: {
      // The tail is held to 20..120 ms: 10 becomes 20 and 300 becomes 120.
      const int tail = std::clamp(value, 20, 120);
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: setAudioAecMs(%d)", tail));
      // With echo control off the tail is dropped, not kept for later, and the key still succeeds.
      if (ecEnabled(ap)) ap.SetEcTailLengthMs(tail);
      return PJ_SUCCESS;
    }
    case kAecMode: {
      ap.SetAECMMode(webrtc::kAecmSpeakerphone, true);
      // Values 0, 2 and 5 have modes of their own and anything else means conference. Choosing a
      // mode also switches echo control on.
      const webrtc::EcModes mode = value == 0   ? webrtc::kEcAec
                                   : value == 2 ? webrtc::kEcAecm
                                   : value == 5 ? webrtc::kEcKstEnc
                                                : webrtc::kEcConference;
      ap.SetEcStatus(true, mode);
      return PJ_SUCCESS;
    }
    case kAecmMode:
      ap.SetEcStatus(true, webrtc::kEcAecm);
      // Only 0..3 are cast to the engine's enum; a value outside falls back to the loud
      // speakerphone mode.
      ap.SetAECMMode(value >= 0 && value <= 3 ? webrtc::AecmModes(value) : webrtc::kAecmLoudSpeakerphone, true);
      return PJ_SUCCESS;
    case kNs:
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: enableAudioNS(%d)", value));
      if (value > 0) {
        if (ap.SetNsStatus(true, webrtc::kNsHighSuppression) != 0)
          return failed("JS_AUDIO_CMD: Failed to enable Noise Suppression");
      } else if (ap.SetNsStatus(false, webrtc::kNsUnchanged) != 0) {
        return failed("JS_AUDIO_CMD: Failed to disable Noise Suppression");
      }
      return PJ_SUCCESS;
    case kNsLevel: {
      bool enabled = false;
      webrtc::NsModes mode = webrtc::kNsUnchanged;
      ap.GetNsStatus(enabled, mode);
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: setAudioNsLevel(%d) ns = %s", value, enabled ? "enabled" : "disabled"));
      return PJ_SUCCESS;
    }
    case kKeyNoise:
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: enableAudioKeyNoise(%d) called", value));
      if (value > 0) {
        // The stream's own typing switch has the last word: while it is false, a value above 0
        // still sends false to both calls.
        ap.SetTypingDetectionStatus(s->typingDetection);
        ap.EnableKeyNoiseSupp(s->typingDetection, 1);
        ap.SetTypingDetectionParameters(5, 40, 1, 2, 1);
      } else {
        ap.SetTypingDetectionStatus(false);
        ap.EnableKeyNoiseSupp(false, 1);
      }
      return PJ_SUCCESS;
    case kKeyMode:
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: key_mode(%d) called", value));
      // Modes 0, 1 and 3 pass and the rest become 2, so 7 gives 2.
      ap.EnableKeyNoiseSupp(s->typingDetection, value == 0 || value == 1 || value == 3 ? value : 2);
      return PJ_SUCCESS;
    case kAgc:
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: enableAudioAgc(%d)", value));
      if (ap.SetAgcStatus(value > 0, webrtc::kAgcAdaptiveAnalog) != 0)
        return failed("JS_AUDIO_CMD: Failed to enable adaptive analog agc");
      return value >= 1 ? applyAgcConfig(ap, 6, 9) : PJ_SUCCESS;
    case kAgcConstGain:
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: setAudioAgcConstGain(%d)", value));
      // The fixed digital mode is selected first, then the page's value goes in as its compression
      // gain with a target of 0.
      if (ap.SetAgcStatus(true, webrtc::kAgcFixedDigital) != 0)
        return failed("JS_AUDIO_CMD: Failed to set Constant Gain Mode for AGC");
      return applyAgcConfig(ap, 0, value);
    case kAgcMaxGain:
      // The page's maximum gain is taken as the target level, as the page has always sent it.
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: setAudioAgcMaxGain(%d)", value));
      // Only the level record changes; whether gain control is on, and in which mode, stays as it
      // was.
      return applyAgcConfig(ap, value, 9);
    case kDelayMs:
      ap.SetDelayOffsetMs(value);
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: setAudioDelayMs(%d)", value));
      return PJ_SUCCESS;
    case kEsm:
      ap.SetEsmStatus(value > 0);
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: SetEsmStatus(%s)", value > 0 ? "true" : "false"));
      return PJ_SUCCESS;
    case kEsmMode: {
      // With the echo state machine off the value is dropped and the key succeeds, as for the
      // level below.
      if (!esmEnabled(ap)) return PJ_SUCCESS;
      const int mode = threeWay(value);
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: SetEsmMode(%s)", webrtc_voe_esm_mode_name(mode)));
      if (ap.SetEsmMode(mode) == -1) {
        PJ_LOG(4, (kSender, "JS_AUDIO_CMD: Failed to set esm status mode = %s", webrtc_voe_esm_mode_name(mode)));
        return PJ_EBUG;
      }
      return PJ_SUCCESS;
    }
    case kEsmLevel: {
      if (!esmEnabled(ap)) return PJ_SUCCESS;
      // Levels 0 and 2 pass and the rest become 1, so 5 gives 1.
      const int level = value == 0 || value == 2 ? value : 1;
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: SetEsmLevel(%s)", webrtc_voe_esm_level_name(level)));
      if (ap.SetEsmLevel(level) == -1) {
        PJ_LOG(4, (kSender, "JS_AUDIO_CMD: Failed to set esm status mode = %s", webrtc_voe_esm_level_name(level)));
        return PJ_EBUG;
      }
      return PJ_SUCCESS;
    }
    case kDnmMute:
      ap.SetKstRemoteMuteStatus(value > 0);
      return PJ_SUCCESS;
    case kCngMode:
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: SetCngMode(%d)", value));
      ap.SetCngMode(threeWay(value));
      return PJ_SUCCESS;
    case kNlpDelayFilter:
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: SetEcNlpDelayFiltering(%s)", value > 0 ? "true" : "false"));
      if (ecEnabled(ap)) ap.SetEcNlpDelayFiltering(value > 0);
      return PJ_SUCCESS;
    case kAecDelayMode:
      // The delay goes back to 40 each time, replacing one set through kAecDelayMsKey.
      ap.SetEcDelayMode(threeWay(value), 40);
      return PJ_SUCCESS;
    case kAecDelayMsKey:
      PJ_LOG(4, (kSender, "In function %s with %s %d", "webrtc_voe_audio_aec_delay_ms", key.c_str(), value));
      // Setting a delay also forces delay mode 1, whatever kAecDelayMode chose before.
      ap.SetEcDelayMode(1, value);
      return PJ_SUCCESS;
    case kSetAnimationState:
      PJ_LOG(4, (kSender, "In function %s with %s %d", "webrtc_voe_audio_mic_animation_state", key.c_str(), value));
      ap.SetMicAnimationState(value);
      return PJ_SUCCESS;
    case kAecPlotting:
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: %sableAudioAecPlotting(%d)", "en", value));
      return PJ_SUCCESS;
    case kAecLevel:
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: setAudioAecLevel(%d)", value));
      return PJ_SUCCESS;
    case kSpkMute:
      vf->volume->SetOutputMute(s->channel, value != 0);
      return PJ_SUCCESS;
    case kTypingDetection:
      // Only the switch is stored. It reaches the engine with the next kKeyNoise or kKeyMode key,
      // or with the stream's next start.
      s->typingDetection = value != 0;
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: SetTypingDetection(%s)", s->typingDetection ? "true" : "false"));
      return PJ_SUCCESS;
    case kExtraDelay:
      vf->videoSync->SetExtraPlayoutDelay(s->channel, value);
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: SetExtraPlayoutDelay(%d)", value));
      return PJ_SUCCESS;
    case kResetDriver: return webrtc_voe_audio_reset_driver(s, key, value);
    default: return PJMEDIA_EAUD_INVCAP;
  }
}
