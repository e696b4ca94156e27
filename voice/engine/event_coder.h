// The packet event coder: each sent packet's trace record coded against a baseline that a
// reader can rebuild, as one of six events, with a full record (I-frame) whenever the change
// cannot be told more briefly; the bits go to a packet coder for the network trace logs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/bitbuf.h"
#include "voice/engine/packet_coder.h"
#include "voice/engine/stream.h"

struct event_record {
  uint32_t timestamp_us;
  uint32_t seq;
  uint32_t fec_delay;
  uint32_t vad;
  uint32_t tbn;
  uint32_t iframe;  // set on a record that needed a corrective I-frame
};

enum : uint32_t {
  EVENT_SAME_8 = 0,
  EVENT_SAME_N = 1,
  EVENT_TIME_CHANGE_SMALL = 2,
  EVENT_TIME_CHANGE_LARGE = 3,
  EVENT_VAD_CHANGE = 4,
  EVENT_IFRAME = 5,
};

struct event_table_entry {
  uint32_t payload_bits;
  const char* name;
};
// The entry of a 3-bit event code; null for codes 6 and 7.
const event_table_entry* event_table(uint32_t code);

struct event_coder_config {
  int codec;
  uint32_t trace_bytes;  // 0: tracing off
  uint32_t stats_window;
  int (*output)(const uint8_t* payload, uint32_t bytes, void* context);
  void* context;
};

struct event_coder {
  int codec;
  uint32_t trace_bytes;
  event_record baseline;
  uint32_t baseline_valid;
  uint32_t held;
  uint32_t first;
  uint32_t handed_over;  // the packet coder took the last event
  PacketCoder* packets;  // behind the head; null with tracing off
};

// Two passes: with null memory only the size.
int event_coder_create(void* memory, size_t* size, const event_coder_config* config);
int event_coder_new(event_coder** out, const event_coder_config* config);
void event_coder_free(event_coder** coder);
int event_bitbuf_pack(event_coder* coder, event_record* record);
// Bytes of the one packet written into `buffer`; 0 with tracing off.
int event_coder_flush(event_coder* coder, uint8_t* buffer, uint32_t* bytes);
int event_coder_write_stream(event_coder* coder, cdsp_stream* stream);  // -3 with tracing off

// The reading side: the baseline a trace reader keeps.
struct event_decoder {
  int codec;
  event_record baseline;
};
// 0 with the decoded record and code, or -1 when the next event is not wholly stored (or the
// code is unknown).
int event_bitbuf_suggest(bitbuf* bits, event_decoder* state, event_record* record, uint32_t* code,
                         const event_table_entry** entry);
