#include <pjnath/errno.h>
#include <pjnath/ice_strans.h>

#include "stun_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

using namespace stuntest;

namespace {

// One stream transport on the shared loop, with what it reported.
struct End {
    std::shared_ptr<pj_ice_strans> ice;
    std::optional<pj_status_t> init, nego;
    std::vector<std::vector<std::uint8_t>> rx[PJ_ICE_MAX_COMP + 1];
};

std::unique_ptr<End> makeEnd(pj::EventLoop &loop, unsigned comps) {
    auto e = std::make_unique<End>();
    pj_ice_strans_cfg cfg;
    cfg.loop = &loop;
    cfg.stun_cfg.timer_heap = &loop.timers();
    cfg.host_addrs = {addr("127.0.0.1")};
    pj_ice_strans_cb cb;
    End *ep = e.get();
    cb.on_ice_complete = [ep](pj_ice_strans_op op, pj_status_t st) {
        (op == PJ_ICE_STRANS_OP_INIT ? ep->init : ep->nego) = st;
    };
    cb.on_rx_data = [ep](unsigned comp, std::span<const std::uint8_t> pkt, const pj_sockaddr &) {
        ep->rx[comp].emplace_back(pkt.begin(), pkt.end());
    };
    EXPECT_EQ(pj_ice_strans::create("strans", cfg, comps, cb, &e->ice), PJ_SUCCESS);
    return e;
}

template <class Pred>
bool runUntil(pj::EventLoop &loop, Pred done, int ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < until) loop.poll(5);
    return done();
}

TEST(IceStrans, HostPairsCompleteAndCarryMediaOnEveryComponent) {
    pj::EventLoop loop;
    auto a = makeEnd(loop, 2);
    auto b = makeEnd(loop, 2);
    ASSERT_TRUE(runUntil(loop, [&] { return a->init && b->init; }));
    EXPECT_EQ(*a->init, PJ_SUCCESS);
    ASSERT_EQ(a->ice->init_ice(PJ_ICE_SESS_ROLE_CONTROLLING), PJ_SUCCESS);
    ASSERT_EQ(b->ice->init_ice(PJ_ICE_SESS_ROLE_CONTROLLED), PJ_SUCCESS);
    std::string ua, pa, ub, pb;
    ASSERT_EQ(a->ice->get_ufrag_pwd(&ua, &pa), PJ_SUCCESS);
    ASSERT_EQ(b->ice->get_ufrag_pwd(&ub, &pb), PJ_SUCCESS);
    EXPECT_GE(ua.size(), 4u);
    EXPECT_GE(pa.size(), 22u);
    std::vector<pj_ice_sess_cand> ca, cb, tmp;
    for (unsigned c = 1; c <= 2; ++c) {
        ASSERT_EQ(a->ice->enum_cands(c, &tmp), PJ_SUCCESS);
        ASSERT_EQ(tmp.size(), 1u);
        EXPECT_EQ(tmp[0].prio, pj_ice_calc_cand_priority(PJ_ICE_CAND_TYPE_HOST, 65535, c));
        ca.insert(ca.end(), tmp.begin(), tmp.end());
        ASSERT_EQ(b->ice->enum_cands(c, &tmp), PJ_SUCCESS);
        cb.insert(cb.end(), tmp.begin(), tmp.end());
    }
    ASSERT_EQ(a->ice->start_ice(ub, pb, cb), PJ_SUCCESS);
    ASSERT_EQ(b->ice->start_ice(ua, pa, ca), PJ_SUCCESS);
    ASSERT_TRUE(runUntil(loop, [&] { return a->nego && b->nego; }));
    EXPECT_EQ(*a->nego, PJ_SUCCESS);
    EXPECT_EQ(*b->nego, PJ_SUCCESS);

    // 1000 packets each way on each component, none lost on loopback.
    const pj_sockaddr none{};
    for (unsigned i = 0; i < 1000; ++i) {
        std::uint8_t pkt[4] = {0x80, 0x60, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        for (unsigned c = 1; c <= 2; ++c) {
            ASSERT_EQ(a->ice->sendto(c, pkt, none), PJ_SUCCESS);
            ASSERT_EQ(b->ice->sendto(c, pkt, none), PJ_SUCCESS);
        }
        if (i % 50 == 49) loop.poll(0);
    }
    ASSERT_TRUE(runUntil(loop, [&] {
        return a->rx[1].size() == 1000 && a->rx[2].size() == 1000 && b->rx[1].size() == 1000 && b->rx[2].size() == 1000;
    }));
    for (unsigned i = 0; i < 1000; ++i) ASSERT_EQ(a->rx[2][i][3], static_cast<std::uint8_t>(i));

    // Destroyed mid-way with the loop still running: nothing of it runs afterwards.
    a->ice->destroy();
    b->ice->destroy();
    a->ice.reset();
    b->ice.reset();
    loop.poll(20);
}

TEST(IceStrans, RejectsBadArguments) {
    pj::EventLoop loop;
    pj_ice_strans_cfg cfg;
    cfg.loop = &loop;
    cfg.stun_cfg.timer_heap = &loop.timers();
    cfg.host_addrs = {addr("127.0.0.1")};
    std::shared_ptr<pj_ice_strans> t;
    EXPECT_EQ(pj_ice_strans::create("x", cfg, 0, {}, &t), PJ_EINVAL);
    EXPECT_EQ(pj_ice_strans::create("x", cfg, 3, {}, &t), PJ_EINVAL);
    ASSERT_EQ(pj_ice_strans::create("x", cfg, 1, {}, &t), PJ_SUCCESS);
    EXPECT_EQ(t->start_ice("u", "p", {}), PJ_EINVALIDOP);  // no session yet
    ASSERT_EQ(t->init_ice(PJ_ICE_SESS_ROLE_CONTROLLED), PJ_SUCCESS);
    EXPECT_EQ(t->start_ice("u", "p", {}), PJ_EINVAL);      // no remote candidates
    std::vector<pj_ice_sess_cand> c;
    EXPECT_EQ(t->enum_cands(2, &c), PJ_EINVAL);
    t->destroy();
}

}  // namespace
