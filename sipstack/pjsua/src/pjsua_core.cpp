/*
 * Keeps the user agent's single shared state and takes it through its life: create makes the
 * endpoint, init applies the configuration and hooks the modules in, start may run a polling
 * thread, and destroy undoes this and returns to the null state, from which a new cycle can begin.
 * Create, init and start each refuse to run unless the step before them has been done. Transports
 * and accounts sit in fixed tables whose index is the id given to the application. The code that
 * touches those tables holds the state's lock, which the endpoint's loop also uses to dispatch.
 */
#include "pjsua_core.h"

#include <pj/log.h>
#include <pjmedia/endpoint.h>
#include <pjnath/turn_sock.h>
#include <pjsip/sip_parser.h>
#include <pjsip/sip_transport_udp.h>
#include <pjsip-simple/evsub.h>

namespace pjsua_impl {
// Built on first use, so static objects in other source files can call it during start-up in
// whatever order they run. It lives until the process exits, and by then pjsua_destroy must have
// joined the worker: destroying a std::thread that is still joinable terminates the program.
State &state() {
    static State s;
    return s;
}
void registerCallModule();
void destroyCalls();
}  // namespace pjsua_impl

using namespace pjsua_impl;

namespace {
constexpr const char *kSender = "pjsua_core.c";
// Media indexes 0 audio, 1 video, 2 content: each reads its sockets on a worker of its own.
constexpr unsigned kMediaWorkers = 3;
// How long the calls' relays get at shut-down to answer their deallocation.
constexpr std::int64_t kRelayDeallocWaitMs = 1500;

// The calls' relays run on the endpoint's timers, which go with it: each must be gone first,
// or a socket and its session stay behind holding each other. They get a while to have their
// deallocation answered; the rest end without it.
void endRelays(pjsip_endpoint *endpt) {
    pj_timer_heap_t &timers = pjsip_endpt_get_loop(endpt).timers();
    const pj::Clock &clock = timers.clock();
    // The deadline is measured on the timers' own clock, not the system's, so that clock has to
    // advance for the wait to run out.
    const std::int64_t until = clock.nowMs() + kRelayDeallocWaitMs;
    // Each round polls for up to 20 ms and then counts the relays again. With nothing arriving,
    // 1500 ms comes to about 75 rounds.
    const pj_time_val step{0, 20};
    while (pj_turn_sock_count(&timers) > 0 && clock.nowMs() < until) pjsip_endpt_handle_events2(endpt, &step, nullptr);
    const unsigned left = pj_turn_sock_count(&timers);
    if (left == 0) return;
    PJ_LOG(4, (kSender, "%u relays not deallocated in time: ended", left));
    pj_turn_sock_end_all(&timers);
    // Their ends run on timers due at once: a few rounds finish them.
    const pj_time_val none{0, 0};
    // The limit of 100 rounds keeps shut-down from hanging on a relay that does not end.
    for (int i = 0; i < 100 && pj_turn_sock_count(&timers) > 0; ++i) pjsip_endpt_handle_events2(endpt, &none, nullptr);
}

void onTransportState(pjsip_transport *tp, pjsip_transport_state st, const pjsip_transport_state_info *info) {
    if (state().ua_cfg.cb.on_transport_state) state().ua_cfg.cb.on_transport_state(tp, st, info);
}
}  // namespace

void pjsua_config_default(pjsua_config *cfg) { *cfg = pjsua_config{}; }
void pjsua_logging_config_default(pjsua_logging_config *cfg) { *cfg = pjsua_logging_config{}; }
// Takes effect at once, also on a running stack: level and decor are applied here, and the message
// log reads its switch afresh for each message. A null callback leaves the log function installed
// earlier in place. A later pjsua_init that is given a logging configuration replaces this one.
pj_status_t pjsua_reconfigure_logging(const pjsua_logging_config *cfg) {
    if (!cfg) return PJ_EINVAL;
    State &s = state();
    s.log_cfg = *cfg;
    pj_log_set_level(static_cast<int>(cfg->level));
    pj_log_set_decor(cfg->decor);
    if (cfg->cb) pj_log_set_log_func(cfg->cb);
    return PJ_SUCCESS;
}

void pjsua_get_logging_config(pjsua_logging_config *cfg) {
    if (cfg) *cfg = state().log_cfg;
}

void pjsua_media_config_default(pjsua_media_config *cfg) { *cfg = pjsua_media_config{}; }
void pjsua_transport_config_default(pjsua_transport_config *cfg) { *cfg = pjsua_transport_config{}; }
void pjsua_acc_config_default(pjsua_acc_config *cfg) { *cfg = pjsua_acc_config{}; }
void pjsua_msg_data_init(pjsua_msg_data *msg_data) { *msg_data = pjsua_msg_data{}; }
void pjsua_call_setting_default(pjsua_call_setting *opt) { *opt = pjsua_call_setting{}; }

// Only the pointer is kept, so the clock must outlive the stack. It is read in pjsua_create and
// has to be set before that; null selects the system clock. pjsua_destroy does not reset it, so
// the next stack uses it too.
void pjsua_set_clock(const pj::Clock *clock) { state().clock = clock; }

namespace {

// Goes by the CSeq method, which a response repeats from its request, so answers to OPTIONS are
// recognised as well as the requests. A message without CSeq counts as not OPTIONS.
bool isOptions(const pjsip_msg &msg) {
    const auto *cseq = msg.find<pjsip_cseq_value>(pjsip_hdr_e::CSEQ);
    return cseq && cseq->method.id == PJSIP_OPTIONS_METHOD;
}

// Logs OPTIONS traffic as one line and other messages with their full text. Returning false on
// each path tells the endpoint that the message was not consumed, so the modules after this one
// still get it.
bool logRx(pjsip_rx_data *rdata) {
    if (!state().log_cfg.msg_logging || !rdata->msg_info.msg) return false;
    const pjsip_transport *tp = rdata->tp_info.transport;
    const std::string type = tp ? tp->type_name : "";
    const std::string &host = tp ? tp->local_name.host : type;
    const int localPort = tp ? tp->local_name.port : 0;
    // A view need not end in a null character, hence the explicit length with %.*s below.
    std::string_view text = rdata->msg_info.msg_buf;
    if (isOptions(*rdata->msg_info.msg))
        PJ_LOG(4, (kSender, "RX %d bytes %s from %s %s:%d: to %.*s:%d", int(text.size()), rdata->msg_info.info.c_str(),
                   type.c_str(), rdata->pkt_info.src_name.c_str(), rdata->pkt_info.src_port, int(host.size()),
                   host.data(), localPort));
    else
        PJ_LOG(4, (kSender, "RX %d bytes %s from %s %s:%d: to %.*s:%d\n%.*s\n--end msg--", int(text.size()),
                   rdata->msg_info.info.c_str(), type.c_str(), rdata->pkt_info.src_name.c_str(),
                   rdata->pkt_info.src_port, int(host.size()), host.data(), localPort, int(text.size()), text.data()));
    return false;
}

pj_status_t logTx(pjsip_tx_data *tdata) {
    if (!state().log_cfg.msg_logging) return PJ_SUCCESS;
    // The size and text logged below come from the packet's buffer, so the message must be printed
    // into it first.
    pjsip_tx_data_encode(tdata);
    const pjsip_transport *tp = tdata->tp_info.transport;
    const std::string type = tp ? tp->type_name : "";
    const std::string host = tp ? tp->local_name.host : "";
    const int localPort = tp ? tp->local_name.port : 0;
    const std::string &text = tdata->buf;
    const std::string dst = pj_sockaddr_print(&tdata->tp_info.dst_addr);
    const int dstPort = static_cast<int>(pj_sockaddr_get_port(&tdata->tp_info.dst_addr));
    const bool hasCseq = tdata->msg.find<pjsip_cseq_value>(pjsip_hdr_e::CSEQ) != nullptr;
    // Unlike logRx, a message without CSeq also gets the short form here.
    if (!hasCseq || isOptions(tdata->msg))
        PJ_LOG(4, (kSender, "TX %d bytes %s from %.*s:%d to %s %s:%d", int(text.size()), tdata->info.c_str(),
                   int(host.size()), host.data(), localPort, type.c_str(), dst.c_str(), dstPort));
    else
        PJ_LOG(4, (kSender, "TX %d bytes %s from %.*s:%d to %s %s:%d:\n%.*s\n--end msg--", int(text.size()),
                   tdata->info.c_str(), int(host.size()), host.data(), localPort, type.c_str(),
                   dst.c_str(), dstPort, int(text.size()), text.data()));
    return PJ_SUCCESS;
}

void registerLogModule() {
    pjsip_module &m = state().log_mod;
    // The record lives in the static state and is used again after a destroy and a new create, so
    // what the last registration left in it is cleared first.
    m = pjsip_module{};
    m.name = "mod-pjsua-log";
    m.priority = PJSIP_MOD_PRIORITY_TRANSPORT_LAYER - 1;  // sees every message first
    m.on_rx_request = &logRx;
    m.on_rx_response = &logRx;
    m.on_tx_request = &logTx;
    m.on_tx_response = &logTx;
    pjsip_endpt_register_module(state().endpt, &m);
}

}  // namespace

pj_status_t pjsua_create() {
    State &s = state();
    if (s.state != PJSUA_STATE_NULL) return PJ_EINVALIDOP;
    const pj::Clock &clock = s.clock ? *s.clock : pj::SystemClock::instance();
    // On failure the state stays null, so the call can be repeated.
    pj_status_t status = pjsip_endpt_create(clock, "pjsua", &s.endpt);
    if (status != PJ_SUCCESS) return status;
    pjmedia_sdp_register_strerror();
    s.state = PJSUA_STATE_CREATED;
    return PJ_SUCCESS;
}

// A null argument keeps what the state already holds. For the user agent and media that means the
// defaults after a destroy, but the logging configuration survives pjsua_destroy and carries over.
// The state moves to INIT only at the end, so after an early error pjsua_start still refuses.
pj_status_t pjsua_init(const pjsua_config *ua_cfg, const pjsua_logging_config *log_cfg, const pjsua_media_config *media_cfg) {
    State &s = state();
    if (s.state != PJSUA_STATE_CREATED) return PJ_EINVALIDOP;
    if (ua_cfg) s.ua_cfg = *ua_cfg;
    if (log_cfg) s.log_cfg = *log_cfg;
    if (media_cfg) s.media_cfg = *media_cfg;
    pj_log_set_level(static_cast<int>(s.log_cfg.level));
    pj_log_set_decor(s.log_cfg.decor);
    if (s.log_cfg.cb) pj_log_set_log_func(s.log_cfg.cb);
    s.endpt->user_agent = s.ua_cfg.user_agent;
    pjsip_tpmgr_set_state_cb(pjsip_endpt_get_tpmgr(s.endpt), &onTransportState);
    // The lock is recursive, so a callback run during dispatch can call the functions here that
    // take it again on the same thread.
    pjsip_endpt_get_loop(s.endpt).setDispatchLock(&s.lock);
    // An event module that is already registered is as good as one registered now.
    if (pj_status_t st = pjsip_evsub_init_module(s.endpt); st != PJ_SUCCESS && st != PJ_EEXISTS) return st;
    registerCallModule();
    registerLogModule();
    // Without name servers the system resolver answers, through a cache of its answers.
    if (s.ua_cfg.nameserver.empty()) {
        s.resolver_cache = pj_resolver_cache_create();
        // A missing cache is only logged and does not fail the initialisation.
        if (s.resolver_cache) pjsip_endpt_set_resolver_cache(s.endpt, s.resolver_cache);
        else PJ_LOG(4, (kSender, "Error creating resolver cache"));
    }
    if (s.media_cfg.enable_ice && !s.media_cfg.med_endpt) {
        // own_med_endpt records ownership: pjsua_destroy frees this endpoint, while one supplied
        // by the application is left to the application.
        if (pj_status_t st = pjmedia_endpt_create(nullptr, kMediaWorkers, &s.own_med_endpt)) return st;
        s.media_cfg.med_endpt = s.own_med_endpt;
    }
    pjmedia_aud_subsys_init();
    s.state = PJSUA_STATE_INIT;
    return PJ_SUCCESS;
}

pj_status_t pjsua_start() {
    State &s = state();
    Guard guard(s.lock);
    if (s.state != PJSUA_STATE_INIT) return PJ_EINVALIDOP;
    s.state = PJSUA_STATE_RUNNING;
    // The count acts as a switch: a value of 4 still starts one thread. With 0 the application has
    // to call pjsua_handle_events itself.
    if (s.ua_cfg.thread_cnt > 0) {
        // An earlier pjsua_destroy leaves this true, and a new worker would then stop before its
        // first poll.
        s.quit = false;
        s.worker = std::thread([] {
            PJ_LOG(4, (kSender, "Worker thread started"));
            while (!state().quit.load()) pjsua_handle_events(10);
        });
    }
    PJ_LOG(4, (kSender, "pjsua version started"));
    return PJ_SUCCESS;
}

// Needs a matching pjsua_unlock on the same thread. It must not be held when calling
// pjsua_destroy: the worker may be waiting for this lock to dispatch, and the join would then wait
// for ever.
void pjsua_lock() { state().lock.lock(); }

void pjsua_unlock() { state().lock.unlock(); }

// Must not be called on the worker thread, and so not from a callback it runs, because a thread
// cannot join itself. A call on a stack already destroyed does nothing and succeeds.
pj_status_t pjsua_destroy() {
    State &s = state();
    // The worker goes first, outside the lock it takes to dispatch.
    if (s.worker.joinable()) {
        s.quit = true;
        s.worker.join();
    }
    Guard guard(s.lock);
    if (s.state == PJSUA_STATE_NULL) return PJ_SUCCESS;
    // From here pjsua_handle_events refuses to poll, which is why endRelays drives the endpoint
    // directly.
    s.state = PJSUA_STATE_CLOSING;
    destroyCalls();
    vidPreviewsRelease();
    pjsua_close_snd_dev();
    audForget();
    pjmedia_aud_subsys_shutdown();
    // Comes after the calls are destroyed and before the endpoint, since it still needs the
    // endpoint's loop and timers.
    endRelays(s.endpt);
    pjsip_endpt_destroy(s.endpt);
    s.endpt = nullptr;
    if (s.own_med_endpt) pjmedia_endpt_destroy(s.own_med_endpt);
    s.own_med_endpt = nullptr;
    // The endpoint was handed this cache in pjsua_init, so the cache goes after it.
    pj_resolver_cache_destroy(s.resolver_cache);
    s.resolver_cache = nullptr;
    s.ipv6_in_use = 0;
    s.transports.fill(nullptr);
    for (Account &a : s.accounts) a = Account{};
    // Reset only once the endpoint is gone: onTransportState reads its callback from here and may
    // still be called while transports close.
    s.ua_cfg = pjsua_config{};
    s.media_cfg = pjsua_media_config{};
    s.state = PJSUA_STATE_NULL;
    return PJ_SUCCESS;
}

pjsua_state pjsua_get_state() { return state().state; }
pjsip_endpoint *pjsua_get_pjsip_endpt() { return state().endpt; }
void *pjsua_get_config_value() { return state().ua_cfg.app_data; }

// Returns the number of events handled, or a negated status on failure, so callers test the sign.
int pjsua_handle_events(unsigned msec_timeout) {
    // The loop takes the lock itself, only while it dispatches.
    if (!state().endpt || state().state == PJSUA_STATE_CLOSING) return -PJ_EINVALIDOP;
    // Splits the timeout into seconds and milliseconds: 2500 becomes 2 s and 500 ms.
    pj_time_val t{static_cast<long>(msec_timeout / 1000), static_cast<long>(msec_timeout % 1000)};
    unsigned count = 0;
    pj_status_t status = pjsip_endpt_handle_events2(state().endpt, &t, &count);
    return status == PJ_SUCCESS ? static_cast<int>(count) : -status;
}

// Needs only a created endpoint, not a started stack. The new id is the lowest free slot, and a
// null configuration means the defaults.
pj_status_t pjsua_transport_create(pjsip_transport_type_e type, const pjsua_transport_config *cfg, pjsua_transport_id *p_id) {
    State &s = state();
    Guard guard(s.lock);
    if (!s.endpt) return PJ_EINVALIDOP;
    pjsua_transport_config defaults;
    const pjsua_transport_config &c = cfg ? *cfg : defaults;
    int slot = -1;
    // The slot is found before anything is opened, so a full table cannot leave a listener running
    // without an id.
    for (int i = 0; i < PJSUA_MAX_TRANSPORTS; ++i)
        if (!s.transports[static_cast<std::size_t>(i)]) {
            slot = i;
            break;
        }
    if (slot < 0) {
        PJ_LOG(1, (kSender, "Error creating transport: %s [status=%d]", pj::errorText(PJ_ETOOMANY).c_str(), PJ_ETOOMANY));
        return PJ_ETOOMANY;
    }
    // IPv6 is a flag bit within the type. It picks the address family here and is masked off in
    // the switch, so both families share a case.
    int af = (type & PJSIP_TRANSPORT_IPV6) ? AF_INET6 : AF_INET;
    pj_sockaddr bind{};
    unsigned port = c.port;
    // These ports apply only when no configuration is given; otherwise its port is used as it
    // stands, even if it is 0.
    if (!cfg && (type & ~PJSIP_TRANSPORT_IPV6) == PJSIP_TRANSPORT_TLS) port = 5061;
    if (!cfg && type == PJSIP_TRANSPORT_TLSVIA) port = 5062;
    if (pj_sockaddr_init(af, &bind, c.bound_addr, port) != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Unable to resolve transport bound address"));
        return PJ_EINVAL;
    }
    pjsip_host_port published{c.public_addr, 0};
    pjsip_tpfactory *factory = nullptr;
    pj_status_t status;
    switch (type & ~PJSIP_TRANSPORT_IPV6) {
    case PJSIP_TRANSPORT_UDP: {
        pjsip_transport *tp = nullptr;
        status = af == AF_INET6 ? pjsip_udp_transport_start6(s.endpt, &bind, &published, 1, &tp)
                                : pjsip_udp_transport_start(s.endpt, &bind, &published, 1, &tp);
        if (status != PJ_SUCCESS)
            PJ_LOG(1, (kSender, "Error creating SIP UDP transport: %s [status=%d]", pj::errorText(status).c_str(), status));
        else factory = pjsip_udp_transport_get_factory(tp);
        break;
    }
    case PJSIP_TRANSPORT_TCP: {
        pjsip_tcp_transport_cfg tcp;
        pjsip_tcp_transport_cfg_default(&tcp, af);
        tcp.bind_addr = bind;
        tcp.addr_name = published;
        status = pjsip_tcp_transport_start3(s.endpt, &tcp, &factory);
        if (status != PJ_SUCCESS)
            PJ_LOG(1, (kSender, "Error creating SIP TCP listener: %s [status=%d]", pj::errorText(status).c_str(), status));
        break;
    }
    case PJSIP_TRANSPORT_TLS:
        status = pjsip_tls_transport_start2(s.endpt, &c.tls_setting, &bind, &published, 1, &factory);
        if (status != PJ_SUCCESS)
            PJ_LOG(1, (kSender, "Error creating SIP TLS listener: %s [status=%d]", pj::errorText(status).c_str(), status));
        break;
    case PJSIP_TRANSPORT_TLSVIA:
        status = pjsip_tls_via_transport_start2(s.endpt, &c.tls_setting, &bind, &published, 1, &factory);
        if (status != PJ_SUCCESS)
            PJ_LOG(1, (kSender, "Error creating SIP TLS via Proxy listener: %s [status=%d]", pj::errorText(status).c_str(),
                       status));
        break;
    default:
        return PJSIP_EUNSUPTRANSPORT;
    }
    if (status != PJ_SUCCESS) return status;
    // Filled only on success, so a failed start leaves the slot free for the next attempt.
    s.transports[static_cast<std::size_t>(slot)] = factory;
    if (p_id) *p_id = slot;
    return PJ_SUCCESS;
}

pj_status_t pjsua_cleanup_transports() {
    Guard guard(state().lock);
    pjsip_tpmgr *mgr = state().endpt ? pjsip_endpt_get_tpmgr(state().endpt) : nullptr;
    return mgr ? pjsip_tpmgr_cleanup_transports(mgr) : PJ_SUCCESS;
}

// The flag is atomic, so it is set and read without the lock; pjsua_destroy puts it back to 0.
void pjsua_set_state_value(int flag) { state().ipv6_in_use = flag; }
int pjsua_get_state_value() { return state().ipv6_in_use.load(); }

unsigned pjsua_transport_get_count() {
    Guard guard(state().lock);
    unsigned n = 0;
    for (pjsip_tpfactory *f : state().transports) n += f ? 1 : 0;
    return n;
}

pj_status_t pjsua_acc_add(const pjsua_acc_config *cfg, pj_bool_t, pjsua_acc_id *p_acc_id) {
    if (!cfg || cfg->id.empty()) return PJ_EINVAL;
    std::vector<pjsip_hdr> parsed;
    // Parsing the id as a From header only checks it; the result is dropped. It touches no shared
    // state, so it runs before the lock is taken.
    if (pjsip_parse_hdr("From", cfg->id, parsed) != PJ_SUCCESS) return PJSIP_EINVALIDURI;
    Guard guard(state().lock);
    // The lowest free slot is taken, so ids are reused: with accounts 0 and 1 present, deleting 0
    // makes the next account 0 again.
    for (int i = 0; i < PJSUA_MAX_ACC; ++i) {
        Account &a = state().accounts[static_cast<std::size_t>(i)];
        if (a.in_use) continue;
        a.in_use = true;
        a.cfg = *cfg;
        if (p_acc_id) *p_acc_id = i;
        PJ_LOG(4, (kSender, "Account %s added with id %d", cfg->id.c_str(), i));
        return PJ_SUCCESS;
    }
    return PJ_ETOOMANY;
}

pj_status_t pjsua_acc_del(pjsua_acc_id acc_id) {
    Guard guard(state().lock);
    // The range is tested before the table is indexed. Deleting an id that is not in use is an
    // error, so a second delete fails unless a new account has taken the slot.
    if (acc_id < 0 || acc_id >= PJSUA_MAX_ACC || !state().accounts[static_cast<std::size_t>(acc_id)].in_use) return PJ_EINVAL;
    state().accounts[static_cast<std::size_t>(acc_id)] = Account{};
    return PJ_SUCCESS;
}
