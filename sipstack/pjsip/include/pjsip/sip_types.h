// Transport types: the table of types with their default ports, names and flags.
#pragma once

#include <pj/types.h>

#include <string_view>

enum pjsip_transport_type_e {
    PJSIP_TRANSPORT_UNSPECIFIED = 0,
    PJSIP_TRANSPORT_UDP = 1,
    PJSIP_TRANSPORT_TCP = 2,
    PJSIP_TRANSPORT_TLS = 3,
    PJSIP_TRANSPORT_SCTP = 4,
    PJSIP_TRANSPORT_LOOP = 5,
    PJSIP_TRANSPORT_LOOP_DGRAM = 6,
    PJSIP_TRANSPORT_TLSVIA = 8,
    PJSIP_TRANSPORT_TCPVIA = 9,
    PJSIP_TRANSPORT_MULTIPORT = 10,
    PJSIP_TRANSPORT_IPV6 = 128,
    PJSIP_TRANSPORT_UDP6 = PJSIP_TRANSPORT_UDP + PJSIP_TRANSPORT_IPV6,
    PJSIP_TRANSPORT_TCP6 = PJSIP_TRANSPORT_TCP + PJSIP_TRANSPORT_IPV6,
    PJSIP_TRANSPORT_TLS6 = PJSIP_TRANSPORT_TLS + PJSIP_TRANSPORT_IPV6,
    PJSIP_TRANSPORT_MULTIPORT6 = PJSIP_TRANSPORT_MULTIPORT + PJSIP_TRANSPORT_IPV6,
};

enum pjsip_transport_flags_e {
    PJSIP_TRANSPORT_RELIABLE = 1,
    PJSIP_TRANSPORT_SECURE = 2,
    PJSIP_TRANSPORT_DATAGRAM = 4,
};

// Case-insensitive; the first matching row wins. PJSIP_TRANSPORT_UNSPECIFIED when unknown.
pjsip_transport_type_e pjsip_transport_get_type_from_name(std::string_view name);
// "Unspecified" for a type not in the table.
const char *pjsip_transport_get_type_name(pjsip_transport_type_e type);
const char *pjsip_transport_get_type_desc(pjsip_transport_type_e type);
unsigned pjsip_transport_get_flag_from_type(pjsip_transport_type_e type);
int pjsip_transport_get_default_port_for_type(pjsip_transport_type_e type);
// Adds a row in one of the free places of the table; 70010 when none is left,
// 70015 when the name is already a type.
pj_status_t pjsip_transport_register_type(unsigned flags, const char *name, int default_port, int *type);
