// The ICE stream transport: the sockets of one media stream's components (RTP, and RTCP
// unless muxed), the candidates gathered on them (host, server-reflexive through a STUN
// server, relayed through every TURN server) and the ICE session that picks the path.
// Sockets read on the given event loop; timers run on the STUN configuration's heap,
// which may be polled by another thread. One group lock guards the transport, its
// session and its TURN sockets; each TURN socket holds a reference on it, so the lock
// outlives the transport until the last relay has deallocated.
#pragma once

#include <pjnath/ice_session.h>
#include <pjnath/turn_sock.h>

#include <pj/ioqueue.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

enum pj_ice_strans_op { PJ_ICE_STRANS_OP_INIT, PJ_ICE_STRANS_OP_NEGOTIATION, PJ_ICE_STRANS_OP_KEEP_ALIVE };
const char *pj_ice_strans_op_name(pj_ice_strans_op op);

inline constexpr unsigned PJ_ICE_MAX_TURN = 8;  // TURN servers per transport

// A STUN server to learn the server-reflexive address of each host socket from.
struct pj_ice_strans_stun_cfg {
    std::string server;  // address literal; empty: no server-reflexive candidates
    unsigned port = 3478;
};

// One TURN server: one TURN socket per component allocates on it.
struct pj_ice_strans_turn_cfg {
    int af = pj_AF_INET();
    int conn_type = PJ_TURN_TP_UDP;  // PJ_TURN_TP_UDP or PJ_TURN_TP_TCP
    std::string server;              // host name or address literal
    unsigned port = 3478;
    pj_stun_auth_cred auth_cred;
    pj_turn_alloc_param alloc_param;
    pj_turn_sock_cfg cfg;            // its group lock is the transport's own
    std::string host_name;           // kept in the TURN session's information
};

struct pj_ice_strans_cfg {
    pj_stun_config stun_cfg;
    pj::EventLoop *loop = nullptr;
    // Addresses to gather host candidates on; empty: every usable IPv4 interface.
    std::vector<pj_sockaddr> host_addrs;
    pj_ice_strans_stun_cfg stun;
    std::vector<pj_ice_strans_turn_cfg> turn;  // at most PJ_ICE_MAX_TURN
    // With TURN servers: only relayed candidates are gathered and offered.
    bool relay_only = false;
    // HTTP proxy for a TCP relay on port 443, and its credentials (user:password).
    std::string proxy;
    std::string proxy_cred;
    pj_ice_sess_options opt;
    // Gathering deadline: 2 s after creation and every 2 s after, INIT completes early
    // once component 1 has two relayed candidates, one round after it has one, or 12 s on.
    bool gathering_deadline = false;
    // Data monitor: from 5 s after a successful negotiation, every 5 s, a component that
    // received nothing reports PJ_RTP_COMP_TIMEOUT (RTCP: PJ_RTCP_COMP_TIMEOUT), one that
    // receives again PJ_RTP_COMP_RECOVERED (PJ_RTCP_COMP_RECOVERED), and one silent for
    // silence_timeout_sec PJ_REICE_STREAM, all as KEEP_ALIVE.
    bool data_monitor = false;
    unsigned silence_timeout_sec = 20;
};

struct pj_ice_strans_cb {
    std::function<void(unsigned compId, std::span<const std::uint8_t> pkt, const pj_sockaddr &src)> on_rx_data;
    // INIT once gathering ended, NEGOTIATION once the checks ended, KEEP_ALIVE when a relay
    // in use is lost afterwards.
    std::function<void(pj_ice_strans_op op, pj_status_t status)> on_ice_complete;
    // A relayed send that answered PJ_EPENDING went out.
    std::function<void(unsigned compId, pj_ssize_t sent)> on_data_sent;
};

class pj_ice_strans {
public:
    // Binds the component sockets and starts gathering; INIT completes on the loop or the
    // timer heap once every candidate is known or has failed.
    static pj_status_t create(const std::string &name, const pj_ice_strans_cfg &cfg, unsigned compCnt,
                              pj_ice_strans_cb cb, std::shared_ptr<pj_ice_strans> *out);
    ~pj_ice_strans();

    // Creates the session with our credentials (random when empty).
    pj_status_t init_ice(pj_ice_sess_role role, const std::string &ufrag = {}, const std::string &passwd = {});
    bool has_sess() const;
    bool is_ready() const;
    pj_status_t get_ufrag_pwd(std::string *ufrag, std::string *passwd) const;
    pj_status_t enum_cands(unsigned compId, std::vector<pj_ice_sess_cand> *cands) const;
    // The candidate to put in the media line when ICE is not used: relayed, else
    // server-reflexive, else host.
    pj_status_t get_def_cand(unsigned compId, pj_ice_sess_cand *cand) const;
    pj_status_t start_ice(const std::string &remUfrag, const std::string &remPasswd,
                          const std::vector<pj_ice_sess_cand> &remCands);
    pj_status_t stop_ice();
    pj_status_t change_role(pj_ice_sess_role role);
    pj_ice_sess_role role() const;
    bool sess_is_complete() const;
    // The component's chosen pair: its local and remote candidate.
    pj_status_t get_valid_pair(unsigned compId, pj_ice_sess_cand *local, pj_ice_sess_cand *remote) const;
    // The TURN allocation behind a local candidate on a relay and the index of its server in
    // the configuration's TURN list; PJ_ENOTFOUND for another candidate or a relay gone.
    pj_status_t get_turn_info(const pj_ice_sess_cand &local, pj_turn_session_info *info, unsigned *serverIdx) const;
    unsigned comp_cnt() const { return compCnt_; }
    // Media to the peer over the chosen pair (before completion, to the default remote
    // from the default candidate). A relayed send may answer PJ_EPENDING; on_data_sent
    // follows.
    pj_status_t sendto(unsigned compId, std::span<const std::uint8_t> data, const pj_sockaddr &dstIfNoPair);
    // Stops reading, ends the session and deallocates every relay; the object goes with
    // its last reference.
    void destroy();
    pj_grp_lock_t *grp_lock() const { return grpLock_; }

private:
    struct Transport;
    struct RelayLink;
    pj_ice_strans(std::string name, const pj_ice_strans_cfg &cfg, unsigned compCnt, pj_ice_strans_cb cb);
    pj_status_t gather();
    pj_status_t addHost(const pj_sockaddr &base, unsigned compId, unsigned localPref);
    pj_status_t startBinding(unsigned tid);
    pj_status_t addRelay(unsigned server, unsigned compId);
    void addCand(const pj_ice_sess_cand &cand);
    void onReadable(unsigned tid);
    void onBindingDone(unsigned tid, pj_status_t status, const pj_stun_msg *response);
    void onTurnState(unsigned tid, pj_turn_state_t oldState, pj_turn_state_t newState);
    void onTurnData(unsigned tid, std::span<const std::uint8_t> pkt, const pj_sockaddr &peer);
    void onTurnDataSent(unsigned tid, pj_ssize_t sent);
    void gatheringStep();
    pj_status_t txPkt(unsigned tid, std::span<const std::uint8_t> pkt, const pj_sockaddr &dst);
    void onNegotiated(pj_status_t status);
    void report(pj_ice_strans_op op, pj_status_t status);
    void declareReady(pj_status_t status);
    void onDeadline();
    void onMonitorTick();
    static void onTimer(pj_timer_heap_t *heap, pj_timer_entry *entry);
    int defaultCand(unsigned compId) const;

    std::string name_;
    pj_ice_strans_cfg cfg_;
    unsigned compCnt_;
    pj_ice_strans_cb cb_;
    pj_grp_lock_t *grpLock_ = nullptr;
    std::vector<std::unique_ptr<Transport>> tps_;  // index: transport id
    std::vector<pj_ice_sess_cand> cands_;
    std::unique_ptr<pj_ice_sess> sess_;
    pj_sockaddr stunServer_{};
    pj_status_t lastGatherError_ = PJ_SUCCESS;
    bool gatherStarted_ = false;  // create() has returned
    bool ready_ = false;          // INIT reported
    bool destroyed_ = false;
    pj_timer_entry deadlineTimer_{}, monitorTimer_{};
    unsigned deadlineElapsed_ = 0, deadlineLimit_ = 12;  // s
    struct Monitor {
        bool receiving = false, silent = false;
        unsigned silentTicks = 0;
    };
    Monitor monitor_[PJ_ICE_MAX_COMP + 1];
    std::weak_ptr<pj_ice_strans> self_;
};
