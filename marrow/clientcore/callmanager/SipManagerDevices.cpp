// Device changes: the page's microphone and speaker become the stack's sound device, and
// the page learns the result.
#include <cstdio>

#include <pjsua.h>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/MediaDirectionWords.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/VideoDeviceLookup.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {

// Builds one log line in a fixed buffer: snprintf stops at 1023 characters plus the terminator, so
// longer text is cut and never overruns. The arguments pass through C varargs, which is why
// callers hand over c_str() and cast counts to int; a std::string object cannot go in.
std::string format(const char* fmt, auto... args) {
  char line[1024];
  std::snprintf(line, sizeof line, fmt, args...);
  return line;
}

}  // namespace

// Writes index only when a device matches, so each caller presets the value it wants on failure:
// changeAudioDevices presets -4 and reads the index back, startAudioDevices falls back to -1 and
// -2. The match goes by id and side alone; name and source serve only the log line.
bool SipManager::FindAudioDeviceIdx(const std::string& pageId, const std::string& name, const std::string& source,
                                    int& index, bool capture) {
  logSip(4, format("FindAudioDeviceIdx name: '%s', id: '%s', source: '%s', type: '%s'", name.c_str(), pageId.c_str(),
                   source.c_str(), capture ? "capture" : "playback"));
  std::string id = pageId;
  // The voice library lists its devices by its own identifiers.
  if (audioEngineType_ == kVoiceLibraryEngine) {
    std::string converted;
    // An id that cannot be converted ends the search here, because the unconverted id is not the
    // form this engine's device list uses. The index keeps the caller's preset.
    if (!guidToClsid(pageId, converted, capture)) {
      LOG(LS_INFO) << "Failed to get ostrel guid";
      return false;
    }
    LOG(LS_INFO) << "Converted id to ostrel guid: " << converted;
    id = converted;
  }
  const unsigned count = pjmedia_aud_dev_count();
  for (unsigned i = 0; i < count; ++i) {
    pjmedia_aud_dev_info info;
    // A device whose info cannot be read is skipped without shifting the others: index is the
    // position in PJMEDIA's own list, not a count of readable devices.
    if (pjmedia_aud_dev_get_info(int(i), &info) != PJ_SUCCESS) continue;
    logSip(4, format("%d: %s in_count:%d out_count:%d drivername: %s", int(i), info.name, int(info.input_count),
                     int(info.output_count), info.driver));
    const bool side = capture ? info.input_count > 0 : info.output_count > 0;
    // The id is compared with the driver field, not the device name. The empty check keeps a
    // missing id from matching a device whose driver text is empty, and the side check rejects,
    // for capture, an entry with in_count 0 even when its id fits. The first match wins.
    if (side && !id.empty() && id == info.driver) {
      index = int(i);
      logSip(4, format("FindAudioDeviceIdx: found audio device with Id: %d", index));
      return true;
    }
  }
  logSip(4, "FindAudioDeviceIdx: failed to find device");
  return false;
}

std::size_t SipManager::logDeviceList(const std::vector<DeviceEntry>& list) const {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const DeviceEntry& entry = list[i];
    logSip(4, format("%d: %s Id: %s source: %s BuiltIn: %d", int(i), entry.name.c_str(), entry.id.c_str(),
                     entry.source.c_str(), int(entry.value)));
  }
  return list.size();
}

// Looks at ids and sources only, so a new display name or selection mode alone is no difference. A
// device that was not found has its stored id cleared, so asking for that same id again still
// counts as a difference.
bool SipManager::devicesDiffer(const LocalMediaInfo& next) const {
  return next.MicrophoneID != currentDevices_.MicrophoneID || next.SpeakerID != currentDevices_.SpeakerID ||
         next.MicrophoneSource != currentDevices_.MicrophoneSource ||
         next.SpeakerSource != currentDevices_.SpeakerSource;
}

// Returns false only when the request and both resolved indices equal what is already in place.
// After that test the result is true even if the engine is off or the sound device fails to open,
// since the stored choice has been updated by then.
bool SipManager::changeAudioDevices(const LocalMediaInfo& next) {
  logSip(4, format("Changing audio devices to %s id = %s mode = %d; %s id=%s mode = %d", next.Microphone.c_str(),
                   next.MicrophoneID.c_str(), next.MicrophoneSelection, next.Speaker.c_str(), next.SpeakerID.c_str(),
                   next.SpeakerSelection));
  // Must be read before currentDevices_ is overwritten below; the re-INVITE at the end depends on
  // whether there was a choice before this one.
  firstAudioSelection_ = currentDevices_.MicrophoneID.empty() && currentDevices_.SpeakerID.empty();
  // Rescans the system's devices before the lookups, so that one plugged in since the last scan
  // can be found and the indices fit the present list.
  pjmedia_aud_dev_refresh();
  // -4 marks a device that was not found. A failed lookup leaves it untouched, and both the
  // branches below and ChangeDevices test for it.
  int capture = -4, playback = -4;
  FindAudioDeviceIdx(next.MicrophoneID, next.Microphone, next.MicrophoneSource, capture, true);
  FindAudioDeviceIdx(next.SpeakerID, next.Speaker, next.SpeakerSource, playback, false);
  // The indices count as well as the ids: a headset that moved from index 2 to 3 after a rescan
  // has the same id but must be opened again. This return comes before polling is stopped, so an
  // unchanged request leaves polling as it was.
  if (!devicesDiffer(next) && capture == audioCaptureDeviceIndex_ && playback == audioPlaybackDeviceIndex_) return false;
  if (audioEngineOn()) stopDevicePolling();

  // An absent device empties the stored fields, so the page, which is sent currentDevices_
  // afterwards, sees that no microphone is in use instead of the one it asked for.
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

  {
    // The speaker id has its own lock, held for this store only and released before the stack
    // calls below. It keeps the id asked for even when no such device was found, unlike
    // currentDevices_.
    std::lock_guard<std::mutex> lock(selectedLock_);
    selectedSpeakerId_ = next.SpeakerID;
  }
  pjsua_set_snd_dev_in_list(isDeviceInList(next.SpeakerID, false) ? 1 : 0,
                            isDeviceInList(next.MicrophoneID, true) ? 1 : 0);
  // Comes before pjsua_set_snd_dev, because the request concerns the sound device that is still
  // active and is about to be replaced.
  if (hasMeetingFeature("cache_audio_rtp_seq_ts") && capture == -4 && playback == -4 && pjsua_snd_is_active() &&
      callId() != -1)
    pjsua_call_aud_keep_rtp_continuity(callId(), 0);
  if (audioEngineOn()) {
    if (pj_status_t st = pjsua_set_snd_dev(capture, playback); st != PJ_SUCCESS)
      logSip(1, format("Unable to open sound device (mic: %d; spk: %d): %d", capture, playback, int(st)));
    startDevicePolling();
    // The call began without a choice: its audio line now offers what the page asked for.
    if (callActive_ && callId_ != -1 && firstAudioSelection_) {
      const std::string word = audioDirection();
      applyAudioDirection(word);
      const pjsua_call_media* media = pjsua_call_get_aud_media(callId_, 0);
      reinviteWithChanges(callId_, true, {SdpMediaChange{"audio", word, "", 0, media && media->call_id != PJSUA_INVALID_ID}},
                          kCodecTagUndefined);
    }
  } else {
    // The stored names, ids and sources are what startAudioDevices looks up later, so a choice
    // made with the engine off is not lost.
    LOG(LS_INFO) << "ChangeDevices for audio attempted when audio engine is disabled. Caching the selected audio "
                    "devices instead of opening them.";
  }
  return true;
}

// Audio goes first because changeVideoDevice can only raise the changed flag that the audio step
// returned. The result is posted once both steps have updated currentDevices_, and the local
// stream answer follows it.
void SipManager::ChangeDevices(const LocalMediaInfo& next) {
  // The old flag is saved before it is cleared, so changeVideoDevice can tell a returning camera
  // from a plain switch. It sets the flag again if there is still no camera.
  const bool wasUnavailable = cameraUnavailable_;
  cameraUnavailable_ = false;
  bool changed = changeAudioDevices(next);
  const bool capturerFailed = changeVideoDevice(next, wasUnavailable, changed);
  postResult(API_MSG_LOCAL_MEDIA_INFO, new talk_base::TypedMessageData<LocalMediaInfo>(currentDevices_));
  // A named microphone or speaker that no list holds leaves the page without a local stream.
  const bool audioFound = (next.MicrophoneID.empty() || audioCaptureDeviceIndex_ != -4) &&
                          (next.SpeakerID.empty() || audioPlaybackDeviceIndex_ != -4);
  if (audioFound) {
    // The second number is 1 when the capturer failed to start, 2 when no camera was chosen,
    // otherwise 0. The failure is tested first because it also sets cameraUnavailable_ and would
    // otherwise be reported as 2.
    createLocalStream(capturerFailed ? 1 : cameraUnavailable_ ? 2 : 0);
  } else {
    logSip(4, "Create local stream with 0 0");
    postResult(API_MSG_CREATE_LOCAL_STREAM, new talk_base::TypedMessageData<CreateLocalStreams>(CreateLocalStreams{0, 0}));
  }
  if (callId() != -1 && changed) post(MSG_SEND_DEVICE_INFO);
  logSip(4, "Changing audio devices complete");
}

// Returns true only when the capturer was started and did not come up; an empty camera name and a
// failed lookup both return false. The changed flag is raised but never lowered, so an audio
// change survives a camera that stayed the same.
bool SipManager::changeVideoDevice(const LocalMediaInfo& next, bool wasUnavailable, bool& changed) {
  logSip(4, format("Changing video device to %s id= %s", next.Camera.c_str(), next.CameraID.c_str()));
  const std::int32_t call = callId();
  if (next.Camera.empty()) {
    logSip(4, "No Capture Device Found");
    cameraUnavailable_ = true;
    if (call != -1) setCallVideoCapture(call, false);
    currentDevices_.Camera.clear();
    currentDevices_.CameraID.clear();
    changed = true;
    return false;
  }
  keepCameraForPresentation(next);
  // The same camera again touches no capture.
  if (next.CameraID != currentDevices_.CameraID || cameraDevice_ < 0) {
    changed = true;
    turnCapturerOff();
    int index = -1;
    if (!findVideoDeviceIdx(next.CameraID, next.Camera, index, VideoDeviceSide::Capture)) return false;
    currentDevices_.Camera = next.Camera;
    currentDevices_.CameraID = next.CameraID;
    cameraDevice_ = index;
    logSip(4, "Updating codec to match device");
    pjmedia_vid_dev_param camera;
    const bool known = pjmedia_vid_dev_default_param(index, &camera) == PJ_SUCCESS;
    const pjmedia_video_format_detail& size = camera.fmt.det.vid;
    if (known) {
      // The rate is rounded down for the log only: 30000/1001 prints as 29, while the stack
      // receives both numbers. A zero denominator prints 0 instead of dividing.
      const int fps = size.fps.denum > 0 ? size.fps.num / size.fps.denum : 0;
      logSip(4, format("Updated codec to %dx%d@%d", int(size.size.w), int(size.size.h), fps));
      if (call != -1) pjsua_call_vid_find_and_apply(call, 1, size.size.w, size.size.h, size.fps.num, size.fps.denum);
    } else {
      logSip(3, "unable to get capture device info, video might not be flowing!!!");
    }
    if (call != -1) {
      if (known) pjsua_call_vid_apply_size(call, 1, size.size.w, size.size.h, 0);
      // Losing the camera stops transmission but leaves the direction word alone, so the word can
      // still say send when a camera returns. Transmission is then started and the line offered
      // again. If the camera was merely swapped, the running stream changes its capture device
      // without a new offer.
      if (wasUnavailable && sends(videoDirection())) {
        setCallVideoCapture(call, true);
        reofferVideoDirection("sendrecv");
      } else if (sends(videoDirection())) {
        pjsua_call_vid_strm_op_param op;
        pjsua_call_vid_strm_op_param_default(&op);
        op.med_idx = 1;
        op.cap_dev = index;
        if (pjsua_call_set_vid_strm(call, PJSUA_CALL_VID_STRM_CHANGE_CAP_DEV, &op) != PJ_SUCCESS)
          setCallVideoCapture(call, false);
      }
    }
  }
  if (!hasMeetingFeature("capturer_control_under_stream") && localWindow_) {
    turnCapturerOn();
    // The negative index left here is what lets a repeated request for the same camera pass the id
    // test above.
    if (!capturerOn()) {
      cameraUnavailable_ = true;
      cameraDevice_ = -3;
      return true;
    }
  }
  return false;
}

// Media index 1 is the camera's video line. The call id is not checked here, so callers must rule
// out -1 first.
void SipManager::setCallVideoCapture(std::int32_t call, bool on) {
  pjsua_call_vid_strm_op_param op;
  pjsua_call_vid_strm_op_param_default(&op);
  op.med_idx = 1;
  pjsua_call_set_vid_strm(call, on ? PJSUA_CALL_VID_STRM_START_TRANSMIT : PJSUA_CALL_VID_STRM_STOP_TRANSMIT, &op);
}

void SipManager::createLocalStream(std::int32_t cameraState) {
  logSip(4, format("Create local stream with %d %d", 1, cameraState));
  postResult(API_MSG_CREATE_LOCAL_STREAM,
             new talk_base::TypedMessageData<CreateLocalStreams>(CreateLocalStreams{1, cameraState}));
}

// Opens the devices remembered in currentDevices_. Polling stops before the switch and resumes
// only if the device really opened.
void SipManager::startAudioDevices() {
  if (!audioEngineOn()) return;
  stopDevicePolling();
  // -1 and -2 are PJMEDIA's default capture and playback devices. A remembered device that is gone
  // therefore falls back to the system default, where changeAudioDevices would pass -4.
  int capture = -1, playback = -2;
  if (!FindAudioDeviceIdx(currentDevices_.MicrophoneID, currentDevices_.Microphone, currentDevices_.MicrophoneSource,
                          capture, true))
    capture = -1;
  if (!FindAudioDeviceIdx(currentDevices_.SpeakerID, currentDevices_.Speaker, currentDevices_.SpeakerSource, playback,
                          false))
    playback = -2;
  const pj_status_t st = pjsua_set_snd_dev(capture, playback);
  // A success status is not enough on its own: the sound device must also report itself active
  // before polling resumes.
  if (st != PJ_SUCCESS || !pjsua_snd_is_active()) {
    logSip(1, format("Unable to start devices (mic: %s; spk: %s)", currentDevices_.Microphone.c_str(),
                     currentDevices_.Speaker.c_str()) +
                  " " + pj::errorText(st));
  } else {
    startDevicePolling();
  }
}

// Swaps the sound device for PJSUA's null device, which keeps the conference bridge clocked
// without using hardware. During a call, the RTP continuity request has to precede the swap.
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
