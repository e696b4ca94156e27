/*
 * Checks three pieces of fixed-point and ring-buffer timing code: a tracker that follows a
 * counter's level and slope, an integer FIFO with several channels, and an echo timer that queues
 * pushed audio and hands it back in blocks. Trackers are laid out first, then fed one value per
 * update; the cascade runs several and passes a settled slope to the next. The timer keeps its
 * audio in one of these FIFOs, so a pull can be judged both by the samples returned and by the
 * frames still held. Small wrappers create and destroy the FIFO and timer around a test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "voice/engine/eggtimer.h"
#include "voice/engine/int_fifo.h"
#include "voice/engine/level_tracker.h"
#include "voice/engine/result.h"

namespace {

// With 4 steps the decay is 0.70710677, whose fourth power is 0.25. Five updates are needed to get
// there because the first one spends no step.
TEST(LevelTracker, GainShrinksOverItsStepsAndZeroStepsFail) {
  LevelTracker t{};
  size_t size = 0;
  EXPECT_EQ(level_tracker_layout(nullptr, &size, 0), CDSP_ERR_UNSUPPORTED);
  ASSERT_EQ(level_tracker_layout(&t, &size, 4), CDSP_OK);
  EXPECT_EQ(size, 40u);
  EXPECT_FLOAT_EQ(t.decay, 0.70710677f);
  for (int i = 0; i < 5; ++i) level_tracker_update(&t, 100, 16);  // the first only takes the value
  EXPECT_NEAR(t.gain, 0.25f, 1e-6f);
  EXPECT_EQ(t.countdown, 0);
}

TEST(LevelTracker, CreatedOnTheHeapTurnsAfterAStepAndIsDestroyed) {
  // The pointer starts as a non-null dummy, so the null check after the failed create proves that
  // create itself clears it.
  LevelTracker* t = reinterpret_cast<LevelTracker*>(1);
  EXPECT_EQ(level_tracker_create(&t, 0), CDSP_ERR_UNSUPPORTED);
  EXPECT_EQ(t, nullptr);
  ASSERT_EQ(level_tracker_create(&t, 4), CDSP_OK);
  EXPECT_EQ(t->countdown, 4);
  EXPECT_EQ(t->first, 1);
  level_tracker_update(t, 0, 8);
  for (int i = 0; i < 200 && !level_tracker_turned(t); ++i) level_tracker_update(t, 5000, 8);
  EXPECT_EQ(level_tracker_turned(t), 1);
  level_tracker_destroy(&t);
  EXPECT_EQ(t, nullptr);
}

TEST(LevelTracker, FreshTakesPositionConstantStaysAndStepTurns) {
  LevelTracker t{};
  ASSERT_EQ(level_tracker_layout(&t, nullptr, 4), CDSP_OK);
  // A marker value: had the first update computed a slope, 77 would be overwritten.
  t.drift = 77;
  level_tracker_update(&t, 1234, 10);
  EXPECT_EQ(t.estimate, 1234);
  EXPECT_EQ(t.error, 0);
  EXPECT_EQ(t.drift, 77);  // the first update leaves the slope alone
  EXPECT_EQ(t.first, 0);

  ASSERT_EQ(level_tracker_layout(&t, nullptr, 4), CDSP_OK);
  for (int i = 0; i < 40; ++i) level_tracker_update(&t, 500, 8);
  EXPECT_EQ(t.estimate, 500);
  EXPECT_EQ(t.drift, 0);
  EXPECT_EQ(t.turned, 0);

  ASSERT_EQ(level_tracker_layout(&t, nullptr, 4), CDSP_OK);
  level_tracker_update(&t, 0, 8);
  int updates = 0;
  // The bound of 200 keeps a tracker that never turns from hanging the test; the check after the
  // loop then fails instead.
  while (!t.turned && updates < 200) {
    level_tracker_update(&t, 5000, 8);
    ++updates;
  }
  EXPECT_EQ(t.turned, 1);
  EXPECT_GT(updates, 4);  // never during the countdown
}

// Slopes are held in 256ths of a unit. With estimate 100 and drift 512, value 110 lies (110 - 100)
// × 256 / 512 = 5 rate units ahead, and reading back gives 100 + 5 × 2 = 110. A zero or negative
// slope has no usable crossing, so the position is 0.
TEST(LevelTracker, PositionReadersAndCascadeHandOver) {
  LevelTracker t{};
  ASSERT_EQ(level_tracker_layout(&t, nullptr, 4), CDSP_OK);
  t.estimate = 100;
  for (int32_t slope : {0, -256}) {
    t.drift = slope;
    EXPECT_EQ(level_tracker_position(&t, 9999), 0) << slope;
  }
  t.drift = 512;  // two units per rate unit
  EXPECT_EQ(level_tracker_position(&t, 110), 5);
  EXPECT_EQ(level_tracker_value_at(&t, 5), 110);
  EXPECT_EQ(level_tracker_drift_units(&t), 2);

  level_cascade c{};
  EXPECT_EQ(level_cascade_create(&c, 3), CDSP_ERR_UNSUPPORTED);
  ASSERT_EQ(level_cascade_create(&c, 100), CDSP_OK);
  EXPECT_EQ(c.trackers[0].n, 25);
  EXPECT_EQ(c.trackers[3].n, 100);
  // A clock that advances 20 units per 640 frames with a little noise: the first tracker
  // settles and the cascade moves on, each new tracker starting from the settled slope.
  uint32_t seed = 1;
  for (int i = 0; i < 2000 && c.active < 1; ++i) {
    seed = seed * 1103515245u + 12345u;
    level_cascade_update(&c, 20 * i + static_cast<int32_t>((seed >> 16) % 3), 1);
  }
  // The loop stops at the first handover, before the new tracker has had an update of its own. Its
  // drift is therefore still the handed-over whole number of units, and its cleared first flag
  // keeps the next update from merely taking the value. Readers stay on the settled tracker, one
  // behind the active one.
  ASSERT_GE(c.active, 1);
  EXPECT_EQ(c.current, c.active - 1);
  EXPECT_EQ(c.trackers[c.active].drift % 256, 0);
  EXPECT_EQ(c.trackers[c.active].first, 0);
  EXPECT_NEAR(level_cascade_drift_units(&c), 20, 2);
}

struct Fifo {
  explicit Fifo(int_fifo_config config) { EXPECT_EQ(int_fifo_create(&fifo, &config), CDSP_OK); }
  ~Fifo() { int_fifo_destroy(&fifo); }
  int_fifo* fifo = nullptr;
};

// Four slots, two channels. After writing 3 and reading 2, one frame remains, so 3 more fill the
// ring exactly and the last two wrap to the start. Full and empty must be told apart although the
// read and write slots coincide in both; a request for 9 is cut to the 4 held.
TEST(IntFifo, WrapsFullAndEmpty) {
  Fifo f({4, 2, 4});
  int32_t a[3] = {1, 2, 3}, b[3] = {-1, -2, -3};
  const void* in[2] = {a, b};
  EXPECT_EQ(int_fifo_write(f.fifo, in, 3, 2), 3u);
  int32_t ra[4] = {}, rb[4] = {};
  void* out[2] = {ra, rb};
  EXPECT_EQ(int_fifo_read(f.fifo, out, 2, 2), 2u);
  int32_t c[3] = {4, 5, 6}, d[3] = {-4, -5, -6};
  const void* in2[2] = {c, d};
  EXPECT_EQ(int_fifo_write(f.fifo, in2, 3, 2), 3u);
  EXPECT_EQ(int_fifo_available(f.fifo), 4u);
  EXPECT_EQ(int_fifo_free(f.fifo), 0u);
  EXPECT_EQ(int_fifo_write(f.fifo, in2, 1, 2), 0u);
  EXPECT_EQ(int_fifo_read(f.fifo, out, 9, 2), 4u);
  EXPECT_EQ(std::vector<int32_t>(ra, ra + 4), (std::vector<int32_t>{3, 4, 5, 6}));
  EXPECT_EQ(std::vector<int32_t>(rb, rb + 4), (std::vector<int32_t>{-3, -4, -5, -6}));
  EXPECT_EQ(int_fifo_read(f.fifo, out, 1, 2), 0u);
  EXPECT_EQ(int_fifo_skip(f.fifo, 1), 0u);
}

TEST(IntFifo, MissingChannelsAreZeroFilledAndBadSettingsFail) {
  Fifo f({8, 3, 4});
  int32_t ones[2] = {1, 1}, junk[2] = {7, 7};
  const void* in[1] = {ones};
  int32_t r0[2], r1[2] = {9, 9}, r2[2] = {9, 9};
  void* out[3] = {r0, r1, r2};
  // Leave junk in channel 1's slots first, so the zero fill is seen.
  const void* both[2] = {junk, junk};
  ASSERT_EQ(int_fifo_write(f.fifo, both, 2, 2), 2u);
  ASSERT_EQ(int_fifo_skip(f.fifo, 2), 2u);
  // Returns to the first slots, so the next write lands on the junk rather than beyond it.
  int_fifo_reset(f.fifo);
  ASSERT_EQ(int_fifo_write(f.fifo, in, 2, 1), 2u);
  ASSERT_EQ(int_fifo_read(f.fifo, out, 2, 3), 2u);
  EXPECT_EQ(r1[0] | r1[1] | r2[0] | r2[1], 0);
  for (int_fifo_config bad : {int_fifo_config{0, 1, 4}, {4, 0, 4}, {4, 1, 0}}) {
    int_fifo* fifo = nullptr;
    EXPECT_EQ(int_fifo_create(&fifo, &bad), CDSP_ERR_UNSUPPORTED);
    EXPECT_EQ(fifo, nullptr);
  }
}

// A timer as the input lane makes one, tracking off, delay 0, with a given margin.
struct Timer {
  // The 640 * 6 setting limits a single pull to 3840 frames.
  explicit Timer(uint64_t margin, uint32_t mode = 1, uint32_t max_delay = 78720) {
    const eggtimer_settings s{max_delay, mode, 8, 640 * 6, 0, margin};
    EXPECT_EQ(eggtimer_create(&timer, &s), CDSP_OK);
    eggtimer_set_tracking(timer, false, 32000);
  }
  ~Timer() { eggtimer_destroy(&timer); }
  // Each sample equals its own frame number, so an output value tells which source frame it was
  // taken from.
  void PushRamp(uint32_t frames, float start = 0) {
    std::vector<float> v(frames);
    std::iota(v.begin(), v.end(), start);
    eggtimer_push_echo(timer, nullptr, v.data(), frames, 1, 0);
  }
  uint32_t Held() { return int_fifo_available(timer->ring); }
  eggtimer* timer = nullptr;
};

TEST(EchoTimer, SteadyPushAndPullTakeOneBlock) {
  Timer t(2560);
  float next = 0;
  std::vector<float> out(640);
  for (int block = 0; block < 20; ++block) {
    t.PushRamp(640, next);
    eggtimer_pull_echo(t.timer, nullptr, out.data(), 640, 1, 0);
    // This timing entry is the number of ring frames the pull consumed, which may differ from the
    // 640 it delivers.
    EXPECT_EQ(t.timer->pull_timing[5], 640);
    EXPECT_EQ(out[0], next);
    EXPECT_EQ(out[639], next + 639);
    next += 640;
  }
  EXPECT_EQ(t.timer->lost, 0u);
  EXPECT_EQ(t.timer->filled, 0u);
}

// The pull aims to leave the margin behind: 4000 - 2560 = 1440 frames go into 640. Output i takes
// the nearest source frame, the 640 in the formula being the rounding half: i = 1 gives 3520 /
// 1280 = 2, and i = 639 gives 1438. The 800 frames dropped count as lost.
TEST(EchoTimer, OverfullRingIsSqueezedIntoOneBlock) {
  Timer t(2560);
  t.PushRamp(4000);
  std::vector<float> out(640);
  eggtimer_pull_echo(t.timer, nullptr, out.data(), 640, 1, 0);
  EXPECT_EQ(t.timer->pull_timing[5], 1440);
  for (uint32_t i = 0; i < 640; ++i) ASSERT_EQ(out[i], static_cast<float>((640 + 2880 * i) / 1280)) << i;
  EXPECT_EQ(t.Held(), 4000u - 1440u);
  EXPECT_EQ(t.timer->lost, 1440u - 640u);
}

TEST(EchoTimer, EmptyRingAndNearTargets) {
  {
    Timer t(2560);
    std::vector<float> out(640, 5.0f);
    eggtimer_pull_echo(t.timer, nullptr, out.data(), 640, 1, 0);
    EXPECT_EQ(out, std::vector<float>(640, 0.0f));
    EXPECT_EQ(t.timer->filled, 640u);
  }
  // With 639 held the aim is 639; 642 is reached by a rate ratio; both read as one block.
  for (auto [held, rate_in] : {std::pair<uint32_t, uint32_t>{639, 32000}, {3000, 32100}}) {
    Timer t(2560);
    t.timer->rate_in = rate_in;
    t.PushRamp(held);
    std::vector<float> out(640, 5.0f);
    eggtimer_pull_echo(t.timer, nullptr, out.data(), 640, 1, 0);
    EXPECT_EQ(t.timer->pull_timing[5], 640) << held;
    // Tells a straight copy from resampling: squeezing 642 frames would put 640 here, and
    // stretching 639 would put 637.
    EXPECT_EQ(out[638], 638.0f);
    EXPECT_EQ(t.Held(), held > 640 ? held - 640 : 0u);
  }
}

// Channels lie one after the other in the buffer, so the second starts at offset 100. The later
// pulls meet an empty ring, which would normally produce zeros; the untouched 3.0 shows that 4480
// frames, or two output channels, are refused before anything is written.
TEST(EchoTimer, SumModeAddsChannelsAndOversizedPullsAreIgnored) {
  Timer t(2560, 0);
  std::vector<float> two(2 * 100);
  for (int i = 0; i < 100; ++i) {
    two[i] = static_cast<float>(i);
    two[100 + i] = 1000.0f;
  }
  eggtimer_push_echo(t.timer, nullptr, two.data(), 100, 2, 0);
  std::vector<float> out(100);
  eggtimer_pull_echo(t.timer, nullptr, out.data(), 100, 1, 0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(out[i], 1000.0f + i) << i;

  std::vector<float> big(640 * 7, 3.0f);
  eggtimer_pull_echo(t.timer, nullptr, big.data(), 640 * 7, 1, 0);
  eggtimer_pull_echo(t.timer, nullptr, big.data(), 640, 2, 0);
  EXPECT_EQ(big, std::vector<float>(640 * 7, 3.0f));
}

TEST(EchoTimer, LargeMarginsAreComputedInSixtyFourBits) {
  // A device record's delay of a day at 32 kHz: the ring is refused, not wrapped to a small one.
  eggtimer* timer = nullptr;
  // The margin comes to 2,764,800,000 frames, whose size at 4 bytes a sample no longer fits 32
  // bits.
  const eggtimer_settings huge{78720, 0, 8, 3840, 0, uint64_t{86400000} * 32000 / 1000};
  EXPECT_EQ(eggtimer_create(&timer, &huge), CDSP_ERR_CREATE);
  EXPECT_EQ(timer, nullptr);

  // Four million frames squeezed into one block: 2·target·i passes 2^32 from frame 537 on.
  const uint32_t held = 4000000;
  // A margin of 0 makes the whole ring the target, so the pull empties it. The frame numbers stay
  // below 2^24, where a float still holds each integer exactly.
  Timer t(0, 1, held);
  t.PushRamp(held);
  std::vector<float> out(640);
  eggtimer_pull_echo(t.timer, nullptr, out.data(), 640, 1, 0);
  for (uint32_t i : {0u, 536u, 537u, 639u}) {
    const uint64_t source = (640 + uint64_t{2} * held * i) / 1280;
    EXPECT_EQ(out[i], static_cast<float>(source)) << i;
  }
  EXPECT_EQ(t.Held(), 0u);
}

}  // namespace
