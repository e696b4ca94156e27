// The page's media directions: kept as SDP direction words and, on a confirmed call, offered
// again in a re-INVITE whose offer carries the new words.
#include <pjsua.h>

#include "marrow/clientcore/callmanager/MediaDirectionWords.h"
#include "marrow/clientcore/callmanager/SipManager.h"

namespace kst_loft {

void SipManager::callMediaDirection(const MediaStreamsDirection& asked) {
  const std::string audio = directionWord(asked.audioSend, asked.audioReceive);
  const std::string video = directionWord(asked.videoSend, asked.videoReceive);
  // No content stream is sent yet, so content is received or off.
  const std::string content = asked.content ? "inactive" : "recvonly";
  PJ_LOG(3, ("SipManager", "callMediaDirection() audioDir = %s videoDir = %s contentDir = %s appVideoDir = %s",
             audio.c_str(), video.c_str(), content.c_str(), video.c_str()));
  applyMediaDirections(audio, video, content);
}

void SipManager::applyMediaDirections(const std::string& audio, const std::string& video, const std::string& content) {
  // Only a media line the call carries can take a new word: the others need no re-INVITE.
  std::size_t lines = 0;
  const pjmedia_sdp_session* local = nullptr;
  if (const pjmedia_sdp_neg* neg = callId_ == -1 ? nullptr : pjsua_call_get_sdp_neg(callId_);
      neg && pjmedia_sdp_neg_get_active_local(*neg, &local) == PJ_SUCCESS && local) {
    lines = local->media.size();
  }
  // One entry per media whose word changed, in the order audio, video, content.
  std::vector<SdpMediaChange> changes;
  if (lines > 0 && audio != audioDirection)
    changes.push_back({"audio", audio, "", 0, callId_ != -1 && pjsua_call_get_aud_media(callId_, 0) != nullptr});
  if (lines > 1 && video != videoDirection)
    changes.push_back({"video", video, "", 1, callId_ != -1 && pjsua_call_has_vid_stream(callId_, 1) == 1});
  if (lines > 2 && content != contentDirection)
    changes.push_back({"content", content, "", 2, callId_ != -1 && pjsua_call_has_vid_stream(callId_, 2) == 1});
  audioDirection = audio;
  videoDirection = video;
  contentDirection = content;
  if (!callActive_ || changes.empty()) return;
  reinviteWithChanges(callId_, true, std::move(changes), kCodecTagUndefined);
}

}  // namespace kst_loft
