// A received packet as the jitter buffer holds it, shared with its statistics and trace.
#pragma once

#include <cstdint>

struct jbuf_entry {
  void* owner;  // the owner's packet, handed back through the free callback
  const uint8_t* payload;
  uint32_t length;
  uint32_t arrival_us;  // engine clock, wrapping at 2^32
  uint32_t has_time;
  uint32_t seq;
  uint32_t talk_burst;
  uint32_t voice;
  uint32_t fec_delay;
  uint32_t redundant;  // handed out by the redundant-copy search
};
