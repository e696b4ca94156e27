/*
 * Runs STUN requests, responses and indications for one endpoint on top of the message codec. An
 * outgoing request waits in pending_ under its transaction id until a response, a cancel or its
 * client transaction completes it. Incoming packets enter through on_rx_pkt, which decodes them
 * and passes them on by message class. A checked request leaves its key in verifiedKeys_ for
 * respond to sign with, and cache_ keeps sent answers for retransmitted requests. The group lock
 * guards this shared state, and packets leave through the on_send_msg callback.
 */
#include <pjnath/errno.h>
#include <pjnath/stun_session.h>

#include <pj/log.h>

#include <openssl/rand.h>

// State of one outgoing request. It outlives a single transaction: an authentication retry moves
// the same object under a new id, so the two retry flags keep their values and limit the number of
// resends.
struct pj_stun_session::TxData {
    pj_stun_msg request;  // as the user gave it; credentials are added on each send
    pj_stun_msg sent;     // as last sent, with the current transaction id
    void *token = nullptr;
    pj_sockaddr dst{};
    bool reliable = false;
    bool signedWithKey = false;
    std::vector<std::uint8_t> key;
    bool authRetried = false;   // 401 answered once
    bool nonceRetried = false;  // 438 retried once
    std::unique_ptr<pj_stun_client_tsx> tsx;
};

// An encoded answer that is kept for a while. The destructor cancels the timer through the
// session, so entries have to be destroyed while the session's members still exist.
struct pj_stun_session::CachedResponse {
    pj_stun_session *session = nullptr;
    TsxId id{};
    std::vector<std::uint8_t> pkt;
    void *token = nullptr;
    pj_timer_entry timer{};
    ~CachedResponse() { session->cfg_.timer_heap->cancel(&timer); }
};

pj_stun_session::pj_stun_session(const pj_stun_config &cfg, std::string name, Callbacks cb, bool useFingerprint,
                                 pj_grp_lock_t *grpLock)
    : cfg_(cfg), name_(std::move(name)), cb_(std::move(cb)), useFingerprint_(useFingerprint), grpLock_(grpLock),
      ownLock_(grpLock == nullptr) {
    pjnath_register_strerror();
    // Either the session creates its own lock or it takes a reference on the shared one; the
    // destructor gives back one reference in both cases.
    if (ownLock_) pj_grp_lock_create(&grpLock_);
    else pj_grp_lock_add_ref(grpLock_);
}

pj_stun_session::~pj_stun_session() {
    {
        // The guard sits in an inner block so that the lock is released before the reference is
        // dropped, which may destroy the lock.
        pj::GrpLockGuard guard(grpLock_);
        pending_.clear();
        cache_.clear();
    }
    pj_grp_lock_dec_ref(grpLock_);
}

// Applies to requests sent from now on and to retries; a pending request is still checked with the
// key stored in its TxData.
void pj_stun_session::set_credential(const pj_stun_auth_cred &cred) {
    pj::GrpLockGuard guard(grpLock_);
    cred_ = cred;
}

// The key is derived once here rather than for each request. With type None, onRxRequest skips
// authentication.
void pj_stun_session::set_server_credential(const pj_stun_auth_cred &cred) {
    pj::GrpLockGuard guard(grpLock_);
    serverCred_ = cred;
    serverKey_.clear();
    if (cred.type != pj_stun_auth_type::None)
        pj_stun_create_key(cred.type, cred.realm, cred.username, cred.password, &serverKey_);
}

namespace {

// SOFTWARE, MESSAGE-INTEGRITY and FINGERPRINT, in that order, then the wire form.
pj_status_t finishAndEncode(pj_stun_msg msg, const std::string &software, const std::vector<std::uint8_t> *key,
                            bool fingerprint, const pj_stun_encode_opt &opt, std::vector<std::uint8_t> *pkt) {
    // msg is a by-value copy, so the caller's message does not gain these attributes. SOFTWARE
    // goes in first because the integrity covers only what stands before it.
    if (!software.empty() && !msg.find(PJ_STUN_ATTR_SOFTWARE)) msg.add_string(PJ_STUN_ATTR_SOFTWARE, software);
    // The pointer, not the size of the key, decides whether the message is signed.
    if (key) msg.add(PJ_STUN_ATTR_MESSAGE_INTEGRITY);
    if (fingerprint) msg.add(PJ_STUN_ATTR_FINGERPRINT);
    return pj_stun_msg_encode(msg, key ? std::span<const std::uint8_t>(*key) : std::span<const std::uint8_t>(), pkt,
                              opt);
}

}  // namespace

// A request is copied and tracked until on_request_complete. An indication is sent once, unsigned
// and untracked. Responses are refused here, as they go through respond.
pj_status_t pj_stun_session::send_msg(const pj_stun_msg &msg, void *token, const pj_sockaddr &dst, bool reliable) {
    pj::GrpLockGuard guard(grpLock_);
    if (PJ_STUN_IS_REQUEST(msg.type)) {
        // pending_ is keyed by transaction id, so a second request with the same id would displace
        // the first.
        if (pending_.count(msg.tsx_id)) return PJ_EEXISTS;
        auto tdata = std::make_unique<TxData>();
        tdata->request = msg;
        tdata->token = token;
        tdata->dst = dst;
        tdata->reliable = reliable;
        return sendRequest(std::move(tdata));
    }
    if (!PJ_STUN_IS_INDICATION(msg.type)) return PJ_EINVAL;
    std::vector<std::uint8_t> pkt;
    pj_status_t st = finishAndEncode(msg, software_, nullptr, useFingerprint_, encodeOpt_, &pkt);
    if (st != PJ_SUCCESS) return st;
    return cb_.on_send_msg ? cb_.on_send_msg(*this, token, pkt, dst) : PJ_EINVALIDOP;
}

pj_status_t pj_stun_session::sendRequest(std::unique_ptr<TxData> tdata) {
    // Starts from the request as the user gave it, not from the last sent form. Otherwise a retry
    // would carry a second USERNAME, REALM and NONCE.
    pj_stun_msg msg = tdata->request;
    // Long-term credentials are only sent once the server named its realm and nonce.
    bool sign = cred_.type == pj_stun_auth_type::ShortTerm ||
                (cred_.type == pj_stun_auth_type::LongTerm && !cred_.nonce.empty());
    tdata->key.clear();
    if (sign) {
        std::string user;
        pj_status_t st = pj_stun_saslprep(cred_.username, &user);
        // The key stays with the request, so its response is checked against the key that signed
        // it even if cred_ changes in between.
        if (st == PJ_SUCCESS) st = pj_stun_create_key(cred_.type, cred_.realm, cred_.username, cred_.password, &tdata->key);
        if (st != PJ_SUCCESS) return st;
        msg.add_string(PJ_STUN_ATTR_USERNAME, user);
        if (cred_.type == pj_stun_auth_type::LongTerm) {
            msg.add_string(PJ_STUN_ATTR_REALM, cred_.realm);
            msg.add_string(PJ_STUN_ATTR_NONCE, cred_.nonce);
        }
    }
    tdata->signedWithKey = sign;
    std::vector<std::uint8_t> pkt;
    pj_status_t st = finishAndEncode(msg, software_, sign ? &tdata->key : nullptr, useFingerprint_, encodeOpt_, &pkt);
    if (st != PJ_SUCCESS) return st;
    tdata->sent = msg;

    TsxId id = msg.tsx_id;
    // Token and address are copied for the callbacks, because tdata is moved into pending_ below.
    void *token = tdata->token;
    pj_sockaddr dst = tdata->dst;
    pj_stun_client_tsx::Callbacks tcb;
    tcb.on_send_msg = [this, token, dst](std::span<const std::uint8_t> p) {
        pj::GrpLockGuard guard(grpLock_);
        return cb_.on_send_msg ? cb_.on_send_msg(*this, token, p, dst) : PJ_EINVALIDOP;
    };
    // Captures the id and not a pointer to the request. A completion for a request that is already
    // gone then finds nothing in pending_ and does nothing.
    tcb.on_complete = [this, id](pj_status_t status, const pj_stun_msg *response) {
        pj::GrpLockGuard guard(grpLock_);
        onTsxComplete(id, status, response, nullptr);
    };
    tdata->tsx = std::make_unique<pj_stun_client_tsx>(cfg_, tdata->reliable, std::move(tcb));
    tdata->tsx->set_grp_lock(grpLock_);
    pj_stun_client_tsx *tsx = tdata->tsx.get();
    // Stored before sending, so that an answer or completion arriving during the send can find it.
    // The raw pointer was taken above because tdata is empty after the move.
    pending_[id] = std::move(tdata);
    st = tsx->send_msg(std::move(pkt));
    // A failed first send is reported by the return value, without calling on_request_complete.
    if (st != PJ_SUCCESS) pending_.erase(id);
    return st;
}

// The entry leaves pending_ before the user is called, so a request completes at most once and the
// callback may start new ones. The local tdata keeps the token and the sent message alive during
// the call.
void pj_stun_session::onTsxComplete(TsxId id, pj_status_t status, const pj_stun_msg *response, const pj_sockaddr *src) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    std::unique_ptr<TxData> tdata = std::move(it->second);
    pending_.erase(it);
    // A copy: the user may destroy the session from its callback.
    if (auto done = cb_.on_request_complete) done(*this, status, tdata->token, tdata->sent, response, src);
}

// With notify the user gets on_request_complete with the given status; without it the request
// disappears silently.
pj_status_t pj_stun_session::cancel_req(const TsxId &tsxId, bool notify, pj_status_t status) {
    pj::GrpLockGuard guard(grpLock_);
    auto it = pending_.find(tsxId);
    if (it == pending_.end()) return PJ_ENOTFOUND;
    it->second->tsx->cancel();
    if (notify) onTsxComplete(tsxId, status, nullptr, nullptr);
    else pending_.erase(it);
    return PJ_SUCCESS;
}

pj_status_t pj_stun_session::on_rx_pkt(std::span<const std::uint8_t> pkt, unsigned options, void *token,
                                       const pj_sockaddr &src, unsigned *parsedLen) {
    pj::GrpLockGuard guard(grpLock_);
    pj_stun_msg msg;
    unsigned used = 0;
    // The check-only option is removed because decoding would then return without filling msg.
    // used stays 0 if the header itself is bad.
    pj_status_t st = pj_stun_msg_decode(pkt, options & ~unsigned(PJ_STUN_CHECK_PACKET), &msg, &used);
    if (parsedLen) *parsedLen = used;
    if (st != PJ_SUCCESS) {
        PJ_LOG(4, (name_.c_str(), "Dropped an invalid STUN message: %s", pj::errorText(st).c_str()));
        return st;
    }
    // Leaves out bytes behind this message, which may be present on a stream.
    std::span<const std::uint8_t> whole = pkt.first(used);
    if (PJ_STUN_IS_RESPONSE(msg.type)) return onRxResponse(whole, msg, src);
    if (PJ_STUN_IS_REQUEST(msg.type)) return onRxRequest(whole, msg, token, src);
    if (cb_.on_rx_indication) cb_.on_rx_indication(*this, whole, msg, token, src);
    return PJ_SUCCESS;
}

pj_status_t pj_stun_session::onRxResponse(std::span<const std::uint8_t> pkt, const pj_stun_msg &msg,
                                          const pj_sockaddr &src) {
    auto it = pending_.find(msg.tsx_id);
    if (it == pending_.end()) return PJ_ENOTFOUND;
    TxData &t = *it->second;
    if (PJ_STUN_IS_ERROR_RESPONSE(msg.type) && cred_.type == pj_stun_auth_type::LongTerm) {
        const pj_stun_attr *ec = msg.find(PJ_STUN_ATTR_ERROR_CODE);
        const pj_stun_attr *realm = msg.find(PJ_STUN_ATTR_REALM);
        const pj_stun_attr *nonce = msg.find(PJ_STUN_ATTR_NONCE);
        int code = ec ? ec->err_code : 0;
        bool retry = false;
        // The usual long-term exchange: the first request goes out unsigned, the server answers
        // 401 with realm and nonce, and the request is sent again signed. Each flag permits one
        // retry, so a second 401 goes on to the normal handling below.
        if (code == 401 && !t.authRetried && realm && nonce) {
            t.authRetried = true;
            retry = true;
        } else if (code == 438 && !t.nonceRetried && nonce) {
            t.nonceRetried = true;
            retry = true;
        }
        if (retry) {
            // Stored in cred_, so later requests are signed at the first attempt. A 438 may come
            // without a realm, in which case the known one stays.
            if (realm) cred_.realm = std::string(realm->text());
            cred_.nonce = std::string(nonce->text());
            std::unique_ptr<TxData> again = std::move(it->second);
            pending_.erase(it);
            again->tsx.reset();
            // Only the new random transaction id is used from this message. The old transaction
            // has been destroyed, and late answers to its id no longer match.
            pj_stun_msg fresh = pj_stun_msg_create(PJ_STUN_GET_METHOD(again->request.type), PJ_STUN_REQUEST_CLASS);
            again->request.tsx_id = fresh.tsx_id;
            again->sent.tsx_id = fresh.tsx_id;
            void *token = again->token;
            // Copied beforehand, because sendRequest takes ownership and may destroy the request
            // when it fails.
            pj_stun_msg sent = again->sent;
            pj_status_t st = sendRequest(std::move(again));
            // The user's send_msg call returned long ago, so a failed resend can be reported only
            // through the callback.
            if (st != PJ_SUCCESS && cb_.on_request_complete) cb_.on_request_complete(*this, st, token, sent, nullptr, nullptr);
            return PJ_SUCCESS;
        }
    }
    // An answer to a signed request must prove it knows the key; one that does not is
    // dropped as if never received, and the transaction goes on.
    bool mustCheck = t.signedWithKey && (!PJ_STUN_IS_ERROR_RESPONSE(msg.type) || msg.find(PJ_STUN_ATTR_MESSAGE_INTEGRITY));
    if (mustCheck && pj_stun_msg_check_integrity(pkt, msg, t.key) != PJ_SUCCESS) {
        PJ_LOG(4, (name_.c_str(), "Dropped a response to %s with bad integrity", pj_stun_get_method_name(PJ_STUN_GET_METHOD(msg.type))));
        return PJNATH_ESTUNNOINTEGRITY;
    }
    TsxId id = msg.tsx_id;
    if (!msg.unknown_required.empty()) {
        // The transaction is stopped first, because onTsxComplete removes the request that owns
        // it.
        t.tsx->cancel();
        onTsxComplete(id, PJNATH_ESTUNUNKNOWNATTR, &msg, &src);
        return PJ_SUCCESS;
    }
    pj_status_t status = PJ_SUCCESS;
    if (PJ_STUN_IS_ERROR_RESPONSE(msg.type)) {
        const pj_stun_attr *ec = msg.find(PJ_STUN_ATTR_ERROR_CODE);
        // An error response without an ERROR-CODE attribute still completes the request, with a
        // status for a malformed message.
        status = ec ? PJ_STATUS_FROM_STUN_CODE(ec->err_code) : PJNATH_EINSTUNMSG;
    }
    t.tsx->cancel();
    onTsxComplete(id, status, &msg, &src);
    return PJ_SUCCESS;
}

// Sets errCode only on failure: 400 if the user name or the integrity attribute is missing, 401 if
// either does not match.
pj_status_t pj_stun_session::checkRequestAuth(std::span<const std::uint8_t> pkt, const pj_stun_msg &msg, int *errCode) {
    const pj_stun_attr *user = msg.find(PJ_STUN_ATTR_USERNAME);
    if (!user || !msg.find(PJ_STUN_ATTR_MESSAGE_INTEGRITY)) {
        *errCode = 400;
        return PJNATH_ESTUNNOINTEGRITY;
    }
    if (user->text() != serverCred_.username || pj_stun_msg_check_integrity(pkt, msg, serverKey_) != PJ_SUCCESS) {
        *errCode = 401;
        return PJNATH_ESTUNNOINTEGRITY;
    }
    return PJ_SUCCESS;
}

pj_status_t pj_stun_session::onRxRequest(std::span<const std::uint8_t> pkt, const pj_stun_msg &msg, void *token,
                                         const pj_sockaddr &src) {
    // A retransmitted request gets the stored bytes again, without a second call to the user.
    auto cached = cache_.find(msg.tsx_id);
    if (cached != cache_.end())
        return cb_.on_send_msg ? cb_.on_send_msg(*this, token, cached->second->pkt, src) : PJ_EINVALIDOP;
    if (!msg.unknown_required.empty()) {
        // This comes before authentication, so no key is stored yet and the 420 answer goes out
        // unsigned.
        pj_stun_msg answer = pj_stun_msg_create_response(msg, 420);
        answer.add(PJ_STUN_ATTR_UNKNOWN_ATTRIBUTES).types = msg.unknown_required;
        respond(msg, std::move(answer), token, src);
        return PJNATH_ESTUNUNKNOWNATTR;
    }
    if (serverCred_.type != pj_stun_auth_type::None) {
        int errCode = 0;
        pj_status_t st = checkRequestAuth(pkt, msg, &errCode);
        if (st != PJ_SUCCESS) {
            respond(msg, pj_stun_msg_create_response(msg, errCode), token, src);
            return st;
        }
        // Stored before the callback so that respond can sign from inside it. The copy keeps the
        // key that verified this request, even if the server credential changes before the answer.
        verifiedKeys_[msg.tsx_id] = serverKey_;
    }
    if (cb_.on_rx_request) cb_.on_rx_request(*this, pkt, msg, token, src);
    return PJ_SUCCESS;
}

pj_status_t pj_stun_session::respond(const pj_stun_msg &request, pj_stun_msg response, void *token,
                                     const pj_sockaddr &dst, bool cache) {
    pj::GrpLockGuard guard(grpLock_);
    if (!PJ_STUN_IS_RESPONSE(response.type) || response.tsx_id != request.tsx_id) return PJ_EINVAL;
    std::vector<std::uint8_t> key;
    auto verified = verifiedKeys_.find(request.tsx_id);
    bool sign = verified != verifiedKeys_.end();
    if (sign) {
        // The first answer takes the key out of the map, so entries do not pile up for answered
        // requests.
        key = std::move(verified->second);
        verifiedKeys_.erase(verified);
    }
    std::vector<std::uint8_t> pkt;
    pj_status_t st = finishAndEncode(std::move(response), software_, sign ? &key : nullptr, useFingerprint_, encodeOpt_, &pkt);
    if (st != PJ_SUCCESS) return st;
    if (cache && cfg_.res_cache_msec > 0) {
        auto entry = std::make_unique<CachedResponse>();
        entry->session = this;
        entry->id = request.tsx_id;
        entry->pkt = pkt;
        entry->token = token;
        // The timer holds a raw pointer to the entry. Moving the unique_ptr into cache_ afterwards
        // leaves the object at the same address.
        pj_timer_entry_init(&entry->timer, 0, entry.get(), &pj_stun_session::onCacheTimer);
        entry->timer.grp_lock = grpLock_;
        cfg_.timer_heap->schedule(&entry->timer, cfg_.res_cache_msec);
        cache_[request.tsx_id] = std::move(entry);
    }
    return cb_.on_send_msg ? cb_.on_send_msg(*this, token, pkt, dst) : PJ_EINVALIDOP;
}

void pj_stun_session::onCacheTimer(pj_timer_heap_t *, pj_timer_entry *entry) {
    auto *cached = static_cast<CachedResponse *>(entry->user_data);
    pj_stun_session *self = cached->session;
    pj::GrpLockGuard guard(self->grpLock_);
    // Erasing destroys the cached answer together with the timer entry that fired, so neither may
    // be used after this.
    self->cache_.erase(cached->id);
}
