/*
 * Resolves host names to socket addresses, with an optional cache that several threads may use at
 * once. A request is tried as an address literal, then against the cache, then with the system's
 * getaddrinfo, whose results are stored for later requests. Each cache entry keeps a position in
 * its result list: lookups read from there and rotation moves it on, so later lookups start at the
 * host's next address until the list is used up and the entry is erased. One mutex guards the
 * entries, but it is not held while the system resolves.
 */
#include "pj/addr_resolv.h"

#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pj/errno.h"
#include "pj/log.h"

namespace {
constexpr std::size_t kKeyLen = 128;
constexpr const char *kSender = "addr_resolv";

// Lower-cases the name so that "Example.COM" and "example.com" share one entry. The cast to
// unsigned char is needed because tolower is undefined for negative values other than EOF.
std::string cacheKey(std::string_view name) {
    std::string key(name.substr(0, kKeyLen));
    for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

void fillResult(pj_addrinfo &out, std::string_view canon, const pj_sockaddr &addr) {
    // The zeroing also terminates the name copied below, since memcpy adds no NUL.
    std::memset(&out, 0, sizeof(out));
    // Canonical names are kept to 127 characters, as the cache stores them.
    std::size_t n = std::min<std::size_t>(canon.size(), kKeyLen - 1);
    std::memcpy(out.ai_canonname, canon.data(), n);
    out.ai_addr = addr;
}
}  // namespace

struct pj_resolver_cache {
    struct Entry {
        std::vector<pj_addrinfo> results;
        // Position of the first result still served. Rotation erases the entry once this reaches
        // the list's size, so the unsigned subtraction in the lookup cannot wrap.
        unsigned idx = 0;
    };
    std::mutex lock;
    std::map<std::string, Entry> entries;
};

pj_resolver_cache *pj_resolver_cache_create() { return new pj_resolver_cache; }
// Does not take the lock, so no other thread may still be using the cache.
void pj_resolver_cache_destroy(pj_resolver_cache *cache) { delete cache; }

pj_status_t resolver_cache_lookup(pj_resolver_cache *cache, const pj_str_t *name, pj_addrinfo ai[], unsigned count) {
    if (!cache || !name) return PJ_ENOTFOUND;
    std::lock_guard<std::mutex> g(cache->lock);
    auto it = cache->entries.find(cacheKey(pj_strview(*name)));
    if (it == cache->entries.end()) return PJ_ENOTFOUND;
    const auto &e = it->second;
    // Only a full answer counts as a hit. With three results and idx 1, two remain: a count of 2
    // is served, while a count of 3 empties the whole cache and is a miss.
    if (e.results.size() - e.idx < count) {
        cache->entries.clear();
        return PJ_ENOTFOUND;
    }
    std::copy_n(e.results.begin() + e.idx, count, ai);
    return PJ_SUCCESS;
}

void resolver_cache_update(const pj_str_t *name, unsigned count, const pj_addrinfo ai[], pj_resolver_cache *cache) {
    if (!cache || !name) return;
    std::string key = cacheKey(pj_strview(*name));
    PJ_LOG(3, (kSender, "Updating resolver cache for host %s num res entries %d", key.c_str(), int(count)));
    unsigned n = std::min(count, PJ_RESOLVER_CACHE_MAX_RESULTS);
    std::lock_guard<std::mutex> g(cache->lock);
    // Replaces an existing entry for the host and starts again at its first result.
    cache->entries[key] = pj_resolver_cache::Entry{std::vector<pj_addrinfo>(ai, ai + n), 0};
}

void resolver_cache_rotate(pj_resolver_cache *cache) {
    if (!cache) return;
    std::lock_guard<std::mutex> g(cache->lock);
    // A removal restarts the walk from the first entry, advancing the ones passed again.
    for (bool removed = true; removed;) {
        removed = false;
        for (auto it = cache->entries.begin(); it != cache->entries.end(); ++it) {
            auto &e = it->second;
            if (++e.idx >= e.results.size()) {
                PJ_LOG(4, (kSender, "Flusing resolver entry from cache. cache->idx %u", e.idx));
                cache->entries.erase(it);
                removed = true;
                break;
            }
            PJ_LOG(4, (kSender, "Rotating resolver entry in cache. cache->idx %d", int(e.idx)));
        }
    }
}

void resolver_cache_flush(pj_resolver_cache *cache) {
    if (!cache) return;
    std::lock_guard<std::mutex> g(cache->lock);
    cache->entries.clear();
}

unsigned resolver_cache_size(pj_resolver_cache *cache) {
    if (!cache) return 0;
    std::lock_guard<std::mutex> g(cache->lock);
    return static_cast<unsigned>(cache->entries.size());
}

pj_status_t pj_getaddrinfo_cached(int af, const pj_str_t *name, unsigned *count, pj_addrinfo ai[],
                                  pj_resolver_cache *cache) {
    if (!name || !count || *count < 1 || !ai || pj_strview(*name).empty()) return PJ_EINVAL;
    if (af != AF_UNSPEC && af != AF_INET && af != AF_INET6) return PJ_EINVAL;
    const std::string_view host = pj_strview(*name);
    // From here on, a failure leaves the caller a zeroed first entry instead of old data.
    std::memset(&ai[0], 0, sizeof(ai[0]));

    int literalAf = AF_UNSPEC;
    if (pj_is_ip_literal(host, &literalAf) && (af == AF_UNSPEC || af == literalAf)) {
        pj_sockaddr a{};
        pj_sockaddr_init(literalAf, &a, host, 0);
        fillResult(ai[0], host, a);
        *count = 1;
        return PJ_SUCCESS;
    }
    // A hit fills exactly *count entries, so *count needs no change. A null cache answers
    // PJ_ENOTFOUND and falls through to the system resolver.
    if (resolver_cache_lookup(cache, name, ai, *count) == PJ_SUCCESS) {
        PJ_LOG(4, (kSender, "Getaddrinfo resolver serving res request from cache"));
        return PJ_SUCCESS;
    }
    if (host.size() >= kKeyLen) return PJ_ENAMETOOLONG;
    addrinfo hints{};
    hints.ai_family = af;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    hints.ai_flags = AI_CANONNAME;
    addrinfo *results = nullptr;
    // The counted name need not be NUL-terminated, but getaddrinfo requires it, hence the copy.
    const std::string hostText(host);
    if (getaddrinfo(hostText.c_str(), nullptr, &hints, &results) != 0) return PJ_ERESOLVE;

    std::vector<pj_addrinfo> all;
    for (addrinfo *r = results; r && all.size() < PJ_RESOLVER_CACHE_MAX_RESULTS; r = r->ai_next) {
        if (r->ai_family != AF_INET && r->ai_family != AF_INET6) continue;
        if (af != AF_UNSPEC && r->ai_family != af) continue;
        if (r->ai_addrlen > sizeof(pj_sockaddr)) continue;
        pj_sockaddr a{};
        std::memcpy(&a, r->ai_addr, r->ai_addrlen);
        pj_addrinfo info;
        // getaddrinfo sets the canonical name on the first result only, so it is taken from there
        // for every address.
        fillResult(info, results->ai_canonname ? std::string_view(results->ai_canonname) : host, a);
        all.push_back(info);
    }
    freeaddrinfo(results);
    if (all.empty()) return PJ_ERESOLVE;
    unsigned copied = std::min<unsigned>(*count, static_cast<unsigned>(all.size()));
    for (unsigned i = 0; i < copied; ++i) {
        ai[i] = all[i];
        PJ_LOG(4, (kSender, "addr from %s query is %s", ai[i].ai_addr.addr.sa_family == AF_INET6 ? "AAAA" : "A",
                   pj_sockaddr_print(&ai[i].ai_addr).c_str()));
    }
    *count = copied;
    // Stores all collected addresses, not just those copied out: a caller asking for one of three
    // can reach the other two by rotating. A null cache makes this a no-op.
    resolver_cache_update(name, static_cast<unsigned>(all.size()), all.data(), cache);
    return PJ_SUCCESS;
}

pj_status_t pj_getaddrinfo(int af, const pj_str_t *name, unsigned *count, pj_addrinfo ai[]) {
    if (!name || !count || (*count > 0 && !ai)) return PJ_EINVAL;
    if (pj_strview(*name).empty()) return PJ_EINVAL;
    // Handled here because the cached variant rejects a count of zero as invalid.
    if (*count == 0) return PJ_SUCCESS;
    return pj_getaddrinfo_cached(af, name, count, ai, nullptr);
}
