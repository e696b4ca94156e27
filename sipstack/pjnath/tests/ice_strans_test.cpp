/*
 * Drives the ICE stream transport over real loopback sockets, from gathering candidates to media
 * and teardown. The order is the same throughout: create, wait for the INIT report, init_ice, swap
 * credentials and candidates by hand, start_ice, wait for the negotiation report, send, destroy.
 * Reports arrive through callbacks that write into objects owned by the test, so a loop has to be
 * polled for anything to happen, and those objects must outlive the transports. Some tests run in
 * real time and one spreads sockets and timers over two threads. Those about deadlines use a fake
 * clock, moved only after the sockets have been polled.
 */
#include <pjnath/errno.h>
#include <pjnath/ice_strans.h>

#include "scripted_relay.h"
#include "stun_test_util.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

using namespace stuntest;

namespace {

// One stream transport on the shared loop, with what it reported.
struct End {
    std::shared_ptr<pj_ice_strans> ice;
    // Empty until the phase has been reported, so waiting for a value also covers a reported
    // failure.
    std::optional<pj_status_t> init, nego;
    // Indexed directly by component id. The ids start at 1, hence the extra slot.
    std::vector<std::vector<std::uint8_t>> rx[PJ_ICE_MAX_COMP + 1];
};

// The callbacks hold a plain pointer to the End, so it must live as long as its transport can
// still report. As it is on the heap, returning the unique_ptr does not move it.
std::unique_ptr<End> makeEnd(pj::EventLoop &loop, unsigned comps) {
    auto e = std::make_unique<End>();
    pj_ice_strans_cfg cfg;
    cfg.loop = &loop;
    // Sockets and timers belong to the same loop, so every callback runs inside poll() on the test
    // thread and End needs no lock.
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

// Polls in real time for up to ms milliseconds. The condition is tested once more at the end, so
// one that comes true in the last poll still counts.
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
    // ICE asks for at least 4 characters of user fragment and 22 of password.
    EXPECT_GE(ua.size(), 4u);
    EXPECT_GE(pa.size(), 22u);
    std::vector<pj_ice_sess_cand> ca, cb, tmp;
    for (unsigned c = 1; c <= 2; ++c) {
        ASSERT_EQ(a->ice->enum_cands(c, &tmp), PJ_SUCCESS);
        // With one host address and no server configured, a component has exactly one candidate.
        ASSERT_EQ(tmp.size(), 1u);
        EXPECT_EQ(tmp[0].prio, pj_ice_calc_cand_priority(PJ_ICE_CAND_TYPE_HOST, 65535, c));
        ca.insert(ca.end(), tmp.begin(), tmp.end());
        ASSERT_EQ(b->ice->enum_cands(c, &tmp), PJ_SUCCESS);
        cb.insert(cb.end(), tmp.begin(), tmp.end());
    }
    // Each side is started with the other's credentials and candidates. Crossing them over is the
    // caller's job, as the transport does no signalling.
    ASSERT_EQ(a->ice->start_ice(ub, pb, cb), PJ_SUCCESS);
    ASSERT_EQ(b->ice->start_ice(ua, pa, ca), PJ_SUCCESS);
    ASSERT_TRUE(runUntil(loop, [&] { return a->nego && b->nego; }));
    EXPECT_EQ(*a->nego, PJ_SUCCESS);
    EXPECT_EQ(*b->nego, PJ_SUCCESS);

    // 1000 packets each way on each component, none lost on loopback.
    const pj_sockaddr none{};
    for (unsigned i = 0; i < 1000; ++i) {
        // The packet number is in the last two bytes, high byte first, so packet 999 ends in 0x03
        // 0xE7.
        std::uint8_t pkt[4] = {0x80, 0x60, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        for (unsigned c = 1; c <= 2; ++c) {
            ASSERT_EQ(a->ice->sendto(c, pkt, none), PJ_SUCCESS);
            ASSERT_EQ(b->ice->sendto(c, pkt, none), PJ_SUCCESS);
        }
        // The sockets are read only when the loop is polled. Doing so every 50 rounds keeps the
        // backlog to about 50 packets per socket, since a full receive buffer would drop datagrams
        // even on loopback.
        if (i % 50 == 49) loop.poll(0);
    }
    ASSERT_TRUE(runUntil(loop, [&] {
        return a->rx[1].size() == 1000 && a->rx[2].size() == 1000 && b->rx[1].size() == 1000 && b->rx[2].size() == 1000;
    }));
    // Checks order as well as number. Only the low byte is compared, so packet 300 is expected to
    // carry 44.
    for (unsigned i = 0; i < 1000; ++i) ASSERT_EQ(a->rx[2][i][3], static_cast<std::uint8_t>(i));

    // Destroyed mid-way with the loop still running: nothing of it runs afterwards.
    a->ice->destroy();
    b->ice->destroy();
    a->ice.reset();
    b->ice.reset();
    // Gives any callback left behind a chance to run while the loop and both Ends still exist.
    loop.poll(20);
}

TEST(IceStrans, RejectsBadArguments) {
    pj::EventLoop loop;
    pj_ice_strans_cfg cfg;
    cfg.loop = &loop;
    cfg.stun_cfg.timer_heap = &loop.timers();
    cfg.host_addrs = {addr("127.0.0.1")};
    std::shared_ptr<pj_ice_strans> t;
    // Zero components and three are refused, while one is accepted below with an empty set of
    // callbacks.
    EXPECT_EQ(pj_ice_strans::create("x", cfg, 0, {}, &t), PJ_EINVAL);
    EXPECT_EQ(pj_ice_strans::create("x", cfg, 3, {}, &t), PJ_EINVAL);
    ASSERT_EQ(pj_ice_strans::create("x", cfg, 1, {}, &t), PJ_SUCCESS);
    // The same call is made before and after init_ice. The first time the missing session is
    // reported, and the second time the empty candidate list.
    EXPECT_EQ(t->start_ice("u", "p", {}), PJ_EINVALIDOP);  // no session yet
    ASSERT_EQ(t->init_ice(PJ_ICE_SESS_ROLE_CONTROLLED), PJ_SUCCESS);
    EXPECT_EQ(t->start_ice("u", "p", {}), PJ_EINVAL);      // no remote candidates
    std::vector<pj_ice_sess_cand> c;
    // The transport was created with one component, so component 2 is out of range.
    EXPECT_EQ(t->enum_cands(2, &c), PJ_EINVAL);
    t->destroy();

    cfg.relay_only = true;  // relay-only needs a relay
    EXPECT_EQ(pj_ice_strans::create("x", cfg, 1, {}, &t), PJ_EINVAL);
    // Switched off again so that the next refusal can come only from having one TURN server too
    // many.
    cfg.relay_only = false;
    cfg.turn.resize(PJ_ICE_MAX_TURN + 1);
    EXPECT_EQ(pj_ice_strans::create("x", cfg, 1, {}, &t), PJ_EINVAL);
}

// A STUN server on loopback that tells every host socket it is 198.51.100.7:<its port>.
TEST(IceStrans, ServerReflexiveCandidateBecomesTheDefault) {
    pj::EventLoop loop;
    int srv = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    // Port 0 lets the kernel choose a free port. getsockname then writes the chosen one back into
    // srvAddr, from where it goes into the configuration.
    pj_sockaddr srvAddr = addr("127.0.0.1:0");
    socklen_t len = sizeof(sockaddr_in);
    ASSERT_EQ(::bind(srv, &srvAddr.addr, len), 0);
    ::getsockname(srv, &srvAddr.addr, &len);
    loop.addSocket(srv, pj::kIoRead, [srv](std::uint32_t) {
        std::uint8_t buf[1500];
        pj_sockaddr src{};
        socklen_t l = sizeof(src);
        ssize_t n = ::recvfrom(srv, buf, sizeof buf, 0, &src.addr, &l);
        pj_stun_msg req;
        // A failed read or a datagram that does not decode as STUN gets no answer.
        if (n <= 0 || pj_stun_msg_decode({buf, std::size_t(n)}, PJ_STUN_IS_DATAGRAM, &req) != PJ_SUCCESS) return;
        pj_sockaddr mapped = addr("198.51.100.7");
        // Only the IP is invented. The port is the one the request came from, which lets the test
        // below tie each mapped address to its own socket.
        pj_sockaddr_set_port(&mapped, pj_sockaddr_get_port(&src));
        // The response is built from the request, since a STUN client matches answers by the
        // transaction id.
        pj_stun_msg res = pj_stun_msg_create_response(req);
        res.add_addr(PJ_STUN_ATTR_XOR_MAPPED_ADDR, mapped);
        auto pkt = signedPacket(res, {});
        ::sendto(srv, pkt.data(), pkt.size(), 0, &src.addr, l);
    });
    pj_ice_strans_cfg cfg;
    cfg.loop = &loop;
    cfg.stun_cfg.timer_heap = &loop.timers();
    cfg.host_addrs = {addr("127.0.0.1")};
    cfg.stun.server = "127.0.0.1";
    cfg.stun.port = pj_sockaddr_get_port(&srvAddr);
    std::optional<pj_status_t> init;
    pj_ice_strans_cb cb;
    cb.on_ice_complete = [&](pj_ice_strans_op op, pj_status_t st) {
        if (op == PJ_ICE_STRANS_OP_INIT) init = st;
    };
    std::shared_ptr<pj_ice_strans> t;
    ASSERT_EQ(pj_ice_strans::create("x", cfg, 2, cb, &t), PJ_SUCCESS);
    // The server's handler runs only inside poll(), and the loop has not been polled yet, so no
    // answer can have arrived.
    EXPECT_FALSE(t->is_ready());  // the bindings are still out
    ASSERT_TRUE(runUntil(loop, [&] { return init.has_value(); }));
    EXPECT_EQ(*init, PJ_SUCCESS);
    for (unsigned c = 1; c <= 2; ++c) {
        std::vector<pj_ice_sess_cand> cands;
        ASSERT_EQ(t->enum_cands(c, &cands), PJ_SUCCESS);
        // The host candidate and the server-reflexive one that was made from it.
        ASSERT_EQ(cands.size(), 2u);
        pj_ice_sess_cand def;
        ASSERT_EQ(t->get_def_cand(c, &def), PJ_SUCCESS);
        EXPECT_EQ(def.type, PJ_ICE_CAND_TYPE_SRFLX);
        EXPECT_EQ(pj_sockaddr_print(&def.addr), "198.51.100.7");
        // The server sent back the source port, so the mapped port must be that of the host socket
        // behind the candidate.
        EXPECT_EQ(pj_sockaddr_get_port(&def.addr), pj_sockaddr_get_port(&def.base_addr));
        EXPECT_EQ(pj_sockaddr_cmp(&def.base_addr, &cands[0].addr), 0);  // its host
        EXPECT_EQ(def.prio, pj_ice_calc_cand_priority(PJ_ICE_CAND_TYPE_SRFLX, 65535, c));
    }
    t->destroy();
    // The socket leaves the loop before it is closed, because a closed descriptor number can be
    // given to another socket while the loop still watches it.
    loop.removeSocket(srv);
    ::close(srv);
}

// Sockets read on a worker loop while the session's timers (pacing, retransmissions,
// keep-alives) run on another thread's heap and the test thread sends and destroys.
TEST(IceStrans, WorkerLoopAndTimerThreadShareTheSessionSafely) {
    // One loop is polled for the sockets and the other only for its timer heap, each on a thread
    // of its own.
    pj::EventLoop worker, timers;
    std::atomic<bool> done{false};
    std::thread w([&] {
        while (!done) worker.poll(5);
    });
    std::thread tt([&] {
        while (!done) timers.poll(5);
    });
    // Callbacks can come from either thread while the test thread reads, so every access goes
    // through the mutex until both transports are done.
    struct Shared {
        std::mutex m;
        std::optional<pj_status_t> init, nego;
        unsigned rx = 0;
    };
    auto make = [&](Shared &sh, std::shared_ptr<pj_ice_strans> *out) {
        pj_ice_strans_cfg cfg;
        cfg.loop = &worker;
        cfg.stun_cfg.timer_heap = &timers.timers();
        cfg.host_addrs = {addr("127.0.0.1")};
        // One second, so that keep-alives fall due within the 1.3 s of media sent below.
        cfg.opt.keep_alive_sec = 1;
        pj_ice_strans_cb cb;
        cb.on_ice_complete = [&sh](pj_ice_strans_op op, pj_status_t st) {
            std::lock_guard g(sh.m);
            (op == PJ_ICE_STRANS_OP_INIT ? sh.init : sh.nego) = st;
        };
        cb.on_rx_data = [&sh](unsigned, std::span<const std::uint8_t>, const pj_sockaddr &) {
            std::lock_guard g(sh.m);
            ++sh.rx;
        };
        return pj_ice_strans::create("mt", cfg, 2, cb, out);
    };
    // Looks up to 1000 times with 5 ms between, about 5 s in all. The lock is held only for the
    // look and not for the sleep, so callbacks are not held up. Nothing is polled here, as the two
    // threads do that.
    auto until = [](Shared &sh, auto pred) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard g(sh.m);
                if (pred(sh)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    // Takes a pair of transports from gathering to running checks and returns without waiting for
    // the outcome. The first part of the test waits for it afterwards, while the rounds at the end
    // destroy the transports at once.
    auto start = [&](Shared &sa, Shared &sb, pj_ice_strans &a, pj_ice_strans &b) {
        EXPECT_TRUE(until(sa, [](Shared &s) { return s.init.has_value(); }));
        EXPECT_TRUE(until(sb, [](Shared &s) { return s.init.has_value(); }));
        a.init_ice(PJ_ICE_SESS_ROLE_CONTROLLING);
        b.init_ice(PJ_ICE_SESS_ROLE_CONTROLLED);
        std::string ua, pa, ub, pb;
        a.get_ufrag_pwd(&ua, &pa);
        b.get_ufrag_pwd(&ub, &pb);
        std::vector<pj_ice_sess_cand> ca, cb, tmp;
        for (unsigned c = 1; c <= 2; ++c) {
            a.enum_cands(c, &tmp);
            ca.insert(ca.end(), tmp.begin(), tmp.end());
            b.enum_cands(c, &tmp);
            cb.insert(cb.end(), tmp.begin(), tmp.end());
        }
        EXPECT_EQ(a.start_ice(ub, pb, cb), PJ_SUCCESS);
        EXPECT_EQ(b.start_ice(ua, pa, ca), PJ_SUCCESS);
    };

    Shared sa, sb;
    std::shared_ptr<pj_ice_strans> a, b;
    ASSERT_EQ(make(sa, &a), PJ_SUCCESS);
    ASSERT_EQ(make(sb, &b), PJ_SUCCESS);
    start(sa, sb, *a, *b);
    ASSERT_TRUE(until(sa, [](Shared &s) { return s.nego.has_value(); }));
    ASSERT_TRUE(until(sb, [](Shared &s) { return s.nego.has_value(); }));
    EXPECT_EQ(*sa.nego, PJ_SUCCESS);
    // Media from this thread while keep-alives go out from the timer thread.
    const pj_sockaddr none{};
    const std::uint8_t pkt[4] = {0x80, 0, 0, 1};
    auto stopAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(1300);
    unsigned sent = 0;
    while (std::chrono::steady_clock::now() < stopAt) {
        // sent % 2 is 0 or 1, so packets go to components 1 and 2 in turn.
        a->sendto(1 + sent % 2, pkt, none);
        b->sendto(1 + sent % 2, pkt, none);
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Each round sent one packet from a to b, so b must have counted at least as many as there
    // were rounds.
    EXPECT_TRUE(until(sb, [sent](Shared &s) { return s.rx >= sent; }));
    a->destroy();
    b->destroy();

    // Destroyed mid-check, again and again, with both threads running.
    for (int round = 0; round < 10; ++round) {
        // The callbacks keep references to these two, which go at the end of the round. They are
        // declared before the transports so that they also outlive them if an assertion leaves
        // early.
        Shared s1, s2;
        std::shared_ptr<pj_ice_strans> x, y;
        ASSERT_EQ(make(s1, &x), PJ_SUCCESS);
        ASSERT_EQ(make(s2, &y), PJ_SUCCESS);
        start(s1, s2, *x, *y);
        // Waits 0, 3, 6 and so on up to 27 ms, so that destruction meets the checks at a different
        // stage in each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
        x->destroy();
        y->destroy();
        x.reset();
        y.reset();
    }
    // Both threads see the flag after their current poll, which waits at most about 5 ms. They
    // must be joined before the loops they poll go out of scope.
    done = true;
    w.join();
    tt.join();
}

}  // namespace

namespace {

// Polls the loop while the fake clock moves in 100 ms steps, until done or `limitMs`.
template <class Pred>
void advanceUntil(pj::EventLoop &loop, pj::FakeClock &clock, Pred done, std::int64_t limitMs) {
    // The clock and the sockets are independent, so the loop is polled five times without waiting
    // before each step. That lets requests and answers pass over loopback before fake time can run
    // into a timeout. The second look at done() stops the clock at the step where the condition
    // came true. Both ends of the range count, so a limit of 20000 allows 201 steps.
    for (std::int64_t t = 0; t <= limitMs && !done(); t += 100) {
        for (int i = 0; i < 5; ++i) loop.poll(0);
        if (!done()) clock.advance(100);
    }
}

// With two relays answering and one silent INIT is due after 2 s, with one of each after 4 s, and
// with two silent after 14 s. In all three cases it must report success, because the host
// candidate is there in any case.
TEST(IceStrans, GatheringDeadlineReportsWhatTheRelaysGaveOnce) {
    // Relays that answer and relays that stay silent; INIT's time on the fake clock.
    struct Case {
        unsigned answering, silent;
        std::int64_t initAtMs;
    };
    for (const Case &c : {Case{2, 1, 2000}, Case{1, 1, 4000}, Case{0, 2, 14000}}) {
        pj::FakeClock clock;
        pj::EventLoop loop(clock);
        std::vector<std::unique_ptr<ScriptedRelay>> relays;
        pj_ice_strans_cfg cfg;
        cfg.loop = &loop;
        cfg.stun_cfg.timer_heap = &loop.timers();
        cfg.host_addrs = {addr("127.0.0.1")};
        cfg.gathering_deadline = true;
        // The first relays answer and the rest do not. For 2 and 1, relays 0 and 1 answer and
        // relay 2 stays silent.
        for (unsigned i = 0; i < c.answering + c.silent; ++i) {
            relays.push_back(std::make_unique<ScriptedRelay>(loop, i < c.answering));
            cfg.turn.push_back(relays.back()->cfg());
        }
        // A list rather than a single value, so that a second INIT report would be noticed, with
        // the fake time at which each one came.
        std::vector<std::pair<pj_status_t, std::int64_t>> inits;
        pj_ice_strans_cb cb;
        cb.on_ice_complete = [&](pj_ice_strans_op op, pj_status_t st) {
            if (op == PJ_ICE_STRANS_OP_INIT) inits.emplace_back(st, clock.nowMs());
        };
        std::shared_ptr<pj_ice_strans> t;
        const std::int64_t start = clock.nowMs();
        ASSERT_EQ(pj_ice_strans::create("deadline", cfg, 1, cb, &t), PJ_SUCCESS);
        advanceUntil(loop, clock, [&] { return !inits.empty(); }, 20000);
        ASSERT_EQ(inits.size(), 1u) << c.answering;
        EXPECT_EQ(inits[0].first, PJ_SUCCESS);
        // The callback notes the time itself, and the clock moves in steps of 100 ms, so the
        // comparison can be exact.
        EXPECT_EQ(inits[0].second - start, c.initAtMs) << c.answering << " answering relays";
        std::vector<pj_ice_sess_cand> cands;
        t->enum_cands(1, &cands);
        EXPECT_EQ(cands.size(), 1u + c.answering);  // the host and each relay that answered
        // The silent relays end much later; INIT is not reported again.
        advanceUntil(loop, clock, [] { return false; }, 45000);
        EXPECT_EQ(inits.size(), 1u);
        t->destroy();
        advanceUntil(loop, clock, [] { return false; }, 45000);  // every relay deallocates or times out, and goes
    }
}

// Relays whose deallocation the server leaves unanswered still need the timer heap: they are
// counted on it until its owner ends them, and then they go, dropping their hold on the lock.
TEST(IceStrans, RelaysStillDeallocatingAreCountedOnTheirHeapUntilEnded) {
    pj::FakeClock clock;
    pj::EventLoop loop(clock);
    ScriptedRelay relay(loop, true);
    pj_ice_strans_cfg cfg;
    cfg.loop = &loop;
    cfg.stun_cfg.timer_heap = &loop.timers();
    cfg.host_addrs = {addr("127.0.0.1")};
    cfg.turn = {relay.cfg()};
    bool ready = false;
    pj_ice_strans_cb cb;
    // Once set the flag stays set, whatever is reported later. The status is not looked at, since
    // the allocations are counted below.
    cb.on_ice_complete = [&](pj_ice_strans_op op, pj_status_t) { ready = ready || op == PJ_ICE_STRANS_OP_INIT; };
    std::shared_ptr<pj_ice_strans> t;
    ASSERT_EQ(pj_ice_strans::create("dealloc", cfg, 2, cb, &t), PJ_SUCCESS);
    advanceUntil(loop, clock, [&] { return ready; }, 5000);
    // One relay serves both components, and each component needs an allocation of its own.
    ASSERT_EQ(relay.allocations(), 2u);
    EXPECT_EQ(pj_turn_sock_count(&loop.timers()), 2u);

    pj_grp_lock_t *lock = t->grp_lock();
    // The test's own reference keeps the lock alive after the transport is gone, so that its count
    // can still be read.
    pj_grp_lock_add_ref(lock);
    t->destroy();
    t.reset();
    // The clock stands still here, so no timeout can end the relays early. Only the two
    // deallocation requests get through.
    for (int i = 0; i < 50 && relay.deallocations() < 2; ++i) loop.poll(0);
    ASSERT_EQ(relay.deallocations(), 2u);
    EXPECT_EQ(pj_turn_sock_count(&loop.timers()), 2u) << "waiting for the relay's answer";
    // More than the test's own reference is left, so the waiting relays still hold the lock.
    EXPECT_GT(pj_grp_lock_get_ref(lock), 1);

    pj_turn_sock_end_all(&loop.timers());
    // The sockets do not have to be gone when the call returns, so the loop gets up to 10 polls to
    // finish them.
    for (int i = 0; i < 10 && pj_turn_sock_count(&loop.timers()) > 0; ++i) loop.poll(0);
    EXPECT_EQ(pj_turn_sock_count(&loop.timers()), 0u);
    // What is left is the reference taken above, and the next line gives it back.
    EXPECT_EQ(pj_grp_lock_get_ref(lock), 1);
    pj_grp_lock_dec_ref(lock);
}

// Peer b sends or falls silent on one component while a's monitor is watched. With a limit of 20 s
// and ticks of 5 s, the first three silent ticks report only a timeout and the fourth, at 20 s,
// adds the restart request. With 5 s the first silent tick reports both. Recovery is reported
// once, and the media after it reports nothing.
TEST(IceStrans, DataMonitorReportsSilenceRecoveryAndRestart) {
    struct Case {
        unsigned retrySec;
        // Per 5-s tick of the judged component: whether the peer sends on it, and what
        // must be reported. The other component always carries media.
        std::vector<std::pair<bool, std::vector<pj_status_t>>> ticks;
        // Only the last row sets this to 2, where the RTCP codes are expected in place of the RTP
        // ones.
        unsigned comp = 1;
    };
    const Case cases[] = {
        {20,
         {{false, {PJ_RTP_COMP_TIMEOUT}},
          {false, {PJ_RTP_COMP_TIMEOUT}},
          {false, {PJ_RTP_COMP_TIMEOUT}},
          {false, {PJ_RTP_COMP_TIMEOUT, PJ_REICE_STREAM}},
          {true, {PJ_RTP_COMP_RECOVERED}},
          {true, {}}}},
        {5, {{false, {PJ_RTP_COMP_TIMEOUT, PJ_REICE_STREAM}}, {true, {PJ_RTP_COMP_RECOVERED}}, {true, {}}}},
        {3, {{false, {PJ_RTP_COMP_TIMEOUT}}, {true, {PJ_RTP_COMP_RECOVERED}}, {true, {}}}},  // never a restart
        {20, {{false, {PJ_RTCP_COMP_TIMEOUT}}, {true, {PJ_RTCP_COMP_RECOVERED}}}, 2},
    };
    for (const Case &c : cases) {
        pj::FakeClock clock;
        pj::EventLoop loop(clock);
        pj_ice_strans_cfg cfg;
        cfg.loop = &loop;
        cfg.stun_cfg.timer_heap = &loop.timers();
        cfg.host_addrs = {addr("127.0.0.1")};
        cfg.data_monitor = true;
        cfg.silence_timeout_sec = c.retrySec;
        cfg.opt.keep_alive_sec = 3600;  // no keep-alive is taken for data here
        struct Seen {
            std::optional<pj_status_t> init, nego;
            std::int64_t negoAt = 0;
            std::vector<pj_status_t> reports;
        } sa, sb;
        auto make = [&](Seen &s, std::shared_ptr<pj_ice_strans> *out) {
            pj_ice_strans_cb cb;
            cb.on_ice_complete = [&s, &clock](pj_ice_strans_op op, pj_status_t st) {
                if (op == PJ_ICE_STRANS_OP_INIT) {
                    s.init = st;
                } else if (op == PJ_ICE_STRANS_OP_NEGOTIATION) {
                    s.nego = st;
                    // The time at which negotiation completed, which is what the monitor's ticks
                    // are counted from.
                    s.negoAt = clock.nowMs();
                } else {
                    // Neither INIT nor negotiation, so this is a report made while the stream
                    // runs. They are kept in order of arrival.
                    s.reports.push_back(st);
                }
            };
            return pj_ice_strans::create("monitor", cfg, 2, cb, out);
        };
        std::shared_ptr<pj_ice_strans> a, b;
        ASSERT_EQ(make(sa, &a), PJ_SUCCESS);
        ASSERT_EQ(make(sb, &b), PJ_SUCCESS);
        advanceUntil(loop, clock, [&] { return sa.init && sb.init; }, 1000);
        a->init_ice(PJ_ICE_SESS_ROLE_CONTROLLING);
        b->init_ice(PJ_ICE_SESS_ROLE_CONTROLLED);
        std::string ua, pa, ub, pb;
        a->get_ufrag_pwd(&ua, &pa);
        b->get_ufrag_pwd(&ub, &pb);
        std::vector<pj_ice_sess_cand> ca, cbs, tmp;
        for (unsigned comp = 1; comp <= 2; ++comp) {
            a->enum_cands(comp, &tmp);
            ca.insert(ca.end(), tmp.begin(), tmp.end());
            b->enum_cands(comp, &tmp);
            cbs.insert(cbs.end(), tmp.begin(), tmp.end());
        }
        ASSERT_EQ(a->start_ice(ub, pb, cbs), PJ_SUCCESS);
        ASSERT_EQ(b->start_ice(ua, pa, ca), PJ_SUCCESS);
        advanceUntil(loop, clock, [&] { return sa.nego && sb.nego; }, 5000);
        ASSERT_EQ(sa.nego, PJ_SUCCESS);
        const pj_sockaddr none{};
        const std::uint8_t pkt[4] = {0x80, 0x60, 0, 1};
        // A's ticks come every 5 s from its completion; the first, with media flowing,
        // only settles what the checks left.
        const std::int64_t t0 = sa.negoAt;
        // Plays one 5 s tick in steps of 100 ms. 3 - comp is the other component, 2 for 1 and 1
        // for 2. Polling before the step lets a packet arrive at the time it was sent, and polling
        // after it fires whatever came due, so the step that ends the tick also collects that
        // tick's reports. Clearing first leaves only this tick's reports to compare.
        auto runTick = [&](std::int64_t tick, bool sends) {
            sa.reports.clear();
            while (clock.nowMs() < t0 + tick * 5000) {
                b->sendto(3 - c.comp, pkt, none);
                if (sends) b->sendto(c.comp, pkt, none);
                for (int i = 0; i < 3; ++i) loop.poll(0);
                clock.advance(100);
                for (int i = 0; i < 3; ++i) loop.poll(0);
            }
        };
        runTick(1, true);
        EXPECT_TRUE(sa.reports.empty());
        // Tick 1 has been used up, and the counter goes up before each run, so the first row of
        // the table is tick 2, from 5 to 10 s after completion.
        std::int64_t tick = 1;
        for (const auto &[sends, expected] : c.ticks) {
            runTick(++tick, sends);
            // The vectors are compared in order, so where both are due the timeout has to come
            // before the restart request.
            EXPECT_EQ(sa.reports, expected) << "retry " << c.retrySec << ", tick " << tick;
        }
        a->destroy();
        b->destroy();
    }
}

}  // namespace
