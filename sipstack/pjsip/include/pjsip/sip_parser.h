// Parser of SIP messages, URIs and header values. Every failure is a status of
// the SIP range with a one-line description of what was wrong; nothing reads
// past the input.
#pragma once

#include <pjsip/sip_errno.h>
#include <pjsip/sip_msg.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Parses one whole message (start line, headers, body by Content-Length; without
// Content-Length the rest of the data is the body). On a fault the first one is
// returned, and msg keeps the start line and every header that parsed, so that a
// malformed request can still be answered.
pj_status_t pjsip_parse_msg(std::string_view data, pjsip_msg &msg, std::string *error = nullptr);

pj_status_t pjsip_parse_uri(std::string_view text, pjsip_uri &uri, std::string *error = nullptr);

// Parses one header line's value into one or more headers (comma lists of Via,
// Contact, Route and Record-Route give one header per element).
pj_status_t pjsip_parse_hdr(std::string_view name, std::string_view value, std::vector<pjsip_hdr> &out,
                            std::string *error = nullptr);

// Stream framing: when data starts with a complete message, its size. Stream
// messages must carry Content-Length. PJSIP_EPARTIALMSG while more bytes are
// needed (with the whole message's size once the head is complete, else 0),
// PJSIP_EINVALIDMSG when the head can never frame.
pj_status_t pjsip_find_msg(std::string_view data, bool is_datagram, std::size_t *msg_size);

// The headers every request and response must carry (RFC 3261 section 8.1.1):
// To, From, CSeq (with the request's method), Call-ID and at least one Via.
pj_status_t pjsip_msg_check_mandatory(const pjsip_msg &msg, std::string *error = nullptr);
