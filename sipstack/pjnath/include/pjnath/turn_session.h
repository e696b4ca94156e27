// A TURN client session (RFC 5766): one allocation on one server, its refreshes, the
// permissions and channels towards peers, and the data relayed both ways. It owns no
// socket: packets leave through on_send_pkt and arrive through on_rx_pkt. Its timers run
// on the STUN configuration's timer heap, so a fake clock drives them in tests.
//
// All calls run on the thread that polls that timer heap (or under its dispatch lock);
// the callbacks run with the group lock held.
#pragma once

#include <pjnath/channel_data.h>
#include <pjnath/stun_config.h>
#include <pjnath/stun_session.h>

#include <pj/addr_resolv.h>
#include <pj/lock.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

enum pj_turn_state_t {
    PJ_TURN_STATE_NULL = 0,
    PJ_TURN_STATE_RESOLVING = 1,
    PJ_TURN_STATE_RESOLVED = 2,
    PJ_TURN_STATE_ALLOCATING = 3,
    PJ_TURN_STATE_READY = 4,
    PJ_TURN_STATE_DEALLOCATING = 5,
    PJ_TURN_STATE_DEALLOCATED = 6,
    PJ_TURN_STATE_DESTROYING = 7,
};
const char *pj_turn_state_name(pj_turn_state_t state);

// Transport to the server, as REQUESTED-TRANSPORT numbers it (TLS is TCP on the wire).
enum pj_turn_tp_type { PJ_TURN_TP_UDP = 17, PJ_TURN_TP_TCP = 6, PJ_TURN_TP_TLS = 255 };

inline constexpr unsigned PJ_TURN_DEFAULT_LIFETIME = 600;     // s, what servers grant by default
inline constexpr unsigned PJ_TURN_REFRESH_SEC_BEFORE = 60;    // refresh this long before expiry
inline constexpr unsigned PJ_TURN_KEEP_ALIVE_SEC = 15;        // checks and keep-alives
inline constexpr unsigned PJ_TURN_PERM_TIMEOUT = 300;         // s, RFC 5766 section 8
inline constexpr unsigned PJ_TURN_CHANNEL_TIMEOUT = 600;      // s, RFC 5766 section 11
inline constexpr unsigned PJ_TURN_DESTROY_DELAY_MS = 500;     // deallocated until destroyed

struct pj_turn_alloc_param {
    int bandwidth = 0;
    int lifetime = 0;     // s; 0: the server's default
    int ka_interval = 0;  // s; 0: PJ_TURN_KEEP_ALIVE_SEC
    int peer_conn_type = PJ_TURN_TP_UDP;
    // Receive and send buffers of TCP and TLS relay connections.
    unsigned sock_buf_size = 16384;
};

struct pj_turn_session_info {
    pj_turn_state_t state = PJ_TURN_STATE_NULL;
    int conn_type = PJ_TURN_TP_UDP;
    pj_sockaddr server{};
    pj_sockaddr mapped_addr{};
    pj_sockaddr relay_addr{};
    int lifetime = 0;  // s left of the allocation
    pj_status_t last_status = PJ_SUCCESS;
    void *extra = nullptr;
    int via_proxy = 0;
    std::string host_name;
    bool has_node_id = false;
    std::uint32_t node_id = 0;  // relay node of the allocation, when the server told it
};

class pj_turn_session;
struct pj_turn_session_cb {
    std::function<pj_status_t(pj_turn_session &, std::span<const std::uint8_t> pkt, const pj_sockaddr &dst)> on_send_pkt;
    // Data relayed from a peer, by Data indication or channel.
    std::function<void(pj_turn_session &, std::span<const std::uint8_t> data, const pj_sockaddr &peer)> on_rx_data;
    // After every state change; at PJ_TURN_STATE_DESTROYING the session is about to go:
    // the owner must drop its pointer.
    std::function<void(pj_turn_session &, pj_turn_state_t oldState, pj_turn_state_t newState)> on_state;
    // A channel bind answered (PJ_SUCCESS or the failure).
    std::function<void(pj_turn_session &, const pj_sockaddr &peer, unsigned channel, pj_status_t status)> on_channel_bound;
};

class pj_turn_session {
public:
    // Created in state NULL. grpLock: shared with the owner, or null for one of its own.
    static pj_status_t create(const pj_stun_config &cfg, std::string name, int af, int connType, pj_grp_lock_t *grpLock,
                              pj_turn_session_cb cb, void *userData, void *extra, pj_turn_session **out);

    // The server by name or literal, resolved through the cache (may be null): RESOLVING,
    // then RESOLVED before the call returns; a failure ends the session.
    pj_status_t set_server(const std::string &domain, unsigned port, pj_resolver_cache *cache);
    pj_status_t set_credential(const pj_stun_auth_cred &cred);
    void set_via_proxy(int viaProxy);
    void set_host_name(std::string hostName);
    void set_software_name(std::string name);
    // Sends the Allocate request (ALLOCATING); READY when it succeeds.
    pj_status_t alloc(const pj_turn_alloc_param *param);
    // Installs permissions for the peers' addresses (their ports do not matter).
    pj_status_t set_perm(std::span<const pj_sockaddr> peers);
    // Binds a channel to the peer (or refreshes its binding).
    pj_status_t bind_channel(const pj_sockaddr &peer);
    // Relays data to the peer: on its channel when bound, else in a Send indication,
    // installing a permission first when there is none.
    pj_status_t sendto(std::span<const std::uint8_t> data, const pj_sockaddr &peer);
    // A packet from the server. On streams *parsedLen gets the length of the first
    // message; PJ_EPENDING when more bytes are needed.
    pj_status_t on_rx_pkt(std::span<const std::uint8_t> pkt, bool isDatagram, unsigned *parsedLen = nullptr);

    // Deallocates when allocated (DEALLOCATING, a Refresh with lifetime 0), then
    // DEALLOCATED and, on the destroy timer, DESTROYING.
    pj_status_t shutdown();
    // Ends at once: the destroy timer runs without deallocating.
    pj_status_t destroy(pj_status_t lastStatus);

    pj_turn_session_info info() const;
    pj_turn_state_t state() const { return state_; }
    void *user_data() const { return userData_; }
    void set_user_data(void *data) { userData_ = data; }
    pj_grp_lock_t *grp_lock() const { return grpLock_; }
    const std::string &name() const { return name_; }

private:
    struct Perm {
        std::int64_t expiry = 0;  // ms on the clock; 0: not installed yet
        bool pending = false;
    };
    struct Channel {
        unsigned number = 0;
        bool bound = false;
        bool pending = false;
        std::int64_t expiry = 0;
    };
    enum TimerId { kTimerNone, kTimerKeepAlive, kTimerDestroy };

    pj_turn_session(const pj_stun_config &cfg, std::string name, int af, int connType, pj_grp_lock_t *grpLock,
                    pj_turn_session_cb cb, void *userData, void *extra);
    ~pj_turn_session();
    void setState(pj_turn_state_t state);
    pj_status_t sendRequest(pj_stun_msg msg);
    pj_status_t sendRefresh(unsigned lifetime);
    pj_status_t sendPermRequest(const std::vector<std::string> &keys);
    pj_status_t sendChannelBind(const pj_sockaddr &peer, Channel &ch);
    void onRequestComplete(pj_status_t status, const pj_stun_msg &request, const pj_stun_msg *response);
    void onAllocateComplete(pj_status_t status, const pj_stun_msg *response);
    void onIndication(const pj_stun_msg &msg);
    void fail(const char *what, pj_status_t status);
    void scheduleTimer(TimerId id, std::int64_t delayMs);
    void onTimer();
    void refreshDue(std::int64_t now);
    static std::string permKey(const pj_sockaddr &peer);
    std::int64_t now() const { return cfg_.timer_heap->clock().nowMs(); }

    pj_stun_config cfg_;
    std::string name_;
    int af_;
    int connType_;
    pj_grp_lock_t *grpLock_;
    pj_turn_session_cb cb_;
    void *userData_;
    void *extra_;
    int viaProxy_ = 0;
    std::string hostName_;
    pj_turn_state_t state_ = PJ_TURN_STATE_NULL;
    pj_status_t lastStatus_ = PJ_SUCCESS;
    std::unique_ptr<pj_stun_session> stun_;
    pj_sockaddr server_{};
    pj_sockaddr mapped_{};
    pj_sockaddr relay_{};
    bool hasNodeId_ = false;
    std::uint32_t nodeId_ = 0;
    pj_turn_alloc_param param_;
    std::int64_t expiry_ = 0;  // of the allocation, ms
    std::int64_t lastSent_ = 0;
    bool refreshPending_ = false;
    std::map<std::string, Perm> perms_;        // by peer address without port
    std::map<std::string, Channel> channels_;  // by peer address with port
    std::map<unsigned, pj_sockaddr> peerByChannel_;
    unsigned nextChannel_ = PJ_TURN_CHANNEL_MIN;
    pj_timer_entry timer_{};
};
