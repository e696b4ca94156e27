// The layer that stamps every RTP packet we send with its absolute send time (RFC 5285
// one-byte header extension, 24 bits of seconds in 6.18 fixed point), for the far end's
// delay-based bandwidth estimate.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "pjmedia/transport.h"

struct pjmedia_endpt;

// (seconds, fraction in units of 2^-32).
using pjmedia_ntp_clock_fn = std::function<std::pair<uint32_t, uint32_t>()>;

// The 24-bit value of a send time: the low 6 bits of the seconds and 18 bits of fraction.
constexpr uint32_t pjmedia_abs_send_time_24(uint32_t sec, uint32_t frac) {
  return ((sec << 26) | (frac >> 6)) >> 8;
}

// The system time as seconds since 2015-07-21 11:33:38.281 UTC (only the phase reaches the wire).
std::pair<uint32_t, uint32_t> pjmedia_send_time_system_ntp();

// A layer over tp (owned) that stamps nothing until an id is set. clock: the performance
// counter's time when given, else the system time; the layer owns it.
pj_status_t pjmedia_transport_send_time_create(pjmedia_endpt* endpt, pjmedia_transport* tp, pjmedia_ntp_clock_fn clock,
                                               pjmedia_transport** out);
// The send-time layer in the chain below (or at) tp gets the id: 1-14 stamp, 0 or above 14 is
// off. PJ_ENOTFOUND when the chain has no such layer.
pj_status_t pjmedia_transport_send_time_set_ext_id(pjmedia_transport* tp, unsigned id);
