// The page's audio setting keys on a running stream. Keys whose handlers steer echo control,
// noise suppression, gain control or the echo state machine need the engine's processing
// controls; until the engine offers them those keys answer PJ_ENOTSUP and change nothing.
#include <algorithm>
#include <cstring>

#include "common/kstconstants.h"
#include "pj/log.h"
#include "sipstack/voe_dev/webrtc_voe_internal.h"

namespace {

constexpr const char* kSender = kVoeSender;

enum SettingId {
  kDebug = 0, kAec, kAecMs, kAecPlotting, kAecLevel, kAecMode, kAecmMode, kNs, kNsLevel, kKeyNoise, kKeyMode,
  kAgc, kAgcConstGain, kAgcMaxGain, kDelayMs, kEsm, kEsmMode, kEsmLevel, kDnmMute, kSpkMute, kCngMode,
  kTypingDetection, kNlpDelayFilter, kExtraDelay, kAecDelayMode, kAecDelayMsKey, kSetAnimationState, kResetDriver,
};

pj_status_t notYetSupported(const std::string& key) {
  PJ_LOG(2, (kSender, "JS_AUDIO_CMD: %s needs audio processing the engine does not offer", key.c_str()));
  return PJ_ENOTSUP;
}

// The index of a device of one side whose identifier (or, failing that, name) matches.
int findDeviceIdx(bool capture, const std::string& id, const std::string& name) {
  const unsigned count = pjmedia_aud_dev_count();
  int byName = -1;
  for (unsigned i = 0; i < count; ++i) {
    pjmedia_aud_dev_info info;
    if (pjmedia_aud_dev_get_info(int(i), &info) != PJ_SUCCESS) continue;
    if ((capture ? info.input_count : info.output_count) == 0) continue;
    if (id == info.driver) return int(i);
    if (byName < 0 && name == info.name) byName = int(i);
  }
  return byName;
}

// A device id kept across a refresh of the list: the same index when it still names the same
// device, else where the device went, else the old index.
int relocate(bool capture, int index, const std::string& id, const std::string& name) {
  pjmedia_aud_dev_info info;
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
  pjmedia_aud_dev_refresh();
  PJ_LOG(4, (kSender, "Resetting mic device. Name: %s id: %s", s->micName.c_str(), s->micId.c_str()));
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
  if (!id) return PJMEDIA_EAUD_INVCAP;
  webrtc_voe_factory* vf = s->factory;
  switch (*id) {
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
      s->typingDetection = value != 0;
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: SetTypingDetection(%s)", s->typingDetection ? "true" : "false"));
      return PJ_SUCCESS;
    case kExtraDelay:
      vf->videoSync->SetExtraPlayoutDelay(s->channel, value);
      PJ_LOG(4, (kSender, "JS_AUDIO_CMD: SetExtraPlayoutDelay(%d)", value));
      return PJ_SUCCESS;
    case kResetDriver: return webrtc_voe_audio_reset_driver(s, key, value);
    default: return notYetSupported(key);
  }
}
