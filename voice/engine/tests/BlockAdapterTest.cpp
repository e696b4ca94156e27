/*
 * Checks sample conversion between device and engine formats, and the adapter that regroups device
 * chunks of one length into blocks of another. A chunk is fed first and then pulled from; a pull
 * that comes up short moves the chunk's unread frames into the adapter's held storage, where they
 * lead the next block. The fixture feeds a running count, so a sample's value tells its place in
 * the stream. It also overwrites the chunk after a short pull, so frames read from it too late
 * show up as wrong values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "voice/engine/block_adapter.h"
#include "voice/engine/sample_format.h"

namespace {

// One sample converted between two formats; `out` starts as the given value, so that a pair
// that converts nothing shows.
template <class Out, class In>
Out ConvertOne(In in, cdsp_sample_format in_format, cdsp_sample_format out_format, Out out = Out{}) {
  void* in_ptr = &in;
  void* out_ptr = &out;
  // The fields are channel count, stride in samples, format and one pointer per channel.
  const cdsp_channel_buffers source{1, 1, in_format, &in_ptr};
  const cdsp_channel_buffers destination{1, 1, out_format, &out_ptr};
  cdsp_convert_samples(&source, &destination, 0, 0, 1);
  return out;
}

TEST(SampleFormats, ConversionsToAndFromEngineFloat) {
  // int16 is divided by 32768, so -32768 gives exactly -1.0 while 32767 stays just below 1.0.
  for (const auto& [sample, value] : {std::pair<int16_t, float>{-32768, -1.0f}, {16384, 0.5f}, {32767, 32767.0f / 32768}})
    EXPECT_EQ(ConvertOne<float>(sample, CDSP_SAMPLE_INT16, CDSP_SAMPLE_FLOAT32), value) << sample;
  // The way back multiplies by 32768 and clamps: 1.0 would give 32768, one more than int16 holds,
  // and becomes 32767. NaN ends at the lower limit.
  for (const auto& [value, sample] : {std::pair<float, int16_t>{1.0f, 32767}, {-1.0f, -32768}, {2.0f, 32767},
                                      {-3.0f, -32768}, {0.5f, 16384}, {NAN, -32768}})
    EXPECT_EQ(ConvertOne<int16_t>(value, CDSP_SAMPLE_FLOAT32, CDSP_SAMPLE_INT16), sample) << value;
  // Both int32 formats scale by 2^31: 0.5 gives 1073741824, and 1.0 is held to 2147483647.
  for (cdsp_sample_format format : {CDSP_SAMPLE_INT32, CDSP_SAMPLE_INT32_B}) {
    for (const auto& [value, sample] : {std::pair<float, int32_t>{1.0f, 2147483647}, {1.5f, 2147483647},
                                        {-1.0f, INT32_MIN}, {-7.0f, INT32_MIN}, {0.5f, 1073741824}})
      EXPECT_EQ(ConvertOne<int32_t>(value, CDSP_SAMPLE_FLOAT32, format), sample) << value;
    EXPECT_EQ(ConvertOne<float>(INT32_MIN, format, CDSP_SAMPLE_FLOAT32), -1.0f);
  }
  EXPECT_EQ(ConvertOne<float>(0.25, CDSP_SAMPLE_FLOAT64, CDSP_SAMPLE_FLOAT32), 0.25f);
  EXPECT_EQ(ConvertOne<double>(0.25f, CDSP_SAMPLE_FLOAT32, CDSP_SAMPLE_FLOAT64), 0.25);
  // Raw float words travel bit for bit, a signalling NaN included.
  EXPECT_EQ(ConvertOne<uint32_t>(0x7FA00001u, CDSP_SAMPLE_FLOAT32_RAW, CDSP_SAMPLE_FLOAT32), 0x7FA00001u);
  // The words are compared as integers because a NaN, as a float, does not even equal itself.
  EXPECT_EQ(ConvertOne<uint32_t>(0x7FA00001u, CDSP_SAMPLE_FLOAT32, CDSP_SAMPLE_FLOAT32_RAW), 0x7FA00001u);
  // Only pairs with format 3 convert: 4 to 5 and back write nothing.
  EXPECT_EQ(ConvertOne<int32_t>(int16_t{1000}, CDSP_SAMPLE_INT16, CDSP_SAMPLE_INT32, 77), 77);
  EXPECT_EQ(ConvertOne<int16_t>(int32_t{1000}, CDSP_SAMPLE_INT32, CDSP_SAMPLE_INT16, int16_t{77}), 77);
}

TEST(SampleFormats, StridesAndOffsetsPerSide) {
  // Two interleaved int16 channels from frame 1 into planar floats at frame 2.
  int16_t interleaved[8] = {0, 0, 8192, -8192, 16384, -16384, 0, 0};
  // Each pointer starts at its own channel's first sample; the stride of 2 then steps over the
  // other channel.
  void* in_ptrs[2] = {interleaved, interleaved + 1};
  float left[5] = {}, right[5] = {};
  void* out_ptrs[2] = {left, right};
  const cdsp_channel_buffers source{2, 2, CDSP_SAMPLE_INT16, in_ptrs};
  const cdsp_channel_buffers destination{2, 1, CDSP_SAMPLE_FLOAT32, out_ptrs};
  // From source frame 1 to destination frame 2, two frames: left gets 8192 / 32768 = 0.25 at index
  // 2 and 16384 / 32768 = 0.5 at index 3.
  cdsp_convert_samples(&source, &destination, 1, 2, 2);
  EXPECT_EQ(left[1], 0.0f);
  EXPECT_EQ(left[2], 0.25f);
  EXPECT_EQ(left[3], 0.5f);
  EXPECT_EQ(right[2], -0.25f);
  EXPECT_EQ(right[3], -0.5f);
  EXPECT_EQ(right[4], 0.0f);

  // A destination with fewer channels takes only those.
  float only[2] = {};
  void* only_ptr = only;
  const cdsp_channel_buffers narrow{1, 1, CDSP_SAMPLE_FLOAT32, &only_ptr};
  cdsp_convert_samples(&source, &narrow, 1, 0, 2);
  EXPECT_EQ(only[1], 0.5f);
}

class BlockAdapter : public ::testing::Test {
 protected:
  // Held storage for 700 frames of one channel; the drop test below depends on this size.
  void SetUp() override { ASSERT_EQ(cdsp_block_adapter_create(&adapter_, 700, 1), 0); }
  void TearDown() override { cdsp_block_adapter_destroy(&adapter_); }

  // Feeds `frames` int16 samples counting on from `next_`.
  void Feed(uint32_t frames, uint32_t time_us) {
    chunk_.assign(frames, 0);
    for (auto& sample : chunk_) sample = static_cast<int16_t>(next_++);
    // Samples and pointer are members, so both outlive Feed and are still valid in the pull that
    // follows.
    chunk_ptr_ = chunk_.data();
    cdsp_block_adapter_feed(adapter_, frames, 1, 1, CDSP_SAMPLE_INT16, &chunk_ptr_, cdsp_time{time_us});
  }

  // With `all_or_nothing` a pull that cannot be filled returns 0; without it, the frames there
  // are.
  uint32_t Pull(uint32_t wanted, bool all_or_nothing, uint32_t* time_us = nullptr) {
    // -1.0 marks frames the pull did not write. The fed count is never negative, so no fed sample
    // converts to it.
    block_.assign(wanted, -1.0f);
    void* block_ptr = block_.data();
    const cdsp_channel_buffers destination{1, 1, CDSP_SAMPLE_FLOAT32, &block_ptr};
    cdsp_time time{};
    const uint32_t pulled = cdsp_block_adapter_pull(adapter_, wanted, 0, all_or_nothing, &time, &destination);
    if (time_us) *time_us = time.us;
    // The device may reuse its buffer once a pull comes up short.
    if (pulled < wanted) std::fill(chunk_.begin(), chunk_.end(), int16_t{-1});
    return pulled;
  }

  float Sample(int index) const { return static_cast<float>(index) / 32768.0f; }

  cdsp_block_adapter* adapter_ = nullptr;
  std::vector<int16_t> chunk_;
  void* chunk_ptr_ = nullptr;
  std::vector<float> block_;
  // Runs on across feeds, even when the adapter drops frames, so a gap in the stream shows as a
  // jump in the values.
  int next_ = 0;
};

TEST_F(BlockAdapter, HundredFrameChunksMakeWholeBlocks) {
  for (uint32_t chunk = 1; chunk <= 6; ++chunk) {
    Feed(100, chunk * 1000);
    // The refused pull still moves the whole chunk into held storage, which is why the held count
    // grows by 100 each round.
    EXPECT_EQ(Pull(640, true), 0u) << chunk;
    EXPECT_EQ(cdsp_block_adapter_held(adapter_), chunk * 100);
  }
  Feed(100, 7000);
  uint32_t time = 0;
  ASSERT_EQ(Pull(640, true, &time), 640u);
  for (int i = 0; i < 640; ++i) ASSERT_EQ(block_[i], Sample(i)) << i;
  // 600 held frames plus 40 of the seventh chunk fill the block, so the stamp lies 40/100 of the
  // way from 6000 to 7000: 6400.
  EXPECT_EQ(time, 6000u + 1000u * 40 / 100) << "40 of the chunk's 100 frames were taken";
  // This pull fails on the 60 frames left over and thereby moves them into held storage.
  EXPECT_EQ(Pull(640, true), 0u);
  EXPECT_EQ(cdsp_block_adapter_held(adapter_), 60u);
  // The 60 kept frames lead the next block, which the sixth chunk completes.
  for (uint32_t chunk = 1; chunk <= 5; ++chunk) {
    Feed(100, 8000 + chunk * 1000);
    EXPECT_EQ(Pull(640, true), 0u);
  }
  // 60 + 5 * 100 = 560 frames are held, so this chunk brings 660 and the block can be filled.
  Feed(100, 14000);
  ASSERT_EQ(Pull(640, true), 640u);
  EXPECT_EQ(block_[0], Sample(640));
  EXPECT_EQ(block_[639], Sample(1279));
}

TEST_F(BlockAdapter, PartialPullTakesWhatThereIs) {
  Feed(300, 1000);
  EXPECT_EQ(Pull(640, false), 300u);
  EXPECT_EQ(block_[299], Sample(299));
  EXPECT_EQ(block_[300], -1.0f);
  // The partial pull consumed its 300 frames, so nothing is left to hand out again.
  EXPECT_EQ(Pull(640, false), 0u);
  cdsp_block_adapter* fresh = nullptr;
  ASSERT_EQ(cdsp_block_adapter_create(&fresh, 10, 1), 0);
  float out = 0;
  void* out_ptr = &out;
  const cdsp_channel_buffers destination{1, 1, CDSP_SAMPLE_FLOAT32, &out_ptr};
  cdsp_time stamp{};
  EXPECT_EQ(cdsp_block_adapter_pull(fresh, 1, 0, false, &stamp, &destination), 0u);
  EXPECT_EQ(stamp.us, 0u) << "no chunk fed yet";
  cdsp_block_adapter_destroy(&fresh);
}

TEST_F(BlockAdapter, FullHeldStorageDropsTheRestOfTheChunk) {
  Feed(650, 1000);
  EXPECT_EQ(Pull(800, true), 0u);
  EXPECT_EQ(cdsp_block_adapter_held(adapter_), 650u);
  Feed(100, 2000);
  EXPECT_EQ(Pull(800, true), 0u);
  EXPECT_EQ(cdsp_block_adapter_held(adapter_), 700u) << "50 fit, 50 are lost";
  EXPECT_EQ(Pull(800, true), 0u) << "the lost frames are not read from the reused chunk";
  // 700 held frames and these 100 make exactly the 800 wanted.
  Feed(100, 3000);
  ASSERT_EQ(Pull(800, true), 800u);
  EXPECT_EQ(block_[699], Sample(699));
  // The third chunk starts at sample 650 + 100 = 750; samples 700 to 749 were dropped.
  EXPECT_EQ(block_[700], Sample(750)) << "the next feed starts a new chunk";
}

TEST_F(BlockAdapter, TimeStampsInterpolateAcrossTheClockWrap) {
  Feed(640, 0xFFFFFFFFu - 9999);  // 10 ms before the wrap
  ASSERT_EQ(Pull(320, true), 320u);
  // Fails on the 320 frames left, which moves them into held storage before the next feed.
  ASSERT_EQ(Pull(640, true), 0u);
  Feed(640, 10000);  // 20 ms later, past the wrap
  uint32_t time = 0;
  ASSERT_EQ(Pull(640, true, &time), 640u);
  // 320 held + 320 of the new chunk: halfway between the two chunk times.
  EXPECT_EQ(time, 0u);
}

TEST(BlockAdapterChannels, InterleavedChunksIntoPlanarBlocks) {
  cdsp_block_adapter* adapter = nullptr;
  ASSERT_EQ(cdsp_block_adapter_create(&adapter, 8, 2), 0);
  int16_t chunk[6] = {1024, -1024, 2048, -2048, 4096, -4096};
  void* chunk_ptrs[2] = {chunk, chunk + 1};
  float left[4] = {}, right[4] = {};
  void* block_ptrs[2] = {left, right};
  const cdsp_channel_buffers block{2, 1, CDSP_SAMPLE_FLOAT32, block_ptrs};
  cdsp_block_adapter_feed(adapter, 3, 2, 2, CDSP_SAMPLE_INT16, chunk_ptrs, cdsp_time{0});
  // Three frames cannot fill a block of four, so they go into held storage. A null time pointer is
  // accepted.
  EXPECT_EQ(cdsp_block_adapter_pull(adapter, 4, 0, true, nullptr, &block), 0u);
  // Clearing the chunk proves that the held frames are a copy.
  std::fill(std::begin(chunk), std::end(chunk), int16_t{0});
  int16_t next[2] = {8192, -8192};
  void* next_ptrs[2] = {next, next + 1};
  cdsp_block_adapter_feed(adapter, 1, 2, 2, CDSP_SAMPLE_INT16, next_ptrs, cdsp_time{0});
  ASSERT_EQ(cdsp_block_adapter_pull(adapter, 4, 0, true, nullptr, &block), 4u);
  // 1024, 2048 and 4096 over 32768 come from held storage, 8192 from the new chunk; the right
  // channel carries the negatives.
  const float expected[4] = {1.0f / 32, 1.0f / 16, 1.0f / 8, 1.0f / 4};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(left[i], expected[i]) << i;
    EXPECT_EQ(right[i], -expected[i]) << i;
  }
  cdsp_block_adapter_destroy(&adapter);
}

}  // namespace
