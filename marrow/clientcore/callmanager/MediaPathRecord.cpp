/*
 * Builds a media's path record from its transport information and names the path kinds. The local
 * address is taken first, and the relay fields are filled only when the ICE entry reports TURN in
 * use.
 */
#include "marrow/clientcore/callmanager/MediaPathRecord.h"

#include <pjmedia/transport.h>

#include <variant>

namespace kst_loft {

int pathKindOf(int connType, int viaProxy, bool turnTls) {
  constexpr int kTcp = 6;
  if (connType != kTcp) return kPathUdp;
  // Only a viaProxy of exactly 1 counts as proxied; any other value falls through to the direct
  // kinds.
  if (viaProxy == 1) return turnTls ? kPathTlsProxy : kPathTcpProxy;
  return turnTls ? kPathTls : kPathTcp;
}

const char* pathKindName(int kind) {
  switch (kind) {
    case kPathUdp:
      return "udp";
    case kPathTcp:
      return "tcp";
    case kPathTcpProxy:
      return "tcpproxy";
    case kPathTls:
      return "tls";
    case kPathTlsProxy:
      return "tlsproxy";
    default:
      return "";
  }
}

MediaPathRecord mediaPathOf(const pjmedia_transport_info& info, bool turnTls) {
  MediaPathRecord record;
  if (pj_sockaddr_has_addr(&info.rtp_addr)) record.localAddress = pj_sockaddr_print(&info.rtp_addr, 3);
  const pjmedia_transport_specific_info* entry = pjmedia_transport_info_get_spec_info(info, PJMEDIA_TRANSPORT_TYPE_ICE);
  const auto* ice = entry ? std::get_if<pjmedia_ice_transport_info>(&entry->data) : nullptr;
  // Without ICE or TURN the defaults stand: kPathUdp, no relay name and zeros, beside the address
  // already stored.
  if (!ice || !ice->has_turn) return record;
  record.pathKind = pathKindOf(ice->conn_type, ice->via_proxy, turnTls);
  record.relayName = ice->relay_host;
  record.priority = ice->priority;
  record.browserbw = ice->browserbw;
  return record;
}

}  // namespace kst_loft
