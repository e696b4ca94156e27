// Modules: the units that take part in processing messages, called in priority
// order (lower first) until one handles the message.
#pragma once

#include <pj/types.h>

#include <string>

struct pjsip_endpoint;
struct pjsip_rx_data;
struct pjsip_tx_data;
struct pjsip_transaction;
struct pjsip_event;

enum pjsip_module_priority {
    PJSIP_MOD_PRIORITY_TRANSPORT_LAYER = 8,
    PJSIP_MOD_PRIORITY_TSX_LAYER = 16,
    PJSIP_MOD_PRIORITY_UA_PROXY_LAYER = 32,
    PJSIP_MOD_PRIORITY_DIALOG_USAGE = 48,
    PJSIP_MOD_PRIORITY_APPLICATION = 64,
};

struct pjsip_module {
    std::string name;
    int id = -1;  // set at registration
    int priority = PJSIP_MOD_PRIORITY_APPLICATION;
    pj_status_t (*load)(pjsip_endpoint *endpt) = nullptr;
    pj_status_t (*start)() = nullptr;
    pj_status_t (*stop)() = nullptr;
    pj_status_t (*unload)() = nullptr;
    // Answer true when the message was handled and must go no further.
    bool (*on_rx_request)(pjsip_rx_data *rdata) = nullptr;
    bool (*on_rx_response)(pjsip_rx_data *rdata) = nullptr;
    // Called before a message is sent; a failure status stops the send.
    pj_status_t (*on_tx_request)(pjsip_tx_data *tdata) = nullptr;
    pj_status_t (*on_tx_response)(pjsip_tx_data *tdata) = nullptr;
    // State changes of transactions whose user this module is.
    void (*on_tsx_state)(pjsip_transaction *tsx, pjsip_event *event) = nullptr;
};

// At most this many modules; each gets an id below it for per-module data slots.
inline constexpr int PJSIP_MAX_MODULE = 32;
