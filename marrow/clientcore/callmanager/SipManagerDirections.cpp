// The page's media directions: kept as SDP direction words and, on a confirmed call, switched
// on the running streams and offered again in a re-INVITE of the changed lines.
#include <pjsua.h>

#include "marrow/clientcore/callmanager/MediaDirectionWords.h"
#include "marrow/clientcore/callmanager/SipManager.h"

namespace kst_loft {
namespace {

constexpr const char* kSender = "SipManager";

}  // namespace

// Only stores the word under the lock; no stream is switched and nothing is offered. Callers that
// need the change to take effect do that themselves, as setSpeakerMute does with its re-INVITE.
void SipManager::setAudioDirection(const std::string& word) {
  std::lock_guard<std::mutex> lock(directionsLock_);
  directions_.audio = word;
}

void SipManager::setVideoDirection(const std::string& word) {
  std::lock_guard<std::mutex> lock(directionsLock_);
  directions_.video = word;
}

bool SipManager::isAudioNotSending() const { return !sends(audioDirection()); }
bool SipManager::isVideoNotSending() const { return !sends(videoDirection()); }
bool SipManager::isAppVideoNotSending() const { return !sends(appVideoDirection()); }
// Content counts as sending while a presentation is enabled, even if the stored word does not say
// so yet.
bool SipManager::isContentSending() const { return sends(contentDirection()) || presentationEnabled_; }

void SipManager::getLocalDirections(bool& audioSend, bool& audioReceive, bool& videoSend, bool& videoReceive,
                                    bool& contentOff) const {
  // One snapshot feeds all the flags, so they describe the same moment even if a word is replaced
  // meanwhile.
  const DirectionWords words = directions();
  audioSend = sends(words.audio);
  audioReceive = receives(words.audio);
  videoSend = sends(words.video);
  videoReceive = receives(words.video);
  // Only the exact word counts as off: "recvonly" content leaves this false.
  contentOff = words.content == "inactive";
}

// Turns the page's flags into direction words and hands them to applyMediaDirections, which
// compares, switches and stores them. Only the appVideo word is stored here. It keeps what the
// page asked for: with video wanted both ways and no camera, video loses its send half while
// appVideo retains it.
void SipManager::callMediaDirection(const MediaStreamsDirection& asked) {
  const std::string audio = directionWord(asked.audioSend, asked.audioReceive);
  // A camera that is not there cannot send, whatever the page asked.
  const std::string video = directionWord(asked.videoSend && !cameraUnavailable_, asked.videoReceive);
  const std::string appVideo = directionWord(asked.videoSend, asked.videoReceive);
  {
    std::lock_guard<std::mutex> lock(directionsLock_);
    directions_.appVideo = appVideo;
  }
  // A true content flag turns the line off. Otherwise an enabled presentation decides whether the
  // line sends as well as receives.
  const std::string content = asked.content ? "inactive" : presentationEnabled_ ? "sendrecv" : "recvonly";
  PJ_LOG(3, (kSender, "callMediaDirection() audioDir = %s videoDir = %s contentDir = %s appVideoDir = %s",
             audio.c_str(), video.c_str(), content.c_str(), appVideo.c_str()));
  applyMediaDirections(audio, video, content);
}

// Audio and content are rebuilt from what is sending now, and only video follows the flags.
// videoOff wins if both flags are set, and videoOn without a camera ends as "recvonly". A stored
// audio word of "inactive" becomes "recvonly" here, which applyMediaDirections turns back into
// "inactive" while the engine is off.
void SipManager::applyMediaDirectionsFromFlags(bool videoOff, bool videoOn) {
  const std::string audio = isAudioNotSending() ? "recvonly" : "sendrecv";
  std::string video;
  if (videoOff) {
    video = "inactive";
  } else if (videoOn && !cameraUnavailable_) {
    video = "sendrecv";
  } else {
    video = isVideoNotSending() || cameraUnavailable_ ? "recvonly" : "sendrecv";
  }
  const std::string content = isContentSending() ? "sendrecv" : "recvonly";
  applyMediaDirections(audio, video, content);
}

// Works from a snapshot of the old words: on an active call it switches the local streams whose
// word differs, then offers the changed lines in a single re-INVITE, and stores the new words
// last. Without an active call the words are only stored.
void SipManager::applyMediaDirections(const std::string& asked, const std::string& video, const std::string& content) {
  const DirectionWords current = directions();
  std::string audio = asked;
  // With the engine off only "inactive" may pass: it is the switch's own word, which a
  // negotiation that ended meanwhile may have replaced by the one the far end answered.
  if (!audioEngineEnabled_ && audio != current.audio && audio != "inactive") {
    PJ_LOG(2, (kSender, "Ignoring invalid audio direction change from %s to %s, when audioDirectionChange is not allowed!",
               current.audio.c_str(), audio.c_str()));
    audio = current.audio;
  }
  if (callActive_) {
    bool changed = false;
    if (video != current.video) {
      applyStreamDirection(1, video);
      changed = true;
    }
    if (audio != current.audio) {
      applyAudioDirection(audio);
      changed = true;
    }
    if (content != current.content) {
      applyStreamDirection(2, content);
      changed = true;
    }
    if (changed && callId_ != -1) {
      // Only a line the call carries can take a new word.
      std::size_t lines = 0;
      const pjmedia_sdp_session* local = nullptr;
      if (const pjmedia_sdp_neg* neg = pjsua_call_get_sdp_neg(callId_);
          neg && pjmedia_sdp_neg_get_active_local(*neg, &local) == PJ_SUCCESS && local) {
        lines = local->media.size();
      }
      std::vector<SdpMediaChange> changes;
      if (lines > 0 && audio != current.audio) {
        const pjsua_call_media* media = pjsua_call_get_aud_media(callId_, 0);
        changes.push_back({"audio", audio, "", 0, media && media->call_id != PJSUA_INVALID_ID});
      }
      if (lines > 1 && video != current.video)
        changes.push_back({"video", video, "", 1, pjsua_call_has_vid_stream(callId_, 1) == 1});
      if (lines > 2 && content != current.content)
        changes.push_back({"content", content, "", 2, pjsua_call_has_vid_stream(callId_, 2) == 1});
      if (!changes.empty()) reinviteWithChanges(callId_, true, std::move(changes), kCodecTagUndefined);
    }
  }
  // The lock covers just this store, so it is not held during the stack calls and the re-INVITE
  // above.
  std::lock_guard<std::mutex> lock(directionsLock_);
  directions_.audio = audio;
  directions_.video = video;
  directions_.content = content;
}

// Does nothing unless the call has a video stream at this index. Sending and receiving are
// switched separately, so "recvonly" stops the one and starts the other.
void SipManager::applyStreamDirection(int mediaIndex, const std::string& word) {
  if (callId_ == -1 || pjsua_call_has_vid_stream(callId_, mediaIndex) != 1) return;
  setCaptureRunning(sends(word), mediaIndex);
  setReceiveRunning(receives(word), mediaIndex);
}

// Having no active call counts as success, because there is nothing to switch; false means the
// stack refused the operation.
bool SipManager::setCaptureRunning(bool on, int mediaIndex) {
  if (callId_ == -1 || !callActive_) return true;
  pjsua_call_vid_strm_op_param op;
  pjsua_call_vid_strm_op_param_default(&op);
  op.med_idx = mediaIndex;
  // Replaces the default capture device that the parameter initialiser fills in, so that a start
  // uses the chosen camera.
  op.cap_dev = cameraDevice_;
  return pjsua_call_set_vid_strm(callId_, on ? PJSUA_CALL_VID_STRM_START_TRANSMIT : PJSUA_CALL_VID_STRM_STOP_TRANSMIT,
                                 &op) == PJ_SUCCESS;
}

bool SipManager::setReceiveRunning(bool on, int mediaIndex) {
  if (callId_ == -1) return true;
  pjsua_call_vid_strm_op_param op;
  pjsua_call_vid_strm_op_param_default(&op);
  op.med_idx = mediaIndex;
  return pjsua_call_set_vid_strm(callId_, on ? PJSUA_CALL_VID_STRM_START_RX : PJSUA_CALL_VID_STRM_STOP_RX, &op) ==
         PJ_SUCCESS;
}

// Audio is switched at the sound device, not on the call's stream: one setting for sending, the
// speaker mute for receiving. Passing false for fromPage keeps setSpeakerMute from sending an
// offer of its own while the caller is handling the direction change.
void SipManager::applyAudioDirection(const std::string& word) {
  // Non-zero: the sound device sends.
  const std::uint8_t send = sends(word) ? 1 : 0;
  // The last argument tells PJSUA not to keep the setting for later devices, so it acts on the
  // current one only.
  pjsua_snd_set_setting(PJMEDIA_AUD_DEV_CAP_MUTE_AUDIO, &send, false);
  setSpeakerMute(!receives(word), false);
}

void SipManager::setSpeakerMute(bool mute, bool fromPage) {
  const std::map<std::string, std::int32_t> setting{{"spk_mute", mute ? 1 : 0}};
  pjsua_snd_set_setting(PJMEDIA_AUD_DEV_CAP_CONFIG_MAP, &setting, false);
  // The device setting above is made in every case, but a new offer needs all four conditions: the
  // stored word is "inactive", the request is an unmute, it came from the page, and the engine is
  // enabled. Unmuting a line already at "recvonly" therefore stays local.
  if (audioDirection() != "inactive" || mute || !fromPage || !audioEngineEnabled_) return;
  // The page wants to hear the far end again: its audio must come back to us.
  setAudioDirection("recvonly");
  reinviteWithChanges(callId_, true, {SdpMediaChange{"audio", "recvonly", "", 0, false}}, kCodecTagUndefined);
}

}  // namespace kst_loft
