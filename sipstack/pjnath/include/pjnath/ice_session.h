// The ICE agent (RFC 5245, full mode, UDP): local and remote candidates, the check list
// paced by Ta, triggered checks, regular or aggressive nomination, role conflicts settled
// by the tie-breakers, peer-reflexive candidates, keep-alives, completion and failure.
// Sockets belong to the user: packets go out through on_tx_pkt and come in through
// on_rx_pkt. Timers run on the STUN configuration's heap, under the group lock.
#pragma once

#include <pjnath/stun_config.h>
#include <pjnath/stun_session.h>

#include <pj/lock.h>
#include <pj/sock.h>
#include <pj/timer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

inline constexpr unsigned PJ_ICE_MAX_COMP = 2;
inline constexpr unsigned PJ_ICE_MAX_CAND = 16;    // per session, all components
inline constexpr unsigned PJ_ICE_MAX_CHECKS = 64;  // pairs in the check list
inline constexpr unsigned PJ_ICE_TA_VAL = 20;      // ms between checks
inline constexpr unsigned PJ_ICE_SESS_KEEP_ALIVE_MIN = 15;  // s
// How long a controlling agent waits for better pairs once every component has a valid
// one, and how long a controlled agent waits for the nomination.
inline constexpr unsigned PJ_ICE_NOMINATED_CHECK_DELAY = 1600;        // ms
inline constexpr unsigned PJ_ICE_CONTROLLED_AGENT_WANT_NOM_TIMEOUT = 10000;  // ms

enum pj_ice_cand_type { PJ_ICE_CAND_TYPE_HOST, PJ_ICE_CAND_TYPE_SRFLX, PJ_ICE_CAND_TYPE_PRFLX, PJ_ICE_CAND_TYPE_RELAYED };
enum pj_ice_sess_role { PJ_ICE_SESS_ROLE_UNKNOWN, PJ_ICE_SESS_ROLE_CONTROLLED, PJ_ICE_SESS_ROLE_CONTROLLING };
enum pj_ice_sess_check_state {
    PJ_ICE_SESS_CHECK_STATE_FROZEN,
    PJ_ICE_SESS_CHECK_STATE_WAITING,
    PJ_ICE_SESS_CHECK_STATE_IN_PROGRESS,
    PJ_ICE_SESS_CHECK_STATE_SUCCEEDED,
    PJ_ICE_SESS_CHECK_STATE_FAILED,
};
const char *pj_ice_get_cand_type_name(pj_ice_cand_type type);
const char *pj_ice_sess_role_name(pj_ice_sess_role role);
const char *pj_ice_get_check_state_name(pj_ice_sess_check_state state);

// Type preferences of RFC 5245 4.1.2.2.
unsigned pj_ice_type_pref(pj_ice_cand_type type);
// 2^24 * type preference + 2^8 * local preference + (256 - component).
std::uint32_t pj_ice_calc_cand_priority(pj_ice_cand_type type, unsigned localPref, unsigned compId);
// 2^32 * min(G, D) + 2 * max(G, D) + (G > D ? 1 : 0).
std::uint64_t pj_ice_calc_pair_priority(std::uint32_t controlling, std::uint32_t controlled);
// Equal for candidates of one type from one base address (RFC 5245 4.1.1.3).
std::string pj_ice_calc_foundation(pj_ice_cand_type type, const pj_sockaddr &base);

struct pj_ice_sess_cand {
    unsigned comp_id = 1;
    unsigned transport_id = 0;  // the user's socket the candidate lives on
    pj_ice_cand_type type = PJ_ICE_CAND_TYPE_HOST;
    std::uint32_t prio = 0;
    unsigned local_pref = 65535;
    std::string foundation;
    pj_sockaddr addr{};
    pj_sockaddr base_addr{};
    pj_sockaddr rel_addr{};
};

struct pj_ice_sess_check {
    unsigned lcand = 0;  // index into the local candidates
    unsigned rcand = 0;  // index into the remote candidates
    std::uint64_t prio = 0;
    pj_ice_sess_check_state state = PJ_ICE_SESS_CHECK_STATE_FROZEN;
    bool nominated = false;        // a valid pair a USE-CANDIDATE check succeeded on
    bool nominate_on_success = false;  // controlled: USE-CANDIDATE seen before the check succeeded
    bool valid = false;  // in the valid list: the pair a success response proved
    pj_status_t err_code = PJ_SUCCESS;
};

struct pj_ice_sess_options {
    bool aggressive = false;  // USE-CANDIDATE on every check of the controlling agent
    unsigned nominated_check_delay = PJ_ICE_NOMINATED_CHECK_DELAY;
    unsigned controlled_agent_want_nom_timeout = PJ_ICE_CONTROLLED_AGENT_WANT_NOM_TIMEOUT;
    unsigned ta = PJ_ICE_TA_VAL;
    unsigned keep_alive_sec = PJ_ICE_SESS_KEEP_ALIVE_MIN;
};

class pj_ice_sess {
public:
    struct Callbacks {
        // Checks completed: PJ_SUCCESS with a nominated pair per component, else the failure.
        std::function<void(pj_ice_sess &, pj_status_t status)> on_ice_complete;
        std::function<pj_status_t(pj_ice_sess &, unsigned compId, unsigned transportId,
                                  std::span<const std::uint8_t> pkt, const pj_sockaddr &dst)>
            on_tx_pkt;
        // Media (anything not a STUN message) from the peer.
        std::function<void(pj_ice_sess &, unsigned compId, unsigned transportId, std::span<const std::uint8_t> pkt,
                           const pj_sockaddr &src)>
            on_rx_data;
    };

    // tieBreaker 0: a random one. grpLock null: one of its own.
    pj_ice_sess(const pj_stun_config &cfg, std::string name, pj_ice_sess_role role, unsigned compCnt, Callbacks cb,
                std::string localUfrag, std::string localPasswd, pj_grp_lock_t *grpLock = nullptr,
                std::uint64_t tieBreaker = 0);
    ~pj_ice_sess();
    pj_ice_sess(const pj_ice_sess &) = delete;
    pj_ice_sess &operator=(const pj_ice_sess &) = delete;

    void set_options(const pj_ice_sess_options &opt) { opt_ = opt; }
    pj_status_t change_role(pj_ice_sess_role role);
    // prio 0: computed from type, local preference and component; foundation empty: computed.
    pj_status_t add_cand(pj_ice_sess_cand cand, unsigned *candId = nullptr);
    // Pairs the local candidates with the peer's, prunes, sorts and freezes them.
    pj_status_t create_check_list(const std::string &remUfrag, const std::string &remPasswd,
                                  const std::vector<pj_ice_sess_cand> &remCands);
    pj_status_t start_check();
    // Sends media over the component's nominated pair (else its best valid pair).
    pj_status_t send_data(unsigned compId, std::span<const std::uint8_t> data);
    // Every packet that arrives on one of the user's sockets.
    pj_status_t on_rx_pkt(unsigned compId, unsigned transportId, std::span<const std::uint8_t> pkt,
                          const pj_sockaddr &src);

    pj_ice_sess_role role() const { return role_; }
    std::uint64_t tie_breaker() const { return tieBreaker_; }
    unsigned comp_cnt() const { return compCnt_; }
    bool is_running() const { return running_; }
    bool is_complete() const { return complete_; }
    const std::vector<pj_ice_sess_cand> &local_cands() const { return lcand_; }
    const std::vector<pj_ice_sess_cand> &remote_cands() const { return rcand_; }
    const std::vector<pj_ice_sess_check> &checks() const { return checks_; }
    // The component's nominated (or best valid) pair, null when none.
    const pj_ice_sess_check *valid_pair(unsigned compId) const;
    const std::string &local_ufrag() const { return lufrag_; }
    const std::string &local_passwd() const { return lpasswd_; }
    pj_grp_lock_t *grp_lock() const { return grpLock_; }

private:
    struct TxToken;
    struct RxToken {
        unsigned compId;
        unsigned transportId;
    };
    pj_status_t sendCheck(unsigned checkId, bool nominate);
    void onRequestComplete(pj_status_t status, void *token, const pj_stun_msg *response, const pj_sockaddr *src);
    void onRxRequest(pj_stun_session &sess, const pj_stun_msg &req, const RxToken &rx, const pj_sockaddr &src);
    int findCheck(unsigned lcand, unsigned rcand) const;
    int findLocalByAddr(unsigned compId, const pj_sockaddr &addr) const;
    int findHostLocal(unsigned compId, unsigned transportId) const;
    int bestIndex(pj_ice_sess_check_state state) const;
    void addTriggered(unsigned checkId);
    void unfreezeFoundation(const std::string &foundation);
    void sortChecks();
    void scheduleTa();
    void onTaTimer();
    void updateCompletion();
    void nominate();
    void completeWith(pj_status_t status);
    void sendKeepAlives();
    static void onTimer(pj_timer_heap_t *heap, pj_timer_entry *entry);

    pj_stun_config cfg_;
    std::string name_;
    pj_ice_sess_role role_;
    unsigned compCnt_;
    Callbacks cb_;
    std::string lufrag_, lpasswd_, rufrag_, rpasswd_;
    pj_grp_lock_t *grpLock_;
    bool ownLock_;
    std::uint64_t tieBreaker_;
    pj_ice_sess_options opt_;
    std::vector<std::unique_ptr<pj_stun_session>> stun_;  // one per component
    std::vector<pj_ice_sess_cand> lcand_, rcand_;
    std::vector<pj_ice_sess_check> checks_;
    std::vector<unsigned> triggered_;  // check ids, first in first out
    std::vector<unsigned> toNominate_;  // triggered check ids that go with USE-CANDIDATE
    std::vector<std::unique_ptr<TxToken>> tokens_;
    bool running_ = false, complete_ = false, nominating_ = false;
    pj_timer_entry taTimer_{}, nomTimer_{}, kaTimer_{};
    bool destroying_ = false;
};
