// Network loss and return as the interface monitor reports them, and the remote-control
// attribute of the call's SDP.
#include <pj/ip_helper.h>
#include <pjsua.h>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {

// Turns interface reports into a single page event per loss or return, and resumes media and ICE
// afterwards. networkDown_ links the two handlers: the return is announced only after a loss was
// recorded.
constexpr unsigned kInterfaceRoom = 16;

// Only the success of the enumeration counts; the addresses themselves are discarded.
bool hasInterfaceOf(int af) {
  pj_sockaddr addresses[kInterfaceRoom];
  unsigned count = kInterfaceRoom;
  return pj_enum_ip_interface(af, &count, addresses) == PJ_SUCCESS;
}

}  // namespace

void tamberSipManager::handleNetworkDownEvent() {
  LOG(LS_INFO) << "In function " << "kst_loft::tamberSipManager::handleNetworkDownEvent";
  if (networkDown_) return;
  // Losing one interface is no outage while an IPv4 interface remains.
  if (hasInterfaceOf(pj_AF_INET())) return;
  networkDown_ = true;
  // IPv6 alone counts as a network only with the meeting feature on; the flag is then taken back
  // and no event is posted.
  if (hasInterfaceOf(pj_AF_INET6()) && hasMeetingFeature("ipv6_nat64")) {
    networkDown_ = false;
    return;
  }
  LOG(LS_ERROR) << "No Network!!";
  postResult(API_MSG_MARROW_EVENT, new talk_base::TypedMessageData<marrow_event_t>(kEventNetworkInterfaceRemoved));
}

void tamberSipManager::handleNetworkUpEvent() {
  LOG(LS_INFO) << "In function " << "kst_loft::tamberSipManager::handleNetworkUpEvent";
  if (networkDown_) {
    networkDown_ = false;
    postResult(API_MSG_MARROW_EVENT, new talk_base::TypedMessageData<marrow_event_t>(kEventNetworkInterfaceAdded));
  }
  // Checked outside the block above, so a pending re-ICE also runs when no loss was announced.
  if (!reIcePending_) return;
  for (int i = 0; i < kMediaCount; ++i) {
    // Index 2 counts as used by a presentation or remote content, the others by their media
    // direction.
    const bool inUse = callId() != -1 && (i == 2 ? presentationEnabled_ || remoteContentActive_ : getMediaDirection(i) != 0);
    if (!inUse) continue;
    rtpFlowing_[i] = true;
    postResult(API_MSG_RTP_MEDIA_STATE, new talk_base::TypedMessageData<std::pair<int, bool>>({i, true}));
  }
  LOG(LS_INFO) << "Trigger Pending Re-Ice ";
  postNetworkEvent(kPendingReIceDelayMs);
  // Cleared so that the next up event doesn't trigger it again.
  reIcePending_ = false;
}

void tamberSipManager::startNetworkMonitor() {
  LOG(LS_INFO) << "Check and start network monitoring if enabled";
  const bool windowsMonitor = hasMeetingFeature("win_enable_network_monitor");
  networkMonitorRetry_ = windowsMonitor ? 5 : 20;
  // One bit per platform monitor: the Windows and Mac features together give 1 | 4 = 5.
  const unsigned mask = (windowsMonitor ? 1u : 0u) | (hasMeetingFeature("x11_enable_network_monitor") ? 2u : 0u) |
                        (hasMeetingFeature("mac_enable_network_monitor") ? 4u : 0u);
  // The old monitor is stopped before it is replaced.
  if (networkMonitor_) networkMonitor_->stop();
  networkMonitor_ = createNetworkMonitor(sipThread(), this, mask);
  networkMonitor_->start();
}

void tamberSipManager::addRdcSdpAttribute(pjsua_call_id, pjmedia_sdp_session& sdp) {
  if (!hasMeetingFeature("brisel_remote_desktop_control")) return;
  // A re-offer built from the active description carries it already.
  for (const pjmedia_sdp_attr& a : sdp.attr) {
    if (a.name == kRdcSdpAttribute) return;
  }
  sdp.attr.push_back({kRdcSdpAttribute, "", false});
}

}  // namespace kst_loft
