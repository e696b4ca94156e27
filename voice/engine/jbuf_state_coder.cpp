#include "voice/engine/jbuf_state_coder.h"

#include <cstdlib>
#include <cstring>
#include <new>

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

int jbuf_state_coder_create(void* memory, size_t* size, const jbuf_state_coder_config* config) {
  const size_t head = Align8(sizeof(jbuf_state_coder));
  size_t coder_size = 0;
  const PacketCoderConfig pc = PacketConfig(config);
  if (config->trace_bytes) packet_coder_layout(nullptr, &coder_size, &pc);
  if (size) *size = head + coder_size;
  if (!memory) return 0;
  auto* c = new (memory) jbuf_state_coder{};
  c->seq_mask = config->seq_mask;
  c->frame_ms = config->frame_ms;
  c->random = 1000;
  c->perturbation = config->perturbation;
  c->trace_bytes = config->trace_bytes;
  c->previous.seq_mask = config->seq_mask;
  jbuf_trace_mark_stale(&c->previous);
  if (config->trace_bytes) {
    packet_coder_layout(static_cast<uint8_t*>(memory) + head, nullptr, &pc);
    c->packets = reinterpret_cast<PacketCoder*>(static_cast<uint8_t*>(memory) + head);
  }
  return 0;
}

int jbuf_state_coder_new(jbuf_state_coder** out, const jbuf_state_coder_config* config) {
  *out = nullptr;
  size_t size = 0;
  jbuf_state_coder_create(nullptr, &size, config);
  void* memory = std::aligned_alloc(8, Align8(size));
  if (!memory) return -1;
  jbuf_state_coder_create(memory, nullptr, config);
  *out = static_cast<jbuf_state_coder*>(memory);
  return 0;
}

void jbuf_state_coder_free(jbuf_state_coder** coder) {
  if (!coder || !*coder) return;
  if ((*coder)->packets) packet_coder_flush((*coder)->packets);
  std::free(*coder);
  *coder = nullptr;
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
  uint8_t scratch[8] = {};  // 60 bits
  bitbuf ring;
  bitbuf_init_bits(&ring, scratch, 60);
  jbuf_trace_write(&ring, &code);
  c->last_status = packet_coder_append(c->packets, scratch, ring.fill);
  if (c->last_status != 0) jbuf_trace_mark_stale(&c->previous);
  else jbuf_trace_update(&rebuilt, &c->previous, 0, pull_refresh);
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
  if (!c || !c->packets || c->packets->bits.fill == 0) {
    *bytes = 0;
    return 0;
  }
  bitbuf out;
  bitbuf_init(&out, buffer, *bytes);
  packet_coder_emit(c->packets, &out, 0);
  *bytes = out.fill / 8;
  return static_cast<int>(*bytes);
}

int jbuf_state_write_stream(jbuf_state_coder* c, cdsp_stream* stream) {
  if (!c || !c->packets) return -3;
  return packet_coder_write_stream(c->packets, stream);
}

uint32_t jbuf_state_last_full(const jbuf_state_coder* c) { return c ? c->last_full : 0; }
