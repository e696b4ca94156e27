// The SIP endpoint: owns the event loop, the transport manager and the modules,
// dispatches received messages and sends requests and responses.
#pragma once

#include <pjsip/sip_module.h>
#include <pjsip/sip_transport.h>

#include <pj/addr_resolv.h>
#include <pj/ioqueue.h>

#include <atomic>

#include <memory>
#include <string>
#include <vector>

struct pjsip_endpoint {
    std::string name;
    std::unique_ptr<pj::EventLoop> loop;
    pjsip_tpmgr *tpmgr = nullptr;
    std::vector<pjsip_module *> modules;  // by priority
    pjsip_module *mod_slots[PJSIP_MAX_MODULE] = {};
    std::string user_agent;  // value of User-Agent in requests built here
    // The HTTP proxy of the call being made (empty: none) and its "user:password".
    std::string proxy_addr;
    std::string proxy_cred;
    // Where in a request's resolved addresses the next send starts: the one that worked
    // last. Shared by every request, from any thread.
    std::atomic<unsigned> cur_server_idx{0};
    // Answers of the system resolver, when the user agent made a cache (not owned).
    std::atomic<pj_resolver_cache *> resolver_cache{nullptr};
    bool shutting_down = false;
};

// The clock drives every timer of the stack; it must outlive the endpoint.
pj_status_t pjsip_endpt_create(const pj::Clock &clock, const char *name, pjsip_endpoint **endpt);
pj_status_t pjsip_endpt_create(const char *name, pjsip_endpoint **endpt);
void pjsip_endpt_destroy(pjsip_endpoint *endpt);
const char *pjsip_endpt_name(const pjsip_endpoint *endpt);
pjsip_tpmgr *pjsip_endpt_get_tpmgr(pjsip_endpoint *endpt);
pj::EventLoop &pjsip_endpt_get_loop(pjsip_endpoint *endpt);

pj_status_t pjsip_endpt_register_module(pjsip_endpoint *endpt, pjsip_module *mod);
pj_status_t pjsip_endpt_unregister_module(pjsip_endpoint *endpt, pjsip_module *mod);

// Waits at most max_timeout (null: no wait) for events and handles them; count
// receives the number handled.
pj_status_t pjsip_endpt_handle_events2(pjsip_endpoint *endpt, const pj_time_val *max_timeout, unsigned *count);
pj_status_t pjsip_endpt_handle_events(pjsip_endpoint *endpt, const pj_time_val *max_timeout);

pj_status_t pjsip_endpt_schedule_timer(pjsip_endpoint *endpt, pj_timer_entry *entry, const pj_time_val *delay);
void pjsip_endpt_cancel_timer(pjsip_endpoint *endpt, pj_timer_entry *entry);

// Request building: method, target URI text, From, To (name-addr texts), Contact
// (optional), Call-ID (empty: generated), CSeq (-1: random) and an optional text body.
pj_status_t pjsip_endpt_create_request(pjsip_endpoint *endpt, const pjsip_method &method, std::string_view target,
                                       std::string_view from, std::string_view to, std::string_view contact,
                                       std::string_view call_id, int cseq, std::string_view text,
                                       pjsip_tx_data **tdata);
// A response to the received request, copying Via, From, To, Call-ID and CSeq.
pj_status_t pjsip_endpt_create_response(pjsip_endpoint *endpt, const pjsip_rx_data *rdata, int code,
                                        std::string_view reason, pjsip_tx_data **tdata);
// ACK for a 2xx of an INVITE (a new transaction, RFC 3261 section 13.2.2.4): to the
// response's Contact, with the response's To tag.
pj_status_t pjsip_endpt_create_ack_2xx(pjsip_endpoint *endpt, const pjsip_tx_data *invite, const pjsip_rx_data *response,
                                       pjsip_tx_data **tdata);
// ACK for a non-2xx final response, sent by the client transaction itself.
pj_status_t pjsip_endpt_create_ack(pjsip_endpoint *endpt, const pjsip_tx_data *invite, const pjsip_rx_data *response,
                                   pjsip_tx_data **tdata);
// A fresh branch parameter with the RFC 3261 magic cookie.
std::string pjsip_generate_branch();
std::string pjsip_generate_tag();

// Resolves the request's destination (first Route, else the Request-URI):
// transport type, host and port, and the addresses of the host (getaddrinfo): the
// resolver cache's current one, or without a cache up to PJSIP_MAX_RESOLVED_ADDRESSES.
inline constexpr unsigned PJSIP_MAX_RESOLVED_ADDRESSES = 8;
struct pjsip_server_address {
    pjsip_transport_type_e type = PJSIP_TRANSPORT_UNSPECIFIED;
    pj_sockaddr addr{};
    int addr_len = 0;
    pjsip_host_port name;
};
pj_status_t pjsip_endpt_resolve_target(pjsip_endpoint *endpt, const pjsip_msg &request,
                                       std::vector<pjsip_server_address> &servers);
// Whether the request goes over IPv6: with ";ipv6" on its To URI when IPv6 is usable,
// else only when IPv4 is not usable and IPv6 is.
int request_wants_ipv6(const pjsip_msg &request);
// The resolver's cache: rotation (after failed calls) and flush (after a good one);
// PJ_EINVALIDOP when the endpoint has none.
void pjsip_endpt_set_resolver_cache(pjsip_endpoint *endpt, pj_resolver_cache *cache);
pj_status_t pjsip_resolver_rotate_cache(pjsip_endpoint *endpt);
pj_status_t pjsip_resolver_flush_cache(pjsip_endpoint *endpt);

// Sends outside any transaction. The callback (when given) receives the
// completion: bytes sent or a negative status. Takes over the caller's reference.
using pjsip_send_callback = void (*)(void *token, pjsip_tx_data *tdata, pj_ssize_t sent);
pj_status_t pjsip_endpt_send_request_stateless(pjsip_endpoint *endpt, pjsip_tx_data *tdata, void *token,
                                               pjsip_send_callback cb);
// Sends a response to the received request's source: on its connection when
// reliable and still up, else by its top Via.
pj_status_t pjsip_endpt_send_response2(pjsip_endpoint *endpt, const pjsip_rx_data *rdata, pjsip_tx_data *tdata,
                                       void *token, pjsip_send_callback cb);
// Creates and sends a response to the request in one step.
pj_status_t pjsip_endpt_respond_stateless(pjsip_endpoint *endpt, const pjsip_rx_data *rdata, int code,
                                          std::string_view reason,
                                          const std::vector<pjsip_hdr> *hdr_list = nullptr);
// Runs the modules' on_tx_request / on_tx_response and sends on the transport the
// data already has (tp_info), or acquires one for tp_info.dst_addr.
pj_status_t pjsip_endpt_send_on_transport(pjsip_endpoint *endpt, pjsip_tx_data *tdata, void *token,
                                          pjsip_tp_send_callback cb);
