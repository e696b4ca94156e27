/*
 * Writes each record as a change from a baseline kept in the coder, and rebuilds records from the
 * same bits. The writer moves its baseline with Apply, which the reader runs too, so both advance
 * alike while they use the same codec and the reader gets the events in order. Records that fit
 * the 20 ms prediction are only counted in held until eight have gathered or a different record
 * ends the run. An I-frame opens the stream, and opens it again when the packet coder refused the
 * last event.
 */
#include "voice/engine/event_coder.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "voice/engine/codec_table.h"
#include "voice/engine/two_pass.h"

namespace {

// The index is the code, so the order must match the EVENT_ values. The 49 is the sum of the
// I-frame fields in Emit, 32 + 10 + 3 + 1 + 2 + 1; the reader uses these widths to tell whether an
// event is wholly stored.
const event_table_entry kEvents[6] = {
    {0, "SAME_8"}, {3, "SAME_N"}, {1, "TIME_CHANGE_SMALL"}, {5, "TIME_CHANGE_LARGE"}, {7, "VAD_CHANGE"}, {49, "IFRAME"},
};

// Left empty: a debugger breaks here to follow the coder.
void TraceHook(const char* /*format*/, uint32_t /*code*/, const char* /*name*/) {}

size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

PacketCoderConfig PacketConfig(const event_coder_config* c) {
  return {c->trace_bytes, 0, c->output, c->context, c->stats_window};
}

uint32_t SeqMask(int codec) { return cdsp_codec_has_long_sequence(codec) ? 1023u : 255u; }
uint32_t TbnMask(int codec) { return cdsp_codec_has_long_sequence(codec) ? 3u : 1u; }

uint32_t GapMs(uint32_t t, uint32_t base) {
  // The unsigned difference read as signed keeps a short gap right across the wrap of the 32-bit
  // microsecond clock; 20400 us gives 20.
  const int32_t ms = (static_cast<int32_t>(t - base) + 500) / 1000;
  return static_cast<uint32_t>(ms) % 4294967000u;
}

uint32_t RoundedMs(uint32_t us) { return static_cast<uint32_t>((uint64_t{us} + 500) / 1000); }

event_record AsBaseline(const event_record& r) {
  event_record b = r;
  // An I-frame carries whole milliseconds, so the baseline is rounded the same way: 20400 becomes
  // 20000, and the next gap is measured from the time the reader holds.
  b.timestamp_us = RoundedMs(r.timestamp_us) * 1000u;
  b.iframe = 0;
  return b;
}

// Applies an event with its payload to the baseline; codes are those of kEvents.
void Apply(int codec, event_record* b, uint32_t code, uint32_t payload) {
  const uint32_t mask = SeqMask(codec);
  switch (code) {
    case EVENT_SAME_8:
      b->seq = (b->seq + 8) & mask;
      b->timestamp_us += 160000;
      break;
    case EVENT_SAME_N:
      b->seq = (b->seq + payload) & mask;
      b->timestamp_us += payload * 20000;
      break;
    case EVENT_TIME_CHANGE_SMALL:
      b->seq = (b->seq + 1) & mask;
      b->timestamp_us += payload ? 21000 : 19000;
      break;
    case EVENT_TIME_CHANGE_LARGE:
      b->seq = (b->seq + 1) & mask;
      // Payloads 0 to 15 mean 3 to 18 ms and 16 to 31 mean 22 to 37 ms; 19, 20 and 21 ms are left
      // to the shorter events.
      b->timestamp_us += (payload <= 15 ? payload + 3 : payload + 6) * 1000;
      break;
    case EVENT_VAD_CHANGE: {
      // Bit 6 is the new vad, bits 1 to 5 the gap less 4 ms, and bit 0 tells whether seq advances.
      // Payload 97 gives vad 1, 16 + 4 = 20 ms and the next seq.
      const uint32_t vad = payload >> 6;
      b->timestamp_us += (((payload >> 1) & 31) + 4) * 1000;
      if (payload & 1) b->seq = (b->seq + 1) & mask;
      if (vad) b->tbn = (b->tbn + 1) & TbnMask(codec);
      b->vad = vad;
      break;
    }
    default:
      break;
  }
}

class Packer {
 public:
  explicit Packer(event_coder* c) : c_(c) {}

  void Emit(uint32_t code, uint32_t payload, const event_record* full, uint32_t mark) {
    uint8_t scratch[13];  // 102 bits
    bitbuf ring;
    bitbuf_init_bits(&ring, scratch, 102);
    bitbuf_write(&ring, code, 3);
    if (code == EVENT_IFRAME) {
      bitbuf_write(&ring, RoundedMs(full->timestamp_us), 32);
      bitbuf_write(&ring, full->seq & 1023, 10);
      bitbuf_write(&ring, full->fec_delay & 7, 3);
      bitbuf_write(&ring, full->vad & 1, 1);
      bitbuf_write(&ring, full->tbn & 3, 2);
      bitbuf_write(&ring, mark, 1);
      c_->baseline = AsBaseline(*full);
      c_->baseline_valid = 1;
    } else {
      if (kEvents[code].payload_bits) bitbuf_write(&ring, payload, kEvents[code].payload_bits);
      Apply(c_->codec, &c_->baseline, code, payload);
    }
    c_->held = 0;
    TraceHook("Packing an event [code:%lu] [name:%s]\n", code, kEvents[code].name);
    // The baseline has moved even if the append fails. The cleared flag then makes the next
    // event_bitbuf_pack send a full record, unless a later event of this call is taken.
    c_->handed_over = packet_coder_append(c_->packets, scratch, ring.fill) == 0 ? 1 : 0;
  }

 private:
  event_coder* c_;
};

bool IsStandard(int codec) { return cdsp_codec_is_standard(codec); }

}  // namespace

const event_table_entry* event_table(uint32_t code) { return code < 6 ? &kEvents[code] : nullptr; }

int event_coder_create(void* memory, size_t* size, const event_coder_config* config) {
  const size_t head = Align8(sizeof(event_coder));
  const PacketCoderConfig pc = PacketConfig(config);
  if (size) *size = head + packet_coder_place(nullptr, head, &pc, nullptr);
  if (!memory) return 0;
  auto* c = new (memory) event_coder{};
  c->codec = config->codec;
  c->trace_bytes = config->trace_bytes;
  c->first = 1;
  c->handed_over = 1;
  packet_coder_place(memory, head, &pc, &c->packets);
  return 0;
}

int event_coder_new(event_coder** out, const event_coder_config* config) {
  return two_pass_create(out, event_coder_create, config);
}

void event_coder_free(event_coder** coder) {
  if (!coder || !*coder) return;
  // The packet coder lies in the same block as the head, so it is flushed before that block is
  // given up.
  if ((*coder)->packets) packet_coder_flush((*coder)->packets);
  two_pass_destroy(coder);
}

int event_bitbuf_pack(event_coder* c, event_record* r) {
  if (!c || !c->packets) return 0;
  r->iframe = 0;
  Packer packer(c);
  const int codec = c->codec;
  const bool standard = IsStandard(codec);
  const uint32_t seq_mask = SeqMask(codec);
  if (c->first || !c->handed_over) {
    c->first = 0;
    packer.Emit(EVENT_IFRAME, 0, r, 0);
  } else {
    for (;;) {
      const event_record& b = c->baseline;
      const uint32_t g = GapMs(r->timestamp_us, b.timestamp_us);
      const bool same_tbn = standard || r->tbn == b.tbn;
      const bool predicted = r->seq == ((b.seq + c->held + 1) & seq_mask) && r->fec_delay == b.fec_delay &&
                             r->vad == b.vad && g == 20 * (c->held + 1) && same_tbn;
      if (predicted) {
        // A predicted record writes nothing until it completes a run of eight, and returns without
        // the check at the end.
        if (++c->held < 8) return 0;
        packer.Emit(EVENT_SAME_8, 0, nullptr, 0);
        break;
      }
      if (c->held) {
        // The run must be written before the record that broke it. With held 3 and a record 85 ms
        // after the baseline, SAME_N moves the baseline by 60 ms; b refers to the live baseline,
        // so the next round sees held 0 and a gap of 25 ms, sent as a large time change with
        // payload 19.
        packer.Emit(EVENT_SAME_N, c->held, nullptr, 0);
        continue;
      }
      if (same_tbn && g <= 37) {
        const uint32_t next = (b.seq + 1) & seq_mask;
        if (r->vad == b.vad && r->fec_delay == b.fec_delay) {
          if (r->seq == next && g >= 3) {
            const int off = 20 - static_cast<int>(g);
            if (off == 1 || off == -1) packer.Emit(EVENT_TIME_CHANGE_SMALL, g == 21 ? 1 : 0, nullptr, 0);
            else if (off > 17 || off < -17) packer.Emit(EVENT_IFRAME, 0, r, 0);
            else packer.Emit(EVENT_TIME_CHANGE_LARGE, g < 20 ? g - 3 : g - 6, nullptr, 0);
            break;
          }
        } else if (r->fec_delay == b.fec_delay && g >= 4 && g <= 35 && (r->seq == b.seq || r->seq == next)) {
          const bool allowed = standard || (r->vad == 1 && r->tbn == ((b.tbn + 1) & TbnMask(codec))) ||
                               (r->vad == 0 && r->tbn == b.tbn);
          if (allowed) {
            packer.Emit(EVENT_VAD_CHANGE, (r->vad & 1) << 6 | (g - 4) << 1 | (r->seq == next ? 1 : 0), nullptr, 0);
            break;
          }
        }
      }
      packer.Emit(EVENT_IFRAME, 0, r, 0);
      break;
    }
  }
  // The baseline now stands where the event put it. Rounding to milliseconds explains up to 500 us
  // of difference; anything beyond that, or another field that differs, is put right with a marked
  // I-frame. Standard codecs leave tbn out of the comparison.
  const event_record& b = c->baseline;
  const int32_t apart = static_cast<int32_t>(r->timestamp_us - b.timestamp_us);
  const bool differs = b.seq != (r->seq & seq_mask) || b.fec_delay != r->fec_delay || b.vad != r->vad ||
                       apart > 500 || apart < -500 || (!standard && b.tbn != r->tbn);
  if (differs) {
    packer.Emit(EVENT_IFRAME, 0, r, 1);
    r->iframe = 1;
  }
  return 0;
}

int event_coder_flush(event_coder* c, uint8_t* buffer, uint32_t* bytes) {
  return packet_coder_take(c ? c->packets : nullptr, buffer, bytes);
}

int event_coder_write_stream(event_coder* c, cdsp_stream* stream) {
  if (!c || !c->packets) return -3;
  return packet_coder_write_stream(c->packets, stream);
}

int event_bitbuf_suggest(bitbuf* bits, event_decoder* state, event_record* record, uint32_t* code,
                         const event_table_entry** entry) {
  uint32_t c = 0;
  // The code is only peeked at until the whole event is known to be stored, so a -1 leaves the
  // bits in place for a later call.
  if (bitbuf_read(bits, &c, 3, BITBUF_PEEK) != 0) return -1;
  const event_table_entry* e = event_table(c);
  if (!e) return -1;
  if (bitbuf_stored(bits) < e->payload_bits + 3) {
    TraceHook("No space for [event:%s]\n", 0, e->name);
    return -1;
  }
  bitbuf_read(bits, &c, 3, BITBUF_CONSUME);
  TraceHook("Bitbuf suggests [code:%lu] [name:%s]\n", c, e->name);
  if (c == EVENT_IFRAME) {
    uint32_t ms, seq, fec, vad, tbn, mark;
    bitbuf_read(bits, &ms, 32, BITBUF_CONSUME);
    bitbuf_read(bits, &seq, 10, BITBUF_CONSUME);
    bitbuf_read(bits, &fec, 3, BITBUF_CONSUME);
    bitbuf_read(bits, &vad, 1, BITBUF_CONSUME);
    bitbuf_read(bits, &tbn, 2, BITBUF_CONSUME);
    bitbuf_read(bits, &mark, 1, BITBUF_CONSUME);
    state->baseline = {ms * 1000u, seq & SeqMask(state->codec), fec, vad, tbn & TbnMask(state->codec), mark};
  } else {
    uint32_t payload = 0;
    if (e->payload_bits) bitbuf_read(bits, &payload, e->payload_bits, BITBUF_CONSUME);
    // The mark belongs to one I-frame and must not carry over to the records after it.
    state->baseline.iframe = 0;
    Apply(state->codec, &state->baseline, c, payload);
  }
  *record = state->baseline;
  *code = c;
  if (entry) *entry = e;
  return 0;
}
