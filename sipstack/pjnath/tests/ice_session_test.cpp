/*
 * Checks the ICE priority and foundation formulas, then runs two ICE sessions against each other
 * in one thread, with no sockets and no real time. What a session sends is queued on a shared
 * wire, and Net::deliver() passes it through an optional address rewrite and an optional drop
 * filter to the agent that owns the destination address. Net::run() alternates timers, delivery
 * and small steps of a fake clock, so outcomes do not depend on the machine's speed. The sessions
 * use Net's timer heap and call back into Net, so a test declares its Net before its agents and
 * thereby destroys it after them.
 */
#include <pjnath/errno.h>
#include <pjnath/ice_session.h>

#include "stun_test_util.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

using namespace stuntest;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The formula is 2^32 times the smaller priority, plus twice the larger, plus one if the first is
// larger. For 100 and 50 that is 50 * 2^32 + 201. In the last row the lower part is 0x1FFFFFFFF,
// which carries into the upper half and gives 0xFFFFFFFFFFFFFFFF, the largest 64-bit value, so the
// sum has to be done in 64 bits.
TEST(IcePriority, PairPriorityTable) {
    struct Case {
        std::uint32_t g, d;
        std::uint64_t want;
    } cases[] = {
        {100, 50, (50ull << 32) + 200 + 1},  // G > D adds one
        {50, 100, (50ull << 32) + 200},
        {77, 77, (77ull << 32) + 154},       // equal: no extra bit
        {0, 0, 0},
        {0xFFFFFFFF, 0xFFFFFFFE, (0xFFFFFFFEull << 32) + 2 * 0xFFFFFFFFull + 1},
    };
    for (const auto &c : cases) EXPECT_EQ(pj_ice_calc_pair_priority(c.g, c.d), c.want) << c.g << " " << c.d;
}

// The priority is the type preference shifted by 24, plus the local preference shifted by 8, plus
// 256 minus the component. Component 1 therefore adds 255 and component 2 adds 254. The
// preferences are 126 for host, 110 for peer reflexive, 100 for server reflexive and 0 for
// relayed, so a relayed candidate with local preference 0 has just 255.
TEST(IcePriority, CandidatePriorityByTypeAndComponent) {
    struct Case {
        pj_ice_cand_type type;
        unsigned localPref, comp;
        std::uint32_t want;
    } cases[] = {
        {PJ_ICE_CAND_TYPE_HOST, 65535, 1, (126u << 24) + (65535u << 8) + 255},
        {PJ_ICE_CAND_TYPE_HOST, 65535, 2, (126u << 24) + (65535u << 8) + 254},
        {PJ_ICE_CAND_TYPE_PRFLX, 65535, 1, (110u << 24) + (65535u << 8) + 255},
        {PJ_ICE_CAND_TYPE_SRFLX, 65535, 1, (100u << 24) + (65535u << 8) + 255},
        {PJ_ICE_CAND_TYPE_RELAYED, 65535, 2, (65535u << 8) + 254},
        {PJ_ICE_CAND_TYPE_RELAYED, 0, 1, 255},
    };
    for (const auto &c : cases) EXPECT_EQ(pj_ice_calc_cand_priority(c.type, c.localPref, c.comp), c.want);
}

TEST(IcePriority, FoundationsFollowTypeAndBaseAddress) {
    // Only the port differs here, and the foundation must stay the same. The next two checks
    // change the type alone and then the IP alone, and each must give another foundation.
    EXPECT_EQ(pj_ice_calc_foundation(PJ_ICE_CAND_TYPE_HOST, addr("10.0.0.1:1000")),
              pj_ice_calc_foundation(PJ_ICE_CAND_TYPE_HOST, addr("10.0.0.1:2000")));
    EXPECT_NE(pj_ice_calc_foundation(PJ_ICE_CAND_TYPE_HOST, addr("10.0.0.1:1000")),
              pj_ice_calc_foundation(PJ_ICE_CAND_TYPE_RELAYED, addr("10.0.0.1:1000")));
    EXPECT_NE(pj_ice_calc_foundation(PJ_ICE_CAND_TYPE_HOST, addr("10.0.0.1:1000")),
              pj_ice_calc_foundation(PJ_ICE_CAND_TYPE_HOST, addr("10.0.0.2:1000")));
}

// Two agents on one fake clock; what one sends lands in the other's queue, unless dropped.
struct Net;
struct Agent {
    Net &net;
    std::string name;
    std::unique_ptr<pj_ice_sess> ice;
    // Stays empty until the session reports completion, which tells "not finished" apart from a
    // failure status.
    std::optional<pj_status_t> result;
    std::vector<Bytes> media;
    std::vector<pj_sockaddr> addrs;  // one per transport id
};

struct Net {
    pj::FakeClock clock;
    // Timers come due by the fake clock and fire only inside poll(). The clock is declared first
    // because the heap is constructed on it.
    pj_timer_heap_t heap{clock};
    struct Pkt {
        Bytes data;
        pj_sockaddr src, dst;
    };
    // Sending only queues a packet, so one session's send never runs the other session's receive
    // code from inside its callback.
    std::deque<Pkt> wire;
    // Plain pointers without ownership. An agent destroyed before the last delivery must be taken
    // out first, since deliver() follows every entry.
    std::vector<Agent *> agents;
    std::function<bool(const Pkt &)> drop;
    std::function<void(Pkt &)> nat;

    std::unique_ptr<Agent> make(const char *name, pj_ice_sess_role role, std::uint64_t tie, unsigned comps,
                                std::vector<const char *> hostAddrs) {
        // The agent is on the heap, so the pointer captured by the callbacks stays good when the
        // unique_ptr is returned. The session is filled in later because its callbacks need that
        // pointer first.
        auto a = std::make_unique<Agent>(Agent{*this, name, nullptr, {}, {}, {}});
        pj_stun_config cfg;
        cfg.timer_heap = &heap;
        cfg.rto_msec = 100;
        pj_ice_sess::Callbacks cb;
        Agent *ap = a.get();
        cb.on_ice_complete = [ap](pj_ice_sess &, pj_status_t st) { ap->result = st; };
        cb.on_tx_pkt = [this, ap](pj_ice_sess &, unsigned, unsigned tid, std::span<const std::uint8_t> pkt,
                                  const pj_sockaddr &dst) {
            // The source address is looked up by transport id. The bytes are copied because the
            // packet is delivered only after this callback has returned.
            wire.push_back({Bytes(pkt.begin(), pkt.end()), ap->addrs[tid], dst});
            return PJ_SUCCESS;
        };
        cb.on_rx_data = [ap](pj_ice_sess &, unsigned, unsigned, std::span<const std::uint8_t> pkt, const pj_sockaddr &) {
            ap->media.emplace_back(pkt.begin(), pkt.end());
        };
        a->ice = std::make_unique<pj_ice_sess>(cfg, name, role, comps, cb, std::string(name) + "uf",
                                               std::string(name) + "-password-0123", nullptr, tie);
        unsigned tid = 0;
        for (const char *h : hostAddrs) {
            for (unsigned c = 1; c <= comps; ++c) {
                pj_ice_sess_cand cand;
                cand.comp_id = c;
                cand.transport_id = tid++;
                cand.addr = addr(h);
                pj_sockaddr_set_port(&cand.addr, pj_sockaddr_get_port(&cand.addr) + c - 1);
                a->addrs.push_back(cand.addr);
                EXPECT_EQ(a->ice->add_cand(cand), PJ_SUCCESS);
            }
        }
        agents.push_back(a.get());
        return a;
    }

    // Goes on until the wire is empty, including answers that sessions queue while they receive,
    // so a whole request and response exchange takes no fake time. A packet for an address nobody
    // owns disappears.
    void deliver() {
        while (!wire.empty()) {
            // The packet is copied and popped before it is handed over, because the receiver may
            // push new packets onto the queue.
            Pkt p = wire.front();
            wire.pop_front();
            // The rewrite comes before the filter and the lookup, so both of them see the
            // translated addresses.
            if (nat) nat(p);
            if (drop && drop(p)) continue;
            // The transport id also indexes the local candidates, which works because make() adds
            // them in that order. Candidates a session learns later have no entry in addrs and are
            // never looked up here.
            for (Agent *a : agents)
                for (unsigned t = 0; t < a->addrs.size(); ++t)
                    if (pj_sockaddr_cmp(&a->addrs[t], &p.dst) == 0)
                        a->ice->on_rx_pkt(a->ice->local_cands()[t].comp_id, t, p.data, p.src);
        }
    }
    // Runs timers and delivery for ms of fake time in 5 ms steps.
    void run(unsigned ms) {
        for (unsigned t = 0; t < ms; t += 5) {
            heap.poll();
            deliver();
            clock.advance(5);
        }
    }
};

// Gives each side the other's credentials and candidates, as signalling would. Both check lists
// exist before either side starts, so the first check to arrive already finds a session that knows
// its peer.
void exchange(Agent &a, Agent &b) {
    ASSERT_EQ(a.ice->create_check_list(b.ice->local_ufrag(), b.ice->local_passwd(), b.ice->local_cands()), PJ_SUCCESS);
    ASSERT_EQ(b.ice->create_check_list(a.ice->local_ufrag(), a.ice->local_passwd(), a.ice->local_cands()), PJ_SUCCESS);
    ASSERT_EQ(a.ice->start_check(), PJ_SUCCESS);
    ASSERT_EQ(b.ice->start_check(), PJ_SUCCESS);
}

// Alice offers two addresses per component and bob one, so there is a choice of pairs for both
// sides to agree on.
TEST(IceSession, BothAgentsCompleteOnTheSamePairInEitherNominationMode) {
    for (bool aggressive : {false, true}) {
        Net net;
        auto a = net.make("alice", PJ_ICE_SESS_ROLE_CONTROLLING, 5, 2, {"10.0.0.1:4000", "192.168.1.1:4000"});
        auto b = net.make("bob", PJ_ICE_SESS_ROLE_CONTROLLED, 9, 2, {"10.0.0.2:5000"});
        pj_ice_sess_options opt;
        opt.aggressive = aggressive;
        a->ice->set_options(opt);
        exchange(*a, *b);
        net.run(3000);
        ASSERT_EQ(a->result, PJ_SUCCESS) << aggressive;
        ASSERT_EQ(b->result, PJ_SUCCESS) << aggressive;
        for (unsigned c = 1; c <= 2; ++c) {
            const auto *pa = a->ice->valid_pair(c);
            const auto *pb = b->ice->valid_pair(c);
            ASSERT_TRUE(pa && pb && pa->nominated && pb->nominated);
            const auto &al = a->ice->local_cands()[pa->lcand].addr;
            const auto &br = b->ice->remote_cands()[pb->rcand].addr;
            // The same address seen from both ends: alice's local candidate in her pair must be
            // the remote candidate in bob's. This is checked for each component on its own.
            EXPECT_EQ(pj_sockaddr_cmp(&al, &br), 0) << pj_sockaddr_print(&al, 1) << " vs " << pj_sockaddr_print(&br, 1);
        }
        // Media both ways over the chosen pairs.
        const std::uint8_t rtp[] = {0x80, 0x60, 0, 1};
        EXPECT_EQ(a->ice->send_data(1, rtp), PJ_SUCCESS);
        EXPECT_EQ(b->ice->send_data(2, rtp), PJ_SUCCESS);
        // Delivery alone, without the timers or the clock, so exactly the one packet sent each way
        // is counted.
        net.deliver();
        EXPECT_EQ(a->media.size(), 1u);
        EXPECT_EQ(b->media.size(), 1u);
        EXPECT_EQ(a->ice->role(), PJ_ICE_SESS_ROLE_CONTROLLING);
    }
}

// Both sides start in the same role. In each row the agent with the larger tie-breaker ends up
// controlling: 9 against 5 makes alice controlling whether both began as controlling or as
// controlled.
TEST(IceSession, RoleConflictsResolveByTieBreaker) {
    struct Case {
        pj_ice_sess_role ra, rb;
        std::uint64_t ta, tb;
        pj_ice_sess_role wantA;
    } cases[] = {
        {PJ_ICE_SESS_ROLE_CONTROLLING, PJ_ICE_SESS_ROLE_CONTROLLING, 9, 5, PJ_ICE_SESS_ROLE_CONTROLLING},
        {PJ_ICE_SESS_ROLE_CONTROLLING, PJ_ICE_SESS_ROLE_CONTROLLING, 5, 9, PJ_ICE_SESS_ROLE_CONTROLLED},
        {PJ_ICE_SESS_ROLE_CONTROLLED, PJ_ICE_SESS_ROLE_CONTROLLED, 9, 5, PJ_ICE_SESS_ROLE_CONTROLLING},
        {PJ_ICE_SESS_ROLE_CONTROLLED, PJ_ICE_SESS_ROLE_CONTROLLED, 5, 9, PJ_ICE_SESS_ROLE_CONTROLLED},
    };
    for (const auto &c : cases) {
        Net net;
        auto a = net.make("alice", c.ra, c.ta, 1, {"10.0.0.1:4000"});
        auto b = net.make("bob", c.rb, c.tb, 1, {"10.0.0.2:5000"});
        exchange(*a, *b);
        net.run(3000);
        SCOPED_TRACE(std::to_string(c.ta) + " vs " + std::to_string(c.tb));
        EXPECT_EQ(a->result, PJ_SUCCESS);
        EXPECT_EQ(b->result, PJ_SUCCESS);
        EXPECT_EQ(a->ice->role(), c.wantA);
        EXPECT_NE(a->ice->role(), b->ice->role());
    }
}

TEST(IceSession, TriggeredCheckAndPeerReflexiveCandidates) {
    Net net;
    auto a = net.make("alice", PJ_ICE_SESS_ROLE_CONTROLLING, 5, 1, {"10.0.0.1:4000"});
    auto b = net.make("bob", PJ_ICE_SESS_ROLE_CONTROLLED, 9, 1, {"10.0.0.2:5000"});
    // Bob is behind a NAT: his packets leave from 203.0.113.9:7000 and he told alice only his host address.
    pj_sockaddr bobPublic = addr("203.0.113.9:7000");
    pj_sockaddr bobHost = b->addrs[0];
    ASSERT_EQ(a->ice->create_check_list(b->ice->local_ufrag(), b->ice->local_passwd(), b->ice->local_cands()), PJ_SUCCESS);
    ASSERT_EQ(b->ice->create_check_list(a->ice->local_ufrag(), a->ice->local_passwd(), a->ice->local_cands()), PJ_SUCCESS);
    ASSERT_EQ(b->ice->start_check(), PJ_SUCCESS);  // only bob checks: alice answers with triggered checks
    // A NAT in front of bob: what leaves his host comes from the public address and back.
    net.nat = [&](Net::Pkt &p) {
        if (pj_sockaddr_cmp(&p.src, &bobHost) == 0) p.src = bobPublic;
        if (pj_sockaddr_cmp(&p.dst, &bobPublic) == 0) p.dst = bobHost;
    };
    auto step = [&] { net.deliver(); };
    // A single poll without moving the clock lets out bob's first check, and the delivery after it
    // brings that check to alice.
    net.heap.poll();
    step();
    // Alice learnt bob's public address as a peer-reflexive remote and queued a triggered check.
    ASSERT_EQ(a->ice->remote_cands().size(), 2u);
    EXPECT_EQ(a->ice->remote_cands()[1].type, PJ_ICE_CAND_TYPE_PRFLX);
    EXPECT_EQ(pj_sockaddr_cmp(&a->ice->remote_cands()[1].addr, &bobPublic), 0);
    // The triggered check is found by its remote candidate, index 1. It starts at -1 so that a
    // missing check fails the assertion below instead of being used as an index.
    int trig = -1;
    for (unsigned i = 0; i < a->ice->checks().size(); ++i)
        if (a->ice->checks()[i].rcand == 1) trig = static_cast<int>(i);
    ASSERT_GE(trig, 0);
    // Alice has not started yet, so nothing has been sent and both checks are still waiting.
    EXPECT_EQ(a->ice->checks()[trig].state, PJ_ICE_SESS_CHECK_STATE_WAITING);
    EXPECT_EQ(a->ice->checks()[0].state, PJ_ICE_SESS_CHECK_STATE_WAITING);
    ASSERT_EQ(a->ice->start_check(), PJ_SUCCESS);
    // The triggered check goes out first, ahead of the ordinary one.
    EXPECT_EQ(a->ice->checks()[trig].state, PJ_ICE_SESS_CHECK_STATE_IN_PROGRESS);
    EXPECT_EQ(a->ice->checks()[0].state, PJ_ICE_SESS_CHECK_STATE_WAITING);
    // Up to 600 steps of 5 ms, which is 3 s of fake time, ending early once both sides have
    // reported.
    for (int i = 0; i < 600 && !(a->result && b->result); ++i) {
        net.heap.poll();
        step();
        net.clock.advance(5);
    }
    ASSERT_EQ(a->result, PJ_SUCCESS);
    ASSERT_EQ(b->result, PJ_SUCCESS);
    // Bob's check came back mapped to the public address: a peer-reflexive local candidate.
    const auto *vb = b->ice->valid_pair(1);
    ASSERT_TRUE(vb);
    EXPECT_EQ(b->ice->local_cands()[vb->lcand].type, PJ_ICE_CAND_TYPE_PRFLX);
    EXPECT_EQ(pj_sockaddr_cmp(&b->ice->local_cands()[vb->lcand].addr, &bobPublic), 0);
}

TEST(IceSession, FailsWhenNoPathAndKeepsAliveAfterSuccess) {
    {
        Net net;
        auto a = net.make("alice", PJ_ICE_SESS_ROLE_CONTROLLING, 5, 1, {"10.0.0.1:4000"});
        auto b = net.make("bob", PJ_ICE_SESS_ROLE_CONTROLLED, 9, 1, {"10.0.0.2:5000"});
        // Every packet is lost in both directions. The 20 s run leaves time for the
        // retransmissions to run out, and both sides must then report failure rather than stay
        // silent.
        net.drop = [](const Net::Pkt &) { return true; };
        exchange(*a, *b);
        net.run(20000);
        EXPECT_EQ(a->result, PJNATH_EICEFAILED);
        EXPECT_EQ(b->result, PJNATH_EICEFAILED);
    }
    Net net;
    auto a = net.make("alice", PJ_ICE_SESS_ROLE_CONTROLLING, 5, 1, {"10.0.0.1:4000"});
    auto b = net.make("bob", PJ_ICE_SESS_ROLE_CONTROLLED, 9, 1, {"10.0.0.2:5000"});
    exchange(*a, *b);
    net.run(2000);
    ASSERT_EQ(a->result, PJ_SUCCESS);
    unsigned indications = 0;
    // The filter serves only as a counter: it returns false, so each packet still goes through.
    net.drop = [&](const Net::Pkt &p) {
        pj_stun_msg m;
        if (pj_stun_msg_decode(p.data, PJ_STUN_IS_DATAGRAM, &m) == PJ_SUCCESS && PJ_STUN_IS_INDICATION(m.type)) ++indications;
        return false;
    };
    // The clock is already up to 2 s past completion, and 31 s more pass the 15 s and 30 s marks
    // but not 45 s. Two agents sending twice make 4.
    net.run(31000);
    EXPECT_EQ(indications, 4u);  // two each at 15 s and 30 s
}

TEST(IceSession, DestroyedMidCheckAndUnknownCredentialsRefused) {
    Net net;
    auto a = net.make("alice", PJ_ICE_SESS_ROLE_CONTROLLING, 5, 1, {"10.0.0.1:4000"});
    auto b = net.make("bob", PJ_ICE_SESS_ROLE_CONTROLLED, 9, 1, {"10.0.0.2:5000"});
    // Bob expects a different password: every check fails integrity with 401.
    ASSERT_EQ(a->ice->create_check_list(b->ice->local_ufrag(), "wrong-password-here", b->ice->local_cands()), PJ_SUCCESS);
    ASSERT_EQ(b->ice->create_check_list(a->ice->local_ufrag(), a->ice->local_passwd(), a->ice->local_cands()), PJ_SUCCESS);
    ASSERT_EQ(a->ice->start_check(), PJ_SUCCESS);
    net.run(500);
    // The list holds a single pair, so its failure fails the whole session.
    EXPECT_EQ(a->result, PJNATH_EICEFAILED);
    EXPECT_EQ(a->ice->checks()[0].err_code, PJ_STATUS_FROM_STUN_CODE(401));
    ASSERT_EQ(b->ice->start_check(), PJ_SUCCESS);
    net.heap.poll();
    // Bob was made second and so is entry 1. He is taken out before he is destroyed, because
    // deliver() would otherwise follow a dangling pointer.
    net.agents.erase(net.agents.begin() + 1);
    b.reset();  // with its check in flight and its timers scheduled
    // Throws away what bob sent while he was alive, so that alice does not receive it.
    net.wire.clear();
    // Five more seconds would bring any timer he left on the heap due, and it would then run on a
    // destroyed session.
    net.run(5000);
    EXPECT_TRUE(net.wire.empty());  // nothing of bob's fires after his end
}

}  // namespace
