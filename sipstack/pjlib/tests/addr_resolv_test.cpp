// Resolution through the cache of answers (index, rotation, flushes, families), the
// IPv4/IPv6 usability probes over scripted source addresses, and the paced sleep.
#include <pj/addr_resolv.h>
#include <pj/errno.h>
#include <pj/ip_helper.h>
#include <pj/log.h>
#include <pj/os.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

pj_str_t str(const char *s) { return pj_str(const_cast<char *>(s)); }

std::vector<pj_addrinfo> answers(std::initializer_list<const char *> addrs) {
    std::vector<pj_addrinfo> out;
    for (const char *a : addrs) {
        pj_addrinfo ai{};
        pj_sockaddr_parse(pj_AF_UNSPEC(), a, &ai.ai_addr);
        std::strcpy(ai.ai_canonname, "host.test");
        out.push_back(ai);
    }
    return out;
}

std::string first(pj_resolver_cache *cache, const char *name, unsigned count = 1) {
    pj_addrinfo ai[4];
    pj_str_t n = str(name);
    if (resolver_cache_lookup(cache, &n, ai, count) != PJ_SUCCESS) return "";
    return pj_sockaddr_print(&ai[0].ai_addr);
}

struct Cache {
    pj_resolver_cache *c = pj_resolver_cache_create();
    ~Cache() { pj_resolver_cache_destroy(c); }
};

}  // namespace

TEST(ResolverCache, ServesFromTheIndexRotatesAndFlushes) {
    Cache cache;
    auto four = answers({"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"});
    pj_str_t host = str("Relay.Example.Test");
    resolver_cache_update(&host, 4, four.data(), cache.c);
    auto one = answers({"198.51.100.1"});
    pj_str_t other = str("other.test");
    resolver_cache_update(&other, 1, one.data(), cache.c);
    // The key ignores case.
    EXPECT_EQ(first(cache.c, "relay.example.test"), "192.0.2.1");
    // Rotation advances every entry; one that runs out goes.
    resolver_cache_rotate(cache.c);
    EXPECT_EQ(first(cache.c, "relay.example.test"), "192.0.2.2");
    EXPECT_EQ(first(cache.c, "other.test"), "");
    EXPECT_EQ(resolver_cache_size(cache.c), 1u);
    resolver_cache_rotate(cache.c);
    resolver_cache_rotate(cache.c);
    EXPECT_EQ(first(cache.c, "relay.example.test"), "192.0.2.4");
    // Index 3 of 4, asked for 2: the whole cache is flushed.
    resolver_cache_update(&other, 1, one.data(), cache.c);
    EXPECT_EQ(first(cache.c, "relay.example.test", 2), "");
    EXPECT_EQ(resolver_cache_size(cache.c), 0u);
    // A flush empties it.
    resolver_cache_update(&other, 1, one.data(), cache.c);
    resolver_cache_flush(cache.c);
    EXPECT_EQ(first(cache.c, "other.test"), "");
}

TEST(ResolverCache, CachedResolutionServesEveryFamilyFromTheStoredAnswers) {
    Cache cache;
    auto stored = answers({"192.0.2.9"});
    pj_str_t host = str("cached.test");
    resolver_cache_update(&host, 1, stored.data(), cache.c);
    // Stored by an IPv4 query, served to an IPv6 one as it stands.
    pj_addrinfo ai[1];
    unsigned count = 1;
    ASSERT_EQ(pj_getaddrinfo_cached(pj_AF_INET6(), &host, &count, ai, cache.c), PJ_SUCCESS);
    EXPECT_EQ(pj_sockaddr_print(&ai[0].ai_addr), "192.0.2.9");

    // A real name: the second lookup comes from the cache.
    pj_str_t local = str("localhost");
    count = 1;
    ASSERT_EQ(pj_getaddrinfo_cached(pj_AF_INET(), &local, &count, ai, cache.c), PJ_SUCCESS);
    EXPECT_EQ(pj_sockaddr_print(&ai[0].ai_addr), "127.0.0.1");
    EXPECT_EQ(first(cache.c, "localhost"), "127.0.0.1");

    struct Case {
        int af;
        const char *name;
        unsigned count;
        pj_status_t status;
        const char *addr;
    } cases[] = {
        {pj_AF_UNSPEC(), "192.0.2.5", 1, PJ_SUCCESS, "192.0.2.5"},
        {pj_AF_INET6(), "2001:db8::5", 1, PJ_SUCCESS, "2001:db8::5"},
        {pj_AF_UNSPEC(), "", 1, PJ_EINVAL, nullptr},
        {pj_AF_INET(), "x", 0, PJ_EINVAL, nullptr},
        {12345, "x", 1, PJ_EINVAL, nullptr},
        {pj_AF_INET(), "no-such-host.invalid", 1, PJ_ERESOLVE, nullptr},
    };
    for (const Case &c : cases) {
        pj_str_t n = str(c.name);
        unsigned k = c.count;
        EXPECT_EQ(pj_getaddrinfo_cached(c.af, &n, &k, ai, cache.c), c.status) << c.name;
        if (c.addr) {
            EXPECT_EQ(pj_sockaddr_print(&ai[0].ai_addr), c.addr);
        }
    }
    std::string longName(128, 'a');
    pj_str_t n{longName.data(), 128};
    count = 1;
    EXPECT_EQ(pj_getaddrinfo_cached(pj_AF_INET(), &n, &count, ai, nullptr), PJ_ENAMETOOLONG);
}

namespace {
const char *scripted4 = "";
const char *scripted6 = "";
pj_status_t scriptedProbe(int af, pj_sockaddr *out) {
    const char *text = af == pj_AF_INET6() ? scripted6 : scripted4;
    if (!*text) return PJ_ENOTFOUND;
    return pj_sockaddr_init(af, out, text, 0);
}
}  // namespace

TEST(IpProbes, JudgeTheDefaultSourceAddress) {
    pj_set_source_addr_probe(&scriptedProbe);
    pj_ipv6_probe_set_host("::1");  // resolves for IPv6 here
    struct Case {
        const char *v4, *v6;
        int ipv4, ipv6;
    } cases[] = {
        {"198.51.100.2", "2001:db8::2", 1, 1},
        {"169.254.3.4", "fe80::1", 0, 0},
        {"127.0.0.1", "::1", 0, 0},
        {"0.0.0.0", "::", 0, 0},
        {"192.0.0.8", "febf::1", 0, 0},
        {"192.0.1.8", "fec0::1", 1, 1},
        {"", "", 0, 0},
    };
    for (const Case &c : cases) {
        scripted4 = c.v4;
        scripted6 = c.v6;
        EXPECT_EQ(pj_host_has_usable_ipv4(), c.ipv4) << c.v4;
        EXPECT_EQ(pj_host_has_usable_ipv6(), c.ipv6) << c.v6;
    }
    // A usable source but a name that has no IPv6 address: not usable.
    scripted6 = "2001:db8::2";
    pj_ipv6_probe_set_host("no-such-host.invalid");
    EXPECT_EQ(pj_host_has_usable_ipv6(), 0);
    pj_set_source_addr_probe(nullptr);
}

TEST(PacedSleep, YieldsBelowAMillisecondAndSleepsAbove) {
    for (unsigned usec : {500u, 2500u}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(pj_thread_sleep_paced(usec), PJ_SUCCESS);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::microseconds(usec / 1000 * 1000 + (usec < 1000 ? usec : 0)));
    }
    EXPECT_EQ(pj_thread_sleep_paced(0), PJ_SUCCESS);
}

TEST(ResolverCache, IsSafeFromSeveralThreadsAtOnce) {
    Cache cache;
    auto two = answers({"192.0.2.1", "192.0.2.2"});
    const int level = pj_log_get_level();
    pj_log_set_level(2);  // thousands of updates
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            pj_str_t host = str(t % 2 ? "a.test" : "b.test");
            for (int i = 0; i < 500; ++i) {
                resolver_cache_update(&host, 2, two.data(), cache.c);
                first(cache.c, "a.test");
                if (i % 50 == 0) resolver_cache_rotate(cache.c);
                if (i % 120 == 0) resolver_cache_flush(cache.c);
            }
        });
    for (auto &th : threads) th.join();
    pj_log_set_level(level);
    EXPECT_LE(resolver_cache_size(cache.c), 2u);
}
