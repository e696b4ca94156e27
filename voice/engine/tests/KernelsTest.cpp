/*
 * Checks the signal kernels, filters and matrix views on inputs whose results can be worked out by
 * hand. Most cases run a kernel on 32-sample blocks and compare exactly, using values that floats
 * hold without rounding. Filter tests call a kernel repeatedly with the same state or history, so
 * the order of calls within a test matters. The biquad tests also compare running filters with
 * their transfer functions, because two kernels read the same five coefficients differently.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "voice/engine/biquad_cascade.h"
#include "voice/engine/block_filters.h"
#include "voice/engine/mat_view.h"
#include "voice/engine/vector_kernels.h"

namespace {

using Block = std::array<float, 32>;

Block Ramp(float start = 1.0f) {
  Block b;
  for (int i = 0; i < 32; ++i) b[i] = start + static_cast<float>(i);
  return b;
}

TEST(VectorKernels, ScalingCountsAndPowersOfTwo) {
  // The counts cover an empty run and two that are not multiples of four. Elements from n on must
  // keep their old value, which shows a kernel writing too far.
  for (uint32_t n : {0u, 7u, 13u}) {
    std::vector<float> x(16, 2.0f), y(16, -1.0f);
    vec_scale(y.data(), x.data(), 1.5f, n);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(y[i], i < n ? 3.0f : -1.0f) << n << " " << i;
    vec_scale(x.data(), x.data(), 0.5f, n);  // in place
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(x[i], i < n ? 1.0f : 2.0f);
  }
  struct Case {
    int e;
    // Exponents are limited to the range -60 to 60, so 100 acts as 60 and 3.0 becomes 3 * 2^60.
    // Both forms must agree.
    float factor;
  } cases[] = {{100, std::ldexp(1.0f, 60)}, {-100, std::ldexp(1.0f, -60)}, {60, std::ldexp(1.0f, 60)},
               {-3, 0.125f},               {0, 1.0f}};
  for (const Case& c : cases) {
    std::vector<float> x(12, 3.0f), xb(12, 3.0f);
    vec_scale_pow2(x.data(), c.e, 12);
    vec_scale_pow2_b(xb.data(), c.e, 12);
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(x[i], 3.0f * c.factor) << c.e;
      EXPECT_EQ(xb[i], 3.0f * c.factor) << c.e;
    }
  }
  // The gain form clamps to the float exponent range instead of forming a garbage factor.
  struct GainCase {
    float g;
    int e;
    float factor;
  } gains[] = {{3.0f, -1, 1.5f}, {1.0f, 127, std::ldexp(1.0f, 127)}, {1.0f, 300, std::ldexp(1.0f, 127)},
               {1.0f, -126, std::ldexp(1.0f, -126)}, {1.0f, -300, std::ldexp(1.0f, -126)}};
  for (const GainCase& c : gains) {
    Block in, out, out_a;
    in.fill(1.0f);
    vec_scale_gain_pow2_32(out.data(), in.data(), c.g, c.e);
    vec_scale_gain_pow2_32_a(out_a.data(), in.data(), c.g, c.e);
    EXPECT_EQ(out[31], c.factor) << c.e;
    EXPECT_EQ(out_a[0], c.factor) << c.e;
  }
}

TEST(VectorKernels, ReductionsAndEmptyInputs) {
  const float big[] = {1e8f, 1.0f, -1e8f}, ones[] = {1.0f, 1.0f, 1.0f};
  // The sum needs double precision. In float, 1e8 + 1 rounds back to 1e8, and the result would be
  // 0 instead of 1.
  EXPECT_EQ(vec_dot(big, ones, 3), 1.0);
  EXPECT_EQ(vec_dot(big, ones, 0), 0.0);
  const float e[] = {3.0f, 4.0f};
  EXPECT_EQ(vec_energy(e, 0), 0.0f);
  EXPECT_EQ(vec_energy(e, 2), 25.0f);
  std::vector<float> many(20, 2.0f);
  EXPECT_EQ(vec_energy(many.data(), 20), 80.0f);
  EXPECT_EQ(vec_energy_a(many.data(), 20), 80.0f);
  struct PeakCase {
    std::vector<float> x;
    float peak;
  } peaks[] = {{{-3, 2}, 3}, {{-2, 2}, 2}, {{5}, 5}, {{}, 0}, {{1, -2, 0, 7, -9, 3, 3, 3}, 9}};
  // An empty input has peak 0, and the sign is dropped before comparing: the -9 in the last case
  // beats the 7 and gives 9.
  for (const auto& c : peaks) EXPECT_EQ(vec_peak_abs(c.x.data(), c.x.size()), c.peak);
  const float four[] = {1, -6, 2, 5};
  EXPECT_EQ(vec_peak_abs_a(four, 4), 6.0f);
}

TEST(VectorKernels, FillAddMixAndWindow) {
  std::vector<float> f(9, 0.0f);
  // The fill value is the bit pattern of a float, here that of 1.0. Seven words end at f[6], so
  // f[7] stays 0.
  vec_fill_words(f.data(), 7, 0x3F800000u);
  EXPECT_EQ(f[6], 1.0f);
  EXPECT_EQ(f[7], 0.0f);
  vec_fill_16(f.data(), 8, 0x40000000u);
  EXPECT_EQ(f[7], 2.0f);

  const Block a = Ramp(1), b = Ramp(100), c = Ramp(-5), d = Ramp(7);
  Block out;
  vec_add_32(out.data(), a.data(), b.data());
  EXPECT_EQ(out[31], 32.0f + 131.0f);
  const float w[] = {2.0f, -1.0f, 0.5f, 4.0f};
  // Weights pair with inputs by position. At index 3 the inputs are 4, 103, -2 and 10, giving 8 -
  // 103 - 1 + 40 = -56.
  vec_mix4_32(out.data(), w, a.data(), b.data(), c.data(), d.data());
  EXPECT_EQ(out[3], 2 * 4.0f - 103.0f + 0.5f * -2.0f + 4 * 10.0f);
  Block in_place = a;  // the output may be one of the inputs
  vec_mix2_32(in_place.data(), w, in_place.data(), b.data());
  EXPECT_EQ(in_place[0], 2.0f - 100.0f);
  vec_mix1_32(out.data(), w, a.data());
  EXPECT_EQ(out[1], 4.0f);
  vec_mix3_32(out.data(), w, a.data(), b.data(), c.data());
  EXPECT_EQ(out[0], 2.0f - 100.0f - 2.5f);

  // Window of 64: a = 0, b = 1 applies the window; a = 1, b = 0 its time reverse.
  std::vector<float> win(64);
  for (int i = 0; i < 64; ++i) win[i] = static_cast<float>(i);
  Block ones;
  ones.fill(1.0f);
  // The state holds the window position and length. Each block moves p by 32, and after the second
  // it wraps from 64 to 0.
  overlap_window_state st{0, 64};
  overlap_window_32(out.data(), &st, ones.data(), win.data(), 0.0f, 1.0f);
  EXPECT_EQ(out[5], 5.0f);
  EXPECT_EQ(st.p, 32u);
  overlap_window_32(out.data(), &st, ones.data(), win.data(), 1.0f, 0.0f);
  // The second block starts at p = 32, so the reversed window is read from 64 - 1 - 32 = 31
  // downwards.
  EXPECT_EQ(out[0], 31.0f);
  EXPECT_EQ(st.p, 0u);
}

TEST(BlockFilters, FirReproducesAndDelaysAcrossBlocks) {
  for (uint32_t taps : {3u, 4u, 7u}) {
    // A filter with n taps needs the n - 1 samples before the block; zeros stand for silence
    // before the start.
    std::vector<float> history(taps - 1, 0.0f), copy(taps, 0.0f), delay(taps, 0.0f);
    copy[0] = 1.0f;
    delay[2] = 1.0f;
    Block out;
    const Block first = Ramp(1), second = Ramp(33);
    fir_block_32(out.data(), first.data(), taps, copy.data(), history.data());
    EXPECT_EQ(out, first);
    // The copy filter has left the end of its block in the history. Without this reset the delay
    // filter would start with 31 and 32 instead of two zeros.
    vec_zero_tail(history.data(), taps);
    fir_block_32(out.data(), first.data(), taps, delay.data(), history.data());
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 1.0f);
    fir_block_32(out.data(), second.data(), taps, delay.data(), history.data());
    EXPECT_EQ(out[0], 31.0f) << taps;  // two samples back, across the border
    EXPECT_EQ(out[1], 32.0f) << taps;
    EXPECT_EQ(out[2], 33.0f) << taps;
  }
  // A general kernel against its definition.
  const float h[5] = {0.5f, -1.0f, 0.25f, 2.0f, 1.0f};
  std::vector<float> history(4, 0.0f), x(64);
  for (int i = 0; i < 64; ++i) x[i] = std::sin(0.3f * i);
  std::vector<float> y(64);
  fir_block_32(y.data(), x.data(), 5, h, history.data());
  // The second call must follow the first with the same history, since its first four outputs
  // reach back into the first block.
  fir_block_32(y.data() + 32, x.data() + 32, 5, h, history.data());
  // Terms before sample 0 are skipped, which matches the zeroed history. The tolerance allows for
  // a different order of summing.
  for (int n = 0; n < 64; ++n) {
    float want = 0.0f;
    for (int k = 0; k < 5; ++k)
      if (n - k >= 0) want += h[k] * x[n - k];
    EXPECT_NEAR(y[n], want, 1e-5f) << n;
  }
}

TEST(BlockFilters, RecursiveSectionsAndTinyStateGuard) {
  Block impulse{}, out;
  impulse[0] = 1.0f;
  const float c[3] = {1.0f, 0.0f, 0.5f};
  float state[2] = {0, 0};
  // These coefficients give y[n] = x[n] + 0.5 y[n-1], so the impulse halves at each sample.
  // state[1] keeps the last output, out[31] = 2^-31.
  iir3_block(out.data(), impulse.data(), c, state);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 0.5f);
  EXPECT_EQ(out[2], 0.25f);
  EXPECT_EQ(state[1], std::ldexp(1.0f, -31));
  state[1] = 1e-36f;
  Block zero{};
  iir3_block(out.data(), zero.data(), c, state);
  EXPECT_EQ(state[1], 0.0f);
  pair_reset(state);
  EXPECT_EQ(state[0], 0.0f);

  // The direct form doubles its fourth coefficient: 0.25 feeds back 2 * 0.25 = 0.5 of the last
  // output, so the impulse response is 1, 0.5, 0.25, 0.125.
  const biquad_direct_coeffs copy{1, 0, 0, 0, 0}, decay{1, 0, 0, 0.25f, 0};
  biquad_direct_state s{};
  const Block ramp = Ramp();
  biquad_block_32(out.data(), ramp.data(), &copy, &s);
  EXPECT_EQ(out, ramp);
  s = {};
  biquad_block_32(out.data(), impulse.data(), &decay, &s);
  EXPECT_EQ(out[3], 0.125f);
  s = {0, 0, 1e-37f, 0};
  const biquad_direct_coeffs none{0, 0, 0, 0, 0};
  biquad_block_32(out.data(), zero.data(), &none, &s);
  EXPECT_EQ(s.y1, 0.0f);

  float eq_state[2] = {1e-37f, 0.0f};
  const biquad_section_coeffs hold{1, 0, 0, 1, 0};  // s0 keeps its value through the block
  biquad_block32(out.data(), zero.data(), &hold, eq_state);
  // With zero input the recursion alone would leave 1e-37 here, so the zero shows that the kernel
  // flushes tiny state.
  EXPECT_EQ(eq_state[0], 0.0f);
}

TEST(BlockFilters, DelayLineClearsFromTheEnd) {
  struct Case {
    uint32_t length;
    std::vector<uint32_t> cleared;  // floats cleared per call; the last call answers none
  } cases[] = {{64, {32, 32, 32, 0}}, {40, {32, 32, 8}}};
  for (const Case& c : cases) {
    // The buffer is 32 floats longer than the line. Length 64 makes 96 floats, three full clears
    // and a fourth call that only returns null; length 40 makes 72, so the third call clears the
    // last 8 and returns null at once.
    std::vector<float> data(c.length + 32, 1.0f);
    delay_line line{0, c.length, data.data()};
    float* pos = nullptr;
    uint32_t total = 0;
    for (size_t call = 0; call < c.cleared.size(); ++call) {
      // A null position starts a new pass from the end; after that the caller hands back the
      // pointer it got until null says the pass is over.
      pos = delay_clear_block(&line, pos);
      total += c.cleared[call];
      uint32_t zeros = 0;
      for (float v : data) zeros += v == 0.0f;
      EXPECT_EQ(zeros, total) << c.length << " call " << call;
      EXPECT_EQ(pos == nullptr, call + 1 == c.cleared.size()) << c.length << " call " << call;
    }
  }
}

// Gain of a filter at DC (alternate = false) or Nyquist, in its steady state.
template <typename Run>
double SteadyGain(Run run, bool alternate) {
  Block in, out{};
  // The block length is even, so the alternating signs carry on unbroken from one block to the
  // next.
  for (int i = 0; i < 32; ++i) in[i] = alternate && (i & 1) ? -1.0f : 1.0f;
  // The filter state lives in run and survives between calls. 400 blocks are 12800 samples, enough
  // for the transients of the rows below to die out before the last sample is read.
  for (int b = 0; b < 400; ++b) run(out.data(), in.data());
  return std::fabs(out[31]);
}

// Magnitude of each form's transfer function at z = 1 or z = -1.
double DirectFormGain(const float* c, double z) {
  // The denominator belongs to y = c0 x + c1 x1 + c2 x2 + 2 c3 y1 + c4 y2, hence the doubled c3
  // and the minus signs.
  return std::fabs((c[0] + c[1] / z + c[2] / (z * z)) / (1.0 - 2.0 * c[3] / z - c[4] / (z * z)));
}
double SectionFormGain(const float* c, double z) {
  // y = c0 x + C (zI - A)^-1 B x with A = [[c3, 1], [c4, c3]], B = (c1, c2), C = (1, 0).
  const double det = (z - c[3]) * (z - c[3]) - c[4];
  // C picks the first state, so only the first row of the inverse counts: (z - c3, 1) / det,
  // multiplied by B.
  return std::fabs(c[0] + ((z - c[3]) * c[1] + c[2]) / det);
}

// Coefficient rows of the output side, each through its own form; the other form gives a
// different (for the high-pass an unstable) filter.
TEST(BiquadForms, RowsOnlyWorkInTheirOwnForm) {
  struct Row {
    const char* name;
    float c[5];
    bool section_form;  // true: equaliser form, false: direct form
    bool nyquist;
    double own_gain, other_gain;
  } rows[] = {
      // 32 kHz room-1 line 0 (the line's gain 0.813959301 comes on top: 0.8140 in all).
      {"room line", {0.902196944f, 0.0927744508f, 0.00238503888f, 0.0257079285f, 0.000660897524f},
       true, false, 1.0000, 1.052},
      // The 32 kHz high-pass of the filter bank.
      {"high-pass", {0.92006618f, -1.8401324f, 0.92006618f, 0.9168663f, -0.84653199f}, false, true,
       1.0000, 1.90},
  };
  for (const Row& r : rows) {
    const biquad_section_coeffs sc{r.c[0], r.c[1], r.c[2], r.c[3], r.c[4]};
    const biquad_direct_coeffs dc{r.c[0], r.c[1], r.c[2], r.c[3], r.c[4]};
    float ss[2] = {0, 0};
    biquad_direct_state ds{};
    const double measured =
        r.section_form
            ? SteadyGain([&](float* o, const float* i) { biquad_block32(o, i, &sc, ss); }, r.nyquist)
            : SteadyGain([&](float* o, const float* i) { biquad_block_32(o, i, &dc, &ds); }, r.nyquist);
    const double z = r.nyquist ? -1.0 : 1.0;
    const double own = r.section_form ? SectionFormGain(r.c, z) : DirectFormGain(r.c, z);
    // The other form is only calculated, not run. In the section form the high-pass has poles at
    // about 0.917 +/- 0.920i, magnitude 1.30, so its output would grow without limit and never
    // settle.
    const double other = r.section_form ? DirectFormGain(r.c, z) : SectionFormGain(r.c, z);
    EXPECT_NEAR(measured, r.own_gain, 2e-3) << r.name;
    EXPECT_NEAR(own, r.own_gain, 2e-3) << r.name;
    EXPECT_NEAR(other, r.other_gain, 1e-2) << r.name;
  }
  const double line_gain = 1.0000 * 0.813959301;
  // This is the factor that, applied once every 267 samples at 32000 Hz, falls to a thousandth in
  // 0.28 s. The exponent is -801 / 8960 = -0.0894, which gives 0.8140.
  EXPECT_NEAR(line_gain, std::pow(10.0, -3.0 * 267 / (32000 * 0.28)), 1e-4);

  // The flat 16 kHz room-1 section passes an impulse unchanged in the equaliser form only.
  const biquad_section_coeffs flat{1, 0, 0, -0.5f, 0.25f};
  const biquad_direct_coeffs flat_direct{1, 0, 0, -0.5f, 0.25f};
  Block impulse{}, out;
  impulse[0] = 1.0f;
  float ss[2] = {0, 0};
  biquad_block32(out.data(), impulse.data(), &flat, ss);
  EXPECT_EQ(out, impulse);
  biquad_direct_state ds{};
  biquad_block_32(out.data(), impulse.data(), &flat_direct, &ds);
  EXPECT_NE(out, impulse);
}

TEST(BiquadCascade, SectionsGainShiftAndInPlace) {
  const biquad_section_coeffs half{0.5f, 0, 0, 0, 0}, pass{1, 0, 0, 0, 0};
  const biquad_section_coeffs sections[] = {half, pass, half};
  // The gain 3.0 and the shift 1, a factor of 2^1, come on top of the sections: 0.5 * 1 * 0.5 * 3
  // * 2 = 1.5, so an input of 2 gives 3.
  const biquad_cascade_config config{3, sections, 3.0f, 1};
  biquad_cascade *separate = nullptr, *in_place = nullptr;
  ASSERT_EQ(output_eq_create(&separate, &config), 0);
  ASSERT_EQ(output_eq_create(&in_place, &config), 0);
  std::vector<float> in(64), out(64), buffer(64);
  for (int i = 0; i < 64; ++i) in[i] = buffer[i] = static_cast<float>(i);
  biquad_cascade_process(separate, in.data(), out.data(), 64);
  biquad_cascade_process(in_place, buffer.data(), buffer.data(), 64);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(out[i], in[i] * 0.25f * 3.0f * 2.0f);
    EXPECT_EQ(buffer[i], out[i]);
  }
  const biquad_cascade_config empty{0, sections, 3.0f, 1};
  biquad_cascade* none = nullptr;
  ASSERT_EQ(output_eq_create(&none, &empty), 0);
  biquad_cascade_process(none, buffer.data(), buffer.data(), 64);
  EXPECT_EQ(buffer, out);  // no sections: not even the gain
  output_eq_destroy(&separate);
  output_eq_destroy(&in_place);
  output_eq_destroy(&none);
  EXPECT_EQ(none, nullptr);
}

TEST(MatView, TransposeStridesAndProductOrder) {
  float a[9] = {1, 2, 0, 0, 1, 3, 4, 0, 1};
  MatView v;
  mat_view_init3(&v, a);
  int32_t sa, sb;
  mat_view_strides(&v, &sa, &sb);
  EXPECT_EQ(sa, 3);
  EXPECT_EQ(sb, 1);
  // Transposing moves no data: it swaps the two strides and returns the new state, 1 for
  // transposed and 0 after the second call.
  EXPECT_EQ(mat_view_transpose(&v), 1);
  mat_view_strides(&v, &sa, &sb);
  EXPECT_EQ(sa, 1);
  EXPECT_EQ(sb, 3);
  EXPECT_EQ(mat_view_transpose(&v), 0);
  EXPECT_EQ(v.dim_a, 3);

  // O = L x R with the arguments (O, R, L): these two do not commute.
  float l[9] = {1, 2, 0, 0, 1, 0, 0, 0, 1}, r[9] = {1, 0, 0, 3, 1, 0, 0, 0, 1}, o[9];
  MatView O, R, L;
  mat_view_init3(&O, o);
  mat_view_init3(&R, r);
  mat_view_init3(&L, l);
  mat_view_multiply(&O, &R, &L);
  // The first element tells the two orders apart: L x R gives 1 * 1 + 2 * 3 = 7, while R x L would
  // give 1.
  const float lr[9] = {7, 2, 0, 3, 1, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(o[i], lr[i]) << i;
  // A transposed left factor reads the same data the other way round.
  mat_view_transpose(&L);
  mat_view_multiply(&O, &R, &L);
  // Row 1 of the transposed L is (2, 1, 0), so its first product is 2 * 1 + 1 * 3 = 5.
  const float ltr[9] = {1, 0, 0, 5, 1, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(o[i], ltr[i]) << i;
  // The identity as left factor returns the right factor.
  float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  mat_view_init3(&L, id);
  mat_view_multiply(&O, &R, &L);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(o[i], r[i]);
}

TEST(MatView, Interleaving) {
  const float rows[] = {1, 2, 3, 4, 5, 6};
  float out[6];
  interleave3(rows, out, 2);
  // The input is three rows of two values, (1, 2), (3, 4) and (5, 6); the output takes one value
  // from each row in turn.
  const float want[] = {1, 3, 5, 2, 4, 6};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], want[i]);

  const float complex_rows[] = {1, 2, 3, -0.0f, 5, 6};  // three rows of one complex value
  float c[6] = {9, 9, 9, 9, 9, 9};
  interleave3_conj(complex_rows, c, 1);
  const float conj[] = {1, -2, 3, 0.0f, 5, -6};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c[i], conj[i]);
  // -0.0 and 0.0 compare equal, so the loop above cannot see the sign. The imaginary part must
  // really be negated, turning -0.0 into +0.0.
  EXPECT_FALSE(std::signbit(c[3]));
  interleave3_conj(complex_rows, c, 0);
  EXPECT_EQ(c[0], 1.0f);
}

}  // namespace
