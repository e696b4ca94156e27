/*
 * Checks the echo detector from its derived sizes up to finding the delay of a simulated room.
 * Frames go in through PushFar and PushNear, and ProcesCorrelation then updates the votes, the
 * echo flag and the smoothed delay that the tests read. The history ring is tested by itself with
 * small numbers. Trace lines are collected in a global list that each capturing test clears first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_processing/echo_path/echo_path.h"
#include "audio/audio_processing/kst_dsp/dsp_trace.h"
#include "audio/audio_processing/kst_dsp/echo_detector.h"

namespace {

std::vector<std::string> g_lines;
void Collect(const char* line) { g_lines.emplace_back(line); }

// The sizes depend on each other: 513 bins are 1024 / 2 + 1, and the shortened filter of 524 plus
// the 500 votes make up the 1024-point transform.
TEST(EchoDetector, ControlRangeGivesTheTransformAndBufferSizes) {
  g_lines.clear();
  SetKstDspTraceSink(Collect);
  EchoDetector d;
  d.SetRange(16000, 160, 300, 50);
  SetKstDspTraceSink(nullptr);
  EXPECT_EQ(d.nfft(), 1024);
  EXPECT_EQ(d.nbins(), 513);
  EXPECT_EQ(d.filter_size(), 524);
  EXPECT_EQ(d.resampled_frame_size(), 24);
  EXPECT_EQ(d.history_size(), 1748);
  EXPECT_EQ(d.votes().size(), 500u);
  EXPECT_EQ(d.resampler_error(), 0);
  EXPECT_NE(std::find(g_lines.begin(), g_lines.end(),
                      "EchoDetector::Configure() Changing the desired filter size from 644 to 524 to maximize detector "
                      "performance\n"),
            g_lines.end());
  EXPECT_EQ(g_lines.back(), "EchoDetector::Configure() Using NFFT = 1024 NFFTBINS = 513 FILTSIZE = 524 \n");
}

TEST(EchoDetector, HistoryRingReadsTheSamplesEndingDelayBeforeTheWritePosition) {
  HistoryRing ring;
  ring.Assign(8);
  std::vector<std::int16_t> in(10);
  for (int i = 0; i < 10; ++i) in[i] = static_cast<std::int16_t>(i);
  ring.Write(in.data(), 10);  // more than fits: the first 8 only, position back at 0
  ring.Write(in.data() + 8, 2);  // ring: 8 9 2 3 4 5 6 7, next write at 2
  // The newest sample sits in slot 1, so three samples at delay 0 come from slots 7, 0 and 1,
  // across the wrap. A delay of -1 ends one slot later, on the oldest sample, 2.
  struct Case {
    std::size_t n;
    std::int32_t delay;
    std::vector<std::int16_t> expected;
  } cases[] = {{3, 0, {7, 8, 9}}, {3, 2, {5, 6, 7}}, {2, -1, {9, 2}}, {8, 0, {2, 3, 4, 5, 6, 7, 8, 9}}};
  for (const Case& c : cases) {
    std::vector<std::int16_t> out(c.n);
    ring.Read(out.data(), c.n, c.delay);
    EXPECT_EQ(out, c.expected) << c.n << " delayed " << c.delay;
  }
}

// Parallel lists with one entry per frame, both taken after that frame's correlation.
struct Trace {
  std::vector<bool> found;
  std::vector<int> largest;
};

// Far speech through a room; each frame is pushed and correlated.
Trace Correlate(EchoDetector& d, const echo_path::Signals& s, bool echo, int from_frame, int frames) {
  Trace r;
  for (int f = from_frame; f < from_frame + frames; ++f) {
    const std::size_t at = static_cast<std::size_t>(f) * 160;
    d.PushFar(s.far.data() + at, 160);
    // Swapping the near signal for the noise alone cuts the echo path while the far end keeps
    // talking.
    d.PushNear((echo ? s.near : s.noise).data() + at, 160);
    d.ProcesCorrelation();
    r.found.push_back(d.echo_found());
    r.largest.push_back(*std::max_element(d.votes().begin(), d.votes().end()));
  }
  return r;
}

class EchoDetectorDelay : public ::testing::TestWithParam<int> {};

// Both runs use one detector and continue in the same signals, so these must cover 1400 frames of
// 160 samples.
TEST_P(EchoDetectorDelay, FindsTheBulkDelayOfARoomAndLosesItWhenThePathIsCut) {
  const int bulk = GetParam();
  const echo_path::Signals s = echo_path::MakeSignals({bulk, bulk, 100}, 14);
  EchoDetector d;
  d.SetRange(16000, 160, 300, 50);
  const Trace with_echo = Correlate(d, s, true, 0, 1000);
  EXPECT_TRUE(d.echo_found());
  EXPECT_NEAR(d.smoothed_delay_ms(), bulk, 10.0f);
  const Trace cut = Correlate(d, s, false, 1000, 400);
  EXPECT_FALSE(d.echo_found());

  // The flag sets only once a vote exceeds 10 and clears only below 10: at exactly 10 it stays.
  bool previous = false;
  // The previous flag carries over from the first run to the second, as the detector does. For a
  // set flag, a largest vote of 10 must keep it and 9 must clear it; for a clear flag, 10 must not
  // set it.
  for (const Trace* r : {&with_echo, &cut}) {
    for (std::size_t i = 0; i < r->found.size(); ++i) {
      if (r->largest[i] <= 10 && !previous) {
        EXPECT_FALSE(r->found[i]) << i;
      }
      if (r->largest[i] == 10) {
        EXPECT_EQ(r->found[i], previous) << i;
      }
      if (r->largest[i] < 10) {
        EXPECT_FALSE(r->found[i]) << i;
      }
      previous = r->found[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BulkMs, EchoDetectorDelay, ::testing::Values(80, 120, 160));

TEST(EchoDetector, CountsBeyondTheFrameAreCutAndDriftIsForgotten) {
  g_lines.clear();
  SetKstDspTraceSink(Collect);
  EchoDetector d;
  d.SetRange(16000, 160, 300, 50);
  std::vector<std::int16_t> big(4000, 1000);
  // Far only: the counter runs ahead by about 20 per frame; a 4000-sample push counts as 160.
  for (int i = 0; i < 11; ++i) d.PushFar(big.data(), 4000);
  // Eleven far frames without a near frame leave the two sides out of step, which this call must
  // notice and trace as its last line.
  d.ProcesCorrelation();
  SetKstDspTraceSink(nullptr);
  ASSERT_FALSE(g_lines.empty());
  EXPECT_EQ(g_lines.back().rfind("EchoDetector::ProcesCorrelation() frameCounter ", 0), 0u) << g_lines.back();
}

}  // namespace
