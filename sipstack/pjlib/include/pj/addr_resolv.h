// Host-name resolution through the system resolver.
#pragma once

#include <pj/sock.h>
#include <pj/types.h>

struct pj_addrinfo {
    char ai_canonname[256];
    pj_sockaddr ai_addr;
};

// Resolves `name` for family `af` (pj_AF_INET(), pj_AF_INET6() or pj_AF_UNSPEC()). On entry
// *count is the room in ai; on return the number of addresses filled, in the resolver's
// order. PJ_ERESOLVE when the name has no address of that family, PJ_EINVAL for bad input.
pj_status_t pj_getaddrinfo(int af, const pj_str_t *name, unsigned *count, pj_addrinfo ai[]);
