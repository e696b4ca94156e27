// Start-up of the user agent as the call layer's tests use it.
#pragma once

#include <pjsua.h>

#include "pjmedia/endpoint.h"
#include "pjmedia/transport_udp.h"

namespace siptest {

// Initialises the user agent to be polled by the test's own thread, with default logging.
inline pj_status_t initPolledAgent(pjsua_config &cfg, const pjsua_media_config *media = nullptr) {
    cfg.thread_cnt = 0;
    pjsua_logging_config log;
    pjsua_logging_config_default(&log);
    return pjsua_init(&cfg, &log, media);
}

// Transport settings bound to loopback (or `addr`), at the given port (0: any).
inline pjsua_transport_config loopbackTransport(unsigned port = 0, const char *addr = "127.0.0.1") {
    pjsua_transport_config tcfg;
    pjsua_transport_config_default(&tcfg);
    tcfg.bound_addr = addr;
    tcfg.port = port;
    return tcfg;
}

// Initialises the user agent with a polling worker, the given callbacks and media part, starts
// it with a TCP transport on loopback (or `addr`) and adds the default account
// "<sip:caller@127.0.0.1>" (the given one's settings with that id).
inline pj_status_t startLoopbackCaller(const pjsua_callback &cb, const pjsua_media_config &media, pjsua_acc_id *accId,
                                       const pjsua_acc_config *account = nullptr, const char *addr = "127.0.0.1") {
    pjsua_config cfg;
    pjsua_config_default(&cfg);
    cfg.thread_cnt = 1;  // the worker polls; the test's thread only calls the API
    cfg.cb = cb;
    pjsua_logging_config log;
    pjsua_logging_config_default(&log);
    log.level = 3;
    if (pj_status_t st = pjsua_init(&cfg, &log, &media)) return st;
    pjsua_transport_config tcfg = loopbackTransport(0, addr);
    if (pj_status_t st = pjsua_transport_create(PJSIP_TRANSPORT_TCP, &tcfg, nullptr)) return st;
    if (pj_status_t st = pjsua_start()) return st;
    pjsua_acc_config acc;
    pjsua_acc_config_default(&acc);
    if (account) acc = *account;
    acc.id = "<sip:caller@127.0.0.1>";
    return pjsua_acc_add(&acc, PJ_TRUE, accId);
}

// An offer at 127.0.0.1 with an audio line on `audio`'s port and a video line (media 1) on
// `video`'s, as the endpoint writes them.
inline pj_status_t loopbackAudioVideoOffer(pjmedia_endpt *endpt, pjmedia_transport_udp &audio,
                                           pjmedia_transport_udp &video, pjmedia_sdp_session &offer) {
    offer = pjmedia_sdp_session{};
    offer.origin.addr = "127.0.0.1";
    offer.conn = pjmedia_sdp_conn{"IN", "IP4", "127.0.0.1"};
    offer.media.resize(2);
    auto port = [](pjmedia_transport_udp &tp) {
        pj_sockaddr a = tp.rtp_addr();
        return uint16_t(pj_sockaddr_get_port(&a));
    };
    if (pj_status_t st = pjmedia_endpt_create_audio_sdp(endpt, {"127.0.0.1", port(audio)}, 0, &offer.media[0]))
        return st;
    return pjmedia_endpt_create_video_sdp(endpt, {"127.0.0.1", port(video)}, 1, &offer.media[1]);
}

}  // namespace siptest
