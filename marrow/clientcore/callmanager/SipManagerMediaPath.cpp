// The media paths of a call: each local SDP rebuilds them from the media transports and tells
// the service which relay each medium takes.
#include <pjsua.h>

#include "marrow/clientcore/callmanager/ReinviteOffer.h"
#include "marrow/clientcore/callmanager/SipManager.h"

namespace kst_loft {

const MediaPathRecord& SipManager::rebuildMediaPath(pjsua_call_id id, int mediaIndex) {
  MediaPathRecord record;
  pjmedia_transport_info info;
  if (pjmedia_transport* tp = pjsua_call_get_media_transport(id, static_cast<unsigned>(mediaIndex));
      tp && tp->get_info(&info) == PJ_SUCCESS) {
    record = mediaPathOf(info, hasMeetingFeature("enable_turn_tls2"));
  }
  mediaPaths_[mediaIndex] = record;
  logSip(4, std::string("Relay call is: ") + pathKindName(record.pathKind));
  return mediaPaths_[mediaIndex];
}

std::string SipManager::applyMediaTransportSettings(int mediaIndex, pjmedia_sdp_media& media,
                                                    const MediaPathRecord& record) {
  if (!hasMeetingFeature("tcp_bandwidth")) {
    // A stream-oriented path carries video at a fixed rate: no delay-based management.
    if (mediaIndex == 1) {
      setTcpBandwidthRates(hardwareCodecAllowed() ? kTcpHardwareSendRate : kTcpSendRate, kTcpMaxRate);
    }
    if (mediaPaths_[1].pathKind > kPathUdp || !hasMeetingFeature("enable_turn_tls2")) {
      for (pjmedia_sdp_bandw& b : media.bandw) b.value = kTcpMaxRate;
    }
  }
  if (mediaIndex == 2) {
    // Shared content goes without forward error correction and retransmission.
    removePayload(media, "122");
    removePayload(media, "125");
  }
  // The relay's transport name for the SDP; kinds 1 and below have none here.
  return record.pathKind > kPathUdp ? pathKindName(record.pathKind) : std::string();
}

void SipManager::decorateMediaPath(int mediaIndex, const MediaPathRecord& record, pjmedia_sdp_session& sdp,
                                   pjmedia_sdp_media& media) {
  std::string relay;
  if (record.pathKind > kPathUdp || (mediaIndex == 2 && hasMeetingFeature("tcp_presentation"))) {
    relay = applyMediaTransportSettings(mediaIndex, media, record);
  }
  if (mediaIndex == 1 && (record.pathKind < kPathTcp || hasMeetingFeature("tcp_bandwidth"))) {
    sdp.attr.push_back({"x-bwmgr", "delay", true});
  }
  if (record.pathKind == kPathUdp) relay = "udp";
  if (!relay.empty()) {
    media.attr.push_back({"X-relay", relay, true});
    media.attr.push_back({"X-relay-server", record.localAddress, true});
  }
}

}  // namespace kst_loft
