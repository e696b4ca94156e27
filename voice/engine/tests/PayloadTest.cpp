/*
 * Checks the voice payload format from single quantisers up to whole payloads. Element tests write
 * one typed element from a frame record and read it back into a fresh one. Payload tests run the
 * writer in its fixed order of begin, add frame and finish, then load the bytes into a reader and
 * unpack frames until it returns non-zero. Others feed truncated input, tight capacities,
 * in-memory record lists and RTP headers, where the exact result codes and lengths matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "voice/engine/codec_table.h"
#include "voice/engine/payload.h"
#include "voice/engine/payload_elements.h"

namespace {

// Owns one pspace record for a test. An empty frame is created as a coded one and then stripped,
// so tests start with no formats present. The constructor uses EXPECT because ASSERT returns from
// the function, which a constructor does not allow. Do not copy a Frame: both copies would destroy
// the same record.
struct Frame {
  explicit Frame(uint32_t kind = PSPACE_KIND_EMPTY) {
    const pspace_config config{kind == PSPACE_KIND_EMPTY ? uint32_t{PSPACE_KIND_CODED} : kind, 32000, 20, 3, 48000,
                               48000, 0};
    EXPECT_EQ(pspace_create(&record, &config), 0);
    if (kind == PSPACE_KIND_EMPTY) pspace_remove_all(record);
  }
  ~Frame() { pspace_destroy(&record); }
  pspace* operator->() { return record; }
  pspace* record = nullptr;
};

// Packs one frame with sequence number 5 and talk burst 1, and trims the result to the length
// written. The last argument of finish marks a payload without voice, so it is 1 when the frame's
// activity is zero. The fixed random seed keeps the output repeatable.
std::vector<uint8_t> Pack(int codec, pspace* frame, uint32_t capacity = 400) {
  std::vector<uint8_t> out(capacity);
  ovc_payload_writer w;
  ovc_payload_begin(&w, codec, out.data(), capacity, 5);
  uint32_t random = 1;
  ovc_payload_add_frame(&w, frame, 0, &random);
  ovc_payload_finish(&w, 1, 0, frame->activity ? 0 : 1);
  out.resize(w.length);
  return out;
}

TEST(PayloadElements, QuantisersKeepTheirEdges) {
  EXPECT_EQ(ovc_gain32_code(0.9f), 31u);
  EXPECT_EQ(ovc_gain32_code(0.85f), 30u);
  EXPECT_FLOAT_EQ(ovc_gain32(31), 1.0f);
  EXPECT_EQ(ovc_gain32_code(0.0f), 0u);
  // Code 57 does not follow the linear rule used for 56: 512 × 57 - 32768 would give -3584, not
  // -3459.
  EXPECT_EQ(ovc_tag_g_from_code7(57), -3459);
  EXPECT_EQ(ovc_tag_g_from_code7(56), 512 * 56 - 32768);
  EXPECT_EQ(ovc_fine_gain_code(1.0f), 64u);
  EXPECT_EQ(ovc_fine_gain_code(0.0f), 0u);
  EXPECT_EQ(ovc_fine_gain_code(1e9f), 127u);
  // Input beyond the 16-bit range is held at the top code instead of wrapping.
  EXPECT_EQ(ovc_byte_code(40000), 127);
  EXPECT_EQ(ovc_from_byte_code(ovc_byte_code(-32768)), -32768);
  EXPECT_EQ(ovc_tag_g_from_code8(ovc_tag_g_code8(-32768 + 256 * 7)), -32768 + 256 * 7);
}

// Each code spans 4096 units, and reading returns the lower edge of its span. For -1, (-1 + 32768)
// / 4096 rounds down to 7, which reads back as 7 × 4096 - 32768 = -4096. Only the low four bits of
// the byte are compared.
TEST(PayloadElements, AngleElementCodesSixteenthsOfTheCircle) {
  struct Case {
    int32_t angle;
    uint8_t code;
    int32_t back;
  } cases[] = {{-32768, 0, -32768}, {32767, 15, 28672}, {0, 8, 0}, {-1, 7, -4096}};
  for (const Case& c : cases) {
    Frame in, out;
    pspace_set_angle(in.record, c.angle);
    uint8_t byte = 0xFF;
    ASSERT_EQ(ovc_element(12)->write(&byte, 1, in.record, nullptr), 1u);
    EXPECT_EQ(byte & 15, c.code) << c.angle;
    ovc_element(12)->read(out.record, &byte, 1);
    EXPECT_EQ(out->angle_q15, c.back) << c.angle;
  }
}

TEST(PayloadElements, MetadataElementsRoundTrip) {
  Frame in;
  pspace_set_gain(in.record, 0.9f);
  pspace_set_tag_g(in.record, -3459);
  pspace_set_level(in.record, level_db_to_q15(-20.0));
  in->activity = 2;
  in->frame_flag = 1;
  in->mode_word = 2;
  for (uint32_t type : {10u, 13u, 15u}) {
    uint8_t bytes[3];
    uint32_t random = 1;
    ASSERT_EQ(ovc_element(type)->write(bytes, 3, in.record, &random), 3u) << type;
    Frame out;
    ovc_element(type)->read(out.record, bytes, 3);
    EXPECT_EQ(out->activity, 2) << type;
    EXPECT_EQ(out->frame_flag, 1u) << type;
    EXPECT_TRUE(pspace_has_tag(out.record, PSPACE_TAG_LEVEL | PSPACE_TAG_GAIN | PSPACE_TAG_G)) << type;
    // The tolerance covers the coarse gain code: 0.9 becomes code 31, which reads back as 1.0.
    EXPECT_NEAR(out->gain, 0.9f, 0.12f) << type;
    // An element that does not fit is refused whole, with 0 as the length written.
    EXPECT_EQ(ovc_element(type)->write(bytes, 2, in.record, &random), 0u) << "capacity " << type;
  }
  // The 7-bit code carries the table value exactly.
  uint8_t bytes[3];
  // Type 13 is written without a random state here, unlike in the loop above.
  ovc_element(13)->write(bytes, 3, in.record, nullptr);
  Frame out;
  ovc_element(13)->read(out.record, bytes, 3);
  EXPECT_EQ(out->tag_g, -3459);
  EXPECT_EQ(out->mode_word, 2u);
  EXPECT_EQ(bytes[0] >> 3, 31);  // gain 0.9 → code 31
}

TEST(PayloadElements, ReadersIgnoreLengthsOutOfRange) {
  std::vector<uint8_t> bytes(200, 0x55);
  bytes[0] = 0;
  bytes[1] = 121;  // type 0: 121 coded bytes is one too many
  Frame f;
  // 123 is the two head bytes plus 121, so the element is complete and only the limit on coded
  // bytes can reject it.
  ovc_element(0)->read(f.record, bytes.data(), 123);
  EXPECT_EQ(f->formats, 0u);
  bytes[1] = 120;
  ovc_element(0)->read(f.record, bytes.data(), 121);  // one byte short of its body
  EXPECT_EQ(f->formats, 0u);
  ovc_element(8)->read(f.record, bytes.data(), 121);
  EXPECT_EQ(f->formats, 0u);
  bytes[0] = 30;  // type 9: first part beyond the element
  // One head byte leaves 29 of the 30 bytes, fewer than the first part claims.
  ovc_element(9)->read(f.record, bytes.data(), 30);
  EXPECT_EQ(f->formats, 0u);
  ovc_element(7)->read(f.record, bytes.data(), 65);
  EXPECT_FALSE(pspace_has_tag(f.record, PSPACE_TAG_EXT));
  // One byte of type 5 sets only the event tag and the activity.
  const uint8_t head = 0x10 | 0x40 | 0x01;
  ovc_element(5)->read(f.record, &head, 1);
  EXPECT_EQ(f->activity, 2);
  // LEVEL and F are masked out, so the check does not depend on them. The frame is shared with the
  // reads above, so it would also show a tag left by one of those.
  EXPECT_EQ(f->tag_flags & ~uint32_t{PSPACE_TAG_LEVEL | PSPACE_TAG_F}, uint32_t{PSPACE_TAG_LOG_EVENT});
}

TEST(PayloadElements, CodedTransformFramesRoundTrip) {
  uint8_t parts[30];
  for (int i = 0; i < 30; ++i) parts[i] = uint8_t(100 + i);
  Frame in;
  ASSERT_EQ(pspace_port_refresh(in.record, parts, 20, 10), 0);
  // head is the number of bytes in front of the 30 coded ones: two for type 6, one for type 9. A
  // buffer one byte short must yield nothing, not a cut element.
  struct Case {
    uint32_t type;
    uint32_t head;
  } cases[] = {{6, 2}, {9, 1}};
  for (const Case& c : cases) {
    uint8_t bytes[40];
    ASSERT_EQ(ovc_element(c.type)->write(bytes, sizeof bytes, in.record, nullptr), 30 + c.head) << c.type;
    EXPECT_EQ(ovc_element(c.type)->write(bytes, 30 + c.head - 1, in.record, nullptr), 0u) << c.type;
    Frame out;
    ovc_element(c.type)->read(out.record, bytes, 30 + c.head);
    EXPECT_TRUE(pspace_is_transform(out.record)) << c.type;
    EXPECT_EQ(out->slots[1].size, 20u) << c.type;
    // The split into 20 and 10 bytes has to survive, with both parts still adjacent in the slot's
    // data.
    EXPECT_EQ(out->slots[1].extra, 10u) << c.type;
    EXPECT_EQ(std::memcmp(out->slots[1].data, parts, 30), 0) << c.type;
  }
  Frame plain;  // a frame without a coded transform frame writes no type-6 element
  uint8_t bytes[40];
  EXPECT_EQ(ovc_element(6)->write(bytes, sizeof bytes, plain.record, nullptr), 0u);
}

TEST(Payload, MonoFrameTakesLayoutZero) {
  std::vector<uint8_t> coded(60);
  for (size_t i = 0; i < coded.size(); ++i) coded[i] = uint8_t(i * 7);
  Frame f;
  pspace_attach_buffer(f.record, coded.data(), 60, PSPACE_MONO, PSPACE_KIND_CODED);
  f->activity = 2;
  const std::vector<uint8_t> bytes = Pack(15, f.record);
  // Two header bytes, the layout byte, 61 for the length and the coded bytes, and one further byte
  // of the layout.
  ASSERT_EQ(bytes.size(), 65u);
  EXPECT_EQ(bytes[2], 0x01);  // layout 0, kind 1
  EXPECT_EQ(bytes[3], 60);
  EXPECT_EQ(bytes[0], 1 << 2);  // talk burst 1, voice, sequence 5
  EXPECT_EQ(bytes[1], 5);

  // Frees the reader even when an ASSERT leaves the test early. payload_reader_free takes the
  // address of a pointer, so the deleter passes that of its own parameter.
  std::unique_ptr<payload_reader, void (*)(payload_reader*)> reader(nullptr, [](payload_reader* r) { payload_reader_free(&r); });
  payload_reader* raw = nullptr;
  const payload_reader_config config{15, 1, 20};
  ASSERT_EQ(payload_reader_new(&config, &raw), 0);
  reader.reset(raw);
  payload_reader_load(raw, bytes.data(), uint32_t(bytes.size()));
  Frame out;
  uint32_t word = 0;
  ASSERT_EQ(payload_reader_unpack(raw, out.record, &word), 0);
  EXPECT_EQ(word, 1u);
  uint32_t n = 0;
  const void* plane = pspace_get_buffer(out.record, PSPACE_MONO, &n);
  ASSERT_EQ(n, 60u);
  EXPECT_EQ(std::memcmp(plane, coded.data(), 60), 0);
  EXPECT_EQ(out->activity, 2);
  // The payload held a single frame; -4 reports that none is left.
  EXPECT_EQ(payload_reader_unpack(raw, out.record, &word), -4);
}

TEST(Payload, ExtensionTravelsInATrailingBlock) {
  uint8_t coded[20] = {1, 2, 3};
  Frame f;
  pspace_attach_buffer(f.record, coded, 20, PSPACE_MONO, PSPACE_KIND_CODED);
  const uint8_t ext[3] = {9, 8, 7};
  pspace_set_ext(f.record, 0x42, ext, 3);
  // The extension does not affect the choice of layout; it goes behind the frame's elements.
  EXPECT_EQ(ovc_choose_layout(ovc_layout_table(15), f.record, 0), 0u);
  std::vector<uint8_t> bytes = Pack(15, f.record);
  ASSERT_EQ(bytes.size(), 2u + 1 + 21 + 1 + 3 + 4);
  // Compared with 0x01 for a frame without an extension, the top bit now announces trailing
  // blocks.
  EXPECT_EQ(bytes[2], 0x81);
  // Block type 7, the last-block mark 0x80, and a length of 4 that counts the extension type 0x42
  // together with its three bytes.
  const uint8_t block[] = {0x07, 0x80, 4, 0x42, 9, 8, 7};
  EXPECT_EQ(std::memcmp(&bytes[25], block, sizeof block), 0);

  payload_reader* reader = nullptr;
  const payload_reader_config config{15, 1, 20};
  ASSERT_EQ(payload_reader_new(&config, &reader), 0);
  Frame out;
  uint32_t word;
  payload_reader_load(reader, bytes.data(), uint32_t(bytes.size()));
  ASSERT_EQ(payload_reader_unpack(reader, out.record, &word), 0);
  EXPECT_EQ(out->ext_type, 0x42);
  EXPECT_EQ(out->ext_length, 3u);

  // A block of type 20 in front is skipped.
  bytes[26] = 0x00;  // no longer the last block
  // The unknown block keeps its length of 4, which is what lets the reader step over it to the
  // block appended next.
  bytes[25] = 20;
  const uint8_t tail[] = {0x07, 0x80, 2, 0x11, 5};
  bytes.insert(bytes.end(), tail, tail + sizeof tail);
  Frame again;
  // The insert may have moved the vector's storage, so the reader must be loaded again with the
  // new pointer and length.
  payload_reader_load(reader, bytes.data(), uint32_t(bytes.size()));
  ASSERT_EQ(payload_reader_unpack(reader, again.record, &word), 0);
  EXPECT_EQ(again->ext_type, 0x11);
  EXPECT_EQ(again->ext_length, 1u);
  payload_reader_free(&reader);
}

// Tries each prefix length from zero to the whole payload. Any result code will do, but unpacking
// must come to an end: a third successful call fails the test, which also stops a reader that
// never advances.
TEST(Payload, EveryTruncationReadsSafely) {
  uint8_t coded[40] = {};
  Frame f;
  pspace_attach_buffer(f.record, coded, 40, PSPACE_MONO, PSPACE_KIND_CODED);
  pspace_set_ext(f.record, 1, coded, 10);
  std::vector<uint8_t> bytes = Pack(15, f.record);
  payload_reader* reader = nullptr;
  const payload_reader_config config{15, 1, 20};
  ASSERT_EQ(payload_reader_new(&config, &reader), 0);
  for (size_t n = 0; n <= bytes.size(); ++n) {
    // A zero length still gets a one-byte allocation, so the pointer handed over is never null.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);  // ASan sees any read past n
    std::memcpy(exact.get(), bytes.data(), n);
    payload_reader_load(reader, exact.get(), uint32_t(n));
    Frame out;
    uint32_t word;
    int calls = 0;
    while (payload_reader_unpack(reader, out.record, &word) == 0) ASSERT_LT(++calls, 3);
  }
  payload_reader_free(&reader);
}

// Each capacity gets a buffer of matching size, so a write past it shows under ASan as well as in
// the length check.
TEST(Payload, WriterStaysInsideEveryCapacity) {
  uint8_t coded[60] = {};
  Frame f;
  pspace_attach_buffer(f.record, coded, 60, PSPACE_MONO, PSPACE_KIND_CODED);
  pspace_set_ext(f.record, 3, coded, 20);
  pspace_set_angle(f.record, 1000);
  for (int codec : {2, 9, 11, 13, 15, 16}) {
    for (uint32_t capacity = 0; capacity <= 100; ++capacity) {
      std::unique_ptr<uint8_t[]> exact(new uint8_t[capacity ? capacity : 1]);
      ovc_payload_writer w;
      ovc_payload_begin(&w, codec, exact.get(), capacity, 1);
      uint32_t random = 1;
      ovc_payload_add_frame(&w, f.record, 0, &random);
      ovc_payload_add_frame(&w, f.record, 1, &random);
      ovc_payload_finish(&w, 1, 1, 0);
      ASSERT_LE(w.length, capacity) << codec;
      // Two bytes or fewer produce no payload at all, since the header alone would fill them; from
      // three on, something must be written.
      EXPECT_EQ(w.length == 0, capacity <= 2) << codec << " " << capacity;
    }
  }
}

// For this codec the payload is the list structure itself, and its records point at the coded
// bytes. Each record carries i + 1 as its word, so 3, 2, 1 proves the order.
TEST(Payload, Ovc2ListUnpacksLastRecordFirst) {
  static const uint8_t data[3][4] = {{1}, {2}, {3}};
  ovc2_list list{};
  for (uint32_t i = 0; i < 3; ++i) list.frames[i] = {data[i], 4, 1.0f, 90.0f, 1000 * int32_t(i), i + 1, 20, 0};
  list.count = 3;
  payload_reader* reader = nullptr;
  const payload_reader_config config{4, 1, 20};
  ASSERT_EQ(payload_reader_new(&config, &reader), 0);
  payload_reader_load(reader, reinterpret_cast<const uint8_t*>(&list), sizeof list);
  Frame out;
  uint32_t word;
  for (uint32_t expect : {3u, 2u, 1u}) {
    ASSERT_EQ(payload_reader_unpack(reader, out.record, &word), 0);
    EXPECT_EQ(word, expect);
  }
  EXPECT_EQ(payload_reader_unpack(reader, out.record, &word), -4);
  // Unpacking starts at the last record, so an unchecked count would make the first access fall
  // far outside the array.
  list.count = 1000;  // an overlong count is held to three records
  payload_reader_load(reader, reinterpret_cast<const uint8_t*>(&list), sizeof list);
  int calls = 0;
  while (payload_reader_unpack(reader, out.record, &word) == 0) ++calls;
  EXPECT_EQ(calls, 3);
  payload_reader_free(&reader);
}

// Sequence numbers count 10 ms frames from the first packet, derived from timestamps at 80 samples
// each: (1320 - 1000) / 80 = 4. The final packet follows directly by RTP number but jumps 4000
// samples, giving 6 + 50 = 56 and a reset. The parser state carries over, so the steps must run in
// order.
TEST(Payload, StandardCodecHeadersFromRtp) {
  generic_parse_state state;
  EXPECT_EQ(generic_parse_init(&state, 15), -2);
  ASSERT_EQ(generic_parse_init(&state, 18), 0);
  struct Step {
    generic_packet packet;
    uint32_t sequence, toggle, voice, reset;
  } steps[] = {
      {{1, 1000, 0, 20}, 0, 0, 1, 0},
      {{2, 1160, 0, 20}, 2, 0, 1, 0},        // 160 samples: two 10 ms frames
      {{3, 1320, 0, 2}, 4, 0, 0, 0},         // a silence descriptor
      {{4, 1480, 0, 20}, 6, 1, 1, 0},        // voice again after it: the toggle flips
      {{5, 1480 + 80 * 50, 0, 20}, 56, 1, 1, 1},  // fifty frames apart
  };
  for (const Step& s : steps) {
    uint32_t sequence, toggle, voice, reset;
    ASSERT_EQ(generic_parse_payload(&state, &s.packet, 0, &sequence, &toggle, &voice, &reset), 0);
    EXPECT_EQ(sequence, s.sequence) << s.packet.rtp_sequence;
    EXPECT_EQ(toggle, s.toggle) << s.packet.rtp_sequence;
    EXPECT_EQ(voice, s.voice) << s.packet.rtp_sequence;
    EXPECT_EQ(reset, s.reset) << s.packet.rtp_sequence;
  }
}

TEST(Payload, SizesCountersAndErrors) {
  // All four sizes follow rate / 25 + 328, for example 16000 / 25 + 328 = 968.
  EXPECT_EQ(ovc_max_payload_size(6400), 584u);
  EXPECT_EQ(ovc_max_payload_size(8000), 648u);
  EXPECT_EQ(ovc_max_payload_size(16000), 968u);
  EXPECT_EQ(ovc_max_payload_size(24000), 1288u);
  // Sequence numbers wrap after ten bits for codec 15 and after eight for codec 2.
  EXPECT_EQ(ovc_next_sequence(15, 1023), 0u);
  EXPECT_EQ(ovc_next_sequence(2, 255), 0u);
  uint32_t seq, tbn, voice, fec;
  const uint8_t one = 0;
  EXPECT_EQ(ovc_parse_payload_header(15, &one, 1, &seq, &tbn, &voice, &fec), -7);
  // In binary 0x7B is 0 11 1 10 11: fec, the no-voice bit, tbn, and the top two sequence bits,
  // which join the second byte as 0x310.
  const uint8_t head[2] = {0x7B, 0x10};  // fec 3, no voice, tbn 2, sequence 0x310
  ASSERT_EQ(ovc_parse_payload_header(15, head, 2, &seq, &tbn, &voice, &fec), 0);
  EXPECT_EQ(seq, 0x310u);
  EXPECT_EQ(tbn, 2u);
  EXPECT_EQ(voice, 0u);
  EXPECT_EQ(fec, 3u);
  payload_reader* reader = nullptr;
  payload_reader_config config{3, 1, 20};
  // An unsupported codec and an unsupported frame length have separate codes: codec 3 gives -2,
  // while codec 15, accepted at 20, gives -9 at 30.
  EXPECT_EQ(payload_reader_new(&config, &reader), -2);
  config = {15, 1, 30};
  EXPECT_EQ(payload_reader_new(&config, &reader), -9);
  EXPECT_TRUE(ovc_codec_has_transform_elements(15));
  EXPECT_FALSE(ovc_codec_has_transform_elements(2));
}

}  // namespace
