/*
 * Checks a sample-rate converter from three sides: the sizes it derives from a pair of rates and
 * the settings it refuses, the frequency response of its prototype taps, and the samples it
 * returns. The holder creates and destroys one instance, which keeps its filter history between
 * Run calls, so the blocks of a stream must go through the same instance in order. Convert does
 * this for whole signals, and its output is judged by a sine fit, by alias power or by exact
 * comparison between runs. The last test recomputes the samples in double precision from the
 * instance's own coefficients and ratio.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "voice/engine/resampler.h"
#include "voice/engine/resampler_taps.h"
#include "voice/engine/scratch.h"

namespace {

struct Resampler {
  explicit Resampler(cdsp_resampler_config config) : result(cdsp_resampler_create(&r, &config)) {}
  ~Resampler() { cdsp_resampler_destroy(&r); }
  // Needs a successful creation, since r is dereferenced for the output size. The input holds
  // in_frames samples for each channel, one channel after the other.
  std::vector<float> Run(const std::vector<float>& in) {
    std::vector<float> out(static_cast<size_t>(r->channels) * r->out_frames);
    EXPECT_EQ(cdsp_resampler_run(r, nullptr, in.data(), out.data()), 0);
    return out;
  }
  // Must stay declared before result. Members are initialised in declaration order, so the null is
  // in place before create stores the pointer; the other way round it would overwrite that
  // pointer.
  cdsp_resampler* r = nullptr;
  int result;
};

TEST(Resampler, SetUpOfRatesAndRefusals) {
  struct Case {
    uint32_t out_rate, in_rate, in_frames;
    int result;
    // From 44100 to 32000 the rates reduce to 320 / 441. The factor is the larger of the two, taps
    // are 24 x 441 = 10584, history is 10584 / 320 rounded up to 34, and 882 x 320 / 441 gives 640
    // output frames.
    uint32_t up, down, factor, taps, history, out_frames;
  } cases[] = {
      {32000, 44100, 882, 0, 320, 441, 441, 10584, 34, 640},
      {32000, 48000, 960, 0, 2, 3, 3, 72, 36, 640},
      {8000, 32000, 640, 0, 1, 4, 4, 96, 96, 160},
      {32000, 22050, 441, 0, 640, 441, 640, 15360, 24, 640},
      {32000, 32000, 640, 0, 1, 1, 1, 24, 24, 640},  // equal rates: the first entry, 24 x 1 taps
      {32000, 12000, 240, -2, 0, 0, 0, 0, 0, 0},      // factor 8
      {32000, 11025, 441, -2, 0, 0, 0, 0, 0, 0},      // factor 1280
      {32000, 44100, 32, -2, 0, 0, 0, 0, 0, 0},       // shorter than history - 1 (33)
      {32000, 44100, 900, -2, 0, 0, 0, 0, 0, 0},      // 900 x 320 is not a multiple of 441
      {0, 44100, 882, -2, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Resampler rs({c.out_rate, c.in_rate, c.in_frames, 1});
    // Fatal on purpose: the checks below dereference rs.r, which stays null after a refusal.
    ASSERT_EQ(rs.result, c.result) << c.in_rate << " -> " << c.out_rate << " " << c.in_frames;
    if (c.result != 0) {
      EXPECT_EQ(rs.r, nullptr);
      continue;
    }
    EXPECT_EQ(rs.r->up, c.up);
    EXPECT_EQ(rs.r->down, c.down);
    EXPECT_EQ(rs.r->factor, c.factor);
    EXPECT_EQ(rs.r->taps, c.taps);
    EXPECT_EQ(rs.r->history, c.history);
    EXPECT_EQ(cdsp_resampler_out_frames(rs.r), c.out_frames);
  }
  EXPECT_EQ(cdsp_resampler_out_frames(nullptr), 0u);
  size_t size = 0;
  const cdsp_resampler_config two{32000, 44100, 882, 2};
  ASSERT_EQ(cdsp_resampler_init(nullptr, &size, &two), 0);
  // With no object given, init only reports the bytes needed. 33 is history - 1 for this ratio,
  // and the bound grows with the two channels.
  EXPECT_GE(size, sizeof(cdsp_resampler) + 2 * 2 * 33 * sizeof(float));
}

// |H(v)| / H(0) in dB, v in units of pi / factor, by the DTFT of the symmetric taps in double.
double ResponseDb(const resampler_prototype& p, double v) {
  const double w = std::numbers::pi * v / p.factor;
  const uint32_t half = p.taps / 2;
  // cos(w (m + 1/2)) by the Chebyshev recurrence, taps paired about the centre.
  const double two_cos = 2.0 * std::cos(w);
  // The taps are even in number, so the centre falls between two of them and the pair for m = 0
  // sits half a sample to either side. The recurrence therefore starts from cos(-w/2) and
  // cos(w/2), and saves a cosine call per tap.
  double prev = std::cos(-0.5 * w), cur = std::cos(0.5 * w), amplitude = 0.0, dc = 0.0;
  for (uint32_t m = 0; m < half; ++m) {
    const double pair = static_cast<double>(p.coefficients[half + m]) + p.coefficients[half - 1 - m];
    amplitude += pair * cur;
    dc += pair;
    const double next = two_cos * cur - prev;
    prev = cur;
    cur = next;
  }
  // The tiny addend keeps the logarithm finite where the response is exactly zero.
  return 20.0 * std::log10(std::fabs(amplitude / dc) + 1e-300);
}

TEST(Resampler, PrototypeResponses) {
  for (const resampler_prototype& p : kResamplerPrototypes) {
    ASSERT_EQ(p.taps, 24 * p.factor);
    double sum = 0.0;
    for (uint32_t t = 0; t < p.taps; ++t) {
      sum += p.coefficients[t];
      // ResponseDb folds the taps about their centre, so its result is the true magnitude only
      // while this symmetry holds.
      ASSERT_EQ(p.coefficients[t], p.coefficients[p.taps - 1 - t]) << p.factor;  // linear phase
    }
    // The whole prototype sums to about one and is shared out among the up branches, so the output
    // has to be multiplied by up, as DirectOutput does, to keep a constant at its level.
    EXPECT_GE(sum, 1.0 - 1e-6) << p.factor;
    EXPECT_LE(sum, 1.0005) << p.factor;
    // v = 1 is the Nyquist frequency of the lower rate. For 44100 to 32000 the common grid runs at
    // 14.112 MHz, and half of that over 441 is 16 kHz, so 0.8 stands for 12.8 kHz and 1.1 for 17.6
    // kHz.
    EXPECT_GE(ResponseDb(p, 0.8), -0.3) << p.factor;
    EXPECT_NEAR(ResponseDb(p, 0.9), -2.8, 0.8) << p.factor;
    EXPECT_NEAR(ResponseDb(p, 1.0), -14.6, 2.0) << p.factor;
    EXPECT_LE(ResponseDb(p, 1.1), -48.0) << p.factor;
    double worst = -1000.0;
    // Side lobes are about 1/12 apart: fine steps near the edge, then coarser.
    for (double v = 1.2; v <= p.factor; v += v < 4.0 ? 0.005 : 0.02) worst = std::fmax(worst, ResponseDb(p, v));
    EXPECT_LE(worst, -83.0) << p.factor;
  }
}

std::vector<float> Tone(double hz, double rate, size_t n, double amplitude = 0.5) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate));
  return x;
}

// Runs a whole signal through a resampler block by block.
std::vector<float> Convert(uint32_t from, uint32_t to, uint32_t block, const std::vector<float>& x) {
  Resampler rs({to, from, block, 1});
  EXPECT_EQ(rs.result, 0);
  std::vector<float> y;
  // A tail shorter than one block is dropped, so callers pass whole blocks.
  for (size_t at = 0; at + block <= x.size(); at += block) {
    const auto out = rs.Run(std::vector<float>(x.begin() + at, x.begin() + at + block));
    y.insert(y.end(), out.begin(), out.end());
  }
  return y;
}

// Signal-to-residual ratio after fitting a sine of frequency hz (amplitude and phase).
double SineSnrDb(const std::vector<float>& y, double hz, double rate, size_t skip) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t i = skip; i < y.size(); ++i) {
    const double s = std::sin(2 * std::numbers::pi * hz * i / rate), c = std::cos(2 * std::numbers::pi * hz * i / rate);
    ss += s * s, cc += c * c, sc += s * c, ys += y[i] * s, yc += y[i] * c;
  }
  // Solves the 2 x 2 normal equations of the least-squares fit. The fit absorbs the converter's
  // gain and delay, so neither counts as noise.
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double signal = 0, noise = 0;
  for (size_t i = skip; i < y.size(); ++i) {
    const double fit = a * std::sin(2 * std::numbers::pi * hz * i / rate) + b * std::cos(2 * std::numbers::pi * hz * i / rate);
    signal += fit * fit;
    noise += (y[i] - fit) * (y[i] - fit);
  }
  return 10 * std::log10(signal / noise);
}

TEST(Resampler, EndToEndQuality) {
  const auto x = Tone(1000, 44100, 882 * 50);
  const auto down = Convert(44100, 32000, 882, x);
  const auto back = Convert(32000, 44100, 640, down);
  ASSERT_EQ(back.size(), x.size());
  // The first 2000 samples are left out because they hold the onset, where the filters still reach
  // back into the silence before the stream.
  EXPECT_GE(SineSnrDb(back, 1000, 44100, 2000), 80.0);

  // 21 kHz lies above the 16 kHz Nyquist of the output: whatever passes is an alias at 11 kHz.
  const auto high = Tone(21000, 44100, 882 * 20);
  const auto aliased = Convert(44100, 32000, 882, high);
  double in_power = 0, out_power = 0;
  for (size_t i = 2000; i < high.size(); ++i) in_power += high[i] * high[i];
  for (size_t i = 2000; i < aliased.size(); ++i) out_power += aliased[i] * aliased[i];
  // Each sum is divided by its own count, as the signals differ in length: 17640 samples go in and
  // 12800 come out.
  in_power /= high.size() - 2000;
  out_power /= aliased.size() - 2000;
  EXPECT_LE(10 * std::log10(out_power / in_power), -80.0);
}

TEST(Resampler, InPlaceBlocksAndEqualRates) {
  struct Case {
    uint32_t from, to, frames;
  } cases[] = {{32000, 48000, 640}, {44100, 32000, 882}, {8000, 32000, 160}};
  for (const Case& c : cases) {
    const cdsp_resampler_config config{c.to, c.from, c.frames, 2};
    Resampler separate(config), in_place(config), arena_user(config);
    ASSERT_EQ(separate.result, 0);
    const uint32_t out_frames = separate.r->out_frames;
    // The buffer must hold the larger side. From 32000 to 48000 each channel grows from 640 to 960
    // frames, so in place the first output channel runs over the start of the second input
    // channel, at 640.
    const size_t span = 2 * std::max(c.frames, out_frames);
    const uint32_t arena_size = 64 * 1024;
    cdsp_scratch* arena = nullptr;
    ASSERT_EQ(cdsp_scratch_create(&arena, &arena_size), 0);
    for (int block = 0; block < 3; ++block) {
      std::vector<float> in(2 * c.frames);
      for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.01f * (i + block * in.size())) + (i >= c.frames ? 0.5f : 0.0f);
      const auto want = separate.Run(in);
      std::vector<float> buffer(span), buffer2(span);
      std::copy(in.begin(), in.end(), buffer.begin());
      std::copy(in.begin(), in.end(), buffer2.begin());
      cdsp_resampler_run(in_place.r, nullptr, buffer.data(), buffer.data());
      cdsp_resampler_run(arena_user.r, arena, buffer2.data(), buffer2.data());
      // Whatever a call takes from the arena must be given back by its end, or successive blocks
      // would use it up.
      EXPECT_EQ(arena->top, arena->base);
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(buffer[i], want[i]) << c.from << " block " << block << " at " << i;
        ASSERT_EQ(buffer2[i], want[i]) << c.from << " block " << block << " at " << i;
      }
    }
    cdsp_scratch_destroy(&arena);
  }

  // Two blocks give the same samples as one resampler fed their concatenation.
  const auto x = Tone(440, 48000, 1920);
  const auto two = Convert(48000, 32000, 960, x);
  const auto one = Convert(48000, 32000, 1920, x);
  ASSERT_EQ(two.size(), one.size());
  for (size_t i = 0; i < one.size(); ++i) ASSERT_EQ(two[i], one[i]) << i;

  // Equal rates copy, in place or not.
  Resampler same({16000, 16000, 8, 1});
  // Eight frames are fewer than history - 1 (23) at this ratio, yet creation must succeed: the
  // minimum block length does not apply when the rates are equal.
  ASSERT_EQ(same.result, 0);
  const std::vector<float> in{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(same.Run(in), in);
  std::vector<float> buffer = in;
  cdsp_resampler_run(same.r, nullptr, buffer.data(), buffer.data());
  EXPECT_EQ(buffer, in);
}

}  // namespace

namespace {

// Output k of the stream, straight from the filter's definition in double precision: the sum
// over branch taps t = p + i L of coeff[t] x[j - i], times L, zeros before the stream's start.
double DirectOutput(const cdsp_resampler& r, const std::vector<float>& x, uint64_t k, double* magnitude) {
  // For 44100 to 32000, k = 1 gives position 441, so j = 1 and p = 121: the output weighs x[1]
  // with tap 121 and x[0] with tap 441.
  const uint64_t position = k * r.down;  // on the L-times grid
  const uint64_t j = position / r.up;
  const uint32_t p = static_cast<uint32_t>(position % r.up);
  double sum = 0;
  *magnitude = 0;
  for (uint32_t t = p, i = 0; t < r.taps; t += r.up, ++i) {
    // Both indices are unsigned, so going on past the start would wrap j - i round instead of
    // reading a zero.
    if (i > j) break;
    sum += static_cast<double>(r.coefficients[t]) * x[j - i];
    *magnitude += std::abs(static_cast<double>(r.coefficients[t]) * x[j - i]);
  }
  return r.up * sum;
}

}  // namespace

TEST(Resampler, BlocksFollowTheFilterDefinition) {
  // Branches of equal and of unequal length, windows of a multiple of four taps and not.
  struct Case {
    // A branch has taps / up taps: 24 for 16000 to 48000 and 72 for the way back. 10584 / 320 does
    // not divide evenly and leaves 24 branches of 34 taps and 296 of 33.
    uint32_t from, to, frames;
  } cases[] = {{16000, 48000, 320}, {48000, 16000, 960}, {44100, 32000, 882}, {22050, 32000, 441}, {8000, 32000, 160}};
  for (const Case& c : cases) {
    Resampler rs({c.to, c.from, c.frames, 1});
    ASSERT_EQ(rs.result, 0);
    std::vector<float> stream;
    std::vector<float> y;
    for (int block = 0; block < 3; ++block) {
      std::vector<float> in(c.frames);
      // The stream is extended only after this loop, so its size is still the index of the block's
      // first sample and the sine runs on without a jump.
      for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::sin(0.37 * (stream.size() + i)) + 0.25);
      stream.insert(stream.end(), in.begin(), in.end());
      const auto out = rs.Run(in);
      y.insert(y.end(), out.begin(), out.end());
    }
    for (uint64_t k = 0; k < y.size(); ++k) {
      double magnitude = 0;
      const double want = DirectOutput(*rs.r, stream, k, &magnitude);
      // Rounding error grows with the size of the products, not with their sum, which may cancel;
      // hence the bound scales with magnitude. That leaves out the factor up, so it is applied
      // here. The constant covers outputs whose products are all tiny.
      ASSERT_NEAR(y[k], want, 1e-5 * rs.r->up * magnitude + 1e-7) << c.from << " -> " << c.to << " at " << k;
    }
  }
}
