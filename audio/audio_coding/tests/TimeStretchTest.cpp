// Stretching by whole pitch periods: the pitch and the waveform's smoothness survive, and audio
// that does not repeat is left as it is unless it is quiet.
#include "audio/audio_coding/neteq/time_stretch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

namespace webrtc {
namespace {

constexpr double kRate = 16000;
constexpr std::size_t kBlock = 320;  // one 20 ms packet

std::vector<std::int16_t> Harmonic(double f0, std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t n = 0; n < samples; ++n) {
    double v = 0;
    for (int h = 1; h <= 4; ++h) v += std::sin(2 * std::numbers::pi * f0 * h * double(n) / kRate + h) / h;
    out[n] = static_cast<std::int16_t>(6000 * v);
  }
  return out;
}

int LargestStep(const std::vector<std::int16_t>& x) {
  int largest = 0;
  for (std::size_t i = 1; i < x.size(); ++i) largest = std::max(largest, std::abs(x[i] - x[i - 1]));
  return largest;
}

// The strongest frequency within 15 Hz of `around`, to 0.1 Hz.
double Fundamental(const std::vector<std::int16_t>& x, double around) {
  double best = 0, bestF = 0;
  for (double f = around - 15; f <= around + 15; f += 0.1) {
    double re = 0, im = 0;
    for (std::size_t n = 0; n < x.size(); ++n) {
      re += x[n] * std::cos(2 * std::numbers::pi * f * double(n) / kRate);
      im += x[n] * std::sin(2 * std::numbers::pi * f * double(n) / kRate);
    }
    if (re * re + im * im > best) best = re * re + im * im, bestF = f;
  }
  return bestF;
}

// Every fifth 20 ms block stretched by one period: about 5 % for pitches near 200 Hz.
std::vector<std::int16_t> Stretched(const std::vector<std::int16_t>& in, bool faster, std::size_t& changed) {
  std::vector<std::int16_t> out;
  changed = 0;
  for (std::size_t at = 0; at + kBlock <= in.size(); at += kBlock) {
    std::vector<std::int16_t> block(in.begin() + std::ptrdiff_t(at), in.begin() + std::ptrdiff_t(at + kBlock));
    if ((at / kBlock) % 5 == 4) changed += faster ? TimeStretch::Accelerate(block) : TimeStretch::PreemptiveExpand(block);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// The earlier stretch: 10 ms left out or repeated at a block's start, whatever the pitch.
std::vector<std::int16_t> CutAndInsert(const std::vector<std::int16_t>& in, bool faster) {
  std::vector<std::int16_t> out;
  for (std::size_t at = 0; at + kBlock <= in.size(); at += kBlock) {
    std::vector<std::int16_t> block(in.begin() + std::ptrdiff_t(at), in.begin() + std::ptrdiff_t(at + kBlock));
    if ((at / kBlock) % 5 == 4) {
      if (faster) {
        block.erase(block.begin(), block.begin() + 160);
      } else {
        const std::vector<std::int16_t> first(block.begin(), block.begin() + 160);
        block.insert(block.begin(), first.begin(), first.end());
      }
    }
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

TEST(TimeStretchTest, HarmonicSignalKeepsItsPitchAndSmoothnessBothWays) {
  for (const double f0 : {200.0, 230.0}) {  // 230 Hz: 10 ms is no whole number of periods
    const std::vector<std::int16_t> in = Harmonic(f0, 16000);
    for (const bool faster : {true, false}) {
      SCOPED_TRACE(::testing::Message() << f0 << " Hz " << (faster ? "accelerated" : "expanded"));
      std::size_t changed = 0;
      const std::vector<std::int16_t> out = Stretched(in, faster, changed);
      const double share = double(changed) / double(in.size());
      EXPECT_NEAR(share, 0.05, 0.015);
      EXPECT_EQ(out.size(), faster ? in.size() - changed : in.size() + changed);
      EXPECT_NEAR(Fundamental(out, f0), f0, 1.0);
      // 200 Hz repeats every 80 samples exactly; 230 Hz's period falls between samples, which
      // leaves a trace of the fade.
      EXPECT_LE(LargestStep(out), f0 == 200.0 ? LargestStep(in) + 2 : LargestStep(in) * 102 / 100);
      if (f0 == 230.0) EXPECT_GT(LargestStep(CutAndInsert(in, faster)), 2 * LargestStep(in));
    }
  }
}

TEST(TimeStretchTest, OnlyRepeatingOrQuietAudioIsStretched) {
  std::mt19937 random(3);
  std::normal_distribution<double> noise(0, 1);
  struct Row {
    const char* name;
    double noiseLevel;
    bool stretched;
  } rows[] = {{"loud noise", 3000, false}, {"quiet noise", 20, true}};
  for (const Row& row : rows) {
    std::vector<std::int16_t> in(kBlock);
    for (auto& s : in) s = static_cast<std::int16_t>(row.noiseLevel * noise(random));
    for (const bool faster : {true, false}) {
      SCOPED_TRACE(::testing::Message() << row.name << (faster ? " accelerated" : " expanded"));
      EXPECT_LT(TimeStretch::FindPeriod(in).correlation, TimeStretch::kMinCorrelation);
      std::vector<std::int16_t> pcm = in;
      const std::size_t changed = faster ? TimeStretch::Accelerate(pcm) : TimeStretch::PreemptiveExpand(pcm);
      EXPECT_EQ(changed > 0, row.stretched);
      if (!row.stretched) EXPECT_EQ(pcm, in);
    }
  }
  // Too short for two of the shortest periods: nothing to find.
  std::vector<std::int16_t> tiny = Harmonic(400, 79);
  EXPECT_EQ(TimeStretch::Accelerate(tiny), 0u);
  EXPECT_EQ(tiny.size(), 79u);
}

}  // namespace
}  // namespace webrtc
