#include "pj/addr_resolv.h"

#include <netdb.h>

#include <cstring>
#include <string>

#include "pj/errno.h"

pj_status_t pj_getaddrinfo(int af, const pj_str_t *name, unsigned *count, pj_addrinfo ai[]) {
    if (!name || !count || (*count > 0 && !ai)) return PJ_EINVAL;
    const std::string host(pj_strview(*name));
    if (host.empty()) return PJ_EINVAL;
    addrinfo hints{};
    hints.ai_family = af;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
    hints.ai_flags = AI_CANONNAME;
    addrinfo *results = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) return PJ_ERESOLVE;
    unsigned filled = 0;
    for (addrinfo *r = results; r && filled < *count; r = r->ai_next) {
        if (r->ai_family != AF_INET && r->ai_family != AF_INET6) continue;
        if (r->ai_addrlen > sizeof(pj_sockaddr)) continue;
        pj_addrinfo &out = ai[filled++];
        std::memset(&out, 0, sizeof(out));
        std::memcpy(&out.ai_addr, r->ai_addr, r->ai_addrlen);
        const char *canonical = results->ai_canonname ? results->ai_canonname : host.c_str();
        std::strncpy(out.ai_canonname, canonical, sizeof(out.ai_canonname) - 1);
    }
    freeaddrinfo(results);
    const bool hadRoom = *count > 0;
    *count = filled;
    return filled > 0 || !hadRoom ? PJ_SUCCESS : PJ_ERESOLVE;
}
