// A STUN session: the requests one endpoint sends and answers over one transport.
// It signs what it sends with its credentials, answers a long-term 401 once with the
// realm and nonce given, retries a 438 once with the new nonce, checks the integrity
// of what comes back, caches its responses so that retransmitted requests get the
// same answer, and hands requests, indications and completions to its user.
#pragma once

#include <pjnath/stun_auth.h>
#include <pjnath/stun_config.h>
#include <pjnath/stun_msg.h>
#include <pjnath/stun_transaction.h>

#include <pj/lock.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>

class pj_stun_session {
public:
    using TsxId = std::array<std::uint8_t, PJ_STUN_TSX_ID_SIZE>;

    // The four callbacks run with the session's group lock held.
    struct Callbacks {
        // Puts a packet on the wire towards dst.
        std::function<pj_status_t(pj_stun_session &, void *token, std::span<const std::uint8_t> pkt,
                                  const pj_sockaddr &dst)>
            on_send_msg;
        // A new request (not a retransmission of one answered); answer it with respond().
        std::function<void(pj_stun_session &, std::span<const std::uint8_t> pkt, const pj_stun_msg &request,
                           void *token, const pj_sockaddr &src)>
            on_rx_request;
        // A request we sent ended: PJ_SUCCESS with a success response, 370000 + code with
        // an error response, else a failure without one. It may destroy the session.
        std::function<void(pj_stun_session &, pj_status_t status, void *token, const pj_stun_msg &request,
                           const pj_stun_msg *response, const pj_sockaddr *src)>
            on_request_complete;
        std::function<void(pj_stun_session &, std::span<const std::uint8_t> pkt, const pj_stun_msg &indication,
                           void *token, const pj_sockaddr &src)>
            on_rx_indication;
    };

    // grpLock: shared with the session's owner, or null for one of its own.
    pj_stun_session(const pj_stun_config &cfg, std::string name, Callbacks cb, bool useFingerprint,
                    pj_grp_lock_t *grpLock = nullptr);
    ~pj_stun_session();
    pj_stun_session(const pj_stun_session &) = delete;
    pj_stun_session &operator=(const pj_stun_session &) = delete;

    // Credentials for the requests we send.
    void set_credential(const pj_stun_auth_cred &cred);
    const pj_stun_auth_cred &credential() const { return cred_; }
    // Short-term credentials that requests we receive must carry (ICE); none: no check.
    void set_server_credential(const pj_stun_auth_cred &cred);
    void set_software_name(std::string name) { software_ = std::move(name); }
    void set_encode_opt(const pj_stun_encode_opt &opt) { encodeOpt_ = opt; }

    // Sends a request in a transaction, or an indication once. The session adds
    // SOFTWARE, the credentials, MESSAGE-INTEGRITY and FINGERPRINT.
    pj_status_t send_msg(const pj_stun_msg &msg, void *token, const pj_sockaddr &dst, bool reliable);
    // Answers a request received through on_rx_request; signed when the request was.
    pj_status_t respond(const pj_stun_msg &request, pj_stun_msg response, void *token, const pj_sockaddr &dst,
                        bool cache = true);
    // One packet (or the first message of a stream buffer; *parsedLen gets its length).
    pj_status_t on_rx_pkt(std::span<const std::uint8_t> pkt, unsigned options, void *token, const pj_sockaddr &src,
                          unsigned *parsedLen = nullptr);
    // Ends a pending request; with notify, its completion runs with status.
    pj_status_t cancel_req(const TsxId &tsxId, bool notify, pj_status_t status);

    std::size_t pending_count() const { return pending_.size(); }
    std::size_t cached_count() const { return cache_.size(); }
    pj_grp_lock_t *grp_lock() const { return grpLock_; }
    const std::string &name() const { return name_; }

private:
    struct TxData;
    struct CachedResponse;
    pj_status_t sendRequest(std::unique_ptr<TxData> tdata);
    pj_status_t buildSigned(pj_stun_msg msg, const pj_stun_auth_cred *cred, bool sign, std::vector<std::uint8_t> *pkt,
                            std::vector<std::uint8_t> *key);
    void onTsxComplete(TsxId id, pj_status_t status, const pj_stun_msg *response, const pj_sockaddr *src);
    pj_status_t onRxResponse(std::span<const std::uint8_t> pkt, const pj_stun_msg &msg, const pj_sockaddr &src);
    pj_status_t onRxRequest(std::span<const std::uint8_t> pkt, const pj_stun_msg &msg, void *token,
                            const pj_sockaddr &src);
    pj_status_t checkRequestAuth(std::span<const std::uint8_t> pkt, const pj_stun_msg &msg, int *errCode);
    static void onCacheTimer(pj_timer_heap_t *heap, pj_timer_entry *entry);

    pj_stun_config cfg_;
    std::string name_;
    Callbacks cb_;
    bool useFingerprint_;
    pj_grp_lock_t *grpLock_;
    bool ownLock_;
    pj_stun_auth_cred cred_;
    pj_stun_auth_cred serverCred_;
    std::vector<std::uint8_t> serverKey_;
    std::string software_;
    pj_stun_encode_opt encodeOpt_;
    std::map<TsxId, std::unique_ptr<TxData>> pending_;
    std::map<TsxId, std::unique_ptr<CachedResponse>> cache_;
    // Requests received and verified, answered with their key; dropped when answered.
    std::map<TsxId, std::vector<std::uint8_t>> verifiedKeys_;
};
