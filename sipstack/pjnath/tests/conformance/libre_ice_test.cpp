// Our ICE agent against libre's icem over loopback UDP: libre runs re_main in a thread of
// its own, ours runs its socket and timers in another; both must agree on the pair.
#include <gtest/gtest.h>

extern "C" {
#include <re.h>
}

#include <pjnath/errno.h>
#include <pjnath/ice_session.h>

#include <pj/clock.h>

#include <atomic>
#include <future>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs one ICE negotiation per test case and compares what the two agents report. run() opens our
// socket, builds our session and fills a LibreSide with our candidate and credentials, then starts
// libreMain and waits on the port promise to learn where libre listens. It then pumps packets and
// timers until both completion callbacks have fired or ten seconds pass. The LibreSide is the only
// state the two sides share: its plain strings are written before the thread starts or read after
// it is joined, and the atomics carry what must be seen while both run.
struct LibreSide {
    enum ice_role role;
    std::uint64_t tie;
    std::string peerCand, peerUfrag, peerPwd;  // ours, as SDP attributes
    std::promise<unsigned> port;               // libre's socket port, once bound
    // Stays -1 until libre's completion callback stores its result, so a value of 0 or more tells
    // run() that libre has finished.
    std::atomic<int> err{-1};
    std::atomic<bool> stop{false};  // set by our side once both are done
    std::atomic<int> finalRole{ICE_ROLE_UNKNOWN};
    std::string selectedRemote;
    struct icem *icem = nullptr;
    void *timer = nullptr;
};

void libreMain(LibreSide *s) {
    libre_init();
    struct sa laddr;
    sa_set_str(&laddr, "127.0.0.1", 0);
    struct udp_sock *us = nullptr;
    int err = udp_listen(&us, &laddr, nullptr, nullptr);
    // The socket was bound to port 0, so this fetches the port the system chose, which the
    // candidate and the promise below both need.
    udp_local_get(us, &laddr);
    err |= icem_alloc(&s->icem, ICE_MODE_FULL, s->role, IPPROTO_UDP, 0, s->tie, "libreufrag", "librepassword0123456789",
                      [](int e, bool, void *arg) {
                          auto *side = static_cast<LibreSide *>(arg);
                          side->err = e;
                          side->finalRole = icem_local_role(side->icem);
                          const struct ice_cand *rc = icem_selected_rcand(side->icem, 1);
                          if (rc) {
                              char buf[64];
                              // %J prints address and port together, the form run() compares with
                              // our own printed address.
                              re_snprintf(buf, sizeof buf, "%J", icem_lcand_addr(rc));
                              side->selectedRemote = buf;
                          }
                      },
                      s);
    err |= icem_comp_add(s->icem, 1, us);
    err |= icem_cand_add(s->icem, 1, 0, "lo", &laddr);
    // Set on failure too, with 0, because run() blocks on this promise and would otherwise never
    // return.
    s->port.set_value(err ? 0 : sa_port(&laddr));
    err |= icem_sdp_decode(s->icem, "ice-ufrag", s->peerUfrag.c_str());
    err |= icem_sdp_decode(s->icem, "ice-pwd", s->peerPwd.c_str());
    err |= icem_sdp_decode(s->icem, "candidate", s->peerCand.c_str());
    err |= icem_conncheck_start(s->icem);
    if (!err) {
        // Keeps answering checks until told to stop.
        struct tmr poller;
        tmr_init(&poller);
        // Being static, tick can be named inside its own lambda without a capture, and only a
        // captureless lambda converts to the plain function pointer a libre timer takes.
        static void (*tick)(void *) = [](void *arg) {
            auto *side = static_cast<LibreSide *>(arg);
            // The loop is cancelled from inside a timer so that re_cancel runs on libre's own
            // thread; the stop flag is noticed within about 10 ms.
            if (side->stop) re_cancel();
            else tmr_start(static_cast<struct tmr *>(side->timer), 10, tick, arg);
        };
        s->timer = &poller;
        tmr_start(&poller, 10, tick, s);
        re_main(nullptr);
        // The timer lives in this block, so it must leave libre's timer list before the block
        // ends.
        tmr_cancel(&poller);
    }
    s->icem = static_cast<struct icem *>(mem_deref(s->icem));
    mem_deref(us);
    libre_close();
}

// The defaults describe a run that never completed: if libre cannot bind or time runs out, status
// stays -1 and the test's success check fails.
struct Result {
    pj_status_t status = -1;
    pj_ice_sess_role role = PJ_ICE_SESS_ROLE_UNKNOWN;
    std::string selectedRemote;
    bool libreChoseUs = false;
};

Result run(pj_ice_sess_role ours, std::uint64_t ourTie, enum ice_role theirs, std::uint64_t theirTie,
           LibreSide &libre) {
    Result r;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    pj_sockaddr local{};
    pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
    ::bind(fd, &local.addr, sizeof(local.ipv4));
    // Replaces the requested port 0 with the real one, which the candidate must advertise.
    socklen_t len = sizeof(local.ipv4);
    ::getsockname(fd, &local.addr, &len);

    pj_timer_heap_t heap(pj::SystemClock::instance());
    pj_stun_config cfg;
    cfg.timer_heap = &heap;
    pj_ice_sess::Callbacks cb;
    std::atomic<bool> done{false};
    cb.on_ice_complete = [&](pj_ice_sess &, pj_status_t st) {
        r.status = st;
        done = true;
    };
    cb.on_tx_pkt = [fd](pj_ice_sess &, unsigned, unsigned, std::span<const std::uint8_t> pkt, const pj_sockaddr &dst) {
        return ::sendto(fd, pkt.data(), pkt.size(), 0, &dst.addr, sizeof(dst.ipv4)) < 0 ? PJ_EINVALIDOP : PJ_SUCCESS;
    };
    pj_ice_sess ice(cfg, "ours", ours, 1, cb, "ourufrag", "ourpassword0123456789", nullptr, ourTie);
    pj_ice_sess_cand host;
    host.addr = local;
    ice.add_cand(host);
    // Only the address was set on host, so foundation and priority are read back from the session
    // for the line sent to libre.
    const auto &c = ice.local_cands()[0];

    libre.role = theirs;
    libre.tie = theirTie;
    libre.peerUfrag = "ourufrag";
    libre.peerPwd = "ourpassword0123456789";
    libre.peerCand = c.foundation + " 1 UDP " + std::to_string(c.prio) + " 127.0.0.1 " +
                     std::to_string(pj_sockaddr_get_port(&local)) + " typ host";
    std::thread th(libreMain, &libre);
    unsigned port = libre.port.get_future().get();
    if (port == 0) {
        th.join();
        ::close(fd);
        return r;
    }
    pj_ice_sess_cand remote;
    remote.foundation = "libre1";
    remote.prio = ice_cand_calc_prio(ICE_CAND_TYPE_HOST, 0, 1);
    pj_sockaddr_init(AF_INET, &remote.addr, "127.0.0.1", port);
    // The credentials must match the literals libreMain passes to icem_alloc.
    ice.create_check_list("libreufrag", "librepassword0123456789", {remote});
    ice.start_check();
    // Our event loop: the socket and the timers on one thread, until libre is done as well.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Our own completion is not enough to leave: libre may still need answers to its checks.
    while (std::chrono::steady_clock::now() < until && !(done && libre.err >= 0)) {
        pollfd p{fd, POLLIN, 0};
        // The 5 ms limit lets the timers below run even when no packet arrives.
        if (::poll(&p, 1, 5) > 0) {
            std::uint8_t buf[1500];
            pj_sockaddr src{};
            socklen_t sl = sizeof(src);
            ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, &src.addr, &sl);
            if (n > 0) ice.on_rx_pkt(1, 0, std::span(buf, static_cast<std::size_t>(n)), src);
        }
        heap.poll();
    }
    // The join must come before libre.selectedRemote is read, since that string has no lock.
    libre.stop = true;
    th.join();
    r.role = ice.role();
    if (const auto *v = ice.valid_pair(1)) r.selectedRemote = pj_sockaddr_print(&ice.remote_cands()[v->rcand].addr, 1);
    r.libreChoseUs = libre.selectedRemote == pj_sockaddr_print(&local, 1);
    ::close(fd);
    return r;
}

TEST(LibreIce, BothAgentsCompleteOnTheSamePair) {
    struct Case {
        pj_ice_sess_role ours;
        std::uint64_t ourTie;
        enum ice_role theirs;
        std::uint64_t theirTie;
        pj_ice_sess_role wantOurs;  // unknown: a conflict, see below
    } cases[] = {
        {PJ_ICE_SESS_ROLE_CONTROLLING, 100, ICE_ROLE_CONTROLLED, 200, PJ_ICE_SESS_ROLE_CONTROLLING},
        {PJ_ICE_SESS_ROLE_CONTROLLED, 100, ICE_ROLE_CONTROLLING, 200, PJ_ICE_SESS_ROLE_CONTROLLED},
        // Forced conflicts. This libre yields to the smaller tie-breaker (it answers 487 when
        // its own is the smaller, and switches when it is the larger), so which side ends
        // controlling depends on whose check lands first; what must hold is that the two
        // end in opposite roles and agree on the pair.
        {PJ_ICE_SESS_ROLE_CONTROLLING, 900, ICE_ROLE_CONTROLLING, 200, PJ_ICE_SESS_ROLE_UNKNOWN},
        {PJ_ICE_SESS_ROLE_CONTROLLING, 100, ICE_ROLE_CONTROLLING, 200, PJ_ICE_SESS_ROLE_UNKNOWN},
    };
    for (const auto &c : cases) {
        // Each case needs a new LibreSide, as a promise can be fulfilled only once.
        LibreSide libre;
        Result r = run(c.ours, c.ourTie, c.theirs, c.theirTie, libre);
        SCOPED_TRACE(std::string(pj_ice_sess_role_name(c.ours)) + " " + std::to_string(c.ourTie) + " vs " +
                     std::to_string(c.theirTie));
        EXPECT_EQ(r.status, PJ_SUCCESS);
        EXPECT_EQ(libre.err, 0);
        if (c.wantOurs != PJ_ICE_SESS_ROLE_UNKNOWN) {
            EXPECT_EQ(r.role, c.wantOurs);
        }
        // Our role is translated to libre's enum and must differ from libre's: if we end
        // controlling, libre must not.
        EXPECT_NE(static_cast<int>(r.role == PJ_ICE_SESS_ROLE_CONTROLLING ? ICE_ROLE_CONTROLLING : ICE_ROLE_CONTROLLED),
                  libre.finalRole.load());
        EXPECT_TRUE(r.libreChoseUs) << libre.selectedRemote;
    }
}

}  // namespace
