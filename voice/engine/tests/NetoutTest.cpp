/*
 * Drives the packet output stage from audio or coded frames to finished payloads and reads them
 * back. Each block follows the same order: netout_begin_packet supplies the buffer, netout_pack
 * adds frames, and netout_update closes the block and returns the bytes used. Sequence numbers,
 * talk bursts and the ring of earlier blocks live in the stage, so results depend on the blocks
 * before. Payloads are checked by their header bits, by the payload reader, or by decoding them
 * with the codec libraries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "voice/engine/netout.h"

// The library's header declares C functions without C linkage.
extern "C" {
#include <bcg729/decoder.h>
}
#include <spandsp.h>

namespace {

// One 20 ms mono frame, 640 float samples at 32000 Hz, which makes 2560 bytes.
struct Block {
  explicit Block(uint32_t n) {
    const pspace_config config{PSPACE_KIND_TRANSFORM, 32000, 20, 5, 48000, 48000, 1};
    EXPECT_EQ(pspace_create(&r, &config), 0);
    std::vector<float> v(640);
    // n sets the frequency, so each block number codes to different bytes and a frame from the
    // wrong block can be noticed.
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(2000.0 * std::sin(0.01 * double(i * (n + 2))));
    pspace_attach_buffer(r, v.data(), 2560, PSPACE_MONO, PSPACE_KIND_TRANSFORM);
    r->activity = 2;
  }
  ~Block() { pspace_destroy(&r); }
  pspace* r = nullptr;
};

// A codec 15 stage whose ring of earlier blocks has the given depth, with the redundant copy
// limited to 8000 bit/s.
struct Stage {
  explicit Stage(uint32_t depth) {
    const netout_config config{15, 0, 24000, 24000, 24000, 32000, 20, 1, PSPACE_KIND_TRANSFORM, 0, depth, 512,
                               nullptr, nullptr};
    EXPECT_EQ(netout_new(&config, &s), 0);
    EXPECT_EQ(netout_set_fec_bitrate(s, 8000), 0);
  }
  ~Stage() { netout_free(&s); }
  // One block; with `frame` null nothing is packed.
  std::vector<uint8_t> Run(const pspace* frame, uint32_t fec_delay, uint32_t time) {
    std::vector<uint8_t> packet(1288);
    // The stage writes into this vector until netout_update, so it must not be resized before
    // then.
    netout_begin_packet(s, packet.data(), uint32_t(packet.size()), fec_delay);
    if (frame) {
      EXPECT_EQ(netout_pack(s, nullptr, frame, frame), 0);
    }
    // Cuts the buffer to the bytes used. A block that sends nothing returns 0 and leaves an empty
    // vector, which the callers test for.
    packet.resize(size_t(netout_update(s, time)));
    return packet;
  }
  netout* s = nullptr;
};

// The coded mono bytes of the payload's second frame, or none.
std::vector<uint8_t> SecondFrame(const std::vector<uint8_t>& packet) {
  payload_reader* reader = nullptr;
  const payload_reader_config config{15, 1, 20};
  EXPECT_EQ(payload_reader_new(&config, &reader), 0);
  // Picks the redundant frame of the payload rather than the main one.
  payload_reader_load_second(reader, packet.data(), uint32_t(packet.size()));
  const pspace_config fc{PSPACE_KIND_CODED, 32000, 20, 1, 48000, 48000, 0};
  pspace* frame = nullptr;
  pspace_create(&frame, &fc);
  uint32_t word;
  std::vector<uint8_t> bytes;
  // A nonzero result means there is no second frame to read, and the function then returns an
  // empty vector.
  if (payload_reader_unpack(reader, frame, &word) == 0) {
    uint32_t n = 0;
    const auto* p = static_cast<const uint8_t*>(pspace_get_buffer(frame, PSPACE_MONO, &n));
    // Copied out here because the frame is destroyed just below.
    if (p) bytes.assign(p, p + n);
  }
  pspace_destroy(&frame);
  payload_reader_free(&reader);
  return bytes;
}

// Sends six blocks with a delay of three. Blocks 0 to 2 have nothing that far back and must say so
// in the header; block 3 carries block 0, block 4 carries block 1 and block 5 carries block 2.
TEST(Netout, FecCarriesTheFrameThreeBlocksBack) {
  Stage stage(7);
  std::vector<std::vector<uint8_t>> packets;
  for (uint32_t n = 0; n < 6; ++n) {
    Block block(n);
    packets.push_back(stage.Run(block.r, 3, 20000 * n));
  }
  ASSERT_GE(packets[0].size(), 4u);
  EXPECT_EQ(packets[0][1], 0);             // sequence 0
  // Byte 0 holds the delay in its top three bits and the talk burst in bits 2 and 3; byte 1 is the
  // sequence number.
  EXPECT_EQ((packets[0][0] >> 2) & 3, 1);  // talk burst 1
  for (uint32_t n = 0; n < 3; ++n) {
    EXPECT_EQ(packets[n][0] >> 5, 0) << n;
    EXPECT_TRUE(SecondFrame(packets[n]).empty()) << n;
  }
  for (uint32_t n = 3; n < 6; ++n) {
    EXPECT_EQ(packets[n][0] >> 5, 3) << n;
    EXPECT_EQ(packets[n][1], n) << n;
    const size_t fec = SecondFrame(packets[n]).size();
    EXPECT_GT(fec, 10u) << n;
    // 8000 bit/s over 20 ms is 160 bits, or 20 bytes.
    EXPECT_LE(fec, 20u) << n;  // the 8000 bit/s budget
  }
  // Block 3 carries block 0 at 8000 bit/s: the same bytes as block 0 coded alone at that rate.
  Stage low(0);
  // The bytes can match only because both coders start fresh: block 0 is the first frame the
  // redundant coder sees in the stage above and the first one coded here.
  netout_set_bitrates(low.s, 8000, 8000);
  Block first(0);
  const std::vector<uint8_t> alone = low.Run(first.r, 0, 0);
  ASSERT_GE(alone.size(), 5u);
  // Four bytes precede the coded frame, the last of them its length, and one byte follows it. A
  // 20-byte frame would make a 25-byte packet.
  ASSERT_EQ(alone.size(), 5u + alone[3]);
  EXPECT_EQ(SecondFrame(packets[3]), std::vector<uint8_t>(alone.begin() + 4, alone.begin() + 4 + alone[3]));
}

TEST(Netout, NoFecDelayAddsNothing) {
  Stage stage(7);
  for (uint32_t n = 0; n < 9; ++n) {
    Block block(n);
    // Times step by 20000 for each 20 ms block, so they are in microseconds.
    const std::vector<uint8_t> packet = stage.Run(block.r, 0, 20000 * n);
    EXPECT_EQ(packet[0] >> 5, 0);
    EXPECT_TRUE(SecondFrame(packet).empty());
  }
  // The ring was filled all along: asking for a delay now finds block 6.
  Block block(9);
  // Block 9 minus a delay of three is block 6. It can be found only if earlier blocks were stored
  // even while no delay was asked for.
  EXPECT_FALSE(SecondFrame(stage.Run(block.r, 3, 180000)).empty());
}

TEST(Netout, TalkBurstEndsWithOneHeaderOnlyPacket) {
  Stage stage(0);
  for (uint32_t n = 0; n < 3; ++n) {
    Block block(n);
    stage.Run(block.r, 0, 20000 * n);
  }
  // The first block without a frame closes the burst with a two-byte header that takes sequence 3,
  // after packets 0 to 2.
  const std::vector<uint8_t> end = stage.Run(nullptr, 0, 60000);
  ASSERT_EQ(end.size(), 2u);
  // Bit 0x10 of byte 0 marks the end of the burst.
  EXPECT_EQ(end[0] & 0x10, 0x10);
  EXPECT_EQ(end[1], 3);
  // Further empty blocks send nothing and use no sequence number, which is why the next packet
  // below carries 4 and not 5.
  EXPECT_TRUE(stage.Run(nullptr, 0, 80000).empty());
  Block again(4);
  const std::vector<uint8_t> next = stage.Run(again.r, 0, 100000);
  EXPECT_EQ((next[0] >> 2) & 3, 2);  // a new talk burst
  EXPECT_EQ(next[1], 4);
}

// In this layout the payload is one ovc2_list struct of fixed size instead of a byte stream, so
// the buffer and the returned length are both its full size.
TEST(Netout, Ovc2ListTakesThreeFrames) {
  const netout_config config{4, 1, 24000, 0, 0, 32000, 20, 1, PSPACE_KIND_CODED, 0, 7, 0, nullptr, nullptr};
  netout* s = nullptr;
  ASSERT_EQ(netout_new(&config, &s), 0);
  const pspace_config fc{PSPACE_KIND_CODED, 32000, 20, 1, 48000, 48000, 0};
  pspace* frame = nullptr;
  ASSERT_EQ(pspace_create(&frame, &fc), 0);
  // The content is not inspected; only the length of 30 has to come back in the list.
  const uint8_t coded[30] = {7, 7, 7};
  pspace_attach_buffer(frame, coded, 30, PSPACE_MONO, PSPACE_KIND_CODED);
  frame->activity = 2;
  std::vector<uint8_t> packet(sizeof(ovc2_list));
  netout_begin_packet(s, packet.data(), uint32_t(packet.size()), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(netout_pack(s, nullptr, frame, nullptr), 0);
  // The list has room for three frames. The fourth is refused with -4 and leaves the first three
  // in place, as the count below confirms.
  EXPECT_EQ(netout_pack(s, nullptr, frame, nullptr), -4);
  ASSERT_EQ(netout_update(s, 0), int(sizeof(ovc2_list)));
  ovc2_list list;
  // Copied into a real struct because a byte vector should not be read through an ovc2_list
  // pointer.
  std::memcpy(&list, packet.data(), sizeof list);
  EXPECT_EQ(list.count, 3u);
  EXPECT_EQ(list.toggle, 1u);
  EXPECT_EQ(list.frames[2].bytes, 30u);
  EXPECT_EQ(list.frames[2].rate_code, 22);
  EXPECT_EQ(list.frames[2].no_voice, 0u);
  pspace_destroy(&frame);
  netout_free(&s);
}

// From the codec 15 configuration on, one field at a time is corrected, so each error code can be
// tied to a single cause: first the 30 ms frame, then the second maximum bitrate of 64000.
TEST(Netout, CreationAndBitrateLimits) {
  netout* s = nullptr;
  netout_config config{12, 0, 64000, 0, 0, 8000, 20, 1, 4, 0, 0, 0, nullptr, nullptr};
  EXPECT_EQ(netout_new(&config, &s), -2);  // no iLBC coder
  config = {5, 0, 64000, 0, 0, 8000, 30, 1, 4, 0, 0, 0, nullptr, nullptr};
  EXPECT_EQ(netout_new(&config, &s), -9);
  config = {15, 0, 24000, 24000, 24000, 32000, 30, 1, 2, 0, 7, 0, nullptr, nullptr};
  EXPECT_EQ(netout_new(&config, &s), -9);
  config.frame_ms = 20;
  config.bitrate_b_max = 64000;
  EXPECT_EQ(netout_new(&config, &s), -5);
  config.bitrate_b_max = 24000;
  ASSERT_EQ(netout_new(&config, &s), 0);
  // 32000 is above the maximum of 24000 given at creation, and the redundant bitrate is held to a
  // limit in the same way.
  EXPECT_EQ(netout_set_bitrates(s, 32000, 8000), -5);
  EXPECT_EQ(netout_set_fec_bitrate(s, 32000), -5);
  // Null is an accepted argument here: the setter returns an error and the getter returns 0.
  EXPECT_EQ(netout_set_bitrates(nullptr, 1, 1), -1);
  EXPECT_EQ(netout_bitrate_a(nullptr), 0u);
  // Uses up sequence 0 before any packet is sent, so the first one goes out as 1.
  netout_skip_sequence(s);
  std::vector<uint8_t> packet(1288);
  Block block(0);
  netout_begin_packet(s, packet.data(), 1288, 0);
  netout_pack(s, nullptr, block.r, block.r);
  ASSERT_GT(netout_update(s, 0), 0);
  EXPECT_EQ(packet[1], 1);  // the skipped sequence number
  EXPECT_EQ(netout_trace_write(s, nullptr), -3);
  netout_free(&s);
}

// Decodes a standard payload with the codec libraries' own decoders (8000 or 16000 Hz out).
std::vector<int16_t> DecodeStandard(int codec, const std::vector<uint8_t>& payload, void* state) {
  std::vector<int16_t> out;
  if (codec == 5 || codec == 6) {
    // Both G.711 laws code one sample in each byte, so no decoder state is needed and the pointer
    // may be null.
    for (uint8_t b : payload) out.push_back(codec == 5 ? alaw_to_linear(b) : ulaw_to_linear(b));
  } else if (codec == 7) {
    // At 64000 bit/s G.722 yields two samples for each byte, so 160 bytes need room for 320. The
    // second resize trims to the count the decoder returns.
    out.resize(payload.size() * 2);
    out.resize(size_t(g722_decode(static_cast<g722_decode_state_t*>(state), out.data(), payload.data(),
                                  int(payload.size()))));
  } else {
    // G.729 speech comes in 10-byte frames of 80 samples. Leftover bytes shorter than a frame are
    // not decoded.
    for (size_t at = 0; at + 10 <= payload.size(); at += 10) {
      int16_t pcm[80];
      bcg729Decoder(static_cast<bcg729DecoderChannelContextStruct*>(state), payload.data() + at, 10, 0, 0, 0, pcm);
      out.insert(out.end(), pcm, pcm + 80);
    }
  }
  return out;
}

// Share of a signal's power at one frequency (Goertzel), 0..1.
double ToneShare(const std::vector<int16_t>& x, double hz, double rate) {
  const double w = 2.0 * M_PI * hz / rate;
  double s1 = 0, s2 = 0, total = 0;
  for (int16_t v : x) {
    // The recursion resonates at w, so two running values are enough to get the power at that one
    // frequency without a full transform.
    const double s0 = v + 2.0 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
    total += double(v) * v;
  }
  const double tone = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
  // A pure sine of amplitude A over N samples gives a tone power of (AN/2)^2 and a total of
  // NA^2/2, so the result is 1. An all-zero or empty signal returns 0 instead of dividing by zero.
  return total > 0 ? 2.0 * tone / (double(x.size()) * total) : 0.0;
}

// Each standard codec with a coder here codes a 1 kHz tone given at the engine rate into a
// payload of its own size that its own decoder plays back as that tone.
TEST(Netout, StandardCodecsCodeTimeSamples) {
  struct Case {
    int codec;
    uint32_t bytes;
    double rate;
  };
  // At 64000 bit/s 20 ms takes 160 bytes, while G.729 packs it into two 10-byte frames. The rate
  // is that of the decoded audio, 16000 Hz for G.722.
  const Case cases[] = {{5, 160, 8000}, {6, 160, 8000}, {7, 160, 16000}, {17, 20, 8000}, {18, 20, 8000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    const netout_config config{c.codec, 0, 64000, 0, 0, 32000, 20, 1, PSPACE_KIND_PCM, 0, 7, 0, nullptr, nullptr};
    netout* s = nullptr;
    ASSERT_EQ(netout_new(&config, &s), 0);
    // One decoder serves all 25 blocks, since G.722 and G.729 predict from earlier audio and a new
    // one for each packet would lose that history.
    void* decoder = c.codec == 7 ? static_cast<void*>(g722_decode_init(nullptr, 64000, 0))
                    : c.codec >= 17 ? static_cast<void*>(initBcg729DecoderChannel())
                                    : nullptr;
    const pspace_config fc{PSPACE_KIND_PCM, 32000, 20, 1, 48000, 48000, 1};
    pspace* frame = nullptr;
    ASSERT_EQ(pspace_create(&frame, &fc), 0);
    std::vector<int16_t> played;
    for (uint32_t block = 0; block < 25; ++block) {
      std::vector<float> tone(640);
      // The phase runs on from the block number; restarting it in each block could add jumps that
      // spread power away from 1 kHz.
      for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = float(0.3 * std::sin(2.0 * M_PI * 1000.0 * double(block * 640 + i) / 32000.0));
      pspace_attach_buffer(frame, tone.data(), 2560, PSPACE_MONO, PSPACE_KIND_PCM);
      frame->activity = 2;
      std::vector<uint8_t> packet(200);
      netout_begin_packet(s, packet.data(), uint32_t(packet.size()), 0);
      ASSERT_EQ(netout_pack(s, nullptr, frame, frame), 0);
      packet.resize(size_t(netout_update(s, block * 20000)));
      // These payloads have no header of their own, so the size must match exactly and the
      // sequence number is read through netout_last_header.
      ASSERT_EQ(packet.size(), c.bytes);
      netout_header header;
      netout_last_header(s, &header);
      EXPECT_EQ(header.sequence, block);
      const auto pcm = DecodeStandard(c.codec, packet, decoder);
      // Leaves out the first 100 ms, while coder and decoder are still settling, so the tone share
      // is measured on 20 steady blocks.
      if (block >= 5) played.insert(played.end(), pcm.begin(), pcm.end());
    }
    EXPECT_GT(ToneShare(played, 1000.0, c.rate), 0.9);
    // Each decoder must be released by the library that made it; the G.711 cases have none.
    if (c.codec == 7) g722_decode_free(static_cast<g722_decode_state_t*>(decoder));
    if (c.codec >= 17) closeBcg729DecoderChannel(static_cast<bcg729DecoderChannelContextStruct*>(decoder));
    pspace_destroy(&frame);
    netout_free(&s);
  }
}

// G.729 annex B: silence becomes a 2-byte descriptor, then blocks with nothing to send.
TEST(Netout, G729SilenceSendsDescriptorsOnly) {
  const netout_config config{18, 0, 64000, 0, 0, 32000, 20, 1, PSPACE_KIND_PCM, 0, 0, 0, nullptr, nullptr};
  netout* s = nullptr;
  ASSERT_EQ(netout_new(&config, &s), 0);
  const pspace_config fc{PSPACE_KIND_PCM, 32000, 20, 1, 48000, 48000, 1};
  pspace* frame = nullptr;
  ASSERT_EQ(pspace_create(&frame, &fc), 0);
  std::vector<float> silence(640, 0.0f);
  std::vector<uint32_t> sizes;
  // One second of silence gives the coder's voice detection time to leave speech mode.
  for (uint32_t block = 0; block < 50; ++block) {
    pspace_attach_buffer(frame, silence.data(), 2560, PSPACE_MONO, PSPACE_KIND_PCM);
    std::vector<uint8_t> packet(200);
    netout_begin_packet(s, packet.data(), 200, 0);
    ASSERT_EQ(netout_pack(s, nullptr, frame, nullptr), 0);
    sizes.push_back(uint32_t(netout_update(s, block * 20000)));
  }
  // The block in which the descriptor appears is not fixed, so it is searched for; only the end
  // state, nothing to send, is tied to a position.
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), 2u), sizes.end());
  EXPECT_EQ(sizes.back(), 0u);
  pspace_destroy(&frame);
  netout_free(&s);
}

}  // namespace
