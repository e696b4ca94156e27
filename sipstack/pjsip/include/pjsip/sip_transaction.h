// Transactions (RFC 3261 section 17): client and server, INVITE and
// non-INVITE, with timers on the endpoint's clock; over unreliable transports
// requests and final INVITE responses are retransmitted (timers A, E and G).
#pragma once

#include <pjsip/sip_module.h>
#include <pjsip/sip_transport.h>

#include <pj/timer.h>

#include <string>
#include <vector>

enum pjsip_role_e { PJSIP_ROLE_UAC, PJSIP_ROLE_UAS };

enum pjsip_tsx_state_e {
    PJSIP_TSX_STATE_NULL,
    PJSIP_TSX_STATE_CALLING,
    PJSIP_TSX_STATE_TRYING,
    PJSIP_TSX_STATE_PROCEEDING,
    PJSIP_TSX_STATE_COMPLETED,
    PJSIP_TSX_STATE_CONFIRMED,
    PJSIP_TSX_STATE_TERMINATED,
    PJSIP_TSX_STATE_DESTROYED,
};
const char *pjsip_tsx_state_str(pjsip_tsx_state_e state);

enum pjsip_event_id_e {
    PJSIP_EVENT_UNKNOWN,
    PJSIP_EVENT_TIMER,
    PJSIP_EVENT_TX_MSG,
    PJSIP_EVENT_RX_MSG,
    PJSIP_EVENT_TRANSPORT_ERROR,
    PJSIP_EVENT_TSX_STATE,
    PJSIP_EVENT_USER,
};

struct pjsip_event {
    pjsip_event_id_e type = PJSIP_EVENT_UNKNOWN;
    struct {
        pjsip_event_id_e type = PJSIP_EVENT_UNKNOWN;  // what caused the state change
        pjsip_rx_data *rdata = nullptr;
        pjsip_tx_data *tdata = nullptr;
        pj_status_t status = PJ_SUCCESS;
        pjsip_tsx_state_e prev_state = PJSIP_TSX_STATE_NULL;
    } tsx_state;
};

// RFC 3261 timer values in milliseconds; tests may shorten them.
struct pjsip_cfg_tsx {
    int t1 = 500;
    int t2 = 4000;
    int t4 = 5000;
    int td = 32000;  // Timer D on unreliable transports
    int trying = 200;  // a server INVITE unanswered this long sends 100 Trying (RFC 3261 17.2.1)
};
pjsip_cfg_tsx &pjsip_tsx_cfg();

struct pjsip_transaction {
    std::string obj_name;
    pjsip_endpoint *endpt = nullptr;
    pjsip_module *tsx_user = nullptr;
    pjsip_role_e role = PJSIP_ROLE_UAC;
    pjsip_method method;
    std::uint32_t cseq = 0;
    std::string branch;
    std::string transaction_key;
    pjsip_tsx_state_e state = PJSIP_TSX_STATE_NULL;
    int status_code = 0;
    std::string status_text;
    pjsip_tx_data *last_tx = nullptr;  // holds a reference
    pjsip_transport *transport = nullptr;
    pj_sockaddr addr{};  // where requests (UAC) or responses (UAS) go
    int addr_len = 0;
    pj_status_t transport_err = PJ_SUCCESS;
    void *mod_data[PJSIP_MAX_MODULE] = {};
    pj_timer_entry timeout_timer;  // B, F or H
    pj_timer_entry wait_timer;     // D, I, J or K, and the destroy step
    pj_timer_entry retransmit_timer;  // A, E or G (unreliable transports only)
    pj_timer_entry trying_timer;      // a server INVITE's 100 Trying when its user is slow
    int retransmit_count = 0;
};

// Registers the transaction layer module with the endpoint (done by endpoint creation).
pj_status_t pjsip_tsx_layer_init_module(pjsip_endpoint *endpt);
pjsip_module *pjsip_tsx_layer_instance();

// A client transaction for the request; tsx_user receives its state changes.
pj_status_t pjsip_tsx_create_uac(pjsip_module *tsx_user, pjsip_tx_data *tdata, pjsip_transaction **tsx);
// A server transaction for the received request.
pj_status_t pjsip_tsx_create_uas(pjsip_module *tsx_user, pjsip_rx_data *rdata, pjsip_transaction **tsx);
// Sends the request (client, once) or a response (server). Takes over the caller's reference.
pj_status_t pjsip_tsx_send_msg(pjsip_transaction *tsx, pjsip_tx_data *tdata);
// Ends the transaction at once with the status code.
pj_status_t pjsip_tsx_terminate(pjsip_transaction *tsx, int code);
// The transaction a received message belongs to, if any.
pjsip_transaction *pjsip_tsx_layer_find_tsx(pjsip_rx_data *rdata);
// The INVITE server transaction a received CANCEL names (RFC 3261 section 9.2), if any.
pjsip_transaction *pjsip_tsx_layer_find_cancelled_tsx(pjsip_rx_data *cancel);
unsigned pjsip_tsx_layer_get_tsx_count();
// The transactions not yet terminated, in no particular order.
std::vector<pjsip_transaction *> pjsip_tsx_layer_pending();
// Frees every transaction of an endpoint that is going away, without telling their users.
void pjsip_tsx_layer_destroy_endpoint(pjsip_endpoint *endpt);
// The transaction a received request belongs to, from the request alone.
pjsip_transaction *pjsip_rdata_get_tsx(pjsip_rx_data *rdata);
