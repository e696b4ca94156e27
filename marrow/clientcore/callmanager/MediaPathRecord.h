// The path each media of a call takes to its peer, as its media transport reports it when a
// local SDP is made: the relay's transport kind, the media's address and the relay entry.
#pragma once

#include <cstdint>
#include <string>

struct pjmedia_transport_info;

namespace kst_loft {

// Transport kinds of a media path; above kPathUdp the path is stream-oriented.
enum MediaPathKind : int {
  kPathUdp = 1,
  kPathTcp = 2,
  kPathTcpProxy = 3,  // TCP through the HTTP proxy
  kPathTls = 4,
  kPathTlsProxy = 5,  // TLS through the HTTP proxy
};

struct MediaPathRecord {
  int pathKind = kPathUdp;
  std::string localAddress;  // the media's transport address, "a.b.c.d:p" or "[v6]:p"
  std::string relayName;     // the relay's host name
  std::int32_t priority = 0;   // of the call's TURN entry in use
  std::int32_t browserbw = 0;
};

// UDP unless the relay in use is reached over TCP (TLS with `turnTls`), through the HTTP
// proxy when `viaProxy` is 1.
int pathKindOf(int connType, int viaProxy, bool turnTls);
// "udp", "tcp", "tcpproxy", "tls", "tlsproxy"; empty for anything else.
const char* pathKindName(int kind);
// The record of a media from its transport's information: the ICE layer's relay entry and
// the address its line advertises.
MediaPathRecord mediaPathOf(const pjmedia_transport_info& info, bool turnTls);

}  // namespace kst_loft
