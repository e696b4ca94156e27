#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/audio_processing/kst_dsp/keyboard_vad.h"

namespace {

std::vector<std::int16_t> Tone(double amplitude, int frame) {
  std::vector<std::int16_t> v(160);
  for (int i = 0; i < 160; ++i) v[i] = static_cast<std::int16_t>(amplitude * std::sin(2.0 * M_PI * 400.0 * (frame * 160 + i) / 16000.0));
  return v;
}

TEST(KeyboardVad, SwitchesOnWithinFramesOffAboutASecondLaterAndDropsTheSlowLevelAtOnce) {
  webrtc::KeyboardVad vad;
  vad.Configure(16000, 160);
  vad.Reset();
  // The first frame sets both levels; F cannot exceed the threshold built on them.
  const std::vector<std::int16_t> quiet = Tone(30.0, 0);
  vad.Process(quiet.data(), 160);
  EXPECT_FLOAT_EQ(vad.S, vad.F);
  EXPECT_FALSE(vad.decision);
  for (int f = 1; f < 100; ++f) {
    const auto q = Tone(30.0, f);
    vad.Process(q.data(), 160);
  }
  EXPECT_FALSE(vad.decision);

  int on_after = -1;
  for (int f = 0; f < 50; ++f) {
    const auto loud = Tone(8000.0, 100 + f);
    vad.Process(loud.data(), 160);
    if (vad.decision && on_after < 0) on_after = f + 1;
  }
  ASSERT_GT(on_after, 0);
  EXPECT_LE(on_after, 8);

  // Once the fast level falls below the slow one it drags it down in the same frame.
  int off_after = -1, drags = 0;
  for (int f = 1; f < 400; ++f) {
    const float slow_before = vad.S;
    const auto q = Tone(30.0, 150 + f);
    vad.Process(q.data(), 160);
    if (vad.F < slow_before) {
      EXPECT_FLOAT_EQ(vad.S, vad.F) << f;
      ++drags;
    }
    if (!vad.decision && off_after < 0) off_after = f;
  }
  EXPECT_GT(drags, 0);
  // Held through the 1.2 s release with its hysteresis: between 0.8 and 2.5 s.
  EXPECT_GE(off_after, 80);
  EXPECT_LE(off_after, 250);
}

TEST(KeyboardVad, ResetKeepsTheFastLevelAndZeroFramesLetItFall) {
  webrtc::KeyboardVad vad;
  vad.Configure(16000, 160);
  const auto loud = Tone(8000.0, 0);
  vad.Process(loud.data(), 160);
  const float start = vad.F;
  // With the filters at rest an all-zero frame has energy 0: F falls, S restarts from F.
  vad.Reset();
  EXPECT_FLOAT_EQ(vad.F, start);
  EXPECT_EQ(vad.S, -1.0f);
  const std::vector<std::int16_t> zero(160, 0);
  vad.Process(zero.data(), 160);
  EXPECT_FLOAT_EQ(vad.F, vad.fast_falling * start);
  EXPECT_FLOAT_EQ(vad.S, vad.F);
  // A count above the frame length is cut to it.
  std::vector<std::int16_t> big(1000, 100);
  vad.Process(big.data(), 1000);
}

}  // namespace
