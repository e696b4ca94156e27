// Status type and the few shared media records the stack's modules exchange.
#pragma once
#include <cstdint>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/types.h>

// Milliseconds on the wall clock; every time-aware record takes one of these so tests can
// drive time by hand.
using pjmedia_clock_ms_fn = int64_t (*)();
int64_t pjmedia_wall_clock_ms();

// NACK request list: sequence numbers asked for by the peer, in arrival order, duplicates kept.
constexpr unsigned RTP_NACK_LIST_MAX = 3000;
struct rtp_nack_list {
  uint32_t count = 0;
  uint16_t seq[RTP_NACK_LIST_MAX] = {};
};

// Appends one number; beyond 3000 the number is dropped.
void rtp_nack_list_write(rtp_nack_list* list, uint16_t seq);
// Copies the whole source list into the destination and empties the source.
void rtp_nack_list_take(rtp_nack_list* dst, rtp_nack_list* src);
