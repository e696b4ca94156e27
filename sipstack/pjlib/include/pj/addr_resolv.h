// Host-name resolution through the system resolver, with an optional cache of answers.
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

// Answers of the system resolver by host name (lower-cased, the first 128 bytes; the
// family is not part of the key), at most 64 per host, each with a rotation index: the
// first answer handed out. Safe to use from several threads at once.
struct pj_resolver_cache;
inline constexpr unsigned PJ_RESOLVER_CACHE_MAX_RESULTS = 64;
pj_resolver_cache *pj_resolver_cache_create();
void pj_resolver_cache_destroy(pj_resolver_cache *cache);

// As pj_getaddrinfo, through the cache when one is given: literals are answered as they
// stand, a cached host from its index on (the count unchanged), else the system resolver
// is asked and its answers stored. PJ_ENAMETOOLONG for names of 128 characters or more.
pj_status_t pj_getaddrinfo_cached(int af, const pj_str_t *name, unsigned *count, pj_addrinfo ai[],
                                  pj_resolver_cache *cache);
// PJ_SUCCESS with count answers from the entry's index on; PJ_ENOTFOUND when the host is
// not cached, or when fewer than count answers are left (which flushes the whole cache).
pj_status_t resolver_cache_lookup(pj_resolver_cache *cache, const pj_str_t *name, pj_addrinfo ai[], unsigned count);
// Stores (replacing) a host's answers with index 0.
void resolver_cache_update(const pj_str_t *name, unsigned count, const pj_addrinfo ai[], pj_resolver_cache *cache);
// Advances every entry's index; an entry that runs out is removed.
void resolver_cache_rotate(pj_resolver_cache *cache);
void resolver_cache_flush(pj_resolver_cache *cache);
// Number of hosts cached (tests and logs).
unsigned resolver_cache_size(pj_resolver_cache *cache);
