/*
 * Writes short runs of samples into the engine's sample ring and reads them back, sample by sample
 * and as dumped streams. Ring owns one ring per case and At copies out a held sample, where frame
 * 0 is the oldest frame still held. The cases cover refused settings, overwriting and sample
 * conversion, and dumps as WAV or bare records, which leave the ring's content in place.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "voice/engine/datalog.h"
#include "voice/engine/tests/WavTestUtil.h"
#include "voice/engine/wav_file.h"

namespace {

struct Ring {
  explicit Ring(datalog_settings s) { EXPECT_EQ(datalog_create(&ring, &s), 0); }
  ~Ring() { datalog_destroy(ring); }
  datalog* ring = nullptr;
};

template <typename T>
T At(const Ring& r, uint32_t channel, uint32_t frame) {
  T v;
  std::memcpy(&v, datalog_sample(r.ring, channel, frame), sizeof v);
  return v;
}

// Refused are 24-bit samples, zero channels, zero frames, and the last flag with 16-bit samples;
// the dump test uses that flag with 32 bits to store floats as they are.
TEST(Datalog, SettingsAreChecked) {
  datalog* ring = nullptr;
  for (datalog_settings bad : {datalog_settings{1, 10, 24, 0}, datalog_settings{0, 10, 16, 0},
                               datalog_settings{1, 0, 16, 0}, datalog_settings{1, 10, 16, 1}}) {
    EXPECT_EQ(datalog_create(&ring, &bad), -2);
    EXPECT_EQ(ring, nullptr);
  }
}

TEST(Datalog, KeepsTheNewestFramesAndConverts) {
  Ring three({2, 3, 16, 0});
  const float left[5] = {0.0f, 0.25f, 0.5f, 1.0f, -1.5f};
  const float right[5] = {0, 0, 0, 0, 0};
  const float* planar[2] = {left, right};
  // Five frames go into a ring of three, so 0.5, 1.0 and -1.5 remain: 0.5 becomes 16384, and the
  // other two saturate at the 16-bit limits.
  datalog_write_float(three.ring, planar, 5);
  ASSERT_EQ(datalog_held(three.ring), 3u);
  EXPECT_EQ(At<int16_t>(three, 0, 0), 16384);
  EXPECT_EQ(At<int16_t>(three, 0, 1), 32767);
  EXPECT_EQ(At<int16_t>(three, 0, 2), -32768);

  Ring words({1, 4, 32, 0});
  const float extremes[2] = {1.0f, -1.0f};
  const float* one[1] = {extremes};
  datalog_write_float(words.ring, one, 2);
  EXPECT_EQ(At<int32_t>(words, 0, 0), 0x7FFFFFFF);
  EXPECT_EQ(At<int32_t>(words, 0, 1), INT32_MIN);
  const int32_t w[1] = {-7};
  const int32_t* wp[1] = {w};
  // Words are stored unscaled and follow the two float frames, hence index 2.
  datalog_write_words(words.ring, wp, 1);
  EXPECT_EQ(At<int32_t>(words, 0, 2), -7);

  Ring bytes({2, 4, 8, 0});
  const uint8_t b[3] = {1, 2, 3};
  // A null channel pointer is accepted and its frames still count as held.
  const uint8_t* bp[2] = {b, nullptr};
  datalog_write_bytes(bytes.ring, bp, 3);
  EXPECT_EQ(datalog_held(bytes.ring), 3u);
  EXPECT_EQ(At<uint8_t>(bytes, 0, 2), 3);
  cdsp_stream s;
  cdsp_stream_open_memory(&s, "wb");
  EXPECT_EQ(datalog_write_wav(bytes.ring, &s, 8000), -3);  // 8-bit rings have no frame writer
  cdsp_stream_close(&s);
}

TEST(Datalog, DumpsAWrappedSpanAsWavAndRecords) {
  Ring ring({1, 4, 32, 1});
  std::vector<float> in = {1, 2, 3, 4, 5, 6};
  for (float& x : in) x /= 8;
  const float* planar[1] = {in.data()};
  cdsp_stream s;
  cdsp_stream_open_memory(&s, "wb");
  EXPECT_EQ(datalog_write_wav(ring.ring, &s, 16000), 0);
  EXPECT_EQ(cdsp_stream_tell(&s), 0u);  // empty ring: nothing written
  datalog_write_float(ring.ring, planar, 6);
  ASSERT_EQ(datalog_write_wav(ring.ring, &s, 16000), 0);
  const std::vector<uint8_t> image = wav_test::StreamBytes(&s);
  cdsp_stream_close(&s);
  // A 46-byte header, then four 4-byte floats.
  ASSERT_EQ(image.size(), 46u + 16);
  std::vector<float> back(4);
  std::memcpy(back.data(), image.data() + 46, 16);
  // The dump starts at the oldest held frame, so 3/8 to 6/8 come out in order although the ring
  // has wrapped.
  EXPECT_EQ(back, std::vector<float>(in.begin() + 2, in.end()));
  EXPECT_EQ(datalog_held(ring.ring), 4u);

  cdsp_stream_open_memory(&s, "wb");
  ASSERT_EQ(datalog_write_records(ring.ring, &s), 0);
  EXPECT_EQ(cdsp_stream_tell(&s), 16u);
  EXPECT_EQ(std::memcmp(cdsp_stream_data(&s), image.data() + 46, 16), 0);
  cdsp_stream_close(&s);
  // Ten bytes cannot take the 16 bytes of records, so the write must report failure.
  uint8_t small[10];
  cdsp_stream_open_buffer(&s, sizeof small, small, "wb");
  EXPECT_EQ(datalog_write_records(ring.ring, &s), -3);
}

}  // namespace
