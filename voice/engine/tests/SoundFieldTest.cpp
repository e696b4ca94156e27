#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "tools/voicetables/test_talker.h"
#include "voice/engine/eig3.h"
#include "voice/engine/plc.h"
#include "voice/engine/sf_kernels.h"
#include "voice/engine/tcsd.h"
#include "voice/engine/tcse.h"
#include "voice/engine/translator.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Column c of the tracker's basis, read through its accessor.
std::vector<float> Column(const eig3* e, int c) {
  const float* basis = nullptr;
  const float* eigenvalues = nullptr;
  eig3_get(e, &basis, &eigenvalues);
  return {basis[c], basis[3 + c], basis[6 + c]};
}

TEST(Eig3, StepsSortTheBasisByFallingEigenvalue) {
  eig3* e = nullptr;
  const eig3_settings settings{0};
  ASSERT_EQ(eig3_new(&e, &settings), 0);
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  eig3_step(e, identity);
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(e->basis[i], identity[i]);
  for (float v : e->eigenvalues) EXPECT_FLOAT_EQ(v, 1.0f);

  const float diagonal[9] = {1, 0, 0, 0, 3, 0, 0, 0, 2};
  eig3_reset(e);
  eig3_step(e, diagonal);
  const float* basis = nullptr;
  const float* eigenvalues = nullptr;
  eig3_get(e, &basis, &eigenvalues);
  EXPECT_EQ(basis, e->basis);
  EXPECT_FLOAT_EQ(eigenvalues[0], 3.0f);
  EXPECT_FLOAT_EQ(eigenvalues[1], 2.0f);
  EXPECT_FLOAT_EQ(eigenvalues[2], 1.0f);
  EXPECT_EQ(Column(e, 0), (std::vector<float>{0, 1, 0}));
  EXPECT_EQ(Column(e, 1), (std::vector<float>{0, 0, 1}));
  EXPECT_EQ(Column(e, 2), (std::vector<float>{1, 0, 0}));

  const float zero[9] = {};
  eig3_step(e, zero);
  for (float v : e->basis) EXPECT_EQ(v, 0.0f);

  // Rank one: column 0 is u / |u| up to its sign.
  const float u[3] = {2, -1, 2};
  float a[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a[3 * r + c] = u[r] * u[c];
  eig3_reset(e);
  eig3_step(e, a);
  const std::vector<float> v = Column(e, 0);
  const float sign = v[0] > 0 ? 1.0f : -1.0f;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i] * sign, u[i] / 3.0f, 1e-6);
  EXPECT_NEAR(e->eigenvalues[0], 9.0f, 1e-4);
  eig3_delete(&e);

  // Hermitian: A = u·uᴴ + 0.5·I with a complex u; column 0 follows u up to a phase.
  const eig3_settings complex_form{1};
  ASSERT_EQ(eig3_new(&e, &complex_form), 0);
  const std::complex<float> cu[3] = {{1, 1}, {0, -2}, {0.5f, 0}};
  float ca[18];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const std::complex<float> x = cu[r] * std::conj(cu[c]) + (r == c ? 0.5f : 0.0f);
      ca[2 * (3 * r + c)] = x.real();
      ca[2 * (3 * r + c) + 1] = x.imag();
    }
  for (int i = 0; i < 20; ++i) eig3_step(e, ca);
  const float u_norm = std::sqrt(2.0f + 4.0f + 0.25f);
  EXPECT_NEAR(e->eigenvalues[0], u_norm * u_norm + 0.5f, 1e-3);
  EXPECT_NEAR(e->eigenvalues[1], 0.5f, 1e-3);
  EXPECT_NEAR(e->eigenvalues[2], 0.5f, 1e-3);
  std::complex<float> overlap = 0;
  for (int r = 0; r < 3; ++r) overlap += std::conj(cu[r]) * std::complex<float>(e->basis[2 * 3 * r], e->basis[2 * 3 * r + 1]);
  EXPECT_NEAR(std::abs(overlap), u_norm, 1e-3);
  eig3_delete(&e);
}

TEST(SoundFieldKernels, ParametersAndBandMatrix) {
  float m[9];
  const float straight[3] = {0.0f, 1.0f, 0.3f};
  sf_matrix_from_params(m, straight);
  EXPECT_NEAR(m[0], 1.0f, 1e-7);
  EXPECT_NEAR(m[1], 0.0f, 1e-7);
  EXPECT_NEAR(m[2], 0.0f, 1e-7);
  const float aside[3] = {1.0f, 1.0f, 0.3f};
  sf_matrix_from_params(m, aside);
  EXPECT_NEAR(m[0], 0.0f, 1e-7);
  EXPECT_NEAR(m[1], std::cos(1.0f), 1e-6);
  EXPECT_NEAR(m[2], std::sin(1.0f), 1e-6);
  // Orthonormal, and p0 and p1 come back from the matrix (its rows are not the analyser's second
  // direction, so p2 does not).
  for (const auto& p : std::vector<std::vector<float>>{{0.2f, -2.5f, 0.1f}, {0.7f, 0.4f, 1.2f}, {0.5f, 3.0f, 0.7f}}) {
    sf_matrix_from_params(m, p.data());
    for (int r = 0; r < 3; ++r)
      for (int s = 0; s < 3; ++s) {
        double dot = 0;
        for (int c = 0; c < 3; ++c) dot += double(m[3 * r + c]) * m[3 * s + c];
        EXPECT_NEAR(dot, r == s ? 1.0 : 0.0, 1e-6);
      }
    float back[3];
    sf_params_from_record(back, m);
    EXPECT_NEAR(back[0], p[0], 1e-5);
    EXPECT_NEAR(back[1], p[1], 1e-5);
    // In the analyser's form all three come back.
    float record[9];
    sf_record_from_matrix(record, m);
    sf_params_from_record(back, record);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], p[i], 1e-5) << i;
  }
  // M then Mᵀ in place gives the input back; the identity copies.
  std::vector<float> x = {1, 2, 3, 4, 5, 6}, y = x;
  float* io[3] = {&y[0], &y[2], &y[4]};
  const float* in[3] = {&y[0], &y[2], &y[4]};
  sf_matrix_apply(io, m, in, 2, 1);
  EXPECT_GT(std::fabs(y[0] - x[0]), 1e-3);
  sf_matrix_apply(io, m, in, 2, 0);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], x[i], 1e-5);
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  sf_matrix_apply(io, identity, in, 2, 0);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], x[i], 1e-5);
}

// The adaptive smoothing follows the principal direction: near channel 0 (v0 = 0.9) it stays
// at 0.1, far from it (v0 = 0.1) it is 0.91; the record's row 0 is that direction.
TEST(SoundFieldKernels, AnalyserSmoothingFollowsTheDirection) {
  for (float v0 : {0.9f, 0.1f}) {
    const float rest = std::sqrt((1.0f - v0 * v0) / 2.0f);
    const float v[3] = {v0, rest, -rest};
    std::vector<float> samples[3];
    for (uint32_t c = 0; c < 3; ++c) {
      samples[c].resize(64);
      for (uint32_t k = 0; k < 64; ++k) samples[c][k] = v[c] * float(std::sin(0.4 * k + 0.1));
    }
    const float* channels[3] = {samples[0].data(), samples[1].data(), samples[2].data()};
    sf_analyser* analyser = nullptr;
    const sf_analyser_settings settings{nullptr, 0.1f, 1, 3};
    ASSERT_EQ(sf_analyser_create(&analyser, &settings), 0);
    float record[9];
    // A first step from an empty covariance settles the direction; the second shows the factor.
    sf_analyse(analyser, record, channels, 64);
    float before[6];
    for (int i = 0; i < 6; ++i) before[i] = analyser->covariance[i];
    sf_analyse(analyser, record, channels, 64);
    const float a = v0 > 0.5f ? 0.1f : 0.91f;
    double x00 = 0;
    for (uint32_t k = 0; k < 64; ++k) x00 += double(channels[0][k]) * channels[0][k];
    EXPECT_NEAR(analyser->covariance[0], (before[0] - x00) * a + x00, 1e-5 * x00) << v0;
    const float sign = record[0] > 0 ? 1.0f : -1.0f;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(sign * record[i], v[i], 1e-3) << v0 << " " << i;
    sf_analyser_delete(&analyser);
  }
  const sf_analyser_settings two{nullptr, 0.1f, 1, 2};
  size_t size = 0;
  EXPECT_EQ(sf_analyser_layout(nullptr, &size, &two), -2);
}

TEST(SoundFieldKernels, QuantisedIndices) {
  struct Case {
    float params[3];
    uint32_t indices[3];
  };
  const double step1 = 2 * kPi / 127;
  const Case cases[] = {
      {{0.0f, 0.0f, 0.0f}, {0, 63, 0}},
      {{1.0f, float(-kPi), float(kPi / 2 - 1e-4)}, {30, 0, 7}},
      {{0.5f / 30, float(-3.116860 + 0.5 * step1), float(kPi / 8)}, {1, 1, 2}},  // ties go up
      {{0.49f, float(kPi), 0.7f}, {15, 126, 3}},
  };
  for (const Case& c : cases) {
    uint32_t got[3];
    sf_quantise_params(c.params, got);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], c.indices[i]) << c.params[0] << " " << i;
  }
  const uint32_t middle[3] = {63, 63, 0};
  float p[3];
  sf_params_of_indices(middle, p);
  EXPECT_NEAR(p[1], 0.0f, 1e-7);
  EXPECT_NEAR(p[2], kPi / 32, 1e-7);
}

// Three channels of transform coefficients: a talker, a scaled copy and a mix with a second
// talker, so that the field has one strong direction.
struct Field {
  explicit Field(uint32_t frames) {
    const std::vector<float> a = voicetables::TestTalker(32000, 0.02 * frames + 0.1);
    const pspace_translator_config tc{3, 640, 640};
    pspace_translator* t = nullptr;
    pspace_translator_new(&t, &tc);
    std::vector<float> spectrum(1280);
    for (uint32_t f = 0; f < frames; ++f) {
      pspace_translator_analyse(t, a.data() + f * 640, spectrum.data());
      for (uint32_t c = 0; c < 3; ++c) channels[c].resize(channels[c].size() + 640);
      for (uint32_t k = 0; k < 640; ++k) {
        const float x = spectrum[2 * k];
        const float y = spectrum[2 * ((k * 7 + 11) % 640)];  // an unrelated second voice
        channels[0][f * 640 + k] = x;
        channels[1][f * 640 + k] = 0.6f * x + 0.1f * y;
        channels[2][f * 640 + k] = -0.4f * x + 0.3f * y;
      }
    }
    pspace_translator_free(&t);
  }
  std::vector<float> channels[3];
};

double Snr(const float* want, const float* got, uint32_t n) {
  double s = 0, e = 0;
  for (uint32_t i = 0; i < n; ++i) {
    s += double(want[i]) * want[i];
    e += double(want[i] - got[i]) * (want[i] - got[i]);
  }
  return 10 * std::log10(s / std::max(e, 1e-20));
}

// Mode 1 at 48000 bit/s with a 24000 bit/s core: the core layer decodes alone to the same
// channel 0, the extension brings channels 1-2 and the band matrix, whose transpose takes the
// band group back to the input channels.
TEST(TcsSoundField, AnalysedFieldRoundTrip) {
  const Field field(40);
  tcse* encoder = nullptr;
  const tcse_config config{32000, 1, 1, 2};
  ASSERT_EQ(tcse_new(&encoder, &config), 0);
  std::vector<uint8_t> bytes(tcse_max_bytes(48000));
  std::vector<float> out(4 * 640), core_only(640);
  double field_snr = 0, core_snr = 0;
  int frames = 0;
  for (uint32_t f = 0; f < 40; ++f) {
    const float* in[4] = {&field.channels[0][f * 640], &field.channels[1][f * 640], &field.channels[2][f * 640],
                          nullptr};
    const uint32_t bitrates[2] = {48000, 24000};
    uint32_t sizes[2] = {};
    ASSERT_EQ(tcs_encode(encoder, nullptr, in, bitrates, sizes, bytes.data()), 0) << f;
    EXPECT_LE(sizes[0], 60u);
    EXPECT_LE(sizes[0] + sizes[1], 120u);
    const tcsd_core_config full{32000, 1, 2, 2};
    float* outputs[4] = {&out[0], &out[640], &out[1280], &out[1920]};
    ASSERT_EQ(tcsd_decode_core(&full, nullptr, outputs, nullptr, sizes, bytes.data(), 1.0f), 0) << f;
    const tcsd_core_config core{32000, 1, 0, 2};
    float* alone[1] = {core_only.data()};
    const uint32_t core_sizes[2] = {sizes[0], 0};
    ASSERT_EQ(tcsd_decode_core(&core, nullptr, alone, nullptr, core_sizes, bytes.data(), 1.0f), 0) << f;
    for (uint32_t k = 0; k < 640; ++k) ASSERT_EQ(core_only[k], out[k]) << f << " " << k;
    float* group[3] = {&out[6], &out[646], &out[1286]};
    sf_matrix_apply(group, &out[1920], group, 474, 0);
    double energy = 0;
    for (uint32_t k = 0; k < 640; ++k) energy += double(in[0][k]) * in[0][k];
    if (f < 5 || energy < 1e-6 * 640) continue;  // the analyser settles; skip pauses
    double signal = 0, error = 0;
    for (uint32_t c = 0; c < 3; ++c)
      for (uint32_t k = 0; k < 640; ++k) {
        signal += double(in[c][k]) * in[c][k];
        error += double(in[c][k] - outputs[c][k]) * (in[c][k] - outputs[c][k]);
      }
    field_snr += 10 * std::log10(signal / error);
    core_snr += Snr(in[0], outputs[0], 640);
    ++frames;
  }
  // The whole field at 48000 bit/s, and its principal channel from the core alone.
  ASSERT_GT(frames, 10);
  EXPECT_GT(field_snr / frames, 12.0);
  EXPECT_GT(core_snr / frames, 15.0);
  tcse_free(&encoder);
}

TEST(TcsSoundField, ErrorsAndBudget) {
  const Field field(1);
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float* in[4] = {field.channels[0].data(), field.channels[1].data(), field.channels[2].data(), identity};
  std::vector<uint8_t> bytes(120);
  uint32_t sizes[2] = {};
  const tcse_core_config mode4{32000, 1, 4, 2};
  const uint32_t starved[2] = {1200, 1200};  // 24 bits: too few for norms of three channels
  EXPECT_EQ(tcse_encode_core(&mode4, nullptr, in, starved, sizes, bytes.data()), -5);
  const uint32_t fine[2] = {32000, 16000};
  ASSERT_EQ(tcse_encode_core(&mode4, nullptr, in, fine, sizes, bytes.data()), 0);
  EXPECT_LE(sizes[0] * 8, 320u);
  EXPECT_LE((sizes[0] + sizes[1]) * 8, 640u + 7);
  const tcse_core_config mode4_form1{32000, 1, 4, 1};
  EXPECT_EQ(tcse_encode_core(&mode4_form1, nullptr, in, fine, sizes, bytes.data()), -4);
  // Every shortened stream is refused, never read past its end.
  std::vector<float> out(4 * 640);
  float* outputs[4] = {&out[0], &out[640], &out[1280], &out[1920]};
  const tcsd_core_config full{32000, 1, 2, 2};
  const uint32_t whole = sizes[0] + sizes[1];
  for (uint32_t cut = 0; cut < whole; ++cut) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + cut);
    const uint32_t cut_sizes[2] = {std::min(cut, sizes[0]), cut > sizes[0] ? cut - sizes[0] : 0};
    EXPECT_NE(tcsd_decode_core(&full, nullptr, outputs, nullptr, cut_sizes, part.data(), 1.0f), 0) << cut;
  }
  const tcsd_core_config form1{32000, 1, 2, 1};
  EXPECT_EQ(tcsd_decode_core(&form1, nullptr, outputs, nullptr, sizes, bytes.data(), 1.0f), -8);
}

// A field concealer of kind 0 passing coefficients on (channel mode 3): a received frame comes
// out turned back by its band matrix, with that matrix as the frame's record; losses repeat
// it at 0.6 and 0.3 with the same record, then give zeros.
TEST(TcsSoundField, ConcealerTurnsBackAndRepeatsTheRecord) {
  const Field field(1);
  // Directions of a field turned away from the channel axes, so the band step matters.
  const float params[3] = {0.4f, 0.9f, 0.3f};
  float directions[9];
  sf_matrix_from_params(directions, params);
  const float* in[4] = {field.channels[0].data(), field.channels[1].data(), field.channels[2].data(), directions};
  std::vector<uint8_t> bytes(120);
  uint32_t sizes[2] = {};
  const tcse_core_config mode3{32000, 1, 3, 2};
  const uint32_t bitrates[2] = {48000, 24000};
  ASSERT_EQ(tcse_process(&mode3, nullptr, in, bitrates, sizes, bytes.data()), 0);
  // What the decoder gives, turned back by hand.
  std::vector<float> want(4 * 640);
  float* decoded[4] = {&want[0], &want[640], &want[1280], &want[1920]};
  const tcsd_core_config core{32000, 1, 3, 2};
  ASSERT_EQ(tcsd_decode_core(&core, nullptr, decoded, nullptr, sizes, bytes.data(), 1.0f), 0);
  float* group[3] = {&want[6], &want[646], &want[1286]};
  sf_matrix_apply(group, &want[1920], group, 474, 0);

  plc* concealer = nullptr;
  const plc_config pc{32000, 1, 3, 2, 0, 0};
  ASSERT_EQ(cdsp_plc_create(&concealer, &pc), 0);
  std::vector<float> out(4 * 640);
  float* outputs[4] = {&out[0], &out[640], &out[1280], &out[1920]};
  const float gains[] = {1.0f, 0.6f, 0.3f, 0.0f};
  for (int frame = 0; frame < 4; ++frame) {
    std::fill(out.begin(), out.end(), 7.0f);
    ASSERT_EQ(plc_run(concealer, nullptr, frame == 0 ? bytes.data() : nullptr, sizes, outputs, 1.0f, nullptr), 0);
    for (uint32_t k = 0; k < 3 * 640; k += 37) EXPECT_NEAR(out[k], gains[frame] * want[k], 1e-6) << frame << " " << k;
    if (frame < 3)
      for (int i = 0; i < 9; ++i) EXPECT_EQ(out[1920 + i], want[1920 + i]) << frame;
  }
  EXPECT_EQ(plc_query(concealer), 1);
  cdsp_plc_destroy(&concealer);
}

}  // namespace
