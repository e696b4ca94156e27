/*
 * Gathers host, server-reflexive and relayed ICE candidates for each component, then carries an
 * ICE session's packets and the application's data over the sockets behind them. create() opens
 * the sockets and the callback later reports INIT; init_ice() then builds a session from the
 * candidates, start_ice() runs the checks and sendto() uses the chosen pair. Incoming packets go
 * to the session if there is one, else straight to the application. A transport's index in tps_ is
 * its id in candidates and callbacks, so entries are only appended. One group lock is shared with
 * the sessions, TURN sockets and timers.
 */
#include <pjnath/errno.h>
#include <pjnath/ice_strans.h>

#include <pj/log.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <random>

namespace {
// The alphabet has exactly 64 characters, so the remainder picks each one equally often and a
// character carries 6 bits. Shortening the alphabet without changing the 64 would read past its
// end.
std::string randomToken(unsigned len) {
    static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
    std::random_device rd;
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += chars[rd() % 64];
    return out;
}

// Every address of an interface that is up, IPv4, not loopback.
std::vector<pj_sockaddr> usableAddrs() {
    // A failed getifaddrs() gives the same empty list as a machine with no usable interface;
    // gather() then goes on only if TURN servers are configured.
    std::vector<pj_sockaddr> out;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        // ifa_addr is null for an interface without an address, so that test has to come before
        // the family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        pj_sockaddr a{};
        a.ipv4 = *reinterpret_cast<sockaddr_in *>(i->ifa_addr);
        a.ipv4.sin_port = 0;
        out.push_back(a);
    }
    ::freeifaddrs(list);
    return out;
}

// The host sockets are non-blocking, so a full send buffer comes back as an error status; nothing
// is queued or sent again here.
pj_status_t udpSend(int fd, std::span<const std::uint8_t> pkt, const pj_sockaddr &dst) {
    ssize_t n = ::sendto(fd, pkt.data(), pkt.size(), 0, &dst.addr, static_cast<socklen_t>(pj_sockaddr_get_len(&dst)));
    return n < 0 ? pj_get_netos_error() : PJ_SUCCESS;
}

// Makes a view, not a copy: the string must outlive each use of the result. The callers pass
// strings held in cfg_.
pj_str_t strOf(const std::string &s) { return {const_cast<char *>(s.data()), static_cast<pj_ssize_t>(s.size())}; }

constexpr unsigned kDeadlineStepSec = 2;
// Ceiling for the deadline that onDeadline() recomputes when a relayed candidate turns up.
constexpr unsigned kDeadlineLimitSec = 12;
constexpr unsigned kMonitorStepSec = 5;
// Both timers fire into onTimer(), which tells them apart by these ids.
enum TimerId { kDeadline = 1, kMonitor = 2 };

// Relayed candidates rank below host and server-reflexive ones; earlier servers first.
constexpr unsigned kRelayLocalPrefTop = 65535;
}  // namespace

// A component's socket: a host socket (with its server-reflexive request while it runs)
// or a TURN socket.
struct pj_ice_strans::Transport {
    unsigned compId = 1;
    // Stays -1 for a TURN transport; txPkt() and destroy() use that to tell the two kinds apart.
    int fd = -1;
    pj_sockaddr addr{};
    std::unique_ptr<pj_stun_session> binding;
    // Null for host sockets, and again once the TURN socket is going away. Test it before each
    // use.
    pj_turn_sock *turn = nullptr;
    // Not cleared when the link is freed, so follow it only while turn is set. A non-null value
    // still marks the transport as a TURN one.
    RelayLink *link = nullptr;
    unsigned server = 0;   // index of its TURN server
    bool pending = false;  // its candidate is still being gathered
    bool relayed = false;  // the allocation succeeded
};

// What a TURN socket's callbacks reach the transport through. The transport forgets it
// when it is destroyed; the link itself goes with the TURN socket.
struct pj_ice_strans::RelayLink {
    // Null once the transport has let go of the TURN socket; callbacks arriving after that are
    // dropped.
    pj_ice_strans *owner;
    unsigned tid;

    static RelayLink *of(pj_turn_sock *s) { return static_cast<RelayLink *>(pj_turn_sock_get_user_data(s)); }
    static void onRxData(pj_turn_sock *s, void *pkt, unsigned len, const pj_sockaddr *peer, unsigned) {
        if (RelayLink *l = of(s); l && l->owner)
            l->owner->onTurnData(l->tid, {static_cast<const std::uint8_t *>(pkt), len}, *peer);
    }
    static void onDataSent(pj_turn_sock *s, pj_ssize_t sent) {
        if (RelayLink *l = of(s); l && l->owner) l->owner->onTurnDataSent(l->tid, sent);
    }
    // Order matters here. The owner hears of the state first, while turn is still set, because
    // onTurnState() queries the socket. That call can reach destroy() through the application's
    // callback and clear owner, hence the second test. Clearing the user data before the delete
    // makes later callbacks find no link.
    static void onState(pj_turn_sock *s, pj_turn_state_t o, pj_turn_state_t n) {
        RelayLink *l = of(s);
        if (!l) return;
        if (l->owner) l->owner->onTurnState(l->tid, o, n);
        if (n >= PJ_TURN_STATE_DESTROYING) {
            if (l->owner) l->owner->tps_[l->tid]->turn = nullptr;
            pj_turn_sock_set_user_data(s, nullptr);
            delete l;
        }
    }
};

// The value indexes the table directly, without a range check, so the names must stay in the order
// of the enum's values.
const char *pj_ice_strans_op_name(pj_ice_strans_op op) {
    static const char *const names[] = {"initialization", "negotiation", "keep-alive"};
    return names[op];
}

pj_ice_strans::pj_ice_strans(std::string name, const pj_ice_strans_cfg &cfg, unsigned compCnt, pj_ice_strans_cb cb)
    : name_(std::move(name)), cfg_(cfg), compCnt_(compCnt), cb_(std::move(cb)) {
    pj_grp_lock_create(&grpLock_);
    pj_timer_entry_init(&deadlineTimer_, kDeadline, this, &pj_ice_strans::onTimer);
    pj_timer_entry_init(&monitorTimer_, kMonitor, this, &pj_ice_strans::onTimer);
    deadlineTimer_.grp_lock = monitorTimer_.grp_lock = grpLock_;
}

// The entry holds a plain pointer to the transport, and destroy() cancels both timers. A tick that
// was waiting for the lock meanwhile finds destroyed_ set and does nothing.
void pj_ice_strans::onTimer(pj_timer_heap_t *, pj_timer_entry *entry) {
    auto *self = static_cast<pj_ice_strans *>(entry->user_data);
    pj::GrpLockGuard guard(self->grpLock_);
    if (self->destroyed_) return;
    if (entry->id == kDeadline) self->onDeadline();
    else self->onMonitorTick();
}

// Runs every 2 seconds until INIT is reported, and ends gathering early when relays are at hand.
// Only relayed candidates of component 1 are counted: two end the wait at once, one shortens it to
// a single further step, none leaves the limit as it is.
void pj_ice_strans::onDeadline() {
    if (ready_) return;
    PJ_LOG(4, (name_.c_str(), "ICE timer expired. Checking for whatever candidates gathered"));
    unsigned relayed = 0;
    for (const auto &c : cands_)
        if (c.comp_id == 1 && c.type == PJ_ICE_CAND_TYPE_RELAYED) ++relayed;
    if (deadlineElapsed_ >= deadlineLimit_ || relayed >= 2) {
        PJ_LOG(4, (name_.c_str(), "Calling ice complete with whatever candidates gathered."));
        declareReady(PJ_SUCCESS);
        return;
    }
    if (relayed == 1) {
        PJ_LOG(4, (name_.c_str(), "One ice candidate found, changing wait time"));
        // With 4 seconds elapsed and one relay, the limit becomes min(4 + 2, 12) = 6. Elapsed then
        // grows to 6 as well, so the next tick meets the limit and reports INIT.
        deadlineLimit_ = std::min(deadlineElapsed_ + kDeadlineStepSec, kDeadlineLimitSec);
    }
    PJ_LOG(4, (name_.c_str(), "Not all candidates found. Checking again after %d seconds", int(kDeadlineStepSec)));
    deadlineElapsed_ += kDeadlineStepSec;
    cfg_.stun_cfg.timer_heap->schedule(&deadlineTimer_, kDeadlineStepSec * 1000);
}

// Each tick asks whether a component received anything since the last one. The receive paths set
// the flag and this method clears it. Silence is reported on every silent tick, recovery only on
// the first tick with traffic after silence.
void pj_ice_strans::onMonitorTick() {
    // Indexed by component id, with slot 0 unused. The tables cover components 1 and 2, so a
    // higher component count needs more entries in both.
    static constexpr pj_status_t kSilent[] = {0, PJ_RTP_COMP_TIMEOUT, PJ_RTCP_COMP_TIMEOUT};
    static constexpr pj_status_t kBack[] = {0, PJ_RTP_COMP_RECOVERED, PJ_RTCP_COMP_RECOVERED};
    // Whole ticks only: 30 seconds gives 6 ticks, and 12 seconds gives 2, so a restart is asked
    // for after about 10. A timeout under 5 seconds gives 0, which never matches a silent count
    // and so turns the request off.
    const unsigned reiceTicks = cfg_.silence_timeout_sec / kMonitorStepSec;
    for (unsigned c = 1; c <= compCnt_ && !destroyed_; ++c) {
        Monitor &m = monitor_[c];
        const bool received = m.receiving;
        m.receiving = false;
        if (!received) {
            m.silent = true;
            ++m.silentTicks;
            report(PJ_ICE_STRANS_OP_KEEP_ALIVE, kSilent[c]);
        } else if (m.silent) {
            m.silent = false;
            m.silentTicks = 0;
            report(PJ_ICE_STRANS_OP_KEEP_ALIVE, kBack[c]);
        }
        // A count of 0 is a component that receives, never one to restart.
        if (!destroyed_ && m.silentTicks > 0 && m.silentTicks == reiceTicks) {
            // Starting the count again repeats the request after another full timeout if the
            // silence lasts; with 6 ticks that is every 30 seconds.
            m.silentTicks = 0;
            report(PJ_ICE_STRANS_OP_KEEP_ALIVE, PJ_REICE_STREAM);
        }
    }
    // The timer is armed for one tick at a time, so a callback that destroyed the transport above
    // also ends the monitoring.
    if (!destroyed_) cfg_.stun_cfg.timer_heap->schedule(&monitorTimer_, kMonitorStepSec * 1000);
}

// Descriptors are closed only after destroy() has taken them off the loop, so the loop is not left
// watching a number the system may hand out again.
pj_ice_strans::~pj_ice_strans() {
    destroy();  // the session and the watches go before the lock they use
    for (auto &t : tps_)
        if (t->fd >= 0) ::close(t->fd);
    // The TURN sockets still deallocating hold their own references on the lock.
    if (grpLock_) pj_grp_lock_destroy(grpLock_);
}

pj_status_t pj_ice_strans::create(const std::string &name, const pj_ice_strans_cfg &cfg, unsigned compCnt,
                                  pj_ice_strans_cb cb, std::shared_ptr<pj_ice_strans> *out) {
    pjnath_register_strerror();
    // A relay-only transport without a TURN server could never have a candidate, so it is refused
    // here instead of failing later.
    if (!cfg.loop || !cfg.stun_cfg.timer_heap || !out || compCnt < 1 || compCnt > PJ_ICE_MAX_COMP ||
        cfg.turn.size() > PJ_ICE_MAX_TURN || (cfg.relay_only && cfg.turn.empty()))
        return PJ_EINVAL;
    std::shared_ptr<pj_ice_strans> t(new pj_ice_strans(name, cfg, compCnt, std::move(cb)));
    // addHost() makes its socket callbacks' weak references from self_, so it has to be set before
    // gather() runs.
    t->self_ = t;
    pj_status_t st;
    {
        pj::GrpLockGuard guard(t->grpLock_);
        st = t->gather();
    }
    // Dropping the last reference here runs the destructor, which closes whatever sockets were
    // already opened. The caller's pointer is left untouched.
    if (st != PJ_SUCCESS) return st;
    *out = t;
    // INIT is reported from the loop or the timer heap, never before create() returned.
    {
        pj::GrpLockGuard guard(t->grpLock_);
        // Until this is set gatheringStep() returns at once. Otherwise a candidate that finished
        // or failed while gather() was still adding transports could end gathering with a partial
        // list.
        t->gatherStarted_ = true;
        if (cfg.gathering_deadline) cfg.stun_cfg.timer_heap->schedule(&t->deadlineTimer_, kDeadlineStepSec * 1000);
    }
    // A weak reference lets the application drop the transport before the job runs; the job then
    // does nothing. When it does run, the guard is declared after self, so the lock is released
    // before what may be the last reference goes.
    std::weak_ptr<pj_ice_strans> weak = t;
    cfg.loop->post([weak] {
        if (auto self = weak.lock()) {
            pj::GrpLockGuard guard(self->grpLock_);
            self->gatheringStep();
        }
    });
    return PJ_SUCCESS;
}

// Opens host sockets first, then one TURN socket per server and component. Any host socket error
// fails the whole transport, while TURN errors are only remembered for gatheringStep() to report
// if a component ends up with nothing.
pj_status_t pj_ice_strans::gather() {
    if (!cfg_.stun.server.empty() && !cfg_.relay_only &&
        pj_sockaddr_init(pj_AF_INET(), &stunServer_, cfg_.stun.server, cfg_.stun.port) != PJ_SUCCESS)
        return PJ_EINVAL;
    if (!cfg_.relay_only) {
        std::vector<pj_sockaddr> addrs = cfg_.host_addrs.empty() ? usableAddrs() : cfg_.host_addrs;
        if (addrs.empty() && cfg_.turn.empty()) return PJ_ENOTFOUND;
        // The components of one address share a preference: with two addresses and two components,
        // the first address gives 65535 to both and the second 65534 to both.
        unsigned localPref = 65535;
        for (const auto &base : addrs) {
            for (unsigned c = 1; c <= compCnt_; ++c)
                if (pj_status_t st = addHost(base, c, localPref); st != PJ_SUCCESS) return st;
            if (localPref > 0) --localPref;  // earlier interfaces first
        }
    }
    for (unsigned s = 0; s < cfg_.turn.size(); ++s)
        for (unsigned c = 1; c <= compCnt_; ++c)
            if (pj_status_t st = addRelay(s, c); st != PJ_SUCCESS) {
                // A relay that cannot even start is a failed candidate, not a failed transport.
                PJ_LOG(4, (name_.c_str(), "TURN server %u, component %u: %s", s, c, pj::errorText(st).c_str()));
                lastGatherError_ = st;
            }
    return PJ_SUCCESS;
}

pj_status_t pj_ice_strans::addHost(const pj_sockaddr &base, unsigned compId, unsigned localPref) {
    auto t = std::make_unique<Transport>();
    t->compId = compId;
    t->fd = ::socket(base.addr.sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (t->fd < 0) return pj_get_netos_error();
    pj_sockaddr a = base;
    // Port 0 lets the system pick a free port at bind; getsockname() then reads the real one back
    // into the transport's address, which becomes the candidate.
    pj_sockaddr_set_port(&a, 0);
    socklen_t len = static_cast<socklen_t>(pj_sockaddr_get_len(&a));
    if (::bind(t->fd, &a.addr, len) != 0 || ::getsockname(t->fd, &t->addr.addr, &len) != 0) {
        // The status is taken before close(), which may change errno. The close is needed because
        // the transport is not in tps_ yet, and only entries there are closed by the destructor.
        pj_status_t st = pj_get_netos_error();
        ::close(t->fd);
        return st;
    }
    const unsigned tid = static_cast<unsigned>(tps_.size());
    tps_.push_back(std::move(t));
    std::weak_ptr<pj_ice_strans> weak = self_;
    // Captures the index, not a pointer to the transport entry. The shared reference taken inside
    // keeps the object alive through the whole read, even if the application lets go of it from a
    // callback.
    if (pj_status_t st = cfg_.loop->addSocket(tps_[tid]->fd, pj::kIoRead, [weak, tid](std::uint32_t) {
            if (auto self = weak.lock()) self->onReadable(tid);
        });
        st != PJ_SUCCESS)
        return st;
    pj_ice_sess_cand cand;
    cand.comp_id = compId;
    cand.transport_id = tid;
    cand.type = PJ_ICE_CAND_TYPE_HOST;
    cand.local_pref = localPref;
    cand.addr = cand.base_addr = tps_[tid]->addr;
    addCand(cand);
    return pj_sockaddr_has_addr(&stunServer_) ? startBinding(tid) : PJ_SUCCESS;
}

// Asks the STUN server what the host socket looks like from outside.
pj_status_t pj_ice_strans::startBinding(unsigned tid) {
    Transport &t = *tps_[tid];
    pj_stun_session::Callbacks scb;
    const int fd = t.fd;
    scb.on_send_msg = [fd](pj_stun_session &, void *, std::span<const std::uint8_t> pkt, const pj_sockaddr &dst) {
        return udpSend(fd, pkt, dst);
    };
    // Holds a plain this; destroy() drops the binding session, and with it this callback.
    scb.on_request_complete = [this, tid](pj_stun_session &, pj_status_t st, void *, const pj_stun_msg &,
                                          const pj_stun_msg *res, const pj_sockaddr *) { onBindingDone(tid, st, res); };
    t.binding = std::make_unique<pj_stun_session>(cfg_.stun_cfg, name_ + ".srflx" + std::to_string(tid), scb, true,
                                                  grpLock_);
    // Set before sending, so that a completion clears the flag and is not overwritten by it.
    t.pending = true;
    pj_status_t st =
        t.binding->send_msg(pj_stun_msg_create(PJ_STUN_BINDING_METHOD, PJ_STUN_REQUEST_CLASS), nullptr, stunServer_, false);
    if (st != PJ_SUCCESS) {
        t.pending = false;
        lastGatherError_ = st;
    }
    // A failed send still counts as success, since the host candidate of this socket is already
    // usable; only the error is kept.
    return PJ_SUCCESS;
}

void pj_ice_strans::onBindingDone(unsigned tid, pj_status_t status, const pj_stun_msg *response) {
    Transport &t = *tps_[tid];
    t.pending = false;
    pj_sockaddr mapped{};
    // The status is reused for the parsing, so a reply without a usable mapped address takes the
    // same path as a failed request.
    if (status == PJ_SUCCESS && response) status = pj_stun_msg_get_mapped_addr(*response, &mapped);
    if (status != PJ_SUCCESS) {
        PJ_LOG(4, (name_.c_str(), "Server-reflexive address of %s: %s", pj_sockaddr_print(&t.addr, 3).c_str(),
                   pj::errorText(status).c_str()));
        lastGatherError_ = status;
    } else if (pj_sockaddr_cmp(&mapped, &t.addr) != 0) {  // behind no NAT it is the host itself
        pj_ice_sess_cand cand;
        cand.comp_id = t.compId;
        cand.transport_id = tid;
        cand.type = PJ_ICE_CAND_TYPE_SRFLX;
        cand.addr = mapped;
        cand.base_addr = cand.rel_addr = t.addr;
        addCand(cand);
    }
    // Called for failures too: this may have been the last pending transport, and nothing else
    // would then finish gathering before the deadline.
    gatheringStep();
}

// Creates the TURN socket and starts its allocation; the candidate itself is added later by
// onTurnState(). The link is allocated first because the socket carries it as user data. It is
// freed here if creation fails, and otherwise by RelayLink::onState().
pj_status_t pj_ice_strans::addRelay(unsigned server, unsigned compId) {
    const pj_ice_strans_turn_cfg &tc = cfg_.turn[server];
    auto t = std::make_unique<Transport>();
    t->compId = compId;
    t->server = server;
    const unsigned tid = static_cast<unsigned>(tps_.size());
    auto *link = new RelayLink{this, tid};
    pj_turn_sock_cb cb;
    cb.on_rx_data = &RelayLink::onRxData;
    cb.on_data_sent = &RelayLink::onDataSent;
    cb.on_state = &RelayLink::onState;
    pj_turn_sock_cfg setting = tc.cfg;
    setting.grp_lock = grpLock_;
    pj_turn_sock_env env{cfg_.stun_cfg, cfg_.loop};
    const pj_str_t host = strOf(tc.host_name);
    pj_status_t st;
    // The proxy is used only for TURN over TCP on port 443; other servers are reached directly
    // even when a proxy is configured.
    if (tc.conn_type == PJ_TURN_TP_TCP && tc.port == 443 && !cfg_.proxy.empty()) {
        const pj_str_t proxy = strOf(cfg_.proxy), cred = strOf(cfg_.proxy_cred);
        st = turn_sock_create_with_proxy(&env, tc.af, tc.conn_type, &cb, &setting, link, &t->turn, &host, nullptr,
                                         &proxy, &cred);
    } else {
        st = turn_sock_create_transport(&env, tc.af, tc.conn_type, &cb, &setting, link, &t->turn, &host, nullptr);
    }
    if (st != PJ_SUCCESS) {
        delete link;
        return st;
    }
    t->link = link;
    t->pending = true;
    // The transport must be in tps_ before the allocation starts, because a state callback during
    // that call looks it up by tid.
    tps_.push_back(std::move(t));
    const pj_str_t domain = strOf(tc.server);
    st = pj_turn_sock_alloc(tps_[tid]->turn, &domain, static_cast<int>(tc.port), nullptr, &tc.auth_cred, &tc.alloc_param);
    if (st == PJ_SUCCESS) return PJ_SUCCESS;
    tps_[tid]->pending = false;
    if (tps_[tid]->turn) {  // else it already failed and went, link and all
        // Cutting the link first keeps the state changes of this teardown from reaching
        // onTurnState(); the error goes back to gather() through the return value instead.
        link->owner = nullptr;
        pj_turn_sock_destroy(tps_[tid]->turn);
        tps_[tid]->turn = nullptr;
    }
    return st;
}

void pj_ice_strans::onTurnState(unsigned tid, pj_turn_state_t, pj_turn_state_t newState) {
    if (destroyed_) return;
    Transport &t = *tps_[tid];
    // The relayed flag makes sure that a repeated READY does not add the same candidate twice.
    if (newState == PJ_TURN_STATE_READY && !t.relayed) {
        pj_turn_session_info info;
        pj_turn_sock_get_info(t.turn, &info);
        t.relayed = true;
        t.pending = false;
        pj_ice_sess_cand cand;
        cand.comp_id = t.compId;
        cand.transport_id = tid;
        cand.type = PJ_ICE_CAND_TYPE_RELAYED;
        // Earlier servers first; the components of one server share the preference.
        unsigned server = 0;
        // Counts earlier TURN transports of the same component. With two servers and two
        // components, the second server's sockets each find one, giving 65535 - 1 = 65534. A
        // server whose socket could not be created has no entry and is not counted. The link
        // pointer is only tested, as the link may already be freed.
        for (unsigned i = 0; i < tid; ++i)
            if (tps_[i]->link && tps_[i]->compId == t.compId) ++server;
        cand.local_pref = kRelayLocalPrefTop - server;
        cand.addr = cand.base_addr = info.relay_addr;
        cand.rel_addr = info.mapped_addr;
        PJ_LOG(4, (name_.c_str(), "Relayed candidate %s for component %u", pj_sockaddr_print(&info.relay_addr, 3).c_str(),
                   t.compId));
        addCand(cand);
        gatheringStep();
        return;
    }
    if (newState < PJ_TURN_STATE_DEALLOCATING) return;
    pj_turn_session_info info;
    pj_turn_sock_get_info(t.turn, &info);
    // A relay can go away without an error of its own; PJ_EGONE then keeps the reported status
    // from reading as success.
    pj_status_t why = info.last_status != PJ_SUCCESS ? info.last_status : PJ_EGONE;
    // The two flags split the cases: pending means no candidate ever came, relayed means a working
    // relay was lost. Each is cleared on first use, so the later states of the same teardown
    // report nothing more.
    if (t.pending) {  // the allocation failed
        t.pending = false;
        lastGatherError_ = why;
        PJ_LOG(4, (name_.c_str(), "TURN allocation for component %u failed: %s", t.compId, pj::errorText(why).c_str()));
        gatheringStep();
    } else if (t.relayed && newState == PJ_TURN_STATE_DEALLOCATING) {
        t.relayed = false;
        report(PJ_ICE_STRANS_OP_KEEP_ALIVE, why);  // a relay in use is gone
    }
}

void pj_ice_strans::onTurnData(unsigned tid, std::span<const std::uint8_t> pkt, const pj_sockaddr &peer) {
    if (destroyed_) return;
    const unsigned comp = tps_[tid]->compId;
    // Noted before the packet is handed on, so connectivity checks count as traffic for the
    // monitor just like media does.
    monitor_[comp].receiving = true;
    if (sess_) sess_->on_rx_pkt(comp, tid, pkt, peer);
    else if (cb_.on_rx_data) cb_.on_rx_data(comp, pkt, peer);
}

void pj_ice_strans::onTurnDataSent(unsigned tid, pj_ssize_t sent) {
    if (!destroyed_ && cb_.on_data_sent) cb_.on_data_sent(tps_[tid]->compId, sent);
}

// Fills in priority and foundation, so callers set only type, preference, ids and addresses. The
// candidate is kept in cands_ for any later session. A current session gets it too, unless its
// checks are already running; it then serves only enum_cands(), the default choice and the next
// init_ice().
void pj_ice_strans::addCand(const pj_ice_sess_cand &c) {
    pj_ice_sess_cand cand = c;
    cand.prio = pj_ice_calc_cand_priority(cand.type, cand.local_pref, cand.comp_id);
    cand.foundation = pj_ice_calc_foundation(cand.type, cand.base_addr);
    cands_.push_back(cand);
    if (sess_ && !sess_->is_running()) sess_->add_cand(cand);
}

// INIT completes once nothing is pending: successfully when every component has a candidate.
void pj_ice_strans::gatheringStep() {
    if (ready_ || destroyed_ || !gatherStarted_) return;
    for (const auto &t : tps_)
        if (t->pending) return;
    pj_status_t st = PJ_SUCCESS;
    // One component without a candidate fails the whole gathering: with a host candidate for
    // component 1 and none for component 2, the status is the last error seen, or PJ_ENOTFOUND if
    // there was none.
    for (unsigned c = 1; c <= compCnt_; ++c)
        if (defaultCand(c) < 0) st = lastGatherError_ != PJ_SUCCESS ? lastGatherError_ : PJ_ENOTFOUND;
    PJ_LOG(5, (name_.c_str(), "Candidate gathering ended: %s", pj::errorText(st).c_str()));
    declareReady(st);
}

// INIT is reported once, by whichever comes first: the end of gathering or the deadline.
void pj_ice_strans::declareReady(pj_status_t status) {
    // Set before the callback runs, so anything that callback triggers finds INIT already
    // reported.
    ready_ = true;
    cfg_.stun_cfg.timer_heap->cancel(&deadlineTimer_);
    report(PJ_ICE_STRANS_OP_INIT, status);
}

// The application may call destroy() from inside the callback. Code that goes on working after a
// report has to test destroyed_ again, as onMonitorTick() does.
void pj_ice_strans::report(pj_ice_strans_op op, pj_status_t status) {
    if (cb_.on_ice_complete) cb_.on_ice_complete(op, status);
}

// Tells that INIT was reported, not that it succeeded: it also returns true after a failed
// gathering.
bool pj_ice_strans::is_ready() const {
    pj::GrpLockGuard guard(grpLock_);
    return ready_;
}

bool pj_ice_strans::has_sess() const {
    pj::GrpLockGuard guard(grpLock_);
    return sess_ != nullptr;
}

// Sends from the socket behind a candidate. A relay that is not yet allocated, or already lost, is
// refused with PJ_EINVALIDOP.
pj_status_t pj_ice_strans::txPkt(unsigned tid, std::span<const std::uint8_t> pkt, const pj_sockaddr &dst) {
    if (tid >= tps_.size()) return PJ_EINVAL;
    const Transport &t = *tps_[tid];
    if (t.fd >= 0) return udpSend(t.fd, pkt, dst);
    if (!t.turn || !t.relayed) return PJ_EINVALIDOP;
    return pj_turn_sock_sendto(t.turn, pkt.data(), static_cast<unsigned>(pkt.size()), &dst,
                               static_cast<unsigned>(pj_sockaddr_get_len(&dst)));
}

// Replaces any earlier session and hands it the candidates gathered so far, so ICE can be
// restarted without new sockets or allocations. An empty ufrag or password is replaced by a random
// one of 8 or 24 characters, that is 48 or 144 bits; get_ufrag_pwd() returns the result for
// signalling.
pj_status_t pj_ice_strans::init_ice(pj_ice_sess_role role, const std::string &ufrag, const std::string &passwd) {
    pj::GrpLockGuard guard(grpLock_);
    if (destroyed_) return PJ_EINVALIDOP;
    pj_ice_sess::Callbacks cb;
    cb.on_ice_complete = [this](pj_ice_sess &, pj_status_t st) { onNegotiated(st); };
    cb.on_tx_pkt = [this](pj_ice_sess &, unsigned, unsigned tid, std::span<const std::uint8_t> pkt,
                          const pj_sockaddr &dst) { return txPkt(tid, pkt, dst); };
    cb.on_rx_data = [this](pj_ice_sess &, unsigned compId, unsigned, std::span<const std::uint8_t> pkt,
                           const pj_sockaddr &src) {
        if (cb_.on_rx_data) cb_.on_rx_data(compId, pkt, src);
    };
    sess_ = std::make_unique<pj_ice_sess>(cfg_.stun_cfg, name_ + ".ice", role, compCnt_, cb,
                                          ufrag.empty() ? randomToken(8) : ufrag,
                                          passwd.empty() ? randomToken(24) : passwd, grpLock_);
    sess_->set_options(cfg_.opt);
    for (const auto &c : cands_) sess_->add_cand(c);
    return PJ_SUCCESS;
}

// Relayed pairs move from Send indications to a channel once chosen.
void pj_ice_strans::onNegotiated(pj_status_t status) {
    if (status == PJ_SUCCESS && sess_) {
        for (unsigned c = 1; c <= compCnt_; ++c) {
            const pj_ice_sess_check *p = sess_->valid_pair(c);
            if (!p) continue;
            const pj_ice_sess_cand &l = sess_->local_cands()[p->lcand];
            const Transport &t = *tps_[l.transport_id];
            if (l.type != PJ_ICE_CAND_TYPE_RELAYED || !t.turn) continue;
            const pj_sockaddr &peer = sess_->remote_cands()[p->rcand].addr;
            pj_status_t st = pj_turn_sock_bind_channel(t.turn, &peer, static_cast<unsigned>(pj_sockaddr_get_len(&peer)));
            if (st != PJ_SUCCESS)
                PJ_LOG(4, (name_.c_str(), "Channel to %s: %s", pj_sockaddr_print(&peer, 3).c_str(),
                           pj::errorText(st).c_str()));
        }
    }
    // onMonitorTick() rearms its own timer, so this only has to start it. The key test skips the
    // start when a later negotiation finds the entry already in use.
    if (status == PJ_SUCCESS && cfg_.data_monitor && monitorTimer_._key == 0)
        cfg_.stun_cfg.timer_heap->schedule(&monitorTimer_, kMonitorStepSec * 1000);
    report(PJ_ICE_STRANS_OP_NEGOTIATION, status);
}

pj_status_t pj_ice_strans::get_ufrag_pwd(std::string *ufrag, std::string *passwd) const {
    pj::GrpLockGuard guard(grpLock_);
    if (!sess_) return PJ_EINVALIDOP;
    if (ufrag) *ufrag = sess_->local_ufrag();
    if (passwd) *passwd = sess_->local_passwd();
    return PJ_SUCCESS;
}

pj_status_t pj_ice_strans::enum_cands(unsigned compId, std::vector<pj_ice_sess_cand> *cands) const {
    if (compId < 1 || compId > compCnt_ || !cands) return PJ_EINVAL;
    pj::GrpLockGuard guard(grpLock_);
    cands->clear();
    for (const auto &c : cands_)
        if (c.comp_id == compId) cands->push_back(c);
    return PJ_SUCCESS;
}

// Prefers relayed, then server-reflexive, then host candidates, since a relay is the most likely
// to be reachable from anywhere. Within a type the first one gathered wins. Returns an index into
// cands_, or -1, which gatheringStep() also takes as the sign of a component with no candidate.
int pj_ice_strans::defaultCand(unsigned compId) const {
    static constexpr pj_ice_cand_type order[] = {PJ_ICE_CAND_TYPE_RELAYED, PJ_ICE_CAND_TYPE_SRFLX, PJ_ICE_CAND_TYPE_HOST};
    for (pj_ice_cand_type type : order)
        for (unsigned i = 0; i < cands_.size(); ++i)
            if (cands_[i].comp_id == compId && cands_[i].type == type) return static_cast<int>(i);
    return -1;
}

pj_status_t pj_ice_strans::get_def_cand(unsigned compId, pj_ice_sess_cand *cand) const {
    if (compId < 1 || compId > compCnt_ || !cand) return PJ_EINVAL;
    pj::GrpLockGuard guard(grpLock_);
    int i = defaultCand(compId);
    if (i < 0) return PJ_ENOTFOUND;
    *cand = cands_[static_cast<unsigned>(i)];
    return PJ_SUCCESS;
}

pj_status_t pj_ice_strans::start_ice(const std::string &remUfrag, const std::string &remPasswd,
                                     const std::vector<pj_ice_sess_cand> &remCands) {
    pj::GrpLockGuard guard(grpLock_);
    if (!sess_ || destroyed_) return PJ_EINVALIDOP;
    // The check list comes first: if the remote description is refused, no relay permissions have
    // been requested yet.
    pj_status_t st = sess_->create_check_list(remUfrag, remPasswd, remCands);
    if (st != PJ_SUCCESS) return st;
    // Relays let the peer's candidates in before the checks reach them.
    for (const auto &t : tps_) {
        if (!t->turn || !t->relayed) continue;
        std::vector<pj_sockaddr> peers;
        for (const auto &r : remCands)
            if (r.comp_id == t->compId && r.addr.addr.sa_family == cfg_.turn.front().af) peers.push_back(r.addr);
        // The result is not looked at, so a relay that cannot set its permissions does not hold
        // back the checks on the other candidates.
        if (!peers.empty()) pj_turn_sock_set_perm(t->turn, static_cast<unsigned>(peers.size()), peers.data(), 1);
    }
    return sess_->start_check();
}

// Only the session goes; sockets, relays and candidates stay. Incoming packets then go straight to
// the application, sendto() falls back to the default candidate, and init_ice() may be called
// again.
pj_status_t pj_ice_strans::stop_ice() {
    pj::GrpLockGuard guard(grpLock_);
    sess_.reset();
    return PJ_SUCCESS;
}

pj_status_t pj_ice_strans::change_role(pj_ice_sess_role role) {
    pj::GrpLockGuard guard(grpLock_);
    return sess_ ? sess_->change_role(role) : PJ_EINVALIDOP;
}

pj_ice_sess_role pj_ice_strans::role() const {
    pj::GrpLockGuard guard(grpLock_);
    return sess_ ? sess_->role() : PJ_ICE_SESS_ROLE_UNKNOWN;
}

bool pj_ice_strans::sess_is_complete() const {
    pj::GrpLockGuard guard(grpLock_);
    return sess_ && sess_->is_complete();
}

pj_status_t pj_ice_strans::get_valid_pair(unsigned compId, pj_ice_sess_cand *local, pj_ice_sess_cand *remote) const {
    pj::GrpLockGuard guard(grpLock_);
    const pj_ice_sess_check *p = sess_ ? sess_->valid_pair(compId) : nullptr;
    if (!p) return PJ_ENOTFOUND;
    if (local) *local = sess_->local_cands()[p->lcand];
    if (remote) *remote = sess_->remote_cands()[p->rcand];
    return PJ_SUCCESS;
}

// The transport id in the candidate selects the TURN socket, so pass a local candidate of this
// object, such as the one get_valid_pair() returns. Host transports give PJ_ENOTFOUND.
pj_status_t pj_ice_strans::get_turn_info(const pj_ice_sess_cand &local, pj_turn_session_info *info,
                                         unsigned *serverIdx) const {
    pj::GrpLockGuard guard(grpLock_);
    if (local.transport_id >= tps_.size()) return PJ_ENOTFOUND;
    const Transport &t = *tps_[local.transport_id];
    if (!t.turn || !info) return PJ_ENOTFOUND;
    pj_turn_sock_get_info(t.turn, info);
    if (serverIdx) *serverIdx = t.server;
    return PJ_SUCCESS;
}

// Once the component has a valid pair the session picks the route and dstIfNoPair is ignored.
// Before that, or without a session, data leaves through the default candidate's transport to
// dstIfNoPair.
pj_status_t pj_ice_strans::sendto(unsigned compId, std::span<const std::uint8_t> data, const pj_sockaddr &dstIfNoPair) {
    pj::GrpLockGuard guard(grpLock_);
    if (compId < 1 || compId > compCnt_ || destroyed_) return PJ_EINVAL;
    if (sess_ && sess_->valid_pair(compId)) return sess_->send_data(compId, data);
    int def = defaultCand(compId);
    if (def < 0) return PJ_ENOTFOUND;
    return txPkt(cands_[static_cast<unsigned>(def)].transport_id, data, dstIfNoPair);
}

void pj_ice_strans::onReadable(unsigned tid) {
    pj::GrpLockGuard guard(grpLock_);
    std::uint8_t buf[2048];
    // The limit of 64 datagrams per call keeps one busy socket from holding the loop and the lock.
    // destroyed_ is tested on every round because delivering a packet can lead the application to
    // destroy the transport.
    for (int i = 0; i < 64; ++i) {
        if (destroyed_ || tid >= tps_.size()) return;
        Transport &t = *tps_[tid];
        pj_sockaddr src{};
        socklen_t len = sizeof(src);
        // A datagram longer than the buffer is cut to 2048 bytes. An error, including the one for
        // an empty queue, ends the loop.
        ssize_t n = ::recvfrom(t.fd, buf, sizeof buf, 0, &src.addr, &len);
        if (n < 0) return;
        std::span<const std::uint8_t> pkt(buf, static_cast<std::size_t>(n));
        monitor_[t.compId].receiving = true;
        // Both tests are needed to tell the server's answers from other traffic on the same
        // socket: STUN from other addresses belongs to the ICE checks, and anything that is not
        // STUN goes on as ordinary data.
        if (t.binding && pj_sockaddr_cmp(&src, &stunServer_) == 0 &&
            pj_stun_msg_check(pkt, PJ_STUN_IS_DATAGRAM) == PJ_SUCCESS) {
            t.binding->on_rx_pkt(pkt, PJ_STUN_IS_DATAGRAM, nullptr, src);
            continue;
        }
        if (sess_) sess_->on_rx_pkt(t.compId, tid, pkt, src);
        else if (cb_.on_rx_data) cb_.on_rx_data(t.compId, pkt, src);
    }
}

// May be called more than once; later calls return at the flag, which is set first so that
// callbacks arriving during the teardown do nothing. Host descriptors are only taken off the loop
// here and closed in the destructor.
void pj_ice_strans::destroy() {
    pj::GrpLockGuard guard(grpLock_);
    if (destroyed_) return;
    destroyed_ = true;
    cfg_.stun_cfg.timer_heap->cancel(&deadlineTimer_);
    cfg_.stun_cfg.timer_heap->cancel(&monitorTimer_);
    sess_.reset();
    for (auto &t : tps_) {
        if (t->fd >= 0) cfg_.loop->removeSocket(t->fd);
        t->binding.reset();
        if (t->turn) {
            t->link->owner = nullptr;  // the link goes with the socket, once it has deallocated
            pj_turn_sock *turn = t->turn;
            // Cleared before the socket is destroyed, so no code reached from that call can find
            // and use it through the transport.
            t->turn = nullptr;
            pj_turn_sock_destroy(turn);
        }
    }
}
