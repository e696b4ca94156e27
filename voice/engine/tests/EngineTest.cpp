/*
 * Pins down what creating an engine yields, how its 32-bit microsecond clock behaves, where log
 * lines go, and what the codec table and its helpers answer. The engine tests start from
 * DeviceManagerConfig, change the fields under test, create an instance and shut it down
 * themselves rather than through EngineFixture. Where exact times matter, a FakeClock is injected
 * and moved by hand. The codec tests need no engine: they compare pure lookups with literal
 * tables, so a changed table row or error code must be changed here too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "voice/engine/codec_table.h"
#include "voice/engine/engine.h"
#include "voice/engine/result.h"
#include "voice/engine/tests/EngineFixture.h"

namespace {

using cdsp_test::DeviceManagerConfig;
using cdsp_test::FakeClock;

// Two engine times can only be compared through their modular difference.
template <class T>
concept Subtractable = requires(T a, T b) { a - b; };
static_assert(!Subtractable<cdsp_time>);
// An implicit conversion would also let a plain < compile, which misorders times across the wrap:
// 0xFFFFFFFB lies 10 us before 5 but compares as larger.
static_assert(!std::is_convertible_v<cdsp_time, uint32_t>);

TEST(EngineInit, RatesAndBlocks) {
  struct Case {
    uint32_t input_rate, output_rate, block_ms;
    int result;
    uint32_t rate, block;
  };
  // A block is rate times block_ms / 1000: 16000 * 20 / 1000 = 320 samples, and 32000 * 10 / 1000
  // = 320 as well. Differing rates give CDSP_ERR_UNSUPPORTED, but a rate the engine cannot run at
  // gives CDSP_ERR_RATE first, as 32000 with 44100 shows.
  const Case cases[] = {
      {0, 0, 20, CDSP_OK, 32000, 640},
      {16000, 16000, 20, CDSP_OK, 16000, 320},
      {8000, 0, 20, CDSP_ERR_UNSUPPORTED, 0, 0},  // 0 means 32000, which differs
      {16000, 32000, 20, CDSP_ERR_UNSUPPORTED, 0, 0},
      {44100, 44100, 20, CDSP_ERR_RATE, 0, 0},
      {32000, 44100, 20, CDSP_ERR_RATE, 0, 0},
      {32000, 32000, 10, CDSP_OK, 32000, 320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.input_rate) + " / " + std::to_string(c.output_rate));
    cdsp_config config = DeviceManagerConfig();
    config.input_rate = c.input_rate;
    config.output_rate = c.output_rate;
    config.block_ms = c.block_ms;
    // Starts as a non-null dummy, so the null check after a refusal proves that cdsp_init itself
    // cleared the pointer.
    cdsp_engine* engine = reinterpret_cast<cdsp_engine*>(1);
    ASSERT_EQ(cdsp_init(&engine, &config), c.result);
    if (c.result != CDSP_OK) {
      EXPECT_EQ(engine, nullptr);
      continue;
    }
    EXPECT_EQ(engine->config.input_rate, c.rate);
    EXPECT_EQ(engine->config.output_rate, c.rate);
    EXPECT_EQ(engine->input_block, c.block);
    EXPECT_EQ(engine->output_block, c.block);
    cdsp_shutdown(engine);
  }
}

TEST(EngineInit, InstanceHoldsPoolsPrimariesAndBlockRecords) {
  FakeClock clock{123000};
  cdsp_config config = DeviceManagerConfig();
  cdsp_engine* engine = nullptr;
  ASSERT_EQ(cdsp_init_with_clock(&engine, &config, clock.source()), CDSP_OK);
  EXPECT_EQ(engine->conferences->slot_count, 30u);
  EXPECT_EQ(engine->input_lanes->slot_count, 10u);
  EXPECT_EQ(engine->output_lanes->slot_count, 10u);
  EXPECT_EQ(cdsp_pool_count(engine->conferences), 0u);
  // -1 stands for no lane, because a new engine has neither a primary nor a request for one.
  EXPECT_EQ(engine->primary_input, -1);
  EXPECT_EQ(engine->primary_output, -1);
  EXPECT_EQ(engine->requested_primary_input, -1);
  EXPECT_EQ(engine->requested_primary_output, -1);
  // Both start times must come from the injected source, which shows that the clock is in place
  // before the instance records its creation.
  EXPECT_EQ(engine->clock.clock_start_us.us, 123000u);
  EXPECT_EQ(engine->created_us.us, 123000u);

  EXPECT_EQ(engine->empty_block->kind, PSPACE_KIND_EMPTY);
  const pspace* block = engine->engine_block;
  EXPECT_EQ(block->kind, PSPACE_KIND_EMPTY);
  EXPECT_EQ(block->sample_rate, 32000u);
  EXPECT_EQ(block->frame_ms, 20u);
  EXPECT_EQ(block->owns_memory, 1u);
  // 32000 Hz times 20 ms is 640 samples, so slots 0 to 3 must each have a capacity of 640 * 4 =
  // 2560, while slot 4 gets none.
  for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(block->slots[slot].capacity, 640u * 4) << slot;
  EXPECT_EQ(block->slots[4].capacity, 0u);
  cdsp_shutdown(engine);
}

TEST(EngineInit, EmptyPoolsAreAllowed) {
  cdsp_config config = DeviceManagerConfig();
  // A limit of zero is a valid setting: creation succeeds, and the refusal comes with -3 at the
  // first insert.
  config.max_conferences = 0;
  cdsp_engine* engine = nullptr;
  ASSERT_EQ(cdsp_init(&engine, &config), CDSP_OK);
  cdsp_conf* conf = nullptr;
  int32_t id = -1;
  EXPECT_EQ(cdsp_pool_insert(engine->conferences, &conf, &id), -3);
  cdsp_shutdown(engine);
}

TEST(EngineClock, DifferenceIsModular) {
  const cdsp_time a{5}, b{0xFFFFFFFBu};
  EXPECT_EQ(cdsp_time_diff(a, b), 10);
  EXPECT_EQ(cdsp_time_diff(b, a), -10);
  // Exactly half the range apart, the difference reads as negative. Order therefore holds only for
  // times less than 2^31 us apart, which is about 35 minutes.
  EXPECT_EQ(cdsp_time_diff(cdsp_time{0x80000000u}, cdsp_time{0}), INT32_MIN);
}

TEST(EngineClock, ReadsTheInjectedSourceAndZeroWithoutInstance) {
  EXPECT_EQ(cdsp_timestamp_us(nullptr), 0u);
  FakeClock clock{0xFFFFFFFBu};
  cdsp_config config = DeviceManagerConfig();
  cdsp_engine* engine = nullptr;
  ASSERT_EQ(cdsp_init_with_clock(&engine, &config, clock.source()), CDSP_OK);
  // The clock starts 5 us below the wrap. Ten microseconds later the raw reading is 5, smaller
  // than before, and the modular difference still gives 10.
  const cdsp_time before = cdsp_now(engine);
  clock.now_us += 10;  // wraps past 2^32
  EXPECT_EQ(cdsp_timestamp_us(engine), 5u);
  EXPECT_EQ(cdsp_time_diff(cdsp_now(engine), before), 10);
  cdsp_shutdown(engine);
}

TEST(EngineClock, MonotonicSourceCountsWholeMilliseconds) {
  cdsp_config config = DeviceManagerConfig();
  cdsp_engine* engine = nullptr;
  ASSERT_EQ(cdsp_init(&engine, &config), CDSP_OK);
  const cdsp_time first = cdsp_now(engine);
  const cdsp_time second = cdsp_now(engine);
  EXPECT_EQ(first.us % 1000, 0u);
  // Both reads can fall within the same millisecond, so a difference of 0 is allowed.
  EXPECT_GE(cdsp_time_diff(second, first), 0);
  cdsp_shutdown(engine);
}

TEST(EngineLog, CallbacksReceiveTheirContexts) {
  struct Line {
    int level;
    std::string text;
    void* context;
  };
  // Static, so that the callback can reach it without a capture; a lambda that captures nothing
  // converts to a plain function pointer. It outlives the test body, hence the clear() for
  // repeated runs.
  static std::vector<Line> lines;
  lines.clear();
  cdsp_config config = DeviceManagerConfig();
  int general = 0, realtime = 0;
  config.log_fn = [](int level, const char* text, void* context) { lines.push_back({level, text, context}); };
  config.log_ctx = &general;
  // Both channels share one function, so the context pointer is what tells them apart. The
  // addresses of general and realtime matter, not their values.
  config.rt_log_fn = config.log_fn;
  config.rt_log_ctx = &realtime;
  cdsp_engine* engine = nullptr;
  ASSERT_EQ(cdsp_init(&engine, &config), CDSP_OK);
  cdsp_log(engine, CDSP_LOG_INFO, "general");
  cdsp_log_rt(engine, CDSP_LOG_ERROR, "realtime");
  cdsp_shutdown(engine);
  // Exactly two lines also means that neither cdsp_init nor cdsp_shutdown logs through these
  // callbacks.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, CDSP_LOG_INFO);
  EXPECT_EQ(lines[0].text, "general");
  EXPECT_EQ(lines[0].context, &general);
  EXPECT_EQ(lines[1].text, "realtime");
  EXPECT_EQ(lines[1].context, &realtime);

  config = DeviceManagerConfig();  // no callbacks: nothing happens
  ASSERT_EQ(cdsp_init(&engine, &config), CDSP_OK);
  cdsp_log(engine, CDSP_LOG_INFO, "dropped");
  cdsp_shutdown(engine);
}

TEST(CodecTable, RowsInOrderAndLookups) {
  const cdsp_codec_row* rows = nullptr;
  ASSERT_EQ(cdsp_codec_table(&rows), 16);
  const std::vector<std::pair<std::string, int>> expected = {
      {"OVC2", 4},       {"OVC3_ALPHA1", 2}, {"OVC3_ALPHA2", 8}, {"OVC3_ALPHA3", 9},  {"OVC3_ALPHA4", 10},
      {"OVC3_ALPHA5", 11}, {"OVC3_OV2_0", 13}, {"OVC3_OV2_1", 15}, {"OVC3_P5", 16},    {"G711A", 5},
      {"G711U", 6},      {"G722", 7},        {"ILBC20", 12},     {"ILBC30", 14},      {"G729A", 17},
      {"G729AB", 18}};
  // Compares by index, so the order of the rows is part of the contract, although the ids do not
  // ascend.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(rows[i].name, expected[i].first);
    EXPECT_EQ(rows[i].id, expected[i].second);
    int id = 0;
    EXPECT_EQ(cdsp_codec_from_name(expected[i].first.c_str(), &id), 0);
    EXPECT_EQ(id, expected[i].second);
    const char* name = nullptr;
    EXPECT_EQ(cdsp_codec_name(expected[i].second, &name), 0);
    EXPECT_STREQ(name, expected[i].first.c_str());
  }
  int id = 0;
  EXPECT_EQ(cdsp_codec_from_name("G722", &id), 0);
  EXPECT_EQ(id, 7);
  // The marker value must survive both failed lookups: a miss returns 1 and leaves the output
  // alone. Names are case-sensitive, so g722 is a miss.
  id = -1;
  EXPECT_EQ(cdsp_codec_from_name("g722", &id), 1);
  EXPECT_EQ(cdsp_codec_from_name("OPUS", &id), 1);
  EXPECT_EQ(id, -1);
  const char* name = nullptr;
  // Id 3 is a gap among the ids in use, and 19 lies just past the highest, 18.
  EXPECT_EQ(cdsp_codec_name(3, &name), 1);
  EXPECT_EQ(cdsp_codec_name(19, &name), 1);
}

TEST(CodecTable, FamiliesAndProperties) {
  struct Case {
    int id;
    bool valid, ovc3, standard, long_sequence, full_band;
    uint32_t frame_ms, native_rate, fec_delay, sequence_mask, toggle_mask, block_kind;
  };
  // Being valid does not imply a frame length: id 4 is valid and reports 0 ms, so a caller must
  // not divide by it unchecked. The unknown ids 3 and 19 still get answers, with a sequence mask
  // of 0 but a toggle mask of 1. Masks 1023 and 3 mean 10-bit sequence and 2-bit talk burst
  // numbers, against 8 bits and 1 bit for 255 and 1.
  const Case cases[] = {
      {2, true, true, false, false, false, 20, 32000, 0, 255, 1, 0},
      {3, false, false, false, false, false, 0, 32000, 0, 0, 1, 0},
      {4, true, false, false, false, false, 0, 32000, 0, 255, 1, 0},
      {5, true, false, true, false, false, 20, 8000, 0, 255, 1, 16},
      {7, true, false, true, false, false, 20, 16000, 0, 255, 1, 64},
      {11, true, true, false, false, true, 20, 32000, 0, 255, 1, 0},
      {12, true, false, true, false, false, 20, 8000, 0, 255, 1, 128},
      {14, true, false, true, false, false, 30, 8000, 0, 255, 1, 256},
      {15, true, true, false, true, true, 20, 32000, 7, 1023, 3, 0},
      {16, true, true, false, true, true, 20, 32000, 7, 1023, 3, 0},
      {18, true, false, true, false, false, 20, 8000, 0, 255, 1, 1024},
      {19, false, false, false, false, false, 0, 32000, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(cdsp_codec_is_valid(c.id), c.valid);
    EXPECT_EQ(cdsp_codec_is_ovc3(c.id), c.ovc3);
    EXPECT_EQ(cdsp_codec_is_standard(c.id), c.standard);
    EXPECT_EQ(cdsp_codec_has_long_sequence(c.id), c.long_sequence);
    EXPECT_EQ(cdsp_codec_needs_full_band(c.id), c.full_band);
    EXPECT_EQ(cdsp_codec_frame_ms(c.id), c.frame_ms);
    // The ids that are not standard codecs give back the 32000 passed in here, while the standard
    // ones give 8000 or 16000.
    EXPECT_EQ(cdsp_codec_native_rate(c.id, 32000), c.native_rate);
    EXPECT_EQ(cdsp_codec_max_fec_delay(c.id), c.fec_delay);
    EXPECT_EQ(ovc_sequence_mask(c.id), c.sequence_mask);
    EXPECT_EQ(ovc_toggle_mask(c.id), c.toggle_mask);
    EXPECT_EQ(cdsp_codec_block_kind(c.id), c.block_kind);
  }
}

TEST(CodecTable, PayloadSizes) {
  struct Case {
    int id;
    uint32_t frames, frame_bytes;
    int size;
  };
  // For ids 15 and 2 the size is frames * frame_bytes plus 2: 3 * 40 + 2 = 122 and 20 + 2 = 22.
  // The standard codecs have fixed sizes and ignore both arguments, as id 6 shows with 3 and 9. Id
  // 4 accepts one frame and refuses two.
  const Case cases[] = {
      {3, 1, 40, CDSP_ERR_UNSUPPORTED}, {1, 1, 40, CDSP_ERR_UNSUPPORTED}, {19, 1, 40, CDSP_ERR_UNSUPPORTED},
      {14, 0, 0, 50},  {5, 0, 0, 160}, {6, 3, 9, 160}, {7, 0, 0, 160}, {12, 0, 0, 38}, {17, 0, 0, 20},
      {18, 0, 0, 20},  {15, 3, 40, 122}, {2, 1, 20, 22}, {4, 1, 20, 48}, {4, 2, 20, CDSP_ERR_POOL_FULL},
  };
  for (const Case& c : cases) EXPECT_EQ(cdsp_codec_payload_size(c.id, c.frames, c.frame_bytes), c.size) << c.id;
}

TEST(CodecTable, SequenceAndToggleHelpers) {
  EXPECT_EQ(ovc_next_sequence(15, 1023), 0u);
  EXPECT_EQ(ovc_next_sequence(2, 255), 0u);
  EXPECT_EQ(ovc_next_sequence(15, 255), 256u);
  // Sums are masked to the codec's width: 1030 & 1023 = 6 here, and 260 & 255 = 4 for the 8-bit id
  // below.
  EXPECT_EQ(ovc_sequence_add(16, 1020, 10), 6u);
  EXPECT_EQ(ovc_sequence_add(2, 250, 10), 4u);
  EXPECT_EQ(ovc_next_toggle(15, 3), 0u);
  EXPECT_EQ(ovc_next_toggle(15, 1), 2u);
  EXPECT_EQ(ovc_next_toggle(4, 1), 0u);
  EXPECT_EQ(ovc_next_toggle(4, 0), 1u);
  // The result is positive when the last argument is ahead: from 1020 to 3 is 7 steps across the
  // wrap at 1024.
  EXPECT_EQ(ovc_sequence_diff(15, 1020, 3), 7);
  EXPECT_EQ(ovc_sequence_diff(15, 3, 1020), -7);
  EXPECT_EQ(ovc_sequence_diff(2, 250, 4), 10);
  EXPECT_EQ(ovc_sequence_diff(2, 4, 250), -10);
  // Half of the 256 numbers apart counts as behind, so an 8-bit difference runs from -128 to 127.
  // With 10 bits, 511 is the largest step ahead.
  EXPECT_EQ(ovc_sequence_diff(2, 0, 128), -128);
  EXPECT_EQ(ovc_sequence_diff(15, 0, 511), 511);
}

TEST(CodecTable, RatesAndDeviceTypes) {
  EXPECT_EQ(cdsp_engine_rate(0), 32000u);
  EXPECT_EQ(cdsp_engine_rate(1), 16000u);
  EXPECT_EQ(cdsp_engine_rate(2), 8000u);
  EXPECT_EQ(cdsp_engine_rate(3), 0u);
  for (uint32_t rate : {192000u, 96000u, 88200u, 48000u, 44100u, 32000u, 16000u, 8000u})
    EXPECT_TRUE(cdsp_is_supported_device_rate(rate)) << rate;
  for (uint32_t rate : {0u, 22050u, 11025u, 384000u}) EXPECT_FALSE(cdsp_is_supported_device_rate(rate)) << rate;
  // 44100 is accepted for a device but not for the engine itself, which matches the CDSP_ERR_RATE
  // cases of cdsp_init.
  EXPECT_FALSE(cdsp_is_engine_rate(44100));
  const uint32_t channels[] = {1, 3, 3, 2, 2, 2, 5, 7, 3, 5, 0};
  for (uint32_t type = 0; type < 11; ++type) EXPECT_EQ(cdsp_device_type_channels(type), channels[type]) << type;
  // A type far outside the table must give 0 channels, just as type 10 does.
  EXPECT_EQ(cdsp_device_type_channels(0xFFFFFFFFu), 0u);
}

}  // namespace
