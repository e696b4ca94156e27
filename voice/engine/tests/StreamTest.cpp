/*
 * Exercises the engine's byte streams over growing memory, a caller's buffer and a file. Each test
 * reuses one cdsp_stream, opening it again after a close, and checks returned counts, positions
 * and contents. Reads and writes return the number of whole elements, as fread and fwrite do, and
 * seeks take 0, 1 or 2 for the start, the current position and the end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "voice/engine/stream.h"

namespace {

TEST(EngineStream, ModeCheck) {
  cdsp_stream s;
  // A mode needs both a direction and the b; either one alone is refused.
  EXPECT_EQ(cdsp_stream_open_memory(&s, "w"), nullptr);
  EXPECT_EQ(cdsp_stream_open_memory(&s, "b"), nullptr);
  for (const char* mode : {"wb", "rb", "r+b"}) {
    ASSERT_EQ(cdsp_stream_open_memory(&s, mode), &s) << mode;
    cdsp_stream_close(&s);
  }
  EXPECT_EQ(cdsp_stream_open_custom(&s, "wb", nullptr), nullptr);
  EXPECT_EQ(cdsp_stream_open_file(&s, "/nonexistent/dir/x.wav", "rb"), nullptr);
}

TEST(EngineStream, MemoryGrowsByDoubling) {
  cdsp_stream s;
  ASSERT_NE(cdsp_stream_open_memory(&s, "wb"), nullptr);
  EXPECT_EQ(s.capacity, 1024u);
  const uint8_t byte = 7;
  for (int i = 0; i < 1025; ++i) ASSERT_EQ(cdsp_stream_write(&byte, 1, 1, &s), 1u);
  EXPECT_EQ(s.capacity, 2048u);
  EXPECT_EQ(s.length, 1025u);
  cdsp_stream_close(&s);

  ASSERT_NE(cdsp_stream_open_memory(&s, "wb"), nullptr);
  std::vector<uint8_t> big(3000, 1);
  // One write can double the capacity more than once: 3000 bytes take it from 1024 through 2048 to
  // 4096.
  EXPECT_EQ(cdsp_stream_write(big.data(), 1, 3000, &s), 3000u);
  EXPECT_EQ(s.capacity, 4096u);
  cdsp_stream_seek(&s, 0, 2);
  EXPECT_EQ(cdsp_stream_tell(&s), 3000u);
  EXPECT_EQ(std::memcmp(cdsp_stream_data(&s), big.data(), 3000), 0);
  cdsp_stream_close(&s);
  EXPECT_EQ(s.buffer, nullptr);
}

TEST(EngineStream, CallerBuffer) {
  std::vector<uint8_t> buffer(100, 0xAB), data(101, 3);
  cdsp_stream s;
  ASSERT_NE(cdsp_stream_open_buffer(&s, 100, buffer.data(), "wb"), nullptr);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(cdsp_stream_write(data.data(), 1, 100, &s), 100u);
  // A caller's buffer does not grow, so the byte after the hundredth is refused and the capacity
  // stays at 100.
  EXPECT_EQ(cdsp_stream_write(data.data(), 1, 1, &s), 0u);
  EXPECT_EQ(s.capacity, 100u);
  cdsp_stream_close(&s);
  EXPECT_EQ(buffer[99], 3);  // the caller's buffer survives the close

  ASSERT_NE(cdsp_stream_open_buffer(&s, 100, buffer.data(), "rb"), nullptr);
  EXPECT_EQ(cdsp_stream_read(data.data(), 1, 101, &s), 100u);
  EXPECT_NE(cdsp_stream_at_end(&s), 0);
  EXPECT_EQ(cdsp_stream_read(data.data(), 1, 1, &s), 0u);
  cdsp_stream_close(&s);
}

TEST(EngineStream, PartialElementsAndPositions) {
  uint8_t bytes[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  cdsp_stream s;
  ASSERT_NE(cdsp_stream_open_buffer(&s, 12, bytes, "rb"), nullptr);
  ASSERT_EQ(cdsp_stream_seek(&s, 6, 0), 0);
  uint32_t words[2];
  // Six bytes are left from offset 6, which make one whole 4-byte word. The position moves to 10,
  // and with two bytes still unread the stream is not at its end.
  EXPECT_EQ(cdsp_stream_read(words, 4, 2, &s), 1u);
  EXPECT_EQ(cdsp_stream_tell(&s), 10u);
  EXPECT_EQ(cdsp_stream_at_end(&s), 0);

  EXPECT_EQ(cdsp_stream_seek(&s, 0, 2), 0);
  EXPECT_EQ(cdsp_stream_tell(&s), 12u);
  // Targets past the end or before the start and an unknown origin all fail, and the position
  // stays at 12.
  EXPECT_EQ(cdsp_stream_seek(&s, 1, 2), -1);
  EXPECT_EQ(cdsp_stream_seek(&s, -13, 2), -1);
  EXPECT_EQ(cdsp_stream_seek(&s, -1, 0), -1);
  EXPECT_EQ(cdsp_stream_seek(&s, 0, 3), -1);
  EXPECT_EQ(cdsp_stream_tell(&s), 12u);
  EXPECT_EQ(cdsp_stream_seek(&s, -12, 1), 0);
  EXPECT_EQ(cdsp_stream_seek(&s, 13, 1), -1);

  cdsp_stream_position saved{};
  ASSERT_EQ(cdsp_stream_seek(&s, 0, 2), 0);
  ASSERT_EQ(cdsp_stream_get_position(&s, &saved), 0);
  EXPECT_NE(cdsp_stream_set_position(&s, &saved), 0);  // at length: refused
  cdsp_stream_rewind(&s);
  EXPECT_EQ(cdsp_stream_tell(&s), 0u);
  cdsp_stream_close(&s);

  // A write in the middle extends the length only past its end.
  ASSERT_NE(cdsp_stream_open_memory(&s, "wb"), nullptr);
  cdsp_stream_write(bytes, 1, 12, &s);
  cdsp_stream_seek(&s, 5, 0);
  cdsp_stream_write(bytes, 1, 10, &s);
  EXPECT_EQ(s.length, 15u);
  cdsp_stream_close(&s);
}

TEST(EngineStream, FileStream) {
  char path[] = "/tmp/ovc_stream_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp has already created and opened the file, while the stream opens it again by its path.
  close(fd);
  cdsp_stream s;
  ASSERT_NE(cdsp_stream_open_file(&s, path, "wb"), nullptr);
  EXPECT_EQ(cdsp_stream_write("abcdef", 1, 6, &s), 6u);
  cdsp_stream_position saved{};
  cdsp_stream_seek(&s, 2, 0);
  ASSERT_EQ(cdsp_stream_get_position(&s, &saved), 0);
  cdsp_stream_seek(&s, 0, 2);
  ASSERT_EQ(cdsp_stream_set_position(&s, &saved), 0);
  // The position is back at 2 after the trip to the end, so X replaces c instead of extending the
  // file.
  cdsp_stream_write("X", 1, 1, &s);
  EXPECT_EQ(cdsp_stream_close(&s), 0);
  ASSERT_NE(cdsp_stream_open_file(&s, path, "rb"), nullptr);
  // Zero-filled and two bytes longer than the file's content, so the six bytes read are followed
  // by the terminator that the string comparison needs.
  char back[8] = {};
  EXPECT_EQ(cdsp_stream_read(back, 1, 8, &s), 6u);
  EXPECT_STREQ(back, "abXdef");
  EXPECT_NE(cdsp_stream_at_end(&s), 0);
  cdsp_stream_close(&s);
  unlink(path);
}

}  // namespace
