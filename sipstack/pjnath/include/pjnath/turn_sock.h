// A TURN socket: a TURN session together with its network connection to the relay
// server, driven by the stack's event loop. Relays over UDP, TCP or TLS (direct or through an
// HTTP proxy).
//
// All calls run on the loop's polling thread or under its dispatch lock; the callbacks
// run on that thread with the socket's group lock held.
#pragma once

#include <pjnath/turn_session.h>

#include <pj/ioqueue.h>
#include <pj/sock_qos.h>

#include <string>

struct pj_turn_sock;

struct pj_turn_sock_cb {
    // Data relayed from a peer.
    void (*on_rx_data)(pj_turn_sock *sock, void *pkt, unsigned pkt_len, const pj_sockaddr *peer_addr,
                       unsigned addr_len) = nullptr;
    // A send that answered PJ_EPENDING went out (UDP sends never wait).
    void (*on_data_sent)(pj_turn_sock *sock, pj_ssize_t sent) = nullptr;
    // Every state change of the session; from PJ_TURN_STATE_DESTROYING on the socket is
    // going and must not be used any more.
    void (*on_state)(pj_turn_sock *sock, pj_turn_state_t old_state, pj_turn_state_t new_state) = nullptr;
};

// The service's TURN host name, for TLS relays given by address.
inline constexpr const char *PJ_TURN_DEFAULT_TLS_NAME = "turn.example";

struct pj_turn_sock_cfg {
    pj_grp_lock_t *grp_lock = nullptr;  // to share, or none for one of its own
    pj_qos_type qos_type = PJ_QOS_TYPE_BEST_EFFORT;  // best effort: nothing is set
    pj_qos_params qos_params;           // flagged values replace the type's
    pj_bool_t qos_ignore_error = PJ_TRUE;  // else a QoS that cannot be applied ends the socket
    pj_sockaddr bound_addr{};           // used when its family is IPv4 or IPv6
    // With a bound port, the width of the range above it that the bind chooses from.
    pj_uint16_t port_range = 0;
    const char *ca_pem = nullptr;       // trusted certificates of TLS relays
    pj_bool_t use_tls = PJ_FALSE;       // a TCP relay is reached over TLS
    // The name a TLS relay given by address is asked for (SNI) and must show in its certificate.
    std::string tls_default_name = PJ_TURN_DEFAULT_TLS_NAME;
};
void pj_turn_sock_cfg_default(pj_turn_sock_cfg *cfg);

// The loop the socket reads on; its timer heap must be the one in `cfg`.
struct pj_turn_sock_env {
    pj_stun_config stun_cfg;
    pj::EventLoop *loop = nullptr;
};

// af: IPv4 or IPv6; conn_type: PJ_TURN_TP_UDP or PJ_TURN_TP_TCP (with use_tls: TLS),
// anything else PJ_EINVAL. A TCP connection starts with a 52-byte pseudo TLS hello and
// allocates once the relay answers it with a record of at least 84 bytes; a TLS one
// allocates after a verified handshake. host_name: the relay's name, kept by the session and reported in its
// information; extra: a value stored in the session.
pj_status_t turn_sock_create_transport(const pj_turn_sock_env *env, int af, int conn_type, const pj_turn_sock_cb *cb,
                                       const pj_turn_sock_cfg *setting, void *user_data, pj_turn_sock **p_turn_sock,
                                       const pj_str_t *host_name, void *extra);
// As above; a proxy text that is not empty is kept with its credentials and the session
// is marked as reached through the proxy.
pj_status_t turn_sock_create_with_proxy(const pj_turn_sock_env *env, int af, int conn_type, const pj_turn_sock_cb *cb,
                                        const pj_turn_sock_cfg *setting, void *user_data, pj_turn_sock **p_turn_sock,
                                        const pj_str_t *host_name, void *extra, const pj_str_t *proxy,
                                        const pj_str_t *proxy_cred);
pj_status_t pj_turn_sock_create(const pj_turn_sock_env *env, int af, int conn_type, const pj_turn_sock_cb *cb,
                                const pj_turn_sock_cfg *setting, void *user_data, pj_turn_sock **p_turn_sock);
// Deallocates and then closes; the socket goes when its state reaches DESTROYING.
void pj_turn_sock_destroy(pj_turn_sock *sock);
// The sockets whose timers run on `heap` and have not gone yet, those still deallocating
// included. A heap must outlive its sockets: its owner waits for this to reach 0.
unsigned pj_turn_sock_count(const pj_timer_heap_t *heap);
// Ends every socket on `heap` at once, without waiting for its relay's answer: each
// reaches DESTROYING and goes on the heap's next polls. Called on the heap's polling thread.
void pj_turn_sock_end_all(pj_timer_heap_t *heap);

// Resolves the server (through the cache, which may be null), connects and allocates.
pj_status_t pj_turn_sock_alloc(pj_turn_sock *sock, const pj_str_t *domain, int default_port,
                               pj_resolver_cache *resolver, const pj_stun_auth_cred *cred,
                               const pj_turn_alloc_param *param);
pj_status_t pj_turn_sock_sendto(pj_turn_sock *sock, const pj_uint8_t *pkt, unsigned pkt_len,
                                const pj_sockaddr *peer_addr, unsigned addr_len);
pj_status_t pj_turn_sock_set_perm(pj_turn_sock *sock, unsigned addr_cnt, const pj_sockaddr addr[], unsigned options);
pj_status_t pj_turn_sock_bind_channel(pj_turn_sock *sock, const pj_sockaddr *peer, unsigned addr_len);
pj_status_t pj_turn_sock_get_info(pj_turn_sock *sock, pj_turn_session_info *info);
pj_status_t pj_turn_sock_lock(pj_turn_sock *sock);
pj_status_t pj_turn_sock_unlock(pj_turn_sock *sock);
pj_status_t pj_turn_sock_set_user_data(pj_turn_sock *sock, void *user_data);
void *pj_turn_sock_get_user_data(pj_turn_sock *sock);
pj_grp_lock_t *pj_turn_sock_get_grp_lock(pj_turn_sock *sock);
// Length of the first whole packet at data (STUN or ChannelData with its padding), 0 when
// more bytes are needed; a length past the 3000-byte read buffer gives `size` (junk to
// drop). A UDP socket's buffer is one packet; a null socket reads as a stream.
pj_size_t turn_sock_check_len(const pj_turn_sock *sock, const pj_uint8_t *data, pj_size_t size);
