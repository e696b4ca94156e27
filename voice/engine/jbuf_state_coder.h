// The jitter buffer's state coder: each insert, pull and reset becomes a short code relative to
// the previous event, checked by rebuilding it as a reader would (a full code when that fails),
// and handed to a packet coder for the jitter-buffer trace logs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/jbuf_entry.h"
#include "voice/engine/jbuf_trace.h"
#include "voice/engine/packet_coder.h"

struct jbuf_state_coder_config {
  void* context;
  uint32_t trace_bytes;  // 0: tracing off
  uint32_t frame_ms;
  int (*output)(const uint8_t* payload, uint32_t bytes, void* context);
  uint32_t seq_mask;
  uint32_t perturbation;
  uint32_t stats_window;
};

struct jbuf_state_event {
  uint32_t kind;  // 0 insert, 1 pull, 2 reset
  jbuf_entry entry;
  uint32_t time_us;
  uint32_t result;  // pulls
};

struct jbuf_state_coder {
  JbufTraceState previous;  // as a reader rebuilds it; its stale flags force full codes
  uint32_t seq_mask;
  uint32_t frame_ms;
  int last_status;
  uint32_t last_full;
  JbufTraceEvent last_code;
  uint32_t random;
  uint32_t perturbation;
  uint32_t trace_bytes;
  PacketCoder* packets;
};

int jbuf_state_coder_create(void* memory, size_t* size, const jbuf_state_coder_config* config);
int jbuf_state_coder_new(jbuf_state_coder** out, const jbuf_state_coder_config* config);
// Flushes the pending codes through the callback first.
void jbuf_state_coder_free(jbuf_state_coder** coder);
void jbuf_code_state(jbuf_state_coder* coder, const jbuf_state_event* event);
void jbuf_code_reset(jbuf_state_coder* coder, uint32_t time_us);
void jbuf_code_insert(jbuf_state_coder* coder, const jbuf_entry* entry);
void jbuf_code_pull(jbuf_state_coder* coder, const jbuf_entry* entry, uint32_t time_us, uint32_t result);
// Hands the pending bits as one trace packet to `buffer`; `bytes` in: capacity, out: written.
int jbuf_state_flush(jbuf_state_coder* coder, uint8_t* buffer, uint32_t* bytes);
// -3 when tracing is off.
int jbuf_state_write_stream(jbuf_state_coder* coder, cdsp_stream* stream);
uint32_t jbuf_state_last_full(const jbuf_state_coder* coder);
