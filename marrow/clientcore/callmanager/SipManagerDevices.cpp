// Device changes: the page's microphone and speaker become the stack's sound device, and
// the page learns the result.
#include <cstdio>

#include <pjsua.h>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {

std::string format(const char* fmt, auto... args) {
  char line[1024];
  std::snprintf(line, sizeof line, fmt, args...);
  return line;
}

}  // namespace

bool SipManager::FindAudioDeviceIdx(const std::string& id, const std::string& name, const std::string& source,
                                    int& index, bool capture) {
  logSip(4, format("FindAudioDeviceIdx name: '%s', id: '%s', source: '%s', type: '%s'", name.c_str(), id.c_str(),
                   source.c_str(), capture ? "capture" : "playback"));
  const unsigned count = pjmedia_aud_dev_count();
  for (unsigned i = 0; i < count; ++i) {
    pjmedia_aud_dev_info info;
    if (pjmedia_aud_dev_get_info(int(i), &info) != PJ_SUCCESS) continue;
    logSip(4, format("%d: %s in_count:%d out_count:%d drivername: %s", int(i), info.name, int(info.input_count),
                     int(info.output_count), info.driver));
    const bool side = capture ? info.input_count > 0 : info.output_count > 0;
    if (side && !id.empty() && id == info.driver) {
      index = int(i);
      logSip(4, format("FindAudioDeviceIdx: found audio device with Id: %d", index));
      return true;
    }
  }
  logSip(4, "FindAudioDeviceIdx: failed to find device");
  return false;
}

bool SipManager::devicesDiffer(const LocalMediaInfo& next) const {
  return next.MicrophoneID != currentDevices_.MicrophoneID || next.SpeakerID != currentDevices_.SpeakerID ||
         next.MicrophoneSource != currentDevices_.MicrophoneSource ||
         next.SpeakerSource != currentDevices_.SpeakerSource;
}

bool SipManager::changeAudioDevices(const LocalMediaInfo& next) {
  logSip(4, format("Changing audio devices to %s id = %s mode = %d; %s id=%s mode = %d", next.Microphone.c_str(),
                   next.MicrophoneID.c_str(), next.MicrophoneSelection, next.Speaker.c_str(), next.SpeakerID.c_str(),
                   next.SpeakerSelection));
  firstAudioSelection_ = currentDevices_.MicrophoneID.empty() && currentDevices_.SpeakerID.empty();
  pjmedia_aud_dev_refresh();
  int capture = -4, playback = -4;
  FindAudioDeviceIdx(next.MicrophoneID, next.Microphone, next.MicrophoneSource, capture, true);
  FindAudioDeviceIdx(next.SpeakerID, next.Speaker, next.SpeakerSource, playback, false);
  if (!devicesDiffer(next) && capture == audioCaptureDeviceIndex_ && playback == audioPlaybackDeviceIndex_) return false;

  if (capture == -4) {
    logSip(4, "No microphone present");
    currentDevices_.Microphone.clear();
    currentDevices_.MicrophoneID.clear();
    currentDevices_.MicrophoneSource.clear();
  } else {
    logSip(4, "Microphone found and setting params");
    currentDevices_.Microphone = next.Microphone;
    currentDevices_.MicrophoneID = next.MicrophoneID;
    currentDevices_.MicrophoneSource = next.MicrophoneSource;
  }
  currentDevices_.MicrophoneSelection = next.MicrophoneSelection;
  audioCaptureDeviceIndex_ = capture;
  if (playback == -4) {
    logSip(4, "No speaker present");
    currentDevices_.Speaker.clear();
    currentDevices_.SpeakerID.clear();
    currentDevices_.SpeakerSource.clear();
  } else {
    logSip(4, "Speaker found and setting params");
    currentDevices_.Speaker = next.Speaker;
    currentDevices_.SpeakerID = next.SpeakerID;
    currentDevices_.SpeakerSource = next.SpeakerSource;
  }
  currentDevices_.SpeakerSelection = next.SpeakerSelection;
  audioPlaybackDeviceIndex_ = playback;

  pjsua_set_snd_dev_in_list(isDeviceInList(next.SpeakerID, false) ? 1 : 0,
                            isDeviceInList(next.MicrophoneID, true) ? 1 : 0);
  if (hasMeetingFeature("cache_audio_rtp_seq_ts") && capture == -4 && playback == -4 && pjsua_snd_is_active() &&
      callId() != -1)
    pjsua_call_aud_keep_rtp_continuity(callId(), 0);
  if (audioEngineType_ != 0) {
    if (pj_status_t st = pjsua_set_snd_dev(capture, playback); st != PJ_SUCCESS)
      logSip(1, format("Unable to open sound device (mic: %d; spk: %d): %d", capture, playback, int(st)));
  } else {
    LOG(LS_INFO) << "ChangeDevices for audio attempted when audio engine is disabled. Caching the selected audio "
                    "devices instead of opening them.";
  }
  return true;
}

void SipManager::ChangeDevices(const LocalMediaInfo& next) {
  const bool wasUnavailable = cameraUnavailable_;
  cameraUnavailable_ = false;
  const bool changed = changeAudioDevices(next);
  // The camera is taken as the page names it; the video steps own opening it.
  logSip(4, format("Changing video device to %s id= %s", next.Camera.c_str(), next.CameraID.c_str()));
  if (next.Camera.empty()) {
    logSip(4, "No Capture Device Found");
    cameraUnavailable_ = true;
  }
  currentDevices_.Camera = next.Camera;
  currentDevices_.CameraID = next.CameraID;
  (void)wasUnavailable;
  postResult(API_MSG_LOCAL_MEDIA_INFO, new talk_base::TypedMessageData<LocalMediaInfo>(currentDevices_));
  // A named microphone or speaker that no list holds leaves the page without a local stream.
  const bool audioFound = (next.MicrophoneID.empty() || audioCaptureDeviceIndex_ != -4) &&
                          (next.SpeakerID.empty() || audioPlaybackDeviceIndex_ != -4);
  if (audioFound) {
    createLocalStream(cameraUnavailable_ ? 2 : 0);
  } else {
    logSip(4, "Create local stream with 0 0");
    postResult(API_MSG_CREATE_LOCAL_STREAM, new talk_base::TypedMessageData<CreateLocalStreams>(CreateLocalStreams{0, 0}));
  }
  if (callId() != -1 && changed) post(MSG_SEND_DEVICE_INFO);
  logSip(4, "Changing audio devices complete");
}

void SipManager::createLocalStream(std::int32_t cameraState) {
  logSip(4, format("Create local stream with %d %d", 1, cameraState));
  postResult(API_MSG_CREATE_LOCAL_STREAM,
             new talk_base::TypedMessageData<CreateLocalStreams>(CreateLocalStreams{1, cameraState}));
}

void SipManager::startAudioDevices() {
  if (audioEngineType_ == 0) return;
  int capture = -1, playback = -2;
  if (!FindAudioDeviceIdx(currentDevices_.MicrophoneID, currentDevices_.Microphone, currentDevices_.MicrophoneSource,
                          capture, true))
    capture = -1;
  if (!FindAudioDeviceIdx(currentDevices_.SpeakerID, currentDevices_.Speaker, currentDevices_.SpeakerSource, playback,
                          false))
    playback = -2;
  const pj_status_t st = pjsua_set_snd_dev(capture, playback);
  if (st != PJ_SUCCESS || !pjsua_snd_is_active()) {
    LOG(LS_ERROR) << "SipManager: " << format("Unable to start devices (mic: %s; spk: %s)",
                                              currentDevices_.Microphone.c_str(), currentDevices_.Speaker.c_str())
                  << " " << pj::errorText(st);
  }
}

void SipManager::releaseSoundDevice() {
  if (pjsua_snd_is_active()) {
    if (callId() != -1) pjsua_call_aud_keep_rtp_continuity(callId(), 0);
    pjsua_set_null_snd_dev();
    LOG(LS_INFO) << "Stopped Audio Engine";
  } else {
    LOG(LS_WARNING) << "Audio Engine was already inactive";
  }
}

}  // namespace kst_loft
