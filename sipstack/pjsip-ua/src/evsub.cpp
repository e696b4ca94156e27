/*
 * Keeps the event subscriptions of SIP dialogs as one state machine per subscription, for both the
 * subscribing and the notifying role. Incoming SUBSCRIBE and NOTIFY requests are matched to an
 * entry of gSubs, answered in a new transaction, and turned into state changes that setState
 * reports to the user. Outgoing requests are built first and sent in a separate step, and their
 * responses come back through the transaction callback. A single timer per subscription serves
 * refresh, waiting for a NOTIFY, and expiry in turn. Ending is two-staged: the entry leaves gSubs
 * at once, but its memory is released in a later turn of the endpoint's loop.
 */
#include <pjsip-simple/evsub.h>

#include <pjsip/sip_parser.h>

#include <pj/log.h>

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>

// Owned by gSubs while it lives and by gEnded after destroy; the dialog is borrowed and must
// outlast it. Functions that run user callbacks or send messages test destroyed afterwards,
// because either can end the subscription underneath them.
struct pjsip_evsub {
    pjsip_endpoint *endpt = nullptr;
    pjsip_dialog *dlg = nullptr;
    pjsip_evsub_user user;
    pjsip_role_e role = PJSIP_ROLE_UAC;
    std::string event;
    std::string id;  // the Event header's id parameter, empty when none
    pjsip_evsub_state state = PJSIP_EVSUB_STATE_NULL;
    std::string state_str;
    std::string term_reason;
    unsigned expires = 0;          // seconds last asked (subscriber) or granted (notifier)
    std::int64_t expire_at = 0;    // notifier: when the subscription runs out (clock ms)
    std::vector<std::string> accept;
    // Kept apart from tsxs: pjsip_evsub_create_uas sets it without inserting the transaction
    // there, so destroy has to clear its back pointer separately.
    pjsip_transaction *pending_tsx = nullptr;  // notifier: the SUBSCRIBE not answered yet
    pj_timer_entry timer;
    // Tells which of the kTimer values the shared timer entry is running for; 0 means none.
    // onTsxState and handleNotify read it to see whether timer N is still pending.
    int timer_kind = 0;
    std::set<pjsip_transaction *> tsxs;  // transactions that still point here
    // Body of the latest NOTIFY that had one, so that pjsip_evsub_current_notify can repeat it
    // without asking the application.
    std::optional<pjsip_msg_body> last_body;
    unsigned notify_count = 0;  // NOTIFYs sent, to see whether a callback sent one
    bool terminate_on_send = false;  // a terminated NOTIFY is built and not yet sent
    // Needed beside state, because state is set to TERMINATED early, when a final NOTIFY is built
    // or an unsubscribe arrives. This flag is what keeps the report to the user to a single one.
    bool reported_terminated = false;
    bool destroyed = false;
    void *mod_data[PJSIP_MAX_MODULE] = {};
};

namespace {

constexpr const char *kSender = "evsub";
constexpr int kTimerRefresh = 1;  // subscriber: refresh due
constexpr int kTimerN = 2;        // subscriber: no NOTIFY after SUBSCRIBE (RFC 6665 timer N)
constexpr int kTimerExpire = 3;   // notifier: subscription ran out
// Seconds of head start for a refresh, used when the granted time is more than twice this margin;
// shorter grants are refreshed at about half their time.
constexpr int kRefreshMarginSec = 5;

struct Package {
    pjsip_module *mod = nullptr;
    std::string name;
    unsigned expires = 600;
    std::vector<std::string> accept;
};

// Its id indexes mod_data of transactions and is negative until the module is registered, hence
// the id checks before such accesses.
pjsip_module gMod;
std::vector<pjsip_evsub *> gSubs;
// Ended subscriptions waiting for the loop's next turn, by number (freed by unload if it comes first).
std::map<std::uint64_t, pjsip_evsub *> gEnded;
// Counts on across an unload and is not reset there, so a deletion posted earlier cannot match an
// entry added later.
std::uint64_t gNextEnded = 1;
std::vector<Package> gPkgs;

// Compares names without regard to letter case. The pointer goes into gPkgs and is invalidated
// when a later registration grows the vector, so use it at once and do not store it.
Package *findPkg(std::string_view name) {
    for (Package &p : gPkgs)
        if (p.name.size() == name.size() && strncasecmp(p.name.data(), name.data(), name.size()) == 0) return &p;
    return nullptr;
}

bool sameToken(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t nowMs(const pjsip_evsub *sub) { return pjsip_endpt_get_loop(sub->endpt).clock().nowMs(); }

void cancelTimer(pjsip_evsub *sub) {
    pjsip_endpt_cancel_timer(sub->endpt, &sub->timer);
    sub->timer_kind = 0;
}

void timerFired(pj_timer_heap_t *, pj_timer_entry *entry);

// Replaces whatever timer was running, since a subscription has one entry. The delay is split into
// seconds and milliseconds: 2500 ms becomes {2, 500}.
void startTimer(pjsip_evsub *sub, int kind, std::int64_t ms) {
    cancelTimer(sub);
    sub->timer_kind = kind;
    pj_timer_entry_init(&sub->timer, kind, sub, &timerFired);
    pj_time_val delay{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000)};
    pjsip_endpt_schedule_timer(sub->endpt, &sub->timer, &delay);
}

// Detaches the subscription without telling the user; setState calls it after the report. A second
// call does nothing.
void destroy(pjsip_evsub *sub) {
    if (sub->destroyed) return;
    sub->destroyed = true;
    cancelTimer(sub);
    std::erase(gSubs, sub);
    // Transactions can outlive the subscription, so their back pointers are cleared here;
    // otherwise onTsxState would later follow a pointer to freed memory.
    for (pjsip_transaction *tsx : sub->tsxs)
        if (gMod.id >= 0) tsx->mod_data[gMod.id] = nullptr;
    if (sub->pending_tsx && gMod.id >= 0 && sub->pending_tsx->mod_data[gMod.id] == sub)
        sub->pending_tsx->mod_data[gMod.id] = nullptr;
    PJ_LOG(5, (kSender, "Subscription %p (%s) destroyed", static_cast<void *>(sub), sub->event.c_str()));
    // The user may still hold it while its callback unwinds.
    std::uint64_t key = gNextEnded++;
    gEnded.emplace(key, sub);
    // The task captures the number and not the pointer: if onUnload has freed the entry first, the
    // lookup fails and nothing is deleted twice.
    pjsip_endpt_get_loop(sub->endpt).post([key] {
        auto it = gEnded.find(key);
        if (it == gEnded.end()) return;
        delete it->second;
        gEnded.erase(it);
    });
}

// Central place for state changes. Repeating a state other than TERMINATED updates the text but
// makes no callback. TERMINATED is reported once and then destroys the subscription, so callers
// must not expect it to be usable after that.
void setState(pjsip_evsub *sub, pjsip_evsub_state state, pjsip_event *event = nullptr,
              std::string_view state_str = {}) {
    if (sub->destroyed) return;
    pjsip_evsub_state prev = sub->state;
    sub->state = state;
    sub->state_str = state_str.empty() ? pjsip_evsub_state_name(state) : std::string(state_str);
    if (state == PJSIP_EVSUB_STATE_TERMINATED) {
        // Tests the flag and not the previous state: after pjsip_evsub_notify has set TERMINATED
        // directly, prev equals state although the user has not been told yet.
        if (sub->reported_terminated) return;
        sub->reported_terminated = true;
        cancelTimer(sub);
    } else if (prev == state) {
        return;
    }
    PJ_LOG(4, (kSender, "Subscription %p (%s) state %s -> %s", static_cast<void *>(sub), sub->event.c_str(),
               pjsip_evsub_state_name(prev), sub->state_str.c_str()));
    // Stand-by event so that the callback gets a non-null pointer when the change has no message
    // or transaction behind it.
    pjsip_event local;
    if (sub->user.on_evsub_state) sub->user.on_evsub_state(sub, event ? event : &local);
    // Comes after the callback, so the user can still read the reason, state and module data
    // inside it.
    if (state == PJSIP_EVSUB_STATE_TERMINATED) destroy(sub);
}

// The Event header of a message: package name and id.
bool eventOf(const pjsip_msg &msg, std::string &name, std::string &id) {
    const auto *ev = msg.find<pjsip_token_value>(pjsip_hdr_e::EVENT);
    if (!ev || ev->token.empty()) return false;
    name = ev->token;
    const pjsip_param *p = pjsip_param_find(ev->params, "id");
    id = p ? p->value : std::string();
    return true;
}

pjsip_hdr eventHdr(const pjsip_evsub *sub) {
    pjsip_token_value v;
    v.token = sub->event;
    if (!sub->id.empty()) pjsip_param_set(v.params, "id", sub->id);
    return pjsip_hdr{pjsip_hdr_e::EVENT, "Event", v};
}

// Seconds asked by a SUBSCRIBE (Expires header), or the package's default.
unsigned requestedExpires(const pjsip_evsub *sub, const pjsip_msg &msg) {
    // An explicit 0 is returned as it is and means unsubscribe, or a single fetch on an initial
    // request; the default applies when the header is absent.
    if (const auto *e = msg.find<pjsip_int_value>(pjsip_hdr_e::EXPIRES)) return e->ivalue;
    const Package *pkg = findPkg(sub->event);
    return pkg ? pkg->expires : 600;
}

// Answers within the dialog through the given transaction. The Expires header is added for 2xx
// codes when withExpires is set, and takes its value from sub->expires, which must therefore be
// settled before the call.
pj_status_t respond(pjsip_evsub *sub, pjsip_transaction *tsx, pjsip_rx_data *rdata, int code, std::string_view text,
                    const std::vector<pjsip_hdr> *hdrs, const pjsip_msg_body *body, bool withExpires) {
    pjsip_tx_data *res = nullptr;
    pj_status_t st = pjsip_dlg_create_response(*sub->dlg, rdata, code, text, &res);
    if (st != PJ_SUCCESS) return st;
    if (withExpires && code / 100 == 2) res->msg.add_hdr(pjsip_int_hdr_create(pjsip_hdr_e::EXPIRES, sub->expires));
    if (hdrs)
        for (const pjsip_hdr &h : *hdrs) res->msg.add_hdr(h);
    // The handlers pass a default-constructed body that the callback may leave alone; an empty
    // content type marks it as unused.
    if (body && !body->content_type.type.empty()) res->msg.body = *body;
    return pjsip_tsx_send_msg(tsx, res);
}

// Ends a notifier subscription with a last NOTIFY. When that request cannot be built, the state is
// changed directly so that the subscription does not linger.
void sendFinalNotify(pjsip_evsub *sub, const char *reason) {
    pjsip_tx_data *tdata = nullptr;
    if (pjsip_evsub_notify(sub, PJSIP_EVSUB_STATE_TERMINATED, nullptr, reason, &tdata) == PJ_SUCCESS)
        pjsip_evsub_send_request(sub, tdata);
    else
        setState(sub, PJSIP_EVSUB_STATE_TERMINATED);
}

// A NOTIFY that follows an accepted or refreshed subscription (RFC 6665 section 4.2.1.2).
void sendCurrentNotify(pjsip_evsub *sub) {
    pjsip_tx_data *tdata = nullptr;
    if (pjsip_evsub_current_notify(sub, &tdata) == PJ_SUCCESS) pjsip_evsub_send_request(sub, tdata);
}

void timerFired(pj_timer_heap_t *, pj_timer_entry *entry) {
    auto *sub = static_cast<pjsip_evsub *>(entry->user_data);
    int kind = sub->timer_kind;
    // Cleared before the dispatch, because the code below may start a new timer; clearing it
    // afterwards would erase the new kind.
    sub->timer_kind = 0;
    if (sub->destroyed) return;
    switch (kind) {
    case kTimerRefresh:
        if (sub->user.on_client_refresh) {
            sub->user.on_client_refresh(sub);
        } else {
            pjsip_tx_data *tdata = nullptr;
            // The -1 keeps the expiry last asked for, so the refresh requests the same duration
            // again.
            if (pjsip_evsub_initiate(sub, nullptr, -1, &tdata) == PJ_SUCCESS) pjsip_evsub_send_request(sub, tdata);
        }
        break;
    case kTimerN:
        PJ_LOG(3, (kSender, "No NOTIFY for the %s subscription: ended", sub->event.c_str()));
        sub->term_reason = "timeout";
        setState(sub, PJSIP_EVSUB_STATE_TERMINATED);
        break;
    case kTimerExpire: {
        // Comparing the counter before and after the callback shows whether the application sent a
        // NOTIFY itself, which avoids sending a second one.
        unsigned before = sub->notify_count;
        if (sub->user.on_server_timeout) sub->user.on_server_timeout(sub);
        // Whatever the application did, the subscriber learns that it is over.
        if (!sub->destroyed && sub->notify_count == before) sendFinalNotify(sub, "timeout");
        break;
    }
    default:
        break;
    }
}

// Order matters here: validate the header, let the application choose the response, send it, and
// then change state. A terminated state destroys the subscription, so the answer goes out first.
void handleNotify(pjsip_evsub *sub, pjsip_transaction *tsx, pjsip_rx_data *rdata) {
    const pjsip_msg &msg = *rdata->msg_info.msg;
    const auto *hdr = msg.find<pjsip_token_value>(pjsip_hdr_e::SUBSCRIPTION_STATE);
    pjsip_sub_state_info info;
    // An unusable header is refused before the application sees the request, and the subscription
    // keeps its state and timer.
    if (!hdr || pjsip_sub_state_parse(*hdr, info) != PJ_SUCCESS) {
        respond(sub, tsx, rdata, 400, hdr ? "Bad Subscription-State" : "Missing Subscription-State", nullptr, nullptr, false);
        return;
    }
    // The awaited NOTIFY has arrived, so the subscription must not be ended for the lack of one. A
    // running refresh timer is left in place.
    if (sub->timer_kind == kTimerN) cancelTimer(sub);
    // Stored before the callback so that the application can already query the reason from within
    // on_rx_notify.
    if (info.state == "terminated") sub->term_reason = info.reason;
    int code = 200;
    std::string text;
    std::vector<pjsip_hdr> hdrs;
    pjsip_msg_body body;
    if (sub->user.on_rx_notify) sub->user.on_rx_notify(sub, rdata, &code, &text, &hdrs, &body);
    // The callback may have ended the subscription. The request still gets its answer, which works
    // because the object stays allocated until the loop's next turn, but no state or timer may be
    // touched any more.
    if (sub->destroyed) {
        respond(sub, tsx, rdata, code, text, &hdrs, &body, false);
        return;
    }
    respond(sub, tsx, rdata, code, text, &hdrs, &body, false);
    if (code / 100 != 2) {
        if (code == 481) setState(sub, PJSIP_EVSUB_STATE_TERMINATED);
        return;
    }
    // Lets on_evsub_state reach the NOTIFY that caused the change. It lives on the stack, so the
    // pointer is valid during the callback.
    pjsip_event e;
    e.type = PJSIP_EVENT_TSX_STATE;
    e.tsx_state.type = PJSIP_EVENT_RX_MSG;
    e.tsx_state.rdata = rdata;
    if (info.state == "terminated") {
        setState(sub, PJSIP_EVSUB_STATE_TERMINATED, &e);
        return;
    }
    if (info.expires >= 0) {
        // Refreshes ahead of expiry: 3600 gives 3595 s, 11 gives 6 s, 10 gives (10 + 1) / 2 = 5 s,
        // and 0 gives an immediate refresh.
        std::int64_t sec = info.expires > 2 * kRefreshMarginSec ? info.expires - kRefreshMarginSec : (info.expires + 1) / 2;
        startTimer(sub, kTimerRefresh, sec * 1000);
    }
    if (info.state == "active") setState(sub, PJSIP_EVSUB_STATE_ACTIVE, &e);
    else if (info.state == "pending") setState(sub, PJSIP_EVSUB_STATE_PENDING, &e);
    else setState(sub, PJSIP_EVSUB_STATE_UNKNOWN, &e, info.state);
}

// Serves a SUBSCRIBE for an existing notifier subscription. The new expiry is applied before the
// callback, so a NOTIFY built inside on_rx_refresh already carries the new remaining time.
void handleRefresh(pjsip_evsub *sub, pjsip_transaction *tsx, pjsip_rx_data *rdata) {
    const pjsip_msg &msg = *rdata->msg_info.msg;
    sub->expires = requestedExpires(sub, msg);
    bool unsubscribe = sub->expires == 0;
    // Set directly and not through setState, which would destroy the subscription before its last
    // NOTIFY. A pjsip_evsub_current_notify call from the callback then builds a terminated one.
    if (unsubscribe) sub->state = PJSIP_EVSUB_STATE_TERMINATED;  // reported once the final NOTIFY left
    else startTimer(sub, kTimerExpire, static_cast<std::int64_t>(sub->expires) * 1000);
    sub->expire_at = nowMs(sub) + static_cast<std::int64_t>(sub->expires) * 1000;
    int code = 200;
    std::string text;
    std::vector<pjsip_hdr> hdrs;
    pjsip_msg_body body;
    // Taken before the callback, to detect a NOTIFY that the application sends from inside it.
    unsigned before = sub->notify_count;
    if (sub->user.on_rx_refresh) sub->user.on_rx_refresh(sub, rdata, &code, &text, &hdrs, &body);
    respond(sub, tsx, rdata, code, text, &hdrs, &body, true);
    if (sub->destroyed) return;
    if (code / 100 != 2) {
        setState(sub, PJSIP_EVSUB_STATE_TERMINATED);
        return;
    }
    // Every accepted refresh is followed by a NOTIFY; the stack sends it when the application did not.
    if (sub->notify_count == before) {
        if (unsubscribe) sendFinalNotify(sub, nullptr);
        else sendCurrentNotify(sub);
    }
}

// Returning false leaves the request to other modules; that includes a SUBSCRIBE that matches no
// subscription, from which the application can create one with pjsip_evsub_create_uas.
bool onRxRequest(pjsip_rx_data *rdata) {
    const pjsip_msg &msg = *rdata->msg_info.msg;
    const std::string &method = msg.req.method.name;
    bool isNotify = method == "NOTIFY";
    if (!isNotify && method != "SUBSCRIBE") return false;
    std::string name, id;
    if (!eventOf(msg, name, id)) return false;
    pjsip_evsub *sub = nullptr;
    for (pjsip_evsub *s : gSubs) {
        if (s->destroyed || s->endpt != rdata->endpt || !sameToken(s->event, name) || s->id != id) continue;
        // Roles are crossed: a NOTIFY goes to the subscriber side and a SUBSCRIBE to the notifier
        // side. Without this test, a dialog with subscriptions both ways for one event could pick
        // the wrong one.
        if ((isNotify ? PJSIP_ROLE_UAC : PJSIP_ROLE_UAS) != s->role) continue;
        if (!pjsip_dlg_matches(*s->dlg, rdata)) continue;
        sub = s;
        // The handlers run after the loop and not inside it, because they can erase the
        // subscription from gSubs and invalidate the iteration.
        break;
    }
    if (!sub) return false;
    std::uint32_t cseq = rdata->msg_info.cseq->cseq;
    // Sequence numbers must rise within the dialog: after 5, a request with 4 or 5 gets the 500
    // and 7 is accepted. A stored 0 means nothing was received yet, so the first number passes.
    if (sub->dlg->remote_cseq && cseq <= sub->dlg->remote_cseq) {
        pjsip_endpt_respond_stateless(rdata->endpt, rdata, 500, "Out of order CSeq");
        return true;
    }
    sub->dlg->remote_cseq = cseq;
    pjsip_transaction *tsx = nullptr;
    if (pjsip_tsx_create_uas(&gMod, rdata, &tsx) != PJ_SUCCESS) return true;
    tsx->mod_data[gMod.id] = sub;
    // Recorded so that destroy can clear the back pointer; onTsxState removes it when the
    // transaction terminates.
    sub->tsxs.insert(tsx);
    if (isNotify) handleNotify(sub, tsx, rdata);
    else handleRefresh(sub, tsx, rdata);
    return true;
}

// Follows transactions that point to a subscription. The user hears of each change first; after
// that, final responses to our own requests drive the state.
void onTsxState(pjsip_transaction *tsx, pjsip_event *e) {
    auto *sub = gMod.id >= 0 ? static_cast<pjsip_evsub *>(tsx->mod_data[gMod.id]) : nullptr;
    if (!sub || sub->destroyed) return;
    if (tsx->state == PJSIP_TSX_STATE_TERMINATED) sub->tsxs.erase(tsx);
    if (sub->user.on_tsx_state) sub->user.on_tsx_state(sub, tsx, e);
    if (sub->destroyed || tsx->role != PJSIP_ROLE_UAC) return;
    // Picks the moment of the final response once. TERMINATED counts when the transaction skipped
    // COMPLETED, has a final status and was not moved by a timer; otherwise the step from
    // COMPLETED to TERMINATED would handle the same response twice.
    bool final = tsx->state == PJSIP_TSX_STATE_COMPLETED ||
                 (tsx->state == PJSIP_TSX_STATE_TERMINATED && e->tsx_state.type != PJSIP_EVENT_TIMER &&
                  tsx->status_code >= 200 && e->tsx_state.prev_state < PJSIP_TSX_STATE_COMPLETED);
    if (!final) return;
    int code = tsx->status_code;
    if (tsx->method.name == "SUBSCRIBE") {
        if (code / 100 != 2) {
            PJ_LOG(3, (kSender, "SUBSCRIBE for %s failed with %d", sub->event.c_str(), code));
            setState(sub, PJSIP_EVSUB_STATE_TERMINATED, e);
            return;
        }
        const pjsip_msg *res = e->tsx_state.rdata ? e->tsx_state.rdata->msg_info.msg : nullptr;
        const auto *exp = res ? res->find<pjsip_int_value>(pjsip_hdr_e::EXPIRES) : nullptr;
        // The notifier may grant a different time than was asked; without an Expires header in the
        // response, the requested value stands.
        unsigned granted = exp ? exp->ivalue : sub->expires;
        // Without this return, a grant of 0 would compute a delay of 0 s and subscribe again at
        // once.
        if (sub->expires == 0 || granted == 0) return;  // the final NOTIFY is awaited (timer N runs)
        // Timer N shares the timer entry, so starting a refresh here would cancel the wait for the
        // NOTIFY. While it runs, the refresh is left to handleNotify, which uses the NOTIFY's
        // expires.
        if (sub->timer_kind != kTimerN) {
            std::int64_t sec = granted > 2 * kRefreshMarginSec ? granted - kRefreshMarginSec : (granted + 1) / 2;
            startTimer(sub, kTimerRefresh, sec * 1000);
        }
        // A NOTIFY can overtake the 2xx response. The state is then already pending or active and
        // must not fall back to ACCEPTED.
        if (sub->state == PJSIP_EVSUB_STATE_SENT || sub->state == PJSIP_EVSUB_STATE_NULL)
            setState(sub, PJSIP_EVSUB_STATE_ACCEPTED, e);
    } else if (tsx->method.name == "NOTIFY" && (code == 481 || code == 408 || code == 503)) {
        // The subscriber is gone (or unreachable): RFC 6665 section 4.2.2.
        setState(sub, PJSIP_EVSUB_STATE_TERMINATED, e);
    }
}

// Frees live and ended subscriptions without reporting them to their users. Deletions still queued
// in the loop find gEnded empty and do nothing.
pj_status_t onUnload() {
    for (pjsip_evsub *sub : gSubs) {
        cancelTimer(sub);
        delete sub;
    }
    gSubs.clear();
    for (auto &[key, sub] : gEnded) delete sub;
    gEnded.clear();
    gPkgs.clear();
    return PJ_SUCCESS;
}

pjsip_evsub *newSub(pjsip_dialog *dlg, const pjsip_evsub_user *user_cb, pjsip_role_e role, std::string_view event) {
    auto *sub = new pjsip_evsub;
    sub->endpt = dlg->endpt;
    sub->dlg = dlg;
    // The callback table is copied, so the caller's structure need not outlive this call; a null
    // one leaves the callbacks unset.
    if (user_cb) sub->user = *user_cb;
    sub->role = role;
    sub->event = event;
    const Package *pkg = findPkg(event);
    sub->expires = pkg ? pkg->expires : 600;
    if (pkg) sub->accept = pkg->accept;
    gSubs.push_back(sub);
    return sub;
}

}  // namespace

// Fills in the module on first use, with the name as the mark that this was done, so later calls
// return the same instance untouched.
pjsip_module *pjsip_evsub_instance() {
    if (gMod.name.empty()) {
        gMod.name = "mod-evsub";
        gMod.priority = PJSIP_MOD_PRIORITY_DIALOG_USAGE;
        gMod.on_rx_request = &onRxRequest;
        gMod.on_tsx_state = &onTsxState;
        gMod.unload = &onUnload;
    }
    return &gMod;
}

pj_status_t pjsip_evsub_init_module(pjsip_endpoint *endpt) {
    if (!endpt) return PJ_EINVAL;
    return pjsip_endpt_register_module(endpt, pjsip_evsub_instance());
}

pj_status_t pjsip_evsub_register_pkg(pjsip_module *pkg_mod, std::string_view event_name, unsigned expires,
                                     const std::vector<std::string> &accept) {
    if (!pkg_mod || event_name.empty()) return PJ_EINVAL;
    if (findPkg(event_name)) return PJSIP_SIMPLE_EPKGEXISTS;
    gPkgs.push_back(Package{pkg_mod, std::string(event_name), expires, accept});
    PJ_LOG(5, (kSender, "Event package %.*s registered by %s", static_cast<int>(event_name.size()), event_name.data(),
               pkg_mod->name.c_str()));
    return PJ_SUCCESS;
}

// Sends nothing: the caller goes on with pjsip_evsub_initiate and pjsip_evsub_send_request. The
// subscription starts in the NULL state, by which the sender recognises the initial SUBSCRIBE.
pj_status_t pjsip_evsub_create_uac(pjsip_dialog *dlg, const pjsip_evsub_user *user_cb, std::string_view event, unsigned,
                                   pjsip_evsub **p_evsub) {
    if (!dlg || !dlg->endpt || !p_evsub || event.empty()) return PJ_EINVAL;
    if (gMod.id < 0) return PJSIP_ENOTINITIALIZED;
    if (!findPkg(event)) return PJSIP_SIMPLE_ENOPKG;
    *p_evsub = newSub(dlg, user_cb, PJSIP_ROLE_UAC, event);
    return PJ_SUCCESS;
}

pj_status_t pjsip_evsub_create_uas(pjsip_dialog *dlg, const pjsip_evsub_user *user_cb, pjsip_rx_data *rdata, unsigned,
                                   pjsip_evsub **p_evsub) {
    if (!dlg || !dlg->endpt || !rdata || !p_evsub) return PJ_EINVAL;
    if (gMod.id < 0) return PJSIP_ENOTINITIALIZED;
    const pjsip_msg &msg = *rdata->msg_info.msg;
    if (msg.type != PJSIP_REQUEST_MSG || msg.req.method.name != "SUBSCRIBE") return PJSIP_SIMPLE_ENOTSUBSCRIBE;
    std::string name, id;
    if (!eventOf(msg, name, id)) return PJSIP_SIMPLE_ENOPKG;
    if (!findPkg(name)) return PJSIP_SIMPLE_ENOPKG;
    // Reuses the transaction if the request already has one and creates one otherwise; all checks
    // on the request come before this, so a refused one leaves no subscription behind.
    pjsip_transaction *tsx = pjsip_rdata_get_tsx(rdata);
    if (!tsx) {
        pj_status_t st = pjsip_tsx_create_uas(&gMod, rdata, &tsx);
        if (st != PJ_SUCCESS) return st;
    }
    pjsip_evsub *sub = newSub(dlg, user_cb, PJSIP_ROLE_UAS, name);
    sub->id = id;
    sub->expires = requestedExpires(sub, msg);
    sub->expire_at = nowMs(sub) + static_cast<std::int64_t>(sub->expires) * 1000;
    sub->pending_tsx = tsx;
    tsx->mod_data[gMod.id] = sub;
    *p_evsub = sub;
    return PJ_SUCCESS;
}

pj_status_t pjsip_evsub_initiate(pjsip_evsub *sub, const pjsip_method *method, int expires, pjsip_tx_data **p_tdata) {
    if (!sub || !p_tdata || sub->destroyed) return PJ_EINVAL;
    if (sub->role != PJSIP_ROLE_UAC) return PJ_EINVALIDOP;
    // Stored before the request is built, because the Expires header and the unsubscribe test in
    // pjsip_evsub_send_request both read it.
    if (expires >= 0) sub->expires = static_cast<unsigned>(expires);
    pjsip_tx_data *tdata = nullptr;
    pj_status_t st = pjsip_dlg_create_request(*sub->dlg, method ? *method : pjsip_method_from_name("SUBSCRIBE"), -1, &tdata);
    if (st != PJ_SUCCESS) return st;
    tdata->msg.add_hdr(eventHdr(sub));
    tdata->msg.add_hdr(pjsip_int_hdr_create(pjsip_hdr_e::EXPIRES, sub->expires));
    if (!sub->accept.empty()) {
        pjsip_generic_array_value accept;
        accept.values = sub->accept;
        tdata->msg.add_hdr(pjsip_hdr{pjsip_hdr_e::ACCEPT, "Accept", accept});
    }
    *p_tdata = tdata;
    return PJ_SUCCESS;
}

pj_status_t pjsip_evsub_accept(pjsip_evsub *sub, pjsip_rx_data *rdata, int st_code, const std::vector<pjsip_hdr> *hdr_list) {
    if (!sub || !rdata || sub->destroyed || st_code < 200 || st_code > 699) return PJ_EINVAL;
    if (!sub->pending_tsx) return PJ_EINVALIDOP;
    pjsip_transaction *tsx = sub->pending_tsx;
    sub->pending_tsx = nullptr;
    // Unlinked before answering, so state changes of this transaction no longer reach onTsxState's
    // handling or the user's on_tsx_state.
    if (tsx->mod_data[gMod.id] == sub) tsx->mod_data[gMod.id] = nullptr;
    pj_status_t st = respond(sub, tsx, rdata, st_code, {}, hdr_list, nullptr, true);
    if (st_code / 100 != 2) {
        setState(sub, PJSIP_EVSUB_STATE_TERMINATED);
        return st;
    }
    // Here expires is 0, so no expiry timer is started and ACCEPTED is not reported.
    if (sub->expires == 0) {
        // Only a fetch: one NOTIFY, terminated.
        sendFinalNotify(sub, "timeout");
        return st;
    }
    startTimer(sub, kTimerExpire, static_cast<std::int64_t>(sub->expires) * 1000);
    setState(sub, PJSIP_EVSUB_STATE_ACCEPTED);
    return st;
}

// Builds the request without sending it. Active and pending take effect and are reported right
// here, while termination is reported after pjsip_evsub_send_request has sent the message.
pj_status_t pjsip_evsub_notify(pjsip_evsub *sub, pjsip_evsub_state state, const char *state_str, const char *reason,
                               pjsip_tx_data **p_tdata) {
    if (!sub || !p_tdata || sub->destroyed) return PJ_EINVAL;
    if (sub->role != PJSIP_ROLE_UAS) return PJ_EINVALIDOP;
    if (state != PJSIP_EVSUB_STATE_ACTIVE && state != PJSIP_EVSUB_STATE_PENDING && state != PJSIP_EVSUB_STATE_TERMINATED)
        return PJ_EINVAL;
    pjsip_tx_data *tdata = nullptr;
    pj_status_t st = pjsip_dlg_create_request(*sub->dlg, pjsip_method_from_name("NOTIFY"), -1, &tdata);
    if (st != PJ_SUCCESS) return st;
    tdata->msg.add_hdr(eventHdr(sub));
    pjsip_token_value ss;
    ss.token = state_str && *state_str ? state_str : pjsip_evsub_state_name(state);
    if (state == PJSIP_EVSUB_STATE_TERMINATED) {
        if (reason && *reason) pjsip_param_set(ss.params, "reason", reason);
    } else {
        // Rounds the remaining time up to whole seconds: 59001 ms left gives 60000 / 1000 = 60,
        // and 1 ms gives 1. A time already past is written as 0.
        std::int64_t left = std::max<std::int64_t>(0, (sub->expire_at - nowMs(sub) + 999) / 1000);
        pjsip_param_set(ss.params, "expires", std::to_string(left));
    }
    tdata->msg.add_hdr(pjsip_hdr{pjsip_hdr_e::SUBSCRIPTION_STATE, "Subscription-State", ss});
    if (state == PJSIP_EVSUB_STATE_TERMINATED) {
        sub->terminate_on_send = true;
        // Bypasses setState, which would destroy the subscription while its final NOTIFY still has
        // to be sent.
        sub->state = PJSIP_EVSUB_STATE_TERMINATED;
        if (reason && *reason) sub->term_reason = reason;
    } else {
        setState(sub, state, nullptr, state_str ? state_str : "");
    }
    *p_tdata = tdata;
    return PJ_SUCCESS;
}

pj_status_t pjsip_evsub_current_notify(pjsip_evsub *sub, pjsip_tx_data **p_tdata) {
    if (!sub || sub->destroyed) return PJ_EINVAL;
    pjsip_evsub_state state = sub->state;
    // States with no wire form of their own, such as ACCEPTED, are announced as active, so a first
    // call on an accepted subscription also moves it to ACTIVE.
    if (state != PJSIP_EVSUB_STATE_PENDING && state != PJSIP_EVSUB_STATE_TERMINATED) state = PJSIP_EVSUB_STATE_ACTIVE;
    pj_status_t st = pjsip_evsub_notify(sub, state, nullptr, state == PJSIP_EVSUB_STATE_TERMINATED ? sub->term_reason.c_str() : nullptr, p_tdata);
    if (st == PJ_SUCCESS && sub->last_body) (*p_tdata)->msg.body = sub->last_body;
    return st;
}

// Takes over the caller's reference also when it fails early: the invalid-argument and
// transaction-creation exits release it here.
pj_status_t pjsip_evsub_send_request(pjsip_evsub *sub, pjsip_tx_data *tdata) {
    if (!sub || !tdata || sub->destroyed) {
        if (tdata) pjsip_tx_data_dec_ref(tdata);
        return PJ_EINVAL;
    }
    const std::string method = tdata->msg.req.method.name;
    bool isNotify = method == "NOTIFY";
    bool final = isNotify && sub->terminate_on_send;
    if (isNotify) {
        ++sub->notify_count;
        sub->terminate_on_send = false;
        if (tdata->msg.body) sub->last_body = tdata->msg.body;
    }
    pjsip_transaction *tsx = nullptr;
    pj_status_t st = pjsip_tsx_create_uac(&gMod, tdata, &tsx);
    if (st != PJ_SUCCESS) {
        pjsip_tx_data_dec_ref(tdata);
        return st;
    }
    tsx->mod_data[gMod.id] = sub;
    sub->tsxs.insert(tsx);
    // Both flags are read before sending, because callbacks during the send may change the state
    // or the expiry.
    bool initial = method == "SUBSCRIBE" && sub->state == PJSIP_EVSUB_STATE_NULL;
    bool unsubscribe = method == "SUBSCRIBE" && sub->expires == 0;
    st = pjsip_tsx_send_msg(tsx, tdata);
    // A transaction callback may have ended the subscription during the send, so no timer or state
    // may be set after that.
    if (sub->destroyed) return st;
    if (st != PJ_SUCCESS) {
        setState(sub, PJSIP_EVSUB_STATE_TERMINATED);
        return st;
    }
    // With a T1 of 500 ms this waits 64 * 500 = 32000 ms. An unsubscribe waits too, since its end
    // comes with the final NOTIFY; if none arrives, the timer ends the subscription.
    if (initial || unsubscribe) startTimer(sub, kTimerN, 64LL * pjsip_tsx_cfg().t1);  // a NOTIFY must follow
    if (initial) setState(sub, PJSIP_EVSUB_STATE_SENT);
    if (final) setState(sub, PJSIP_EVSUB_STATE_TERMINATED);
    return PJ_SUCCESS;
}

// Sends no message to the peer. Without notify the subscription is detached silently and
// on_evsub_state is not called.
pj_status_t pjsip_evsub_terminate(pjsip_evsub *sub, bool notify) {
    if (!sub || sub->destroyed) return PJ_EINVAL;
    if (notify) setState(sub, PJSIP_EVSUB_STATE_TERMINATED);
    else destroy(sub);
    return PJ_SUCCESS;
}

pjsip_evsub_state pjsip_evsub_get_state(const pjsip_evsub *sub) { return sub ? sub->state : PJSIP_EVSUB_STATE_NULL; }
const char *pjsip_evsub_get_state_name(const pjsip_evsub *sub) { return sub ? sub->state_str.c_str() : "NULL"; }

const char *pjsip_evsub_state_name(pjsip_evsub_state state) {
    // Must stay in the order of the enum, which indexes it. The lower-case names are also written
    // as tokens into the Subscription-State header by pjsip_evsub_notify.
    static const char *const kNames[] = {"NULL", "SENT", "ACCEPTED", "pending", "active", "terminated", "UNKNOWN"};
    return state >= PJSIP_EVSUB_STATE_NULL && state <= PJSIP_EVSUB_STATE_UNKNOWN ? kNames[state] : "UNKNOWN";
}

pjsip_role_e pjsip_evsub_get_role(const pjsip_evsub *sub) { return sub->role; }
const std::string &pjsip_evsub_get_event(const pjsip_evsub *sub) { return sub->event; }
const std::string &pjsip_evsub_get_termination_reason(const pjsip_evsub *sub) { return sub->term_reason; }

void pjsip_evsub_set_mod_data(pjsip_evsub *sub, unsigned mod_id, void *data) {
    if (sub && mod_id < PJSIP_MAX_MODULE) sub->mod_data[mod_id] = data;
}
void *pjsip_evsub_get_mod_data(const pjsip_evsub *sub, unsigned mod_id) {
    return sub && mod_id < PJSIP_MAX_MODULE ? sub->mod_data[mod_id] : nullptr;
}

pjsip_evsub *pjsip_tsx_get_evsub(const pjsip_transaction *tsx) {
    return tsx && gMod.id >= 0 ? static_cast<pjsip_evsub *>(tsx->mod_data[gMod.id]) : nullptr;
}

void pjsip_evsub_dialog_ended(pjsip_dialog *dlg) {
    // Collected first, because terminating a subscription erases it from gSubs. One that a
    // callback ends meanwhile is still allocated, and setState skips it.
    std::vector<pjsip_evsub *> subs;
    for (pjsip_evsub *s : gSubs)
        if (s->dlg == dlg && !s->destroyed) subs.push_back(s);
    for (pjsip_evsub *s : subs) setState(s, PJSIP_EVSUB_STATE_TERMINATED);
}

// Ended subscriptions that still wait to be freed are not counted, since destroy takes them out of
// gSubs at once.
unsigned pjsip_evsub_count() { return static_cast<unsigned>(gSubs.size()); }

pj_status_t pjsip_sub_state_parse(const pjsip_token_value &value, pjsip_sub_state_info &info) {
    info = pjsip_sub_state_info{};
    if (value.token.empty()) return PJSIP_EINVALIDHDR;
    info.state = value.token;
    std::transform(info.state.begin(), info.state.end(), info.state.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A missing parameter is fine and leaves the default -1. An empty, signed or partly numeric
    // value fails, as does one too big for unsigned long long; smaller values beyond int are
    // capped, so 4294967295 becomes 2147483647.
    auto number = [](const pjsip_param *p, int &out) {
        if (!p) return true;
        const std::string &v = p->value;
        unsigned long long n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return false;
        out = static_cast<int>(std::min<unsigned long long>(n, 0x7fffffff));
        return true;
    };
    if (!number(pjsip_param_find(value.params, "expires"), info.expires)) return PJSIP_EINVALIDHDR;
    if (!number(pjsip_param_find(value.params, "retry-after"), info.retry_after)) return PJSIP_EINVALIDHDR;
    if (const pjsip_param *r = pjsip_param_find(value.params, "reason")) info.reason = r->value;
    return PJ_SUCCESS;
}
