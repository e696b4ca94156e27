/*
 * Checks how packet events are squeezed into a bit trace and recovered from it, and how the bit
 * ring beneath behaves at its edges. Most coder tests go through Trace: Pack feeds packet records
 * to the coder in sending order, and Read flushes them and decodes the result into pairs of event
 * code and rebuilt record. Codes then reduces these to the codes a test compares. The ring test
 * works on bitbuf directly.
 */
#include <gtest/gtest.h>

#include <vector>

#include "voice/engine/event_coder.h"

namespace {

// Codes a run of records and reads the trace back through the packet coder's payload.
struct Trace {
  explicit Trace(int codec) : codec(codec) {
    const event_coder_config config{codec, 512, 4, nullptr, nullptr};
    EXPECT_EQ(event_coder_new(&coder, &config), 0);
  }
  ~Trace() { event_coder_free(&coder); }

  void Pack(uint32_t t_us, uint32_t seq, uint32_t vad = 1, uint32_t tbn = 1, uint32_t fec = 0) {
    // The record's order differs from the parameters: fec comes before vad and tbn. They share one
    // integer type, so a swap would compile unnoticed.
    event_record r{t_us, seq, fec, vad, tbn, 0};
    ASSERT_EQ(event_bitbuf_pack(coder, &r), 0);
  }

  // Codes and records until the bits run out; padding may add a trailing event.
  std::vector<std::pair<uint32_t, event_record>> Read() {
    uint8_t packet[512];
    uint32_t bytes = sizeof packet;
    event_coder_flush(coder, packet, &bytes);
    bitbuf bits{packet, 0, bytes * 8, bytes * 8};  // init would clear the bytes
    uint32_t header;
    // The flushed packet opens with 8 header bits, which must be consumed before the first event
    // can be decoded.
    bitbuf_read(&bits, &header, 8, BITBUF_CONSUME);
    std::vector<std::pair<uint32_t, event_record>> events;
    // One decoder must see the whole trace in order, because events such as EVENT_SAME_8 are
    // rebuilt from the state left by those before them.
    event_decoder decoder{codec, {}};
    event_record r;
    uint32_t code;
    while (event_bitbuf_suggest(&bits, &decoder, &r, &code, nullptr) == 0) events.push_back({code, r});
    return events;
  }

  int codec;
  event_coder* coder = nullptr;
};

// Compares just the first n, since padding may add an event. With fewer events the result is
// shorter, so the comparison fails instead of reading past the end.
std::vector<uint32_t> Codes(const std::vector<std::pair<uint32_t, event_record>>& events, size_t n) {
  std::vector<uint32_t> codes;
  for (size_t i = 0; i < n && i < events.size(); ++i) codes.push_back(events[i].first);
  return codes;
}

TEST(EventCoder, SteadyPacketsGiveOneSame8PerEight) {
  Trace trace(15);
  // The first packet becomes the I-frame and the other 16 form two groups of eight. A group
  // decodes to its last packet, so the second ends at sequence 16.
  for (uint32_t i = 0; i < 17; ++i) trace.Pack(1000000 + 20000 * i, i);
  const auto events = trace.Read();
  EXPECT_EQ(Codes(events, 3), (std::vector<uint32_t>{EVENT_IFRAME, EVENT_SAME_8, EVENT_SAME_8}));
  EXPECT_EQ(events[2].second.seq, 16u);
  EXPECT_EQ(events[2].second.timestamp_us, 1000000u + 16 * 20000);
}

TEST(EventCoder, HeldPacketsGoOutBeforeAChange) {
  Trace trace(15);
  trace.Pack(0, 0);
  // Five even steps do not fill a group of eight, so they are held. The 21 ms step then forces
  // them out as one EVENT_SAME_N, ending at sequence 5, ahead of its own event.
  for (uint32_t i = 1; i <= 5; ++i) trace.Pack(20000 * i, i);
  trace.Pack(100000 + 21000, 6);  // 21 ms
  trace.Pack(121000 + 38000, 7);  // 38 ms
  trace.Pack(159000 + 24000, 8);  // 24 ms
  const auto events = trace.Read();
  EXPECT_EQ(Codes(events, 5), (std::vector<uint32_t>{EVENT_IFRAME, EVENT_SAME_N, EVENT_TIME_CHANGE_SMALL,
                                                     EVENT_IFRAME, EVENT_TIME_CHANGE_LARGE}));
  EXPECT_EQ(events[1].second.seq, 5u);
  EXPECT_EQ(events[4].second.timestamp_us, 183000u);
}

TEST(EventCoder, VoiceStartNeedsAnIFrameAndVoiceEndDoesNot) {
  for (int codec : {15, 5}) {
    Trace trace(codec);
    trace.Pack(0, 0, 0, 1);
    trace.Pack(30000, 1, 1, 2);  // voice starts, talk burst advanced
    trace.Pack(60000, 2, 0, 2);  // voice ends
    const auto events = trace.Read();
    // With codec 15 the start of voice, with its new talk burst number, takes a full I-frame; with
    // codec 5 a flag change is enough.
    const uint32_t start = codec == 15 ? EVENT_IFRAME : EVENT_VAD_CHANGE;
    EXPECT_EQ(Codes(events, 3), (std::vector<uint32_t>{EVENT_IFRAME, start, EVENT_VAD_CHANGE})) << codec;
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[2].second.vad, 0u);
    EXPECT_EQ(events[2].second.seq, 2u);
  }
}

TEST(EventCoder, IFrameTimeIsWholeMilliseconds) {
  Trace trace(15);
  trace.Pack(1234567, 3);
  const auto events = trace.Read();
  ASSERT_FALSE(events.empty());
  // 1234.567 ms comes back as 1235 ms, so the time is not cut off to 1234. Tests that compare
  // exact I-frame times need whole milliseconds.
  EXPECT_EQ(events[0].second.timestamp_us, 1235000u);
  EXPECT_EQ(events[0].second.seq, 3u);
}

TEST(EventCoder, TracingOffDoesNothing) {
  // Zeros where Trace passes 512 and 4 switch tracing off. The coder is still created and must be
  // freed; packing and flushing succeed quietly, while writing the stream reports -3.
  const event_coder_config config{15, 0, 0, nullptr, nullptr};
  event_coder* coder = nullptr;
  ASSERT_EQ(event_coder_new(&coder, &config), 0);
  event_record r{0, 0, 0, 0, 0, 0};
  EXPECT_EQ(event_bitbuf_pack(coder, &r), 0);
  uint8_t buffer[8];
  uint32_t bytes = sizeof buffer;
  EXPECT_EQ(event_coder_flush(coder, buffer, &bytes), 0);
  EXPECT_EQ(event_coder_write_stream(coder, nullptr), -3);
  event_coder_free(&coder);
}

TEST(BitRing, WrapsAndRefuses) {
  uint8_t data[13];
  bitbuf ring;
  bitbuf_init_bits(&ring, data, 100);
  // The arguments are a position and a count of stored bits. With 90 of 100 bits stored, 10 are
  // free and a 16-bit write is refused.
  ASSERT_EQ(bitbuf_set_position(&ring, 80, 90), 0);
  EXPECT_EQ(bitbuf_write(&ring, 0xFFFF, 16), BITBUF_ERR_FULL);
  // Bits 80..99 then 0..9 hold a known pattern.
  ASSERT_EQ(bitbuf_set_position(&ring, 80, 0), 0);
  ASSERT_EQ(bitbuf_write(&ring, 0x2AAAAAAA, 30), 0);
  // 80 + 30 = 110, which wraps to 10 at the ring's 100 bits, not at the 104 bits of its 13 bytes.
  EXPECT_EQ(bitbuf_write_pos(&ring), 10u);
  uint32_t v = 0;
  ASSERT_EQ(bitbuf_read(&ring, &v, 30, BITBUF_CONSUME), 0);
  EXPECT_EQ(v, 0x2AAAAAAAu);
  EXPECT_EQ(bitbuf_read_pos(&ring), 10u);
  EXPECT_EQ(bitbuf_read(&ring, &v, 1, BITBUF_CONSUME), BITBUF_ERR_EMPTY);
  EXPECT_EQ(bitbuf_set_position(&ring, 101, 0), BITBUF_ERR_FULL);

  uint8_t other_data[8];
  bitbuf other;
  bitbuf_init(&other, other_data, sizeof other_data);
  const uint8_t bytes[5] = {0xDE, 0xAD, 0xBE, 0xEF, 0xA5};
  ASSERT_EQ(bitbuf_write_bytes(40, &ring, bytes), 0);
  ASSERT_EQ(bitbuf_move(40, &other, &ring), 0);
  uint8_t back[5] = {};
  ASSERT_EQ(bitbuf_peek_bytes(&other, 40, back), 0);
  EXPECT_EQ(bitbuf_stored(&other), 40u);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 5), std::vector<uint8_t>(bytes, bytes + 5));
  // The first move consumed the ring's 40 bits. The target has just 24 of its 64 bits free as
  // well, but the empty source is what gets reported.
  EXPECT_EQ(bitbuf_move(40, &other, &ring), BITBUF_ERR_EMPTY);
}

}  // namespace
