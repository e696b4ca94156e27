/*
 * Checks the parameter access layer of the engine through its public getters and setters and
 * through the lower-level store, write and change-flag calls on a parameter set. Each fixture test
 * adds a conference or lanes to the engine, addresses a row by number, and compares result codes
 * as well as stored values. Values live as fixed-point integers, and the float calls are a scaled
 * view of the same storage. Changes pass from a setter to the owner through a flag for the row,
 * which the owner takes while holding the set's lock. The last test needs no engine and walks the
 * descriptor tables directly.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "voice/engine/param_access.h"
#include "voice/engine/params.h"
#include "voice/engine/tests/EngineFixture.h"

namespace {

// A row number has meaning only within its own table: 5 is kOutGain on a conference but kRmsLevel
// on an output lane, and 8 is kNetConceals or kRenderWidth. kInLevel is used as row 0 of both the
// conference and the input-lane table.
constexpr uint32_t kOutGain = 5, kInLevel = 0, kNetConceals = 8;
// Both rows belong to the input-lane table, kOutputAppVol included.
constexpr uint32_t kOutputAppVol = 43, kObjLevel = 24;
constexpr uint32_t kRenderWidth = 8, kRmsLevel = 5, kMute = 1;

class ParamAccess : public cdsp_test::EngineFixture {
 protected:
  // Gives tests the raw set, so they can store values as the engine does and play the owner's
  // part. The pool's elements are pointers to conferences, hence the double dereference. The hold
  // ends on return, so the result relies on the conference staying in the engine.
  cdsp_param_set* ConfParams(int32_t id) {
    cdsp_pool_hold<cdsp_conf*> hold(engine_->conferences, id);
    return (*hold.get())->params;
  }
};

// The row has three fraction bits, so 30.0 is stored as 30 × 8 = 240. The range check comes before
// rounding: -96.01 × 8 = -768.08 would round to the valid -768, yet it is refused. 0.0624 × 8 =
// 0.4992 becomes 0 and 0.0626 × 8 = 0.5008 becomes 1.
TEST_F(ParamAccess, ConferenceWritesAreRangeCheckedAndRounded) {
  const int32_t conf = AddConference();
  struct Case {
    float value;
    int result;
    // Value expected after the call. For a refused write it is what the previous case left behind,
    // so the cases depend on their order.
    int32_t stored;
  };
  const Case cases[] = {
      {30.0f, CDSP_OK, 240},      {30.1f, CDSP_ERR_VALUE, 240}, {-95.9999f, CDSP_OK, -768},
      {-96.0f, CDSP_OK, -768},    {-96.01f, CDSP_ERR_VALUE, -768}, {0.0624f, CDSP_OK, 0},
      {0.0626f, CDSP_OK, 1},      {NAN, CDSP_ERR_VALUE, 1},     {INFINITY, CDSP_ERR_VALUE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(cdsp_conf_set_param_float(engine_, conf, kOutGain, 0, 1, &c.value), c.result);
    int32_t stored = 0;
    ASSERT_EQ(cdsp_conf_get_param(engine_, conf, kOutGain, 0, 1, &stored), CDSP_OK);
    EXPECT_EQ(stored, c.stored);
  }
  const int32_t too_big = 241, largest = 240;
  EXPECT_EQ(cdsp_conf_set_param(engine_, conf, kOutGain, 0, 1, &too_big), CDSP_ERR_VALUE);
  EXPECT_EQ(cdsp_conf_set_param(engine_, conf, kOutGain, 0, 1, &largest), CDSP_OK);
  float as_float = 0;
  ASSERT_EQ(cdsp_conf_get_param_float(engine_, conf, kOutGain, 0, 1, &as_float), CDSP_OK);
  EXPECT_FLOAT_EQ(as_float, 30.0f);
}

TEST_F(ParamAccess, RefusalsByObjectRowAndElements) {
  const int32_t conf = AddConference();
  const int32_t input = AddInputLane(3);
  const int32_t output = AddOutputLane(2);
  int32_t values[4] = {0, 0, 0, 0};
  const int32_t one = 1;

  EXPECT_EQ(cdsp_conf_set_param(engine_, conf, kInLevel, 0, 1, &one), CDSP_ERR_READ_ONLY);
  EXPECT_EQ(cdsp_conf_get_param(engine_, conf, kOutGain, 0, 2, values), CDSP_ERR_ELEMENTS);
  EXPECT_EQ(cdsp_conf_get_param(engine_, conf, kOutGain, 1, 1, values), CDSP_ERR_ELEMENTS);
  // In 32 bits 0xFFFFFFFF + 2 wraps to 1, which would pass a plain first + count test on this
  // one-element row.
  EXPECT_EQ(cdsp_conf_get_param(engine_, conf, kOutGain, 0xFFFFFFFFu, 2, values), CDSP_ERR_ELEMENTS);
  EXPECT_EQ(cdsp_conf_get_param(engine_, conf, 21, 0, 1, values), CDSP_ERR_RANGE);
  EXPECT_EQ(cdsp_conf_set_param(engine_, conf, 21, 0, 1, &one), CDSP_ERR_RANGE);
  EXPECT_EQ(cdsp_input_lane_set_param(engine_, input, 45, 0, 1, &one), CDSP_ERR_RANGE);
  EXPECT_EQ(cdsp_output_lane_get_param(engine_, output, 10, 0, 1, values), CDSP_ERR_RANGE);
  // The output-lane setter answers a row past the table with the missing-object code, while the
  // getter above reports a range error for the same row.
  EXPECT_EQ(cdsp_output_lane_set_param(engine_, output, 10, 0, 1, &one), CDSP_ERR_NO_OBJECT);

  // Ids: at or above the configured count, or an empty slot.
  EXPECT_EQ(cdsp_conf_get_param(engine_, 30, kOutGain, 0, 1, values), CDSP_ERR_RANGE);
  EXPECT_EQ(cdsp_conf_get_param(engine_, -1, kOutGain, 0, 1, values), CDSP_ERR_RANGE);
  EXPECT_EQ(cdsp_conf_get_param(engine_, conf + 1, kOutGain, 0, 1, values), CDSP_ERR_NO_OBJECT);
  EXPECT_EQ(cdsp_input_lane_get_param(engine_, 10, 0, 0, 1, values), CDSP_ERR_RANGE);
  EXPECT_EQ(cdsp_output_lane_set_param(engine_, output + 1, kMute, 0, 1, &one), CDSP_ERR_NO_OBJECT);
  // A null engine is reported as a missing object even though id, row and elements would all be
  // valid.
  EXPECT_EQ(cdsp_conf_get_param(nullptr, 0, 0, 0, 1, values), CDSP_ERR_NO_OBJECT);

  // A range failure anywhere in the values writes none of them.
  const int32_t levels[3] = {-10, -20, 5};
  cdsp_param_set* set = nullptr;
  {
    cdsp_pool_hold<cdsp_lane_record> hold(engine_->input_lanes, input);
    set = static_cast<cdsp_input_lane*>(hold.get()->lane)->params;
  }
  // cdsp_param_write honours the read-only mark, whereas cdsp_param_store ignores it and is how
  // values reach such rows. Both take the first element and a count, and a store of four is too
  // many here.
  EXPECT_EQ(cdsp_param_write(set, kObjLevel, 0, 3, levels), CDSP_ERR_READ_ONLY);
  EXPECT_EQ(cdsp_param_store(set, kObjLevel, 0, 4, levels), CDSP_ERR_ELEMENTS);
  // Starting at element 1, the two values land in elements 1 and 2, and element 0 keeps its 0.
  EXPECT_EQ(cdsp_param_store(set, kObjLevel, 1, 2, levels), CDSP_OK);
  ASSERT_EQ(cdsp_input_lane_get_param(engine_, input, kObjLevel, 0, 3, values), CDSP_OK);
  EXPECT_EQ(values[0], 0);
  EXPECT_EQ(values[1], -10);
  EXPECT_EQ(values[2], -20);
  const float rms[2] = {-10.0f, -20.0f};
  const int32_t mutes[2] = {1, 2};
  EXPECT_EQ(cdsp_output_lane_set_param(engine_, output, kMute, 0, 2, mutes), CDSP_ERR_ELEMENTS);
  // Passes the single value 2, which lies outside the row; the call before it fails on the count
  // alone.
  EXPECT_EQ(cdsp_output_lane_set_param(engine_, output, kMute, 0, 1, mutes + 1), CDSP_ERR_VALUE);
  EXPECT_EQ(cdsp_output_lane_set_param_float(engine_, output, kRmsLevel, 0, 2, rms), CDSP_ERR_READ_ONLY);
}

// Reading resets the flag through the integer and the float getter alike, so of two pollers only
// the first sees a given event.
TEST_F(ParamAccess, ConcealmentFlagClearsOnRead) {
  const int32_t conf = AddConference();
  const int32_t lost = 1;
  ASSERT_EQ(cdsp_param_store(ConfParams(conf), kNetConceals, 0, 1, &lost), CDSP_OK);
  int32_t value = -1;
  ASSERT_EQ(cdsp_conf_get_param(engine_, conf, kNetConceals, 0, 1, &value), CDSP_OK);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(cdsp_conf_get_param(engine_, conf, kNetConceals, 0, 1, &value), CDSP_OK);
  EXPECT_EQ(value, 0);
  ASSERT_EQ(cdsp_param_store(ConfParams(conf), kNetConceals, 0, 1, &lost), CDSP_OK);
  float as_float = -1;
  ASSERT_EQ(cdsp_conf_get_param_float(engine_, conf, kNetConceals, 0, 1, &as_float), CDSP_OK);
  EXPECT_EQ(as_float, 1.0f);
  ASSERT_EQ(cdsp_conf_get_param_float(engine_, conf, kNetConceals, 0, 1, &as_float), CDSP_OK);
  EXPECT_EQ(as_float, 0.0f);
}

TEST_F(ParamAccess, DefaultsAndFloatViews) {
  const int32_t input = AddInputLane();
  const int32_t output = AddOutputLane();
  float value = 0;
  ASSERT_EQ(cdsp_input_lane_get_param_float(engine_, input, kOutputAppVol, 0, 1, &value), CDSP_OK);
  EXPECT_EQ(value, -1.0f);
  ASSERT_EQ(cdsp_input_lane_param_default_float(kOutputAppVol, &value), CDSP_OK);
  EXPECT_EQ(value, -1.0f);
  ASSERT_EQ(cdsp_output_lane_param_default_float(kRenderWidth, &value), CDSP_OK);
  EXPECT_EQ(value, 1.0f);
  ASSERT_EQ(cdsp_output_lane_get_param_float(engine_, output, kRenderWidth, 0, 1, &value), CDSP_OK);
  EXPECT_EQ(value, 1.0f);

  // The float view clamps a stored value to the row's range.
  const int32_t above = 100;
  {
    cdsp_pool_hold<cdsp_lane_record> hold(engine_->input_lanes, input);
    // The store accepts 100 without a range check; only the float getter brings it down to 0, the
    // row's upper bound.
    ASSERT_EQ(cdsp_param_store(static_cast<cdsp_input_lane*>(hold.get()->lane)->params, kInLevel, 0, 1, &above), CDSP_OK);
  }
  ASSERT_EQ(cdsp_input_lane_get_param_float(engine_, input, kInLevel, 0, 1, &value), CDSP_OK);
  EXPECT_EQ(value, 0.0f);

  // Holds one table's query functions beside the expected answers, so a single loop can cover all
  // three tables.
  struct Row {
    int (*min)(uint32_t, int32_t*);
    int (*max)(uint32_t, int32_t*);
    int (*min_float)(uint32_t, float*);
    int (*frac_bits)(uint32_t, int32_t*);
    int (*read_only)(uint32_t, int32_t*);
    uint32_t row;
    int32_t expect_min, expect_max;
    float expect_min_float;
    int32_t expect_frac_bits, expect_read_only;
  };
  // Float limits are the integer ones divided by 2 to the power of the fraction bits: -768 / 8 =
  // -96.0. In input row 26, 1048576 is 2^20, or 1.0 with 20 fraction bits. With no fraction bits,
  // -80 stays -80.0.
  const Row rows[] = {
      {cdsp_conf_param_min, cdsp_conf_param_max, cdsp_conf_param_min_float, cdsp_conf_param_frac_bits,
       cdsp_conf_param_read_only, kOutGain, -768, 240, -96.0f, 3, 0},
      {cdsp_input_lane_param_min, cdsp_input_lane_param_max, cdsp_input_lane_param_min_float,
       cdsp_input_lane_param_frac_bits, cdsp_input_lane_param_read_only, 26, 0, 1048576, 0.0f, 20, 1},
      {cdsp_output_lane_param_min, cdsp_output_lane_param_max, cdsp_output_lane_param_min_float,
       cdsp_output_lane_param_frac_bits, cdsp_output_lane_param_read_only, 7, -80, -40, -80.0f, 0, 0},
  };
  for (const Row& r : rows) {
    int32_t i = 0;
    float f = 0;
    ASSERT_EQ(r.min(r.row, &i), CDSP_OK);
    EXPECT_EQ(i, r.expect_min);
    ASSERT_EQ(r.max(r.row, &i), CDSP_OK);
    EXPECT_EQ(i, r.expect_max);
    ASSERT_EQ(r.min_float(r.row, &f), CDSP_OK);
    EXPECT_EQ(f, r.expect_min_float);
    ASSERT_EQ(r.frac_bits(r.row, &i), CDSP_OK);
    EXPECT_EQ(i, r.expect_frac_bits);
    ASSERT_EQ(r.read_only(r.row, &i), CDSP_OK);
    EXPECT_EQ(i, r.expect_read_only);
  }
  int32_t i = 0;
  EXPECT_EQ(cdsp_conf_param_min(21, &i), CDSP_ERR_RANGE);
  EXPECT_EQ(cdsp_input_lane_param_default(45, &i), CDSP_ERR_RANGE);
  EXPECT_EQ(cdsp_output_lane_param_max_float(10, &value), CDSP_ERR_RANGE);
}

TEST_F(ParamAccess, OwnerAppliesEachChangeOnce) {
  const int32_t conf = AddConference();
  cdsp_param_set* set = ConfParams(conf);
  // Every writable row starts changed so that the owner applies its default; read-only
  // rows never do.
  ASSERT_TRUE(cdsp_param_try_lock(set));
  // Taking the flag also clears it, which is why the same call fails right afterwards.
  EXPECT_TRUE(cdsp_param_take_changed(set, kOutGain));
  EXPECT_FALSE(cdsp_param_take_changed(set, kOutGain));
  EXPECT_FALSE(cdsp_param_take_changed(set, kInLevel));
  cdsp_param_unlock(set);

  const int32_t gain = -80;
  ASSERT_EQ(cdsp_conf_set_param(engine_, conf, kOutGain, 0, 1, &gain), CDSP_OK);
  ASSERT_TRUE(cdsp_param_try_lock(set));
  EXPECT_TRUE(cdsp_param_take_changed(set, kOutGain));
  // With three fraction bits -80 means -10.0; the elements are read before the lock is released.
  EXPECT_EQ(cdsp_param_elements(set, kOutGain)[0], -80);
  cdsp_param_unlock(set);

  // A failed write marks nothing.
  const int32_t bad = 999;
  ASSERT_EQ(cdsp_conf_set_param(engine_, conf, kOutGain, 0, 1, &bad), CDSP_ERR_VALUE);
  ASSERT_TRUE(cdsp_param_try_lock(set));
  EXPECT_FALSE(cdsp_param_take_changed(set, kOutGain));
  cdsp_param_unlock(set);
}

// Owners apply the defaults at the start without any setter having checked them, so the tables
// themselves must be right. A failure prints the name of the row.
TEST(ParamTables, EveryDefaultLiesInItsRange) {
  for (cdsp_param_kind kind : {CDSP_PARAMS_CONFERENCE, CDSP_PARAMS_INPUT_LANE, CDSP_PARAMS_OUTPUT_LANE}) {
    uint32_t rows = 0;
    const cdsp_param_descriptor* table = cdsp_param_table(kind, &rows);
    for (uint32_t row = 0; row < rows; ++row) {
      EXPECT_LE(table[row].min, table[row].max) << table[row].name;
      EXPECT_LE(table[row].min, table[row].default_value) << table[row].name;
      EXPECT_LE(table[row].default_value, table[row].max) << table[row].name;
    }
  }
}

}  // namespace
