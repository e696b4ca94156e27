/*
 * Drives the statistics module block by block and reads back what it wrote: a seven-byte header,
 * then 13-byte status records and longer section records. StatsLane owns the module, its settings
 * and a fake clock, and each Block call feeds mostly flat figures and then moves the clock.
 * StatsStreamReader parses the buffer up to the cursor and rejects a record that is cut short. Two
 * tests share the module with a second thread, which meets the first at the module's lock, and the
 * last one runs the clock past its 32-bit wrap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>
#include <vector>

#include "voice/engine/stats_module.h"
#include "voice/engine/stream.h"
#include "voice/engine/two_pass.h"

namespace {

// Reads a statistics stream back: the header, then status and section records.
struct StatsRecord {
  bool section;
  int subtype;  // sections only
  std::vector<uint8_t> bytes;
};

struct StatsStreamReader {
  uint32_t sample_rate = 0, block_length = 0, bands = 0, columns = 0;
  std::vector<StatsRecord> records;

  // False on a malformed stream.
  bool Read(const uint8_t* data, size_t size) {
    if (size < kStatsHeaderBytes || data[0] != kStatsHeaderType) return false;
    sample_rate = (data[1] << 8) | data[2];
    block_length = (data[3] << 8) | data[4];
    bands = data[5];
    columns = data[6];
    size_t at = kStatsHeaderBytes;
    while (at < size) {
      StatsRecord r{};
      size_t length = kStatsStatusBytes;
      // The top bit of the first byte marks a section, whose big-endian length counts its own four
      // leading bytes. A status has a fixed size and carries no length.
      if (data[at] & 0x80) {
        if (at + 4 > size) return false;
        r.section = true;
        r.subtype = data[at + 1];
        length = (data[at + 2] << 8) | data[at + 3];
        // With 48 bands and 10 columns this is 2 * 48 * 10 + 4 = 964 for subtype 2 and 2 * 48 + 7
        // = 103 for the others. The exact match also keeps the loop moving, because a length of 0
        // cannot pass.
        const size_t expected = r.subtype == 2 ? 2 * bands * columns + 4 : 2 * bands + 7;
        if (r.subtype > 2 || length != expected) return false;
      }
      if (at + length > size) return false;
      r.bytes.assign(data + at, data + at + length);
      records.push_back(std::move(r));
      at += length;
    }
    return true;
  }
};

cdsp_time FakeNow(void* context) {
  return cdsp_time{*static_cast<uint32_t*>(context)};
}

struct Figures {
  float band_power = 1e-3f, level_input = 1e-6f, column = 1e-2f;
  float agc_gain_db = 6.0f, voice_level = -30.0f, noise_level = -60.0f, echo_level = -70.0f;
  int32_t voice = 1, mode = 0;
};

class StatsLane {
 public:
  explicit StatsLane(uint32_t bands = 48, uint32_t columns = 10, uint32_t capacity = 1 << 16,
                     uint32_t start_us = 0)
      : now_(start_us), bands_(bands), columns_(columns) {
    end_bins_.resize(bands);
    for (uint32_t b = 0; b < bands; ++b) end_bins_[b] = 4 * (b + 1);
    config_ = {16000, 320, 50.0f, bands, 320, columns, capacity, end_bins_.data(), {&FakeNow, &now_}};
    EXPECT_EQ(two_pass_create(&s_, stats_module_create, &config_), 0);
  }
  ~StatsLane() {
    // The module is torn down while its memory still exists; two_pass_destroy then undoes
    // two_pass_create.
    stats_module_destroy(s_);
    two_pass_destroy(&s_);
  }
  vsv_stats_state* s() { return s_; }
  std::vector<uint8_t> Bytes() const { return {s_->buffer, s_->buffer + s_->cursor}; }
  StatsStreamReader Read() const {
    StatsStreamReader r;
    EXPECT_TRUE(r.Read(s_->buffer, s_->cursor));
    return r;
  }
  // One block; the clock then moves by step_us.
  void Block(const Figures& f, uint32_t step_us = 20000) {
    std::vector<float> power(bands_, f.band_power), level(bands_, f.level_input), ref(bands_, 0.0f),
        column(bands_ * columns_, f.column);
    // Doubles one cell, band 3 and column 1, so that the peak is unique and its place can be
    // checked. A lane therefore needs at least 4 bands and 2 columns.
    column[3 * columns_ + 1] = 2 * f.column;
    const vsv_stats_block in{power.data(),
                             level.data(),
                             ref.data(),
                             column.data(),
                             f.agc_gain_db,
                             f.voice_level,
                             f.noise_level,
                             f.echo_level,
                             f.voice,
                             0,
                             0,
                             f.mode};
    stats_module_block(s_, &in);
    now_ += step_us;
  }

 private:
  std::atomic<uint32_t> now_;
  uint32_t bands_, columns_;
  std::vector<uint32_t> end_bins_;
  vsv_stats_config config_{};
  vsv_stats_state* s_ = nullptr;
};

TEST(StatsStream, RestartWritesTheHeaderAndStatusFollowsAfterHalfASecond) {
  StatsLane lane;
  EXPECT_EQ(lane.Bytes(), (std::vector<uint8_t>{17, 0x3e, 0x80, 0x01, 0x40, 48, 10}));
  Figures f;
  for (int b = 0; b < 25; ++b) lane.Block(f);
  EXPECT_EQ(lane.s()->cursor, 7u);
  // The first 25 blocks write nothing. The 26th finds 25 * 20 ms = 0.5 s behind it and writes the
  // status.
  lane.Block(f);
  const StatsStreamReader r = lane.Read();
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_FALSE(r.records[0].section);
  EXPECT_EQ(r.records[0].bytes[1], 25);
  EXPECT_EQ(r.records[0].bytes[2], 128);  // the clock kept the block rate
  stats_restart(lane.s());
  EXPECT_EQ(lane.s()->cursor, 7u);
}

TEST(StatsStream, StatusFields) {
  // The expected bytes fit 4 * (voice + 63), 4 * (gain + 32) and 2 * (noise + 127) with clamping:
  // -30 gives 4 * 33 = 132, 6 gives 4 * 38 = 152 and -60 gives 2 * 67 = 134.
  struct Case {
    const char* name;
    float voice_level, agc_gain_db, noise_level;
    uint8_t voice_byte, gain_byte, noise_byte;
  } cases[] = {
      {"levels above the clamps saturate", 3.0f, 40.0f, 5.0f, 252, 252, 254},
      {"levels below the clamps saturate", -90.0f, -40.0f, -200.0f, 0, 0, 0},
      {"inside the ranges", -30.0f, 6.0f, -60.0f, 132, 152, 134},
  };
  for (const Case& c : cases) {
    StatsLane lane;
    Figures f;
    f.voice_level = c.voice_level, f.agc_gain_db = c.agc_gain_db, f.noise_level = c.noise_level;
    for (int b = 0; b < 26; ++b) lane.Block(f);
    const std::vector<uint8_t> s = lane.Read().records.at(0).bytes;
    EXPECT_EQ(s[0], 0x01) << c.name;  // voice
    EXPECT_EQ(s[5], c.gain_byte) << c.name;
    EXPECT_EQ(s[6], c.voice_byte) << c.name;
    EXPECT_EQ(s[7], c.noise_byte) << c.name;
    EXPECT_EQ(s[8], 114) << c.name;  // echo -70 dBFS
    // Bands 1..46 of 1e-3 each: -13.37 dB.
    EXPECT_EQ(s[3], 227) << c.name;
    // The column peak: 2e-2 at band 3, column 1.
    EXPECT_EQ(s[9], static_cast<uint8_t>(4 * 10 * std::log10(2e-2) + 176)) << c.name;
    // The place of the peak as one 16-bit index, band * columns + column: 3 * 10 + 1 = 31.
    EXPECT_EQ((s[10] << 8) | s[11], 31) << c.name;
  }
}

TEST(StatsStream, ModeToggleForcesStatusAndSections) {
  StatsLane lane;
  Figures f;
  for (int b = 0; b < 10; ++b) lane.Block(f);
  f.mode = 1;
  lane.Block(f);
  const StatsStreamReader r = lane.Read();
  // One status and three sections, subtypes 0 to 2 in order, all come from the single block whose
  // mode differs from the one before.
  ASSERT_EQ(r.records.size(), 4u);
  EXPECT_FALSE(r.records[0].section);
  EXPECT_EQ(r.records[0].bytes[0], 0x11);
  const size_t sizes[3] = {103, 103, 964};
  for (int k = 0; k < 3; ++k) {
    const StatsRecord& s = r.records[k + 1];
    EXPECT_TRUE(s.section);
    EXPECT_EQ(s.subtype, k);
    EXPECT_EQ(s.bytes.size(), sizes[k]);
    EXPECT_EQ(s.bytes[0], 0x91);
  }
  // The voice snapshot holds the ten blocks' band power: -30 dB, no spread.
  EXPECT_EQ(r.records[2].bytes[7], 194);
  EXPECT_EQ(r.records[2].bytes[7 + 48], 0);
  // The bit is cleared after the records: the next block writes nothing.
  lane.Block(f);
  EXPECT_EQ(lane.Read().records.size(), 4u);
}

TEST(StatsStream, PeriodsAndSectionsGrowOverTwentyFiveMinutes) {
  StatsLane lane(4, 2);
  Figures f;
  std::vector<std::pair<int, int>> status;  // block, blocks since the last
  std::vector<int> sections;
  size_t seen = 0;
  uint32_t cursor = lane.s()->cursor;
  for (int b = 0; b < 25 * 60 * 50; ++b) {
    lane.Block(f);
    if (lane.s()->cursor == cursor) continue;
    cursor = lane.s()->cursor;
    const StatsStreamReader r = lane.Read();
    // The whole stream is parsed again each time it grows, and seen skips the records already
    // taken.
    for (; seen < r.records.size(); ++seen) {
      if (!r.records[seen].section)
        status.emplace_back(b, r.records[seen].bytes[1]);
      else if (r.records[seen].subtype == 0)
        sections.push_back(b);
    }
  }
  // At 50 blocks a second these are 1, 2, 5, 10 and 20 minutes.
  EXPECT_EQ(sections, (std::vector<int>{3000, 6000, 15000, 30000, 60000}));
  for (const auto& [block, since] : status) {
    const int expected = block <= 6000 ? 25 : block <= 15000 ? 50 : 250;
    ASSERT_EQ(since, expected) << "status at block " << block;
  }
  // After block 15000 a status comes every 250 blocks, and 15000 + 239 * 250 = 74750. The next
  // would fall on block 75000, one past the end of the run.
  EXPECT_EQ(status.back().first, 74750);
}

TEST(StatsStream, FullBufferDropsWholeRecords) {
  struct Case {
    uint32_t capacity;
    bool toggle;
    uint32_t cursor;
  } cases[] = {
      {20, false, 7},  // a record that would fill the last byte is dropped
      {21, false, 20}, {33, false, 20},
      {34, false, 33}, {7 + 13 + 103 + 10, true, 123},  // status and one section; the rest is dropped whole
  };
  for (const Case& c : cases) {
    StatsLane lane(48, 10, c.capacity);
    Figures f;
    // Without a toggle, 51 blocks reach the statuses due at blocks 25 and 50, which end at 7 + 13
    // = 20 and at 33. Each needs a capacity at least one byte larger than its end.
    for (int b = 0; b < 51; ++b) {
      if (c.toggle && b == 10) f.mode = 1;
      lane.Block(f);
      if (c.toggle && b == 10) break;
    }
    EXPECT_EQ(lane.s()->cursor, c.cursor) << c.capacity;
    StatsStreamReader r;
    EXPECT_TRUE(r.Read(lane.s()->buffer, lane.s()->cursor));
  }
}

TEST(StatsStream, WriteRecordNeedsTheWholeBufferInOneWrite) {
  StatsLane lane;
  Figures f;
  for (int b = 0; b < 26; ++b) lane.Block(f);
  cdsp_stream memory{};
  ASSERT_NE(cdsp_stream_open_memory(&memory, "w+b"), nullptr);
  EXPECT_EQ(stats_write_record(lane.s(), &memory), 0);
  EXPECT_EQ(
      std::vector<uint8_t>(cdsp_stream_data(&memory), cdsp_stream_data(&memory) + cdsp_stream_tell(&memory)),
      lane.Bytes());
  cdsp_stream_close(&memory);
  uint8_t small[10];
  cdsp_stream fixed{};
  ASSERT_NE(cdsp_stream_open_buffer(&fixed, sizeof(small), small, "wb"), nullptr);
  // The stream is 7 + 13 = 20 bytes long and the target holds 10, so the write reports -3.
  EXPECT_EQ(stats_write_record(lane.s(), &fixed), -3);
  cdsp_stream_close(&fixed);
}

TEST(StatsStream, BusyLockSkipsTheBlock) {
  StatsLane lane;
  Figures f;
  lane.Block(f);
  std::promise<void> held, release;
  std::future<void> release_seen = release.get_future();
  std::thread api([&] {
    lane.s()->lock->lock();
    held.set_value();
    release_seen.wait();
    lane.s()->lock->unlock();
  });
  // Waits until the other thread owns the lock, as Block could otherwise get there first. The lock
  // is released only after Block returns, so a Block that waited for it would hang here.
  held.get_future().wait();
  lane.Block(f);
  EXPECT_EQ(lane.s()->blocks_since_status, 1u);
  release.set_value();
  api.join();
  lane.Block(f);
  EXPECT_EQ(lane.s()->blocks_since_status, 2u);
}

// The audio thread's blocks and the API thread's writes and restarts meet only through the
// module's lock: every write hands out a whole, readable stream.
TEST(StatsStream, WritesWhileBlocksRunGiveWholeStreams) {
  StatsLane lane(8, 2, 4096);
  std::atomic<bool> done{false};
  std::thread audio([&] {
    Figures f;
    for (int b = 0; !done.load(); ++b) {
      // The mode flips every 40 blocks, so that sections as well as statuses are produced while
      // the main thread writes and restarts.
      f.mode = (b / 40) % 2;
      lane.Block(f);
    }
  });
  for (int i = 0; i < 300; ++i) {
    cdsp_stream memory{};
    ASSERT_NE(cdsp_stream_open_memory(&memory, "w+b"), nullptr);
    EXPECT_EQ(stats_write_record(lane.s(), &memory), 0);
    StatsStreamReader r;
    EXPECT_TRUE(r.Read(cdsp_stream_data(&memory), cdsp_stream_tell(&memory))) << i;
    cdsp_stream_close(&memory);
    if (i % 10 == 9) stats_restart(lane.s());
  }
  done = true;
  // The audio thread uses lane and done, so it has to end before they go out of scope.
  audio.join();
}

TEST(StatsStream, SameBytesAcrossTheClockWrap) {
  auto run = [](uint32_t start) {
    StatsLane lane(8, 2, 1 << 16, start);
    Figures f;
    // One step in every 25 is 8 ms longer, so a status interval lasts 508 ms instead of 500 and
    // its clock byte reads 128 + 8 = 136.
    for (int b = 0; b < 3000; ++b) lane.Block(f, b % 25 == 0 ? 28000 : 20000);
    return lane.Bytes();
  };
  // The second run starts 5000000 microseconds before 2^32, so its clock wraps five seconds into a
  // run of about 61 seconds.
  const std::vector<uint8_t> from_zero = run(0), near_wrap = run(0xFFFFFFFFu - 5000000u + 1);
  EXPECT_EQ(from_zero, near_wrap);
  StatsStreamReader r;
  ASSERT_TRUE(r.Read(near_wrap.data(), near_wrap.size()));
  int deviated = 0;
  for (const StatsRecord& rec : r.records)
    if (!rec.section) {
      EXPECT_GT(rec.bytes[2], 0);
      EXPECT_LT(rec.bytes[2], 255);
      deviated += rec.bytes[2] == 136;
    }
  EXPECT_GT(deviated, 100);
}

}  // namespace
