#include <pjnath/errno.h>
#include <pjnath/ice_strans.h>

#include <pj/log.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <random>

namespace {
std::string randomToken(unsigned len) {
    static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
    std::random_device rd;
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += chars[rd() % 64];
    return out;
}

// Every address of an interface that is up, IPv4, not loopback.
std::vector<pj_sockaddr> usableAddrs() {
    std::vector<pj_sockaddr> out;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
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
}  // namespace

const char *pj_ice_strans_op_name(pj_ice_strans_op op) {
    static const char *const names[] = {"initialization", "negotiation", "keep-alive"};
    return names[op];
}

pj_ice_strans::pj_ice_strans(std::string name, const pj_ice_strans_cfg &cfg, unsigned compCnt, pj_ice_strans_cb cb)
    : name_(std::move(name)), cfg_(cfg), compCnt_(compCnt), cb_(std::move(cb)) {
    pj_grp_lock_create(&grpLock_);
}

pj_ice_strans::~pj_ice_strans() {
    destroy();  // the session and the watches go before the lock they use
    for (auto &s : socks_)
        if (s.fd >= 0) ::close(s.fd);
    if (grpLock_) pj_grp_lock_destroy(grpLock_);
}

pj_status_t pj_ice_strans::create(const std::string &name, const pj_ice_strans_cfg &cfg, unsigned compCnt,
                                  pj_ice_strans_cb cb, std::shared_ptr<pj_ice_strans> *out) {
    pjnath_register_strerror();
    if (!cfg.loop || !cfg.stun_cfg.timer_heap || !out || compCnt < 1 || compCnt > PJ_ICE_MAX_COMP) return PJ_EINVAL;
    std::shared_ptr<pj_ice_strans> t(new pj_ice_strans(name, cfg, compCnt, std::move(cb)));
    t->self_ = t;
    pj_status_t st = t->gather();
    if (st != PJ_SUCCESS) return st;
    *out = t;
    std::weak_ptr<pj_ice_strans> weak = t;
    cfg.loop->post([weak] {
        if (auto self = weak.lock(); self && !self->destroyed_ && self->cb_.on_ice_complete)
            self->cb_.on_ice_complete(PJ_ICE_STRANS_OP_INIT, PJ_SUCCESS);
    });
    return PJ_SUCCESS;
}

pj_status_t pj_ice_strans::gather() {
    std::vector<pj_sockaddr> addrs = cfg_.host_addrs.empty() ? usableAddrs() : cfg_.host_addrs;
    if (addrs.empty()) return PJ_ENOTFOUND;
    unsigned localPref = 65535;
    for (const auto &base : addrs) {
        for (unsigned c = 1; c <= compCnt_; ++c) {
            Sock s{c};
            s.fd = ::socket(base.addr.sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (s.fd < 0) return pj_get_netos_error();
            pj_sockaddr a = base;
            pj_sockaddr_set_port(&a, 0);
            socklen_t len = static_cast<socklen_t>(pj_sockaddr_get_len(&a));
            if (::bind(s.fd, &a.addr, len) != 0 || ::getsockname(s.fd, &s.addr.addr, &len) != 0) {
                pj_status_t st = pj_get_netos_error();
                ::close(s.fd);
                return st;
            }
            unsigned tid = static_cast<unsigned>(socks_.size());
            socks_.push_back(s);
            std::weak_ptr<pj_ice_strans> weak = self_;
            cfg_.loop->addSocket(s.fd, pj::kIoRead, [weak, tid](std::uint32_t) {
                if (auto self = weak.lock()) self->onReadable(tid);
            });
            pj_ice_sess_cand cand;
            cand.comp_id = c;
            cand.transport_id = tid;
            cand.type = PJ_ICE_CAND_TYPE_HOST;
            cand.local_pref = localPref;
            cand.addr = s.addr;
            cand.base_addr = s.addr;
            cand.prio = pj_ice_calc_cand_priority(cand.type, cand.local_pref, c);
            cand.foundation = pj_ice_calc_foundation(cand.type, s.addr);
            cands_.push_back(cand);
        }
        if (localPref > 0) --localPref;  // earlier interfaces first
    }
    return PJ_SUCCESS;
}

pj_status_t pj_ice_strans::init_ice(pj_ice_sess_role role, const std::string &ufrag, const std::string &passwd) {
    pj::GrpLockGuard guard(grpLock_);
    if (destroyed_) return PJ_EINVALIDOP;
    pj_ice_sess::Callbacks cb;
    cb.on_ice_complete = [this](pj_ice_sess &, pj_status_t st) {
        if (cb_.on_ice_complete) cb_.on_ice_complete(PJ_ICE_STRANS_OP_NEGOTIATION, st);
    };
    cb.on_tx_pkt = [this](pj_ice_sess &, unsigned, unsigned tid, std::span<const std::uint8_t> pkt,
                          const pj_sockaddr &dst) -> pj_status_t {
        if (tid >= socks_.size()) return PJ_EINVAL;
        ssize_t n = ::sendto(socks_[tid].fd, pkt.data(), pkt.size(), 0, &dst.addr,
                             static_cast<socklen_t>(pj_sockaddr_get_len(&dst)));
        return n < 0 ? pj_get_netos_error() : PJ_SUCCESS;
    };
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

pj_status_t pj_ice_strans::get_ufrag_pwd(std::string *ufrag, std::string *passwd) const {
    if (!sess_) return PJ_EINVALIDOP;
    if (ufrag) *ufrag = sess_->local_ufrag();
    if (passwd) *passwd = sess_->local_passwd();
    return PJ_SUCCESS;
}

pj_status_t pj_ice_strans::enum_cands(unsigned compId, std::vector<pj_ice_sess_cand> *cands) const {
    if (compId < 1 || compId > compCnt_ || !cands) return PJ_EINVAL;
    cands->clear();
    for (const auto &c : cands_)
        if (c.comp_id == compId) cands->push_back(c);
    return PJ_SUCCESS;
}

pj_status_t pj_ice_strans::get_def_cand(unsigned compId, pj_ice_sess_cand *cand) const {
    if (compId < 1 || compId > compCnt_ || !cand) return PJ_EINVAL;
    for (const auto &c : cands_)
        if (c.comp_id == compId) {
            *cand = c;
            return PJ_SUCCESS;
        }
    return PJ_ENOTFOUND;
}

pj_status_t pj_ice_strans::start_ice(const std::string &remUfrag, const std::string &remPasswd,
                                     const std::vector<pj_ice_sess_cand> &remCands) {
    pj::GrpLockGuard guard(grpLock_);
    if (!sess_ || destroyed_) return PJ_EINVALIDOP;
    pj_status_t st = sess_->create_check_list(remUfrag, remPasswd, remCands);
    return st == PJ_SUCCESS ? sess_->start_check() : st;
}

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

pj_status_t pj_ice_strans::sendto(unsigned compId, std::span<const std::uint8_t> data, const pj_sockaddr &dstIfNoPair) {
    pj::GrpLockGuard guard(grpLock_);
    if (compId < 1 || compId > compCnt_ || destroyed_) return PJ_EINVAL;
    if (sess_ && sess_->valid_pair(compId)) return sess_->send_data(compId, data);
    for (const auto &s : socks_)
        if (s.compId == compId) {
            ssize_t n = ::sendto(s.fd, data.data(), data.size(), 0, &dstIfNoPair.addr,
                                 static_cast<socklen_t>(pj_sockaddr_get_len(&dstIfNoPair)));
            return n < 0 ? pj_get_netos_error() : PJ_SUCCESS;
        }
    return PJ_ENOTFOUND;
}

void pj_ice_strans::onReadable(unsigned tid) {
    pj::GrpLockGuard guard(grpLock_);
    std::uint8_t buf[2048];
    for (;;) {
        if (destroyed_ || tid >= socks_.size()) return;
        pj_sockaddr src{};
        socklen_t len = sizeof(src);
        ssize_t n = ::recvfrom(socks_[tid].fd, buf, sizeof buf, 0, &src.addr, &len);
        if (n < 0) return;
        std::span<const std::uint8_t> pkt(buf, static_cast<std::size_t>(n));
        if (sess_) sess_->on_rx_pkt(socks_[tid].compId, tid, pkt, src);
        else if (cb_.on_rx_data) cb_.on_rx_data(socks_[tid].compId, pkt, src);
    }
}

void pj_ice_strans::destroy() {
    pj::GrpLockGuard guard(grpLock_);
    if (destroyed_) return;
    destroyed_ = true;
    for (auto &s : socks_) cfg_.loop->removeSocket(s.fd);
    sess_.reset();
}
