// Transports and the transport manager: transmit and receive data, the
// transport record with its reference count and state, factories that create
// transports on demand, and acquisition of a transport for a destination.
// Everything here runs on the thread that polls the endpoint's event loop.
#pragma once

#include <pjsip/sip_errno.h>
#include <pjsip/sip_msg.h>
#include <pjsip/sip_types.h>

#include <pj/sock.h>
#include <pj/timer.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct pjsip_endpoint;
struct pjsip_tpmgr;
struct pjsip_transport;
struct pjsip_tpfactory;
struct pjsip_transaction;

struct pjsip_host_port {
    std::string host;
    int port = 0;
};

// Completion of a send that answered pending: bytes sent, or a negative status.
using pjsip_tp_send_callback = void (*)(pjsip_transport *transport, void *token, pj_ssize_t bytes_sent);

// A message to send, reference counted: whoever keeps it beyond the call takes a reference.
struct pjsip_tx_data {
    std::string obj_name;
    std::string info;  // one-line description for logs
    pjsip_endpoint *endpt = nullptr;
    pjsip_msg msg;
    std::string buf;         // the printed message
    bool buf_valid = false;  // false once msg changed after printing
    std::atomic<int> ref_cnt{1};
    bool is_pending = false;  // queued on a transport
    void *token = nullptr;
    pjsip_tp_send_callback cb = nullptr;
    // Where it goes: host/port/type from the target, then the transport and address chosen.
    struct {
        pjsip_host_port name;
        pjsip_transport_type_e type = PJSIP_TRANSPORT_UNSPECIFIED;
    } dest_info;
    struct {
        pjsip_transport *transport = nullptr;  // holds a reference while set
        pj_sockaddr dst_addr{};
        int dst_addr_len = 0;
        std::string dst_name;
        int dst_port = 0;
    } tp_info;
    // Transaction that sent it, if any.
    pjsip_transaction *mod_data_tsx = nullptr;
};

pj_status_t pjsip_tx_data_create(pjsip_endpoint *endpt, pjsip_tx_data **tdata);
void pjsip_tx_data_add_ref(pjsip_tx_data *tdata);
// Destroys the data when the count reaches zero.
void pjsip_tx_data_dec_ref(pjsip_tx_data *tdata);
pj_status_t pjsip_tx_data_encode(pjsip_tx_data *tdata);
void pjsip_tx_data_invalidate_msg(pjsip_tx_data *tdata);
// Sets (or clears with null) the transport the data will leave on; holds a reference.
void pjsip_tx_data_set_transport(pjsip_tx_data *tdata, pjsip_transport *tp);

// A received message, valid for the duration of the receive callbacks.
struct pjsip_rx_data {
    struct {
        pjsip_transport *transport = nullptr;
    } tp_info;
    struct {
        pj_sockaddr src_addr{};
        int src_addr_len = 0;
        std::string src_name;
        int src_port = 0;
    } pkt_info;
    struct {
        std::string_view msg_buf;  // the message as received
        std::string info;
        pjsip_msg *msg = nullptr;
        pjsip_via_value *via = nullptr;
        const pjsip_name_addr_value *from = nullptr;
        const pjsip_name_addr_value *to = nullptr;
        const pjsip_cseq_value *cseq = nullptr;
        std::string_view cid;
    } msg_info;
    pjsip_endpoint *endpt = nullptr;
};

// Connection states as transports report them: 0 connected, 2 disconnected.
enum pjsip_transport_state {
    PJSIP_TP_STATE_CONNECTED = 0,
    PJSIP_TP_STATE_DISCONNECTED = 2,
};
// Value of the state member of a transport whose connect has started (connecting).
inline constexpr int PJSIP_TP_STATE_CREATED = 1;

struct pjsip_transport_state_info {
    pj_status_t status = PJ_SUCCESS;
    void *user_data = nullptr;
};

using pjsip_tp_state_callback = void (*)(pjsip_transport *tp, pjsip_transport_state state,
                                         const pjsip_transport_state_info *info);

struct pjsip_transport_key {
    int type = 0;
    pj_sockaddr rem_addr{};
};

// Base of every transport. Reference counted; the manager destroys it when the
// count is zero and it is shutting down, or after an idle time.
struct pjsip_transport {
    virtual ~pjsip_transport() = default;

    std::string obj_name;
    std::string type_name;
    std::string info;
    unsigned flag = 0;
    pjsip_transport_key key;
    int addr_len = 0;
    pj_sockaddr local_addr{};
    pjsip_host_port local_name;   // published address (Via sent-by, Contact)
    pjsip_host_port remote_name;  // name the connection was made to (certificate check)
    pjsip_endpoint *endpt = nullptr;
    pjsip_tpmgr *tpmgr = nullptr;
    pjsip_tpfactory *factory = nullptr;
    bool is_outgoing = false;
    bool is_shutdown = false;
    bool is_destroying = false;
    // Last state reported: 0 connected, 1 connecting, 2 disconnected.
    int state = PJSIP_TP_STATE_CONNECTED;
    std::atomic<int> ref_cnt{0};
    pj_timer_entry idle_timer;

    // Sends the encoded data. PJ_SUCCESS when sent at once, PJ_EPENDING when the
    // callback will report, else a failure status.
    virtual pj_status_t send_msg(pjsip_tx_data *tdata, const pj_sockaddr *rem_addr, int addr_len, void *token,
                                 pjsip_tp_send_callback cb) = 0;
    // Stops new use; the transport is destroyed when its last reference goes.
    virtual pj_status_t do_shutdown() { return PJ_SUCCESS; }
};

pj_status_t pjsip_transport_add_ref(pjsip_transport *tp);
pj_status_t pjsip_transport_dec_ref(pjsip_transport *tp);
pj_status_t pjsip_transport_shutdown(pjsip_transport *tp);
// Sends tdata's printed message (printing it when needed).
pj_status_t pjsip_transport_send(pjsip_transport *tp, pjsip_tx_data *tdata, const pj_sockaddr *addr, int addr_len,
                                 void *token, pjsip_tp_send_callback cb);
bool pjsip_transport_is_reliable(const pjsip_transport *tp);

// Listeners of one transport's state; the key removes the listener.
using pjsip_tp_state_listener_key = std::uint64_t;
pj_status_t pjsip_transport_add_state_listener(pjsip_transport *tp, pjsip_tp_state_callback cb, void *user_data,
                                               pjsip_tp_state_listener_key *key);
pj_status_t pjsip_transport_remove_state_listener(pjsip_transport *tp, pjsip_tp_state_listener_key key);

// A factory creates transports of one type on demand (a listener usually is one).
struct pjsip_tpfactory {
    virtual ~pjsip_tpfactory() = default;
    std::string obj_name;
    std::string type_name;
    int type = 0;
    unsigned flag = 0;
    pj_sockaddr local_addr{};
    pjsip_host_port addr_name;
    virtual pj_status_t create_transport(pjsip_tpmgr *mgr, pjsip_endpoint *endpt, const pj_sockaddr *rem_addr,
                                         int addr_len, pjsip_tx_data *tdata, pjsip_transport **transport) = 0;
    virtual pj_status_t destroy() = 0;
};

// Narrows acquisition to one transport or one listener.
struct pjsip_tpselector {
    enum { NONE, TRANSPORT, LISTENER } type = NONE;
    pjsip_transport *transport = nullptr;
    pjsip_tpfactory *listener = nullptr;
};

// Idle times before an unused transport is destroyed.
inline constexpr int PJSIP_TRANSPORT_IDLE_TIME_OUTGOING_MS = 25 * 1000;
inline constexpr int PJSIP_TRANSPORT_IDLE_TIME_MS = 600 * 1000;
// A message begun on a stream whose next bytes do not come within this time will not come
// whole (a Content-Length longer than what was sent): the connection closes, which fails
// the transactions waiting on it at once instead of at their own time-outs. T1: a peer
// sends a message in one go, and a lost segment is resent well within it.
inline constexpr int PJSIP_STREAM_STALL_MS = 500;
// Size of a stream transport's receive buffer; a message must fit in it.
inline constexpr std::size_t PJSIP_MAX_PKT_LEN = 20000;
// The largest datagram taken (RFC 3261 section 18.1.1).
inline constexpr std::size_t PJSIP_MAX_DATAGRAM_LEN = 65535;
// The largest message one UDP datagram carries: 65535 less the IPv4 and UDP headers, or less
// the UDP header alone over IPv6 (whose payload length leaves out its own header).
inline constexpr std::size_t PJSIP_MAX_UDP_PAYLOAD = 65535 - 20 - 8;
inline constexpr std::size_t PJSIP_MAX_UDP6_PAYLOAD = 65535 - 8;

using pjsip_rx_callback = void (*)(pjsip_endpoint *endpt, pj_status_t status, pjsip_rx_data *rdata);

struct pjsip_tpmgr {
    pjsip_endpoint *endpt = nullptr;
    pjsip_rx_callback on_rx_msg = nullptr;
    pjsip_tp_state_callback tp_state_cb = nullptr;
    std::vector<pjsip_tpfactory *> factories;
    // Transports by key (type and remote address); several may share a key.
    std::multimap<std::string, pjsip_transport *> table;
    struct StateListener {
        pjsip_tp_state_listener_key key;
        pjsip_transport *tp;
        pjsip_tp_state_callback cb;
        void *user_data;
    };
    std::vector<StateListener> state_listeners;
    pjsip_tp_state_listener_key next_listener_key = 1;
};

pj_status_t pjsip_tpmgr_create(pjsip_endpoint *endpt, pjsip_rx_callback rx_cb, pjsip_tpmgr **mgr);
// Shuts down and destroys every transport and factory.
pj_status_t pjsip_tpmgr_destroy(pjsip_tpmgr *mgr);
// 171002 when a factory of the same type is registered.
pj_status_t pjsip_tpmgr_register_tpfactory(pjsip_tpmgr *mgr, pjsip_tpfactory *factory);
pj_status_t pjsip_tpmgr_unregister_tpfactory(pjsip_tpmgr *mgr, pjsip_tpfactory *factory);
pj_status_t pjsip_transport_register(pjsip_tpmgr *mgr, pjsip_transport *tp);
// Removes the transport from the manager and deletes it.
pj_status_t pjsip_transport_destroy(pjsip_transport *tp);
pj_status_t pjsip_tpmgr_acquire_transport(pjsip_tpmgr *mgr, pjsip_transport_type_e type, const pj_sockaddr *remote,
                                          int addr_len, const pjsip_tpselector *sel, pjsip_transport **tp);
// As above, with the message to send and whether a multi-port transport may be chosen.
pj_status_t pjsip_tpmgr_acquire_transport2(pjsip_tpmgr *mgr, pjsip_transport_type_e type, const pj_sockaddr *remote,
                                           int addr_len, const pjsip_tpselector *sel, pjsip_tx_data *tdata,
                                           pjsip_transport **tp, int allow_multiport);
unsigned pjsip_tpmgr_get_transport_count(pjsip_tpmgr *mgr);
bool pjsip_tpmgr_has_transport(const pjsip_tpmgr *mgr, const pjsip_transport *tp);
// Shuts down every transport still referenced and destroys the unreferenced ones at once.
pj_status_t pjsip_tpmgr_cleanup_transports(pjsip_tpmgr *mgr);
// Writes every transport with its reference count to the log (level 3).
void pjsip_tpmgr_dump_transports(const pjsip_tpmgr *mgr);
// Callback told about every transport's state changes (after the member is stored).
pj_status_t pjsip_tpmgr_set_state_cb(pjsip_tpmgr *mgr, pjsip_tp_state_callback cb);
pjsip_tp_state_callback pjsip_tpmgr_get_state_cb(const pjsip_tpmgr *mgr);

// Called by transports: report a state change, and hand over a received stream or datagram.
void pjsip_transport_report_state(pjsip_transport *tp, pjsip_transport_state state, pj_status_t status);
// Parses what it can from data (a stream buffer or one datagram) and dispatches each
// message; returns how many bytes were consumed. A stream that can never frame
// answers a negative status in *status.
std::size_t pjsip_tpmgr_receive_packet(pjsip_tpmgr *mgr, pjsip_transport *tp, std::string_view data,
                                       const pj_sockaddr *src_addr, bool is_datagram, pj_status_t *status);
