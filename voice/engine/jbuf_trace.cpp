/*
 * Translates between jitter buffer records, compact events and bits. jbuf_trace_encode uses a
 * short event when a record follows closely from the shared state and a full one otherwise,
 * jbuf_trace_serialise moves the event to or from a bit buffer, and jbuf_trace_decode rebuilds the
 * record from the same state. Writer and reader must therefore update their states with the same
 * events in the same order. The stale flags mark a base that no longer holds, until a full event
 * of that kind replaces it.
 */
#include "voice/engine/jbuf_trace.h"

#include <cstring>

namespace {

uint32_t ms_abs(uint32_t us) { return (us + 500) / 1000; }
int32_t ms_signed(int32_t us) { return us >= 0 ? (us + 500) / 1000 : (us - 500) / 1000; }
uint32_t time_diff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

void full_insert(const JbufTraceRecord* r, uint32_t forced, JbufTraceEvent* e) {
  e->type = JBUF_EVENT_INSERT_FULL;
  e->e[0] = ms_abs(r->arrival_us);
  e->e[1] = forced;
  e->e[2] = r->seq;
  e->e[3] = r->tbn;
  e->e[4] = r->vad;
  e->e[5] = r->fec_delay;
}

void encode_insert(const JbufTraceRecord* r, const JbufTraceState* s, uint32_t mask, uint32_t f, JbufTraceEvent* e,
                   uint32_t* pull_refresh) {
  const JbufTraceRecord& base = s->last_insert;
  if (s->insert_stale || f) return full_insert(r, f ? 1 : 0, e);
  // The next pull has to be full as well, since its prediction would copy the talk-burst number of
  // the last pull.
  if (r->tbn != base.tbn) {
    *pull_refresh = 1;
    return full_insert(r, 0, e);
  }
  // Time since the last event of either kind. An arrival more than half a millisecond before it
  // wraps to a huge value, so the limit of the 5-bit field also catches that case and the absolute
  // time is sent.
  const uint32_t dt = (r->arrival_us - s->last_time_us + 500) / 1000;
  if (dt >= 32) return full_insert(r, 0, e);
  // A gap of 1 to 4 is stored as 0 to 3 in two bits. With mask 255, base 254 and packet 1 the gap
  // is 3, stored as 2, and decoding gives (2 + 254 + 1) & 255 = 1. A repeated sequence number has
  // gap 0 and goes out full.
  const uint32_t gap = (r->seq - base.seq) & mask;
  if (r->seq == ((base.seq + 1) & mask) && r->vad == base.vad && r->fec_delay == base.fec_delay) {
    e->type = JBUF_EVENT_INSERT_NEXT;
    e->e[0] = dt;
  } else if (gap <= 4 && r->seq != base.seq && r->fec_delay == base.fec_delay) {
    e->type = JBUF_EVENT_INSERT_GAP;
    e->e[0] = dt;
    e->e[1] = gap - 1;
    e->e[2] = r->tbn;
    e->e[3] = r->vad;
  } else {
    full_insert(r, 0, e);
  }
}

void encode_pull(const JbufTraceRecord* r, const JbufTraceState* s, uint32_t mask, uint32_t f, JbufTraceEvent* e) {
  if (!s->pull_stale && !f) {
    // The guess is the last pull with the next sequence number, 20 ms later. Repeated silent or
    // lost pulls match too, as their sequence numbers are not compared.
    JbufTraceRecord predicted = s->last_pull;
    predicted.seq = (predicted.seq + 1) & mask;
    predicted.time_us += 20000;
    if (jbuf_trace_record_equal(r, &predicted)) {
      e->type = JBUF_EVENT_PULL_PREDICTED;
      return;
    }
    const uint32_t predicted_time = predicted.time_us;
    predicted.time_us = r->time_us;
    if (jbuf_trace_record_equal(r, &predicted)) {
      // An offset of -2, -1, 1 or 2 ms becomes code 0 to 3, the index into the decoder's shift
      // table. A pull 21200 us after the last is 1200 us off, so g = 1 and the code is 2, and it
      // is rebuilt 200 us away.
      const int32_t g = ms_signed(int32_t(r->time_us - predicted_time));
      if (g >= -2 && g <= 2 && g != 0) {
        e->type = JBUF_EVENT_PULL_SHIFTED;
        e->e[0] = uint32_t(g < 0 ? g + 2 : g + 1);
        return;
      }
    }
  }
  e->type = JBUF_EVENT_PULL_FULL;
  e->e[0] = ms_abs(r->time_us);
  e->e[1] = f ? 1 : 0;
  e->e[2] = r->outcome;
  e->e[3] = r->seq;
  e->e[4] = r->tbn;
  e->e[5] = r->fec_delay;
}

// Field widths of each event type, in wire order: {value index, bits}.
struct Field {
  int index;
  uint32_t bits;
};

int field(bitbuf* b, JbufTraceEvent* e, Field f, int mode) {
  if (mode == 1) return bitbuf_write(b, e->e[f.index] & ((1u << f.bits) - 1), f.bits);
  return bitbuf_read(b, &e->e[f.index], f.bits, BITBUF_CONSUME);
}

int serialise_fields(bitbuf* b, JbufTraceEvent* e, int mode) {
  // Ten bits hold the largest sequence mask, 1023, and 23 bits hold the whole 32-bit microsecond
  // clock in milliseconds, 4294967 against a limit of 8388607.
  static const Field insert_full[] = {{0, 23}, {1, 1}, {2, 10}, {3, 2}, {4, 1}, {5, 3}};
  static const Field insert_gap[] = {{0, 5}, {1, 2}, {2, 2}, {3, 1}};
  auto run = [&](const Field* fields, int count) {
    for (int i = 0; i < count; ++i)
      if (const int r = field(b, e, fields[i], mode)) return r;
    return 0;
  };
  switch (e->type) {
    case JBUF_EVENT_RESET: return 0;
    case JBUF_EVENT_INSERT_FULL: return run(insert_full, 6);
    case JBUF_EVENT_PULL_FULL: {
      // The outcome comes first because a reader needs it to know whether a sequence number, talk
      // burst and FEC delay follow. With its prefix a lost pull takes 30 bits, a played one 42.
      static const Field head[] = {{2, 2}, {0, 23}, {1, 1}};
      static const Field more[] = {{3, 10}, {4, 2}};
      if (const int r = run(head, 3)) return r;
      const uint32_t outcome = e->e[2] & 3;
      if (outcome == 0 || outcome == 3)
        if (const int r = run(more, 2)) return r;
      return outcome == 3 ? field(b, e, {5, 3}, mode) : 0;
    }
    case JBUF_EVENT_INSERT_NEXT: return field(b, e, {0, 5}, mode);
    case JBUF_EVENT_INSERT_GAP: return run(insert_gap, 4);
    case JBUF_EVENT_PULL_SHIFTED: return field(b, e, {0, 2}, mode);
    default: return 1;
  }
}

}  // namespace

// Times may differ by half a millisecond, the most that rounding to milliseconds moves them. For
// pulls without a packet only time and outcome count.
int jbuf_trace_record_equal(const JbufTraceRecord* a, const JbufTraceRecord* b) {
  if (a->kind != b->kind) return 0;
  if (a->kind == 0)
    return time_diff(a->arrival_us, b->arrival_us) <= 500 && a->seq == b->seq && a->tbn == b->tbn &&
           a->vad == b->vad && a->fec_delay == b->fec_delay;
  if (a->kind == 1) {
    if (time_diff(a->time_us, b->time_us) > 500 || a->outcome != b->outcome) return 0;
    if (a->outcome == 0) return a->seq == b->seq && a->tbn == b->tbn;
    if (a->outcome == 3) return a->seq == b->seq && a->tbn == b->tbn && a->fec_delay == b->fec_delay;
    return 1;
  }
  return 1;
}

void jbuf_trace_encode(const JbufTraceRecord* r, const JbufTraceState* s, uint32_t mask, uint32_t force,
                       JbufTraceEvent* e, uint32_t* pull_refresh) {
  if (r->kind == 0) encode_insert(r, s, mask, force, e, pull_refresh);
  else if (r->kind == 1) encode_pull(r, s, mask, force, e);
  else e->type = JBUF_EVENT_RESET;
}

int jbuf_trace_decode(const JbufTraceEvent* e, const JbufTraceState* s, uint32_t mask, JbufTraceRecord* r,
                      uint32_t* stale) {
  std::memset(r, 0, sizeof *r);
  *stale = 0;
  switch (e->type) {
    case JBUF_EVENT_RESET: r->kind = 2; break;
    case JBUF_EVENT_INSERT_FULL:
      r->forced = e->e[1];
      r->fec_delay = e->e[5];
      r->seq = e->e[2];
      r->tbn = e->e[3];
      r->vad = e->e[4];
      r->present = 1;
      r->arrival_us = r->time_us = e->e[0] * 1000;
      break;
    case JBUF_EVENT_PULL_FULL:
      r->kind = 1;
      r->forced = e->e[1];
      r->fec_delay = e->e[5];
      r->outcome = e->e[2];
      r->seq = e->e[3];
      r->tbn = e->e[4];
      r->time_us = e->e[0] * 1000;
      break;
    case JBUF_EVENT_PULL_PREDICTED:
    case JBUF_EVENT_PULL_SHIFTED: {
      static const int32_t shifts[4] = {-2000, -1000, 1000, 2000};
      *r = s->last_pull;
      r->time_us += 20000 + (e->type == JBUF_EVENT_PULL_SHIFTED ? uint32_t(shifts[e->e[0] & 3]) : 0);
      r->seq = (r->seq + 1) & mask;
      r->forced = 0;
      *stale = s->pull_stale;
      break;
    }
    case JBUF_EVENT_INSERT_NEXT:
    case JBUF_EVENT_INSERT_GAP:
      *r = s->last_insert;
      r->present = 1;
      // The base time may come from a pull, so an insert built while either kind is stale is
      // reported stale.
      r->arrival_us = r->time_us = e->e[0] * 1000 + s->last_time_us;
      r->seq = (r->seq + 1) & mask;
      r->forced = 0;
      if (e->type == JBUF_EVENT_INSERT_GAP) {
        r->seq = (e->e[1] + s->last_insert.seq + 1) & mask;
        r->vad = e->e[3];
        r->tbn = e->e[2];
      }
      *stale = (s->pull_stale || s->insert_stale) ? 1 : 0;
      break;
    default: return 1;
  }
  return 0;
}

int jbuf_trace_serialise(bitbuf* b, JbufTraceEvent* e, int mode) {
  if (mode == 1) {
    if (e->type == JBUF_EVENT_PULL_PREDICTED) return bitbuf_write(b, 1, 1);
    if (const int r = bitbuf_write(b, 0, 1)) return r;
    if (const int r = bitbuf_write(b, e->type & 7, 3)) return r;
    return serialise_fields(b, e, 1);
  }
  // Fields are read one after another with consuming reads even for a peek, so the buffer state is
  // saved here and put back at the end, also after a failed read.
  const bitbuf saved = *b;
  uint32_t bit = 0;
  int r = bitbuf_read(b, &bit, 1, BITBUF_CONSUME);
  if (r == 0 && bit == 1) {
    e->type = JBUF_EVENT_PULL_PREDICTED;
  } else if (r == 0) {
    r = bitbuf_read(b, &e->type, 3, BITBUF_CONSUME);
    if (r == 0) r = serialise_fields(b, e, 0);
  }
  if (mode == BITBUF_PEEK) *b = saved;
  return r;
}

int jbuf_trace_write(bitbuf* b, const JbufTraceEvent* e) {
  JbufTraceEvent copy = *e;
  return jbuf_trace_serialise(b, &copy, 1);
}
int jbuf_trace_read(bitbuf* b, JbufTraceEvent* e) { return jbuf_trace_serialise(b, e, 0); }

int jbuf_trace_read_decode(bitbuf* b, const JbufTraceState* s, uint32_t mask, JbufTraceRecord* r, uint32_t* stale) {
  // Zeroed first, since the bits of a lost pull carry no sequence number and decoding copies that
  // field anyway.
  JbufTraceEvent e{};
  if (const int err = jbuf_trace_read(b, &e)) return err;
  return jbuf_trace_decode(&e, s, mask, r, stale);
}

int jbuf_trace_read_decode_update(bitbuf* b, JbufTraceState* s, uint32_t mask, JbufTraceRecord* r,
                                  uint32_t* stale) {
  const int err = jbuf_trace_read_decode(b, s, mask, r, stale);
  // A record built on a stale base passes its staleness on, so the flag stays set until a full
  // event of that kind is read.
  if (err == 0) jbuf_trace_update(r, s, *stale, 0);
  return err;
}

// Both kinds set the one time base that the next insert is measured from. A nonzero `b` marks the
// pull side stale and 0 leaves it alone; a reset changes nothing.
void jbuf_trace_update(const JbufTraceRecord* r, JbufTraceState* s, uint32_t a, uint32_t b) {
  if (r->kind == 1) {
    s->last_pull = *r;
    s->last_time_us = r->time_us;
    s->pull_stale = a;
  } else if (r->kind == 0) {
    s->last_insert = *r;
    s->last_time_us = r->arrival_us;
    s->insert_stale = a;
    if (b != 0) s->pull_stale = b;
  }
}

void jbuf_trace_mark_stale(JbufTraceState* s) { s->insert_stale = s->pull_stale = 1; }

void jbuf_trace_random_event(uint32_t* x, JbufTraceEvent* e, uint32_t type) {
  auto next = [x] { return *x = *x * 22695477u + 1; };
  // Leaves junk in the fields the type does not use, so that a comparison looking at them would
  // show it.
  std::memset(e, 254, sizeof *e);
  e->type = type;
  uint32_t* v = e->e;
  switch (type) {
    case 1:
      v[0] = next() & 0x7FFFFF, v[1] = next() & 1, v[2] = next() & 1023;
      v[3] = next() & 3, v[4] = next() & 1, v[5] = next() & 7;
      break;
    case 2:
      // The multiplier is 1 modulo 4, so (*x + 1) & 3 equals the low two bits that the following
      // next() produces.
      v[2] = (*x + 1) & 3, next();
      v[0] = next() & 0x7FFFFF, v[1] = next() & 1, v[3] = next() & 1023, v[4] = next() & 3, v[5] = next() & 7;
      break;
    case 4: v[0] = next() & 31; break;
    case 5:
      v[0] = next() & 31;
      v[1] = (*x + 1) & 3, next();
      v[2] = (*x + 1) & 3, next();
      v[3] = ~*x & 1, next();
      break;
    case 6: v[0] = (*x + 1) & 3, next(); break;
    default: break;
  }
}

int jbuf_trace_event_equal(const JbufTraceEvent* a, const JbufTraceEvent* b) {
  if (a->type != b->type) return 0;
  const uint32_t* x = a->e;
  const uint32_t* y = b->e;
  switch (a->type) {
    case 1: return x[0] == y[0] && x[1] == y[1] && x[2] == y[2] && x[3] == y[3] && x[4] == y[4];
    // Compares only what is sent for the outcome: two lost pulls with different sequence numbers
    // are equal.
    case 2: {
      if (x[2] != y[2] || x[0] != y[0] || x[1] != y[1]) return 0;
      if (x[2] == 0 || x[2] == 3)
        if (x[3] != y[3] || x[4] != y[4]) return 0;
      return x[2] != 3 || x[5] == y[5];
    }
    case 5: return x[0] == y[0] && x[1] == y[1] && x[2] == y[2] && x[3] == y[3];
    case 4:
    case 6: return x[0] == y[0];
    default: return 1;
  }
}
