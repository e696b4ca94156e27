/*
 * Runs the client side of one TURN allocation: it resolves the server, allocates a relay address,
 * keeps allocation, permissions and channels fresh, and moves data between the application and its
 * peers. Calls follow the state order set_server(), alloc(), then READY for peer traffic, and
 * setState() reports each step to the owner. Requests leave through stun_ and their answers reach
 * onRequestComplete(), which updates the expiry times that refreshDue() checks. A single timer
 * serves both keep-alive and deletion, and the session deletes itself when the latter fires.
 * Callbacks run with the group lock held and may call back in, so the lock must be recursive.
 */
#include <pjnath/errno.h>
#include <pjnath/turn_session.h>

#include <pj/log.h>

#include <algorithm>

const char *pj_turn_state_name(pj_turn_state_t state) {
    static const char *const names[] = {"Null",  "Resolving",    "Resolved",    "Allocating",
                                        "Ready", "Deallocating", "Deallocated", "Destroying"};
    // The table follows the order of the enum, which the < and >= tests on state_ rely on as well.
    return state >= PJ_TURN_STATE_NULL && state <= PJ_TURN_STATE_DESTROYING ? names[state] : "???";
}

// On success the caller gets a pointer it must not delete: the session ends through shutdown(),
// destroy() or a failure, and onTimer() deletes it. *out is left untouched on error.
pj_status_t pj_turn_session::create(const pj_stun_config &cfg, std::string name, int af, int connType,
                                    pj_grp_lock_t *grpLock, pj_turn_session_cb cb, void *userData, void *extra,
                                    pj_turn_session **out) {
    if (!out || !cfg.timer_heap || (af != pj_AF_INET() && af != pj_AF_INET6())) return PJ_EINVAL;
    if (connType != PJ_TURN_TP_UDP && connType != PJ_TURN_TP_TCP && connType != PJ_TURN_TP_TLS) return PJ_EINVAL;
    *out = new pj_turn_session(cfg, std::move(name), af, connType, grpLock, std::move(cb), userData, extra);
    return PJ_SUCCESS;
}

pj_turn_session::pj_turn_session(const pj_stun_config &cfg, std::string name, int af, int connType,
                                 pj_grp_lock_t *grpLock, pj_turn_session_cb cb, void *userData, void *extra)
    : cfg_(cfg), name_(std::move(name)), af_(af), connType_(connType), grpLock_(grpLock), cb_(std::move(cb)),
      userData_(userData), extra_(extra) {
    pjnath_register_strerror();
    // Whether the lock is shared or created here, the destructor drops one reference to it.
    if (grpLock_) pj_grp_lock_add_ref(grpLock_);
    else pj_grp_lock_create(&grpLock_);
    pj_timer_entry_init(&timer_, kTimerNone, this, [](pj_timer_heap_t *, pj_timer_entry *e) {
        static_cast<pj_turn_session *>(e->user_data)->onTimer();
    });
    // Must follow the branch above, where grpLock_ may first get its value.
    timer_.grp_lock = grpLock_;
    pj_stun_session::Callbacks scb;
    scb.on_send_msg = [this](pj_stun_session &, void *, std::span<const std::uint8_t> pkt, const pj_sockaddr &dst) {
        // Any STUN packet counts as traffic and puts off the next keep-alive in refreshDue().
        lastSent_ = now();
        return cb_.on_send_pkt ? cb_.on_send_pkt(*this, pkt, dst) : PJ_EINVALIDOP;
    };
    scb.on_request_complete = [this](pj_stun_session &, pj_status_t status, void *, const pj_stun_msg &request,
                                     const pj_stun_msg *response, const pj_sockaddr *) {
        onRequestComplete(status, request, response);
    };
    scb.on_rx_indication = [this](pj_stun_session &, std::span<const std::uint8_t>, const pj_stun_msg &msg, void *,
                                  const pj_sockaddr &) { onIndication(msg); };
    stun_ = std::make_unique<pj_stun_session>(cfg_, name_, std::move(scb), true, grpLock_);
}

pj_turn_session::~pj_turn_session() {
    // The timer goes first because its entry lies inside this object; stun_ goes before the lock
    // reference because it was built with that lock.
    cfg_.timer_heap->cancel(&timer_);
    stun_.reset();
    pj_grp_lock_dec_ref(grpLock_);
}

// state_ changes before the callback, which may call back into the session: at RESOLVED the owner
// can start alloc() from it. Code after setState() must therefore read state_ again rather than
// assume the value it set.
void pj_turn_session::setState(pj_turn_state_t state) {
    pj_turn_state_t old = state_;
    state_ = state;
    PJ_LOG(4, (name_.c_str(), "State changed %s --> %s", pj_turn_state_name(old), pj_turn_state_name(state)));
    if (cb_.on_state) cb_.on_state(*this, old, state);
}

void pj_turn_session::scheduleTimer(TimerId id, std::int64_t delayMs) {
    // There is one entry for both purposes, so a new schedule replaces the earlier one, and
    // timer_.id tells what is pending.
    cfg_.timer_heap->cancel(&timer_);
    timer_.id = id;
    cfg_.timer_heap->schedule(&timer_, delayMs);
}

// Ends the session with an error. Deletion is left to a timer of 0 ms because callers up the stack
// still use this object.
void pj_turn_session::fail(const char *what, pj_status_t status) {
    PJ_LOG(4, (name_.c_str(), "%s: %s", what, pj::errorText(status).c_str()));
    lastStatus_ = status;
    // A session already at DEALLOCATED or beyond is not moved back, and on_state is not called
    // again for it.
    if (state_ < PJ_TURN_STATE_DEALLOCATED) setState(PJ_TURN_STATE_DEALLOCATED);
    scheduleTimer(kTimerDestroy, 0);
}

pj_status_t pj_turn_session::set_server(const std::string &domain, unsigned port, pj_resolver_cache *cache) {
    pj::GrpLockGuard guard(grpLock_);
    if (state_ != PJ_TURN_STATE_NULL) return PJ_EINVALIDOP;
    if (domain.empty() || port == 0 || port > 65535) return PJ_EINVAL;
    setState(PJ_TURN_STATE_RESOLVING);
    pj_str_t name{const_cast<char *>(domain.data()), static_cast<pj_ssize_t>(domain.size())};
    // Only the first address is asked for. The lookup runs with the group lock held, so other
    // calls on the session wait for it.
    pj_addrinfo ai[1];
    unsigned count = 1;
    pj_status_t st = pj_getaddrinfo_cached(af_, &name, &count, ai, cache);
    if (st != PJ_SUCCESS) {
        // The deletion is already scheduled when the error reaches the caller.
        fail("Error resolving TURN server", st);
        return st;
    }
    server_ = ai[0].ai_addr;
    pj_sockaddr_set_port(&server_, port);
    // on_state may send the allocation from within this call, so an owner that does so must have
    // set the credentials before.
    setState(PJ_TURN_STATE_RESOLVED);
    return PJ_SUCCESS;
}

pj_status_t pj_turn_session::set_credential(const pj_stun_auth_cred &cred) {
    pj::GrpLockGuard guard(grpLock_);
    stun_->set_credential(cred);
    return PJ_SUCCESS;
}

void pj_turn_session::set_via_proxy(int viaProxy) {
    pj::GrpLockGuard guard(grpLock_);
    viaProxy_ = viaProxy ? 1 : 0;
}

void pj_turn_session::set_host_name(std::string hostName) {
    pj::GrpLockGuard guard(grpLock_);
    hostName_ = std::move(hostName);
}

void pj_turn_session::set_software_name(std::string name) {
    pj::GrpLockGuard guard(grpLock_);
    stun_->set_software_name(std::move(name));
}

// Requests go to server_; the last argument is true on the stream transports, TCP and TLS.
pj_status_t pj_turn_session::sendRequest(pj_stun_msg msg) {
    return stun_->send_msg(msg, nullptr, server_, connType_ != PJ_TURN_TP_UDP);
}

// Works only from RESOLVED, and leaving that state makes a second call fail with PJ_EINVALIDOP.
pj_status_t pj_turn_session::alloc(const pj_turn_alloc_param *param) {
    pj::GrpLockGuard guard(grpLock_);
    if (state_ != PJ_TURN_STATE_RESOLVED) return PJ_EINVALIDOP;
    param_ = param ? *param : pj_turn_alloc_param{};
    // This is the timer period too; zero would make the keep-alive timer fire without pause.
    if (param_.ka_interval <= 0) param_.ka_interval = PJ_TURN_KEEP_ALIVE_SEC;
    pj_stun_msg m = pj_stun_msg_create(PJ_STUN_ALLOCATE_METHOD, PJ_STUN_REQUEST_CLASS);
    m.add_uint(PJ_STUN_ATTR_REQ_TRANSPORT, static_cast<std::uint64_t>(param_.peer_conn_type));
    if (param_.lifetime > 0) m.add_uint(PJ_STUN_ATTR_LIFETIME, static_cast<std::uint64_t>(param_.lifetime));
    if (af_ == pj_AF_INET6()) m.add_uint(PJ_STUN_ATTR_REQ_ADDR_TYPE, 0x02);  // RFC 6156
    // Set before sending, because onAllocateComplete() drops an answer that finds another state.
    setState(PJ_TURN_STATE_ALLOCATING);
    pj_status_t st = sendRequest(std::move(m));
    if (st != PJ_SUCCESS) fail("Error sending ALLOCATE", st);
    return st;
}

// Permissions are per address, without the port: ports 5000 and 6000 of one host share an entry.
// Channels use the form with the port.
std::string pj_turn_session::permKey(const pj_sockaddr &peer) { return pj_sockaddr_print(&peer); }

// Asks for all keys in one CreatePermission. Each key is turned back into an address with port 0,
// and pending marks its entry until the answer comes.
pj_status_t pj_turn_session::sendPermRequest(const std::vector<std::string> &keys) {
    pj_stun_msg m = pj_stun_msg_create(PJ_STUN_CREATE_PERM_METHOD, PJ_STUN_REQUEST_CLASS);
    for (const std::string &k : keys) {
        pj_sockaddr a{};
        pj_sockaddr_init(af_, &a, k, 0);
        m.add_addr(PJ_STUN_ATTR_XOR_PEER_ADDR, a);
        perms_[k].pending = true;
    }
    pj_status_t st = sendRequest(std::move(m));
    if (st != PJ_SUCCESS)
        for (const std::string &k : keys) perms_[k].pending = false;
    return st;
}

pj_status_t pj_turn_session::set_perm(std::span<const pj_sockaddr> peers) {
    pj::GrpLockGuard guard(grpLock_);
    if (state_ != PJ_TURN_STATE_READY) return PJ_EINVALIDOP;
    std::vector<std::string> keys;
    for (const pj_sockaddr &p : peers) {
        // One peer of the wrong family rejects the whole call before anything is sent. Repeated
        // addresses are merged, so three peers on two hosts give two keys.
        if (p.addr.sa_family != af_) return PJ_EINVAL;
        std::string k = permKey(p);
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    if (keys.empty()) return PJ_EINVAL;
    return sendPermRequest(keys);
}

pj_status_t pj_turn_session::sendChannelBind(const pj_sockaddr &peer, Channel &ch) {
    pj_stun_msg m = pj_stun_msg_create(PJ_STUN_CHANNEL_BIND_METHOD, PJ_STUN_REQUEST_CLASS);
    m.add_uint(PJ_STUN_ATTR_CHANNEL_NUMBER, ch.number);
    m.add_addr(PJ_STUN_ATTR_XOR_PEER_ADDR, peer);
    // Set before the send and cleared by the answer, so bind_channel() and refreshDue() do not ask
    // twice.
    ch.pending = true;
    pj_status_t st = sendRequest(std::move(m));
    if (st != PJ_SUCCESS) ch.pending = false;
    return st;
}

// Gives each peer address and port its own channel number and keeps both maps in step. Calling it
// again for a bound peer sends another request, which renews the binding; while one is pending it
// just succeeds. The outcome arrives through on_channel_bound.
pj_status_t pj_turn_session::bind_channel(const pj_sockaddr &peer) {
    pj::GrpLockGuard guard(grpLock_);
    if (state_ != PJ_TURN_STATE_READY) return PJ_EINVALIDOP;
    if (peer.addr.sa_family != af_ || pj_sockaddr_get_port(&peer) == 0) return PJ_EINVAL;
    const std::string key = pj_sockaddr_print(&peer, 1);
    auto it = channels_.find(key);
    if (it == channels_.end()) {
        // Numbers only grow and are not handed out again after a failed bind, so the range limits
        // how many peers one session can try.
        if (nextChannel_ > PJ_TURN_CHANNEL_MAX) return PJ_ETOOMANY;
        it = channels_.emplace(key, Channel{}).first;
        it->second.number = nextChannel_++;
        peerByChannel_[it->second.number] = peer;
    }
    if (it->second.pending) return PJ_SUCCESS;
    return sendChannelBind(peer, it->second);
}

// Sends over the bound channel if there is one, else wraps the data in a Send indication. Neither
// way tells whether the peer got it.
pj_status_t pj_turn_session::sendto(std::span<const std::uint8_t> data, const pj_sockaddr &peer) {
    pj::GrpLockGuard guard(grpLock_);
    if (state_ != PJ_TURN_STATE_READY) return PJ_EINVALIDOP;
    if (peer.addr.sa_family != af_) return PJ_EINVAL;
    auto ch = channels_.find(pj_sockaddr_print(&peer, 1));
    if (ch != channels_.end() && ch->second.bound) {
        std::vector<std::uint8_t> pkt;
        pj_status_t st = pj_turn_channel_data_build(static_cast<std::uint16_t>(ch->second.number), data,
                                                    connType_ != PJ_TURN_TP_UDP, 0, &pkt);
        if (st != PJ_SUCCESS) return st;
        // This path bypasses stun_, so the time is noted here.
        lastSent_ = now();
        return cb_.on_send_pkt ? cb_.on_send_pkt(*this, pkt, server_) : PJ_EINVALIDOP;
    }
    // Applies to indications only; channel data has returned above.
    if (data.size() > PJ_STUN_MAX_PKT_LEN - 64) return PJ_ETOOBIG;
    const std::string key = permKey(peer);
    // A first packet to an address asks for a permission and goes out right behind that request,
    // so the relay may drop it if the permission is not yet in place.
    if (!perms_.count(key)) {
        pj_status_t st = sendPermRequest({key});
        if (st != PJ_SUCCESS) return st;
    }
    pj_stun_msg m = pj_stun_msg_create(PJ_STUN_SEND_METHOD, PJ_STUN_INDICATION_CLASS);
    m.add_addr(PJ_STUN_ATTR_XOR_PEER_ADDR, peer);
    m.add_bytes(PJ_STUN_ATTR_DATA, data);
    return stun_->send_msg(m, nullptr, server_, connType_ != PJ_TURN_TP_UDP);
}

// Takes one packet and tells through parsedLen how many bytes of a stream it used. PJ_EPENDING
// means that a stream holds only part of a packet.
pj_status_t pj_turn_session::on_rx_pkt(std::span<const std::uint8_t> pkt, bool isDatagram, unsigned *parsedLen) {
    pj::GrpLockGuard guard(grpLock_);
    if (parsedLen) *parsedLen = 0;
    if (pkt.empty()) return isDatagram ? PJ_EINVAL : PJ_EPENDING;
    // The top two bits tell the formats apart: 0x41 & 0xC0 is 0x40, channel data, while a STUN
    // type byte such as 0x01 gives 0.
    if ((pkt[0] & 0xC0) == 0x40) {
        pj_turn_channel_data hdr;
        std::span<const std::uint8_t> data;
        unsigned used = 0;
        pj_status_t st = pj_turn_channel_data_parse(pkt, isDatagram, &hdr, &data, &used);
        if (st != PJ_SUCCESS) return st;
        // Set before the channel lookup, so a stream reader can step over a packet for an unknown
        // channel.
        if (parsedLen) *parsedLen = isDatagram ? static_cast<unsigned>(pkt.size()) : used;
        auto peer = peerByChannel_.find(hdr.ch_number);
        if (peer == peerByChannel_.end()) {
            PJ_LOG(4, (name_.c_str(), "ChannelData for unknown channel 0x%x dropped", hdr.ch_number));
            return PJ_ENOTFOUND;
        }
        if (state_ == PJ_TURN_STATE_READY && cb_.on_rx_data) cb_.on_rx_data(*this, data, peer->second);
        return PJ_SUCCESS;
    }
    if (!isDatagram) {
        if (pkt.size() < PJ_STUN_HEADER_SIZE) return PJ_EPENDING;
        // Bytes 2 and 3 hold the body length without the 20-byte header: 0x00 0x08 needs 28 bytes
        // in all.
        if (PJ_STUN_HEADER_SIZE + ((unsigned(pkt[2]) << 8) | pkt[3]) > pkt.size()) return PJ_EPENDING;
    }
    return stun_->on_rx_pkt(pkt, isDatagram ? unsigned(PJ_STUN_IS_DATAGRAM) : 0u, nullptr, server_, parsedLen);
}

// Handles peer data that came without a channel; other indications are ignored.
void pj_turn_session::onIndication(const pj_stun_msg &msg) {
    if (PJ_STUN_GET_METHOD(msg.type) != PJ_STUN_DATA_METHOD) return;
    const pj_stun_attr *peer = msg.find(PJ_STUN_ATTR_XOR_PEER_ADDR);
    const pj_stun_attr *data = msg.find(PJ_STUN_ATTR_DATA);
    if (!peer || !data) {
        PJ_LOG(4, (name_.c_str(), "Data indication without peer address or data dropped"));
        return;
    }
    if (state_ == PJ_TURN_STATE_READY && cb_.on_rx_data) cb_.on_rx_data(*this, data->data, peer->addr);
}

// Works from the request, since response can be null: the request's method picks the case and its
// attributes name the peer or channel.
void pj_turn_session::onRequestComplete(pj_status_t status, const pj_stun_msg &request, const pj_stun_msg *response) {
    const std::int64_t t = now();
    switch (PJ_STUN_GET_METHOD(request.type)) {
    case PJ_STUN_ALLOCATE_METHOD:
        onAllocateComplete(status, response);
        break;
    case PJ_STUN_REFRESH_METHOD: {
        const pj_stun_attr *asked = request.find(PJ_STUN_ATTR_LIFETIME);
        // Lifetime 0 is the release sent by shutdown(). The session ends whether or not the server
        // agreed.
        if (asked && asked->value == 0) {
            if (status != PJ_SUCCESS)
                PJ_LOG(4, (name_.c_str(), "Deallocation failed: %s", pj::errorText(status).c_str()));
            if (state_ < PJ_TURN_STATE_DEALLOCATED) setState(PJ_TURN_STATE_DEALLOCATED);
            scheduleTimer(kTimerDestroy, 0);
            break;
        }
        refreshPending_ = false;
        if (status != PJ_SUCCESS) {
            fail("Refresh failed", status);
            break;
        }
        const pj_stun_attr *life = response ? response->find(PJ_STUN_ATTR_LIFETIME) : nullptr;
        unsigned secs = life ? static_cast<unsigned>(life->value) : PJ_TURN_DEFAULT_LIFETIME;
        // An answer of 600 s at time t sets t + 600000 ms.
        expiry_ = t + std::int64_t(secs) * 1000;
        PJ_LOG(5, (name_.c_str(), "Allocation refreshed, lifetime %u s", secs));
        break;
    }
    case PJ_STUN_CREATE_PERM_METHOD:
        for (const pj_stun_attr &a : request.attrs) {
            if (a.type != PJ_STUN_ATTR_XOR_PEER_ADDR) continue;
            auto it = perms_.find(permKey(a.addr));
            if (it == perms_.end()) continue;
            it->second.pending = false;
            if (status == PJ_SUCCESS) it->second.expiry = t + std::int64_t(PJ_TURN_PERM_TIMEOUT) * 1000;
            else {
                PJ_LOG(4, (name_.c_str(), "CreatePermission for %s failed: %s", it->first.c_str(),
                           pj::errorText(status).c_str()));
                // Removing the entry makes the next sendto() to this address ask again.
                perms_.erase(it);
            }
        }
        break;
    case PJ_STUN_CHANNEL_BIND_METHOD: {
        const pj_stun_attr *num = request.find(PJ_STUN_ATTR_CHANNEL_NUMBER);
        const pj_stun_attr *peer = request.find(PJ_STUN_ATTR_XOR_PEER_ADDR);
        if (!num || !peer) break;
        auto it = channels_.find(pj_sockaddr_print(&peer->addr, 1));
        if (it == channels_.end()) break;
        Channel &ch = it->second;
        ch.pending = false;
        if (status == PJ_SUCCESS) {
            ch.bound = true;
            ch.expiry = t + std::int64_t(PJ_TURN_CHANNEL_TIMEOUT) * 1000;
            // A binding installs or refreshes the permission of its address too.
            Perm &p = perms_[permKey(peer->addr)];
            // With a CreatePermission still in flight, its own answer sets the expiry.
            if (!p.pending) p.expiry = t + std::int64_t(PJ_TURN_PERM_TIMEOUT) * 1000;
        } else {
            PJ_LOG(4, (name_.c_str(), "ChannelBind to %s failed: %s", it->first.c_str(), pj::errorText(status).c_str()));
            // A failed renewal keeps the channel, and refreshDue() tries again; a channel that was
            // never bound leaves both maps.
            if (!ch.bound) {
                peerByChannel_.erase(ch.number);
                channels_.erase(it);
            }
        }
        // The arguments come from the request, because the channel entry may just have been
        // erased.
        if (cb_.on_channel_bound) cb_.on_channel_bound(*this, peer->addr, static_cast<unsigned>(num->value), status);
        break;
    }
    default:
        break;
    }
}

void pj_turn_session::onAllocateComplete(pj_status_t status, const pj_stun_msg *response) {
    if (state_ != PJ_TURN_STATE_ALLOCATING) return;
    if (status != PJ_SUCCESS) {
        fail("Allocation failed", status);
        return;
    }
    const pj_stun_attr *relayed = response ? response->find(PJ_STUN_ATTR_XOR_RELAYED_ADDR) : nullptr;
    if (!relayed || relayed->addr.addr.sa_family != af_) {
        fail("Allocation answer without a usable relayed address", PJNATH_EINSTUNMSG);
        return;
    }
    relay_ = relayed->addr;
    // relayed was found in response, so response is not null from here on.
    if (const pj_stun_attr *mapped = response->find(PJ_STUN_ATTR_XOR_MAPPED_ADDR)) mapped_ = mapped->addr;
    if (const pj_stun_attr *node = response->find(X_TURN_NODEID)) {
        // Tells a node id of 0 from none at all.
        hasNodeId_ = true;
        nodeId_ = static_cast<std::uint32_t>(node->value);
    }
    const pj_stun_attr *life = response->find(PJ_STUN_ATTR_LIFETIME);
    unsigned secs = life ? static_cast<unsigned>(life->value) : PJ_TURN_DEFAULT_LIFETIME;
    // Must be set before READY is announced, since info() called from on_state computes the
    // remaining lifetime from it.
    expiry_ = now() + std::int64_t(secs) * 1000;
    PJ_LOG(4, (name_.c_str(), "Allocation ready: relay %s, lifetime %u s", pj_sockaddr_print(&relay_, 1).c_str(), secs));
    setState(PJ_TURN_STATE_READY);
    // on_state may have called shutdown(), and a keep-alive scheduled then could replace the timer
    // that deletes the session.
    if (state_ == PJ_TURN_STATE_READY) scheduleTimer(kTimerKeepAlive, std::int64_t(param_.ka_interval) * 1000);
}

pj_status_t pj_turn_session::sendRefresh(unsigned lifetime) {
    pj_stun_msg m = pj_stun_msg_create(PJ_STUN_REFRESH_METHOD, PJ_STUN_REQUEST_CLASS);
    m.add_uint(PJ_STUN_ATTR_LIFETIME, lifetime);
    return sendRequest(std::move(m));
}

void pj_turn_session::refreshDue(std::int64_t t) {
    // Refresh a minute ahead, or halfway for lifetimes shorter than two minutes.
    auto ahead = [](unsigned lifetimeSec) {
        // A lifetime of 100 s gives 50000 ms; for long lifetimes the constant is the smaller
        // value.
        return std::int64_t(std::min(PJ_TURN_REFRESH_SEC_BEFORE, lifetimeSec / 2)) * 1000;
    };
    const unsigned asked = param_.lifetime > 0 ? unsigned(param_.lifetime) : PJ_TURN_DEFAULT_LIFETIME;
    if (!refreshPending_ && t >= expiry_ - ahead(asked)) {
        // Set first, so later timer rounds do not send another refresh while the answer is due.
        refreshPending_ = true;
        pj_status_t st = sendRefresh(asked);
        if (st != PJ_SUCCESS) {
            refreshPending_ = false;
            fail("Error sending REFRESH", st);
            return;
        }
    }
    std::vector<std::string> perms;
    // Keys are collected so that one request renews them all. An expiry of 0 marks a permission
    // not yet granted, which has nothing to renew.
    for (auto &[key, p] : perms_)
        if (!p.pending && p.expiry != 0 && t >= p.expiry - ahead(PJ_TURN_PERM_TIMEOUT)) perms.push_back(key);
    if (!perms.empty()) sendPermRequest(perms);
    // A send that fails here clears pending, so the next round tries again.
    for (auto &[key, ch] : channels_)
        if (ch.bound && !ch.pending && t >= ch.expiry - ahead(PJ_TURN_CHANNEL_TIMEOUT))
            sendChannelBind(peerByChannel_[ch.number], ch);
    // Keeps the NAT binding towards the server open while nothing else is sent.
    if (connType_ == PJ_TURN_TP_UDP && t - lastSent_ >= std::int64_t(param_.ka_interval) * 1000)
        stun_->send_msg(pj_stun_msg_create(PJ_STUN_BINDING_METHOD, PJ_STUN_INDICATION_CLASS), nullptr, server_, false);
}

void pj_turn_session::onTimer() {
    pj::GrpLockGuard guard(grpLock_);
    const int id = timer_.id;
    // Cleared before any work, so the test further down sees whether refreshDue() scheduled a
    // deletion, which the next keep-alive must not replace.
    timer_.id = kTimerNone;
    if (id == kTimerDestroy) {
        setState(PJ_TURN_STATE_DESTROYING);
        // Comes after on_state has announced DESTROYING; no member may be used from here on.
        delete this;
        return;
    }
    if (id == kTimerKeepAlive && state_ == PJ_TURN_STATE_READY) {
        refreshDue(now());
        if (state_ == PJ_TURN_STATE_READY && timer_.id == kTimerNone)
            scheduleTimer(kTimerKeepAlive, std::int64_t(param_.ka_interval) * 1000);
    }
}

// Releases a READY allocation at the server first and deletes the session after the answer. In
// earlier states the deletion is scheduled at once, and repeated calls do nothing.
pj_status_t pj_turn_session::shutdown() {
    pj::GrpLockGuard guard(grpLock_);
    if (state_ >= PJ_TURN_STATE_DEALLOCATING || timer_.id == kTimerDestroy) return PJ_SUCCESS;
    if (state_ != PJ_TURN_STATE_READY) {
        scheduleTimer(kTimerDestroy, 0);
        return PJ_SUCCESS;
    }
    setState(PJ_TURN_STATE_DEALLOCATING);
    pj_status_t st = sendRefresh(0);
    if (st != PJ_SUCCESS) {
        setState(PJ_TURN_STATE_DEALLOCATED);
        scheduleTimer(kTimerDestroy, 0);
    }
    return PJ_SUCCESS;
}

// Skips the release at the server that shutdown() sends. A status given here is kept as
// last_status for info(), while PJ_SUCCESS leaves an earlier error in place.
pj_status_t pj_turn_session::destroy(pj_status_t lastStatus) {
    pj::GrpLockGuard guard(grpLock_);
    if (lastStatus != PJ_SUCCESS) lastStatus_ = lastStatus;
    if (timer_.id != kTimerDestroy) scheduleTimer(kTimerDestroy, 0);
    return PJ_SUCCESS;
}

pj_turn_session_info pj_turn_session::info() const {
    pj::GrpLockGuard guard(grpLock_);
    pj_turn_session_info i;
    i.state = state_;
    i.conn_type = connType_;
    i.server = server_;
    i.mapped_addr = mapped_;
    i.relay_addr = relay_;
    // Whole seconds, rounded down: 90500 ms left gives 90. The result is 0 outside READY and is
    // not allowed below 0.
    std::int64_t left = state_ == PJ_TURN_STATE_READY ? (expiry_ - now()) / 1000 : 0;
    i.lifetime = static_cast<int>(std::max<std::int64_t>(left, 0));
    i.last_status = lastStatus_;
    i.extra = extra_;
    i.via_proxy = viaProxy_;
    i.host_name = hostName_;
    i.has_node_id = hasNodeId_;
    i.node_id = nodeId_;
    return i;
}
