// MULTIPORT: a SIP transport that sends every request at once over up to three TLS
// connections to one host (port 443, port 5061 and port 443 through the HTTP proxy), so
// that whichever path the network lets through carries it. Each copy has its transport
// tokens rewritten to plain TLS and says in X-Proxy-Transport whether it went through the
// proxy.
#pragma once

#include <pjsip/sip_transport.h>

#include <cstddef>
#include <string>

// Creates the MULTIPORT listener (type 10, or 138 for IPv6) and registers it. A second
// listener of a type is not registered; the result is still PJ_SUCCESS.
pj_status_t pjsip_multiport_transport_start(pjsip_endpoint *endpt, bool ipv6);

// Rewrites a printed message in place, its length unchanged: every "MULTIPORT" becomes
// "TLS      ", a ";ipv6" after one of them and before the first "To:" becomes blanks,
// and the value of X-Proxy-Transport becomes "true " or "false". Letters compare
// without regard to case.
pj_status_t multiport_rewrite_msg(char *text, std::size_t len, bool via_proxy);

// Leaves one blank between a request line's URI and its version (the rewrite's padding
// would otherwise stay there); a message that does not start with a request line is kept.
void multiport_close_request_line(std::string &text);

// The multi-port transport's sub-transports (primary 443, secondary 5061, proxied 443);
// null where acquisition failed.
struct pjsip_multiport_slots {
    pjsip_transport *primary = nullptr;
    pjsip_transport *secondary = nullptr;
    pjsip_transport *proxied = nullptr;
};
// PJ_EINVAL when tp is not a multi-port transport.
pj_status_t pjsip_multiport_get_slots(pjsip_transport *tp, pjsip_multiport_slots *slots);
