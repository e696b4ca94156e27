// SRTP over another media transport, with the keys agreed in the SDP ("crypto" attributes):
// the line becomes RTP/SAVP (RTP/SAVPF), the offer names one fresh key of its own, and once
// the answer names the far end's, RTP and RTCP are protected on the way out and checked on
// the way in. Without an agreed key nothing is sent or delivered: the media never go in clear.
#pragma once

#include "pjmedia/transport.h"

// member: the transport the protected packets travel on; the layer owns and closes it.
pj_status_t pjmedia_transport_srtp_create(pjmedia_transport* member, pjmedia_transport** out);

// The key attribute of a media line: tag, suite and the 30 key-and-salt bytes of its first
// inline key; false when the line has none this layer can use.
struct pjmedia_srtp_crypto {
  unsigned tag = 0;
  std::string suite;
  std::string key;  // 30 bytes
};
bool pjmedia_srtp_crypto_parse(const std::string& value, pjmedia_srtp_crypto* out);
