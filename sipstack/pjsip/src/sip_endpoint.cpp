/*
 * Ties the SIP stack together around an endpoint that holds the event loop, the transport manager
 * and a priority-ordered module list. Received messages enter at onRxMessage and walk the module
 * list until a hook claims them. Outgoing messages are built as pjsip_tx_data, and sendTo takes
 * stateless requests and responses through transport selection, Via stamping, the modules'
 * transmit hooks and the transport itself. The reference count of the transmit data decides who
 * releases it, so success and failure paths must be kept apart with care. The resolver cache
 * pointer and the current server index are shared by the sends of one endpoint.
 */
#include <pjsip/sip_endpoint.h>
#include <pjsip/sip_parser.h>
#include <pjsip/sip_transaction.h>

#include <pj/ip_helper.h>
#include <pj/log.h>

#include <netdb.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

constexpr const char *kSender = "sip_endpoint.c";

// The generator is seeded once per thread, so callers on different threads need no lock. The
// modulus is sizeof(kChars) - 1, which is 36, to keep the terminating NUL out of the result.
std::string randomText(std::size_t len) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out(len, 'x');
    for (char &c : out) c = kChars[rng() % (sizeof(kChars) - 1)];
    return out;
}

// Handed to the transport manager by pjsip_endpt_create. A failed status returns before rdata is
// touched. Hooks run in list order, lowest priority number first, and the first one that returns
// true ends the walk, so a module that claims a message hides it from those behind it.
void onRxMessage(pjsip_endpoint *endpt, pj_status_t status, pjsip_rx_data *rdata) {
    if (status != PJ_SUCCESS) return;
    pjsip_msg *msg = rdata->msg_info.msg;
    // Modules can be unregistered by a handler: iterate over a copy.
    std::vector<pjsip_module *> modules = endpt->modules;
    if (msg->type == PJSIP_REQUEST_MSG) {
        for (pjsip_module *m : modules)
            if (m->on_rx_request && m->on_rx_request(rdata)) return;
        // SIP has no response to an ACK, so an unclaimed ACK ends here without a 501.
        if (msg->req.method.id != PJSIP_ACK_METHOD) {
            PJ_LOG(4, (kSender, "Request %s from %s:%d was unhandled by any modules", rdata->msg_info.info.c_str(),
                       rdata->pkt_info.src_name.c_str(), rdata->pkt_info.src_port));
            pjsip_endpt_respond_stateless(endpt, rdata, 501, {});
        }
    } else {
        for (pjsip_module *m : modules)
            if (m->on_rx_response && m->on_rx_response(rdata)) return;
        // A response cannot be answered in turn, so an unclaimed one ends with this log line.
        PJ_LOG(4, (kSender, "Response %s from %s:%d was unhandled by any modules", rdata->msg_info.info.c_str(),
                   rdata->pkt_info.src_name.c_str(), rdata->pkt_info.src_port));
    }
}

// Parses one header given as text and appends the result to msg. Headers are added only after the
// whole value has parsed, so a failure leaves msg unchanged and the status goes back to the
// caller.
pj_status_t parseHeaderInto(pjsip_msg &msg, std::string_view name, std::string_view value) {
    std::vector<pjsip_hdr> parsed;
    std::string error;
    pj_status_t status = pjsip_parse_hdr(name, value, parsed, &error);
    if (status != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "Invalid %.*s \"%.*s\": %s", static_cast<int>(name.size()), name.data(),
                   static_cast<int>(value.size()), value.data(), error.c_str()));
        return status;
    }
    // One value can yield more than one header, and their order is kept.
    for (pjsip_hdr &h : parsed) msg.add_hdr(std::move(h));
    return PJ_SUCCESS;
}

// Copies every header of one type in the order it stands in the source. That order matters for Via
// and Record-Route, where it describes the path of the message.
void copyHeaders(const pjsip_msg &from, pjsip_msg &to, pjsip_hdr_e type) {
    for (const pjsip_hdr &h : from.hdrs)
        if (h.type == type) to.add_hdr(h);
}

// Runs the modules' transmit hooks.
pj_status_t runTxModules(pjsip_endpoint *endpt, pjsip_tx_data *tdata) {
    // The first hook that fails stops the send, and modules after it do not see the data. This
    // walks the live list, not a copy as onRxMessage does, so a transmit hook must not register or
    // unregister modules.
    for (pjsip_module *m : endpt->modules) {
        auto hook = tdata->msg.type == PJSIP_REQUEST_MSG ? m->on_tx_request : m->on_tx_response;
        if (!hook) continue;
        pj_status_t status = hook(tdata);
        if (status != PJ_SUCCESS) return status;
    }
    return PJ_SUCCESS;
}

// Writes our transport into the top Via of a request before it leaves.
void stampVia(pjsip_tx_data *tdata, pjsip_transport *tp) {
    pjsip_via_value *via = tdata->msg.find<pjsip_via_value>(pjsip_hdr_e::VIA);
    if (!via) {
        // The blank host, port and transport are placeholders that the lines below fill in. The
        // header has to be looked up again because the pointer found before the insertion was
        // null.
        tdata->msg.insert_first_hdr(pjsip_via_hdr_create("", "", 0, pjsip_generate_branch()));
        via = tdata->msg.find<pjsip_via_value>(pjsip_hdr_e::VIA);
    }
    via->transport = tp->type_name;
    via->host = tp->local_name.host;
    via->port = tp->local_name.port;
    // An existing branch is kept, so a request that is retried at its next address by
    // pjsip_endpt_send_request_stateless still carries the same branch.
    if (!pjsip_param_find(via->params, "branch")) pjsip_param_set(via->params, "branch", pjsip_generate_branch());
    // An rport without a value asks the server to send its response to the port the request came
    // from.
    if (!pjsip_param_find(via->params, "rport")) pjsip_param_set(via->params, "rport", "", false);
    // The Via has just changed, so any text printed earlier no longer matches the message.
    pjsip_tx_data_invalidate_msg(tdata);
}

// Carries the caller's token and callback across a send that finishes later. Once the transport
// reports PJ_EPENDING, statelessSent owns it; until then it belongs to sendTo.
struct StatelessSend {
    pjsip_tx_data *tdata;
    void *token;
    pjsip_send_callback cb;
};

// The callback runs before the reference is dropped, so it can still read the transmit data.
void statelessSent(pjsip_transport *, void *token, pj_ssize_t sent) {
    auto *s = static_cast<StatelessSend *>(token);
    if (s->cb) s->cb(s->token, s->tdata, sent);
    pjsip_tx_data_dec_ref(s->tdata);
    delete s;
}

// Acquires a transport for the data's destination, sends, and reports pending
// completions to the callback. Consumes one reference of tdata unless it fails.
pj_status_t sendTo(pjsip_endpoint *endpt, pjsip_tx_data *tdata, pjsip_transport_type_e type, const pj_sockaddr &addr,
                   void *token, pjsip_send_callback cb, bool stampRequestVia) {
    // A transport already bound to the data is reused if it is still up and of the wanted type.
    // Otherwise a new one is acquired for the address.
    pjsip_transport *tp = tdata->tp_info.transport;
    if (tp && (tp->is_shutdown || tp->key.type != type)) tp = nullptr;
    pj_status_t status = PJ_SUCCESS;
    if (tp) {
        // Whether reused or acquired, the transport is held by one reference from here on, and
        // each exit below has to release it.
        pjsip_transport_add_ref(tp);
    } else {
        status = pjsip_tpmgr_acquire_transport2(endpt->tpmgr, type, &addr, pj_sockaddr_get_len(&addr), nullptr, tdata,
                                                &tp, 1);
        // No transport is held yet, so nothing but the status goes back.
        if (status != PJ_SUCCESS) return status;
    }
    pjsip_tx_data_set_transport(tdata, tp);
    tdata->tp_info.dst_addr = addr;
    tdata->tp_info.dst_addr_len = pj_sockaddr_get_len(&addr);
    tdata->tp_info.dst_name = pj_sockaddr_print(&addr);
    tdata->tp_info.dst_port = static_cast<int>(pj_sockaddr_get_port(&addr));
    // The Via needs the chosen transport's name and local address, so it cannot be written
    // earlier. It comes before the hooks so that they see the Via that will be sent.
    if (stampRequestVia) stampVia(tdata, tp);
    status = runTxModules(endpt, tdata);
    if (status == PJ_SUCCESS) {
        // The record must exist before the send, because the transport may keep its pointer for
        // the later completion.
        auto *pending = new StatelessSend{tdata, token, cb};
        status = pjsip_transport_send(tp, tdata, &addr, pj_sockaddr_get_len(&addr), pending, &statelessSent);
        if (status == PJ_EPENDING) {
            pjsip_transport_dec_ref(tp);
            return PJ_SUCCESS;  // statelessSent releases tdata
        }
        // The send has finished or failed at once, so statelessSent is not relied on and the
        // record is freed here.
        delete pending;
        if (status == PJ_SUCCESS) {
            // An immediate success reports the full size of the printed message, so the caller's
            // callback runs for immediate and pending sends alike.
            if (cb) cb(token, tdata, static_cast<pj_ssize_t>(tdata->buf.size()));
            pjsip_transport_dec_ref(tp);
            pjsip_tx_data_dec_ref(tdata);
            return PJ_SUCCESS;
        }
    }
    // On failure only the transport is released. The data stays with the caller, which lets the
    // request loop try another address with it.
    pjsip_transport_dec_ref(tp);
    return status;
}

}  // namespace

// The fixed prefix is the magic cookie of RFC 3261, which marks a branch as unique enough to
// identify a transaction. With the 24 random characters the branch is 31 long.
std::string pjsip_generate_branch() { return "z9hG4bK" + randomText(24); }
std::string pjsip_generate_tag() { return randomText(16); }

// Builds the endpoint in the order its parts depend on each other: loop, transport manager, then
// transaction layer. The output pointer is written only on success.
pj_status_t pjsip_endpt_create(const pj::Clock &clock, const char *name, pjsip_endpoint **endpt) {
    if (!endpt) return PJ_EINVAL;
    pjsip_register_strerror();
    auto *e = new pjsip_endpoint;
    e->name = name ? name : "endpt";
    e->loop = std::make_unique<pj::EventLoop>(clock);
    pj_status_t status = pjsip_tpmgr_create(e, &onRxMessage, &e->tpmgr);
    if (status == PJ_SUCCESS) status = pjsip_tsx_layer_init_module(e);
    if (status != PJ_SUCCESS) {
        // The destroy function tests the transport manager for null and unloads whatever modules
        // are registered, so it also serves to undo a partial setup.
        pjsip_endpt_destroy(e);
        return status;
    }
    PJ_LOG(5, (e->name.c_str(), "Endpoint created"));
    *endpt = e;
    return PJ_SUCCESS;
}

pj_status_t pjsip_endpt_create(const char *name, pjsip_endpoint **endpt) {
    return pjsip_endpt_create(pj::SystemClock::instance(), name, endpt);
}

// Takes the endpoint down from the top: transactions first, then modules, then transports. Modules
// can therefore still reach the transport manager in their stop and unload hooks. The endpoint
// pointer is invalid afterwards; null is accepted.
void pjsip_endpt_destroy(pjsip_endpoint *endpt) {
    if (!endpt) return;
    endpt->shutting_down = true;
    pjsip_tsx_layer_destroy_endpoint(endpt);
    // Unload in reverse order of priority.
    std::vector<pjsip_module *> modules = endpt->modules;
    // Walks a copy because each unregister call erases an entry from the endpoint's own list.
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) pjsip_endpt_unregister_module(endpt, *it);
    if (endpt->tpmgr) pjsip_tpmgr_destroy(endpt->tpmgr);
    endpt->tpmgr = nullptr;
    delete endpt;
}

const char *pjsip_endpt_name(const pjsip_endpoint *endpt) { return endpt->name.c_str(); }
pjsip_tpmgr *pjsip_endpt_get_tpmgr(pjsip_endpoint *endpt) { return endpt->tpmgr; }
pj::EventLoop &pjsip_endpt_get_loop(pjsip_endpoint *endpt) { return *endpt->loop; }

// Adds a module under a free slot number and at its place in the priority order. The same pointer
// or the same name twice gives PJ_EEXISTS. The endpoint keeps only the pointer, so the module must
// stay alive until it is unregistered.
pj_status_t pjsip_endpt_register_module(pjsip_endpoint *endpt, pjsip_module *mod) {
    if (!endpt || !mod) return PJ_EINVAL;
    if (std::find(endpt->modules.begin(), endpt->modules.end(), mod) != endpt->modules.end()) return PJ_EEXISTS;
    for (pjsip_module *m : endpt->modules)
        if (m->name == mod->name) return PJ_EEXISTS;
    // The lowest free slot becomes the module's id, so ids are reused after an unregister. Having
    // no free slot is detected before any hook has run.
    int id = -1;
    for (int i = 0; i < PJSIP_MAX_MODULE; ++i)
        if (!endpt->mod_slots[i]) {
            id = i;
            break;
        }
    if (id < 0) return PJ_ETOOMANY;
    // The load and start hooks run before the module enters the list. A module that fails here
    // therefore never receives messages, and its id is left as it was.
    if (mod->load) {
        pj_status_t status = mod->load(endpt);
        if (status != PJ_SUCCESS) return status;
    }
    if (mod->start) {
        pj_status_t status = mod->start();
        if (status != PJ_SUCCESS) return status;
    }
    mod->id = id;
    endpt->mod_slots[id] = mod;
    // The list is ordered by rising priority number, and upper_bound places equals last. With
    // priorities 8, 16 and 32, a new module of 16 goes between the old 16 and the 32, so equal
    // modules keep their registration order.
    auto pos = std::upper_bound(endpt->modules.begin(), endpt->modules.end(), mod,
                                [](const pjsip_module *a, const pjsip_module *b) { return a->priority < b->priority; });
    endpt->modules.insert(pos, mod);
    PJ_LOG(4, (kSender, "Module \"%s\" registered", mod->name.c_str()));
    return PJ_SUCCESS;
}

// Undoes registration in mirrored order: stop while the module is still listed, then remove it,
// then unload. A module that is not listed gives PJ_ENOTFOUND and none of its hooks run.
pj_status_t pjsip_endpt_unregister_module(pjsip_endpoint *endpt, pjsip_module *mod) {
    if (!endpt || !mod) return PJ_EINVAL;
    auto it = std::find(endpt->modules.begin(), endpt->modules.end(), mod);
    if (it == endpt->modules.end()) return PJ_ENOTFOUND;
    if (mod->stop) mod->stop();
    endpt->modules.erase(it);
    // The range check keeps an id that was changed from outside from indexing past the slot table.
    if (mod->id >= 0 && mod->id < PJSIP_MAX_MODULE) endpt->mod_slots[mod->id] = nullptr;
    mod->id = -1;
    if (mod->unload) mod->unload();
    PJ_LOG(4, (kSender, "Module \"%s\" unregistered", mod->name.c_str()));
    return PJ_SUCCESS;
}

// Runs one poll of the event loop and reports the number of events through count, which may be
// null. A null max_timeout means a timeout of 0 milliseconds.
pj_status_t pjsip_endpt_handle_events2(pjsip_endpoint *endpt, const pj_time_val *max_timeout, unsigned *count) {
    if (!endpt) return PJ_EINVAL;
    int timeout = max_timeout ? static_cast<int>(PJ_TIME_VAL_MSEC(*max_timeout)) : 0;
    int n = endpt->loop->poll(timeout);
    // The loop returns errors as negated status codes, so a result of -5 becomes status 5 with a
    // count of 0.
    if (n < 0) {
        if (count) *count = 0;
        return -n;
    }
    if (count) *count = static_cast<unsigned>(n);
    return PJ_SUCCESS;
}

pj_status_t pjsip_endpt_handle_events(pjsip_endpoint *endpt, const pj_time_val *max_timeout) {
    return pjsip_endpt_handle_events2(endpt, max_timeout, nullptr);
}

// The delay is relative and is passed to the loop's timers in milliseconds. The entry is handed
// over by pointer, so it has to outlive the timer or be cancelled first.
pj_status_t pjsip_endpt_schedule_timer(pjsip_endpoint *endpt, pj_timer_entry *entry, const pj_time_val *delay) {
    if (!endpt || !entry || !delay) return PJ_EINVAL;
    return endpt->loop->timers().schedule(entry, PJ_TIME_VAL_MSEC(*delay));
}

void pjsip_endpt_cancel_timer(pjsip_endpoint *endpt, pj_timer_entry *entry) {
    if (endpt && entry) endpt->loop->timers().cancel(entry);
}

// Builds a request outside any dialog from textual parts. The message is completed in a local
// variable and transmit data is created only at the end, so an early return leaves nothing to free
// and tdata unwritten.
pj_status_t pjsip_endpt_create_request(pjsip_endpoint *endpt, const pjsip_method &method, std::string_view target,
                                       std::string_view from, std::string_view to, std::string_view contact,
                                       std::string_view call_id, int cseq, std::string_view text,
                                       pjsip_tx_data **tdata) {
    if (!endpt || !tdata || method.name.empty()) return PJ_EINVAL;
    pjsip_msg msg;
    msg.type = PJSIP_REQUEST_MSG;
    msg.req.method = method;
    // The parser's own status is replaced, so callers see one code for any bad target.
    if (pj_status_t st = pjsip_parse_uri(target, msg.req.uri); st != PJ_SUCCESS) return PJSIP_EINVALIDREQURI;
    // Transport, host and port stay blank until stampVia learns which transport carries the
    // request.
    msg.add_hdr(pjsip_via_hdr_create("", "", 0, pjsip_generate_branch()));
    msg.add_hdr(pjsip_int_hdr_create(pjsip_hdr_e::MAX_FORWARDS, 70));
    if (pj_status_t st = parseHeaderInto(msg, "From", from); st != PJ_SUCCESS) return st;
    if (pj_status_t st = parseHeaderInto(msg, "To", to); st != PJ_SUCCESS) return st;
    auto *fromValue = msg.find<pjsip_name_addr_value>(pjsip_hdr_e::FROM);
    // A tag given in the From text is kept; otherwise a new one is generated, since RFC 3261
    // requires a From tag in requests.
    if (!pjsip_param_find(fromValue->params, "tag")) pjsip_param_set(fromValue->params, "tag", pjsip_generate_tag());
    if (!contact.empty())
        if (pj_status_t st = parseHeaderInto(msg, "Contact", contact); st != PJ_SUCCESS) return st;
    msg.add_hdr(pjsip_cid_hdr_create(call_id.empty() ? randomText(32) : std::string(call_id)));
    // A negative cseq asks for a random start. The remainder is 0 to 32766, so adding one gives 1
    // to 32767; a cseq of 0 is taken as given.
    std::uint32_t seq = cseq >= 0 ? static_cast<std::uint32_t>(cseq)
                                  : static_cast<std::uint32_t>(std::random_device{}() % 0x7fff) + 1;
    msg.add_hdr(pjsip_cseq_hdr_create(seq, method));
    if (!endpt->user_agent.empty()) msg.add_hdr(pjsip_generic_string_hdr_create("User-Agent", endpt->user_agent));
    if (!text.empty()) {
        msg.body.emplace();
        msg.body->content_type = pjsip_media_type{"text", "plain", {}};
        msg.body->data = text;
    }
    pjsip_tx_data *t = nullptr;
    pjsip_tx_data_create(endpt, &t);
    t->msg = std::move(msg);
    *tdata = t;
    return PJ_SUCCESS;
}

// Builds a response to a received request, with the code limited to 100 through 699. An empty
// reason is replaced by the standard text, so 404 becomes "Not Found". No To tag is added here;
// pjsip_endpt_respond_stateless does that itself.
pj_status_t pjsip_endpt_create_response(pjsip_endpoint *endpt, const pjsip_rx_data *rdata, int code,
                                        std::string_view reason, pjsip_tx_data **tdata) {
    if (!endpt || !rdata || !tdata || code < 100 || code > 699) return PJ_EINVAL;
    const pjsip_msg &req = *rdata->msg_info.msg;
    if (req.type != PJSIP_REQUEST_MSG) return PJSIP_ENOTREQUESTMSG;
    pjsip_msg msg;
    msg.type = PJSIP_RESPONSE_MSG;
    msg.res.code = code;
    msg.res.reason = reason.empty() ? std::string(pjsip_get_status_text(code)) : std::string(reason);
    // The whole Via stack is copied in order, because the response travels back along it and
    // pjsip_endpt_send_response2 reads its address from the first entry.
    copyHeaders(req, msg, pjsip_hdr_e::VIA);
    copyHeaders(req, msg, pjsip_hdr_e::RECORD_ROUTE);
    copyHeaders(req, msg, pjsip_hdr_e::FROM);
    copyHeaders(req, msg, pjsip_hdr_e::TO);
    copyHeaders(req, msg, pjsip_hdr_e::CALL_ID);
    copyHeaders(req, msg, pjsip_hdr_e::CSEQ);
    pjsip_tx_data *t = nullptr;
    pjsip_tx_data_create(endpt, &t);
    t->msg = std::move(msg);
    *tdata = t;
    return PJ_SUCCESS;
}

namespace {
// Shared builder for both kinds of ACK. For a 2xx the ACK is a transaction of its own, sent to the
// peer's Contact; for other final responses it belongs to the INVITE's transaction and repeats its
// URI, top Via and Route headers.
pj_status_t createAck(pjsip_endpoint *endpt, const pjsip_tx_data *invite, const pjsip_rx_data *response, bool is2xx,
                      pjsip_tx_data **tdata) {
    if (!endpt || !invite || !response || !tdata) return PJ_EINVAL;
    const pjsip_msg &inv = invite->msg;
    const pjsip_msg &res = *response->msg_info.msg;
    if (inv.req.method.id != PJSIP_INVITE_METHOD || res.type != PJSIP_RESPONSE_MSG) return PJ_EINVALIDOP;
    pjsip_msg ack;
    ack.type = PJSIP_REQUEST_MSG;
    ack.req.method = pjsip_method_from_name("ACK");
    ack.req.uri = inv.req.uri;
    if (is2xx) {
        // Without a Contact, or with the "*" form that has no address, the ACK keeps the INVITE's
        // request URI.
        if (const auto *contact = res.find<pjsip_name_addr_value>(pjsip_hdr_e::CONTACT); contact && !contact->star)
            ack.req.uri = contact->addr.uri;
        // A new transaction: a new branch; the route set is the reversed Record-Route.
        ack.add_hdr(pjsip_via_hdr_create("", "", 0, pjsip_generate_branch()));
        std::vector<const pjsip_hdr *> rr;
        for (const pjsip_hdr &h : res.hdrs)
            if (h.type == pjsip_hdr_e::RECORD_ROUTE) rr.push_back(&h);
        for (auto it = rr.rbegin(); it != rr.rend(); ++it) {
            // Each Record-Route is copied and renamed, leaving the response untouched. Received as
            // A, B, C, the entries become Route headers C, B, A.
            pjsip_hdr route = **it;
            route.type = pjsip_hdr_e::ROUTE;
            route.name = "Route";
            ack.add_hdr(std::move(route));
        }
    } else {
        // Same transaction as the INVITE: its top Via and its Route headers.
        if (const pjsip_hdr *via = inv.find_hdr(pjsip_hdr_e::VIA)) ack.add_hdr(*via);
        copyHeaders(inv, ack, pjsip_hdr_e::ROUTE);
    }
    ack.add_hdr(pjsip_int_hdr_create(pjsip_hdr_e::MAX_FORWARDS, 70));
    copyHeaders(inv, ack, pjsip_hdr_e::FROM);
    // To comes from the response and not from the INVITE, because only the response carries the
    // tag the peer added.
    copyHeaders(res, ack, pjsip_hdr_e::TO);
    copyHeaders(inv, ack, pjsip_hdr_e::CALL_ID);
    // An ACK repeats the INVITE's sequence number with its own method name: "7 INVITE" is
    // acknowledged by "7 ACK".
    const auto *cseq = inv.find<pjsip_cseq_value>(pjsip_hdr_e::CSEQ);
    ack.add_hdr(pjsip_cseq_hdr_create(cseq ? cseq->cseq : 1, ack.req.method));
    pjsip_tx_data *t = nullptr;
    pjsip_tx_data_create(endpt, &t);
    t->msg = std::move(ack);
    *tdata = t;
    return PJ_SUCCESS;
}
}  // namespace

pj_status_t pjsip_endpt_create_ack_2xx(pjsip_endpoint *endpt, const pjsip_tx_data *invite, const pjsip_rx_data *response,
                                       pjsip_tx_data **tdata) {
    return createAck(endpt, invite, response, true, tdata);
}

pj_status_t pjsip_endpt_create_ack(pjsip_endpoint *endpt, const pjsip_tx_data *invite, const pjsip_rx_data *response,
                                   pjsip_tx_data **tdata) {
    return createAck(endpt, invite, response, false, tdata);
}

// Turns a request's next hop into a list of addresses to try. Any earlier content of servers is
// dropped first, and a successful return leaves at least one entry.
pj_status_t pjsip_endpt_resolve_target(pjsip_endpoint *endpt, const pjsip_msg &request,
                                       std::vector<pjsip_server_address> &servers) {
    servers.clear();
    const pjsip_uri *target = &request.req.uri;
    // The first Route header, when there is one, names the next hop in place of the request URI.
    if (const auto *route = request.find<pjsip_name_addr_value>(pjsip_hdr_e::ROUTE)) target = &route->addr.uri;
    if (!target->is_sip()) return PJSIP_EINVALIDSCHEME;
    pjsip_transport_type_e type;
    std::string_view tparam = target->transport_param();
    // An explicit transport parameter wins over the scheme. Without one, a sips: target uses TLS
    // and a sip: target uses UDP.
    if (!tparam.empty()) type = pjsip_transport_get_type_from_name(tparam);
    else type = target->scheme == pjsip_uri_scheme::SIPS ? PJSIP_TRANSPORT_TLS : PJSIP_TRANSPORT_UDP;
    if (type == PJSIP_TRANSPORT_UNSPECIFIED) return PJSIP_EUNSUPTRANSPORT;
    int port = target->port ? target->port : pjsip_transport_get_default_port_for_type(type);
    int af = AF_UNSPEC;
    // A literal address needs no lookup. Its own family sets the IPv6 bit in the transport type,
    // whatever request_wants_ipv6 would say.
    if (pj_is_ip_literal(target->host, &af)) {
        pjsip_server_address s;
        s.type = static_cast<pjsip_transport_type_e>(af == AF_INET6 ? (type | PJSIP_TRANSPORT_IPV6) : type);
        pj_sockaddr_init(af, &s.addr, target->host, static_cast<unsigned>(port));
        s.addr_len = pj_sockaddr_get_len(&s.addr);
        s.name = {target->host, port};
        servers.push_back(s);
        return PJ_SUCCESS;
    }
    // One family is chosen before the lookup, so the list does not mix IPv4 and IPv6 by
    // preference.
    const int family = request_wants_ipv6(request) ? AF_INET6 : AF_INET;
    pj_str_t name{const_cast<char *>(target->host.data()), static_cast<pj_ssize_t>(target->host.size())};
    // The cache hands a host's addresses out one at a time and rotates them after failed
    // calls (asking it for more than an entry holds would flush it); without a cache every
    // address of the host is tried in turn.
    pj_resolver_cache *cache = endpt->resolver_cache.load();
    pj_addrinfo ai[PJSIP_MAX_RESOLVED_ADDRESSES];
    unsigned count = cache ? 1 : PJSIP_MAX_RESOLVED_ADDRESSES;
    pj_status_t st = pj_getaddrinfo_cached(family, &name, &count, ai, cache);
    if (st != PJ_SUCCESS) {
        PJ_LOG(3, (kSender, "Failed to resolve %s", target->host.c_str()));
        PJ_LOG(4, (kSender, "Name resolution(DNS) failed"));
        // A cancelled lookup is returned as it is, even with a proxy configured, so cancelling
        // does not start a new connection attempt.
        if (st == PJ_ECANCELLED || endpt->proxy_addr.empty()) return st;
        // A split-DNS network may resolve the service's names only inside: the proxy
        // reaches the host by name, the address is a placeholder.
        PJ_LOG(4, (kSender, "Proxy configured, might be a split-DNS setup. Trying via proxy %.511s",
                   endpt->proxy_addr.c_str()));
        pjsip_server_address s;
        s.type = PJSIP_TRANSPORT_TLSVIA;
        pj_sockaddr_init(AF_INET, &s.addr, "255.255.255.255", 443);
        s.addr_len = pj_sockaddr_get_len(&s.addr);
        // The host name travels in s.name, which is what the proxy route needs; port 443 replaces
        // the port of the target.
        s.name = {target->host, 443};
        servers.push_back(s);
        return PJ_SUCCESS;
    }
    for (unsigned i = 0; i < count; ++i) {
        pjsip_server_address s;
        s.addr = ai[i].ai_addr;
        s.type = static_cast<pjsip_transport_type_e>(s.addr.addr.sa_family == AF_INET6 ? (type | PJSIP_TRANSPORT_IPV6)
                                                                                      : type);
        // The lookup supplies only the host part, so the port worked out from the target is set on
        // each address.
        pj_sockaddr_set_port(&s.addr, static_cast<unsigned>(port));
        s.addr_len = pj_sockaddr_get_len(&s.addr);
        s.name = {target->host, port};
        servers.push_back(s);
    }
    return servers.empty() ? PJ_ERESOLVE : PJ_SUCCESS;
}

// An "ipv6" parameter on the To URI asks for IPv6 and is honoured only if this host can use it.
// Without the parameter, IPv6 is chosen only when IPv4 is unusable and IPv6 is usable.
int request_wants_ipv6(const pjsip_msg &request) {
    const auto *to = request.find<pjsip_name_addr_value>(pjsip_hdr_e::TO);
    if (!to) return 0;
    if (pjsip_param_find(to->addr.uri.params, "ipv6")) return pj_host_has_usable_ipv6();
    return !pj_host_has_usable_ipv4() && pj_host_has_usable_ipv6() ? 1 : 0;
}

// Only the pointer is stored and the destroy function here does not free it, so the caller remains
// the owner. Passing null turns caching off for later lookups.
void pjsip_endpt_set_resolver_cache(pjsip_endpoint *endpt, pj_resolver_cache *cache) {
    if (endpt) endpt->resolver_cache.store(cache);
}

// Without an endpoint or a cache there is nothing to rotate, and the result is PJ_EINVALIDOP.
pj_status_t pjsip_resolver_rotate_cache(pjsip_endpoint *endpt) {
    pj_resolver_cache *cache = endpt ? endpt->resolver_cache.load() : nullptr;
    if (!cache) return PJ_EINVALIDOP;
    resolver_cache_rotate(cache);
    return PJ_SUCCESS;
}

pj_status_t pjsip_resolver_flush_cache(pjsip_endpoint *endpt) {
    pj_resolver_cache *cache = endpt ? endpt->resolver_cache.load() : nullptr;
    if (!cache) return PJ_EINVALIDOP;
    resolver_cache_flush(cache);
    return PJ_SUCCESS;
}

// Resolves the target and tries its addresses in turn. Apart from the null-argument check, the
// caller's reference to tdata is used up on success and on failure. Failover covers only errors
// returned at once: a failure after PJ_EPENDING reaches the callback, and no further address is
// tried.
pj_status_t pjsip_endpt_send_request_stateless(pjsip_endpoint *endpt, pjsip_tx_data *tdata, void *token,
                                               pjsip_send_callback cb) {
    if (!endpt || !tdata) return PJ_EINVAL;
    if (tdata->msg.type != PJSIP_REQUEST_MSG) {
        pjsip_tx_data_dec_ref(tdata);
        return PJSIP_ENOTREQUESTMSG;
    }
    std::vector<pjsip_server_address> servers;
    pj_status_t status = pjsip_endpt_resolve_target(endpt, tdata->msg, servers);
    if (status == PJ_SUCCESS) {
        // Start at the address that worked last; a list shorter than that starts at its
        // first entry. A failover moves the shared index with it, running off the end
        // resets it.
        unsigned idx = endpt->cur_server_idx.load();
        // A stored index of 2 with a single resolved address starts at 0.
        if (idx >= servers.size()) idx = 0;
        for (; idx < servers.size(); ++idx) {
            endpt->cur_server_idx.store(idx);
            const pjsip_server_address &s = servers[idx];
            tdata->dest_info.name = s.name;
            tdata->dest_info.type = s.type;
            // sendTo leaves the reference in place when it fails, which is why the same data can
            // go through the loop again.
            status = sendTo(endpt, tdata, s.type, s.addr, token, cb, true);
            if (status == PJ_SUCCESS) return PJ_SUCCESS;
            PJ_LOG(4, (kSender, "Sending %s to %s failed: %s", tdata->info.c_str(), pj_sockaddr_print(&s.addr, 3).c_str(),
                       pj::errorText(status).c_str()));
        }
        // With three addresses and a stored index of 1, this call tries entries 1 and 2 and then
        // leaves 0 for the next call.
        endpt->cur_server_idx.store(0);
    }
    pjsip_tx_data_dec_ref(tdata);
    return status;
}

// Sends a response either back over the request's connection or to the address in its top Via.
// Apart from the null-argument check, it uses up the caller's reference to tdata on each path.
pj_status_t pjsip_endpt_send_response2(pjsip_endpoint *endpt, const pjsip_rx_data *rdata, pjsip_tx_data *tdata,
                                       void *token, pjsip_send_callback cb) {
    if (!endpt || !rdata || !tdata) return PJ_EINVAL;
    pjsip_transport *tp = rdata->tp_info.transport;
    pj_status_t status;
    if (tp && pjsip_transport_is_reliable(tp) && !tp->is_shutdown) {
        // RFC 3261 section 18.2.2: reliable transports answer on the connection.
        pjsip_tx_data_set_transport(tdata, tp);
        status = sendTo(endpt, tdata, static_cast<pjsip_transport_type_e>(tp->key.type), rdata->pkt_info.src_addr,
                        token, cb, false);
    } else {
        const pjsip_via_value *via = tdata->msg.find<pjsip_via_value>(pjsip_hdr_e::VIA);
        if (!via) {
            pjsip_tx_data_dec_ref(tdata);
            return PJSIP_EINVALIDVIA;
        }
        // What the request's receiver noted beats what the sender wrote: "received" replaces the
        // Via host and an rport value replaces its port. A Via port of 5070 with rport=40000 is
        // answered at 40000; an rport without a value falls back to 5070.
        const pjsip_param *received = pjsip_param_find(via->params, "received");
        const pjsip_param *rport = pjsip_param_find(via->params, "rport");
        std::string host = received ? received->value : via->host;
        pjsip_transport_type_e type = pjsip_transport_get_type_from_name(via->transport);
        int port = rport && rport->has_value ? std::atoi(rport->value.c_str())
                   : via->port                ? via->port
                                              : pjsip_transport_get_default_port_for_type(type);
        pj_sockaddr addr{};
        int af = AF_INET;
        // No name lookup is done for responses, so a Via host that is a name and has no "received"
        // parameter ends in PJ_ERESOLVE.
        if (!pj_is_ip_literal(host, &af) || pj_sockaddr_init(af, &addr, host, static_cast<unsigned>(port)) != PJ_SUCCESS) {
            pjsip_tx_data_dec_ref(tdata);
            return PJ_ERESOLVE;
        }
        if (af == AF_INET6) type = static_cast<pjsip_transport_type_e>(type | PJSIP_TRANSPORT_IPV6);
        status = sendTo(endpt, tdata, type, addr, token, cb, false);
    }
    if (status != PJ_SUCCESS) pjsip_tx_data_dec_ref(tdata);
    return status;
}

// Builds and sends a response in one call, adding copies of the extra headers if a list is given.
// The transmit data is created and handed on here, so the caller has no reference to release.
pj_status_t pjsip_endpt_respond_stateless(pjsip_endpoint *endpt, const pjsip_rx_data *rdata, int code,
                                          std::string_view reason, const std::vector<pjsip_hdr> *hdr_list) {
    pjsip_tx_data *tdata = nullptr;
    pj_status_t status = pjsip_endpt_create_response(endpt, rdata, code, reason, &tdata);
    if (status != PJ_SUCCESS) return status;
    if (hdr_list)
        for (const pjsip_hdr &h : *hdr_list) tdata->msg.add_hdr(h);
    auto *to = tdata->msg.find<pjsip_name_addr_value>(pjsip_hdr_e::TO);
    // A 100 response goes without a generated To tag; higher codes get one unless the request
    // already carried it, as it does inside a dialog.
    if (to && code > 100 && !pjsip_param_find(to->params, "tag")) pjsip_param_set(to->params, "tag", pjsip_generate_tag());
    // A request that already has a server transaction is answered through it,
    // so that the transaction does not answer a second time.
    pjsip_transaction *tsx = pjsip_tsx_layer_find_tsx(const_cast<pjsip_rx_data *>(rdata));
    // A transaction that has reached the completed state already has its final response, so only
    // earlier states are answered through it.
    if (tsx && tsx->role == PJSIP_ROLE_UAS && tsx->state < PJSIP_TSX_STATE_COMPLETED &&
        rdata->msg_info.msg->req.method.id != PJSIP_ACK_METHOD)
        return pjsip_tsx_send_msg(tsx, tdata);
    return pjsip_endpt_send_response2(endpt, rdata, tdata, nullptr, nullptr);
}

// Sends on the transport and destination already stored in tp_info, without resolving or stamping
// a Via. The transport's status is returned unchanged, PJ_EPENDING included, and this function
// releases no reference to tdata.
pj_status_t pjsip_endpt_send_on_transport(pjsip_endpoint *endpt, pjsip_tx_data *tdata, void *token,
                                          pjsip_tp_send_callback cb) {
    pjsip_transport *tp = tdata->tp_info.transport;
    if (!tp) return PJSIP_ETPNOTAVAIL;
    pj_status_t status = runTxModules(endpt, tdata);
    if (status != PJ_SUCCESS) return status;
    return pjsip_transport_send(tp, tdata, &tdata->tp_info.dst_addr, tdata->tp_info.dst_addr_len, token, cb);
}
