/*
 * Pins the byte layouts of recording headers, packet headers, the ovc2 image and trace headers
 * against literal bytes, and reads headers back through streams over memory. Numbers in the
 * recording and packet headers are little-endian, while the 24-bit blob length is big-endian. The
 * recording header reader answers -1 for contents it rejects and -2 for data that ends too soon.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "voice/engine/packet_coder.h"
#include "voice/engine/recording.h"

namespace {

// The copy is made after all arguments are evaluated, so a call that fills the buffer and returns
// its length can stand in the argument list.
std::vector<uint8_t> Bytes(const uint8_t* p, uint32_t n) { return {p, p + n}; }

TEST(Recording, HeadersAsBytes) {
  uint8_t buffer[1024];
  rec_header h{15, 20000};
  EXPECT_EQ(Bytes(buffer, rec_header_to_memory(&h, buffer)),
            (std::vector<uint8_t>{'r', 'e', 'c', 2, 1, 0, 15}));
  // With 20000 the header was version 2 and left the value out; any reader puts 20000 back. A
  // value of 1 needs version 3, whose body has 5 bytes: the codec and four for the value.
  h.value = 1;
  EXPECT_EQ(Bytes(buffer, rec_header_to_memory(&h, buffer)),
            (std::vector<uint8_t>{'r', 'e', 'c', 3, 5, 0, 15, 1, 0, 0, 0}));
  const packet_record_header p{0x01020304, 0, 300};
  EXPECT_EQ(Bytes(buffer, packet_record_header_to_memory(&p, buffer)),
            (std::vector<uint8_t>{4, 3, 2, 1, 0, 0x2C, 0x01}));

  // The length has three different bytes, so a wrong byte order would show.
  std::vector<uint8_t> blob(0x012345, 7);
  cdsp_stream s;
  ASSERT_NE(cdsp_stream_open_memory(&s, "wb"), nullptr);
  ASSERT_EQ(stream_write_blob24(&s, blob.data(), uint32_t(blob.size())), 0);
  EXPECT_EQ(Bytes(cdsp_stream_data(&s), 3), (std::vector<uint8_t>{0x01, 0x23, 0x45}));
  cdsp_stream_close(&s);
}

TEST(Recording, HeaderReaderTable) {
  // Byte 3 is the version and bytes 4 and 5 give the body length. A version 1 body is skipped and
  // an empty version 2 body is allowed; both yield codec 8 and 20000. Version 3 needs at least its
  // 5 bytes.
  struct Case {
    std::vector<uint8_t> bytes;
    int result;
    int codec;
    uint32_t value;
  } cases[] = {
      {{'r', 'e', 'c', 2, 1, 0, 15}, 0, 15, 20000},
      {{'r', 'e', 'c', 3, 5, 0, 16, 1, 0, 0, 0}, 0, 16, 1},
      {{'r', 'e', 'c', 3, 7, 0, 16, 1, 0, 0, 0, 9, 9}, 0, 16, 1},  // longer header skipped
      {{'r', 'e', 'c', 1, 2, 0, 9, 9}, 0, 8, 20000},
      {{'r', 'e', 'c', 2, 0, 0}, 0, 8, 20000},
      {{'r', 'e', 'c', 3, 1, 0, 15}, -1, 0, 0},
      {{'r', 'e', 'c', 0, 1, 0, 15}, -1, 0, 0},
      {{'r', 'e', 'c', 2, 1, 0, 3}, -1, 0, 0},  // not a codec
      {{'r', 'e', 'x', 2, 1, 0, 15}, -1, 0, 0},
      {{'r', 'e', 'c', 2}, -2, 0, 0},
      {{'r', 'e', 'c', 3, 5, 0, 16, 1, 0}, -2, 0, 0},
      {{'r', 'e', 'c', 2, 9, 0, 15, 1}, -2, 0, 0},  // skip runs short
  };
  for (const Case& c : cases) {
    // The stream takes a writable pointer, so each case is copied out of the const table.
    std::vector<uint8_t> bytes = c.bytes;
    cdsp_stream s;
    cdsp_stream_open_buffer(&s, uint32_t(bytes.size()), bytes.data(), "rb");
    int codec = 0;
    uint32_t value = 0;
    EXPECT_EQ(rec_header_read(&s, &codec, &value), c.result) << testing::PrintToString(c.bytes);
    if (c.result == 0) {
      EXPECT_EQ(codec, c.codec);
      EXPECT_EQ(value, c.value);
    }
    cdsp_stream_close(&s);
  }
}

TEST(Recording, Ovc2ImageAndTraceHeader) {
  uint8_t coded[20];
  for (int i = 0; i < 20; ++i) coded[i] = uint8_t(i);
  ovc2_list list{};
  list.count = 2;
  list.frames[0] = {coded, 20, 1.0f, 90.0f, 100, 1, 20, 0};
  list.frames[1] = {coded, 0, 1.0f, 0.0f, 0, 1, 20, 1};
  // In this image the coded bytes start at 73, and only the first frame has some: 73 + 20 = 93.
  EXPECT_EQ(ovc2_image_size(&list), 93u);
  std::vector<uint8_t> image(93);
  EXPECT_EQ(ovc2_image_write(&list, image.data()), 93u);
  EXPECT_EQ(image[0], 1);
  EXPECT_EQ(image[13], 2);
  EXPECT_EQ(image[17], 20);
  EXPECT_EQ(Bytes(&image[73], 20), Bytes(coded, 20));

  uint8_t buffer[16];
  cdsp_stream s;
  cdsp_stream_open_buffer(&s, sizeof buffer, buffer, "wb");
  const trace_header out{TRACE_NOUT, 2, 15, 20, 0};
  ASSERT_EQ(trace_header_write(&s, &out), 0);
  EXPECT_EQ(cdsp_stream_tell(&s), 9u);
  cdsp_stream_close(&s);
  EXPECT_EQ(Bytes(buffer, 9), (std::vector<uint8_t>{2, 15, 20, 'N', 'O', 'U', 'T', 0, 0}));
  // A shorter form of 8 bytes is accepted too. Codec 15 and 20 ms do not appear in it as plain
  // bytes, so the reader has to derive them.
  const uint8_t old[8] = {1, 3, 0, 'J', 'B', 'U', 'F', 2};
  std::memcpy(buffer, old, sizeof old);
  cdsp_stream_open_buffer(&s, 8, buffer, "rb");
  trace_header in;
  ASSERT_EQ(trace_header_read(&s, &in), 0);
  EXPECT_EQ(in.codec, 15);
  EXPECT_EQ(in.frame_ms, 20u);
  EXPECT_EQ(in.kind, uint32_t{TRACE_JBUF});
  cdsp_stream_close(&s);
  // Byte 3 is the first letter of the tag; XBUF is no known kind.
  buffer[3] = 'X';
  cdsp_stream_open_buffer(&s, 8, buffer, "rb");
  EXPECT_EQ(trace_header_read(&s, &in), -1);
  cdsp_stream_close(&s);
}

}  // namespace
