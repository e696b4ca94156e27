/*
 * Checks a packet store that queues records of odd bit lengths and cuts them into payloads behind
 * an 8-bit header, and a trace coder that turns pull and insert records into short events. The
 * packet tests append records, then take them out through emit, flush, destroy or a stream write,
 * and compare sizes and bits. The trace tests carry one state through a series of records, so an
 * expected event type depends on the records coded before it and the calls cannot be reordered
 * freely.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "voice/engine/jbuf_trace.h"
#include "voice/engine/packet_coder.h"

namespace {

// Collects payloads from the coder's output callback. Take copies the bytes, so the source buffer
// need only last for the call, and it finds its object through the context pointer. The object
// must outlive the coder, because destroying a coder can still deliver a payload.
struct Outputs {
  std::vector<std::vector<uint8_t>> payloads;
  static int Take(const uint8_t* p, uint32_t n, void* context) {
    static_cast<Outputs*>(context)->payloads.emplace_back(p, p + n);
    return 0;
  }
};

// Rounds up to whole bytes, so 20 bits give 3 bytes whose 4 spare bits are also ones. A coder that
// copied past the stated length would leave ones where pad zeros are expected.
std::vector<uint8_t> Ones(uint32_t bits) { return std::vector<uint8_t>((bits + 7) / 8, 0xFF); }

TEST(PacketCoder, CutsWholeRecordsAndPads) {
  PacketCoder* coder = nullptr;
  const PacketCoderConfig config{16, 160, nullptr, nullptr, 4};
  ASSERT_EQ(packet_coder_alloc(&coder, &config), 0);
  // Each buffer is a temporary that is gone after its statement, so append has to copy the bits
  // before it returns.
  for (uint32_t bits : {20u, 30u, 40u}) ASSERT_EQ(packet_coder_append(coder, Ones(bits).data(), bits), 0);
  uint8_t out[8];
  bitbuf d;
  bitbuf_init(&d, out, sizeof out);
  packet_coder_emit(coder, &d, 0);
  // Header and two records take 8 + 20 + 30 = 58 bits, and 6 pad bits complete the 64. The 40-bit
  // record would bring the sum to 98, so it waits for a later payload.
  ASSERT_EQ(d.fill, 64u);
  EXPECT_EQ(out[0], 0x00);                      // sequence 0, flag 0
  for (int i = 1; i < 7; ++i) EXPECT_EQ(out[i], 0xFF) << i;
  EXPECT_EQ(out[7], 0xE8);  // the last 2 record bits, then the pad bits 101000
  EXPECT_EQ(packet_coder_fill_bits(coder), 40u);  // the third record stays

  // The 40-bit record does not fit beside a header in 32 bits: a header-only payload.
  uint8_t small[4];
  bitbuf_init(&d, small, sizeof small);
  packet_coder_emit(coder, &d, 1);
  EXPECT_EQ(d.fill, 8u);
  EXPECT_EQ(small[0], 0x03);  // sequence 1, flag 1
  EXPECT_EQ(packet_coder_fill_bits(coder), 40u);
  int32_t total = 0, peak = 0;
  packet_coder_stats(coder, &total, &peak);
  // The 64-bit payload plus the 8-bit header-only one: a payload without records still counts.
  EXPECT_EQ(total, 72);
  EXPECT_EQ(peak, 72);

  // The store holds 16 bytes, or 128 bits. The next append fails for another reason: 40 bits are
  // still queued, 40 + 100 is over 128, and without an output callback nothing can be cut to make
  // room.
  EXPECT_EQ(packet_coder_append(coder, Ones(129).data(), 129), 1);  // longer than the store
  EXPECT_EQ(packet_coder_append(coder, Ones(100).data(), 100), 1);  // no room, no output
  packet_coder_destroy(&coder);
  EXPECT_EQ(coder, nullptr);
}

// A cut that ends on a byte boundary keeps the end mark of the short record behind it.
TEST(PacketCoder, ARecordRightAfterAByteAlignedCutStaysCuttable) {
  PacketCoder* coder = nullptr;
  const PacketCoderConfig config{8, 160, nullptr, nullptr, 0};
  ASSERT_EQ(packet_coder_alloc(&coder, &config), 0);
  ASSERT_EQ(packet_coder_append(coder, Ones(16).data(), 16), 0);
  ASSERT_EQ(packet_coder_append(coder, Ones(8).data(), 8), 0);
  uint8_t out[3];
  bitbuf d;
  bitbuf_init(&d, out, sizeof out);
  packet_coder_emit(coder, &d, 0);
  // Header and first record fill 8 + 16 = 24 bits exactly, so there are no pad bits and the second
  // record starts on a byte boundary. The next payload is then 8 + 8 = 16 bits.
  EXPECT_EQ(d.fill, 24u);
  bitbuf_init(&d, out, sizeof out);
  packet_coder_emit(coder, &d, 0);
  EXPECT_EQ(d.fill, 16u);
  EXPECT_EQ(packet_coder_fill_bits(coder), 0u);
  packet_coder_destroy(&coder);
}

TEST(PacketCoder, SequenceWrapsAndAFullStoreCutsOnePayload) {
  Outputs outputs;
  PacketCoder* coder = nullptr;
  // The 4-byte store holds 32 bits. With a callback set, an append that lacks room cuts a payload
  // instead of failing.
  const PacketCoderConfig config{4, 16, &Outputs::Take, &outputs, 2};
  ASSERT_EQ(packet_coder_alloc(&coder, &config), 0);
  for (int i = 0; i < 128; ++i) {
    ASSERT_EQ(packet_coder_append(coder, Ones(8).data(), 8), 0);
    ASSERT_EQ(packet_coder_flush(coder), 0);
  }
  ASSERT_EQ(outputs.payloads.size(), 128u);
  // The sequence sits in the upper seven bits of the header, above the flag, so payload 127
  // carries the highest value and the counter then returns to 0.
  EXPECT_EQ(outputs.payloads[127][0] >> 1, 127);
  EXPECT_EQ(coder->sequence, 0u);

  outputs.payloads.clear();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(packet_coder_append(coder, Ones(10).data(), 10), 0);
  EXPECT_TRUE(outputs.payloads.empty());
  ASSERT_EQ(packet_coder_append(coder, Ones(10).data(), 10), 0);  // 30 + 10 > 32: one cut
  ASSERT_EQ(outputs.payloads.size(), 1u);
  EXPECT_EQ(outputs.payloads[0].size(), 4u);  // header, 20 bits, 4 pad bits 0001
  EXPECT_EQ(outputs.payloads[0][3], 0xF1);
  // The cut took two records, since a header and three would need 38 bits. The third record and
  // the new one remain, 10 + 10 bits.
  EXPECT_EQ(packet_coder_fill_bits(coder), 20u);
  packet_coder_destroy(&coder);  // flushes the rest
  EXPECT_EQ(outputs.payloads.size(), 2u);
}

TEST(PacketCoder, WritesLengthPrefixedBlobs) {
  PacketCoder* coder = nullptr;
  const PacketCoderConfig config{2048, 160, nullptr, nullptr, 0};
  ASSERT_EQ(packet_coder_alloc(&coder, &config), 0);
  cdsp_stream s;
  cdsp_stream_open_memory(&s, "wb");
  ASSERT_EQ(packet_coder_write_stream(coder, &s), 0);
  // An empty store writes just a zero length in three bytes, which is also the end mark after the
  // last blob. The rewind lets the next write start over it.
  EXPECT_EQ(cdsp_stream_tell(&s), 3u);
  EXPECT_EQ(std::memcmp(cdsp_stream_data(&s), "\0\0\0", 3), 0);
  cdsp_stream_rewind(&s);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(packet_coder_append(coder, Ones(40).data(), 40), 0);  // 1500 bytes
  ASSERT_EQ(packet_coder_write_stream(coder, &s), 0);
  const uint8_t* b = cdsp_stream_data(&s);
  const uint32_t first = uint32_t(b[0]) << 16 | b[1] << 8 | b[2];
  // Lengths are three bytes, high byte first. One header byte and 199 records of 5 bytes make 996;
  // a 200th would make 1001. The remaining 101 records go into the second blob.
  EXPECT_EQ(first, 1u + 199 * 5);  // whole 40-bit records up to 1000 bytes
  const uint32_t second = uint32_t(b[3 + first]) << 16 | b[4 + first] << 8 | b[5 + first];
  EXPECT_EQ(second, 1u + 101 * 5);
  EXPECT_EQ(cdsp_stream_tell(&s), 3 + first + 3 + second + 3);
  cdsp_stream_close(&s);
  packet_coder_destroy(&coder);
}

// Random records through random destinations come out whole, in order, bit for bit.
TEST(PacketCoder, RandomRecordsComeOutWholeAndInOrder) {
  PacketCoder* coder = nullptr;
  const PacketCoderConfig config{37, 160, nullptr, nullptr, 3};
  ASSERT_EQ(packet_coder_alloc(&coder, &config), 0);
  uint32_t x = 99;
  auto next = [&x] { return x = x * 1664525u + 1013904223u; };
  std::vector<std::vector<uint8_t>> queued;  // one byte per bit
  // Index of the first queued record not yet seen in a payload.
  size_t taken = 0;
  for (int round = 0; round < 400; ++round) {
    for (int k = int(next() % 3); k > 0; --k) {
      // Lengths run from 8 to 100 bits. The minimum of 8 matters to the check below: at most 7 pad
      // bits remain after the last record, so padding cannot be taken for another record.
      const uint32_t bits = 8 + next() % 93;
      std::vector<uint8_t> record((bits + 7) / 8);
      for (uint8_t& b : record) b = uint8_t(next() >> 24);
      // A refused record is left out of the expected queue, so the test also relies on a failed
      // append leaving the store unchanged.
      if (packet_coder_append(coder, record.data(), bits) != 0) continue;
      std::vector<uint8_t> expanded(bits);
      for (uint32_t i = 0; i < bits; ++i) expanded[i] = (record[i / 8] >> (7 - i % 8)) & 1;
      queued.push_back(expanded);
    }
    uint8_t out[40];
    bitbuf d;
    // Destinations run from 8 to 39 bytes. The smallest leaves 56 bits beside the header, so a
    // longer record at the front gives a header-only payload and has to come out later.
    bitbuf_init(&d, out, 8 + next() % 32);
    packet_coder_emit(coder, &d, 0);
    if (d.fill == 0) continue;
    ASSERT_EQ(d.fill % 8, 0u);
    uint32_t at = 8;
    while (taken < queued.size() && d.fill - at >= queued[taken].size()) {
      for (uint32_t i = 0; i < queued[taken].size(); ++i)
        ASSERT_EQ((out[(at + i) / 8] >> (7 - (at + i) % 8)) & 1, queued[taken][i]) << round << " bit " << i << " of " << queued[taken].size() << " at " << at << " fill " << d.fill;
      at += uint32_t(queued[taken++].size());
    }
    ASSERT_LT(d.fill - at, 8u) << round;  // only pad bits remain
  }
  EXPECT_GT(taken, 100u);
  packet_coder_destroy(&coder);
}

JbufTraceRecord Pull(uint32_t time_us, uint32_t seq) {
  // Zeroes the fields not set here, so the later comparison sees defined values.
  JbufTraceRecord r{};
  r.kind = 1;
  r.time_us = time_us;
  r.seq = seq;
  r.tbn = 1;
  return r;
}

JbufTraceRecord Insert(uint32_t arrival_us, uint32_t seq) {
  JbufTraceRecord r{};
  r.arrival_us = r.time_us = arrival_us;
  r.seq = seq;
  r.tbn = 2;
  r.present = 1;
  return r;
}

// Encodes, writes, reads back, decodes and updates like the trace object; returns the event.
JbufTraceEvent Code(JbufTraceState* s, const JbufTraceRecord& r, JbufTraceRecord* decoded, uint32_t* bits) {
  JbufTraceEvent e{};
  uint32_t refresh = 0;
  // Encoding comes before the state update, because the event is expressed relative to the
  // previous records held in the state.
  jbuf_trace_encode(&r, s, s->seq_mask, 0, &e, &refresh);
  uint8_t storage[8];
  bitbuf b;
  bitbuf_init(&b, storage, sizeof storage);
  EXPECT_EQ(jbuf_trace_write(&b, &e), 0);
  *bits = b.fill;
  uint32_t stale = 0;
  // The reader works on a copy, so reading cannot advance the writer's state; the update below
  // does that once.
  JbufTraceState reader = *s;
  EXPECT_EQ(jbuf_trace_read_decode_update(&b, &reader, s->seq_mask, decoded, &stale), 0);
  EXPECT_EQ(jbuf_trace_record_equal(decoded, &r), 1);
  // Updates from the decoded record, not the original, so that rounding does not build up between
  // writer and reader.
  jbuf_trace_update(decoded, s, 0, refresh);
  return e;
}

TEST(JbufTrace, PullAndInsertCodes) {
  JbufTraceState s{};
  s.seq_mask = 1023;
  JbufTraceRecord d;
  uint32_t bits = 0;
  EXPECT_EQ(Code(&s, Pull(1000000, 7), &d, &bits).type, JBUF_EVENT_PULL_FULL);
  EXPECT_EQ(Code(&s, Pull(1020000, 8), &d, &bits).type, JBUF_EVENT_PULL_PREDICTED);
  EXPECT_EQ(bits, 1u);
  JbufTraceEvent e = Code(&s, Pull(1041400, 9), &d, &bits);
  EXPECT_EQ(e.type, JBUF_EVENT_PULL_SHIFTED);
  EXPECT_EQ(e.e[0], 2u);
  // The pull came 21.4 ms after the last one and is coded as 21 ms, so the record comparison has
  // to accept the lost 400 us. The next interval counts from this rounded time: 1064000 - 1041000
  // is 23 ms.
  EXPECT_EQ(d.time_us, 1041000u);  // +21 ms exactly
  EXPECT_EQ(Code(&s, Pull(1064000, 10), &d, &bits).type, JBUF_EVENT_PULL_FULL);  // +23 ms

  EXPECT_EQ(Code(&s, Insert(2000000, 100), &d, &bits).type, JBUF_EVENT_INSERT_FULL);
  EXPECT_EQ(Code(&s, Insert(2020000, 101), &d, &bits).type, JBUF_EVENT_INSERT_NEXT);
  e = Code(&s, Insert(2050000, 105), &d, &bits);
  EXPECT_EQ(e.type, JBUF_EVENT_INSERT_GAP);
  // Sequence numbers 102, 103 and 104 are missing between 101 and 105.
  EXPECT_EQ(e.e[1], 3u);
  EXPECT_EQ(Code(&s, Insert(2060000, 110), &d, &bits).type, JBUF_EVENT_INSERT_FULL);  // gap 5
  EXPECT_EQ(Code(&s, Insert(2100000, 111), &d, &bits).type, JBUF_EVENT_INSERT_FULL);  // 40 ms
  EXPECT_EQ(Code(&s, Insert(2090000, 112), &d, &bits).type, JBUF_EVENT_INSERT_FULL);  // before the last

  jbuf_trace_mark_stale(&s);
  // 20 ms and one sequence number after the last insert, which would otherwise be coded as the
  // next insert. The pull below would likewise be predicted; the insert in between does not lift
  // the stale mark for pulls.
  EXPECT_EQ(Code(&s, Insert(2110000, 113), &d, &bits).type, JBUF_EVENT_INSERT_FULL);
  const uint32_t next_pull = s.last_pull.time_us + 20000;
  EXPECT_EQ(Code(&s, Pull(next_pull, s.last_pull.seq + 1), &d, &bits).type, JBUF_EVENT_PULL_FULL);
}

TEST(JbufTrace, RandomEventStreamsReadBackEqual) {
  uint32_t generator = 12345;
  std::vector<JbufTraceEvent> events;
  for (int i = 0; i < 500; ++i) {
    JbufTraceEvent e;
    jbuf_trace_random_event(&generator, &e, (generator >> 16) % 7);
    events.push_back(e);
  }
  std::vector<uint8_t> storage(4096);
  bitbuf b;
  bitbuf_init(&b, storage.data(), uint32_t(storage.size()));
  for (const JbufTraceEvent& e : events) ASSERT_EQ(jbuf_trace_write(&b, &e), 0);
  for (const JbufTraceEvent& e : events) {
    JbufTraceEvent peeked{}, back{};
    // A peek leaves the read position alone, so the read that follows must return the same event.
    ASSERT_EQ(jbuf_trace_serialise(&b, &peeked, BITBUF_PEEK), 0);
    ASSERT_EQ(jbuf_trace_read(&b, &back), 0);
    EXPECT_EQ(jbuf_trace_event_equal(&e, &back), 1);
    EXPECT_EQ(jbuf_trace_event_equal(&peeked, &back), 1);
  }
  JbufTraceEvent none{};
  EXPECT_EQ(jbuf_trace_read(&b, &none), BITBUF_ERR_EMPTY);
}

}  // namespace
