// The absolute send time of the call's RTP: the layer in each media transport's chain and
// whether the far end's answer reads it.
#include <pj/errno.h>
#include <pjmedia/transport_send_time.h>
#include <pjsua.h>

#include <memory>

#include "bwmgr/src/clock.h"
#include "marrow/clientcore/callmanager/SipManager.h"

namespace kst_loft {
namespace {
// Puts a send-time layer on a media transport when either bandwidth manager feature is on, and
// finds out whether the far end's SDP maps the extension to id 1. addSendTimeLayer returns the
// transport to go on with: the new layer, or the unchanged tp when the features are off or
// creation fails. remoteHasAbsSendTime fetches the negotiated remote SDP and leaves the parsing to
// hasAbsSendTimeExtmap.
constexpr const char* kAbsSendTimePath = "/experiments/rtp-hdrext/abs-send-time";
}

pjmedia_transport* SipManager::addSendTimeLayer(pjmedia_endpt* endpt, pjmedia_transport* tp) {
  if (!hasMeetingFeature("vi_bwmgr2") && !hasMeetingFeature("vo_bwmgr2")) return tp;
  pjmedia_ntp_clock_fn clock;
  if (hasMeetingFeature("monotonic_clock")) {
    auto counter = std::make_shared<bwmgr::QPCClock>();
    // The lambda shares ownership of the counter, which therefore lives as long as any copy of the
    // clock function.
    clock = [counter] { return counter->nowNtp(); };
  }
  pjmedia_transport* layer = nullptr;
  if (pjmedia_transport_send_time_create(endpt, tp, std::move(clock), &layer) != PJ_SUCCESS) {
    logSip(1, "Error creating the send-time transport");
    return tp;
  }
  return layer;
}

bool SipManager::remoteHasAbsSendTime(pjsua_call_id callId) const {
  const pjmedia_sdp_neg* neg = pjsua_call_get_sdp_neg(callId);
  const pjmedia_sdp_session* remote = nullptr;
  const pj_status_t st = neg ? pjmedia_sdp_neg_get_active_remote(*neg, &remote) : PJ_EINVALIDOP;
  if (st != PJ_SUCCESS || !remote) {
    PJ_LOG(4, ("SipManager", "Unable to retrieve remote SDP: %s", pj::errorText(st).c_str()));
    return false;
  }
  return hasAbsSendTimeExtmap(*remote);
}

bool SipManager::hasAbsSendTimeExtmap(const pjmedia_sdp_session& sdp) {
  for (const pjmedia_sdp_attr& a : sdp.attr) {
    if (a.name != "extmap") continue;
    // "1 <uri>" or "1/<direction> <uri>".
    const std::string& v = a.value;
    const std::size_t idEnd = v.find_first_of(" /");
    // The whole id must be 1: "1/recvonly <uri>" gives idEnd 1 and passes, while "10 <uri>" gives
    // idEnd 2 and is skipped.
    if (idEnd == std::string::npos || v.compare(0, idEnd, "1") != 0) continue;
    const std::size_t uriStart = v.find(' ', idEnd);
    if (uriStart == std::string::npos) continue;
    std::string uri = v.substr(uriStart + 1);
    uri.erase(0, uri.find_first_not_of(' '));
    uri = uri.substr(0, uri.find(' '));
    const std::size_t scheme = uri.find("://");
    if (scheme == std::string::npos) continue;
    // Searching starts behind "://", so the slash found is the one that ends the host. Scheme and
    // host may be anything, but the path must match to its last character.
    const std::size_t path = uri.find('/', scheme + 3);
    if (path != std::string::npos && uri.compare(path, std::string::npos, kAbsSendTimePath) == 0) return true;
  }
  return false;
}

}  // namespace kst_loft
