// A writer past 4 GiB through a stream that counts bytes without keeping them: a slow soak.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "voice/engine/wav_file.h"

namespace {

// Counts what is written and keeps only the first bytes, so a file past 4 GiB costs no memory.
struct CountingStream {
  // The checks read no further than byte 82, the end of the RF64 data header, so 256 bytes are
  // enough.
  static constexpr uint64_t kKept = 256;
  uint8_t head[kKept] = {};
  uint64_t position = 0, length = 0;

  static CountingStream* Of(cdsp_stream* s) { return static_cast<CountingStream*>(s->user); }
  static int Close(cdsp_stream*) { return 0; }
  static uint32_t Write(const void* data, uint32_t size, uint32_t count, cdsp_stream* s) {
    CountingStream* c = Of(s);
    const uint64_t n = uint64_t{size} * count;
    // Copies only while the position is inside the kept bytes, so large writes cost almost
    // nothing, and a later write at the start of the file still replaces header bytes in head.
    for (uint64_t i = 0; i < n && c->position + i < kKept; ++i)
      c->head[c->position + i] = static_cast<const uint8_t*>(data)[i];
    c->position += n;
    if (c->position > c->length) c->length = c->position;
    return count;
  }
  static uint32_t Read(void*, uint32_t, uint32_t, cdsp_stream*) { return 0; }
  // Origins are 0 for start, 1 for current position and 2 for end. The sum is taken in 64 bits and
  // a target outside the written length is refused. The offset has only 32 bits, so far positions
  // must go through SetPosition.
  static int Seek(cdsp_stream* s, int32_t offset, int origin) {
    CountingStream* c = Of(s);
    const int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(c->position) : int64_t(c->length);
    if (base + offset < 0 || uint64_t(base + offset) > c->length) return -1;
    c->position = uint64_t(base + offset);
    return 0;
  }
  static int SetPosition(cdsp_stream* s, const cdsp_stream_position* p) {
    std::memcpy(&Of(s)->position, p->bytes, 8);
    return 0;
  }
  // Keeps only the low 32 bits: at 4 GiB + 8 it returns 8. GetPosition and SetPosition carry the
  // full value.
  static uint32_t Tell(cdsp_stream* s) { return uint32_t(Of(s)->position); }
  static int GetPosition(cdsp_stream* s, cdsp_stream_position* p) {
    std::memcpy(p->bytes, &Of(s)->position, 8);
    return 0;
  }
  static void Rewind(cdsp_stream* s) { Of(s)->position = 0; }
  static int AtEnd(cdsp_stream*) { return 0; }
  static constexpr cdsp_stream_ops kOps = {Close, nullptr, Write, Read, Seek, SetPosition, Tell,
                                           GetPosition, Rewind, AtEnd};

  cdsp_stream stream;
  CountingStream() {
    cdsp_stream_open_custom(&stream, "wb", &kOps);
    // The callbacks find the object through this pointer, so a CountingStream must stay at its
    // address while the stream is used.
    stream.user = this;
  }
  uint32_t U32(size_t at) const {
    return head[at] | head[at + 1] << 8 | head[at + 2] << 16 | uint32_t(head[at + 3]) << 24;
  }
  uint64_t U64(size_t at) const { return U32(at) | uint64_t{U32(at + 4)} << 32; }
};

// Writes 32-bit stereo frames until the writer stops or `total` frames are in.
int WriteFrames(wav_file* f, uint64_t total) {
  static int32_t zero = 0;
  void* ptrs[2] = {&zero, &zero};
  // A stride of 0 makes each frame read the same sample, so no buffer of the size of a block is
  // needed.
  const cdsp_channel_buffers d{2, 0, CDSP_SAMPLE_INT32, ptrs};
  // 4194304 frames of 8 bytes are 32 MiB per call, so 4 GiB takes 128 calls.
  const uint32_t step = 1u << 22;
  for (uint64_t done = 0; done < total; done += step) {
    const int r = wav_write_frames(f, &d, uint32_t(total - done < step ? total - done : step));
    if (r != 0) return r;
  }
  return 0;
}

TEST(WavWriter, FourGibLimitAndRf64Switch) {
  const uint64_t frames = (uint64_t{1} << 32) / 8;  // 4 GiB of 8-byte frames
  {
    CountingStream out;
    wav_file f;
    ASSERT_EQ(wav_open_write_stream(&f, &out.stream, 0, 48000, 2, 32), 0);
    ASSERT_EQ(wav_begin_data(&f), 0);
    EXPECT_EQ(WriteFrames(&f, frames), -105);
    EXPECT_EQ(out.length, 0xFFFFFFFFull + 8);  // the RIFF size is exactly at its limit
    // Finishing must still succeed after the refused write, leaving a file whose size field is
    // valid.
    EXPECT_EQ(wav_finish(&f), 0);
    wav_close(&f);
    EXPECT_EQ(out.U32(4), 0xFFFFFFFFu);
  }
  {
    CountingStream out;
    wav_file f;
    ASSERT_EQ(wav_open_write_stream(&f, &out.stream, WAV_FLAG_RF64, 48000, 2, 32), 0);
    ASSERT_EQ(wav_begin_data(&f), 0);
    ASSERT_EQ(WriteFrames(&f, frames), 0);
    EXPECT_EQ(wav_finish(&f), 0);
    wav_close(&f);
    const uint64_t data = frames * 8;
    // 82 header bytes: 12 of RIFF header, 36 of ds64, 26 of fmt and 8 of data header.
    EXPECT_EQ(out.length, 82 + data);
    EXPECT_EQ(std::memcmp(out.head, "RF64", 4), 0);
    // Here the value only marks that the real size is in ds64, unlike the plain file above, where
    // it is the size itself.
    EXPECT_EQ(out.U32(4), 0xFFFFFFFFu);
    EXPECT_EQ(std::memcmp(out.head + 12, "ds64", 4), 0);
    // The RIFF size leaves out the first 8 bytes: 82 - 8 = 74.
    EXPECT_EQ(out.U64(20), 74 + data);
    EXPECT_EQ(out.U64(28), data);
    EXPECT_EQ(out.U64(36), frames);
    EXPECT_EQ(std::memcmp(out.head + 74, "data", 4), 0);
    EXPECT_EQ(out.U32(78), 0xFFFFFFFFu);
  }
}

}  // namespace
