/*
 * Runs SIP client and server transactions as state machines driven by sent and received messages,
 * timers and transport events. Incoming messages are matched to a transaction through gTable; one
 * that matches nothing is left to the endpoint's other modules. A user creates a transaction,
 * hands it messages through pjsip_tsx_send_msg and hears of changes through on_tsx_state, which
 * setState calls. Ending takes two steps: terminate removes the transaction from gTable and
 * notifies the user, then a task posted to the endpoint's loop runs destroyNow to free it. The
 * callback may itself end the transaction, so code that continues after setState checks the state
 * again.
 */
#include <pjsip/sip_endpoint.h>
#include <pjsip/sip_transaction.h>

#include <pj/log.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <utility>

namespace {

// Transactions of every endpoint, by endpoint and key. Touched only from the
// polling threads of the endpoints, one endpoint per thread.
std::unordered_map<std::string, pjsip_transaction *> gTable;

// One module record shared by the endpoints; pjsip_tsx_layer_instance fills it on first use.
pjsip_module gTsxLayer;

// RFC 3261 branches start with this prefix. A branch without it cannot be relied on to be unique,
// so serverKey then compares more of the message.
constexpr std::string_view kMagicCookie = "z9hG4bK";

// Keeps transactions of different endpoints apart in the shared table, for example when two
// endpoints of one process call each other and see the same branch. The buffer holds a 64-bit
// pointer in hex (18 characters with 0x) plus the separator and terminator.
std::string endpointPrefix(const pjsip_endpoint *endpt) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%p$", static_cast<const void *>(endpt));
    return buf;
}

// The role letter separates the two ends of a request that an endpoint sends to itself. After the
// endpoint prefix, a client INVITE with branch z9hG4bKabc gives "c$INVITE$z9hG4bKabc" and the
// server side starts with "s$". The method is part of the key because a CANCEL reuses the branch
// of its INVITE yet is a transaction of its own.
std::string makeKey(const pjsip_endpoint *endpt, pjsip_role_e role, const pjsip_method &method, std::string_view branch) {
    // ACK belongs to the INVITE's server transaction.
    std::string_view m = method.id == PJSIP_ACK_METHOD ? std::string_view("INVITE") : std::string_view(method.name);
    std::string key = endpointPrefix(endpt);
    key += role == PJSIP_ROLE_UAC ? "c$" : "s$";
    key += m;
    key += '$';
    key += branch;
    return key;
}

// Gives an empty string both for a missing Via and for a Via without a branch; callers treat the
// two alike.
std::string branchOf(const pjsip_via_value *via) {
    const pjsip_param *b = via ? pjsip_param_find(via->params, "branch") : nullptr;
    return b ? b->value : std::string();
}

// An absent tag and an absent header both read as empty, so two messages without a tag compare
// equal.
std::string tagOf(const pjsip_name_addr_value *v) {
    const pjsip_param *tag = v ? pjsip_param_find(v->params, "tag") : nullptr;
    return tag ? tag->value : std::string();
}

// The key of the server transaction a request belongs to (RFC 3261 section 17.2.3): the
// branch, the sent-by of the top Via and the method; a request without the magic cookie
// matches by Request-URI, From tag, Call-ID, CSeq number and the whole top Via instead.
// A CANCEL is looked up with the method of the INVITE it names.
std::string serverKey(const pjsip_rx_data *rdata, bool *legacy, const pjsip_method *as = nullptr) {
    const pjsip_msg &msg = *rdata->msg_info.msg;
    const pjsip_via_value *via = rdata->msg_info.via;
    std::string branch = branchOf(via);
    *legacy = !branch.starts_with(kMagicCookie);
    // The literal "L" takes the branch's place in a legacy key, and the real branch is appended
    // further down with the other fields. A modern INVITE from host a, port 5060, ends up as
    // "s$INVITE$z9hG4bKabc$a:5060" after the endpoint prefix.
    std::string key =
        makeKey(rdata->endpt, PJSIP_ROLE_UAS, as ? *as : msg.req.method, *legacy ? std::string_view("L") : branch);
    key += '$';
    key += via->host;
    key += ':';
    key += std::to_string(via->port);
    if (*legacy) {
        key += '$';
        key += via->transport;
        key += '$';
        key += branch;
        key += '$';
        pjsip_uri_print(msg.req.uri, key);
        key += '$';
        key += tagOf(rdata->msg_info.from);
        key += '$';
        key += rdata->msg_info.cid;
        key += '$';
        key += std::to_string(rdata->msg_info.cseq->cseq);
    }
    return key;
}

// Side data of a transaction that is not part of the public pjsip_transaction. The entry is made
// at creation and outlives the one in gTable, since terminate erases the table entry while
// destroyNow erases this one.
struct TsxExtra {
    // Zero means no listener is registered; bindTransport registers one just for reliable
    // transports.
    pjsip_tp_state_listener_key listener = 0;
    // Set once destroyNow has been queued, so that the record is not queued for deletion twice.
    bool destroyPosted = false;
    std::string toTag;  // of an RFC 2543 peer's request (no magic cookie), which also matches on it
    // A client transaction's resolved destinations and the one in use; emptied once an
    // answer came, after which a failure no longer moves on to the next one.
    std::vector<pjsip_server_address> servers;
    // Index into servers of the destination last tried; failOver continues at the one after it.
    unsigned serverIdx = 0;
    pjsip_tx_data *trying = nullptr;  // a server INVITE's 100, until it went or another answer did
};
// References into an unordered_map stay valid when other entries are added, so callers may hold a
// TsxExtra reference across calls that create further transactions. Erasing the entry itself ends
// that.
std::unordered_map<pjsip_transaction *, TsxExtra> gExtra;

// In milliseconds: a t1 of 500 gives 64 * 500 = 32000. The same span serves timers B and F of a
// client and H and J of a server.
int timerB() { return 64 * pjsip_tsx_cfg().t1; }

// Notifies the user even when old and new state are equal, so a second provisional response
// (Proceeding to Proceeding) is reported too. The new state is stored before the callback, which
// may therefore call back into the transaction or terminate it. The record survives that, as
// terminate merely posts its deletion.
void setState(pjsip_transaction *tsx, pjsip_tsx_state_e state, pjsip_event_id_e cause, pjsip_rx_data *rdata,
              pjsip_tx_data *tdata, pj_status_t status = PJ_SUCCESS) {
    pjsip_tsx_state_e prev = tsx->state;
    tsx->state = state;
    PJ_LOG(5, (tsx->obj_name.c_str(), "State changed from %s to %s, event=%d", pjsip_tsx_state_str(prev),
               pjsip_tsx_state_str(state), static_cast<int>(cause)));
    if (tsx->tsx_user && tsx->tsx_user->on_tsx_state) {
        pjsip_event e;
        e.type = PJSIP_EVENT_TSX_STATE;
        e.tsx_state.type = cause;
        e.tsx_state.rdata = rdata;
        e.tsx_state.tdata = tdata;
        e.tsx_state.status = status;
        e.tsx_state.prev_state = prev;
        tsx->tsx_user->on_tsx_state(tsx, &e);
    }
}

// Gives up the prepared 100 Trying: stops its timer and releases the reference held in gExtra.
// Calling it again, or for a transaction that has no 100, leaves nothing more to release.
void dropTrying(pjsip_transaction *tsx) {
    pjsip_endpt_cancel_timer(tsx->endpt, &tsx->trying_timer);
    auto extra = gExtra.find(tsx);
    if (extra == gExtra.end() || !extra->second.trying) return;
    pjsip_tx_data_dec_ref(extra->second.trying);
    extra->second.trying = nullptr;
}

// Frees the transaction and what it holds. The timers go first because their entries live inside
// the record and point back to it. dropTrying has to run before the gExtra entry is erased, since
// it finds the 100 there, and the listener is removed while the transport reference is still held.
void destroyNow(pjsip_transaction *tsx) {
    pjsip_endpt_cancel_timer(tsx->endpt, &tsx->timeout_timer);
    pjsip_endpt_cancel_timer(tsx->endpt, &tsx->wait_timer);
    pjsip_endpt_cancel_timer(tsx->endpt, &tsx->retransmit_timer);
    dropTrying(tsx);
    auto extra = gExtra.find(tsx);
    if (extra != gExtra.end()) {
        if (extra->second.listener && tsx->transport)
            pjsip_transport_remove_state_listener(tsx->transport, extra->second.listener);
        gExtra.erase(extra);
    }
    auto it = gTable.find(tsx->transaction_key);
    // After terminate has given up the key, a new transaction may already use it. Comparing the
    // pointer keeps that one in the table.
    if (it != gTable.end() && it->second == tsx) gTable.erase(it);
    if (tsx->last_tx) pjsip_tx_data_dec_ref(tsx->last_tx);
    if (tsx->transport) pjsip_transport_dec_ref(tsx->transport);
    PJ_LOG(5, (tsx->obj_name.c_str(), "Transaction destroyed"));
    delete tsx;
}

// Terminated: leave the table at once (so late messages go to the user), free
// the record on the next loop turn (the user may still look at it).
void terminate(pjsip_transaction *tsx, pjsip_event_id_e cause, pjsip_rx_data *rdata, pjsip_tx_data *tdata,
               pj_status_t status = PJ_SUCCESS) {
    // Makes ending idempotent. A timer, a failed send and the user can all ask for it, and the
    // first cause is the one reported. It also stops the recursion if the callback below calls
    // pjsip_tsx_terminate.
    if (tsx->state >= PJSIP_TSX_STATE_TERMINATED) return;
    pjsip_endpt_cancel_timer(tsx->endpt, &tsx->timeout_timer);
    pjsip_endpt_cancel_timer(tsx->endpt, &tsx->wait_timer);
    pjsip_endpt_cancel_timer(tsx->endpt, &tsx->retransmit_timer);
    dropTrying(tsx);
    auto it = gTable.find(tsx->transaction_key);
    if (it != gTable.end() && it->second == tsx) gTable.erase(it);
    // Runs after the table entry is gone, so a user who starts a transaction with the same key
    // from the callback does not get PJ_EEXISTS because of this one.
    setState(tsx, PJSIP_TSX_STATE_TERMINATED, cause, rdata, tdata, status);
    TsxExtra &extra = gExtra[tsx];
    if (!extra.destroyPosted) {
        extra.destroyPosted = true;
        // Deleting here would pull the record from under the callers up the stack, which still
        // read tsx->state after a send or a callback returns.
        pjsip_endpt_get_loop(tsx->endpt).post([tsx] { destroyNow(tsx); });
    }
}

// An empty text selects the standard phrase for the code, so a response that came without a reason
// still gets one.
void setStatus(pjsip_transaction *tsx, int code, std::string_view text) {
    tsx->status_code = code;
    tsx->status_text = text.empty() ? std::string(pjsip_get_status_text(code)) : std::string(text);
}

void onTransportError(pjsip_transaction *tsx, pj_status_t status) {
    if (tsx->state >= PJSIP_TSX_STATE_TERMINATED) return;
    PJ_LOG(3, (tsx->obj_name.c_str(), "Failed to send %s! err=%d (%s)", tsx->method.name.c_str(), status,
               pj::errorText(status).c_str()));
    // Stored before terminate so that the user can read it in the callback; pjsip_tsx_send_msg
    // also returns it when the transaction ended during the send.
    tsx->transport_err = status;
    // Transport failures are reported as 503 (RFC 3261 section 8.1.3.1).
    setStatus(tsx, 503, "Service Unavailable");
    terminate(tsx, PJSIP_EVENT_TRANSPORT_ERROR, nullptr, nullptr, status);
}

void timeoutFired(pj_timer_heap_t *, pj_timer_entry *entry) {
    auto *tsx = static_cast<pjsip_transaction *>(entry->user_data);
    // Timer B/F: no final answer; Timer H: no ACK for our failure response.
    PJ_LOG(4, (tsx->obj_name.c_str(), "Timeout timer event"));
    // A server transaction in Completed keeps the status it answered with: if a 486 is not
    // acknowledged, the user sees 486 with PJ_ETIMEDOUT rather than 408.
    if (tsx->role == PJSIP_ROLE_UAC || tsx->state != PJSIP_TSX_STATE_COMPLETED) setStatus(tsx, 408, "Request Timeout");
    terminate(tsx, PJSIP_EVENT_TIMER, nullptr, nullptr, PJ_ETIMEDOUT);
}

// The user has not answered the INVITE yet: 100 Trying stops the peer's retransmissions.
void tryingFired(pj_timer_heap_t *, pj_timer_entry *entry) {
    auto *tsx = static_cast<pjsip_transaction *>(entry->user_data);
    auto extra = gExtra.find(tsx);
    if (extra == gExtra.end() || !extra->second.trying || tsx->state != PJSIP_TSX_STATE_TRYING) return;
    // Ownership of the 100 moves from gExtra to pjsip_tsx_send_msg. Clearing the field first keeps
    // the dropTrying call in there from releasing the message about to be sent.
    pjsip_tx_data *trying = std::exchange(extra->second.trying, nullptr);
    pjsip_tsx_send_msg(tsx, trying);
}

// End of the time spent absorbing retransmissions. The status is left as it is, since the final
// answer has already set it.
void waitFired(pj_timer_heap_t *, pj_timer_entry *entry) {
    auto *tsx = static_cast<pjsip_transaction *>(entry->user_data);
    terminate(tsx, PJSIP_EVENT_TIMER, nullptr, nullptr);
}

// Cancels first, so an entry that is still running is restarted instead of being scheduled twice.
// The delay is split into seconds and milliseconds: 1500 becomes 1 and 500.
void scheduleTimer(pjsip_transaction *tsx, pj_timer_entry *timer, int ms) {
    pjsip_endpt_cancel_timer(tsx->endpt, timer);
    pj_time_val delay{ms / 1000, ms % 1000};
    pjsip_endpt_schedule_timer(tsx->endpt, timer, &delay);
}

// Timers D, I, J and K: zero on reliable transports.
int waitTime(const pjsip_transaction *tsx, int unreliableMs) {
    return tsx->transport && pjsip_transport_is_reliable(tsx->transport) ? 0 : unreliableMs;
}

// Declared early because the transport callbacks below call it, while it depends on sending code
// that needs those callbacks.
bool failOver(pjsip_transaction *tsx, pj_status_t status);

// A negative count carries the negated status code. A client first tries its next destination; if
// failOver declines, the transaction ends with 503.
void onSendComplete(pjsip_transport *, void *token, pj_ssize_t sent) {
    auto *tsx = static_cast<pjsip_transaction *>(token);
    if (sent >= 0) return;
    if (!failOver(tsx, static_cast<pj_status_t>(-sent))) onTransportError(tsx, static_cast<pj_status_t>(-sent));
}

void onTransportState(pjsip_transport *, pjsip_transport_state state, const pjsip_transport_state_info *info) {
    auto *tsx = static_cast<pjsip_transaction *>(info->user_data);
    // A lost connection matters while an answer is still to come or to be sent. From Completed on
    // it is ignored, and the wait timer finishes the transaction.
    if (state != PJSIP_TP_STATE_DISCONNECTED) return;
    bool waiting = tsx->role == PJSIP_ROLE_UAC ? tsx->state < PJSIP_TSX_STATE_COMPLETED
                                               : tsx->state < PJSIP_TSX_STATE_COMPLETED;
    if (!waiting) return;
    // A disconnect may be reported with PJ_SUCCESS. Passing that on would tell the user of a
    // failure without an error code, so a general transport error replaces it.
    pj_status_t status = info->status != PJ_SUCCESS ? info->status : PJSIP_ETPNOTAVAIL;
    if (!failOver(tsx, status)) onTransportError(tsx, status);
}

// Swaps the transaction's transport together with its reference and its listener. The listener
// goes before the old reference is released. Binding the transport already in use changes nothing,
// so the transaction holds a single reference however often it is bound.
void bindTransport(pjsip_transaction *tsx, pjsip_transport *tp) {
    if (tsx->transport == tp) return;
    TsxExtra &extra = gExtra[tsx];
    if (tsx->transport) {
        if (extra.listener) pjsip_transport_remove_state_listener(tsx->transport, extra.listener);
        pjsip_transport_dec_ref(tsx->transport);
    }
    tsx->transport = tp;
    extra.listener = 0;
    if (tp) {
        pjsip_transport_add_ref(tp);
        if (pjsip_transport_is_reliable(tp)) pjsip_transport_add_state_listener(tp, &onTransportState, tsx, &extra.listener);
    }
}

// Sends on the transaction's transport; a failure ends the transaction.
pj_status_t sendOnTransport(pjsip_transaction *tsx, pjsip_tx_data *tdata) {
    pjsip_tx_data_set_transport(tdata, tsx->transport);
    tdata->tp_info.dst_addr = tsx->addr;
    tdata->tp_info.dst_addr_len = tsx->addr_len;
    tdata->mod_data_tsx = tsx;
    pj_status_t status = pjsip_endpt_send_on_transport(tsx->endpt, tdata, tsx, &onSendComplete);
    // Pending means that the result will arrive in onSendComplete, so for now it counts as sent.
    // Callers thus see an error just for sends that failed at once.
    if (status == PJ_EPENDING) status = PJ_SUCCESS;
    return status;
}

// False as well when no transport is bound, so no retransmission is scheduled in that case.
bool unreliable(const pjsip_transaction *tsx) { return tsx->transport && !pjsip_transport_is_reliable(tsx->transport); }

// Next interval of timer A (doubling without cap) or E and G (doubling up to T2);
// E stays at T2 once a provisional answer came.
int retransmitInterval(const pjsip_transaction *tsx) {
    const pjsip_cfg_tsx &cfg = pjsip_tsx_cfg();
    if (tsx->role == PJSIP_ROLE_UAC && tsx->method.id != PJSIP_INVITE_METHOD && tsx->state == PJSIP_TSX_STATE_PROCEEDING)
        return cfg.t2;
    long long ms = static_cast<long long>(cfg.t1) << std::min(tsx->retransmit_count, 20);
    if (tsx->role == PJSIP_ROLE_UAC && tsx->method.id == PJSIP_INVITE_METHOD) return static_cast<int>(std::min(ms, 1LL << 30));
    return static_cast<int>(std::min<long long>(ms, cfg.t2));
}

// Does nothing on reliable transports, which do their own retransmitting. Raise retransmit_count
// before calling this, as retransmitFired does, or the interval will not grow.
void scheduleRetransmit(pjsip_transaction *tsx) {
    if (!unreliable(tsx)) return;
    int ms = retransmitInterval(tsx);
    pjsip_endpt_cancel_timer(tsx->endpt, &tsx->retransmit_timer);
    pj_time_val delay{ms / 1000, ms % 1000};
    pjsip_endpt_schedule_timer(tsx->endpt, &tsx->retransmit_timer, &delay);
}

void retransmitFired(pj_timer_heap_t *, pj_timer_entry *entry) {
    auto *tsx = static_cast<pjsip_transaction *>(entry->user_data);
    // The timer may still fire after the state has moved on, so the state decides whether a resend
    // is due: Calling for a client INVITE, Trying or Proceeding for other client requests, and
    // Completed for a server INVITE whose failure response awaits its ACK.
    bool due = tsx->role == PJSIP_ROLE_UAC
                   ? (tsx->method.id == PJSIP_INVITE_METHOD ? tsx->state == PJSIP_TSX_STATE_CALLING
                                                            : tsx->state == PJSIP_TSX_STATE_TRYING ||
                                                                  tsx->state == PJSIP_TSX_STATE_PROCEEDING)
                   : tsx->method.id == PJSIP_INVITE_METHOD && tsx->state == PJSIP_TSX_STATE_COMPLETED;
    if (!due || !tsx->last_tx) return;
    ++tsx->retransmit_count;
    PJ_LOG(5, (tsx->obj_name.c_str(), "Retransmitting %s, count=%d", tsx->last_tx->info.c_str(), tsx->retransmit_count));
    // The extra reference holds the message for the length of the send.
    pjsip_tx_data_add_ref(tsx->last_tx);
    pj_status_t status = sendOnTransport(tsx, tsx->last_tx);
    pjsip_tx_data_dec_ref(tsx->last_tx);
    if (status != PJ_SUCCESS) {
        onTransportError(tsx, status);
        return;
    }
    scheduleRetransmit(tsx);
}

// Sends the first request to the resolved destination at `idx`, moving on to the next
// ones while a transport cannot be had or the send fails at once. The endpoint's
// cur_server_idx follows, so the next request starts where this one got through; running
// off the end of the list sets it back to 0.
pj_status_t uacSendFrom(pjsip_transaction *tsx, unsigned idx, pj_status_t status) {
    TsxExtra &extra = gExtra[tsx];
    pjsip_tx_data *tdata = tsx->last_tx;
    for (; idx < extra.servers.size(); ++idx) {
        extra.serverIdx = idx;
        // Stored before the attempt, so after a success it already names the destination in use.
        tsx->endpt->cur_server_idx.store(idx);
        const pjsip_server_address &s = extra.servers[idx];
        tdata->dest_info.name = s.name;
        tdata->dest_info.type = s.type;
        pjsip_transport *tp = nullptr;
        status = pjsip_tpmgr_acquire_transport2(pjsip_endpt_get_tpmgr(tsx->endpt), s.type, &s.addr, s.addr_len, nullptr,
                                                tdata, &tp, 1);
        if (status != PJ_SUCCESS) continue;
        tsx->addr = s.addr;
        tsx->addr_len = s.addr_len;
        bindTransport(tsx, tp);
        // bindTransport took its own reference, so the one from the acquire call is returned here.
        pjsip_transport_dec_ref(tp);
        // The top Via names our transport and carries the transaction's branch.
        pjsip_via_value *via = tdata->msg.find<pjsip_via_value>(pjsip_hdr_e::VIA);
        via->transport = tp->type_name;
        via->host = tp->local_name.host;
        via->port = tp->local_name.port;
        // An rport without a value asks the server to send its response to the port the request
        // came from (RFC 3581).
        if (!pjsip_param_find(via->params, "rport")) pjsip_param_set(via->params, "rport", "", false);
        // The Via differs for each transport, so a previously encoded form must be dropped or the
        // old address would go out.
        pjsip_tx_data_invalidate_msg(tdata);
        status = sendOnTransport(tsx, tdata);
        if (status == PJ_SUCCESS) return PJ_SUCCESS;
        PJ_LOG(4, (tsx->obj_name.c_str(), "Sending %s to %s failed: %s", tdata->info.c_str(),
                   pj_sockaddr_print(&s.addr, 3).c_str(), pj::errorText(status).c_str()));
    }
    tsx->endpt->cur_server_idx.store(0);
    // An empty list makes failOver decline, so a late failure callback cannot start another round.
    extra.servers.clear();
    return status;
}

// A transport failure before any answer: the next resolved destination, when there is one.
bool failOver(pjsip_transaction *tsx, pj_status_t status) {
    if (tsx->state >= PJSIP_TSX_STATE_TERMINATED || tsx->role != PJSIP_ROLE_UAC || !tsx->last_tx) return false;
    TsxExtra &extra = gExtra[tsx];
    if (extra.servers.empty()) return false;
    if (extra.serverIdx + 1 >= extra.servers.size()) {
        tsx->endpt->cur_server_idx.store(0);
        extra.servers.clear();
        return false;
    }
    PJ_LOG(4, (tsx->obj_name.c_str(), "Failed to send %s to %s (%s), trying the next address", tsx->method.name.c_str(),
               pj_sockaddr_print(&tsx->addr, 3).c_str(), pj::errorText(status).c_str()));
    pjsip_tx_data_add_ref(tsx->last_tx);
    pj_status_t st = uacSendFrom(tsx, extra.serverIdx + 1, status);
    pjsip_tx_data_dec_ref(tsx->last_tx);
    if (st != PJ_SUCCESS) onTransportError(tsx, st);
    return true;
}

pj_status_t uacFirstSend(pjsip_transaction *tsx, pjsip_tx_data *tdata) {
    TsxExtra &extra = gExtra[tsx];
    pj_status_t status = pjsip_endpt_resolve_target(tsx->endpt, tdata->msg, extra.servers);
    if (status != PJ_SUCCESS) return status;
    // Start at the destination that worked last; a shorter list starts at its first one.
    unsigned idx = tsx->endpt->cur_server_idx.load();
    if (idx >= extra.servers.size()) idx = 0;
    return uacSendFrom(tsx, idx, PJ_ENOTFOUND);
}

// Builds the ACK from the INVITE in last_tx and the failure response. An ACK that fails at once is
// merely logged: the peer repeats its response when no ACK arrives, and uacOnResponse then sends a
// new one.
void sendAckForFailure(pjsip_transaction *tsx, pjsip_rx_data *rdata) {
    pjsip_tx_data *ack = nullptr;
    if (pjsip_endpt_create_ack(tsx->endpt, tsx->last_tx, rdata, &ack) != PJ_SUCCESS) return;
    pj_status_t status = sendOnTransport(tsx, ack);
    if (status != PJ_SUCCESS) PJ_LOG(3, (tsx->obj_name.c_str(), "Unable to send ACK: %s", pj::errorText(status).c_str()));
    pjsip_tx_data_dec_ref(ack);
}

// False for a response the transaction leaves to the endpoint's modules.
bool uacOnResponse(pjsip_transaction *tsx, pjsip_rx_data *rdata) {
    int code = rdata->msg_info.msg->res.code;
    bool invite = tsx->method.id == PJSIP_INVITE_METHOD;
    if (tsx->state == PJSIP_TSX_STATE_COMPLETED) {
        // A 2xx after our INVITE's failure (another fork's answer, or one that crossed our
        // CANCEL) is no retransmission: its ACK, and the BYE of a call nobody wants, belong
        // to the user (RFC 6026).
        if (invite && code >= 200 && code < 300) return false;
        // A retransmitted final answer: the ACK got lost, send it again.
        if (invite && code >= 300) sendAckForFailure(tsx, rdata);
        return true;
    }
    // A response that arrives after the end but before the record is freed is swallowed.
    if (tsx->state >= PJSIP_TSX_STATE_TERMINATED) return true;
    gExtra[tsx].servers.clear();  // the destination answered: no failing over from here
    setStatus(tsx, code, rdata->msg_info.msg->res.reason);
    if (code < 200) {
        // Other requests keep retransmitting after a provisional answer, at the T2 interval that
        // retransmitInterval gives in Proceeding.
        if (invite) pjsip_endpt_cancel_timer(tsx->endpt, &tsx->retransmit_timer);  // timer A stops
        setState(tsx, PJSIP_TSX_STATE_PROCEEDING, PJSIP_EVENT_RX_MSG, rdata, nullptr);
        return true;
    }
    pjsip_endpt_cancel_timer(tsx->endpt, &tsx->timeout_timer);
    pjsip_endpt_cancel_timer(tsx->endpt, &tsx->retransmit_timer);
    if (invite && code < 300) {
        // The 2xx ends the client transaction; its ACK belongs to the user.
        terminate(tsx, PJSIP_EVENT_RX_MSG, rdata, nullptr);
        return true;
    }
    // Goes out before the user is told, so whatever the callback does, the peer's failure response
    // has been acknowledged.
    if (invite) sendAckForFailure(tsx, rdata);
    setState(tsx, PJSIP_TSX_STATE_COMPLETED, PJSIP_EVENT_RX_MSG, rdata, nullptr);
    // The callback may have terminated the transaction; arming the timer then would leave it
    // pointing at a record about to be deleted. The wait time, td for INVITE and t4 otherwise,
    // lets repeated responses still find their transaction.
    if (tsx->state == PJSIP_TSX_STATE_COMPLETED)
        scheduleTimer(tsx, &tsx->wait_timer, invite ? waitTime(tsx, pjsip_tsx_cfg().td) : waitTime(tsx, pjsip_tsx_cfg().t4));
    return true;
}

void uasOnRequest(pjsip_transaction *tsx, pjsip_rx_data *rdata) {
    const pjsip_method &m = rdata->msg_info.msg->req.method;
    if (m.id == PJSIP_ACK_METHOD) {
        // An ACK counts just in Completed, that is after a failure response to an INVITE. A
        // repeated one in Confirmed is absorbed without effect.
        if (tsx->method.id == PJSIP_INVITE_METHOD && tsx->state == PJSIP_TSX_STATE_COMPLETED) {
            pjsip_endpt_cancel_timer(tsx->endpt, &tsx->timeout_timer);
            pjsip_endpt_cancel_timer(tsx->endpt, &tsx->retransmit_timer);
            setState(tsx, PJSIP_TSX_STATE_CONFIRMED, PJSIP_EVENT_RX_MSG, rdata, nullptr);
            if (tsx->state == PJSIP_TSX_STATE_CONFIRMED)
                scheduleTimer(tsx, &tsx->wait_timer, waitTime(tsx, pjsip_tsx_cfg().t4));  // Timer I
        }
        return;
    }
    // A retransmitted request: answer again with the last response.
    if ((tsx->state == PJSIP_TSX_STATE_PROCEEDING || tsx->state == PJSIP_TSX_STATE_COMPLETED) && tsx->last_tx &&
        tsx->last_tx->msg.type == PJSIP_RESPONSE_MSG) {
        // In Trying there is no response to repeat yet, so a retransmitted request is dropped
        // without an answer.
        pjsip_tx_data_add_ref(tsx->last_tx);
        if (sendOnTransport(tsx, tsx->last_tx) != PJ_SUCCESS) onTransportError(tsx, PJSIP_ETPNOTAVAIL);
        pjsip_tx_data_dec_ref(tsx->last_tx);
    }
}

bool onRxRequest(pjsip_rx_data *rdata) {
    pjsip_transaction *tsx = pjsip_tsx_layer_find_tsx(rdata);
    if (!tsx) return false;
    uasOnRequest(tsx, rdata);
    return true;
}

// An unmatched response, or one that uacOnResponse declines, returns false and goes on to the
// other modules.
bool onRxResponse(pjsip_rx_data *rdata) {
    pjsip_transaction *tsx = pjsip_tsx_layer_find_tsx(rdata);
    return tsx && uacOnResponse(tsx, rdata);
}

}  // namespace

pjsip_cfg_tsx &pjsip_tsx_cfg() {
    static pjsip_cfg_tsx cfg;
    return cfg;
}

const char *pjsip_tsx_state_str(pjsip_tsx_state_e state) {
    static const char *const kNames[] = {"Null", "Calling", "Trying", "Proceeding",
                                         "Completed", "Confirmed", "Terminated", "Destroyed"};
    return state >= PJSIP_TSX_STATE_NULL && state <= PJSIP_TSX_STATE_DESTROYED ? kNames[state] : "??";
}

pjsip_module *pjsip_tsx_layer_instance() {
    // The empty name marks the record as not yet filled in, so later calls return it unchanged.
    if (gTsxLayer.name.empty()) {
        gTsxLayer.name = "mod-tsx-layer";
        gTsxLayer.priority = PJSIP_MOD_PRIORITY_TSX_LAYER;
        gTsxLayer.on_rx_request = &onRxRequest;
        gTsxLayer.on_rx_response = &onRxResponse;
    }
    return &gTsxLayer;
}

pj_status_t pjsip_tsx_layer_init_module(pjsip_endpoint *endpt) {
    return pjsip_endpt_register_module(endpt, pjsip_tsx_layer_instance());
}

// Transactions that have terminated but are not yet freed are not counted, since terminate takes
// them out of gTable.
unsigned pjsip_tsx_layer_get_tsx_count() { return static_cast<unsigned>(gTable.size()); }

// Returns a copied list, so the caller can terminate the entries while walking it even though that
// erases from gTable. The pointers are not owned and hold until the loop frees the transactions.
std::vector<pjsip_transaction *> pjsip_tsx_layer_pending() {
    std::vector<pjsip_transaction *> out;
    for (const auto &entry : gTable)
        if (entry.second->state < PJSIP_TSX_STATE_TERMINATED) out.push_back(entry.second);
    return out;
}

pjsip_transaction *pjsip_tsx_layer_find_tsx(pjsip_rx_data *rdata) {
    const pjsip_msg *msg = rdata->msg_info.msg;
    if (msg->type == PJSIP_RESPONSE_MSG) {
        std::string branch = branchOf(rdata->msg_info.via);
        if (branch.empty()) return nullptr;
        // The method comes from CSeq because a response has none in its start line. It tells the
        // answer to a CANCEL from the answer to the INVITE with the same branch.
        auto it = gTable.find(makeKey(rdata->endpt, PJSIP_ROLE_UAC, rdata->msg_info.cseq->method, branch));
        return it == gTable.end() ? nullptr : it->second;
    }
    bool legacy = false;
    auto it = gTable.find(serverKey(rdata, &legacy));
    if (it == gTable.end()) return nullptr;
    pjsip_transaction *tsx = it->second;
    if (legacy) {
        // The ACK carries the To tag of our answer, any other request the one it came with.
        std::string tag = tagOf(rdata->msg_info.to);
        if (msg->req.method.id == PJSIP_ACK_METHOD) {
            const pjsip_name_addr_value *answered =
                tsx->last_tx ? tsx->last_tx->msg.find<pjsip_name_addr_value>(pjsip_hdr_e::TO) : nullptr;
            if (answered && tagOf(answered) != tag) return nullptr;
        } else if (gExtra[tsx].toTag != tag) {
            return nullptr;
        }
    }
    return tsx;
}

// RFC 3261 sections 9.2 and 17.2.3: the CANCEL's branch and sent-by name the INVITE; without
// the magic cookie its Request-URI, From and To tags, Call-ID, CSeq number and top Via must
// equal the INVITE's.
pjsip_transaction *pjsip_tsx_layer_find_cancelled_tsx(pjsip_rx_data *cancel) {
    const pjsip_msg *msg = cancel->msg_info.msg;
    if (msg->type != PJSIP_REQUEST_MSG || msg->req.method.id != PJSIP_CANCEL_METHOD) return nullptr;
    const pjsip_method invite = pjsip_method_from_name("INVITE");
    bool legacy = false;
    // Passing the INVITE method replaces the CANCEL's own, which would lead to the CANCEL's server
    // transaction instead.
    auto it = gTable.find(serverKey(cancel, &legacy, &invite));
    if (it == gTable.end()) return nullptr;
    pjsip_transaction *tsx = it->second;
    if (legacy && gExtra[tsx].toTag != tagOf(cancel->msg_info.to)) return nullptr;
    return tsx;
}

pjsip_transaction *pjsip_rdata_get_tsx(pjsip_rx_data *rdata) { return pjsip_tsx_layer_find_tsx(rdata); }

// Registers a client transaction in state Null without sending; pjsip_tsx_send_msg starts it. The
// request needs a CSeq, while a missing Via is added and a branch without the magic cookie is
// replaced. The empty host and port of an added Via are filled in by uacSendFrom once the
// transport is known.
pj_status_t pjsip_tsx_create_uac(pjsip_module *tsx_user, pjsip_tx_data *tdata, pjsip_transaction **p_tsx) {
    if (!tdata || !p_tsx || tdata->msg.type != PJSIP_REQUEST_MSG) return PJ_EINVAL;
    const pjsip_method &method = tdata->msg.req.method;
    if (method.id == PJSIP_ACK_METHOD) return PJ_EINVALIDOP;  // ACK has no client transaction
    pjsip_via_value *via = tdata->msg.find<pjsip_via_value>(pjsip_hdr_e::VIA);
    if (!via) {
        tdata->msg.insert_first_hdr(pjsip_via_hdr_create("", "", 0, pjsip_generate_branch()));
        via = tdata->msg.find<pjsip_via_value>(pjsip_hdr_e::VIA);
    }
    std::string branch = branchOf(via);
    if (!branch.starts_with(kMagicCookie)) {
        branch = pjsip_generate_branch();
        pjsip_param_set(via->params, "branch", branch);
    }
    const auto *cseq = tdata->msg.find<pjsip_cseq_value>(pjsip_hdr_e::CSEQ);
    if (!cseq) return PJSIP_EMISSINGHDR;
    auto *tsx = new pjsip_transaction;
    char name[32];
    std::snprintf(name, sizeof(name), "tsx%p", static_cast<void *>(tsx));
    tsx->obj_name = name;
    tsx->endpt = tdata->endpt;
    tsx->tsx_user = tsx_user;
    tsx->role = PJSIP_ROLE_UAC;
    tsx->method = method;
    tsx->cseq = cseq->cseq;
    tsx->branch = branch;
    tsx->transaction_key = makeKey(tsx->endpt, PJSIP_ROLE_UAC, method, branch);
    if (gTable.count(tsx->transaction_key)) {
        delete tsx;
        return PJ_EEXISTS;
    }
    pj_timer_entry_init(&tsx->timeout_timer, 1, tsx, &timeoutFired);
    pj_timer_entry_init(&tsx->wait_timer, 2, tsx, &waitFired);
    pj_timer_entry_init(&tsx->retransmit_timer, 3, tsx, &retransmitFired);
    gTable.emplace(tsx->transaction_key, tsx);
    // Creates the entry now, so pjsip_tsx_layer_destroy_endpoint also finds a transaction that was
    // never sent.
    gExtra[tsx];
    // The Via or its branch may have been changed above, so an earlier encoding no longer fits.
    pjsip_tx_data_invalidate_msg(tdata);
    PJ_LOG(5, (tsx->obj_name.c_str(), "Transaction created for %s", pjsip_msg_info(tdata->msg).c_str()));
    *p_tsx = tsx;
    return PJ_SUCCESS;
}

// Registers a server transaction for a request and moves it to Trying. A retransmission has the
// key of the first request and gets PJ_EEXISTS. Responses go back to the packet's source address
// over the transport it came in on.
pj_status_t pjsip_tsx_create_uas(pjsip_module *tsx_user, pjsip_rx_data *rdata, pjsip_transaction **p_tsx) {
    if (!rdata || !p_tsx || rdata->msg_info.msg->type != PJSIP_REQUEST_MSG) return PJ_EINVAL;
    const pjsip_method &method = rdata->msg_info.msg->req.method;
    if (method.id == PJSIP_ACK_METHOD) return PJ_EINVALIDOP;
    bool legacy = false;
    std::string key = serverKey(rdata, &legacy);
    if (gTable.count(key)) return PJ_EEXISTS;
    auto *tsx = new pjsip_transaction;
    char name[32];
    std::snprintf(name, sizeof(name), "tsx%p", static_cast<void *>(tsx));
    tsx->obj_name = name;
    tsx->endpt = rdata->endpt;
    tsx->tsx_user = tsx_user;
    tsx->role = PJSIP_ROLE_UAS;
    tsx->method = method;
    tsx->cseq = rdata->msg_info.cseq->cseq;
    tsx->branch = branchOf(rdata->msg_info.via);
    tsx->transaction_key = key;
    tsx->addr = rdata->pkt_info.src_addr;
    tsx->addr_len = rdata->pkt_info.src_addr_len;
    pj_timer_entry_init(&tsx->timeout_timer, 1, tsx, &timeoutFired);
    pj_timer_entry_init(&tsx->wait_timer, 2, tsx, &waitFired);
    pj_timer_entry_init(&tsx->retransmit_timer, 3, tsx, &retransmitFired);
    pj_timer_entry_init(&tsx->trying_timer, 4, tsx, &tryingFired);
    gTable.emplace(key, tsx);
    TsxExtra &extra = gExtra[tsx];
    if (legacy) extra.toTag = tagOf(rdata->msg_info.to);
    bindTransport(tsx, rdata->tp_info.transport);
    // The 100 is built now, while rdata is at hand, and waits in gExtra. If it cannot be built,
    // the timer is not started and the transaction goes on without it.
    if (method.id == PJSIP_INVITE_METHOD &&
        pjsip_endpt_create_response(tsx->endpt, rdata, 100, {}, &extra.trying) == PJ_SUCCESS)
        scheduleTimer(tsx, &tsx->trying_timer, pjsip_tsx_cfg().trying);
    // The user's callback runs before the caller receives the pointer through p_tsx, so the
    // callback must use the one it is given.
    setState(tsx, PJSIP_TSX_STATE_TRYING, PJSIP_EVENT_RX_MSG, rdata, nullptr);
    *p_tsx = tsx;
    return PJ_SUCCESS;
}

// Takes over the caller's reference to tdata on each path past the null check: it is released at
// once if the transaction has ended, and otherwise kept as last_tx for retransmission. A caller
// that still needs the message must add a reference first.
pj_status_t pjsip_tsx_send_msg(pjsip_transaction *tsx, pjsip_tx_data *tdata) {
    if (!tsx || !tdata) return PJ_EINVAL;
    if (tsx->state >= PJSIP_TSX_STATE_TERMINATED) {
        pjsip_tx_data_dec_ref(tdata);
        return PJ_EINVALIDOP;
    }
    // The transaction keeps the data as its last message.
    if (tsx->last_tx) pjsip_tx_data_dec_ref(tsx->last_tx);
    tsx->last_tx = tdata;

    if (tsx->role == PJSIP_ROLE_UAC) {
        if (tsx->state != PJSIP_TSX_STATE_NULL || tdata->msg.type != PJSIP_REQUEST_MSG) return PJ_EINVALIDOP;
        pj_status_t status = uacFirstSend(tsx, tdata);
        if (status != PJ_SUCCESS) {
            onTransportError(tsx, status);
            return status;
        }
        // A completion callback that ran during the send may have ended the transaction; arming
        // timers then would be wrong.
        if (tsx->state >= PJSIP_TSX_STATE_TERMINATED) return tsx->transport_err;
        // Both timers are armed before the user hears of the new state, so a callback that
        // terminates the transaction also cancels them.
        scheduleTimer(tsx, &tsx->timeout_timer, timerB());
        scheduleRetransmit(tsx);
        setState(tsx, tsx->method.id == PJSIP_INVITE_METHOD ? PJSIP_TSX_STATE_CALLING : PJSIP_TSX_STATE_TRYING,
                 PJSIP_EVENT_TX_MSG, nullptr, tdata);
        return PJ_SUCCESS;
    }

    if (tdata->msg.type != PJSIP_RESPONSE_MSG) return PJ_EINVALIDOP;
    // A response of the user makes the automatic 100 pointless, and one sent later would follow
    // the real answer.
    dropTrying(tsx);
    int code = tdata->msg.res.code;
    setStatus(tsx, code, tdata->msg.res.reason);
    pj_status_t status = sendOnTransport(tsx, tdata);
    if (status != PJ_SUCCESS) {
        onTransportError(tsx, status);
        return status;
    }
    if (tsx->state >= PJSIP_TSX_STATE_TERMINATED) return tsx->transport_err;
    bool invite = tsx->method.id == PJSIP_INVITE_METHOD;
    if (code < 200) {
        setState(tsx, PJSIP_TSX_STATE_PROCEEDING, PJSIP_EVENT_TX_MSG, nullptr, tdata);
    } else if (invite && code < 300) {
        // A 2xx to an INVITE ends the transaction at once. Its ACK then finds no entry in gTable
        // and passes on to the user's modules.
        terminate(tsx, PJSIP_EVENT_TX_MSG, nullptr, tdata);
    } else {
        setState(tsx, PJSIP_TSX_STATE_COMPLETED, PJSIP_EVENT_TX_MSG, nullptr, tdata);
        if (tsx->state == PJSIP_TSX_STATE_COMPLETED) {
            if (invite) {
                // The failure response is repeated by timer G until the ACK arrives or timer H
                // gives up.
                scheduleTimer(tsx, &tsx->timeout_timer, timerB());  // Timer H
                scheduleRetransmit(tsx);                            // Timer G
            }
            else scheduleTimer(tsx, &tsx->wait_timer, waitTime(tsx, timerB()));  // Timer J
        }
    }
    return PJ_SUCCESS;
}

// Needs a final code, 200 or higher. A repeated call succeeds without changing the status or
// notifying again. The record stays readable until the loop runs destroyNow.
pj_status_t pjsip_tsx_terminate(pjsip_transaction *tsx, int code) {
    if (!tsx || code < 200) return PJ_EINVAL;
    if (tsx->state >= PJSIP_TSX_STATE_TERMINATED) return PJ_SUCCESS;
    setStatus(tsx, code, {});
    terminate(tsx, PJSIP_EVENT_USER, nullptr, nullptr);
    return PJ_SUCCESS;
}

// Collects the transactions first because destroyNow erases from gExtra, which would break the
// iteration. Users get no state callback here, as terminate and setState are bypassed.
void pjsip_tsx_layer_destroy_endpoint(pjsip_endpoint *endpt) {
    std::vector<pjsip_transaction *> owned;
    for (auto &[tsx, extra] : gExtra)
        if (tsx->endpt == endpt) owned.push_back(tsx);
    for (pjsip_transaction *tsx : owned) destroyNow(tsx);
}
