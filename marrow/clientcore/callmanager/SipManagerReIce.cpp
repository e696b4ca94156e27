// Re-ICE: a network change or a media stall tears the call's transports down and re-offers
// the call with fresh candidates; the RTP time-outs tell the page which media stopped.
#include <pjsua.h>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/StackCallSetting.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {

constexpr const char* kReIceLimitReason = "Re-Ice Retry Limit Exceeded";

// The port is looked at before the attributes: SDP marks a refused or disabled line with port 0,
// whatever direction it still names. With no direction attribute the answer is sendrecv, the SDP
// default.
std::string directionWord(const pjmedia_sdp_media& media) {
  if (media.desc.port == 0) return "inactive";
  for (const pjmedia_sdp_attr& a : media.attr) {
    if (a.name == "sendrecv" || a.name == "sendonly" || a.name == "recvonly" || a.name == "inactive") return a.name;
  }
  return "sendrecv";
}

// Runs fn on the calls the stack has info for, in rising id order, until fn returns false.
template <class Fn>
void forEachCall(Fn fn) {
  for (pjsua_call_id id = 0; id < PJSUA_MAX_CALLS; ++id) {
    pjsua_call_info info;
    if (pjsua_call_get_info(id, &info) != PJ_SUCCESS) continue;
    if (!fn(id)) return;
  }
}

}  // namespace

void SipManager::postNetworkEvent(std::uint32_t delayMs) {
  LOG(LS_INFO) << "kst_loft::SipManager::postNetworkEvent";
  talk_base::Thread* t = sipThread();
  if (!t) return;
  // A waiting MSG_REICE is dropped first, so a burst of triggers ends in one re-ICE, delayMs after
  // the last of them.
  t->Clear(this, MSG_REICE);
  t->PostDelayed(static_cast<int>(delayMs), this, MSG_REICE, new talk_base::TypedMessageData<networkEvent>(networkEvent{}));
}

// The count rises in renegotiateMedia, once per re-INVITE made, so two calls use up two attempts a
// round. At the limit each call gets a posted hang-up, and false keeps onReIce from touching the
// transports.
bool SipManager::checkReIceLimit() {
  if (reIceAttempts_ < kReIceLimit) return true;
  forEachCall([this](pjsua_call_id id) {
    logSip(4, kReIceLimitReason);
    postHangUp(id, kStatusReIceLimit, kReIceLimitReason);
    return true;
  });
  return false;
}

void SipManager::onReIce(const networkEvent& event) {
  postGetVolumeStats();
  if (!initialized_ || !checkReIceLimit()) return;
  if (networkDown_) {
    logSip(3, "ReIce Triggered but network interface down, wait for interface to comeup");
    // Only remembered while the interface is down: the transports stay and no attempt is counted.
    reIcePending_ = true;
    return;
  }
  setCallTimers(false);
  destroyExistingTransports(event.cleanPending != 0);
  if (event.renegotiate) renegotiateMedia();
}

void SipManager::destroyExistingTransports(bool cleanPending) {
  logSip(4, "Entered destroy_existing_transport");
  // The call's connection may be dead after a network change: what waits on it ends now (487),
  // and the call's next request opens a fresh one.
  pjsip_dialog* dialog = nullptr;
  if (callStarted_ && pjsua_call_acquire_dialog(callId_, "destroyExistingTransports", &dialog) == PJ_SUCCESS) {
    pjsua_call_end_sip_transport(callId_, 487);
    pjsua_call_release_dialog(dialog);
  }
  // The stack's clean-up shuts the transports still in use down and destroys the others.
  if (cleanPending) {
    logSip(4, "cleaning pending transports");
    pjsua_cleanup_transports();
  }
}

void SipManager::renegotiateMedia() {
  // The address family may have changed with the network: the account and listeners follow.
  const bool ipv6 = decideIpv6();
  // Only a change of family rebuilds them, and it has to come before the re-INVITEs below, so that
  // these go out with the new account and listeners.
  if (ipv6 != (pjsua_get_state_value() != 0)) {
    pjsua_set_state_value(ipv6 ? 1 : 0);
    initializeAccount(displayName_);
    refreshTransports();
  }
  const pjsua_call_setting setting = toStackCallSetting(callSetting_);
  forEachCall([&](pjsua_call_id id) {
    PJ_LOG(4, ("SipManager", "Re-negotiating media for call_id %d", id));
    const pj_status_t status = pjsua_call_reinvite3(id, &setting, nullptr);
    if (status != PJ_SUCCESS) {
      postHangUp(id, status, "Re-ice failed");
      return false;
    }
    ++reIceAttempts_;
    postResult(API_MSG_MARROW_EVENT, new talk_base::TypedMessageData<marrow_event_t>(kEventReIceTriggered));
    return true;
  });
}

int SipManager::remoteVideoWindowId(std::int32_t callId, int mediaIndex) {
  if (callId < 0 || callId >= PJSUA_MAX_CALLS || mediaIndex < 0) return -1;
  // A stream that exists but is not decoding gives -1 too.
  if (!pjsua_call_has_vid_stream(callId, mediaIndex) ||
      !pjsua_call_vid_stream_is_running(callId, mediaIndex, PJMEDIA_DIR_DECODING))
    return -1;
  return pjsua_call_get_media_vid_win(callId, mediaIndex);
}

// A bit mask: 1 for sending, 2 for receiving, 3 for both, 0 for neither. Without a call it is 3;
// in a call with no active local description, or for an index past its last line, it is 0, which
// isMediaIdle reads as idle.
int SipManager::getMediaDirection(int mediaIndex) const {
  if (callId_ == -1) return 3;
  const pjmedia_sdp_neg* neg = pjsua_call_get_sdp_neg(callId_);
  const pjmedia_sdp_session* local = nullptr;
  if (!neg || pjmedia_sdp_neg_get_active_local(*neg, &local) != PJ_SUCCESS || !local) return 0;
  if (mediaIndex < 0 || static_cast<std::size_t>(mediaIndex) >= local->media.size()) return 0;
  const std::string word = directionWord(local->media[mediaIndex]);
  if (word == "sendrecv") return 3;
  if (word == "sendonly") return 1;
  if (word == "recvonly") return 2;
  return 0;
}

// Silence on an idle medium is no stall. Medium 2 is also idle, whatever its SDP direction, while
// both remoteContentActive_ and presentationEnabled_ are off.
bool SipManager::isMediaIdle(int mediaIndex) const {
  if (callId_ != -1 && getMediaDirection(mediaIndex) == 0) return true;
  return mediaIndex == 2 && !remoteContentActive_ && !presentationEnabled_;
}

// Posts on the change only: a medium already marked flowing says nothing, and while the network is
// down the mark stays as it was.
void SipManager::markRtpRecovered(int mediaIndex) {
  if (rtpFlowing_[mediaIndex] || networkDown_) return;
  rtpFlowing_[mediaIndex] = true;
  postResult(API_MSG_RTP_MEDIA_STATE, new talk_base::TypedMessageData<std::pair<int, bool>>({mediaIndex, true}));
}

void SipManager::onRtpTimeout(int status, int mediaIndex) {
  if (mediaIndex < 0 || mediaIndex >= kMediaCount) return;
  switch (status) {
    case PJ_SUCCESS:
    case kRtcpCompTimeout:
    case kRtcpCompRecovered:
      return;
    case kRtpCompTimeout:
      if (isMediaIdle(mediaIndex)) return;
      PJ_LOG(3, ("SipManager", "RTP timeout, for media idx = %d", mediaIndex));
      // Repeated time-outs of one stall are told once; markRtpRecovered arms the report again.
      if (rtpFlowing_[mediaIndex]) {
        rtpFlowing_[mediaIndex] = false;
        postResult(API_MSG_RTP_MEDIA_STATE, new talk_base::TypedMessageData<std::pair<int, bool>>({mediaIndex, false}));
      }
      return;
    case kRtpCompRecovered:
    // Both count as recovery, but kReIceStream, the status rtpTimeoutCheck passes in, goes on to
    // new paths unless the medium is idle.
    case kReIceStream:
      PJ_LOG(3, ("SipManager", "RTP media recovered, for media idx = %d", mediaIndex));
      markRtpRecovered(mediaIndex);
      if (status == kReIceStream && !isMediaIdle(mediaIndex)) reIceSteps(mediaIndex);
      return;
    default:
      // An error of a stream-oriented media path asks for new paths too.
      if (mediaPaths_[mediaIndex].pathKind > kPathUdp) reIceSteps(mediaIndex);
      return;
  }
}

// The medium is marked flowing again, so a stall that outlasts the re-ICE is reported anew. Its
// stream and those of idle media are posted to stop first, the re-ICE itself only after
// kReIceDelayMs.
void SipManager::reIceSteps(int mediaIndex) {
  PJ_LOG(3, ("SipManager", "ReIce media idx: %d", mediaIndex));
  markRtpRecovered(mediaIndex);
  post(MSG_STOP_MEDIA_STREAM, std::int32_t{mediaIndex});
  for (int i = 0; i < kMediaCount; ++i) {
    if (isMediaIdle(i)) post(MSG_STOP_MEDIA_STREAM, std::int32_t{i});
  }
  postNetworkEvent(kReIceDelayMs);
}

// Treats all media as stalled. Each one that is not idle ends in postNetworkEvent, whose Clear
// leaves a single MSG_REICE however many there were.
void SipManager::rtpTimeoutCheck() {
  if (callId_ == -1) return;
  for (int i = 0; i < kMediaCount; ++i) onRtpTimeout(kReIceStream, i);
}

void SipManager::notifySpeakerNotWorking() { postResult(API_MSG_SPEAKER_NOT_WORKING); }

void SipManager::notifyMicNotWorking() { postResult(API_MSG_MIC_NOT_WORKING); }

void SipManager::stopMediaStream(std::int32_t mediaIndex) {
  if (callId_ == -1 || mediaIndex < 0 || mediaIndex >= kMediaCount) return;
  PJ_LOG(4, ("SipManager", "Stopping media stream idx %d", mediaIndex));
  if (mediaIndex == 0 || !pjsua_call_has_vid_stream(callId_, mediaIndex)) return;
  pjsua_call_vid_strm_op_param param;
  pjsua_call_vid_strm_op_param_default(&param);
  param.med_idx = mediaIndex;
  pjsua_call_set_vid_strm(callId_, PJSUA_CALL_VID_STRM_STOP_TRANSMIT, &param);
  pjsua_call_set_vid_strm(callId_, PJSUA_CALL_VID_STRM_STOP_RX, &param);
}

}  // namespace kst_loft
