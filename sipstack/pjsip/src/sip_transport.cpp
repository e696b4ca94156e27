/*
 * Moves SIP messages between an endpoint and its network transports, and keeps the table that lets
 * a connection be reused. Going out, pjsip_tpmgr_acquire_transport2 finds a transport by type and
 * remote address or has a factory create one, and pjsip_transport_send prints the message and
 * hands it to send_msg. Coming in, pjsip_tpmgr_receive_packet cuts the bytes into messages, parses
 * them and calls on_rx_msg, or answers a bad request itself. Reference counts tie the two
 * together: at zero an idle timer is scheduled on the endpoint, and its firing destroys the
 * transport.
 */
#include <pjsip/sip_endpoint.h>
#include <pjsip/sip_parser.h>
#include <pjsip/sip_transport.h>

#include <pj/log.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

constexpr const char *kSender = "sip_transport.c";

// The key is the raw bytes of the type followed by the raw bytes of the address, so two addresses
// match when they are equal byte for byte over the same length. The clamp keeps the read inside
// pj_sockaddr: a negative length gives a key of the type alone. Registration and lookup must both
// build their keys here.
std::string makeKey(int type, const pj_sockaddr *addr, int addr_len) {
    std::string key(reinterpret_cast<const char *>(&type), sizeof(type));
    key.append(reinterpret_cast<const char *>(addr), static_cast<std::size_t>(std::clamp(addr_len, 0, int(sizeof(pj_sockaddr)))));
    return key;
}

void idleTimerFired(pj_timer_heap_t *, pj_timer_entry *entry) {
    auto *tp = static_cast<pjsip_transport *>(entry->user_data);
    // The count is read again at firing time, so a transport that has been taken into use since
    // the timer was set is left alone.
    if (tp->ref_cnt.load() == 0) {
        PJ_LOG(5, (tp->obj_name.c_str(), "Transport idle, destroying"));
        pjsip_transport_destroy(tp);
    }
}

}  // namespace

// ---- transmit data ----

pj_status_t pjsip_tx_data_create(pjsip_endpoint *endpt, pjsip_tx_data **tdata) {
    if (!endpt || !tdata) return PJ_EINVAL;
    auto *t = new pjsip_tx_data;
    t->endpt = endpt;
    char name[32];
    std::snprintf(name, sizeof(name), "tdta%p", static_cast<void *>(t));
    t->obj_name = name;
    *tdata = t;
    return PJ_SUCCESS;
}

void pjsip_tx_data_add_ref(pjsip_tx_data *tdata) { ++tdata->ref_cnt; }

// The last release also gives back the reference held on the transport, which may in turn start
// that transport's idle timer.
void pjsip_tx_data_dec_ref(pjsip_tx_data *tdata) {
    if (!tdata) return;
    if (--tdata->ref_cnt == 0) {
        pjsip_tx_data_set_transport(tdata, nullptr);
        delete tdata;
    }
}

// Prints the message once and keeps the result, so a resend uses the same bytes. Whoever changes
// the message after this must call pjsip_tx_data_invalidate_msg, or the old text in buf is what
// goes out.
pj_status_t pjsip_tx_data_encode(pjsip_tx_data *tdata) {
    if (!tdata->buf_valid) {
        tdata->buf.clear();
        pjsip_msg_print(tdata->msg, tdata->buf);
        tdata->buf_valid = true;
        tdata->info = pjsip_msg_info(tdata->msg);
    }
    return PJ_SUCCESS;
}

void pjsip_tx_data_invalidate_msg(pjsip_tx_data *tdata) { tdata->buf_valid = false; }

// The transmit data owns one reference on the transport it points to. Passing null just gives that
// reference back, and passing the current transport changes no count.
void pjsip_tx_data_set_transport(pjsip_tx_data *tdata, pjsip_transport *tp) {
    if (tdata->tp_info.transport == tp) return;
    // The new transport is held before the old one is released, so its idle timer is already
    // cancelled when the release runs.
    if (tp) pjsip_transport_add_ref(tp);
    if (tdata->tp_info.transport) pjsip_transport_dec_ref(tdata->tp_info.transport);
    tdata->tp_info.transport = tp;
}

// ---- transports ----

bool pjsip_transport_is_reliable(const pjsip_transport *tp) { return tp->flag & PJSIP_TRANSPORT_RELIABLE; }

pj_status_t pjsip_transport_add_ref(pjsip_transport *tp) {
    if (!tp) return PJ_EINVAL;
    // The old count is tested: going from 0 to 1 ends the idle period, so the pending timer must
    // go. Later references, say 1 to 2, leave the timer alone because none is set.
    if (tp->ref_cnt++ == 0 && tp->endpt) pjsip_endpt_cancel_timer(tp->endpt, &tp->idle_timer);
    return PJ_SUCCESS;
}

pj_status_t pjsip_transport_dec_ref(pjsip_transport *tp) {
    if (!tp) return PJ_EINVAL;
    // A release without a matching hold is refused here, so the count does not go below zero
    // through this call.
    if (tp->ref_cnt.load() <= 0) return PJ_EINVALIDOP;
    // Only the step to zero arms the timer. A transport already in pjsip_transport_destroy is
    // skipped, since a timer set now would fire on a deleted object.
    if (--tp->ref_cnt == 0 && !tp->is_destroying && tp->endpt) {
        // The entry is initialised again below, so it must not still be queued from an earlier
        // idle period.
        pjsip_endpt_cancel_timer(tp->endpt, &tp->idle_timer);
        // Destroying is deferred to the loop so that no caller up the stack
        // is left holding a deleted transport.
        pj_time_val delay{0, 0};
        // After a shutdown the delay stays at zero and the transport goes on the next timer poll;
        // otherwise it waits out an idle time that depends on which side opened it.
        if (!tp->is_shutdown) {
            int ms = tp->is_outgoing ? PJSIP_TRANSPORT_IDLE_TIME_OUTGOING_MS : PJSIP_TRANSPORT_IDLE_TIME_MS;
            // Splits milliseconds into seconds and a remainder: 1500 ms becomes 1 s and 500 ms.
            delay = pj_time_val{ms / 1000, ms % 1000};
        }
        pj_timer_entry_init(&tp->idle_timer, 0, tp, &idleTimerFired);
        pjsip_endpt_schedule_timer(tp->endpt, &tp->idle_timer, &delay);
    }
    return PJ_SUCCESS;
}

// Stops new sends but lets current holders finish. A second call returns success without calling
// do_shutdown again.
pj_status_t pjsip_transport_shutdown(pjsip_transport *tp) {
    if (!tp) return PJ_EINVAL;
    if (tp->is_shutdown) return PJ_SUCCESS;
    PJ_LOG(4, (tp->obj_name.c_str(), "Transport shutting down"));
    // Set before do_shutdown so that a release made during that call already sees the flag and
    // picks the zero delay.
    tp->is_shutdown = true;
    pj_status_t status = tp->do_shutdown();
    // Hold and release so that an unused transport goes at once.
    pjsip_transport_add_ref(tp);
    // With no users the count goes 0, 1, 0 and the timer is set again with no delay. With two
    // users it goes 2, 3, 2, nothing is scheduled, and the last user's release does it later.
    pjsip_transport_dec_ref(tp);
    return status;
}

pj_status_t pjsip_transport_send(pjsip_transport *tp, pjsip_tx_data *tdata, const pj_sockaddr *addr, int addr_len,
                                 void *token, pjsip_tp_send_callback cb) {
    if (!tp || !tdata) return PJ_EINVAL;
    if (tp->is_shutdown) return PJSIP_ETPNOTAVAIL;
    // A message still being sent is refused, because its buffer is in use by the earlier send.
    if (tdata->is_pending) return PJSIP_EPENDINGTX;
    // Must come before the log line and send_msg, as it fills both buf and info.
    pjsip_tx_data_encode(tdata);
    PJ_LOG(5, (kSender, "TX %d bytes %s to %s %s:\n%.*s\n--end msg--", static_cast<int>(tdata->buf.size()),
               tdata->info.c_str(), tp->type_name.c_str(), addr ? pj_sockaddr_print(addr, 3).c_str() : "",
               static_cast<int>(tdata->buf.size()), tdata->buf.data()));
    return tp->send_msg(tdata, addr, addr_len, token, cb);
}

// ---- transport manager ----

pj_status_t pjsip_tpmgr_create(pjsip_endpoint *endpt, pjsip_rx_callback rx_cb, pjsip_tpmgr **mgr) {
    if (!endpt || !mgr) return PJ_EINVAL;
    auto *m = new pjsip_tpmgr;
    m->endpt = endpt;
    m->on_rx_msg = rx_cb;
    *mgr = m;
    return PJ_SUCCESS;
}

// Tears down the transports whatever their reference counts, then the factories, then the manager,
// so that the factories can still reach the manager while they are destroyed. Pointers to its
// transports are dead afterwards.
pj_status_t pjsip_tpmgr_destroy(pjsip_tpmgr *mgr) {
    if (!mgr) return PJ_EINVAL;
    // The loop takes the first entry anew each time, because pjsip_transport_destroy removes the
    // transport from the table; an iterator kept across that call would be invalid.
    while (!mgr->table.empty()) {
        pjsip_transport *tp = mgr->table.begin()->second;
        // The flag is set directly instead of through pjsip_transport_shutdown, which would
        // schedule a destroy on the loop for an object that is deleted two lines down.
        tp->is_shutdown = true;
        tp->do_shutdown();
        pjsip_transport_destroy(tp);
    }
    // A copy is walked so that a factory which unregisters itself from destroy() does not change
    // the vector under the loop.
    std::vector<pjsip_tpfactory *> factories = mgr->factories;
    for (pjsip_tpfactory *f : factories) f->destroy();
    delete mgr;
    return PJ_SUCCESS;
}

// Allows one factory per transport type; a second of the same type is refused, and so is
// registering the same factory twice.
pj_status_t pjsip_tpmgr_register_tpfactory(pjsip_tpmgr *mgr, pjsip_tpfactory *factory) {
    if (!mgr || !factory) return PJ_EINVAL;
    for (pjsip_tpfactory *f : mgr->factories)
        if (f->type == factory->type) return PJSIP_ETYPEEXISTS;
    mgr->factories.push_back(factory);
    return PJ_SUCCESS;
}

pj_status_t pjsip_tpmgr_unregister_tpfactory(pjsip_tpmgr *mgr, pjsip_tpfactory *factory) {
    if (!mgr || !factory) return PJ_EINVAL;
    auto it = std::find(mgr->factories.begin(), mgr->factories.end(), factory);
    if (it == mgr->factories.end()) return PJ_ENOTFOUND;
    mgr->factories.erase(it);
    return PJ_SUCCESS;
}

// Key type, remote address and address length must be final before this call, since the table key
// is built from them once and does not follow later changes.
pj_status_t pjsip_transport_register(pjsip_tpmgr *mgr, pjsip_transport *tp) {
    if (!mgr || !tp) return PJ_EINVAL;
    tp->tpmgr = mgr;
    // Needed before the hold and release below: without an endpoint pjsip_transport_dec_ref sets
    // no timer.
    if (!tp->endpt) tp->endpt = mgr->endpt;
    mgr->table.emplace(makeKey(tp->key.type, &tp->key.rem_addr, tp->addr_len), tp);
    PJ_LOG(4, (tp->obj_name.c_str(), "Transport %s registered: type=%s, remote=%s", tp->info.c_str(),
               tp->type_name.c_str(), pj_sockaddr_print(&tp->key.rem_addr, 3).c_str()));
    // Not used yet: destroyed after the idle time unless someone takes it.
    if (tp->ref_cnt.load() == 0) {
        pjsip_transport_add_ref(tp);
        pjsip_transport_dec_ref(tp);
    }
    return PJ_SUCCESS;
}

// Deletes the transport at once without looking at the reference count, so the caller must know
// that nobody still uses it. The usual way here is the idle timer, which checks the count first.
pj_status_t pjsip_transport_destroy(pjsip_transport *tp) {
    if (!tp || tp->is_destroying) return PJ_EINVAL;
    // Set first, so that a nested call returns an error instead of deleting twice, and a release
    // made meanwhile sets no new timer.
    tp->is_destroying = true;
    if (tp->endpt) pjsip_endpt_cancel_timer(tp->endpt, &tp->idle_timer);
    if (pjsip_tpmgr *mgr = tp->tpmgr) {
        // Searches by pointer and not by key, because several transports can share a key and only
        // this one may be removed.
        for (auto it = mgr->table.begin(); it != mgr->table.end(); ++it) {
            if (it->second == tp) {
                mgr->table.erase(it);
                break;
            }
        }
        // Listeners hold a bare pointer to the transport, so they have to go before it is deleted.
        std::erase_if(mgr->state_listeners, [tp](const pjsip_tpmgr::StateListener &l) { return l.tp == tp; });
    }
    PJ_LOG(4, (tp->obj_name.c_str(), "Transport destroyed"));
    delete tp;
    return PJ_SUCCESS;
}

// Same as pjsip_tpmgr_acquire_transport2 with no transmit data and with MULTIPORT allowed.
pj_status_t pjsip_tpmgr_acquire_transport(pjsip_tpmgr *mgr, pjsip_transport_type_e type, const pj_sockaddr *remote,
                                          int addr_len, const pjsip_tpselector *sel, pjsip_transport **tp) {
    return pjsip_tpmgr_acquire_transport2(mgr, type, remote, addr_len, sel, nullptr, tp, 1);
}

namespace {
// The first transport registered under the key, preferring one still in use.
pjsip_transport *lookupTransport(pjsip_tpmgr *mgr, int type, const pj_sockaddr *remote, int addr_len) {
    pjsip_transport *first = nullptr;
    auto range = mgr->table.equal_range(makeKey(type, remote, addr_len));
    for (auto it = range.first; it != range.second; ++it) {
        if (!it->second->is_shutdown && !it->second->is_destroying) return it->second;
        // A transport that is shutting down is returned as a last resort, so callers have to test
        // its flags before using it.
        if (!first) first = it->second;
    }
    return first;
}
}  // namespace

// On success the caller owns one reference on *tp and must release it; on failure *tp is null once
// the arguments have passed the first check. A transport selector returns that very transport, a
// listener selector goes straight to its factory without reusing a connection, and otherwise the
// table is tried before the factories.
pj_status_t pjsip_tpmgr_acquire_transport2(pjsip_tpmgr *mgr, pjsip_transport_type_e type, const pj_sockaddr *remote,
                                           int addr_len, const pjsip_tpselector *sel, pjsip_tx_data *tdata,
                                           pjsip_transport **tp, int allow_multiport) {
    if (!mgr || !remote || !tp) return PJ_EINVAL;
    *tp = nullptr;
    PJ_LOG(4, (kSender, "Acquiring transport type=%s, remote=%s:%d", pjsip_transport_get_type_name(type),
               pj_sockaddr_print(remote).c_str(), static_cast<int>(pj_sockaddr_get_port(remote))));

    if (sel && sel->type == pjsip_tpselector::TRANSPORT && sel->transport) {
        // The type is checked but the remote address is not: whoever selects a transport answers
        // for where it leads.
        if (sel->transport->key.type != type) return PJSIP_ETPNOTSUITABLE;
        pjsip_transport_add_ref(sel->transport);
        *tp = sel->transport;
        return PJ_SUCCESS;
    }
    pjsip_tpfactory *factory = nullptr;
    if (sel && sel->type == pjsip_tpselector::LISTENER && sel->listener) {
        if (sel->listener->type != type) return PJSIP_ETPNOTSUITABLE;
        factory = sel->listener;
    } else {
        pjsip_transport *found = lookupTransport(mgr, type, remote, addr_len);
        // TLS not connected: a transport through the proxy to the same address serves
        // instead, else one still connecting; else a new one (MULTIPORT below).
        if (type == PJSIP_TRANSPORT_TLS && (!found || found->state != PJSIP_TP_STATE_CONNECTED)) {
            if (pjsip_transport *via = lookupTransport(mgr, PJSIP_TRANSPORT_TLSVIA, remote, addr_len)) {
                found = via;
                // The type changes along with the transport. If the one found turns out to be
                // shutting down, the factory search below looks for a TLSVIA factory and no longer
                // considers MULTIPORT.
                type = PJSIP_TRANSPORT_TLSVIA;
            }
        }
        // A transport that is on its way out is passed over, and a new one is created beside it.
        if (found && !found->is_shutdown && !found->is_destroying) {
            pjsip_transport_add_ref(found);
            PJ_LOG(4, (kSender, "Transport %s acquired", found->obj_name.c_str()));
            *tp = found;
            return PJ_SUCCESS;
        }
        // New TLS connections go out as MULTIPORT when its listener runs.
        for (pjsip_tpfactory *f : mgr->factories)
            if (f->type == type && !factory) factory = f;
            else if (allow_multiport && type == PJSIP_TRANSPORT_TLS && f->type == PJSIP_TRANSPORT_MULTIPORT) {
                // Overrides a TLS factory found earlier in the list, and the break keeps a later
                // one from replacing it. With TLS first and MULTIPORT second, the loop picks TLS
                // and then switches to MULTIPORT.
                factory = f;
                break;
            }
        if (!factory) {
            PJ_LOG(4, (kSender, "No suitable factory was found either"));
            return PJSIP_EUNSUPTRANSPORT;
        }
        PJ_LOG(4, (kSender, "Creating new transport from factory"));
    }
    pjsip_transport *created = nullptr;
    pj_status_t status = factory->create_transport(mgr, mgr->endpt, remote, addr_len, tdata, &created);
    if (status != PJ_SUCCESS) return status;
    // The caller's reference. If the factory left the transport idle with a count of zero, this
    // also cancels its idle timer.
    pjsip_transport_add_ref(created);
    *tp = created;
    return PJ_SUCCESS;
}

// Compares addresses without reading through tp, so it can be asked about a pointer whose
// transport may already be gone.
bool pjsip_tpmgr_has_transport(const pjsip_tpmgr *mgr, const pjsip_transport *tp) {
    if (!mgr || !tp) return false;
    for (const auto &entry : mgr->table)
        if (entry.second == tp) return true;
    return false;
}

pj_status_t pjsip_tpmgr_cleanup_transports(pjsip_tpmgr *mgr) {
    if (!mgr) return PJ_EINVAL;
    for (auto it = mgr->table.begin(); it != mgr->table.end();) {
        pjsip_transport *tp = it->second;
        ++it;  // the current entry may leave the table
        // The count is read once, so the log line and the choice below agree. Transports in use
        // are shut down and go when their last user lets go; unused ones are destroyed now.
        const int refs = tp->ref_cnt.load();
        PJ_LOG(3, (kSender, "Cleaning up transports  %s %s (refcnt=%d%s)", tp->obj_name.c_str(), tp->info.c_str(), refs,
                   tp->idle_timer._key != 0 ? " [idle]" : ""));
        if (refs > 0) {
            pjsip_transport_shutdown(tp);
        } else if (refs == 0) {
            pjsip_transport_destroy(tp);  // what it releases goes on the loop, not here
        }
    }
    return PJ_SUCCESS;
}

void pjsip_tpmgr_dump_transports(const pjsip_tpmgr *mgr) {
    if (!mgr) return;
    PJ_LOG(3, (kSender, "Dumping listeners:"));
    for (const auto &entry : mgr->table) {
        const pjsip_transport *tp = entry.second;
        PJ_LOG(3, (kSender, "  %s %s (refcnt=%d%s)", tp->obj_name.c_str(), tp->info.c_str(), tp->ref_cnt.load(),
                   tp->idle_timer._key != 0 ? " [idle]" : ""));
    }
}

unsigned pjsip_tpmgr_get_transport_count(pjsip_tpmgr *mgr) { return mgr ? static_cast<unsigned>(mgr->table.size()) : 0; }

pj_status_t pjsip_tpmgr_set_state_cb(pjsip_tpmgr *mgr, pjsip_tp_state_callback cb) {
    if (!mgr) return PJ_EINVAL;
    mgr->tp_state_cb = cb;
    return PJ_SUCCESS;
}

pjsip_tp_state_callback pjsip_tpmgr_get_state_cb(const pjsip_tpmgr *mgr) { return mgr ? mgr->tp_state_cb : nullptr; }

// Listeners live in the manager, so the transport must be registered first. The same callback may
// be added twice; the two entries get different keys and are removed separately.
pj_status_t pjsip_transport_add_state_listener(pjsip_transport *tp, pjsip_tp_state_callback cb, void *user_data,
                                               pjsip_tp_state_listener_key *key) {
    if (!tp || !tp->tpmgr || !cb) return PJ_EINVAL;
    pjsip_tpmgr *mgr = tp->tpmgr;
    pjsip_tp_state_listener_key k = mgr->next_listener_key++;
    mgr->state_listeners.push_back({k, tp, cb, user_data});
    if (key) *key = k;
    return PJ_SUCCESS;
}

pj_status_t pjsip_transport_remove_state_listener(pjsip_transport *tp, pjsip_tp_state_listener_key key) {
    if (!tp || !tp->tpmgr) return PJ_EINVAL;
    auto &list = tp->tpmgr->state_listeners;
    auto before = list.size();
    // Key and transport must both match, so a key used with the wrong transport removes nothing
    // and gives PJ_ENOTFOUND.
    std::erase_if(list, [&](const pjsip_tpmgr::StateListener &l) { return l.key == key && l.tp == tp; });
    return list.size() == before ? PJ_ENOTFOUND : PJ_SUCCESS;
}

// Stores the new state first, so callbacks that read tp->state see it. The manager-wide callback
// runs before the listeners of this transport, and without a manager nobody is called.
void pjsip_transport_report_state(pjsip_transport *tp, pjsip_transport_state state, pj_status_t status) {
    tp->state = state;
    PJ_LOG(4, (kSender, "Transport %s state changed to %d", tp->obj_name.c_str(), static_cast<int>(state)));
    pjsip_tpmgr *mgr = tp->tpmgr;
    if (!mgr) return;
    // Held so that a callback releasing its own reference does not bring the count to zero while
    // later callbacks still have to run. For an unused transport the release at the end starts the
    // idle time afresh.
    pjsip_transport_add_ref(tp);
    pjsip_transport_state_info info;
    info.status = status;
    if (mgr->tp_state_cb) mgr->tp_state_cb(tp, state, &info);
    // Copy: a listener may remove itself.
    std::vector<pjsip_tpmgr::StateListener> listeners;
    for (const auto &l : mgr->state_listeners)
        if (l.tp == tp) listeners.push_back(l);
    for (const auto &l : listeners) {
        // The one info object is reused, with user_data set per listener; the manager-wide
        // callback above runs before it is filled in.
        info.user_data = l.user_data;
        l.cb(tp, state, &info);
    }
    pjsip_transport_dec_ref(tp);
}

namespace {

// RFC 3261 section 18.2.1 (and RFC 3581): tell the response path where the request really came from.
void stampReceived(pjsip_via_value *via, const pj_sockaddr *src) {
    std::string srcHost = pj_sockaddr_print(src);
    std::string viaHost = via->host;
    // An IPv6 host stands in brackets in a Via, and these are taken off before comparing it with
    // the printed source address.
    if (viaHost.size() >= 2 && viaHost.front() == '[') viaHost = viaHost.substr(1, viaHost.size() - 2);
    // A Via that gives a domain name differs from the numeric source and gets "received". With
    // rport present it is added even when the hosts agree.
    if (viaHost != srcHost || pjsip_param_find(via->params, "rport")) pjsip_param_set(via->params, "received", srcHost);
    // An empty rport is a request to fill it in: a packet from port 40000 turns "rport" into
    // "rport=40000". One that already has a value is kept.
    if (pjsip_param *rport = pjsip_param_find(via->params, "rport"); rport && !rport->has_value) {
        rport->value = std::to_string(pj_sockaddr_get_port(src));
        rport->has_value = true;
    }
}

// The value of the first header line called `name` (or its compact form) in a head, cut to
// printable text; empty when there is none.
std::string rawHeaderValue(std::string_view text, std::string_view name, std::string_view compact) {
    std::size_t headEnd = text.find("\r\n\r\n");
    std::string_view head = text.substr(0, headEnd);
    // pos stands on the newline that ends the previous line, so the request line is skipped and a
    // text without a newline yields nothing. After the last line find gives npos, which ends the
    // loop.
    for (std::size_t pos = head.find('\n'); pos != std::string_view::npos && pos + 1 < head.size();) {
        std::size_t next = head.find('\n', pos + 1);
        std::string_view line = head.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
        pos = next;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view n = line.substr(0, colon);
        while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
        auto same = [&](std::string_view want) {
            return n.size() == want.size() && std::equal(n.begin(), n.end(), want.begin(), [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                   });
        };
        if (!same(name) && !same(compact)) continue;
        std::string value;
        // At most 256 bytes are read, and control characters are dropped, among them the CR at the
        // line's end. A folded continuation line is not joined on.
        for (char c : line.substr(colon + 1, 256))
            if (c >= 0x20 && c < 0x7f) value += c;
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        return value;
    }
    return {};
}

// Answers a request that cannot be served as it came (RFC 3261 section 8.2): 505 for another
// SIP version, 513 for one too large, else 400 with the fault (which names the header) as the
// reason. Headers the response must echo and that did not parse are echoed as written.
void answerUnservable(pjsip_rx_data &rdata, int code, const std::string &error, std::string_view text) {
    std::string reason;
    if (code == 400) {
        // The fault text may quote received bytes, so it is limited to 120 characters and stripped
        // of control characters; a line break in it would split the status line.
        for (char c : error.substr(0, 120))
            if (c >= 0x20 && c < 0x7f) reason += c;
        if (!reason.empty()) reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
    }
    pjsip_tx_data *tdata = nullptr;
    if (pjsip_endpt_create_response(rdata.endpt, &rdata, code, reason, &tdata) != PJ_SUCCESS) return;
    static constexpr struct {
        pjsip_hdr_e type;
        const char *name, *compact;
    } kEchoed[] = {{pjsip_hdr_e::FROM, "From", "f"},
                   {pjsip_hdr_e::TO, "To", "t"},
                   {pjsip_hdr_e::CALL_ID, "Call-ID", "i"},
                   {pjsip_hdr_e::CSEQ, "CSeq", ""}};
    for (const auto &h : kEchoed) {
        // Headers that the response already carries are left as they are, so none of the four is
        // doubled.
        if (tdata->msg.find_hdr(h.type)) continue;
        std::string value = rawHeaderValue(text, h.name, h.compact);
        if (!value.empty()) tdata->msg.add_hdr(pjsip_hdr{pjsip_hdr_e::OTHER, h.name, pjsip_generic_string_value{value}});
    }
    auto *to = tdata->msg.find<pjsip_name_addr_value>(pjsip_hdr_e::TO);
    // Applies to a To that was parsed. One echoed above is of type OTHER, is not found here and
    // goes back as written.
    if (to && !pjsip_param_find(to->params, "tag")) pjsip_param_set(to->params, "tag", pjsip_generate_tag());
    if (!tdata->msg.find_hdr(pjsip_hdr_e::VIA)) {
        // The Via could not be read, so it names no place to answer: the answer echoes it as
        // written and goes back where the request came from, on the transport it came by.
        std::string via = rawHeaderValue(text, "Via", "v");
        if (!via.empty()) tdata->msg.insert_first_hdr(pjsip_hdr{pjsip_hdr_e::OTHER, "Via", pjsip_generic_string_value{via}});
        pjsip_tx_data_set_transport(tdata, rdata.tp_info.transport);
        tdata->tp_info.dst_addr = rdata.pkt_info.src_addr;
        tdata->tp_info.dst_addr_len = rdata.pkt_info.src_addr_len;
        pjsip_endpt_send_on_transport(rdata.endpt, tdata, nullptr, nullptr);
        pjsip_tx_data_dec_ref(tdata);
        return;
    }
    pjsip_endpt_send_response2(rdata.endpt, &rdata, tdata, nullptr, nullptr);
}

// Gathers what a handler needs about one message. The result points into text and msg instead of
// copying them, so both must outlive rdata; here they last for the one call, and a handler that
// wants them later has to copy.
void fillRdata(pjsip_rx_data &rdata, pjsip_tpmgr *mgr, pjsip_transport *tp, std::string_view text, pjsip_msg &msg,
               const pj_sockaddr *src) {
    rdata.endpt = mgr->endpt;
    rdata.tp_info.transport = tp;
    rdata.pkt_info.src_addr = *src;
    rdata.pkt_info.src_addr_len = pj_sockaddr_get_len(src);
    rdata.pkt_info.src_name = pj_sockaddr_print(src);
    rdata.pkt_info.src_port = static_cast<int>(pj_sockaddr_get_port(src));
    rdata.msg_info.msg_buf = text;
    rdata.msg_info.msg = &msg;
    rdata.msg_info.info = pjsip_msg_info(msg);
    rdata.msg_info.via = msg.find<pjsip_via_value>(pjsip_hdr_e::VIA);
    rdata.msg_info.from = msg.find<pjsip_name_addr_value>(pjsip_hdr_e::FROM);
    rdata.msg_info.to = msg.find<pjsip_name_addr_value>(pjsip_hdr_e::TO);
    rdata.msg_info.cseq = msg.find<pjsip_cseq_value>(pjsip_hdr_e::CSEQ);
    const auto *cid = msg.find<pjsip_generic_string_value>(pjsip_hdr_e::CALL_ID);
    rdata.msg_info.cid = cid ? std::string_view(cid->text) : std::string_view();
    // Done on requests before the handler runs, so that a response built from this Via carries the
    // stamped values.
    if (msg.type == PJSIP_REQUEST_MSG && rdata.msg_info.via) stampReceived(rdata.msg_info.via, src);
}

// A request that can be answered names its method; one whose Via cannot be read is answered
// where it came from (see answerUnservable).
bool answerable(const pjsip_msg &msg) {
    // Responses are not answered, and neither is ACK, for which SIP defines no response.
    return msg.type == PJSIP_REQUEST_MSG && msg.req.method.id != PJSIP_ACK_METHOD && !msg.req.method.name.empty();
}

void dispatch(pjsip_tpmgr *mgr, pjsip_transport *tp, std::string_view text, const pj_sockaddr *src) {
    pjsip_msg msg;
    std::string error;
    // The check for mandatory headers runs only after a clean parse, so error describes the first
    // step that failed. msg may be partly filled at that point, which is enough for answerable to
    // judge.
    pj_status_t status = pjsip_parse_msg(text, msg, &error);
    if (status == PJ_SUCCESS) status = pjsip_msg_check_mandatory(msg, &error);
    const bool answer = answerable(msg);
    if (status != PJ_SUCCESS) {
        PJ_LOG(2, (tp->obj_name.c_str(), "Error processing %d bytes packet from %s: %s (%s), %s",
                   static_cast<int>(text.size()), pj_sockaddr_print(src, 3).c_str(), error.c_str(),
                   pj::errorText(status).c_str(), answer ? "answered" : "dropped"));
        if (!answer) return;
    }
    pjsip_rx_data rdata;
    fillRdata(rdata, mgr, tp, text, msg, src);
    if (status != PJ_SUCCESS) return answerUnservable(rdata, status == PJSIP_EUNSUPPORTEDVERSION ? 505 : 400, error, text);
    PJ_LOG(5, (kSender, "RX %d bytes %s from %s %s:\n%.*s\n--end msg--", static_cast<int>(text.size()),
               rdata.msg_info.info.c_str(), tp->type_name.c_str(), pj_sockaddr_print(src, 3).c_str(),
               static_cast<int>(text.size()), text.data()));
    if (mgr->on_rx_msg) mgr->on_rx_msg(mgr->endpt, PJ_SUCCESS, &rdata);
}

// A stream message that does not fit the receive buffer: a request whose head was read far
// enough to be answered gets 513. The caller ends the connection, since where the next
// message would start is unknown.
void answerOverflow(pjsip_tpmgr *mgr, pjsip_transport *tp, std::string_view data, const pj_sockaddr *src) {
    std::size_t headEnd = data.find("\r\n\r\n");
    std::size_t lastLine = data.rfind("\r\n");
    if (lastLine == std::string_view::npos) return;
    // Without a blank line the head is cut at the last complete line: if the data ends in "To: x"
    // CRLF "Fro", the broken "Fro" is left out. This string must outlive rdata, which views it.
    std::string head(data.substr(0, headEnd != std::string_view::npos ? headEnd : lastLine));
    head += "\r\nContent-Length: 0\r\n\r\n";  // the head alone, so that it parses as far as it goes
    pjsip_msg msg;
    // The status is ignored on purpose: a head that breaks off may fail to parse, and answerable
    // decides from what was read.
    pjsip_parse_msg(head, msg);
    if (!answerable(msg)) return;
    pjsip_rx_data rdata;
    fillRdata(rdata, mgr, tp, head, msg, src);
    answerUnservable(rdata, 513, {}, head);
}

}  // namespace

// Returns how many bytes are done with; the caller keeps the rest and passes it again with more
// data behind it. With a whole message of 700 bytes and 300 bytes of the next on a stream, it
// returns 700. A status other than success means that message boundaries are lost. status may be
// null.
std::size_t pjsip_tpmgr_receive_packet(pjsip_tpmgr *mgr, pjsip_transport *tp, std::string_view data,
                                       const pj_sockaddr *src_addr, bool is_datagram, pj_status_t *status) {
    if (status) *status = PJ_SUCCESS;
    std::size_t consumed = 0;
    // Keeps the count above zero while handlers run, so one that releases the transport does not
    // start its idle timer in mid-packet.
    pjsip_transport_add_ref(tp);
    while (consumed < data.size()) {
        std::string_view rest = data.substr(consumed);
        // Keep-alives between messages.
        std::size_t blank = 0;
        while (blank < rest.size() && (rest[blank] == '\r' || rest[blank] == '\n')) ++blank;
        if (blank == rest.size()) {
            consumed += blank;
            break;
        }
        std::size_t size = 0;
        // rest still includes leading line breaks, so size is counted from the same place as
        // consumed.
        pj_status_t st = pjsip_find_msg(rest, is_datagram, &size);
        if (st == PJSIP_EPARTIALMSG) {
            // A datagram has no continuation to wait for, so a message cut short in it is given
            // up; status stays success because the next datagram starts fresh.
            if (is_datagram) {
                PJ_LOG(2, (tp->obj_name.c_str(), "Incomplete datagram of %d bytes dropped", static_cast<int>(rest.size())));
                consumed = data.size();
            } else if (rest.size() >= PJSIP_MAX_PKT_LEN || size > PJSIP_MAX_PKT_LEN) {
                PJ_LOG(2, (tp->obj_name.c_str(), "Receive buffer overflow: a message of %d bytes or more from %s",
                           static_cast<int>(std::max(rest.size(), size)), pj_sockaddr_print(src_addr, 3).c_str()));
                answerOverflow(mgr, tp, rest.substr(0, std::min(rest.size(), PJSIP_MAX_PKT_LEN)), src_addr);
                consumed = data.size();
                if (status) *status = PJSIP_ERXOVERFLOW;
            }
            break;
        }
        if (st != PJ_SUCCESS) {
            PJ_LOG(2, (tp->obj_name.c_str(), "Unframeable data from %s: %s", pj_sockaddr_print(src_addr, 3).c_str(),
                       pj::errorText(st).c_str()));
            // Nothing after this point can be split into messages, so the remainder is discarded
            // and the error is passed to the caller.
            consumed = data.size();
            if (status) *status = st;
            break;
        }
        dispatch(mgr, tp, rest.substr(0, size), src_addr);
        consumed += size;
    }
    pjsip_transport_dec_ref(tp);
    return consumed;
}
