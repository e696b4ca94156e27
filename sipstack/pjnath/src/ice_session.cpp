/*
 * Finds a working path between two ICE agents and then carries data over it. Local candidates are
 * added first, create_check_list pairs them with the peer's, and start_check begins sending one
 * Binding request per timer tick through the STUN session of the component. Answers and the peer's
 * own requests change the states in checks_, and updateCompletion decides from them when to
 * nominate, succeed or fail. Timers, packets and calls share this state under the group lock.
 * Candidates and checks are referred to by index, so once checking has begun their lists may grow
 * at the end but must not be reordered.
 */
#include <pjnath/errno.h>
#include <pjnath/ice_session.h>

#include <pj/log.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {
// Numbered from 1 because an entry id of 0 means that the timer is not scheduled.
enum TimerId { kTa = 1, kNom, kKeepAlive };

bool sameFamily(const pj_sockaddr &a, const pj_sockaddr &b) { return a.addr.sa_family == b.addr.sa_family; }
}  // namespace

// What one outgoing check was, kept until its transaction ends.
struct pj_ice_sess::TxToken : RxToken {
    // Candidate indices rather than a check index: onRequestComplete finds the pair again through
    // findCheck.
    unsigned lcand;
    unsigned rcand;
    bool nominate;
    pj_ice_sess_role role;  // the role the request claimed
};

const char *pj_ice_get_cand_type_name(pj_ice_cand_type type) {
    // The enum value is the index, so the entries must keep the order of the enum; the same holds
    // for the other tables indexed this way below.
    static const char *const names[] = {"host", "srflx", "prflx", "relay"};
    return names[type];
}
const char *pj_ice_sess_role_name(pj_ice_sess_role role) {
    static const char *const names[] = {"Unknown", "Controlled", "Controlling"};
    return names[role];
}
const char *pj_ice_get_check_state_name(pj_ice_sess_check_state state) {
    static const char *const names[] = {"Frozen", "Waiting", "In Progress", "Succeeded", "Failed"};
    return names[state];
}

unsigned pj_ice_type_pref(pj_ice_cand_type type) {
    // Host comes first and relay last; a peer-reflexive address (110) ranks above a
    // server-reflexive one (100).
    static const unsigned prefs[] = {126, 100, 110, 0};
    return prefs[type];
}

std::uint32_t pj_ice_calc_cand_priority(pj_ice_cand_type type, unsigned localPref, unsigned compId) {
    // Type, local preference and component fill separate bit fields, so a better type outweighs
    // any local preference. A host candidate with preference 65535 and component 1 gets (126 <<
    // 24) + (65535 << 8) + 255 = 2130706431. The cap at 256 keeps the unsigned subtraction from
    // wrapping.
    return (pj_ice_type_pref(type) << 24) + ((localPref & 0xFFFF) << 8) + (256 - std::min(compId, 256u));
}

std::uint64_t pj_ice_calc_pair_priority(std::uint32_t g, std::uint32_t d) {
    // g belongs to the controlling agent and d to the controlled one, whichever side computes it,
    // so both agents get the same number. The lower priority dominates: g = 2 and d = 1 give 2^32
    // + 4 + 1 = 4294967301, the last 1 breaking the tie with the mirrored pair. Widening comes
    // before the shift, which would not fit in 32 bits.
    return (std::uint64_t{std::min(g, d)} << 32) + 2 * std::uint64_t{std::max(g, d)} + (g > d ? 1 : 0);
}

std::string pj_ice_calc_foundation(pj_ice_cand_type type, const pj_sockaddr &base) {
    static const char letters[] = {'H', 'S', 'P', 'R'};
    // The base's address without its port, hashed to keep the token short (ice-char only).
    std::string ip = pj_sockaddr_print(&base);
    // FNV-1a over the printed address. Candidates of the same type and base get the same
    // foundation, which is what lets the check list group their pairs; the result is one letter
    // and eight hex digits.
    std::uint32_t h = 2166136261u;
    for (char c : ip) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%08x", letters[type], h);
    return buf;
}

pj_ice_sess::pj_ice_sess(const pj_stun_config &cfg, std::string name, pj_ice_sess_role role, unsigned compCnt,
                         Callbacks cb, std::string localUfrag, std::string localPasswd, pj_grp_lock_t *grpLock,
                         std::uint64_t tieBreaker)
    : cfg_(cfg), name_(std::move(name)), role_(role), compCnt_(std::clamp(compCnt, 1u, PJ_ICE_MAX_COMP)),
      cb_(std::move(cb)), lufrag_(std::move(localUfrag)), lpasswd_(std::move(localPasswd)), grpLock_(grpLock),
      ownLock_(grpLock == nullptr), tieBreaker_(tieBreaker) {
    pjnath_register_strerror();
    if (ownLock_) pj_grp_lock_create(&grpLock_);
    // Zero asks for a random tie-breaker; two agents that claim the same role settle it by
    // comparing these values.
    if (tieBreaker_ == 0) {
        std::random_device rd;
        tieBreaker_ = (std::uint64_t{rd()} << 32) | rd();
    }
    // The three timers share onTimer, which tells them apart by id; each starts at 0, not
    // scheduled.
    pj_timer_entry_init(&taTimer_, 0, this, &pj_ice_sess::onTimer);
    pj_timer_entry_init(&nomTimer_, 0, this, &pj_ice_sess::onTimer);
    pj_timer_entry_init(&kaTimer_, 0, this, &pj_ice_sess::onTimer);
    taTimer_.grp_lock = nomTimer_.grp_lock = kaTimer_.grp_lock = grpLock_;
    // Components are numbered from 1 but stun_ from 0, so component c uses stun_[c - 1]. The
    // callbacks capture this, so the object must stay at its address.
    for (unsigned c = 1; c <= compCnt_; ++c) {
        pj_stun_session::Callbacks scb;
        scb.on_send_msg = [this, c](pj_stun_session &, void *token, std::span<const std::uint8_t> pkt,
                                    const pj_sockaddr &dst) -> pj_status_t {
            unsigned transportId = 0;
            // For an answer the token is the RxToken of the request, so it leaves by the transport
            // the request came in on; for a check it carries the local candidate's transport.
            if (token) transportId = static_cast<const RxToken *>(token)->transportId;
            return cb_.on_tx_pkt ? cb_.on_tx_pkt(*this, c, transportId, pkt, dst) : PJ_EINVALIDOP;
        };
        scb.on_rx_request = [this](pj_stun_session &s, std::span<const std::uint8_t>, const pj_stun_msg &req,
                                  void *token, const pj_sockaddr &src) {
            onRxRequest(s, req, *static_cast<const RxToken *>(token), src);
        };
        scb.on_request_complete = [this](pj_stun_session &, pj_status_t st, void *token, const pj_stun_msg &,
                                         const pj_stun_msg *res, const pj_sockaddr *src) {
            onRequestComplete(st, token, res, src);
        };
        // Binding indications are keep-alives: nothing to do.
        scb.on_rx_indication = [](pj_stun_session &, std::span<const std::uint8_t>, const pj_stun_msg &, void *,
                                  const pj_sockaddr &) {};
        stun_.push_back(std::make_unique<pj_stun_session>(cfg_, name_ + ".comp" + std::to_string(c), scb, true, grpLock_));
    }
}

pj_ice_sess::~pj_ice_sess() {
    {
        pj::GrpLockGuard guard(grpLock_);
        // Set before the sessions are cleared, so that a completion or request reported meanwhile
        // is ignored and no timer is started again.
        destroying_ = true;
        cfg_.timer_heap->cancel(&taTimer_);
        cfg_.timer_heap->cancel(&nomTimer_);
        cfg_.timer_heap->cancel(&kaTimer_);
        stun_.clear();
    }
    // Waits until the guard above has released the lock; a lock passed in by the caller is left
    // alone.
    if (ownLock_) pj_grp_lock_destroy(grpLock_);
}

pj_status_t pj_ice_sess::change_role(pj_ice_sess_role role) {
    pj::GrpLockGuard guard(grpLock_);
    // A definite role is needed by start_check, and create_check_list uses it to order the two
    // priorities of a pair, so it should be set before either.
    if (role == PJ_ICE_SESS_ROLE_UNKNOWN) return PJ_EINVAL;
    role_ = role;
    return PJ_SUCCESS;
}

pj_status_t pj_ice_sess::add_cand(pj_ice_sess_cand cand, unsigned *candId) {
    pj::GrpLockGuard guard(grpLock_);
    if (cand.comp_id < 1 || cand.comp_id > compCnt_ || !pj_sockaddr_has_addr(&cand.addr)) return PJ_EINVAL;
    if (lcand_.size() >= PJ_ICE_MAX_CAND) return PJ_ETOOMANY;
    // The base must be filled in before the foundation, which is hashed from it. A zero priority
    // and an empty foundation likewise mean "compute it"; values the caller gives are kept.
    if (!pj_sockaddr_has_addr(&cand.base_addr)) cand.base_addr = cand.addr;
    if (cand.prio == 0) cand.prio = pj_ice_calc_cand_priority(cand.type, cand.local_pref, cand.comp_id);
    if (cand.foundation.empty()) cand.foundation = pj_ice_calc_foundation(cand.type, cand.base_addr);
    lcand_.push_back(std::move(cand));
    // The id is the position in lcand_, which stays true because candidates are only appended.
    if (candId) *candId = static_cast<unsigned>(lcand_.size() - 1);
    return PJ_SUCCESS;
}

void pj_ice_sess::sortChecks() {
    // Moves checks to new positions, so it must not run once triggered_ or toNominate_ hold
    // indices. Being stable, it leaves pairs of equal priority in the order they were built.
    std::stable_sort(checks_.begin(), checks_.end(),
                     [](const pj_ice_sess_check &a, const pj_ice_sess_check &b) { return a.prio > b.prio; });
}

pj_status_t pj_ice_sess::create_check_list(const std::string &remUfrag, const std::string &remPasswd,
                                           const std::vector<pj_ice_sess_cand> &remCands) {
    pj::GrpLockGuard guard(grpLock_);
    if (remUfrag.empty() || remPasswd.empty() || remCands.empty()) return PJ_EINVAL;
    if (remCands.size() > PJ_ICE_MAX_CAND) return PJ_ETOOMANY;
    rufrag_ = remUfrag;
    rpasswd_ = remPasswd;
    rcand_ = remCands;
    // The receiver's fragment comes first in a username. With local "abc" and remote "xyz",
    // requests we accept name "abc:xyz" under our password, and the checks we send name "xyz:abc"
    // under the peer's.
    for (auto &s : stun_) {
        pj_stun_auth_cred server;
        server.type = pj_stun_auth_type::ShortTerm;
        server.username = lufrag_ + ":" + rufrag_;
        server.password = lpasswd_;
        s->set_server_credential(server);
        pj_stun_auth_cred client;
        client.type = pj_stun_auth_type::ShortTerm;
        client.username = rufrag_ + ":" + lufrag_;
        client.password = rpasswd_;
        s->set_credential(client);
    }
    checks_.clear();
    for (unsigned l = 0; l < lcand_.size(); ++l) {
        for (unsigned r = 0; r < rcand_.size(); ++r) {
            const auto &lc = lcand_[l];
            const auto &rc = rcand_[r];
            // Pairs join the same component and address family; an IPv4 socket could not reach an
            // IPv6 peer.
            if (lc.comp_id != rc.comp_id || !sameFamily(lc.addr, rc.addr)) continue;
            // A server-reflexive candidate sends from its base: the pair is the host one's.
            if (lc.type == PJ_ICE_CAND_TYPE_SRFLX) continue;
            pj_ice_sess_check ck;
            ck.lcand = l;
            ck.rcand = r;
            bool controlling = role_ == PJ_ICE_SESS_ROLE_CONTROLLING;
            ck.prio = pj_ice_calc_pair_priority(controlling ? lc.prio : rc.prio, controlling ? rc.prio : lc.prio);
            checks_.push_back(ck);
        }
    }
    sortChecks();
    // The list is sorted by now, so the cut drops the pairs of lowest priority.
    if (checks_.size() > PJ_ICE_MAX_CHECKS) checks_.resize(PJ_ICE_MAX_CHECKS);
    // One pair per foundation starts Waiting: the lowest component, then the highest priority.
    std::vector<std::string> seen;
    // With one host address and two components, both pairs have the same foundations: component 1
    // starts Waiting and component 2 stays Frozen until unfreezeFoundation, or until onTaTimer
    // runs out of Waiting checks. Pairs with other foundations start Waiting at once.
    for (unsigned comp = 1; comp <= compCnt_; ++comp) {
        for (auto &ck : checks_) {
            if (lcand_[ck.lcand].comp_id != comp) continue;
            std::string f = lcand_[ck.lcand].foundation + "/" + rcand_[ck.rcand].foundation;
            if (std::find(seen.begin(), seen.end(), f) != seen.end()) continue;
            seen.push_back(f);
            ck.state = PJ_ICE_SESS_CHECK_STATE_WAITING;
        }
    }
    // The credentials are stored even when no pair was formed, so the peer's requests can still be
    // answered.
    return checks_.empty() ? PJNATH_EICEFAILED : PJ_SUCCESS;
}

pj_status_t pj_ice_sess::start_check() {
    pj::GrpLockGuard guard(grpLock_);
    if (checks_.empty() || role_ == PJ_ICE_SESS_ROLE_UNKNOWN) return PJ_EINVALIDOP;
    if (running_) return PJ_SUCCESS;
    running_ = true;
    // The first check goes out within this call; the timer paces those that follow. Checks the
    // peer triggered before the start are still queued and go first.
    onTaTimer();
    return PJ_SUCCESS;
}

void pj_ice_sess::scheduleTa() {
    // The id doubles as the "scheduled" flag, which keeps a single Ta timer running however often
    // this is called.
    if (destroying_ || complete_ || taTimer_.id) return;
    taTimer_.id = kTa;
    cfg_.timer_heap->schedule(&taTimer_, opt_.ta);
}

void pj_ice_sess::onTimer(pj_timer_heap_t *, pj_timer_entry *entry) {
    auto *self = static_cast<pj_ice_sess *>(entry->user_data);
    pj::GrpLockGuard guard(self->grpLock_);
    int id = entry->id;
    // Cleared before the handler runs, since scheduleTa refuses to start a timer whose id is still
    // set. The copy in id selects the handler.
    entry->id = 0;
    if (self->destroying_) return;
    if (id == kTa) self->onTaTimer();
    else if (id == kNom) {
        // The role is read when the timer fires, because a conflict may have changed it since. The
        // controlling side nominates after its grace period; the controlled side has waited in
        // vain for the peer's nomination and fails.
        if (self->role_ == PJ_ICE_SESS_ROLE_CONTROLLING) self->nominate();
        else if (!self->complete_) self->completeWith(PJNATH_EICEFAILED);
    } else if (id == kKeepAlive) self->sendKeepAlives();
}

// One check per Ta: a triggered one first, then the best Waiting, then the best Frozen.
void pj_ice_sess::onTaTimer() {
    if (complete_) return;
    int pick = -1;
    // Queued entries whose check has left Waiting since, for instance because it was sent as the
    // best Waiting one, are skipped without costing a tick.
    while (!triggered_.empty() && pick < 0) {
        unsigned id = triggered_.front();
        triggered_.erase(triggered_.begin());
        if (id < checks_.size() && checks_[id].state == PJ_ICE_SESS_CHECK_STATE_WAITING) pick = static_cast<int>(id);
    }
    bool nominate = false;
    if (pick >= 0) {
        auto n = std::find(toNominate_.begin(), toNominate_.end(), static_cast<unsigned>(pick));
        nominate = n != toNominate_.end();
        if (nominate) toNominate_.erase(n);
    }
    if (pick < 0) pick = bestIndex(PJ_ICE_SESS_CHECK_STATE_WAITING);
    // Once nomination has begun, no further Frozen pairs are opened.
    if (pick < 0 && !nominating_) pick = bestIndex(PJ_ICE_SESS_CHECK_STATE_FROZEN);
    // The timer is not restarted here; addTriggered and nominate start it again when there is new
    // work.
    if (pick < 0) return;  // nothing left to send; responses or failures end the list
    // In aggressive mode each check sent nominates, so the first success already gives a nominated
    // pair.
    if (role_ == PJ_ICE_SESS_ROLE_CONTROLLING && opt_.aggressive) nominate = true;
    sendCheck(static_cast<unsigned>(pick), nominate);
    // When a failed send has just ended the session, scheduleTa sees complete_ and does nothing.
    scheduleTa();
}

pj_status_t pj_ice_sess::sendCheck(unsigned checkId, bool nominate) {
    auto &ck = checks_[checkId];
    const auto &lc = lcand_[ck.lcand];
    const auto &rc = rcand_[ck.rcand];
    pj_stun_msg req = pj_stun_msg_create(PJ_STUN_BINDING_METHOD, PJ_STUN_REQUEST_CLASS);
    // This is the priority our address would have if the peer learned it from this check: the peer
    // gives it to the peer-reflexive candidate it creates, as onRxRequest does here. Local
    // preference 65535 and component 1 give (110 << 24) + (65535 << 8) + 255 = 1862270975.
    req.add_uint(PJ_STUN_ATTR_PRIORITY, pj_ice_calc_cand_priority(PJ_ICE_CAND_TYPE_PRFLX, lc.local_pref, lc.comp_id));
    if (role_ == PJ_ICE_SESS_ROLE_CONTROLLING) {
        req.add_uint(PJ_STUN_ATTR_ICE_CONTROLLING, tieBreaker_);
        if (nominate) req.add(PJ_STUN_ATTR_USE_CANDIDATE);
    } else {
        req.add_uint(PJ_STUN_ATTR_ICE_CONTROLLED, tieBreaker_);
    }
    // Must be set before sending, because onRequestComplete ignores an answer to a check that is
    // not In Progress.
    ck.state = PJ_ICE_SESS_CHECK_STATE_IN_PROGRESS;
    auto tx = std::make_unique<TxToken>();
    tx->compId = lc.comp_id;
    tx->transportId = lc.transport_id;
    tx->lcand = ck.lcand;
    tx->rcand = ck.rcand;
    tx->nominate = nominate;
    tx->role = role_;
    // Tokens travel as RxToken pointers so that the send callback reads either kind.
    void *token = static_cast<RxToken *>(tx.get());
    // tokens_ takes ownership before send_msg, whose send callback already reads the token; it is
    // released in onRequestComplete.
    tokens_.push_back(std::move(tx));
    pj_status_t st = stun_[lc.comp_id - 1]->send_msg(req, token, rc.addr, false);
    PJ_LOG(5, (name_.c_str(), "Check %s -> %s%s: %s", pj_sockaddr_print(&lc.addr, 3).c_str(),
               pj_sockaddr_print(&rc.addr, 3).c_str(), nominate ? " (nominating)" : "", pj::errorText(st).c_str()));
    // A send that fails at once counts as a failed check, and may be the last one that kept the
    // session from ending.
    if (st != PJ_SUCCESS) {
        ck.state = PJ_ICE_SESS_CHECK_STATE_FAILED;
        ck.err_code = st;
        updateCompletion();
    }
    return st;
}

int pj_ice_sess::bestIndex(pj_ice_sess_check_state state) const {
    int best = -1;
    // The whole list is searched because pairs added after the sort stand at the end, whatever
    // their priority. On equal priorities the earlier check wins.
    for (unsigned i = 0; i < checks_.size(); ++i)
        if (checks_[i].state == state && (best < 0 || checks_[i].prio > checks_[best].prio)) best = static_cast<int>(i);
    return best;
}

int pj_ice_sess::findCheck(unsigned lcand, unsigned rcand) const {
    for (unsigned i = 0; i < checks_.size(); ++i)
        if (checks_[i].lcand == lcand && checks_[i].rcand == rcand) return static_cast<int>(i);
    return -1;
}

int pj_ice_sess::findLocalByAddr(unsigned compId, const pj_sockaddr &addr) const {
    for (unsigned i = 0; i < lcand_.size(); ++i)
        if (lcand_[i].comp_id == compId && pj_sockaddr_cmp(&lcand_[i].addr, &addr) == 0) return static_cast<int>(i);
    return -1;
}

// The candidate a packet on the socket belongs to: its host or relayed one.
int pj_ice_sess::findHostLocal(unsigned compId, unsigned transportId) const {
    for (unsigned i = 0; i < lcand_.size(); ++i)
        if (lcand_[i].comp_id == compId && lcand_[i].transport_id == transportId &&
            (lcand_[i].type == PJ_ICE_CAND_TYPE_HOST || lcand_[i].type == PJ_ICE_CAND_TYPE_RELAYED))
            return static_cast<int>(i);
    return -1;
}

void pj_ice_sess::addTriggered(unsigned checkId) {
    // A check is queued once however many requests ask for it. Before start_check it just waits in
    // the queue.
    if (std::find(triggered_.begin(), triggered_.end(), checkId) == triggered_.end()) triggered_.push_back(checkId);
    if (running_) scheduleTa();
}

void pj_ice_sess::unfreezeFoundation(const std::string &foundation) {
    // Looks at the local foundation alone, so one success releases Frozen pairs towards different
    // remote candidates.
    for (auto &ck : checks_)
        if (ck.state == PJ_ICE_SESS_CHECK_STATE_FROZEN && lcand_[ck.lcand].foundation == foundation)
            ck.state = PJ_ICE_SESS_CHECK_STATE_WAITING;
}

void pj_ice_sess::onRequestComplete(pj_status_t status, void *token, const pj_stun_msg *response,
                                    const pj_sockaddr *src) {
    // The casts undo those of sendCheck step by step, through RxToken, because the token travelled
    // as a pointer to that base.
    auto *tx = static_cast<TxToken *>(static_cast<RxToken *>(token));
    auto own = std::find_if(tokens_.begin(), tokens_.end(), [tx](const auto &t) { return t.get() == tx; });
    if (own == tokens_.end()) return;
    // Keeps the token alive to the end of the method, as tx is read long after the list has let go
    // of it.
    std::unique_ptr<TxToken> keep = std::move(*own);
    tokens_.erase(own);
    if (destroying_ || complete_) return;
    int id = findCheck(tx->lcand, tx->rcand);
    if (id < 0) return;
    if (checks_[id].state != PJ_ICE_SESS_CHECK_STATE_IN_PROGRESS) return;  // superseded by a newer check
    // With both sides controlling, the peer answers 487 and this side becomes controlled. If a
    // request from the peer already caused the switch while the check was in flight, tx->role
    // differs from role_ and a second switch would bring the conflict back.
    if (PJ_STATUS_TO_STUN_CODE(status) == 487) {
        // Role conflict: take the other role unless it already changed, then check again.
        if (role_ == tx->role)
            role_ = role_ == PJ_ICE_SESS_ROLE_CONTROLLING ? PJ_ICE_SESS_ROLE_CONTROLLED : PJ_ICE_SESS_ROLE_CONTROLLING;
        checks_[id].state = PJ_ICE_SESS_CHECK_STATE_WAITING;
        // The wish to nominate survives the retry only while this side is still controlling.
        if (tx->nominate && role_ == PJ_ICE_SESS_ROLE_CONTROLLING) toNominate_.push_back(static_cast<unsigned>(id));
        addTriggered(static_cast<unsigned>(id));
        return;
    }
    const auto &rc = rcand_[tx->rcand];
    pj_sockaddr mapped{};
    if (status == PJ_SUCCESS && (!src || pj_sockaddr_cmp(src, &rc.addr) != 0)) status = PJNATH_EICEFAILED;  // not symmetric
    if (status == PJ_SUCCESS && pj_stun_msg_get_mapped_addr(*response, &mapped) != PJ_SUCCESS) status = PJNATH_ESTUNNOMAPPEDADDR;
    PJ_LOG(5, (name_.c_str(), "Check %s -> %s ended: %s", pj_sockaddr_print(&lcand_[tx->lcand].addr, 3).c_str(),
               pj_sockaddr_print(&rc.addr, 3).c_str(), pj::errorText(status).c_str()));
    if (status != PJ_SUCCESS) {
        checks_[id].state = PJ_ICE_SESS_CHECK_STATE_FAILED;
        checks_[id].err_code = status;
        updateCompletion();
        return;
    }
    checks_[id].state = PJ_ICE_SESS_CHECK_STATE_SUCCEEDED;
    // A copy, not a reference: add_cand below may reallocate lcand_.
    const auto lc = lcand_[tx->lcand];
    // The mapped address decides the local side of the valid pair. Without address translation it
    // is the host candidate itself and the checked pair becomes valid; behind a NAT it may be the
    // server-reflexive candidate, or one not known yet, which is added as peer-reflexive.
    int local = findLocalByAddr(lc.comp_id, mapped);
    if (local < 0 && lcand_.size() < PJ_ICE_MAX_CAND) {
        pj_ice_sess_cand prflx;
        prflx.comp_id = lc.comp_id;
        prflx.transport_id = lc.transport_id;
        prflx.type = PJ_ICE_CAND_TYPE_PRFLX;
        prflx.local_pref = lc.local_pref;
        prflx.addr = mapped;
        prflx.base_addr = lc.base_addr;
        prflx.rel_addr = lc.base_addr;
        add_cand(prflx, nullptr);
        local = static_cast<int>(lcand_.size() - 1);
    }
    // With the candidate list full, the valid pair falls back to the candidate the check was sent
    // from.
    if (local < 0) local = static_cast<int>(tx->lcand);
    int valid = findCheck(static_cast<unsigned>(local), tx->rcand);
    if (valid < 0) {
        // This pair was proven by the check of another one, so it enters as Succeeded and needs no
        // check of its own.
        pj_ice_sess_check ck;
        ck.lcand = static_cast<unsigned>(local);
        ck.rcand = tx->rcand;
        bool controlling = role_ == PJ_ICE_SESS_ROLE_CONTROLLING;
        const auto &l = lcand_[local];
        ck.prio = pj_ice_calc_pair_priority(controlling ? l.prio : rc.prio, controlling ? rc.prio : l.prio);
        ck.state = PJ_ICE_SESS_CHECK_STATE_SUCCEEDED;
        checks_.push_back(ck);
        valid = static_cast<int>(checks_.size() - 1);
    }
    // Taken after push_back, which may have moved the checks.
    auto &vp = checks_[valid];
    vp.valid = true;
    // Nominated either by our own USE-CANDIDATE or by one the peer sent while this check was still
    // under way.
    if (tx->nominate || checks_[id].nominate_on_success) vp.nominated = true;
    unfreezeFoundation(lc.foundation);
    updateCompletion();
}

void pj_ice_sess::onRxRequest(pj_stun_session &sess, const pj_stun_msg &req, const RxToken &rx,
                              const pj_sockaddr &src) {
    if (destroying_) return;
    const pj_stun_attr *peerControlling = req.find(PJ_STUN_ATTR_ICE_CONTROLLING);
    const pj_stun_attr *peerControlled = req.find(PJ_STUN_ATTR_ICE_CONTROLLED);
    void *token = const_cast<RxToken *>(&rx);
    // Role conflicts (RFC 5245 7.2.1.1): the larger tie-breaker keeps controlling.
    if (role_ == PJ_ICE_SESS_ROLE_CONTROLLING && peerControlling) {
        // With our value 9 against the peer's 5 we stay controlling and answer 487, so the peer
        // must switch; with 5 against 9 we switch and handle the request normally. Equal values
        // count as ours being larger.
        if (tieBreaker_ >= peerControlling->value) {
            sess.respond(req, pj_stun_msg_create_response(req, 487), token, src);
            return;
        }
        role_ = PJ_ICE_SESS_ROLE_CONTROLLED;
    } else if (role_ == PJ_ICE_SESS_ROLE_CONTROLLED && peerControlled) {
        if (tieBreaker_ >= peerControlled->value) {
            role_ = PJ_ICE_SESS_ROLE_CONTROLLING;
        } else {
            sess.respond(req, pj_stun_msg_create_response(req, 487), token, src);
            return;
        }
    }
    pj_stun_msg res = pj_stun_msg_create_response(req);
    res.add_addr(PJ_STUN_ATTR_XOR_MAPPED_ADDR, src);
    // The answer goes out before the request is matched to a pair, so the peer gets it even after
    // completion or when the lists are full. After completion only a nomination can still change
    // something.
    sess.respond(req, std::move(res), token, src);
    if (complete_ && !req.find(PJ_STUN_ATTR_USE_CANDIDATE)) return;

    int local = findHostLocal(rx.compId, rx.transportId);
    if (local < 0) return;
    int remote = -1;
    for (unsigned i = 0; i < rcand_.size(); ++i)
        if (rcand_[i].comp_id == rx.compId && pj_sockaddr_cmp(&rcand_[i].addr, &src) == 0) remote = static_cast<int>(i);
    if (remote < 0) {
        const pj_stun_attr *prio = req.find(PJ_STUN_ATTR_PRIORITY);
        // Without PRIORITY there is no value to rank the new candidate by, so the request stays
        // answered but creates no pair.
        if (!prio || rcand_.size() >= PJ_ICE_MAX_CAND) return;
        pj_ice_sess_cand prflx;
        prflx.comp_id = rx.compId;
        prflx.type = PJ_ICE_CAND_TYPE_PRFLX;
        prflx.prio = static_cast<std::uint32_t>(prio->value);
        prflx.addr = src;
        prflx.base_addr = src;
        // A foundation of its own, unlike any the peer signalled.
        prflx.foundation = "P" + std::to_string(rcand_.size()) + "r";
        rcand_.push_back(prflx);
        remote = static_cast<int>(rcand_.size() - 1);
    }
    // Read after the role conflict is settled: USE-CANDIDATE counts only if this side ended up
    // controlled.
    bool useCandidate = req.find(PJ_STUN_ATTR_USE_CANDIDATE) != nullptr && role_ == PJ_ICE_SESS_ROLE_CONTROLLED;
    int id = findCheck(static_cast<unsigned>(local), static_cast<unsigned>(remote));
    if (id < 0) {
        // The list built from signalled candidates holds at most PJ_ICE_MAX_CHECKS pairs; pairs
        // from incoming requests may double that but not grow it without bound.
        if (checks_.size() >= PJ_ICE_MAX_CHECKS * 2) return;
        pj_ice_sess_check ck;
        ck.lcand = static_cast<unsigned>(local);
        ck.rcand = static_cast<unsigned>(remote);
        bool controlling = role_ == PJ_ICE_SESS_ROLE_CONTROLLING;
        const auto &l = lcand_[local];
        const auto &r = rcand_[remote];
        ck.prio = pj_ice_calc_pair_priority(controlling ? l.prio : r.prio, controlling ? r.prio : l.prio);
        checks_.push_back(ck);
        id = static_cast<int>(checks_.size() - 1);
    }
    auto &ck = checks_[id];
    if (useCandidate) ck.nominate_on_success = true;
    switch (ck.state) {
    case PJ_ICE_SESS_CHECK_STATE_SUCCEEDED:
        if (useCandidate) {
            // The valid pair this check produced is the one nominated.
            for (auto &v : checks_)
                if (v.valid && v.rcand == ck.rcand && lcand_[v.lcand].base_addr.addr.sa_family &&
                    pj_sockaddr_cmp(&lcand_[v.lcand].base_addr, &lcand_[ck.lcand].base_addr) == 0)
                    v.nominated = true;
            updateCompletion();
        }
        break;
    case PJ_ICE_SESS_CHECK_STATE_IN_PROGRESS:
        break;  // its answer will come; a nomination waits for it through nominate_on_success
    // Frozen, Waiting and Failed end up here. Even a failed pair is tried again, since a request
    // arriving from the peer suggests that the path has opened.
    default:
        if (complete_) break;
        ck.state = PJ_ICE_SESS_CHECK_STATE_WAITING;
        addTriggered(static_cast<unsigned>(id));
        break;
    }
}

const pj_ice_sess_check *pj_ice_sess::valid_pair(unsigned compId) const {
    const pj_ice_sess_check *best = nullptr;
    for (const auto &ck : checks_) {
        if (!ck.valid || lcand_[ck.lcand].comp_id != compId) continue;
        // Nomination outranks priority: a nominated pair of priority 10 beats one of 20 that is
        // merely valid. The pointer leads into checks_ and holds until that vector next grows.
        if (!best || (ck.nominated && !best->nominated) || (ck.nominated == best->nominated && ck.prio > best->prio))
            best = &ck;
    }
    return best;
}

void pj_ice_sess::updateCompletion() {
    if (complete_ || destroying_) return;
    bool allNominated = true, allValid = true, pending = false;
    for (unsigned c = 1; c <= compCnt_; ++c) {
        const pj_ice_sess_check *v = valid_pair(c);
        if (!v) allValid = false;
        if (!v || !v->nominated) allNominated = false;
    }
    for (const auto &ck : checks_)
        if (ck.state == PJ_ICE_SESS_CHECK_STATE_FROZEN || ck.state == PJ_ICE_SESS_CHECK_STATE_WAITING ||
            ck.state == PJ_ICE_SESS_CHECK_STATE_IN_PROGRESS)
            pending = true;
    // Success needs a nominated pair in each component, and then does not wait for pending checks.
    if (allNominated) {
        completeWith(PJ_SUCCESS);
        return;
    }
    if (!allValid) {
        // Failure needs a component without a valid pair and no check left that could supply one;
        // before start_check nothing is failed.
        if (!pending && running_) completeWith(PJNATH_EICEFAILED);
        return;
    }
    if (role_ == PJ_ICE_SESS_ROLE_CONTROLLING) {
        if (nominating_) return;
        // Nominate at once when no better pair is left to try, else after a grace period.
        bool better = false;
        for (unsigned c = 1; c <= compCnt_; ++c) {
            // valid_pair cannot be null here, as allValid was established above. With a valid pair
            // of priority 100, an open check of 120 delays nomination by nominated_check_delay,
            // while one of 80 does not.
            std::uint64_t have = valid_pair(c)->prio;
            for (const auto &ck : checks_)
                if (lcand_[ck.lcand].comp_id == c && ck.prio > have &&
                    (ck.state == PJ_ICE_SESS_CHECK_STATE_WAITING || ck.state == PJ_ICE_SESS_CHECK_STATE_IN_PROGRESS ||
                     ck.state == PJ_ICE_SESS_CHECK_STATE_FROZEN))
                    better = true;
        }
        if (!better) nominate();
        else if (!nomTimer_.id) {
            nomTimer_.id = kNom;
            cfg_.timer_heap->schedule(&nomTimer_, opt_.nominated_check_delay);
        }
    } else if (!pending && !nomTimer_.id) {
        nomTimer_.id = kNom;
        cfg_.timer_heap->schedule(&nomTimer_, opt_.controlled_agent_want_nom_timeout);
    }
}

// Regular nomination: the best valid pair of each component is checked again with USE-CANDIDATE.
void pj_ice_sess::nominate() {
    if (nominating_ || complete_) return;
    // Stays set, so nomination is started once and updateCompletion does not schedule it again.
    nominating_ = true;
    if (nomTimer_.id) {
        cfg_.timer_heap->cancel(&nomTimer_);
        nomTimer_.id = 0;
    }
    for (unsigned c = 1; c <= compCnt_; ++c) {
        const pj_ice_sess_check *v = valid_pair(c);
        if (!v) continue;
        // Position of the pair in checks_, which does not grow during this loop.
        int id = static_cast<int>(v - checks_.data());
        // A prflx local sends from its base: check the pair of the base's candidate.
        const auto &l = lcand_[v->lcand];
        if (l.type == PJ_ICE_CAND_TYPE_PRFLX) {
            int host = findHostLocal(c, l.transport_id);
            int orig = host >= 0 ? findCheck(static_cast<unsigned>(host), v->rcand) : -1;
            if (orig >= 0) id = orig;
        }
        // Back to Waiting so that onTaTimer will send it again; its valid flag stays, so data can
        // keep using the pair meanwhile.
        checks_[id].state = PJ_ICE_SESS_CHECK_STATE_WAITING;
        toNominate_.push_back(static_cast<unsigned>(id));
        // Put ahead of the ordinary triggered checks; with two components, the second one's check
        // is sent first.
        triggered_.insert(triggered_.begin(), static_cast<unsigned>(id));
    }
    scheduleTa();
}

void pj_ice_sess::completeWith(pj_status_t status) {
    if (complete_) return;
    complete_ = true;
    // A cancelled timer never reaches onTimer, which would have cleared its id, so that is done
    // here.
    cfg_.timer_heap->cancel(&taTimer_);
    taTimer_.id = 0;
    cfg_.timer_heap->cancel(&nomTimer_);
    nomTimer_.id = 0;
    // Checks still waiting are dropped; those in flight end on their own.
    for (auto &ck : checks_)
        if (ck.state == PJ_ICE_SESS_CHECK_STATE_FROZEN || ck.state == PJ_ICE_SESS_CHECK_STATE_WAITING)
            ck.state = PJ_ICE_SESS_CHECK_STATE_FAILED;
    triggered_.clear();
    toNominate_.clear();
    if (status == PJ_SUCCESS) {
        kaTimer_.id = kKeepAlive;
        // Keep-alives start only on success. The heap counts in milliseconds: 15 seconds give
        // 15000.
        cfg_.timer_heap->schedule(&kaTimer_, std::int64_t{opt_.keep_alive_sec} * 1000);
    }
    // Called last, with the state settled and usually under the group lock. The callback must not
    // delete the session: onTaTimer, for one, still uses it after this returns.
    if (cb_.on_ice_complete) cb_.on_ice_complete(*this, status);
}

void pj_ice_sess::sendKeepAlives() {
    for (unsigned c = 1; c <= compCnt_; ++c) {
        const pj_ice_sess_check *v = valid_pair(c);
        if (!v) continue;
        const auto &l = lcand_[v->lcand];
        // An indication gets no answer, so its token can live on the stack and does not enter
        // tokens_.
        RxToken rx{c, l.transport_id};
        pj_stun_msg ind = pj_stun_msg_create(PJ_STUN_BINDING_METHOD, PJ_STUN_INDICATION_CLASS);
        stun_[c - 1]->send_msg(ind, &rx, rcand_[v->rcand].addr, false);
    }
    kaTimer_.id = kKeepAlive;
    cfg_.timer_heap->schedule(&kaTimer_, std::int64_t{opt_.keep_alive_sec} * 1000);
}

pj_status_t pj_ice_sess::send_data(unsigned compId, std::span<const std::uint8_t> data) {
    pj::GrpLockGuard guard(grpLock_);
    if (compId < 1 || compId > compCnt_) return PJ_EINVAL;
    // Chosen anew for each packet, so data can flow before completion, as soon as one pair is
    // valid, and moves to a better nominated pair when there is one.
    const pj_ice_sess_check *v = valid_pair(compId);
    if (!v) return PJ_EINVALIDOP;
    const auto &l = lcand_[v->lcand];
    return cb_.on_tx_pkt ? cb_.on_tx_pkt(*this, compId, l.transport_id, data, rcand_[v->rcand].addr) : PJ_EINVALIDOP;
}

pj_status_t pj_ice_sess::on_rx_pkt(unsigned compId, unsigned transportId, std::span<const std::uint8_t> pkt,
                                   const pj_sockaddr &src) {
    pj::GrpLockGuard guard(grpLock_);
    if (compId < 1 || compId > compCnt_ || destroying_) return PJ_EINVAL;
    // STUN and application data share the socket; what does not pass as a STUN message goes to
    // on_rx_data as it is.
    if (pj_stun_msg_check(pkt, PJ_STUN_IS_DATAGRAM) != PJ_SUCCESS) {
        if (cb_.on_rx_data) cb_.on_rx_data(*this, compId, transportId, pkt, src);
        return PJ_SUCCESS;
    }
    // Checks that arrive before the peer's credentials are known are dropped; the peer retries.
    if (rufrag_.empty()) return PJ_EINVALIDOP;
    // Lives for this call only; onRxRequest passes it on so that the answer uses the same
    // component and transport.
    RxToken rx{compId, transportId};
    return stun_[compId - 1]->on_rx_pkt(pkt, PJ_STUN_IS_DATAGRAM, &rx, src);
}
