// Which audio engine runs the call's sound: the voice library's or the built-in one, the
// page's switch of the engine during a call, and the reports the service gets about both.
#include <algorithm>

#include <pjmedia/sdp_neg.h>
#include <pjsua.h>

#include "common/AudioFeatures.h"
#include "common/VoiceLibrary.h"
#include "kstplugin/sipmanager/ostrel_functions.h"
#include "kstplugin/sipmanager/ostrel_voe_dev.h"
#include "marrow/clientcore/callmanager/MediaDirectionWords.h"
#include "marrow/clientcore/callmanager/OstrelError.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"
#include "talk/media/devices/win32devicemanager.h"

namespace kst_loft {
namespace {
// Kept as text because the formats of an SDP media line are compared as strings.
constexpr const char* kVoiceLibraryPayload = "121";
}  // namespace

// Type 0 means that no engine runs, so a repeated stop does nothing. The device is released before
// pjsua closes it.
void SipManager::stopAudioEngine() {
  if (audioEngineType_ == 0) return;
  releaseSoundDevice();
  pjsua_close_snd_dev();
  audioEngineType_ = 0;
}

// The reopening half runs even when no engine was running, so this also serves as a start.
void SipManager::restartAudioEngine() {
  stopAudioEngine();
  reopenAudioEngine();
}

// Codecs come before the devices, and the present audio direction is applied last, to the devices
// just started.
void SipManager::reopenAudioEngine() {
  initializeAudioCodecs();
  startAudioDevices();
  applyAudioDirection(audioDirection());
}

// More than a query: each call that finds no library handle also posts OSTREL_DLL_NOT_LOADED.
bool tamberSipManager::platformIsOstrelSupported() {
  LOG(LS_INFO) << "In " << "kst_loft::tamberSipManager::platformIsOstrelSupported";
  // Linux meets the version condition as it is: the library runs wherever it loads.
  LOG(LS_INFO) << "Ostrel supports current platform.";
  if (KST::voiceLibraryHandle()) {
    LOG(LS_INFO) << "Ostrel DLL loaded";
    return true;
  }
  LOG(LS_INFO) << "Ostrel DLL is not loaded. Not enabling ostrel audio.";
  postOstrelError(OSTREL_DLL_NOT_LOADED);
  return false;
}

// The type is tested here as well, before the base method sets it to 0. The factory is
// unregistered only after that method has closed the device made through it.
void tamberSipManager::stopAudioEngine() {
  if (audioEngineType_ == 0) return;
  SipManager::stopAudioEngine();
  // The factory goes with its registration; the next start registers a new one.
  if (voeFactory_) {
    pjmedia_aud_unregister_factory(voeFactory_);
    voeFactory_ = nullptr;
  }
}

// Checks the answer of the current call while engine type 2 runs. A missing negotiator, an answer
// without media and one without the codec all end in the same fallback; only an answer that
// carries the codec returns early.
void tamberSipManager::checkOstrelCodecInAnswer(std::int32_t id) {
  // With no call, callId() is -1 and would equal an id of -1, hence the separate test.
  if (id != callId() || callId() == -1 || audioEngineType_ != 2) return;
  LOG(LS_INFO) << "Using Ostrel Factory. Ensuring OVC-2 negotiated in response";
  const pjmedia_sdp_session* remote = nullptr;
  const pjmedia_sdp_neg* neg = pjsua_call_get_sdp_neg(id);
  if (!neg || pjmedia_sdp_neg_get_active_remote(*neg, &remote) != PJ_SUCCESS || !remote) {
    LOG(LS_ERROR) << "Unable to get remote SDP";
  } else if (remote->media.empty()) {
    LOG(LS_ERROR) << "SDP media line does not have audio line. media_cnt in SDP:" << remote->media.size()
                  << "; AUDIO_MEDIA_IDX: " << 0;
  } else if (answerCarriesVoiceLibraryCodec(*remote)) {
    return;
  }
  LOG(LS_WARNING) << "Unexpected SDP response: " << "OVC-2 not present in SDP but Ostrel "
                  << "engine is in use. Switching to webrtc " << "audio engine.";
  postOstrelError(OSTREL_UNEXPECTED_SDP_RESPONSE);
  // Cleared before the restart, so whatever consults this feature while the codecs and devices
  // start again finds it off.
  meetingFeatures.clear("ostrel_client_win");
  restartAudioEngine();
}

bool tamberSipManager::guidToClsid(const std::string& id, std::string& out, bool capture) {
  return ostrel::guidToClsid(out, id, this, capture);
}

// Looks at the first media line only, the one the caller treats as audio. Formats 0 and 121 give
// true, 0 and 8 give false.
bool tamberSipManager::answerCarriesVoiceLibraryCodec(const pjmedia_sdp_session& answer) {
  if (answer.media.empty()) return false;
  const std::vector<std::string>& formats = answer.media[0].desc.fmt;
  return std::find(formats.begin(), formats.end(), kVoiceLibraryPayload) != formats.end();
}

// Without a config handler the caller gets a default-constructed configuration.
OstrelAudioConfig tamberSipManager::ostrelAudioConfig() const {
  const ConfigHandler* config = configHandler();
  return config ? config->ostrelAudioConfig() : OstrelAudioConfig{};
}

void tamberSipManager::applySelectedDeviceGuids() {
  // The endpoints whose volume and mute the statistics describe follow the chosen devices.
  const AudioFeatures& features = getAudioFeatures();
  if (!features.get(AudioFeature::WinCoreAudioDevNotify2)) return;
  cricket::Win32DeviceManager* manager = deviceManager_.get();
  if (!manager) {
    LOG(LS_ERROR) << "Not able to get pointer to device manager to set the speaker guid";
    return;
  }
  const bool synchronous = features.get(AudioFeature::WinCoreAudioDevNotifyImprovement);
  // Taken once, so both ids come from the same selection.
  const LocalMediaInfo chosen = currentDevices();
  const bool speakerSet = synchronous ? manager->SetDeviceGUIDTimeout(false, chosen.SpeakerID, kDeviceGuidTimeoutMs)
                                      : manager->SetSpeakerGUID(chosen.SpeakerID);
  if (!speakerSet) LOG(LS_ERROR) << "Error while setting guid for the current selected speaker";
  // The microphone is set even when the speaker failed; each failure is only logged.
  const bool micSet = synchronous ? manager->SetDeviceGUIDTimeout(true, chosen.MicrophoneID, kDeviceGuidTimeoutMs)
                                  : manager->SetMicGUID(chosen.MicrophoneID);
  if (!micSet) LOG(LS_ERROR) << "Error while setting guid for the current selected mic";
  if (!synchronous)
    LOG(LS_WARNING) << "Core audio synchronous device change is not enabled. The initials device volumes retrieved "
                       "might be incorrect";
}

// The INFO travels inside a call's dialog, so without a call the error is dropped and not kept for
// later.
void tamberSipManager::sendOstrelErrorInfo(std::int32_t error) {
  if (callId() == -1) return;
  const std::string text = ostrelErrorInfoText(error);
  LOG(LS_INFO) << "Send info message for ostrel error: " << text;
  sendSystemInfo(callId(), text);
}

// Sends, for example, audio_engine_state value='disabled'. Without a call it returns before
// engineStateOwed_ is touched, so an earlier debt stays.
void SipManager::sendAudioEngineStateInfo() {
  if (callId() == -1) return;
  const char* state = audioEngineEnabled_ ? "enabled" : "disabled";
  LOG(LS_INFO) << "Send info message for audio engine state: " << state;
  // A dialog not yet there refuses the INFO; it goes with the call's next media update.
  engineStateOwed_ = !sendSystemInfo(callId(), std::string("audio_engine_state") + " value='" + state + "'");
}

// The text is built anew, so a late report carries the state at the time of sending. Another
// refusal keeps it owed.
void SipManager::sendOwedEngineState() {
  if (engineStateOwed_) sendAudioEngineStateInfo();
}

// Changes the state only when the feature is on and the request differs from the present state; a
// repeated request sends no second report.
void tamberSipManager::enableAudioEngine(bool enable) {
  if (!getAudioFeatures().get(AudioFeature::EnableDisableAudioEngine)) {
    LOG(LS_INFO) << "Ignoring enableAudioEngine() call." << "\"enable_disable_audio_engine\"" << " feature is disabled.";
    return;
  }
  if (enable == audioEngineEnabled_) {
    LOG(LS_INFO) << "Audio Engine already " << (enable ? "enabled" : "disabled");
    return;
  }
  if (enable) {
    // Set before the devices start, so code run by the start already finds the engine enabled.
    audioEngineEnabled_ = true;
    // An active device is left alone, but the state still changes and is reported below.
    if (pjsua_snd_is_active()) {
      LOG(LS_WARNING) << "Audio Engine was already active";
    } else {
      startAudioDevices();
      LOG(LS_INFO) << "Enabled Audio Engine";
    }
  } else {
    if (audioDirection() != "inactive") {
      LOG(LS_WARNING) << "Audio engine disabled, when audio direction is not inactive. Setting audio direction to "
                         "inactive to avoid AI underruns.";
      // Both audio flags go off, while the video's present directions are passed back unchanged.
      // This has to precede the release below, so that the call no longer wants audio when the
      // device goes.
      callMediaDirection(MediaStreamsDirection{false, false, sends(videoDirection()), receives(videoDirection()),
                                               contentDirection() == "inactive"});
    }
    releaseSoundDevice();
    audioEngineEnabled_ = false;
  }
  // Reached from both branches, with audioEngineEnabled_ already holding the new state.
  sendAudioEngineStateInfo();
}

}  // namespace kst_loft
