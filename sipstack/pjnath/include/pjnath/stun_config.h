// Settings shared by STUN transactions and sessions.
#pragma once

#include <pj/timer.h>

// Retransmissions of requests over UDP (RFC 5389 section 7.2.1): the first waits the RTO,
// each further one twice the one before; after Rc sends the transaction waits Rm times
// the RTO for an answer. Over streams: one send and Ti.
inline constexpr unsigned PJ_STUN_RTO_VALUE = 500;            // ms
inline constexpr unsigned PJ_STUN_MAX_TRANSMIT_COUNT = 7;     // Rc
inline constexpr unsigned PJ_STUN_TIMEOUT_FACTOR = 16;        // Rm
inline constexpr unsigned PJ_STUN_TIMEOUT_VALUE = 39500;      // Ti, ms
inline constexpr unsigned PJ_STUN_RES_CACHE_DURATION = 10000; // ms

struct pj_stun_config {
    pj_timer_heap_t *timer_heap = nullptr;  // its clock drives every timer
    unsigned rto_msec = PJ_STUN_RTO_VALUE;
    unsigned res_cache_msec = PJ_STUN_RES_CACHE_DURATION;
};
