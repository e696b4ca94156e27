// UDP transport: one socket that sends to and receives from any peer. It
// registers a factory of its type so that acquiring a UDP transport for any
// destination answers this transport.
#pragma once

#include <pjsip/sip_transport.h>

// Binds local (null: any address, port 5060) and publishes a_name (null or
// empty parts: the bound address and port).
pj_status_t pjsip_udp_transport_start(pjsip_endpoint *endpt, const pj_sockaddr *local, const pjsip_host_port *a_name,
                                      unsigned async_cnt, pjsip_transport **p_transport);
pj_status_t pjsip_udp_transport_start6(pjsip_endpoint *endpt, const pj_sockaddr *local, const pjsip_host_port *a_name,
                                       unsigned async_cnt, pjsip_transport **p_transport);
// The factory the transport registered (what pjsua keeps per transport).
pjsip_tpfactory *pjsip_udp_transport_get_factory(pjsip_transport *tp);
