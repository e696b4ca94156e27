// Re-INVITE with changes: the call's active local description, changed by the job's entries,
// offered again; a job that cannot go out waits in the invite queue for message 21.
#include <pjsua.h>

#include "marrow/clientcore/callmanager/MediaDirectionWords.h"
#include "marrow/clientcore/callmanager/ReinviteOffer.h"
#include "marrow/clientcore/callmanager/SipManager.h"

namespace kst_loft {
namespace {

constexpr const char* kSender = "SipManager";

// The offer of the job: a copy of the active local description with the changes applied.
pj_status_t reofferSdp(pjsua_call_id call, const InviteJob& job, pjmedia_sdp_session& offer) {
  pjsip_dialog* dialog = nullptr;
  if (pj_status_t st = pjsua_call_acquire_dialog(call, "call_reoffer_sdp()", &dialog); st != PJ_SUCCESS) return st;
  const pjmedia_sdp_neg* neg = pjsua_call_get_sdp_neg(call);
  const pjmedia_sdp_session* local = nullptr;
  pj_status_t st = neg ? pjmedia_sdp_neg_get_active_local(*neg, &local) : PJ_EINVALIDOP;
  if (st == PJ_SUCCESS && !local) st = PJ_EINVALIDOP;
  if (st != PJ_SUCCESS) {
    PJ_LOG(3, (kSender, "Unable to retrive active local SDP: %s", pj::errorText(st).c_str()));
  } else {
    // Copied while the dialog is held, since local points into the negotiator. The changes touch
    // only the copy, so the active description stays as agreed if the offer never goes out.
    offer = pjmedia_sdp_session_clone(*local);
    applyChangesToOffer(offer, job.changes);
  }
  pjsua_call_release_dialog(dialog);
  return st;
}

pj_status_t sendReinvite(pjsua_call_id call, const pjmedia_sdp_session& offer) {
  pjsip_dialog* dialog = nullptr;
  if (pj_status_t st = pjsua_call_acquire_dialog(call, "sendReinvite()", &dialog); st != PJ_SUCCESS) return st;
  const pj_status_t st = pjsua_call_reoffer_sdp(call, offer);
  pjsua_call_release_dialog(dialog);
  // Busy: another offer of the call is still open, so no re-INVITE could be made.
  if (st == PJ_EBUSY)
    PJ_LOG(3, (kSender, "Unable to create re-INVITE: %s", pj::errorText(st).c_str()));
  else if (st != PJ_SUCCESS && st != PJSIP_ESESSIONSTATE)
    PJ_LOG(3, (kSender, "Unable to send re-INVITE: %s", pj::errorText(st).c_str()));
  // PJSIP_ESESSIONSTATE goes unlogged but is still a failure to the caller, which may queue the
  // job.
  return st;
}

}  // namespace

// True means nothing is left to do: the offer went out, or the call is no longer active and the
// job lapses with it. False means the offer did not go out; with queueOnFailure the job now waits
// in inviteQueue_.
bool SipManager::reinviteWithChanges(std::int32_t call, bool queueOnFailure, std::vector<SdpMediaChange> changes,
                                     std::uint32_t codecTag) {
  if (call < 0 || !pjsua_call_is_active(call)) return true;
  InviteJob job{call, std::move(changes), codecTag};
  if (queueOnFailure) clearSupersededJobs(inviteQueue_, job);
  pjmedia_sdp_session offer;
  pj_status_t st = reofferSdp(call, job, offer);
  // kCodecTagUndefined leaves the codecs as the active description has them; a tag other than VP8
  // or H264 is applied with an empty codec list.
  if (st == PJ_SUCCESS && codecTag != kCodecTagUndefined) {
    const bool known = codecTag == kCodecTagVp8 || codecTag == kCodecTagH264;
    applyCodecTag(offer, codecTag, known ? enabledVideoCodecs(codecTag) : std::vector<OfferedCodec>{});
  }
  if (st == PJ_SUCCESS) st = sendReinvite(call, offer);
  if (st == PJ_SUCCESS) return true;
  if (queueOnFailure) {
    PJ_LOG(4, (kSender, "Pushing failed invite into queue."));
    // The job is moved only here, at its last use, because reofferSdp above still reads its
    // changes.
    inviteQueue_.push_back(std::move(job));
  }
  return false;
}

// One job a run, the oldest first. If it fails again it keeps its place at the front, so later
// jobs do not overtake it here.
void SipManager::retryInviteQueue() {
  if (inviteQueue_.empty()) return;
  const InviteJob& oldest = inviteQueue_.front();
  // queueOnFailure is false because the job is still in the queue: true would push a second copy
  // and clear superseded jobs while oldest refers into the queue. The changes are passed as a
  // copy, so a failed try leaves the entry whole.
  if (reinviteWithChanges(oldest.callId, false, oldest.changes, oldest.codecTag)) inviteQueue_.pop_front();
}

void SipManager::reofferVideoDirection(const std::string& direction) {
  reinviteWithChanges(callId_, true, {SdpMediaChange{"video", direction, "", 1, true}}, kCodecTagUndefined);
}

void SipManager::applyRemoteNegoVideoBandwitdh() {
  if (callId_ == -1) return;
  pjsip_dialog* dialog = nullptr;
  if (pjsua_call_acquire_dialog(callId_, "applyRemoteNegoVideoBandwitdh()", &dialog) != PJ_SUCCESS) return;
  const pjmedia_sdp_neg* neg = pjsua_call_get_sdp_neg(callId_);
  const pjmedia_sdp_session* remote = nullptr;
  const pj_status_t st = neg ? pjmedia_sdp_neg_get_active_remote(*neg, &remote) : PJ_EINVALIDOP;
  std::uint32_t offered = 0;
  if (st != PJ_SUCCESS || !remote) {
    PJ_LOG(3, (kSender, "Unable to retrieve remote SDP: %s", pj::errorText(st).c_str()));
  } else if (remote->media.size() > 1 && !remote->media[1].bandw.empty()) {
    offered = remote->media[1].bandw.front().value;
  }
  // The rate was copied out by now; remote points into the negotiator and is not used after the
  // release.
  pjsua_call_release_dialog(dialog);
  // A far end that names no bandwidth leaves the rate as it is.
  if (offered == 0) return;
  // A maxSendRate_ of 0 sets no cap: an offer of 1500 then gives 1500, but with maxSendRate_ at
  // 1000 it gives 1000.
  const std::uint32_t rate = maxSendRate_ == 0 ? offered : std::min(offered, maxSendRate_);
  logSip(4, "Remote video bandwidth " + std::to_string(offered) + ", max send rate " + std::to_string(rate));
  setBandwidthMaxRate(rate);
}

}  // namespace kst_loft
