/*
 * Checks three helpers against separately computed results: the energy scaling against a table,
 * the real DFT against direct cosine and sine sums, and the resampler by output count and tone
 * power.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio/common_audio/fft4g.h"
#include "audio/common_audio/signal_processing/energy.h"
#include "audio/common_audio/speex_resampler.h"

namespace {

TEST(Energy, ScalesEachSquareSoTheSumFitsIn32Bits) {
  // The square of 32767 leaves 1 spare bit and that of -32768 none; 160 terms need 8 bits and a
  // single one needs 1, hence shifts of 7, 8, 0 and 1.
  struct Case {
    std::int16_t value;
    std::size_t length;
    int scale;
  } cases[] = {{0, 160, 0}, {100, 160, 0}, {32767, 160, 7}, {-32768, 160, 8}, {32767, 1, 0}, {-32768, 1, 1}};
  for (const Case& c : cases) {
    const std::vector<std::int16_t> v(c.length, c.value);
    int scale = -1;
    const std::int32_t e = WebRtcSpl_Energy(v.data(), v.size(), &scale);
    EXPECT_EQ(scale, c.scale) << c.value << " x " << c.length;
    const std::int64_t square = static_cast<std::int64_t>(c.value) * c.value;
    // Shifted before multiplying, as the code drops low bits from each square and not from the
    // sum.
    EXPECT_EQ(e, static_cast<std::int64_t>(c.length) * (square >> c.scale)) << c.value << " x " << c.length;
  }
}

TEST(Rdft, ForwardMatchesTheCosineAndSineSumsAndInverseGivesHalfNTimesTheInput) {
  for (std::size_t n : {16u, 256u, 1024u}) {
    std::mt19937 gen(static_cast<unsigned>(n));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(n), a(n), w(n);
    std::vector<std::size_t> ip(n, 0);
    for (float& v : x) v = u(gen);
    // rdft overwrites its array, so x keeps the input for both comparisons.
    a = x;
    rdft(n, 1, a.data(), ip.data(), w.data());
    auto sums = [&](std::size_t k) {
      double re = 0.0, im = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        re += x[j] * std::cos(2.0 * M_PI * double(j * k) / double(n));
        im += x[j] * std::sin(2.0 * M_PI * double(j * k) / double(n));
      }
      return std::pair{re, im};
    };
    EXPECT_NEAR(a[0], sums(0).first, 1e-3) << n;
    EXPECT_NEAR(a[1], sums(n / 2).first, 1e-3) << n;
    // Bins 0 and n/2 have no sine part and share the first two slots; the pairs start at bin 1.
    for (std::size_t k : {std::size_t{1}, n / 4, n / 2 - 1}) {
      EXPECT_NEAR(a[2 * k], sums(k).first, 1e-3) << n << " bin " << k;
      EXPECT_NEAR(a[2 * k + 1], sums(k).second, 1e-3) << n << " bin " << k;
    }
    rdft(n, -1, a.data(), ip.data(), w.data());
    // The result is n/2 times the input, so the allowed error grows with n.
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(a[i], x[i] * float(n) / 2.0f, 1e-3f * float(n)) << n << " at " << i;
  }
}

TEST(SpeexResampler, DecimatesTenMillisecondFramesTo2000Hz) {
  SpeexResampler r;
  ASSERT_EQ(r.Init(16000, 2000, 1), 0);
  std::vector<std::int16_t> in(160), out(24);
  std::size_t produced = 0;
  double power = 0.0;
  for (int frame = 0; frame < 100; ++frame) {
    // The phase runs on across frames, so no jumps at the frame borders disturb the tone.
    for (int i = 0; i < 160; ++i) in[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 200.0 * (frame * 160 + i) / 16000.0));
    const std::size_t n = r.Process(in.data(), in.size(), out.data(), out.size());
    EXPECT_LE(n, out.size());
    // Skips the filter's start; 50 frames of about 20 samples give the 1000 that the power is
    // divided by.
    if (frame >= 50) {
      for (std::size_t i = 0; i < n; ++i) power += double(out[i]) * out[i];
    }
    produced += n;
  }
  EXPECT_NEAR(static_cast<double>(produced), 2000.0, 20.0);
  // A 200 Hz tone passes the 1 kHz band edge at about its level (8000 peak, 32e6 mean square).
  EXPECT_NEAR(10.0 * std::log10(power / 1000.0 / 32e6), 0.0, 1.5);
  SpeexResampler unset;
  EXPECT_EQ(unset.Process(in.data(), in.size(), out.data(), out.size()), 0u);
}

}  // namespace
