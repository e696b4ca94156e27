#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio/audio_processing/splitting_filter.h"
#include "audio/audio_processing/tests/recording_components.h"

namespace webrtc::test {
namespace {

double Rms(const std::int16_t* x, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / n);
}

// A logarithmic sweep at 32000 Hz through the module with the non-linear processor on (it passes
// the audio through here), so every frame is split and merged: the output is the input
// SplittingFilter::kDelaySamples later, within 0.1 dB in every 10 ms block.
TEST(SplittingFilterTest, SplitAndMergeReconstructASweep) {
  auto apm = AudioProcessing::Create(0);
  ASSERT_EQ(apm->set_sample_rate_hz(32000), 0);
  ASSERT_EQ(apm->Initialize(), 0);
  ASSERT_EQ(apm->kst_nonlinear_processor()->Enable(true), 0);

  constexpr int kRate = 32000, kFrames = 300, kLength = kRate / 100;
  constexpr double kLow = 100, kHigh = 14000, kSeconds = kFrames / 100.0;
  std::vector<std::int16_t> in(kFrames * kLength), out(in.size());
  const double k = std::log(kHigh / kLow) / kSeconds;
  for (std::size_t n = 0; n < in.size(); ++n) {
    const double t = static_cast<double>(n) / kRate;
    const double phase = 2 * std::numbers::pi * kLow * (std::exp(k * t) - 1) / k;
    in[n] = static_cast<std::int16_t>(std::lround(16000 * std::sin(phase)));
  }
  for (int f = 0; f < kFrames; ++f) {
    AudioFrame frame = MakeFrame(kRate, 1);
    std::copy_n(in.begin() + f * kLength, kLength, frame.data);
    ASSERT_EQ(apm->ProcessStream(&frame), 0);
    std::copy_n(frame.data, kLength, out.begin() + f * kLength);
  }
  constexpr int kDelay = SplittingFilter::kDelaySamples;
  double worst_db = 0, worst_error = 0;
  for (int f = 1; f + 1 < kFrames; ++f) {
    const int at = f * kLength;
    const double db = 20 * std::log10(Rms(&out[at + kDelay], kLength) / Rms(&in[at], kLength));
    worst_db = std::max(worst_db, std::abs(db));
    for (int i = 0; i < kLength; ++i) worst_error = std::max(worst_error, std::abs(out[at + kDelay + i] - in[at + i] + 0.0));
  }
  EXPECT_LT(worst_db, 0.1);
  EXPECT_LT(worst_error, 16000 * 0.012);  // the waveform too, not only the level
}

// Each band holds its half of the spectrum: a tone lands in its own band, the other one at
// least 40 dB below it.
TEST(SplittingFilterTest, TonesLandInTheirBand) {
  for (auto [hz, low_band] : {std::pair{1000.0, true}, {6000.0, true}, {10000.0, false}, {14000.0, false}}) {
    SCOPED_TRACE(hz);
    SplittingFilter filter;
    std::int16_t in[320], low[160], high[160];
    double low_rms = 0, high_rms = 0;
    for (int frame = 0; frame < 10; ++frame) {
      for (int i = 0; i < 320; ++i)
        in[i] = static_cast<std::int16_t>(std::lround(10000 * std::sin(2 * std::numbers::pi * hz * (frame * 320 + i) / 32000)));
      filter.Analysis(in, 160, low, high);
      low_rms = Rms(low, 160);
      high_rms = Rms(high, 160);
    }
    const double wanted = low_band ? low_rms : high_rms, other = low_band ? high_rms : low_rms;
    EXPECT_NEAR(20 * std::log10(wanted / (10000 / std::sqrt(2))), 0, 0.5);
    EXPECT_LT(20 * std::log10(std::max(other, 1e-9) / wanted), -40);
  }
}

}  // namespace
}  // namespace webrtc::test
