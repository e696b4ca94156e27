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

}  // namespace siptest
