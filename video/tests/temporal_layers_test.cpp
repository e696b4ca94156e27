// Temporal-layer patterns, rate splits and quantizer bounds; the frame-rate gate.
#include <gtest/gtest.h>

#include <vpx/vp8cx.h>

#include "video/temporal_layers.h"

namespace {
// Compares what TemporalLayers writes into an encoder config and returns per frame with expected
// tables, and checks which frames FpsLimiter skips. The constants are the expected flag words of
// the three-layer pattern. A TemporalLayers is configured first; nextFrameFlags then steps the
// pattern, and isReferenceSelectionFrame and getLayerInfo describe the position it just gave. A
// limiter gets its limit and a reset before frames are fed to it.
const uint32_t kCode0 = VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
const uint32_t kCode1 = VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_ARF;
const uint32_t kCode4 = VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_ENTROPY |
                        VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
const uint32_t kCode5 = VP8_EFLAG_NO_REF_LAST | VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_ENTROPY |
                        VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
}  // namespace

TEST(TemporalLayers, ThreeLayerPatternFlagsAndDescriptorFields) {
  TemporalLayers layers;
  Vp8EncoderConfig config;
  ASSERT_TRUE(layers.configure(1000, &config));
  EXPECT_EQ(config.vpx.ts_number_layers, 3u);
  EXPECT_EQ(config.vpx.ts_periodicity, 4u);
  EXPECT_EQ(config.vpx.ts_rate_decimator[0], 4u);
  EXPECT_EQ(config.vpx.ts_rate_decimator[1], 2u);
  EXPECT_EQ(config.vpx.ts_rate_decimator[2], 1u);
  // The pattern repeats every four frames, in step with the decimators: layer 0 has one frame in
  // four, layers 0 and 1 together one in two, and all three every frame.
  const uint32_t flags[] = {kCode0, kCode4, kCode1, kCode5};
  const int tids[] = {0, 2, 1, 2};
  const bool refSel[] = {true, false, true, false};
  int tl0 = -1;
  for (int frame = 0; frame < 8; ++frame) {
    EXPECT_EQ(layers.nextFrameFlags(), flags[frame % 4]) << frame;
    EXPECT_EQ(layers.isReferenceSelectionFrame(), refSel[frame % 4]);
    const LayerInfo info = layers.getLayerInfo(3000u * (frame + 1));
    EXPECT_EQ(info.temporalIdx, tids[frame % 4]);
    if (frame == 0) tl0 = info.tl0PicIdx;
    if (frame == 4) {
      // Frame 4 is the second base frame, so the index has moved by one. The mask allows for a
      // start at 255, which wraps to 0.
      EXPECT_EQ(info.tl0PicIdx, (tl0 + 1) & 0xFF);
    }
  }
  // The same timestamp again does not count a new base frame.
  layers.restartPattern();
  // The loop ended at timestamp 24000, so this query at 15000 is no repeat; its result is just the
  // baseline for the next one.
  const int before = layers.getLayerInfo(3000u * 5).tl0PicIdx;
  EXPECT_EQ(layers.getLayerInfo(3000u * 5).tl0PicIdx, before);
}

TEST(TemporalLayers, ADroppedFrameGivesItsPositionToTheNext) {
  TemporalLayers layers;
  Vp8EncoderConfig config;
  layers.configure(1000, &config);
  EXPECT_EQ(layers.nextFrameFlags(), kCode0);
  EXPECT_EQ(layers.nextFrameFlags(), kCode4);
  // With true the position is handed out again, so kCode4 comes twice; with false the pattern
  // moves on to kCode1.
  layers.onFrameDropped(true);
  EXPECT_EQ(layers.nextFrameFlags(), kCode4);
  layers.onFrameDropped(false);
  EXPECT_EQ(layers.nextFrameFlags(), kCode1);
}

TEST(TemporalLayers, RateSplitsAndLayerQuantizers) {
  struct Case {
    unsigned layers;
    bool improved;
    unsigned kbps;
    std::vector<unsigned> targets;
    std::vector<unsigned> maxQp;
  };
  // Targets are cumulative, so the last equals the whole rate: 1500 kbps over three layers gives
  // 600 (40%), 900 (60%) and 1500. The improved split gives lower layers more (900 is 60%) and
  // sets quantizer limits, tightest for the base layer.
  const Case cases[] = {
      {1, false, 1000, {1000}, {0}},
      {2, false, 1000, {600, 1000}, {0, 0}},
      {2, true, 1000, {700, 1000}, {40, 46}},
      {3, false, 1500, {600, 900, 1500}, {0, 0, 0}},
      {3, true, 1500, {900, 1200, 1500}, {38, 42, 48}},
      {4, false, 1000, {250, 400, 600, 1000}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    TemporalLayers layers;
    layers.setImproved(c.improved);
    layers.setLayerCount(c.layers);
    Vp8EncoderConfig config;
    ASSERT_TRUE(layers.configure(c.kbps, &config));
    for (size_t i = 0; i < c.targets.size(); ++i) {
      EXPECT_EQ(config.vpx.ts_target_bitrate[i], c.targets[i]) << c.layers << " layers, layer " << i;
      EXPECT_EQ(config.ts_max_quantizer[i], c.maxQp[i]) << c.layers << " layers, layer " << i;
    }
  }
  TemporalLayers five;
  five.setLayerCount(5);
  Vp8EncoderConfig config;
  EXPECT_FALSE(five.configure(1000, &config));
  EXPECT_FALSE(five.configure(1000, nullptr));
}

TEST(TemporalLayers, UnconfiguredPatternAnswersWithoutDividing) {
  TemporalLayers layers;
  EXPECT_TRUE(layers.isReferenceSelectionFrame());
  EXPECT_EQ(layers.nextFrameFlags(), 0u);
  EXPECT_EQ(layers.getLayerInfo(1).temporalIdx, -1);
}

namespace {
// Frames of a camera at `fps` through the gate; the average duration is the camera's spacing.
int skipsAfterMeasuring(double cameraFps, double limit, int frames, FpsLimiter* gate) {
  gate->setFpsLimit(limit);
  gate->reset();
  // Spacing is in 90 kHz ticks, cut to a whole number: 60 fps gives 1500, 32 fps gives 2812.
  const uint64_t spacing = uint64_t(90000 / cameraFps);
  int skipped = 0;
  for (int i = 1; i <= frames; ++i) skipped += gate->SkipThisFrame(90000 + i * spacing, spacing);
  return skipped;
}
}  // namespace

TEST(FpsLimiter, MeasuresTheCameraAndBoundsConsecutiveSkips) {
  FpsLimiter gate;
  skipsAfterMeasuring(60, 15, 45, &gate);
  EXPECT_EQ(gate.maxConsecutiveSkips(), 3);  // (60 - 1) / 15

  FpsLimiter slow;
  slow.setFpsLimit(15);
  slow.reset();
  EXPECT_EQ(slow.maxConsecutiveSkips(), 1);  // 29 / 15 until measured
  skipsAfterMeasuring(32, 15, 45, &slow);
  EXPECT_EQ(slow.maxConsecutiveSkips(), 1);  // 32 fps is below 33: unchanged

  FpsLimiter fast;
  fast.setFpsLimit(30);
  fast.reset();
  // 29 / 30 is 0 in whole numbers, so no skip is allowed before the camera is measured.
  EXPECT_EQ(fast.maxConsecutiveSkips(), 0);
}

TEST(FpsLimiter, SkipsInBoundedRunsAndNeverAtTheMinimumDuration) {
  FpsLimiter gate;
  gate.setFpsLimit(15);
  gate.reset();
  EXPECT_EQ(gate.minDuration(), 6000u);
  EXPECT_FALSE(gate.SkipThisFrame(1000, 6000));  // equal to the minimum: kept
  // 3000 ticks is half the minimum of 90000 / 15 = 6000, so the frame is skipped. The kept frame
  // after it ends the run, which lets the fourth be skipped again.
  EXPECT_TRUE(gate.SkipThisFrame(2000, 3000));
  EXPECT_FALSE(gate.SkipThisFrame(3000, 3000));  // one skip in a row at most
  EXPECT_TRUE(gate.SkipThisFrame(4000, 3000));
}
