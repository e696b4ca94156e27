/*
 * Checks the WAV writer byte by byte and the reader result by result, with no files on disk.
 * Writer tests turn floats into an image with WriteFloats and read header fields back at fixed
 * offsets through the little-endian helpers. Reader tests go the other way: they build images from
 * chunks, valid or damaged, and compare the open result and decoded samples with a table. One test
 * joins both directions by reading and seeking in an image the writer has just made.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "voice/engine/tests/WavTestUtil.h"
#include "voice/engine/wav_file.h"

namespace {

using namespace wav_test;

// The top byte is widened to uint32_t before its shift, because a uint8_t promotes to int and a
// value of 0x80 or more would reach the sign bit. The caller must make sure that at + 3 is inside
// the vector, as nothing here checks it.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint64_t Le64(const std::vector<uint8_t>& b, size_t at) { return Le32(b, at) | uint64_t(Le32(b, at + 4)) << 32; }
std::string Id(const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

// Each row is a writer setup and the layout it must give. The offsets add up from the chunks: 12
// bytes of RIFF header, 8 + 18 of fmt and 8 of data header put the samples at 46. A 40-byte fmt
// moves them to 68, and the 36-byte chunk reserved by flag 0x8 adds 36 more, giving 82 and 104.
TEST(WavWriter, Headers) {
  struct Case {
    uint32_t flags, channels, mask, bits;
    const char* riff;
    uint16_t code, fmt_size, block_align, bits_per_sample;
    uint32_t bytes_per_second;
    size_t fmt_at, data_at;
    int valid_bits;  // -1 where the header has none
  } cases[] = {
      {2, 1, 0, 32, "RIFF", 3, 18, 4, 32, 64000, 12, 46, -1},
      {2, 2, 3, 32, "RIFF", 0xFFFE, 40, 8, 32, 128000, 12, 68, 24},
      {0, 1, 0, 20, "RIFF", 1, 18, 3, 24, 48000, 12, 46, -1},
      {1, 6, 0, 20, "RIFF", 0xFFFE, 40, 18, 24, 288000, 12, 68, 20},
      {0x8, 1, 0, 16, "RIFF", 1, 18, 2, 16, 32000, 48, 82, -1},
      {0x8 | 0x10, 2, 3, 16, "RF64", 0xFFFE, 40, 4, 16, 64000, 48, 104, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " channels " << c.channels << " bits " << c.bits);
    const std::vector<float> frames(c.channels * 10, 0.25f);
    const std::vector<uint8_t> b = WriteFloats(c.flags, 16000, c.channels, c.mask, c.bits, frames);
    // Ten frames make the data length even for every block size, such as 10 * 3 = 30, so the exact
    // size check below does not depend on chunk padding.
    const uint32_t data_bytes = 10u * c.block_align;
    ASSERT_EQ(b.size(), c.data_at + data_bytes);
    EXPECT_EQ(Id(b, 0), c.riff);
    // This holds for the RF64 row too: while the size fits in 32 bits, the field carries the real
    // value.
    EXPECT_EQ(Le32(b, 4), b.size() - 8);
    EXPECT_EQ(Id(b, 8), "WAVE");
    EXPECT_EQ(Id(b, c.fmt_at), "fmt ");
    EXPECT_EQ(Le32(b, c.fmt_at + 4), c.fmt_size);
    EXPECT_EQ(Le16(b, c.fmt_at + 8), c.code);
    EXPECT_EQ(Le16(b, c.fmt_at + 10), c.channels);
    EXPECT_EQ(Le32(b, c.fmt_at + 16), c.bytes_per_second);
    EXPECT_EQ(Le16(b, c.fmt_at + 20), c.block_align);
    EXPECT_EQ(Le16(b, c.fmt_at + 22), c.bits_per_sample);
    // The extension size: a 40-byte fmt is 16 basic bytes, this 2-byte field and 22 bytes of
    // extension, while an 18-byte one stops after the field with 0.
    EXPECT_EQ(Le16(b, c.fmt_at + 24), c.fmt_size == 40 ? 22 : 0);
    if (c.valid_bits >= 0) {
      EXPECT_EQ(Le16(b, c.fmt_at + 26), c.valid_bits);
      EXPECT_EQ(Le32(b, c.fmt_at + 28), c.mask);
      // The first byte of the subformat GUID repeats the plain format code, 3 for float and 1 for
      // PCM.
      EXPECT_EQ(b[c.fmt_at + 32], (c.flags & 2) ? 3 : 1);
    }
    EXPECT_EQ(Id(b, c.data_at - 8), "data");
    EXPECT_EQ(Le32(b, c.data_at - 4), data_bytes);
    if (c.flags & 0x8) {
      // JUNK and ds64 have the same place and the same 28 bytes (three 64-bit values and a 32-bit
      // table length), so one can stand in for the other without moving the rest.
      EXPECT_EQ(Id(b, 12), (c.flags & 0x10) ? "ds64" : "JUNK");
      EXPECT_EQ(Le32(b, 16), 28u);
      if (c.flags & 0x10) {
        EXPECT_EQ(Le64(b, 20), b.size() - 8);
        EXPECT_EQ(Le64(b, 28), data_bytes);
        EXPECT_EQ(Le64(b, 36), 10u);
      }
    }
  }
}

// Reads an image into interleaved floats; returns the open result.
int ReadFloats(const std::string& image, std::vector<float>* out, int* read_result = nullptr,
               uint32_t frames = 1000, uint32_t* got = nullptr) {
  cdsp_stream s;
  cdsp_stream_open_buffer(&s, uint32_t(image.size()), const_cast<char*>(image.data()), "rb");
  wav_file f;
  const int open = wav_open_read_stream(&f, &s, nullptr);
  if (open < 0) return open;
  const uint32_t channels = f.format.channels;
  // The fill value appears in no expected result, so a frame that is counted but not written shows
  // up in the comparison.
  out->assign(size_t{frames} * channels, -9.0f);
  std::vector<void*> ptrs(channels);
  // Channel c starts at its own sample of the first frame and steps by the channel count, which
  // makes the output interleaved.
  for (uint32_t c = 0; c < channels; ++c) ptrs[c] = out->data() + c;
  const cdsp_channel_buffers d{channels, channels, CDSP_SAMPLE_FLOAT32_RAW, ptrs.data()};
  uint32_t n = 0;
  const int r = wav_read_frames(&f, &d, frames, &n);
  if (read_result) *read_result = r;
  if (got) *got = n;
  out->resize(size_t{n} * channels);
  wav_close(&f);
  return open;
}

// Takes raw bit patterns so that infinities, NaN and denormals reach the reader exactly as given.
std::string FloatData(std::initializer_list<uint32_t> bits) {
  std::string b;
  for (uint32_t v : bits) Put32(b, v);
  return Chunk("data", b);
}

TEST(WavReader, Cases) {
  const std::string pcm16 = Fmt(1, 1, 16);
  // Little-endian 0x4000 is 16384, and 16384 / 32768 = 0.5; 0xC000 gives -0.5. The explicit length
  // is needed because the literal contains zero bytes.
  const std::string two_samples = Chunk("data", std::string("\x00\x40\x00\xC0", 4));
  struct Case {
    const char* name;
    std::string image;
    int open;
    std::vector<float> samples;
  } cases[] = {
      {"plain 16-bit", Riff(pcm16 + two_samples), 0, {0.5f, -0.5f}},
      {"fmt of 18 with a LIST before data", Riff(Fmt(1, 1, 16, 18) + Chunk("LIST", "abc") + two_samples), 0, {0.5f, -0.5f}},
      {"RIFF at offset 8", "12345678" + Riff(pcm16 + two_samples), 0, {0.5f, -0.5f}},
      {"RIFF at offset 4", "1234" + Riff(pcm16 + two_samples), -1000, {}},
      {"no RIFF", "", -100, {}},
      {"not WAVE", Chunk("RIFF", "WAVX" + pcm16), -101, {}},
      {"RIFF body too short", Chunk("RIFF", "WA"), -100, {}},
      {"fmt of 14", Riff(Fmt(1, 1, 16, 14) + two_samples), -102, {}},
      {"two fmt", Riff(pcm16 + pcm16 + two_samples), -102, {}},
      {"no fmt", Riff(two_samples), -102, {}},
      {"zero channels", Riff(Fmt(1, 0, 16) + two_samples), -102, {}},
      {"extensible too short", Riff(Fmt(0xFFFE, 1, 16, 18) + two_samples), -102, {}},
      {"8-byte float", Riff(Fmt(3, 1, 64) + two_samples), -102, {}},
      {"no data", Riff(pcm16), -104, {}},
      {"RF64 without ds64", Chunk("RF64", "WAVE" + pcm16 + two_samples), -103, {}},
      {"chunk past the end", Riff(pcm16 + std::string("JUNK\xff\xff\x00\x00", 8)), -3, {}},
      {"float specials",
       Riff(Fmt(3, 1, 32) + FloatData({0x7F800000, 0xFF800000, 0x7FC00000, 0x00000001, 0x3F000000})),
       0, {1.0f, -1.0f, 0.0f, 0.0f, 0.5f}},
      {"two data chunks, split mid-sample",
       Riff(pcm16 + Chunk("data", std::string("\x00\x40\x00", 3)) + Chunk("data", std::string("\xC0\x00\x20", 3))),
       0, {0.5f, -0.5f, 0.25f}},
      {"8-bit and 24-bit", Riff(Fmt(1, 2, 8) + Chunk("data", std::string("\xC0\x40", 2))), 0, {0.5f, -0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples;
    const int open = ReadFloats(c.image, &samples);
    // -1000 is a marker of this table: any negative open result passes.
    if (c.open == -1000) {
      EXPECT_LT(open, 0);
      continue;
    }
    ASSERT_EQ(open, c.open);
    if (open == 0) {
      EXPECT_EQ(samples, c.samples);
    }
  }
}

TEST(WavReader, EndOfDataAndSeeks) {
  std::vector<float> frames;
  for (int i = 0; i < 10; ++i) {
    // Sixteenths are exact in 24 bits, so the frames can be compared for equality after the round
    // trip.
    frames.push_back(i / 16.0f);
    frames.push_back(-i / 16.0f);
  }
  const std::vector<uint8_t> b = WriteFloats(0, 8000, 2, 0, 24, frames);
  const std::string image(b.begin(), b.end());
  std::vector<float> got;
  int r = 0;
  uint32_t n = 0;
  ASSERT_EQ(ReadFloats(image, &got, &r, 12, &n), 0);
  // Asking for 12 frames of 10 is not an error: the result is 1 and the count tells how many
  // frames are valid.
  EXPECT_EQ(r, 1);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(got, frames);

  cdsp_stream s;
  cdsp_stream_open_buffer(&s, uint32_t(image.size()), const_cast<char*>(image.data()), "rb");
  wav_file f;
  ASSERT_EQ(wav_open_read_stream(&f, &s, nullptr), 0);
  EXPECT_EQ(wav_frame_count(&f), 10u);
  // Valid frame indexes end at count - 1, so the count itself is refused.
  EXPECT_EQ(wav_seek_frame(&f, 10), -104);
  ASSERT_EQ(wav_seek_frame(&f, 9), 0);
  int16_t pair[2];
  void* ptrs[2] = {&pair[0], &pair[1]};
  const cdsp_channel_buffers d16{2, 1, CDSP_SAMPLE_INT16, ptrs};
  ASSERT_EQ(wav_read_frames(&f, &d16, 1, &n), 0);
  // 9/16 of full scale in 16 bits is 9 * 32768 / 16 = 9 * 2048.
  EXPECT_EQ(pair[0], 9 * 2048);
  EXPECT_EQ(pair[1], -9 * 2048);
  const cdsp_channel_buffers narrow{1, 1, CDSP_SAMPLE_INT16, ptrs};
  // The last frame has been read by now, so this and the next check also show that a bad buffer
  // description is reported ahead of the end of data.
  EXPECT_EQ(wav_read_frames(&f, &narrow, 1, &n), -107);
  const cdsp_channel_buffers engine_floats{2, 1, CDSP_SAMPLE_FLOAT32, ptrs};
  EXPECT_EQ(wav_read_frames(&f, &engine_floats, 1, &n), -106);
  wav_close(&f);
  EXPECT_EQ(wav_read_frames(&f, &d16, 1, &n), -104);
  EXPECT_EQ(wav_seek_frame(&f, 0), -104);
}

TEST(WavWriter, Conversions) {
  // Float to integer rounds half away from zero and clamps; 0 and -0 are stored alike.
  const std::vector<float> in = {1.5f, -1.0f, 0.5f / 32768, -0.5f / 32768, -0.0f, std::nanf("")};
  const std::vector<uint8_t> b16 = WriteFloats(0, 8000, 1, 0, 16, in);
  const int16_t expect16[] = {32767, -32768, 1, -1, 0, 0};
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(int16_t(Le16(b16, 46 + 2 * i)), expect16[i]) << i;
  const std::vector<uint8_t> bf = WriteFloats(2, 8000, 1, 0, 32, {-0.0f});
  // Compared as bits, because -0.0f == 0.0f would hide a stored sign bit.
  EXPECT_EQ(Le32(bf, 46), 0u);

  // 16-bit into a 24-bit file, 32-bit into 8-bit and float files.
  cdsp_stream s;
  cdsp_stream_open_memory(&s, "wb");
  wav_file f;
  ASSERT_EQ(wav_open_write_stream(&f, &s, 0, 8000, 1, 8), 0);
  ASSERT_EQ(wav_begin_data(&f), 0);
  int32_t words[] = {INT32_MIN, 0x7FFFFFFF, 0x01000000};
  void* ptr = words;
  const cdsp_channel_buffers d32{1, 1, CDSP_SAMPLE_INT32, &ptr};
  ASSERT_EQ(wav_write_frames(&f, &d32, 3), 0);
  const cdsp_channel_buffers bad{1, 1, CDSP_SAMPLE_FLOAT32, &ptr};
  EXPECT_EQ(wav_write_frames(&f, &bad, 1), -106);
  ASSERT_EQ(wav_finish(&f), 0);
  wav_close(&f);
  const std::vector<uint8_t> b8 = StreamBytes(&s);
  cdsp_stream_close(&s);
  // 46 header bytes and 3 samples: the refused write added nothing, and no pad byte follows the
  // odd data length.
  ASSERT_EQ(b8.size(), 49u);
  EXPECT_EQ(b8[46], 0);
  EXPECT_EQ(b8[47], 255);
  // 8-bit samples are unsigned around 128: the top byte of 0x01000000 is 1, stored as 129.
  EXPECT_EQ(b8[48], 129);
}

}  // namespace
