// Start-up of the user agent as the call layer's tests use it.
#pragma once

#include <pjsua.h>

namespace siptest {

// Initialises the user agent to be polled by the test's own thread, with default logging.
inline pj_status_t initPolledAgent(pjsua_config &cfg) {
    cfg.thread_cnt = 0;
    pjsua_logging_config log;
    pjsua_logging_config_default(&log);
    return pjsua_init(&cfg, &log, nullptr);
}

// Transport settings bound to loopback, at the given port (0: any).
inline pjsua_transport_config loopbackTransport(unsigned port = 0) {
    pjsua_transport_config tcfg;
    pjsua_transport_config_default(&tcfg);
    tcfg.bound_addr = "127.0.0.1";
    tcfg.port = port;
    return tcfg;
}

// Initialises the user agent with a polling worker, the given callbacks and media part, starts
// it with a TCP transport on loopback and adds the default account "<sip:caller@127.0.0.1>"
// (the given one's settings with that id).
inline pj_status_t startLoopbackCaller(const pjsua_callback &cb, const pjsua_media_config &media, pjsua_acc_id *accId,
                                       const pjsua_acc_config *account = nullptr) {
    pjsua_config cfg;
    pjsua_config_default(&cfg);
    cfg.thread_cnt = 1;  // the worker polls; the test's thread only calls the API
    cfg.cb = cb;
    pjsua_logging_config log;
    pjsua_logging_config_default(&log);
    log.level = 3;
    if (pj_status_t st = pjsua_init(&cfg, &log, &media)) return st;
    pjsua_transport_config tcfg = loopbackTransport();
    if (pj_status_t st = pjsua_transport_create(PJSIP_TRANSPORT_TCP, &tcfg, nullptr)) return st;
    if (pj_status_t st = pjsua_start()) return st;
    pjsua_acc_config acc;
    pjsua_acc_config_default(&acc);
    if (account) acc = *account;
    acc.id = "<sip:caller@127.0.0.1>";
    return pjsua_acc_add(&acc, PJ_TRUE, accId);
}

}  // namespace siptest
