/*
 * Feeds jitter buffer events into the trace log. The insert, pull and reset helpers each fill an
 * event and pass it to jbuf_code_state, which appends its bits to the packet coder and moves
 * `previous` on only when that succeeds. `previous` must stay what a reader of the log holds, so
 * events have to be coded in the order they happened. The code takes no lock of its own.
 */
#include "voice/engine/jbuf_state_coder.h"

#include <cstring>
#include <new>

#include "voice/engine/two_pass.h"

namespace {

size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

PacketCoderConfig PacketConfig(const jbuf_state_coder_config* c) {
  return {c->trace_bytes, 0, c->output, c->context, c->stats_window};
}

JbufTraceRecord ToRecord(const jbuf_state_event* e) {
  JbufTraceRecord r{};
  r.kind = e->kind;
  r.arrival_us = e->entry.arrival_us;
  r.present = e->entry.has_time;
  r.seq = e->entry.seq;
  r.tbn = e->entry.talk_burst;
  r.vad = e->entry.voice;
  r.fec_delay = e->entry.fec_delay;
  r.time_us = e->kind == 0 ? e->entry.arrival_us : e->time_us;
  r.outcome = e->result;
  return r;
}

}  // namespace

// Coder and packet coder share one block, the packet coder starting at the padded end of the
// struct. The first placing call only measures, so with a null `memory` nothing is built.
// `previous` starts stale, which makes the first insert and the first pull full codes.
int jbuf_state_coder_create(void* memory, size_t* size, const jbuf_state_coder_config* config) {
  const size_t head = Align8(sizeof(jbuf_state_coder));
  const PacketCoderConfig pc = PacketConfig(config);
  if (size) *size = head + packet_coder_place(nullptr, head, &pc, nullptr);
  if (!memory) return 0;
  auto* c = new (memory) jbuf_state_coder{};
  c->seq_mask = config->seq_mask;
  c->frame_ms = config->frame_ms;
  c->random = 1000;
  c->perturbation = config->perturbation;
  c->trace_bytes = config->trace_bytes;
  c->previous.seq_mask = config->seq_mask;
  jbuf_trace_mark_stale(&c->previous);
  packet_coder_place(memory, head, &pc, &c->packets);
  return 0;
}

int jbuf_state_coder_new(jbuf_state_coder** out, const jbuf_state_coder_config* config) {
  return two_pass_create(out, jbuf_state_coder_create, config);
}

void jbuf_state_coder_free(jbuf_state_coder** coder) {
  if (!coder || !*coder) return;
  if ((*coder)->packets) packet_coder_flush((*coder)->packets);
  two_pass_destroy(coder);
}

void jbuf_code_state(jbuf_state_coder* c, const jbuf_state_event* event) {
  if (!c || !c->packets) return;
  const JbufTraceRecord record = ToRecord(event);
  JbufTraceEvent code{};
  uint32_t pull_refresh = 0;
  jbuf_trace_encode(&record, &c->previous, c->seq_mask, 0, &code, &pull_refresh);
  JbufTraceRecord rebuilt{};
  uint32_t stale = 0;
  const bool full = code.type == JBUF_EVENT_INSERT_FULL || code.type == JBUF_EVENT_PULL_FULL;
  if (jbuf_trace_decode(&code, &c->previous, c->seq_mask, &rebuilt, &stale) != 0 ||
      !jbuf_trace_record_equal(&rebuilt, &record)) {
    jbuf_trace_encode(&record, &c->previous, c->seq_mask, 1, &code, &pull_refresh);
    jbuf_trace_decode(&code, &c->previous, c->seq_mask, &rebuilt, &stale);
    c->last_full = 1;
  } else {
    c->last_full = full ? 1 : 0;
  }
  c->last_code = code;
  // The longest code, a full pull of a redundant copy, takes 45 bits: 4 of prefix, 26 for outcome,
  // time and forced flag, 12 for sequence and talk burst, 3 for the FEC delay.
  uint8_t scratch[8] = {};  // 60 bits
  bitbuf ring;
  bitbuf_init_bits(&ring, scratch, 60);
  jbuf_trace_write(&ring, &code);
  c->last_status = packet_coder_append(c->packets, scratch, ring.fill);
  if (c->last_status != 0) {
    // A reader will not get this event, so the next insert and the next pull must not be coded as
    // differences.
    jbuf_trace_mark_stale(&c->previous);
    packet_coder_note_loss(c->packets);
  } else {
    // The rebuilt record is kept, not the true one: the reader only has rounded times, and coding
    // against exact ones would let the two sides drift apart.
    jbuf_trace_update(&rebuilt, &c->previous, 0, pull_refresh);
  }
}

void jbuf_code_reset(jbuf_state_coder* c, uint32_t time_us) {
  jbuf_state_event e{};
  e.kind = 2;
  e.time_us = time_us;
  jbuf_code_state(c, &e);
}

void jbuf_code_insert(jbuf_state_coder* c, const jbuf_entry* entry) {
  jbuf_state_event e{};
  e.kind = 0;
  e.entry = *entry;
  e.time_us = entry->arrival_us;
  jbuf_code_state(c, &e);
}

void jbuf_code_pull(jbuf_state_coder* c, const jbuf_entry* entry, uint32_t time_us, uint32_t result) {
  jbuf_state_event e{};
  e.kind = 1;
  e.entry = *entry;
  e.time_us = time_us;
  e.result = result;
  jbuf_code_state(c, &e);
}

int jbuf_state_flush(jbuf_state_coder* c, uint8_t* buffer, uint32_t* bytes) {
  return packet_coder_take(c ? c->packets : nullptr, buffer, bytes);
}

int jbuf_state_write_stream(jbuf_state_coder* c, cdsp_stream* stream) {
  if (!c || !c->packets) return -3;
  return packet_coder_write_stream(c->packets, stream);
}

uint32_t jbuf_state_last_full(const jbuf_state_coder* c) { return c ? c->last_full : 0; }
