// The send path's address choice: the IPv6 decision from the To URI and the probes, the
// resolver cache behind the endpoint, and the shared index a request starts from.
#include <pj/ip_helper.h>

#include "sip_test_util.h"

using namespace siptest;

namespace {

// What the probe answers for each family. The tables change these between requests, and scripted
// reads them at the time of the call.
const char *script4 = "";
const char *script6 = "";
// Stands in for the source address probe. An empty text means the host has no address of that
// family, reported as PJ_ENOTFOUND; other text is parsed as an address with port 0.
pj_status_t scripted(int af, pj_sockaddr *out) {
    const char *text = af == pj_AF_INET6() ? script6 : script4;
    return *text ? pj_sockaddr_init(af, out, text, 0) : PJ_ENOTFOUND;
}

// Target and To are separate because the IPv6 decision reads the To URI, not the Request-URI. The
// caller holds a reference to the result and must drop it unless the request is sent.
pjsip_tx_data *options(pjsip_endpoint *endpt, const std::string &target, const std::string &to) {
    pjsip_tx_data *t = nullptr;
    EXPECT_EQ(pjsip_endpt_create_request(endpt, pjsip_method_from_name("OPTIONS"), target, "<sip:a@127.0.0.1>", to, "",
                                         "", 1, "", &t),
              PJ_SUCCESS);
    return t;
}

}  // namespace

TEST(SendPath, Ipv6DecisionFollowsTheToUriAndTheProbes) {
    Endpoint ep("ipv6");
    pj_set_source_addr_probe(&scripted);
    pj_ipv6_probe_set_host("::1");
    struct Case {
        const char *to;
        const char *v4, *v6;
        int wants;
    } cases[] = {
        {"<sip:b@example.test;ipv6>", "198.51.100.2", "", 0},         // no global IPv6
        {"<sip:b@example.test;ipv6>", "198.51.100.2", "2001:db8::2", 1},
        {"<sip:b@example.test>", "169.254.1.2", "2001:db8::2", 1},    // only link-local IPv4
        {"<sip:b@example.test>", "198.51.100.2", "2001:db8::2", 0},
        {"<sip:b@example.test>", "169.254.1.2", "fe80::1", 0},
    };
    for (const Case &c : cases) {
        script4 = c.v4;
        script6 = c.v6;
        pjsip_tx_data *t = options(ep.get(), "sip:b@127.0.0.1", c.to);
        EXPECT_EQ(request_wants_ipv6(t->msg), c.wants) << c.to << " " << c.v4 << " " << c.v6;
        pjsip_tx_data_dec_ref(t);
    }
    // The probe is global to the process, so it must not stay scripted for later tests.
    pj_set_source_addr_probe(nullptr);
}

TEST(SendPath, ResolverCacheServesTheSecondLookupAndRotatesOrFlushes) {
    Endpoint ep("cache");
    // Until a cache is set on the endpoint there is nothing to rotate or flush, and both calls say
    // so with PJ_EINVALIDOP.
    EXPECT_EQ(pjsip_resolver_rotate_cache(ep.get()), PJ_EINVALIDOP);
    EXPECT_EQ(pjsip_resolver_flush_cache(ep.get()), PJ_EINVALIDOP);
    pj_resolver_cache *cache = pj_resolver_cache_create();
    pjsip_endpt_set_resolver_cache(ep.get(), cache);
    pjsip_tx_data *t = options(ep.get(), "sip:b@localhost:5099", "<sip:b@localhost>");
    std::vector<pjsip_server_address> servers;
    ASSERT_EQ(pjsip_endpt_resolve_target(ep.get(), t->msg, servers), PJ_SUCCESS);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(pj_sockaddr_print(&servers[0].addr, 1), "127.0.0.1:5099");
    EXPECT_EQ(resolver_cache_size(cache), 1u);
    // Served from the cache: a changed entry shows through.
    pj_addrinfo other{};
    pj_sockaddr_init(pj_AF_INET(), &other.ai_addr, "127.0.0.2", 0);
    pj_str_t host = pj_str(const_cast<char *>("localhost"));
    resolver_cache_update(&host, 1, &other, cache);
    ASSERT_EQ(pjsip_endpt_resolve_target(ep.get(), t->msg, servers), PJ_SUCCESS);
    EXPECT_EQ(pj_sockaddr_print(&servers[0].addr, 1), "127.0.0.2:5099");
    EXPECT_EQ(pjsip_resolver_rotate_cache(ep.get()), PJ_SUCCESS);  // its one answer used up
    EXPECT_EQ(resolver_cache_size(cache), 0u);
    // Fills the cache again, since the rotation emptied it; otherwise the size of 0 after the
    // flush would prove nothing.
    ASSERT_EQ(pjsip_endpt_resolve_target(ep.get(), t->msg, servers), PJ_SUCCESS);
    EXPECT_EQ(pjsip_resolver_flush_cache(ep.get()), PJ_SUCCESS);
    EXPECT_EQ(resolver_cache_size(cache), 0u);
    pjsip_tx_data_dec_ref(t);
    // The endpoint outlives the cache here, so it has to let go of it before the cache is
    // destroyed.
    pjsip_endpt_set_resolver_cache(ep.get(), nullptr);
    pj_resolver_cache_destroy(cache);
}

TEST(SendPath, AnIndexPastTheListStartsAtItsFirstAddress) {
    Endpoint ep("index");
    pjsip_tpfactory *listener = startTcp(ep.get());
    ASSERT_NE(listener, nullptr);
    const int port = pj_sockaddr_get_port(&listener->local_addr);
    ep.get()->cur_server_idx = 5;  // left by an earlier failover on a longer list
    pjsip_tx_data *t = options(ep.get(), "sip:b@127.0.0.1:" + std::to_string(port) + ";transport=tcp", "<sip:b@x>");
    EXPECT_EQ(pjsip_endpt_send_request_stateless(ep.get(), t, nullptr, nullptr), PJ_SUCCESS);
    // The list for a literal address has one entry, so index 5 is past its end; the send starts at
    // 0 and stores that back in the endpoint.
    EXPECT_EQ(ep.get()->cur_server_idx.load(), 0u);
    // Up to five rounds of 11 ms, so the connection and the send can proceed before the endpoint
    // is destroyed.
    pumpFor({ep.get()}, 5);
}
