// Wave images in memory for the reader and writer tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "voice/engine/wav_file.h"

namespace wav_test {

// Finds the length by seeking to the end, and leaves the stream there. The bytes are copied, so
// the caller may close the stream afterwards.
inline std::vector<uint8_t> StreamBytes(cdsp_stream* s) {
  cdsp_stream_seek(s, 0, 2);
  const uint32_t n = cdsp_stream_tell(s);
  return std::vector<uint8_t>(cdsp_stream_data(s), cdsp_stream_data(s) + n);
}

// Interleaved float frames written through the engine's writer into memory.
inline std::vector<uint8_t> WriteFloats(uint32_t flags, uint32_t rate, uint32_t channels, uint32_t mask,
                                        uint32_t bits, const std::vector<float>& interleaved) {
  cdsp_stream s;
  cdsp_stream_open_memory(&s, "wb");
  wav_file f;
  EXPECT_EQ(wav_open_write(&f, nullptr, &s, flags, rate, channels, mask, bits), 0);
  EXPECT_EQ(wav_begin_data(&f), 0);
  std::vector<void*> ptrs(channels);
  for (uint32_t c = 0; c < channels; ++c) ptrs[c] = const_cast<float*>(interleaved.data() + c);
  const cdsp_channel_buffers d{channels, channels, CDSP_SAMPLE_FLOAT32_RAW, ptrs.data()};
  // Only whole frames are written; samples left over from the division are dropped.
  EXPECT_EQ(wav_write_frames(&f, &d, uint32_t(interleaved.size() / channels)), 0);
  EXPECT_EQ(wav_finish(&f), 0);
  wav_close(&f);
  std::vector<uint8_t> bytes = StreamBytes(&s);
  cdsp_stream_close(&s);
  return bytes;
}

inline void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}
inline void Put16(std::string& s, uint32_t v) {
  s.push_back(char(v));
  s.push_back(char(v >> 8));
}
// Adds no pad byte after an odd body, so tests can place chunks back to back at odd offsets. The
// id must have at least 4 characters.
inline std::string Chunk(const char* id, const std::string& body) {
  std::string out(id, 4);
  Put32(out, uint32_t(body.size()));
  return out + body;
}
// The size cuts or extends the 16 basic bytes: 14 loses the bits field, and 18 adds a zero
// extension length. The sizes are not checked against the format code, which is how refused
// headers are made.
inline std::string Fmt(uint16_t code, uint16_t channels, uint16_t bits, size_t size = 16) {
  std::string b;
  Put16(b, code);
  Put16(b, channels);
  Put32(b, 8000);
  Put32(b, 8000u * channels * bits / 8);
  Put16(b, channels * bits / 8);
  Put16(b, bits);
  b.resize(size, '\0');
  return Chunk("fmt ", b);
}
inline std::string Riff(const std::string& chunks) { return Chunk("RIFF", "WAVE" + chunks); }

}  // namespace wav_test
