// The jitter buffer's trace event coder: each insert, pull or reset coded against the last
// insert and the last pull, as one bit for a pull exactly as predicted, a few bits for small
// changes and a full record otherwise; and the decoder that rebuilds records from events.
#pragma once

#include <cstdint>

#include "voice/engine/bitbuf.h"

struct JbufTraceRecord {
  uint32_t kind;  // 0 insert, 1 pull, 2 reset
  uint32_t packet[4];
  uint32_t arrival_us;
  uint32_t present;
  uint32_t seq;
  uint32_t tbn;
  uint32_t vad;
  uint32_t fec_delay;
  uint32_t time_us;
  uint32_t outcome;
  uint32_t forced;
};

enum : uint32_t {
  JBUF_EVENT_RESET = 0,
  JBUF_EVENT_INSERT_FULL = 1,
  JBUF_EVENT_PULL_FULL = 2,
  JBUF_EVENT_PULL_PREDICTED = 3,
  JBUF_EVENT_INSERT_NEXT = 4,
  JBUF_EVENT_INSERT_GAP = 5,
  JBUF_EVENT_PULL_SHIFTED = 6,
};

struct JbufTraceEvent {
  uint32_t type;
  uint32_t e[6];  // e1..e6
};

struct JbufTraceState {
  JbufTraceRecord last_pull;
  JbufTraceRecord last_insert;
  uint32_t last_time_us;
  uint32_t insert_stale;
  uint32_t pull_stale;
  uint32_t seq_mask;
};

void jbuf_trace_encode(const JbufTraceRecord* record, const JbufTraceState* state, uint32_t seq_mask,
                       uint32_t force, JbufTraceEvent* event, uint32_t* pull_refresh);
int jbuf_trace_decode(const JbufTraceEvent* event, const JbufTraceState* state, uint32_t seq_mask,
                      JbufTraceRecord* record, uint32_t* stale);
// Mode 1 writes, 0 reads, 2 reads without consuming; 0, the bit buffer's error, or 1 for an
// unknown type read.
int jbuf_trace_serialise(bitbuf* buffer, JbufTraceEvent* event, int mode);
int jbuf_trace_write(bitbuf* buffer, const JbufTraceEvent* event);
int jbuf_trace_read(bitbuf* buffer, JbufTraceEvent* event);
int jbuf_trace_read_decode(bitbuf* buffer, const JbufTraceState* state, uint32_t seq_mask, JbufTraceRecord* record,
                           uint32_t* stale);
int jbuf_trace_read_decode_update(bitbuf* buffer, JbufTraceState* state, uint32_t seq_mask,
                                  JbufTraceRecord* record, uint32_t* stale);
void jbuf_trace_update(const JbufTraceRecord* record, JbufTraceState* state, uint32_t stale, uint32_t pull_stale);
void jbuf_trace_mark_stale(JbufTraceState* state);
void jbuf_trace_random_event(uint32_t* generator, JbufTraceEvent* event, uint32_t type);
int jbuf_trace_event_equal(const JbufTraceEvent* a, const JbufTraceEvent* b);
int jbuf_trace_record_equal(const JbufTraceRecord* a, const JbufTraceRecord* b);
