// Two ICE stream transports and coturn: behind two NATs with the direct path dropped
// they complete over the relay (UDP, TCP behind the pseudo-TLS front end, TLS) and carry
// media without loss; on one shared segment they take the host pair. Each side's
// sockets read on a loop thread of its own while the test thread drives them.
#include <pjnath/errno.h>
#include <pjnath/ice_strans.h>

#include "nat_peers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>

using namespace natpeers;

namespace {

// Checks the predicate every 10 ms and once more after the loop, so a condition that comes true
// during the last sleep still counts. The predicate runs at least twice, so it must stand being
// called repeatedly.
template <class Pred>
bool waitFor(Pred done, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// One transport, its loop thread and what it reported.
class Side {
public:
    // The order matters: close() waits for work that only the running loop can finish, and stop()
    // must join the thread before the members go, since destroying a joinable std::thread
    // terminates the program.
    ~Side() {
        close();
        stop();
    }
    // Takes cfg by value so that this side's own loop and timer heap can be filled in without
    // touching the caller's copy. The loop thread starts even when creation fails; stop() joins it
    // either way.
    pj_status_t create(const std::string &name, pj_ice_strans_cfg cfg, unsigned comps) {
        cfg.loop = &loop_;
        cfg.stun_cfg.timer_heap = &loop_.timers();
        cfg.stun_cfg.rto_msec = 300;
        pj_ice_strans_cb cb;
        cb.on_ice_complete = [this](pj_ice_strans_op op, pj_status_t st) {
            std::lock_guard g(m_);
            if (op == PJ_ICE_STRANS_OP_INIT) init_ = st;
            else if (op == PJ_ICE_STRANS_OP_NEGOTIATION) nego_ = st;
        };
        cb.on_rx_data = [this](unsigned comp, std::span<const std::uint8_t> pkt, const pj_sockaddr &) {
            // Counts only the four-byte packets that exchange() sends, and the component check
            // keeps the index inside rx_.
            if (pkt.size() != 4 || comp > PJ_ICE_MAX_COMP) return;
            std::lock_guard g(m_);
            // Rebuilds the big-endian number: 00 00 03 e7 gives 3 * 256 + 231 = 999. The first
            // byte is widened to unsigned before the shift, as shifting a promoted int by 24 could
            // reach the sign bit.
            rx_[comp].push_back(std::uint32_t(pkt[0]) << 24 | pkt[1] << 16 | pkt[2] << 8 | pkt[3]);
        };
        pj_status_t st = pj_ice_strans::create(name, cfg, comps, cb, &ice);
        thread_ = std::thread([this] {
            while (!done_) loop_.poll(20);
        });
        return st;
    }
    // Destroys the transport with the loop still running; true once its relays have
    // deallocated and dropped their references on the group lock.
    bool close() {
        // A second call, such as the destructor's after a test closed the side itself, has nothing
        // left to do.
        if (!ice) return true;
        pj_grp_lock_t *lock = ice->grp_lock();
        // This extra reference keeps the lock alive past the transport, so its count can still be
        // read below. A count of 1 then means that only this reference is left.
        pj_grp_lock_add_ref(lock);
        ice->destroy();
        ice.reset();
        bool gone = waitFor([lock] { return pj_grp_lock_get_ref(lock) == 1; }, 5000);
        pj_grp_lock_dec_ref(lock);
        return gone;
    }
    // Does nothing if the thread never started or was already joined. The flag is set before the
    // wake, so the woken loop sees it and need not sit out its 20 ms poll.
    void stop() {
        if (!thread_.joinable()) return;
        done_ = true;
        loop_.wake();
        thread_.join();
    }
    std::optional<pj_status_t> init() { return get(init_); }
    std::optional<pj_status_t> nego() { return get(nego_); }
    // Returns a copy taken under the lock, because the loop thread may append while the caller
    // looks at it.
    std::vector<std::uint32_t> rx(unsigned comp) {
        std::lock_guard g(m_);
        return rx_[comp];
    }
    std::vector<pj_ice_sess_cand> cands() {
        std::vector<pj_ice_sess_cand> all, one;
        for (unsigned c = 1; c <= ice->comp_cnt(); ++c) {
            ice->enum_cands(c, &one);
            all.insert(all.end(), one.begin(), one.end());
        }
        return all;
    }

    std::shared_ptr<pj_ice_strans> ice;

private:
    // The parameter is a reference so that the optional is copied after the lock is taken; passing
    // it by value would read it unguarded.
    std::optional<pj_status_t> get(const std::optional<pj_status_t> &v) {
        std::lock_guard g(m_);
        return v;
    }
    pj::EventLoop loop_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::mutex m_;
    // Empty means not reported yet, which differs from a reported failure; negotiate() waits for a
    // value first and checks the status second.
    std::optional<pj_status_t> init_, nego_;
    // Indexed by component number, which starts at 1, hence the extra slot.
    std::vector<std::uint32_t> rx_[PJ_ICE_MAX_COMP + 1];
};

pj_ice_strans_turn_cfg relay(const std::string &ip, unsigned port, int connType) {
    pj_ice_strans_turn_cfg t;
    t.server = ip;
    t.port = port;
    t.conn_type = connType;
    t.auth_cred.type = pj_stun_auth_type::LongTerm;
    t.auth_cred.username = "alice";
    t.auth_cred.password = "secret";
    return t;
}

// Port 0 lets the system pick a free port for the host address, so two sides can share one
// address.
pj_ice_strans_cfg sideCfg(const std::string &host, const pj_ice_strans_turn_cfg &turn, const std::string &stun = "") {
    pj_ice_strans_cfg cfg;
    pj_sockaddr a;
    pj_sockaddr_init(pj_AF_INET(), &a, host, 0);
    cfg.host_addrs = {a};
    cfg.turn = {turn};
    cfg.stun.server = stun;
    return cfg;
}

// The comparison is on the address alone, since the ports are picked at run time.
bool hasType(const std::vector<pj_ice_sess_cand> &cands, pj_ice_cand_type type, const std::string &ip) {
    for (const auto &c : cands)
        if (c.type == type && pj_sockaddr_print(&c.addr) == ip) return true;
    return false;
}

// Both sides gathered: sessions made, candidates swapped, checks run to completion. The
// waits are generous: a TLS relay's sockets each load the system's trust store, slow on a
// loaded machine.
void negotiate(Side &a, Side &b) {
    // The assertions return from this helper only, not from the test that called it.
    ASSERT_TRUE(waitFor([&] { return a.init() && b.init(); }, 45000));
    ASSERT_EQ(*a.init(), PJ_SUCCESS);
    ASSERT_EQ(*b.init(), PJ_SUCCESS);
    // Sessions must exist on both sides before the credentials are read, and exactly one side
    // takes the controlling role.
    ASSERT_EQ(a.ice->init_ice(PJ_ICE_SESS_ROLE_CONTROLLING), PJ_SUCCESS);
    ASSERT_EQ(b.ice->init_ice(PJ_ICE_SESS_ROLE_CONTROLLED), PJ_SUCCESS);
    std::string ua, pa, ub, pb;
    a.ice->get_ufrag_pwd(&ua, &pa);
    b.ice->get_ufrag_pwd(&ub, &pb);
    // Each side is started with the other's credentials and candidates, never its own.
    ASSERT_EQ(a.ice->start_ice(ub, pb, b.cands()), PJ_SUCCESS);
    ASSERT_EQ(b.ice->start_ice(ua, pa, a.cands()), PJ_SUCCESS);
    ASSERT_TRUE(waitFor([&] { return a.nego() && b.nego(); }, 30000));
    ASSERT_EQ(*a.nego(), PJ_SUCCESS);
    ASSERT_EQ(*b.nego(), PJ_SUCCESS);
}

// `count` numbered packets each way on every component, at most `window` in flight.
void exchange(Side &a, Side &b, unsigned count, unsigned window = 32) {
    const pj_sockaddr none{};
    for (unsigned comp = 1; comp <= a.ice->comp_cnt(); ++comp) {
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t pkt[4] = {std::uint8_t(i >> 24), std::uint8_t(i >> 16), std::uint8_t(i >> 8),
                                         std::uint8_t(i)};
            // The slower direction holds back both. With a window of 32, packets 0 to 31 go out at
            // once, and packet 32 waits until each side has received at least one.
            ASSERT_TRUE(waitFor([&] { return a.rx(comp).size() + window > i && b.rx(comp).size() + window > i; }, 5000))
                << "stalled at " << i << " on component " << comp;
            ASSERT_EQ(a.ice->sendto(comp, pkt, none), PJ_SUCCESS);
            ASSERT_EQ(b.ice->sendto(comp, pkt, none), PJ_SUCCESS);
        }
        ASSERT_TRUE(waitFor([&] { return a.rx(comp).size() >= count && b.rx(comp).size() >= count; }, 5000));
        for (Side *s : {&a, &b}) {
            std::vector<std::uint32_t> got = s->rx(comp);
            // The wait above accepts more than `count`, so the exact size catches duplicates, and
            // the comparison by index catches loss and reordering.
            ASSERT_EQ(got.size(), count);
            for (std::uint32_t i = 0; i < count; ++i) ASSERT_EQ(got[i], i) << "component " << comp;
        }
    }
}

// Either end may be the relayed one: a client can send from its own address to the peer's relayed
// address. Only component 1 is looked at, and no valid pair counts as not relayed.
bool relayedPair(Side &s) {
    pj_ice_sess_cand l, r;
    if (s.ice->get_valid_pair(1, &l, &r) != PJ_SUCCESS) return false;
    return l.type == PJ_ICE_CAND_TYPE_RELAYED || r.type == PJ_ICE_CAND_TYPE_RELAYED;
}

std::size_t countMatches(const std::string &text, const std::string &re) {
    std::regex r(re);
    return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), r), std::sregex_iterator()));
}

enum class Relay { Udp, Tcp, Tls };

// The client controls from behind router A with a STUN server and the relay; the peer
// behind router B gathers relayed candidates only. Client-peer traffic is dropped.
void relayedRun(Relay kind) {
    TwoNat net;
    ASSERT_TRUE(net.up()) << net.setupOutput();
    // The direct path is cut before any candidate is gathered, so no check between the routers can
    // succeed first.
    ASSERT_TRUE(net.block(true));
    auto dir = scratch(kind == Relay::Udp ? "ice-relay-udp" : kind == Relay::Tcp ? "ice-relay-tcp" : "ice-relay-tls");
    CoturnConfig cc;
    cc.ip = "203.0.113.2";
    cc.netns = net.ns("srv");
    cc.tlsPort = kind == Relay::Tls ? 5349 : 0;
    Coturn turn(dir, cc);
    ASSERT_TRUE(turn.ready()) << turn.log();
    auto server = relay("203.0.113.2", 3478, kind == Relay::Udp ? PJ_TURN_TP_UDP : PJ_TURN_TP_TCP);
    std::optional<PtlsShim> shim;
    // Declared outside the branch because ca_pem points into this string, which must still exist
    // when the sides are created.
    std::string pem;
    if (kind == Relay::Tcp) {
        // The front end has to listen where coturn does, so the thread enters the server's
        // namespace first. Clients then use 3479, and the front end passes them on to 3478.
        ASSERT_TRUE(net.enter("srv"));
        server.port = 3479;
        shim.emplace(dir, 3479, 3478, std::vector<std::string>{}, "203.0.113.2");
        ASSERT_TRUE(shim->ready()) << shim->log();
    } else if (kind == Relay::Tls) {
        // The relay by address is asked for the default name, which its certificate carries.
        server.port = 5349;
        pem = readFile(dir / "cert.pem");
        server.cfg.use_tls = PJ_TRUE;
        server.cfg.ca_pem = pem.c_str();
        server.cfg.tls_default_name = "localhost";
    }
    // Declared after the relay and front end, so on an early return the sides are destroyed first
    // and can still deallocate.
    Side a, b;
    // A socket stays in the namespace its thread was in when opening it, and a new thread inherits
    // its creator's. Each side is therefore created right after entering its own namespace.
    ASSERT_TRUE(net.enter("cli"));
    ASSERT_EQ(a.create("client", sideCfg("198.51.100.2", server, "203.0.113.2"), 2), PJ_SUCCESS);
    ASSERT_TRUE(net.enter("peer"));
    auto peerCfg = sideCfg("192.0.2.2", server);
    peerCfg.relay_only = true;
    ASSERT_EQ(b.create("peer", peerCfg, 2), PJ_SUCCESS);

    negotiate(a, b);
    if (::testing::Test::HasFailure()) ADD_FAILURE() << turn.log();
    auto ca = a.cands(), cb = b.cands();
    EXPECT_TRUE(hasType(ca, PJ_ICE_CAND_TYPE_SRFLX, "203.0.113.10"));
    EXPECT_TRUE(hasType(ca, PJ_ICE_CAND_TYPE_RELAYED, "203.0.113.2"));
    // One relayed candidate for each of the two components and nothing else, as relay_only asks.
    ASSERT_EQ(cb.size(), 2u);
    for (const auto &c : cb) EXPECT_EQ(c.type, PJ_ICE_CAND_TYPE_RELAYED);
    pj_ice_sess_cand def;
    ASSERT_EQ(a.ice->get_def_cand(1, &def), PJ_SUCCESS);
    EXPECT_EQ(def.type, PJ_ICE_CAND_TYPE_RELAYED);
    EXPECT_TRUE(relayedPair(a));
    EXPECT_TRUE(relayedPair(b));
    exchange(a, b, 1000);

    // Destruction deallocates: every allocation coturn made is deleted again.
    EXPECT_TRUE(a.close());
    EXPECT_TRUE(b.close());
    // Two sides with two components each make at least four allocations. Any further ones must be
    // deleted too, which is why the counts are compared with each other; a refresh with lifetime 0
    // is TURN's way to delete.
    auto allocs = [&] { return countMatches(turn.log(), "ALLOCATE processed, success"); };
    auto deleted = [&] { return countMatches(turn.log(), "refreshed, realm=<example.test>, username=<alice>, lifetime=0"); };
    EXPECT_TRUE(waitFor([&] { return allocs() >= 4 && deleted() >= allocs(); }, 5000)) << turn.log();
}

TEST(IceRelayPeer, TwoNatsCompleteOverAUdpRelayAndCarryMediaUntilDeallocated) {
    KST_SKIP_WITHOUT_NETNS();
    relayedRun(Relay::Udp);
}

TEST(IceRelayPeer, TwoNatsCompleteOverATcpRelayBehindTheFrontEnd) {
    KST_SKIP_WITHOUT_NETNS();
    relayedRun(Relay::Tcp);
}

TEST(IceRelayPeer, TwoNatsCompleteOverATlsRelay) {
    KST_SKIP_WITHOUT_NETNS();
    relayedRun(Relay::Tls);
}

TEST(IceRelayPeer, OneSharedSegmentTakesTheHostPairDespiteTheRelay) {
    KST_SKIP_WITHOUT_NETNS();
    auto dir = scratch("ice-relay-host");
    CoturnConfig cc;
    cc.tlsPort = 0;
    Coturn turn(dir, cc);
    ASSERT_TRUE(turn.ready()) << turn.log();
    auto server = relay("127.0.0.1", 3478, PJ_TURN_TP_UDP);
    Side a, b;
    ASSERT_EQ(a.create("a", sideCfg("127.0.0.1", server), 1), PJ_SUCCESS);
    ASSERT_EQ(b.create("b", sideCfg("127.0.0.1", server), 1), PJ_SUCCESS);
    negotiate(a, b);
    // Shows that a relayed candidate was on offer, so the host pair below was preferred and not
    // merely the only choice.
    EXPECT_TRUE(hasType(a.cands(), PJ_ICE_CAND_TYPE_RELAYED, "127.0.0.1"));
    for (Side *s : {&a, &b}) {
        pj_ice_sess_cand l, r;
        ASSERT_EQ(s->ice->get_valid_pair(1, &l, &r), PJ_SUCCESS);
        EXPECT_EQ(l.type, PJ_ICE_CAND_TYPE_HOST);
        EXPECT_EQ(r.type, PJ_ICE_CAND_TYPE_HOST);
    }
    exchange(a, b, 100);
}

}  // namespace
