// Event subscriptions inside a dialog (SUBSCRIBE/NOTIFY, RFC 6665): the
// subscriber and the notifier role, registered event packages, refresh and
// expiry timers. Every SUBSCRIBE gets an answer and every accepted
// subscription a NOTIFY, also when the application leaves it to the stack.
// Runs on the thread that polls the endpoint.
#pragma once

#include <pjsip-ua/sip_dialog.h>
#include <pjsip/sip_transaction.h>

#include <string>
#include <string_view>
#include <vector>

// Status codes of the subscription layer (inside the SIP range).
inline constexpr pj_status_t PJSIP_SIMPLE_ENOPKG = 171200;         // no such event package
inline constexpr pj_status_t PJSIP_SIMPLE_EPKGEXISTS = 171201;     // event package registered already
inline constexpr pj_status_t PJSIP_SIMPLE_ENOTSUBSCRIBE = 171202;  // the request is not a SUBSCRIBE

enum pjsip_evsub_state {
    PJSIP_EVSUB_STATE_NULL,
    PJSIP_EVSUB_STATE_SENT,
    PJSIP_EVSUB_STATE_ACCEPTED,
    PJSIP_EVSUB_STATE_PENDING,
    PJSIP_EVSUB_STATE_ACTIVE,
    PJSIP_EVSUB_STATE_TERMINATED,
    PJSIP_EVSUB_STATE_UNKNOWN,
};

struct pjsip_evsub;

// What the application is told. Each may be null. In on_rx_refresh and
// on_rx_notify the response code (and text, headers and body) may be changed.
struct pjsip_evsub_user {
    void (*on_evsub_state)(pjsip_evsub *sub, pjsip_event *event) = nullptr;
    void (*on_tsx_state)(pjsip_evsub *sub, pjsip_transaction *tsx, pjsip_event *event) = nullptr;
    void (*on_rx_refresh)(pjsip_evsub *sub, pjsip_rx_data *rdata, int *p_st_code, std::string *p_st_text,
                          std::vector<pjsip_hdr> *res_hdr, pjsip_msg_body *p_body) = nullptr;
    void (*on_rx_notify)(pjsip_evsub *sub, pjsip_rx_data *rdata, int *p_st_code, std::string *p_st_text,
                         std::vector<pjsip_hdr> *res_hdr, pjsip_msg_body *p_body) = nullptr;
    // Subscriber: the subscription is about to expire (without it the stack refreshes).
    void (*on_client_refresh)(pjsip_evsub *sub) = nullptr;
    // Notifier: the subscriber did not refresh in time (the stack then ends it with a
    // final NOTIFY unless the application did).
    void (*on_server_timeout)(pjsip_evsub *sub) = nullptr;
};

// The module; registered with the endpoint by pjsip_evsub_init_module.
pjsip_module *pjsip_evsub_instance();
pj_status_t pjsip_evsub_init_module(pjsip_endpoint *endpt);

// A package: event name, default expiry in seconds and accepted body types.
// PJSIP_SIMPLE_EPKGEXISTS when the name is registered already.
pj_status_t pjsip_evsub_register_pkg(pjsip_module *pkg_mod, std::string_view event_name, unsigned expires,
                                     const std::vector<std::string> &accept);

// Subscriber side, in an established dialog. PJSIP_SIMPLE_ENOPKG for an unregistered event.
pj_status_t pjsip_evsub_create_uac(pjsip_dialog *dlg, const pjsip_evsub_user *user_cb, std::string_view event,
                                   unsigned option, pjsip_evsub **p_evsub);
// Notifier side, from a received SUBSCRIBE in the dialog. The request's
// transaction stays pending until pjsip_evsub_accept answers it.
pj_status_t pjsip_evsub_create_uas(pjsip_dialog *dlg, const pjsip_evsub_user *user_cb, pjsip_rx_data *rdata,
                                   unsigned option, pjsip_evsub **p_evsub);

// SUBSCRIBE (initial or refresh); expires < 0 takes the last (or the package's) value, 0 unsubscribes.
pj_status_t pjsip_evsub_initiate(pjsip_evsub *sub, const pjsip_method *method, int expires, pjsip_tx_data **p_tdata);
// Answers the pending SUBSCRIBE (2xx accepts; any other code ends the subscription).
pj_status_t pjsip_evsub_accept(pjsip_evsub *sub, pjsip_rx_data *rdata, int st_code, const std::vector<pjsip_hdr> *hdr_list);
// NOTIFY with the state (ACTIVE, PENDING or TERMINATED); state_str overrides the
// state's name, reason is written as the reason parameter of a terminated state.
pj_status_t pjsip_evsub_notify(pjsip_evsub *sub, pjsip_evsub_state state, const char *state_str, const char *reason,
                               pjsip_tx_data **p_tdata);
pj_status_t pjsip_evsub_current_notify(pjsip_evsub *sub, pjsip_tx_data **p_tdata);
// Sends a request built by initiate, notify or current_notify (takes over the reference).
pj_status_t pjsip_evsub_send_request(pjsip_evsub *sub, pjsip_tx_data *tdata);
// Ends the subscription at once (notify: report the state change to the application).
pj_status_t pjsip_evsub_terminate(pjsip_evsub *sub, bool notify);

pjsip_evsub_state pjsip_evsub_get_state(const pjsip_evsub *sub);
const char *pjsip_evsub_get_state_name(const pjsip_evsub *sub);
const char *pjsip_evsub_state_name(pjsip_evsub_state state);
pjsip_role_e pjsip_evsub_get_role(const pjsip_evsub *sub);
const std::string &pjsip_evsub_get_event(const pjsip_evsub *sub);
// Termination reason from the last NOTIFY ("timeout", "noresource" ...), empty when none.
const std::string &pjsip_evsub_get_termination_reason(const pjsip_evsub *sub);
void pjsip_evsub_set_mod_data(pjsip_evsub *sub, unsigned mod_id, void *data);
void *pjsip_evsub_get_mod_data(const pjsip_evsub *sub, unsigned mod_id);

// The dialog is ending: its subscriptions terminate (each reported to its user).
void pjsip_evsub_dialog_ended(pjsip_dialog *dlg);
unsigned pjsip_evsub_count();

// A Subscription-State value (RFC 6665 section 8.2.3) read from its token and parameters.
struct pjsip_sub_state_info {
    std::string state;  // "active", "pending", "terminated" or an extension, lower case
    std::string reason;
    int expires = -1;      // -1: not given
    int retry_after = -1;  // -1: not given
};
// PJSIP_EINVALIDHDR when expires or retry-after is not a number.
pj_status_t pjsip_sub_state_parse(const pjsip_token_value &value, pjsip_sub_state_info &info);

// The subscription a transaction belongs to (a pending SUBSCRIBE included), null when none.
pjsip_evsub *pjsip_tsx_get_evsub(const pjsip_transaction *tsx);
