#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <future>
#include <vector>

#include "voice/engine/tests/SyntheticSignals.h"
#include "voice/engine/translator.h"
#include "voice/engine/two_pass.h"
#include "voice/engine/vsv_chain.h"

namespace {

constexpr uint32_t kRate = 32000, kN = 640;

uint32_t BitsOf(std::initializer_list<int> bits) {
  uint32_t w = 0;
  for (int b : bits) w |= 1u << b;
  return w;
}

vsv_chain_config Settings(uint32_t profile = 6, uint32_t switches = 0) {
  vsv_chain_config s{};
  s.profile = profile;
  s.flag_a = 0;
  s.flag_b = 1;
  s.capture_kind = vsv_profile_capture_kind(profile);
  s.sample_rate = kRate;
  s.block_ms = 20;
  s.switches = switches;
  s.stats_setting = 100000;
  s.diags_enable = 1;
  s.mic_gain = 1.0f;
  s.ref_gain = 1.0f;
  return s;
}

struct LogCapture {
  std::string text;
  static void Fn(int, const char* t, void* ctx) { static_cast<LogCapture*>(ctx)->text += t; }
};

class Chain {
 public:
  explicit Chain(const vsv_chain_config& s) : chain(nullptr), result(vsv_chain_alloc(&chain, &s)) {}
  ~Chain() { vsv_chain_free(&chain); }
  // One block of microphone and reference; returns the output block.
  const std::vector<float>& Run(const float* mic, const float* ref = nullptr, int hw_mute = 0, int user_mute = 0) {
    static const std::vector<float> silence(kN, 0.0f);
    const float* in[2] = {mic, ref ? ref : silence.data()};
    float* outs[5] = {out.data()};
    EXPECT_EQ(vsv_chain_process(nullptr, chain, in, outs, hw_mute, user_mute, 0.0f), 0);
    return out;
  }
  vsv_channel& ch(uint32_t c) { return chain->channels[c]; }

  vsv_chain* chain = nullptr;  // before result, which is initialised by the allocation
  int result;
  std::vector<float> out = std::vector<float>(kN);
};

float Db(double power) { return static_cast<float>(10.0 * std::log10(power + 1e-30)); }

TEST(CaptureChainProfiles, EnableWordsPerProfileAndSwitchWord) {
  struct Case {
    uint32_t profile, switches, channel, word, tuning;
  };
  const uint32_t p6_574_c0 = BitsOf({0, 2, 8, 9, 11, 12, 13, 16, 18, 19, 20, 21, 22, 23, 27, 29, 31});
  const Case cases[] = {
      {6, 574, 0, p6_574_c0, 10},
      {6, 574, 1, BitsOf({2, 8}), 10},
      {6, 0, 0, BitsOf({0, 2, 8, 12, 13, 21, 22, 27, 29, 31}), 10},
      {6, 0x210, 0, BitsOf({0, 2, 8, 9, 12, 13, 21, 22, 27, 29, 31}), 10},
      {6, 3647, 1, BitsOf({2, 8}), 10},
      {6, 0x1FBF, 0, 0xAAFFBB05u & ~0x4000u, 10},  // all but the unnamed switch
      {6, 0x1FBF, 1, 0x10C, 10},
      {1, 574, 0, p6_574_c0, 2},
      {0, 22, 0, 0xAAE5B305u & ~(0x8000u | 0x180800u | 0x800000u | 0x18u | 0x4000u | 0xC0u | 0x2000000u |
                                  0x20000u | 0x400u),
       1},
      {4, 0, 0, BitsOf({0, 2, 8, 12, 13, 21, 22, 27, 29, 31}), 8},
      {5, 94, 0, 0xAAEDFB05u & ~(0x8000u | 0x800000u | 0x18u | 0xC0u | 0x2000000u | 0x20000u | 0x400u), 9},
      {5, 94, 1, 0x104, 0},
      {2, 3262, 2, 0xEADF2B95u & ~(0x8000u | 0x4000u | 0xC0u | 0x400u), 4},
      {3, 0x1FBF, 0, 0xAAFFBF62u & ~0x4000u, 6},
      {3, 0, 9, 0x044F3905u & ~(0x8000u | 0x10000u | 0x40000u | 0x180800u | 0x200u | 0x800000u | 0x4000u |
                                0x20000u | 0x400u),
       5},
      {2, 0, 5, 0xCu & ~0x18u, 0},
  };
  for (const Case& c : cases) {
    uint32_t word = 0xDEAD, tuning = 0xBEEF;
    vsv_module_enable_word(c.profile, c.switches, c.channel, &word, &tuning);
    EXPECT_EQ(word, c.word) << "profile " << c.profile << " switches " << c.switches << " channel " << c.channel;
    EXPECT_EQ(tuning, c.tuning) << "profile " << c.profile << " channel " << c.channel;
  }
  uint32_t word = 1, tuning = 77;
  vsv_module_enable_word(6, 574, 10, &word, &tuning);
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(tuning, 77u);
  EXPECT_EQ(vsv_profile_capture_kind(6), 1u);
  EXPECT_EQ(vsv_profile_capture_kind(0), 3u);
  EXPECT_EQ(vsv_profile_capture_kind(7), 4u);
}

TEST(CaptureChainProfiles, VariantsByTuning) {
  // Profile 6 (tuning 10) and profile 1 (tuning 2) differ only in the echo suppressor's variant.
  EXPECT_EQ(vsv_variant(kVarAes, 10), 5u);
  EXPECT_EQ(vsv_variant(kVarAes, 2), 0u);
  EXPECT_EQ(vsv_variant(kVarAgcDrc, 5), 7u);
  EXPECT_EQ(vsv_variant(kVarNe, 0), 5u);
  EXPECT_EQ(vsv_variant(kVarMl, 11), 4u);
  for (uint32_t t = 0; t <= 11; ++t) EXPECT_EQ(vsv_variant(kVarAgcDrc, t), vsv_agc_variant_for_tuning(t)) << t;
}

TEST(CaptureChainCreate, Checks) {
  struct Case {
    const char* what;
    vsv_chain_config s;
    int result;
  };
  std::vector<Case> cases;
  auto with = [](auto edit) {
    vsv_chain_config s = Settings();
    edit(s);
    return s;
  };
  cases.push_back({"capture kind 4", with([](auto& s) { s.capture_kind = 4; }), -7});
  cases.push_back({"profile 7", with([](auto& s) { s.profile = 7; }), -6});
  cases.push_back({"satellite_a with profile 6", with([](auto& s) { s.satellite_a = 1; }), -7});
  cases.push_back({"satellite_b with profile 6", with([](auto& s) { s.satellite_b = 1; }), -7});
  cases.push_back({"satellite_b with profile 5", with([](auto& s) {
                     s.profile = 5;
                     s.capture_kind = 3;
                     s.satellite_b = 1;
                   }),
                   0});
  cases.push_back({"44100 Hz", with([](auto& s) { s.sample_rate = 44100; }), -3});
  cases.push_back({"16 kHz, 20 ms", with([](auto& s) { s.sample_rate = 16000; }), 0});
  // The rate row exists, but no band layout for 10 ms blocks: the layout's -2 becomes -7.
  cases.push_back({"32 kHz, 10 ms", with([](auto& s) { s.block_ms = 10; }), -7});
  // A module create's -2 (no band layout row for capture kind 0) is reported as -7.
  cases.push_back({"band layout refuses", with([](auto& s) { s.capture_kind = 0; }), -7});
  cases.push_back({"switches 0x210", with([](auto& s) { s.switches = 0x210; }), 0});
  cases.push_back({"default switches", with([](auto& s) { s.switches = 574; }), 0});
  cases.push_back({"AEC: channel 1's floor tracker", with([](auto& s) { s.switches = 0x80; }), 0});
  // The delay estimator runs only at 8000 and 16000 Hz.
  cases.push_back({"profile 5 estimator at 32 kHz", with([](auto& s) {
                     s = Settings(5, 0x40);
                   }),
                   -7});
  cases.push_back({"profile 5 estimator at 16 kHz", with([](auto& s) {
                     s = Settings(5, 0x40);
                     s.sample_rate = 16000;
                   }),
                   0});
  cases.push_back({"data-log ring without frames", with([](auto& s) { s.log_enable = 1; }), -8});
  for (const Case& c : cases) {
    size_t size = 123;
    EXPECT_EQ(vsv_chain_create(nullptr, &size, &c.s), c.result) << c.what;
    if (c.result != 0) {
      EXPECT_EQ(size, 0u) << c.what;
    }
    Chain chain(c.s);
    EXPECT_EQ(chain.result, c.result) << c.what;
  }
}

// The array profiles at 16000 Hz with every lane switch: a plane wave on three cardioid capsules
// (at 60, -60 and 180 degrees) with a satellite, references silent. Outputs 1-3 only with flag_a.
TEST(CaptureChainArray, ProfilesTwoAndThreeCreateRunAndLocateTheTalker) {
  constexpr uint32_t N = 320;
  for (uint32_t profile : {2u, 3u})
    for (uint32_t flag_a : {0u, 1u}) {
      vsv_chain_config s = Settings(profile, 0x1FBF);
      s.sample_rate = 16000;
      s.flag_a = flag_a;
      vsv_chain* chain = nullptr;
      ASSERT_EQ(vsv_chain_alloc(&chain, &s), 0) << profile;
      ASSERT_NE(chain->channels[2].aec, nullptr);
      ASSERT_NE(chain->channels[0].sa, nullptr);
      ASSERT_NE(chain->channels[0].smm, nullptr);
      const uint32_t mask = chain->profile->w[kPwInputMask];
      const int inputs = std::popcount(mask);
      std::vector<std::vector<float>> in(inputs, std::vector<float>(N, 0.0f));
      std::vector<std::vector<float>> out(5, std::vector<float>(N, 7.0f));
      signals::Lcg rng(profile);
      const float talker = 60.0f * static_cast<float>(signals::kPi) / 180;
      const float capsule[3] = {static_cast<float>(signals::kPi) / 3, -static_cast<float>(signals::kPi) / 3,
                                static_cast<float>(signals::kPi)};
      for (int blk = 0; blk < 50; ++blk) {
        int next = 0;
        std::vector<float> source(N);
        for (float& v : source) v = static_cast<float>(3000 * rng.Uniform());
        for (uint32_t c = 0; c < chain->highest_channel + 1; ++c) {
          if (!(mask & (1u << c))) continue;
          std::vector<float>& x = in[next++];
          for (uint32_t i = 0; i < N; ++i) {
            if (c >= 2 && c <= 4)
              x[i] = 0.5f * (1 + std::cos(talker - capsule[c - 2])) * source[i] + static_cast<float>(10 * rng.Uniform());
            else if (c == 8)
              x[i] = 0.3f * source[i];
            else
              x[i] = static_cast<float>(rng.Uniform());
          }
        }
        std::vector<const float*> ins;
        for (auto& x : in) ins.push_back(x.data());
        float* outs[5];
        for (int k = 0; k < 5; ++k) outs[k] = out[k].data();
        ASSERT_EQ(vsv_chain_process(nullptr, chain, ins.data(), outs, 0, 0, 0.0f), 0);
      }
      for (int k = 1; k <= 3; ++k) {
        const bool written = std::any_of(out[k].begin(), out[k].end(), [](float v) { return v != 7.0f; });
        EXPECT_EQ(written, flag_a != 0) << "profile " << profile << " output " << k;
      }
      // Output 0 comes from the first channel, the satellites' mix (noise here, so gated).
      EXPECT_TRUE(std::none_of(out[0].begin(), out[0].end(), [](float v) { return v == 7.0f; })) << profile;
      EXPECT_NEAR(vsv_inst_angle(chain) * 180 / signals::kPi, 60.0, 5.0) << profile;
      vsv_chain_free(&chain);
    }
}

// The array chain at 16000 Hz (with `flag_a`) on blocks of its eight inputs: capsules (channels
// 2-4), the three loudspeaker references (5-7) and the satellites (8, 9). Returns output
// `output`, one block late.
std::vector<float> RunArray(uint32_t profile, uint32_t switches, const std::vector<std::vector<float>>& in,
                            uint32_t output, vsv_chain** keep = nullptr) {
  constexpr uint32_t N = 320;
  vsv_chain_config s = Settings(profile, switches);
  s.sample_rate = 16000;
  s.flag_a = 1;
  vsv_chain* chain = nullptr;
  EXPECT_EQ(vsv_chain_alloc(&chain, &s), 0);
  if (!chain) return {};
  EXPECT_EQ(chain->profile->w[kPwInputMask], 0x3FCu);
  const size_t blocks = in[0].size() / N;
  std::vector<float> out0(blocks * N);
  std::vector<std::vector<float>> out(5, std::vector<float>(N));
  for (size_t b = 0; b < blocks; ++b) {
    const float* ins[8];
    for (int c = 0; c < 8; ++c) ins[c] = in[c].data() + b * N;
    float* outs[5];
    for (int k = 0; k < 5; ++k) outs[k] = out[k].data();
    EXPECT_EQ(vsv_chain_process(nullptr, chain, ins, outs, 0, 0, 0.0f), 0);
    std::copy(out[output].begin(), out[output].end(), out0.begin() + static_cast<std::ptrdiff_t>(b * N));
  }
  if (keep)
    *keep = chain;
  else
    vsv_chain_free(&chain);
  return out0;
}

// The eight inputs of the array chain for a source at `angle` on cardioid capsules at 60, -60
// and 180 degrees (the geometry the capsules' mix assumes): each capsule adds its own uniform
// noise of peak `noise`, the references and satellites carry a third of that noise alone.
std::vector<std::vector<float>> ArrayNearEnd(const std::vector<float>& source, double angle, float noise,
                                             uint32_t seed) {
  signals::Lcg rng(seed);
  const double capsule[3] = {signals::kPi / 3, -signals::kPi / 3, signals::kPi};
  std::vector<std::vector<float>> in(8, std::vector<float>(source.size()));
  for (int c = 0; c < 8; ++c) {
    const float g = c < 3 ? static_cast<float>(0.5 * (1 + std::cos(angle - capsule[c]))) : 0.0f;
    const double peak = c < 3 ? noise : noise / 3;
    for (size_t i = 0; i < source.size(); ++i) in[c][i] = g * source[i] + static_cast<float>(peak * rng.Uniform());
  }
  return in;
}

// The test talker through profiles 2 and 3: as the far end on three loudspeakers its echo in the
// capsules is cancelled (outputs 0 and 2 beside the same chain without the canceller), and as the
// near end on the first capsule's axis it reaches output 0 at its level and is located.
// The array talker's level (-26 dBFS, full scale 1.0) and the peak of the capsules' uniform
// noise (65 dB below the talker).
constexpr float kTalkerRms = 0.05f, kNoise = kTalkerRms / 1000;

TEST(CaptureChainArray, TalkersEchoIsCancelledAndTheTalkerIsLocated) {
  constexpr uint32_t N = 320, kRate16 = 16000;
  constexpr size_t kBlocks = 200;  // 4 s
  const size_t len = kBlocks * N;
  const std::vector<float> talker = signals::RadiatedTalker(kRate16, 4.0 + 3.0);
  double power = 0;
  for (float v : talker) power += double{v} * v;
  const float scale = static_cast<float>(kTalkerRms / std::sqrt(power / talker.size()));
  signals::Lcg rng(5);
  auto noise = [&](float level) {
    std::vector<float> x(len);
    for (float& v : x) v = static_cast<float>(level * rng.Uniform());
    return x;
  };

  // Far end: loudspeaker l plays the talker from second l; capsule c hears each loudspeaker
  // through a direct tap and a weaker, later, inverted one.
  std::vector<std::vector<float>> far(8);
  for (int l = 0; l < 3; ++l) {
    far[3 + l].resize(len);
    for (size_t i = 0; i < len; ++i) far[3 + l][i] = scale * talker[i + l * kRate16];
  }
  const float gain[3][3] = {{0.5f, 0.3f, 0.2f}, {0.3f, 0.5f, 0.25f}, {0.2f, 0.25f, 0.5f}};
  const int delay[3][3] = {{12, 30, 45}, {28, 10, 37}, {44, 35, 14}};
  for (int c = 0; c < 3; ++c) {
    far[c] = noise(kNoise);
    for (int l = 0; l < 3; ++l)
      for (size_t i = 80; i < len; ++i) {
        const int d = delay[c][l];
        far[c][i] += gain[c][l] * (far[3 + l][i - d] - 0.4f * far[3 + l][i - d - 23]);
      }
  }
  far[6] = noise(kNoise / 3), far[7] = noise(kNoise / 3);

  // Near end: the talker at 60 degrees.
  std::vector<float> source(len);
  for (size_t i = 0; i < len; ++i) source[i] = scale * talker[i];
  const std::vector<std::vector<float>> near = ArrayNearEnd(source, signals::kPi / 3, kNoise, 5);

  for (uint32_t profile : {2u, 3u}) {
    auto tail_power = [&](const std::vector<float>& y) {
      double p = 0;
      for (size_t i = len / 2; i < len; ++i) p += double{y[i]} * y[i];
      return p;
    };
    // The default switches without the stages that act on the level (suppressor, gain control,
    // compressor), with and without the canceller.
    const uint32_t base = 0x1FBF & ~(kSwAes | kSwAgc | kSwDrc);
    for (uint32_t output : {0u, 2u}) {
      const double with = tail_power(RunArray(profile, base, far, output));
      const double without = tail_power(RunArray(profile, base & ~kSwAec, far, output));
      const double erle = 10 * std::log10(without / with);
      std::printf("profile %u: the far-end talker's echo on output %u %.1f dB lower with the canceller (last 2 s)\n",
                  profile, output, erle);
      EXPECT_GT(erle, 6.0) << profile << " output " << output;
    }

    vsv_chain* chain = nullptr;
    const std::vector<float> out0 = RunArray(profile, 0x1FBF, near, 0, &chain);
    ASSERT_NE(chain, nullptr);
    // Output 0 (channel 0, the capsules' mix) carries the talker at the on-axis capsule's level,
    // one block late.
    double in_e = 0, out_e = 0;
    for (size_t b = kBlocks / 2; b + 1 < kBlocks; ++b)
      for (uint32_t i = 0; i < N; ++i)
        in_e += double{source[b * N + i]} * source[b * N + i], out_e += double{out0[(b + 1) * N + i]} * out0[(b + 1) * N + i];
    std::printf("profile %u: the near-end talker on output 0 at %.1f dB of its level (last 2 s)\n", profile,
                Db(out_e / in_e));
    EXPECT_NEAR(Db(out_e / in_e), 0.0, 3.0) << profile;
    const double angle = vsv_inst_angle(chain) * 180 / signals::kPi;
    std::printf("profile %u: the near-end talker located at %.1f degrees (at 60)\n", profile, angle);
    EXPECT_NEAR(angle, 60.0, 5.0) << profile;
    vsv_chain_free(&chain);
  }
}

// The nuisance gate of channel 0 opens for a talker near the array at any level up to full
// scale, so output 0 carries it near the on-axis capsule's level and at the same level whatever
// the talker's, and it stays closed on diffuse pink noise as loud as the talker. The default
// switches without the stages that change a loud talker's level (gain control, compressor, echo
// suppressor, REG, NSN). Output 0 reads 3.1 dB under the capsule with every switch off, at every
// level; NS, DEQ and RS take 0.8 dB more.
TEST(CaptureChainArray, GateOpensForATalkerAtAnyLevelAndClosesOnNoise) {
  constexpr uint32_t N = 320, kRate16 = 16000;
  const uint32_t switches = 0x1FBF & ~(kSwAgc | kSwDrc | kSwAes | kSwReg | kSwNsn);
  std::vector<float> talker(2 * kRate16, 0.0f);
  const std::vector<float> speech = signals::RadiatedTalker(kRate16, 5.0);
  talker.insert(talker.end(), speech.begin(), speech.end());
  const size_t blocks = talker.size() / N;
  std::vector<double> power(blocks, 0.0);
  for (size_t b = 0; b < blocks; ++b)
    for (uint32_t i = 0; i < N; ++i) power[b] += double{talker[b * N + i]} * talker[b * N + i];
  const double peak = *std::max_element(power.begin(), power.end());
  double voiced_energy = 0, voiced_samples = 0;
  for (double p : power)
    if (p > peak / 30) voiced_energy += p, voiced_samples += N;
  for (uint32_t profile : {2u, 3u}) {
    std::vector<float> at_level;
    for (float level : {-50.0f, -26.0f, -6.0f}) {
      const double scale = std::pow(10.0, level / 20.0) / std::sqrt(voiced_energy / voiced_samples);
      std::vector<float> source(talker.size());
      for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<float>(scale * talker[i]);
      const std::vector<float> out0 =
          RunArray(profile, switches, ArrayNearEnd(source, signals::kPi / 3, kNoise * std::pow(10.0f, (level + 26.0f) / 20.0f), 3), 0);
      // Voiced blocks from the third second of talk on, against the output one block later.
      double in_e = 0, out_e = 0;
      for (size_t b = 4 * kRate16 / N; b + 1 < blocks; ++b) {
        if (power[b] <= peak / 30) continue;
        for (uint32_t i = 0; i < N; ++i)
          in_e += double{source[b * N + i]} * source[b * N + i], out_e += double{out0[(b + 1) * N + i]} * out0[(b + 1) * N + i];
      }
      std::printf("profile %u, talker at %.0f dBFS: output 0 at %.1f dB of the talker's voiced level\n", profile, level,
                  Db(out_e / in_e));
      EXPECT_NEAR(Db(out_e / in_e), 0.0, 5.0) << profile << " at " << level << " dBFS";
      at_level.push_back(Db(out_e / in_e));
    }
    const auto [low, high] = std::minmax_element(at_level.begin(), at_level.end());
    EXPECT_LT(*high - *low, 1.0f) << profile;

    // Independent pink noise at -26 dBFS on each capsule.
    std::vector<std::vector<float>> noise(8);
    for (int c = 0; c < 8; ++c)
      noise[c] = c < 3 ? signals::Pink(kRate16, 6.0, kTalkerRms, 11 + c) : signals::White(kRate16, 6.0, kNoise, 20 + c);
    vsv_chain* chain = nullptr;
    const std::vector<float> out0 = RunArray(profile, switches, noise, 0, &chain);
    ASSERT_NE(chain, nullptr);
    double in_e = 0, out_e = 0;
    for (size_t i = 2 * kRate16; i < out0.size(); ++i)
      in_e += double{noise[0][i]} * noise[0][i], out_e += double{out0[i]} * out0[i];
    std::printf("profile %u, pink noise at -26 dBFS: output 0 at %.1f dB of a capsule's level (last 4 s; -300 is silence)\n",
                profile, Db(out_e / in_e));
    EXPECT_LT(Db(out_e / in_e), -30.0) << profile;
    EXPECT_LT(chain->channels[0].nu->gain, 0.01f) << profile;
    vsv_chain_free(&chain);
  }
}

// Profile 5's delay estimator finds a reference that reaches the microphone three blocks late,
// and keeps its reference history while the hardware mute holds.
TEST(CaptureChainEcho, DelayEstimatorFindsTheBulkDelay) {
  vsv_chain_config s = Settings(5, 0x40);
  s.sample_rate = 16000;
  Chain c(s);
  ASSERT_EQ(c.result, 0);
  ASSERT_NE(c.ch(0).ede, nullptr);
  constexpr uint32_t N = 320;
  constexpr int kDelay = 3;
  signals::Lcg rng(9);
  std::vector<std::vector<float>> refs;
  for (int blk = 0; blk < 300; ++blk) {
    std::vector<float> ref(kN);
    for (uint32_t i = 0; i < N; ++i) ref[i] = static_cast<float>(3000 * rng.Uniform());
    refs.push_back(ref);
    std::vector<float> mic(kN);
    for (uint32_t i = 0; i < N; ++i)
      mic[i] = static_cast<float>(10 * rng.Uniform()) + (blk >= kDelay ? 0.5f * refs[blk - kDelay][i] : 0.0f);
    c.Run(mic.data(), ref.data(), blk >= 100 && blk < 110);
  }
  EXPECT_EQ(c.chain->bulk_delay, kDelay);
  EXPECT_GT(c.chain->echo_loss, 0.0f);
}

TEST(CaptureChainCreate, HeaderAndChannelRecords) {
  // BAL is not honoured by profile 6: the effective switches drop it, the arrays are still made.
  Chain c(Settings(6, 0x310));
  ASSERT_EQ(c.result, 0);
  vsv_chain* ch = c.chain;
  EXPECT_EQ(ch->effective_switches, 0x210u);
  EXPECT_EQ(ch->highest_channel, 1u);
  EXPECT_EQ(ch->block_samples, kN);
  EXPECT_EQ(ch->bands, 56u);
  EXPECT_FLOAT_EQ(ch->ser, 40.0f);
  EXPECT_NE(ch->bal[0], nullptr);
  EXPECT_EQ(c.ch(0).enable, BitsOf({0, 2, 8, 9, 12, 13, 21, 22, 27, 29, 31}));
  EXPECT_EQ(c.ch(1).enable, BitsOf({2, 8}));
  EXPECT_FLOAT_EQ(c.ch(1).level, 1e-10f);
  EXPECT_FLOAT_EQ(c.ch(0).band_power[55], 1e-10f);
  EXPECT_NE(c.ch(0).agc, nullptr);
  EXPECT_NE(c.ch(0).asa, nullptr);
  EXPECT_EQ(c.ch(1).agc, nullptr);
  EXPECT_NE(c.ch(1).translator, nullptr);
  // Capture kind 1 with a transform-domain output: no second translator.
  EXPECT_EQ(c.ch(0).translator_second, nullptr);
  EXPECT_FLOAT_EQ(ch->matrix[1][1], 1.0f);
  EXPECT_FLOAT_EQ(ch->matrix[0][1], 0.0f);
}

TEST(CaptureChainCreate, ChainLaidOutInTheQueriedSizeRunsAsAnAllocatedOne) {
  const vsv_chain_config s = Settings(6, 0x210);
  size_t size = 0;
  ASSERT_EQ(vsv_chain_create(nullptr, &size, &s), 0);
  // Exactly `size` bytes, so that any write past the laid-out end is caught.
  void* memory = std::aligned_alloc(8, size);
  ASSERT_NE(memory, nullptr);
  size_t again = 0;
  ASSERT_EQ(vsv_chain_create(memory, &again, &s), 0);
  EXPECT_EQ(again, size);
  auto* own = static_cast<vsv_chain*>(memory);
  Chain ref(s);
  const std::vector<float> x = signals::Mix(signals::TalkerBursts(kRate, 3.0, 1.0, 0.5, 0.05, 0.5).signal,
                                            signals::Pink(kRate, 3.0, 0.003));
  std::vector<float> out(kN);
  for (size_t at = 0; at + kN <= x.size(); at += kN) {
    const float* in[2] = {x.data() + at, x.data() + at};
    float* outs[1] = {out.data()};
    ASSERT_EQ(vsv_chain_process(nullptr, own, in, outs, 0, 0, 0.0f), 0);
    const std::vector<float>& expected = ref.Run(x.data() + at, x.data() + at);
    ASSERT_EQ(out, expected) << "block " << at / kN;
  }
  vsv_chain_release(own);
  std::free(memory);
}

TEST(CaptureChainProcess, NullArgumentsRunNothing) {
  Chain c(Settings());
  ASSERT_EQ(c.result, 0);
  const float* in[2] = {c.out.data(), c.out.data()};
  float* outs[1] = {c.out.data()};
  EXPECT_EQ(vsv_chain_process(nullptr, nullptr, in, outs, 0, 0, 0.0f), -3);
  EXPECT_EQ(vsv_chain_process(nullptr, c.chain, nullptr, outs, 0, 0, 0.0f), -3);
  EXPECT_EQ(vsv_chain_process(nullptr, c.chain, in, nullptr, 0, 0, 0.0f), -3);
}

// The output is the real part of the processed spectrum times sqrt(2): the microphone's
// transform, scaled by the automatic gain of the block before and the nuisance gain; the level
// word is its sum of squares.
TEST(CaptureChainProcess, OutputIsTheScaledRealPartOfTheGatedSpectrum) {
  struct Case {
    uint32_t profile, switches, kind;
    double scale;
  };
  // Profile 5 analyses with the real transform and hands its coefficients on unscaled.
  for (const Case& k : {Case{6, 0, 1, 1.4142135}, Case{6, 0x210, 1, 1.4142135}, Case{5, 0x10, 3, 1.0}}) {
    Chain c(Settings(k.profile, k.switches));
    ASSERT_EQ(c.result, 0);
    pspace_translator* reference = nullptr;
    const pspace_translator_config analysis{k.kind, kN, kN};
    ASSERT_EQ(pspace_translator_new(&reference, &analysis), 0);
    const std::vector<float> x = signals::Mix(signals::TalkerBursts(kRate, 4.0, 1.0, 1.0, 0.05, 0.5).signal,
                                              signals::Pink(kRate, 4.0, 0.003));
    std::vector<float> spectrum(2 * kN);
    for (size_t at = 0; at + kN <= x.size(); at += kN) {
      const float agc = c.ch(0).agc ? c.ch(0).agc->gain : 1.0f;
      const std::vector<float>& out = c.Run(x.data() + at);
      pspace_translator_analyse(reference, x.data() + at, spectrum.data());
      const double g = double{c.ch(0).nu->gain} * agc;
      double sum = 0, err = 0, ref_energy = 0;
      for (uint32_t i = 0; i < kN; ++i) {
        const double want = k.scale * spectrum[2 * i] * g;
        err += (out[i] - want) * (out[i] - want);
        ref_energy += want * want;
        sum += double{out[i]} * out[i];
      }
      ASSERT_LE(err, 1e-10 * ref_energy + 1e-20) << "profile " << k.profile << " switches " << k.switches
                                                  << " block " << at / kN;
      ASSERT_NEAR(c.ch(0).level, sum, 1e-4 * sum + 1e-12);
    }
    pspace_translator_free(&reference);
  }
}

// Through the inverse real transform the talker's bursts come back one block late while the
// nuisance gate is open, and the noise between them is gated.
TEST(CaptureChainProcess, TalkerComesBackOneBlockLateAndNoiseIsGated) {
  Chain c(Settings());
  ASSERT_EQ(c.result, 0);
  pspace_translator* synth = nullptr;
  const pspace_translator_config kind3{3, kN, kN};
  ASSERT_EQ(pspace_translator_new(&synth, &kind3), 0);
  const double seconds = 12.0;
  const signals::Bursts talk = signals::TalkerBursts(kRate, seconds, 1.5, 1.5, 0.05, 1.0);
  const std::vector<float> x = signals::Mix(talk.signal, signals::Pink(kRate, seconds, 0.001));
  const size_t blocks = x.size() / kN;
  std::vector<float> y(x.size()), gains(blocks), pairs(2 * kN, 0.0f);
  for (size_t b = 0; b < blocks; ++b) {
    const std::vector<float>& out = c.Run(x.data() + b * kN);
    gains[b] = c.ch(0).nu->gain;
    for (uint32_t i = 0; i < kN; ++i) pairs[2 * i] = out[i];
    pspace_translator_process(synth, pairs.data(), y.data() + b * kN);
  }
  pspace_translator_free(&synth);
  double voiced_err = 0, voiced_energy = 0, noise_in = 0, noise_out = 0;
  size_t voiced_blocks = 0, noise_blocks = 0;
  for (size_t b = 3; b + 1 < blocks; ++b) {
    // Output block b + 1 carries input block b; its gain is that of input blocks b and b + 1.
    bool open = true, all_voice = true, no_voice = true;
    for (size_t k = b - 2; k <= b + 1; ++k) open = open && gains[k] == 1.0f;
    for (size_t i = b * kN; i < (b + 1) * kN; ++i) all_voice = all_voice && talk.in_burst[i], no_voice = no_voice && !talk.in_burst[i];
    for (size_t i = 0; i < kN; ++i) {
      const double in = x[b * kN + i], out = y[(b + 1) * kN + i];
      if (open && all_voice) voiced_err += (out - in) * (out - in), voiced_energy += in * in;
      if (no_voice && gains[b] < 0.01f && gains[b + 1] < 0.01f) noise_in += in * in, noise_out += out * out;
    }
    voiced_blocks += open && all_voice;
    noise_blocks += no_voice && gains[b] < 0.01f && gains[b + 1] < 0.01f;
  }
  ASSERT_GT(voiced_blocks, 50u);
  EXPECT_LT(Db(voiced_err / voiced_energy), -50.0f);
  ASSERT_GT(noise_blocks, 50u);
  EXPECT_LT(Db(noise_out / noise_in), -40.0f);
}

TEST(CaptureChainProcess, HardwareMuteOutputsTheUnprocessedSpectrumAndReleasesTheDetectors) {
  Chain c(Settings(6, 0x210));
  ASSERT_EQ(c.result, 0);
  const std::vector<float> x = signals::Pink(kRate, 1.0, 0.05);
  pspace_translator* reference = nullptr;
  const pspace_translator_config kind1{1, kN, kN};
  ASSERT_EQ(pspace_translator_new(&reference, &kind1), 0);
  std::vector<float> spectrum(2 * kN);
  const int release = c.ch(0).nu->row->release_count;
  for (int b = 0; b * kN + kN <= x.size(); ++b) {
    const float agc_gain = c.ch(0).agc->gain;
    const std::vector<float>& out = c.Run(x.data() + b * kN, nullptr, 1, 0);
    pspace_translator_analyse(reference, x.data() + b * kN, spectrum.data());
    for (uint32_t i = 0; i < kN; ++i) ASSERT_NEAR(out[i], 1.4142135f * spectrum[2 * i], 1e-6f) << b;
    EXPECT_EQ(c.ch(0).agc->gain, agc_gain);  // nothing but the detectors runs
    EXPECT_EQ(vsv_muted(c.chain), b + 1 >= release ? 1 : 0) << "block " << b;
  }
  pspace_translator_free(&reference);
}

// A non-finite device sample enters the chain as 0 and is counted; the chain then goes on
// exactly as after a silent sample.
TEST(CaptureChainProcess, NonFiniteInputIsTakenAsZero) {
  Chain a(Settings(6, 0x210)), b(Settings(6, 0x210));
  ASSERT_EQ(a.result, 0);
  const std::vector<float> x = signals::Mix(signals::TalkerBursts(kRate, 3.0, 1.0, 0.5, 0.05, 0.2).signal,
                                            signals::Pink(kRate, 3.0, 0.003));
  std::vector<float> poisoned(x), clean(x);
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (int k = 0; k < 3; ++k) poisoned[20 * kN + 7 + 100 * k] = bad[k], clean[20 * kN + 7 + 100 * k] = 0.0f;
  // An absurd finite magnitude would overflow the band powers: it is held to the bound.
  poisoned[30 * kN + 3] = -1e30f, clean[30 * kN + 3] = -65536.0f;
  for (size_t at = 0; at + kN <= x.size(); at += kN) {
    const std::vector<float> out_a = a.Run(poisoned.data() + at);
    const std::vector<float>& out_b = b.Run(clean.data() + at);
    ASSERT_EQ(out_a, out_b) << "block " << at / kN;
  }
  EXPECT_EQ(a.chain->corrupt_samples, 4u);
  EXPECT_EQ(b.chain->corrupt_samples, 0u);
  EXPECT_TRUE(std::isfinite(vsv_raw_level(a.chain)));
}

// The satellite timer of profile 5 follows the reference level against -40 dB: up to 700 ms
// worth of blocks while it is above, down while it is not; the block count runs while the
// activity count is nonzero and stops at its limit.
TEST(CaptureChainProcess, SatelliteTimerFollowsTheReference) {
  vsv_chain_config s = Settings(5, 0);
  s.satellite_b = 1;
  Chain c(s);
  ASSERT_EQ(c.result, 0);
  EXPECT_EQ(c.chain->bulk_delay, -1);
  EXPECT_EQ(c.chain->satellite_activity_limit, 35);
  EXPECT_EQ(c.chain->satellite_block_limit, 100);
  const std::vector<float> loud = signals::Pink(kRate, 1.2, 0.1), quiet(kN, 0.0f);
  // The reference level is read before this block's analysis: the first loud block counts from
  // the second on.
  for (int b = 0; b < 50; ++b) c.Run(quiet.data(), loud.data() + b * kN);
  EXPECT_EQ(c.chain->satellite_activity, 35);
  EXPECT_EQ(c.chain->satellite_blocks, 49);
  for (int b = 0; b < 10; ++b) c.Run(quiet.data(), quiet.data());
  EXPECT_EQ(c.chain->satellite_activity, 35 - 9 + 1);
  EXPECT_EQ(c.chain->satellite_blocks, 49 + 10);
  for (int b = 0; b < 50; ++b) c.Run(quiet.data(), loud.data() + b * kN);
  EXPECT_EQ(c.chain->satellite_blocks, 100);
  EXPECT_EQ(c.chain->satellite_activity, 35);
}

TEST(CaptureChainProcess, DataLogRingsHoldTheInputsAndOutputs) {
  vsv_chain_config s = Settings(6, 0);
  s.log_enable = 1;
  s.log_frames = 2 * kN;
  Chain c(s);
  ASSERT_EQ(c.result, 0);
  ASSERT_NE(c.chain->log_in, nullptr);
  std::vector<float> mic(kN), ref(kN);
  for (int b = 0; b < 3; ++b) {
    for (uint32_t i = 0; i < kN; ++i) mic[i] = 0.001f * (b * kN + i), ref[i] = -mic[i];
    c.Run(mic.data(), ref.data());
  }
  ASSERT_EQ(datalog_held(c.chain->log_in), 2 * kN);
  // The oldest held frame is the first of block 1.
  EXPECT_EQ(*static_cast<const float*>(datalog_sample(c.chain->log_in, 0, 0)), 0.001f * kN);
  EXPECT_EQ(*static_cast<const float*>(datalog_sample(c.chain->log_in, 1, 0)), -0.001f * kN);
  EXPECT_EQ(*static_cast<const float*>(datalog_sample(c.chain->log_out, 0, 2 * kN - 1)), c.out[kN - 1]);
  // While the log lock is held elsewhere the block is not logged.
  std::promise<void> held, release;
  std::thread holder([&] {
    std::lock_guard<cdsp::CriticalSection> hold(*c.chain->log_lock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  mic.assign(kN, 0.5f);
  c.Run(mic.data(), ref.data());
  release.set_value();
  holder.join();
  EXPECT_EQ(*static_cast<const float*>(datalog_sample(c.chain->log_in, 0, 2 * kN - 1)), 0.001f * (3 * kN - 1));
}

TEST(CaptureChainProcess, ProfileChangeBetweenOneAndSix) {
  Chain c(Settings(6, 0x210));
  ASSERT_EQ(c.result, 0);
  const uint32_t enable = c.ch(0).enable;
  vsv_chain_set_profile(c.chain, 6);
  EXPECT_EQ(c.chain->profile, vsv_profile_row(6));
  vsv_chain_set_profile(c.chain, 2);
  EXPECT_EQ(c.chain->profile, vsv_profile_row(6));
  vsv_chain_set_profile(c.chain, 1);
  EXPECT_EQ(c.chain->profile, vsv_profile_row(1));
  EXPECT_EQ(c.ch(0).enable, enable);
  vsv_chain_set_profile(c.chain, 6);
  EXPECT_EQ(c.chain->profile, vsv_profile_row(6));
}

TEST(CaptureChainReaders, FallbacksAndSources) {
  Chain c(Settings(6, 0));
  ASSERT_EQ(c.result, 0);
  const std::vector<float> x = signals::Pink(kRate, 0.5, 0.05);
  for (size_t at = 0; at + kN <= x.size(); at += kN) c.Run(x.data() + at, x.data() + at);
  // Without AGC: -100 and the raw level without compensation.
  EXPECT_FLOAT_EQ(vsv_agc_gain(c.chain), -100.0f);
  double sum = 1e-10;
  for (uint32_t i = 0; i < 56; ++i) sum += c.ch(0).band_power[i] * c.ch(0).band_width[i];
  EXPECT_NEAR(vsv_raw_level(c.chain), 10.0 * std::log10(sum), 1e-3);
  EXPECT_NEAR(vsv_ref_level(c.chain), 10.0 * std::log10(sum), 1e-3);  // the same signal on channel 1
  EXPECT_FLOAT_EQ(vsv_avg_sup_gain(c.chain), 0.0f);
  EXPECT_FLOAT_EQ(vsv_echo_level(c.chain), -100.0f);
  EXPECT_EQ(vsv_diag_flags(c.chain), 0u);
  // Mixer gain and input clip follow the mixer control's suggestion.
  vsv_mixer_ctrl_state* mixer = c.ch(0).mixer;
  const struct {
    int suggestion;
    float gain;
    int clip;
  } mixer_cases[] = {{0, 1.0f, 0}, {1, 1.05f, 0}, {-1, 0.95f, 1}};
  for (const auto& m : mixer_cases) {
    mixer->suggestion = m.suggestion;
    EXPECT_FLOAT_EQ(vsv_mixer_gain(c.chain), m.gain) << m.suggestion;
    EXPECT_EQ(vsv_input_clip(c.chain), m.clip) << m.suggestion;
  }
  // A channel whose scene-analysis bit is off is never read: VOICE_LEVEL falls back to -100.
  EXPECT_NE(vsv_voice_level(c.chain), -100.0f);
  c.ch(0).enable &= ~kBitAsa;
  EXPECT_FLOAT_EQ(vsv_voice_level(c.chain), -100.0f);
  EXPECT_FLOAT_EQ(vsv_snr(c.chain), 0.0f);
  EXPECT_EQ(vsv_num_objects(c.chain), 0);
  EXPECT_EQ(vsv_asa_voice_level_ref(c.chain), nullptr);
}

// The processed level is read on the channel an output names: the main output (0) and the PBX
// output (4), which an array profile feeds from another channel than the main one.
TEST(CaptureChainReaders, ProcessedLevelsOfTheMainAndThePbxChannel) {
  for (uint32_t profile : {6u, 2u}) {
    Chain c(Settings(profile, 0));
    ASSERT_EQ(c.result, 0) << profile;
    const std::vector<float> x = signals::Pink(kRate, 0.1, 0.05);
    std::vector<const float*> mics(8, x.data());
    float* outs[5] = {c.out.data(), c.out.data(), c.out.data(), c.out.data(), c.out.data()};
    ASSERT_EQ(vsv_chain_process(nullptr, c.chain, mics.data(), outs, 0, 0, 0.0f), 0);
    const uint32_t pbx = static_cast<uint32_t>(c.chain->profile->word(kPwOutSource + 4));
    EXPECT_EQ(pbx, profile == 2 ? 2u : 0u);
    c.ch(0).level = 0.01f;
    c.ch(pbx).level = profile == 2 ? 0.5f : 0.01f;
    // An array profile binds its inputs to channels 2-9: the main channel has no input buffer.
    if (profile == 2)
      EXPECT_FLOAT_EQ(vsv_proc_level(c.chain, 0), -100.0f);
    else
      EXPECT_NEAR(vsv_proc_level(c.chain, 0), 10.0 * std::log10(0.01 + 1e-10), 1e-4);
    EXPECT_NEAR(vsv_proc_level(c.chain, 4), 10.0 * std::log10(c.ch(pbx).level + 1e-10), 1e-4) << profile;
    // A channel without an input buffer this block has no processed level.
    c.ch(pbx).input = nullptr;
    EXPECT_FLOAT_EQ(vsv_proc_level(c.chain, 4), -100.0f) << profile;
  }
  EXPECT_FLOAT_EQ(vsv_proc_level(nullptr, 0), -100.0f);
}

TEST(CaptureChainReaders, WithAgcTheRawLevelIsBeforeTheGain) {
  Chain c(Settings(6, 0x210));
  ASSERT_EQ(c.result, 0);
  const std::vector<float> x = signals::Pink(kRate, 0.5, 0.05);
  for (size_t at = 0; at + kN <= x.size(); at += kN) c.Run(x.data() + at);
  const float g = c.ch(0).agc->gain;
  double sum = 1e-10;
  for (uint32_t i = 0; i < 56; ++i) sum += c.ch(0).band_power[i] * c.ch(0).band_width[i];
  EXPECT_NEAR(vsv_agc_gain(c.chain), 20.0 * std::log10(g), 1e-4);
  EXPECT_NEAR(vsv_raw_level(c.chain), 10.0 * std::log10(sum / (g * g)), 1e-3);
}

// The nuisance state over one hold: 3 when set, 2 while holding, 1 on its last step, 0 after.
TEST(CaptureChainReaders, NuisanceStateOverAHold) {
  Chain c(Settings(6, 0));
  ASSERT_EQ(c.result, 0);
  VsvNu* nu = c.ch(0).nu;
  vsv_nu_process(nu, 1, 0, 0, 0);
  EXPECT_EQ(vsv_nu_state_of(c.chain, 0), 3);
  EXPECT_EQ(vsv_max_nuisance_hold(c.chain), nu->row->hold_length);
  std::vector<int> seen;
  while (nu->hold != 0) {
    vsv_nu_process(nu, 0, 0, 0, 0);
    seen.push_back(vsv_nu_state_of(c.chain, 0));
  }
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.back(), 0);
  EXPECT_EQ(seen[seen.size() - 2], 1);
  for (size_t i = 0; i + 2 < seen.size(); ++i) EXPECT_EQ(seen[i], 2) << i;
  EXPECT_EQ(vsv_nu_state_of(c.chain, 5), 0);
}

// The statistics step of a block: the reference flag with its hangover, the flags byte, the
// muted block that only advances the counters, and the busy lock that skips the block.
class CaptureChainStatistics : public ::testing::Test {
 protected:
  void SetUp() override {
    vsv_stats_config config{};
    config.sample_rate = kRate;
    config.block_length = kN;
    config.block_rate = 50.0f;
    config.num_bands = kBands;
    config.block_length2 = kN;
    config.capacity = 100000;
    config.clock = {[](void*) { return cdsp_time{}; }, nullptr};
    ASSERT_EQ(two_pass_create(&s_, stats_module_create, &config), 0);
  }
  void TearDown() override {
    stats_module_destroy(s_);
    two_pass_destroy(&s_);
  }
  void Block(float ref_sum, int mute = 0, int voice = 0, uint32_t echo = 0, int mode = 0) {
    ref_[0] = ref_sum;
    vsv_stats_block in{};
    in.band_power = power_;
    in.level_input = power_;
    in.ref_power = ref_;
    in.voice = voice;
    in.echo_flags = echo;
    in.mic_mute = mute;
    in.mode = mode;
    stats_module_block(s_, &in);
  }

  static constexpr uint32_t kBands = 56;
  vsv_stats_state* s_ = nullptr;
  float power_[kBands] = {};
  float ref_[kBands] = {};
};

TEST_F(CaptureChainStatistics, ReferenceFlagHangoverIsNotReloadedWhileTheReferenceStays) {
  Block(0.0004f);
  EXPECT_EQ(s_->flags & 2, 0);
  Block(0.0005f);
  EXPECT_EQ(s_->flags & 2, 2);
  // Two quiet blocks, then the reference again: the hangover keeps counting from where it was.
  Block(0.0f);
  Block(0.0f);
  for (int i = 0; i < 5; ++i) Block(0.001f);
  EXPECT_EQ(s_->hangover, 8u);
  // 0.2 s at 50 blocks/s: the flag clears on the block after the hangover ran out.
  for (int i = 0; i < 8; ++i) {
    Block(0.0f);
    ASSERT_EQ(s_->flags & 2, 2) << i;
  }
  Block(0.0f);
  EXPECT_EQ(s_->flags & 2, 0);
  EXPECT_EQ(s_->hangover, 10u);
}

TEST_F(CaptureChainStatistics, FlagsByte) {
  Block(0.0f, 0, 1, 4, 0);
  EXPECT_EQ(s_->flags, 0x05);
  Block(0.0f, 1, 0, 0, 0);
  EXPECT_EQ(s_->flags, 0x08);
  // A mode change marks the section's end (bit 7), which the tick then clears.
  Block(0.0f, 0, 0, 0, 1);
  EXPECT_EQ(s_->flags, 0x10);
  EXPECT_EQ(s_->section_blocks, 1u);
}

TEST_F(CaptureChainStatistics, MutedBlocksOnlyAdvanceTheCounters) {
  Block(0.0f);
  Block(0.0f);
  // The first muted block changes the flags, which ends the status interval; the next one only
  // counts.
  Block(0.0f, 1);
  const uint32_t since = s_->blocks_since_status, section = s_->section_blocks, warm = s_->warmup_blocks;
  const float weight = s_->power.weight[0];
  Block(0.01f, 1);
  EXPECT_EQ(s_->blocks_since_status, since + 1);
  EXPECT_EQ(s_->section_blocks, section + 1);
  EXPECT_EQ(s_->warmup_blocks, warm + 1);
  EXPECT_EQ(s_->power.weight[0], weight);
  EXPECT_EQ(s_->flags & 2, 0);  // the reference is not followed while muted
}

TEST_F(CaptureChainStatistics, BusyLockSkipsTheBlock) {
  Block(0.0f);
  const uint32_t since = s_->blocks_since_status;
  std::promise<void> held, release;
  std::thread holder([&] {
    std::lock_guard<cdsp::CriticalSection> hold(*s_->lock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  Block(0.01f);
  EXPECT_EQ(s_->blocks_since_status, since);
  EXPECT_EQ(s_->flags & 2, 0);
  release.set_value();
  holder.join();
  Block(0.0f);
  EXPECT_EQ(s_->blocks_since_status, since + 1);
}

// A chain with the lane word feeds its statistics module each block; a hardware-muted block
// sets bit 3 and folds nothing in.
TEST(CaptureChainStatisticsStep, ChainFeedsTheModule) {
  vsv_chain_config s = Settings(6, 0x210);
  s.lane_word = 1;
  Chain c(s);
  ASSERT_EQ(c.result, 0);
  const std::vector<float> x = signals::Pink(kRate, 0.2, 0.1);
  c.Run(x.data(), x.data());
  EXPECT_EQ(c.chain->stats->flags & 2, 2);
  c.Run(x.data() + kN, x.data() + kN, 1);
  EXPECT_EQ(c.chain->stats->flags & 8, 8);
  const float weight = c.chain->stats->power.weight[0];
  const uint32_t since = c.chain->stats->blocks_since_status;
  c.Run(x.data() + 2 * kN, x.data() + 2 * kN, 1);
  EXPECT_EQ(c.chain->stats->power.weight[0], weight);
  EXPECT_EQ(c.chain->stats->blocks_since_status, since + 1);
}

struct TalkerRun {
  float in_db, out_db;    // voiced level of the last 4 s, in and one block later out (dBFS)
  float gain_db;          // the AGC's gain at the end
  int32_t current;        // the scene's current object at the end
  bool renewed;           // the scene's voice level left its preset at some block
  float voice_level;      // at the end
  float reading_active;   // the scene's block level (band-width weighted + 9) averaged in dB
  float reading_voiced;   // over the active blocks, and over the voiced ones, of the last 4 s
  int longest_c;          // longest run of the steady activity flag
};

// The test talker, phrase after phrase from 2 s on, at a voiced level (dBFS, full scale 1.0)
// over a -80 dBFS pink floor through a profile-6 chain with AGC and MIX.
TalkerRun RunTalker(float level_db, double seconds) {
  Chain c(Settings(6, 0x210));
  EXPECT_EQ(c.result, 0);
  pspace_translator* synth = nullptr;
  const pspace_translator_config kind3{3, kN, kN};
  EXPECT_EQ(pspace_translator_new(&synth, &kind3), 0);
  std::vector<float> talker(2 * kRate, 0.0f);
  const std::vector<float> speech = signals::RadiatedTalker(kRate, seconds - 2.0);
  talker.insert(talker.end(), speech.begin(), speech.end());
  const size_t blocks = talker.size() / kN;
  // Voiced: blocks within 15 dB of the talker's loudest.
  std::vector<double> power(blocks, 0.0);
  double peak = 0, voiced_energy = 0, voiced_count = 0;
  for (size_t b = 0; b < blocks; ++b) {
    for (uint32_t i = 0; i < kN; ++i) power[b] += double(talker[b * kN + i]) * talker[b * kN + i];
    peak = std::max(peak, power[b]);
  }
  std::vector<uint8_t> voiced(blocks);
  for (size_t b = 0; b < blocks; ++b)
    if ((voiced[b] = power[b] > peak / 30)) voiced_energy += power[b], voiced_count += kN;
  const double scale = std::pow(10.0, level_db / 20.0) / std::sqrt(voiced_energy / voiced_count);
  for (float& v : talker) v = static_cast<float>(v * scale);
  const std::vector<float> x = signals::Mix(talker, signals::Pink(kRate, seconds, 1e-4));
  std::vector<float> y(x.size()), pairs(2 * kN, 0.0f);
  TalkerRun r{};
  const size_t tail = blocks - 4 * kRate / kN;
  int run = 0;
  double active_sum = 0, active_n = 0, voiced_sum = 0, voiced_n = 0;
  for (size_t b = 0; b < blocks; ++b) {
    const std::vector<float>& out = c.Run(x.data() + b * kN);
    for (uint32_t i = 0; i < kN; ++i) pairs[2 * i] = out[i];
    pspace_translator_process(synth, pairs.data(), y.data() + b * kN);
    const vsv_channel& ch = c.ch(0);
    run = ch.ml->flag_c ? run + 1 : 0;
    r.longest_c = std::max(r.longest_c, run);
    r.renewed = r.renewed || ch.asa->voice_level[0] != -26.0f;
    if (b < tail) continue;
    double weighted = 0;
    for (uint32_t i = 0; i < c.chain->bands; ++i) weighted += ch.band_work[i] * ch.band_width[i];
    const double reading = Db(weighted) + 9.0;
    if (ch.ml->flag_c) active_sum += reading, ++active_n;
    if (voiced[b]) voiced_sum += reading, ++voiced_n;
  }
  pspace_translator_free(&synth);
  double in_e = 0, out_e = 0, n = 0;
  for (size_t b = tail; b + 1 < blocks; ++b) {
    if (!voiced[b]) continue;
    n += kN;
    for (uint32_t i = 0; i < kN; ++i) {
      in_e += double(x[b * kN + i]) * x[b * kN + i];
      out_e += double(y[(b + 1) * kN + i]) * y[(b + 1) * kN + i];
    }
  }
  r.in_db = Db(in_e / n);
  r.out_db = Db(out_e / n);
  r.gain_db = 20.0f * std::log10(c.ch(0).agc->gain);
  r.current = c.ch(0).asa->current;
  r.voice_level = c.ch(0).asa->voice_level[0];
  r.reading_active = static_cast<float>(active_sum / std::max(active_n, 1.0));
  r.reading_voiced = static_cast<float>(voiced_sum / std::max(voiced_n, 1.0));
  return r;
}

// Profiles 1 and 6 at both rates, default switches: channel 0's nuisance gate is open on the
// talker's voiced blocks at any level up to full scale, and stays shut on the 2 s of quiet floor
// before it.
TEST(CaptureChainProcess, GateOpensForATalkerAtEitherRateAndLevel) {
  for (uint32_t profile : {1u, 6u})
    for (uint32_t rate : {16000u, 32000u})
      for (float level : {-50.0f, -6.0f}) {
        const uint32_t n = rate / 50;
        vsv_chain_config s = Settings(profile, 0x1FBF);
        s.sample_rate = rate;
        vsv_chain* chain = nullptr;
        ASSERT_EQ(vsv_chain_alloc(&chain, &s), 0);
        std::vector<float> x(2 * rate, 0.0f);
        const std::vector<float> speech = signals::RadiatedTalker(rate, 5.0);
        x.insert(x.end(), speech.begin(), speech.end());
        const size_t blocks = x.size() / n;
        std::vector<double> power(blocks, 0.0);
        for (size_t b = 0; b < blocks; ++b)
          for (uint32_t i = 0; i < n; ++i) power[b] += double{x[b * n + i]} * x[b * n + i];
        const double peak = *std::max_element(power.begin(), power.end());
        double voiced_energy = 0, voiced_samples = 0;
        for (double p : power)
          if (p > peak / 30) voiced_energy += p, voiced_samples += n;
        const double scale = std::pow(10.0, level / 20.0) / std::sqrt(voiced_energy / voiced_samples);
        for (float& v : x) v = static_cast<float>(v * scale);
        // A floor 60 dB under the talker.
        x = signals::Mix(x, signals::Pink(rate, 7.0, std::pow(10.0, (level - 60.0) / 20.0)));
        std::vector<float> out(n), ref(n, 0.0f);
        double voiced_gain = 0, quiet_gain = 0;
        int voiced = 0, triggers = 0;
        for (size_t b = 0; b < blocks; ++b) {
          const float* in[2] = {x.data() + b * n, ref.data()};
          float* outs[5] = {out.data()};
          ASSERT_EQ(vsv_chain_process(nullptr, chain, in, outs, 0, 0, 0.0f), 0);
          triggers += chain->channels[0].ml->flag_a;
          const float gain = chain->channels[0].nu->gain;
          if (b < 100) quiet_gain = std::max(quiet_gain, double{gain});
          if (b >= 100 && power[b] > peak / 30) voiced_gain += gain, ++voiced;
        }
        const std::string at = std::to_string(profile) + ", " + std::to_string(rate) + " Hz, " + std::to_string(level);
        std::printf("profile %u, %u Hz, talker at %.0f dBFS: %d onsets, gate gain %.2f on average over voiced blocks\n",
                    profile, rate, level, triggers, voiced_gain / voiced);
        EXPECT_GT(voiced_gain / voiced, 0.8) << at;
        EXPECT_EQ(quiet_gain, 0.0) << at;
        vsv_chain_free(&chain);
      }
}

// Where a phrase-paced talker's level goes with AGC and MIX. The steady activity flag holds
// over the whole talk, so the scene analysis gathers its evidence; but its block level, averaged
// in dB over the active blocks (the syllable decays and phrase pauses among them), reads the
// talker far under its voiced level. A talker that reads nearer the far preset object than the
// near one is never followed: the gain stays at its +6 dB start. One that reads near is followed
// until that reading, not the talker, sits in the AGC's band around -26 dB.
TEST(CaptureChainProcess, GainControlFollowsTheSceneReadingOfATalker) {
  for (double seconds : {20.0, 40.0}) {
    for (float level : {-40.0f, -30.0f, -20.0f}) {
      const TalkerRun r = RunTalker(level, seconds);
      std::printf(
          "%.0f s, talker %.0f dBFS: in %.1f dBFS, out %.1f dBFS, gain %.1f dB; scene object %d, voice level %.1f "
          "(%s), reading %.1f dB over the active blocks, %.1f over the voiced; longest steady activity %d blocks\n",
          seconds, level, r.in_db, r.out_db, r.gain_db, r.current, r.voice_level, r.renewed ? "followed" : "preset",
          r.reading_active, r.reading_voiced, r.longest_c);
      const std::string at = std::to_string(seconds) + " s, " + std::to_string(level) + " dBFS";
      EXPECT_GT(r.longest_c, static_cast<int>((seconds - 3.0) * kRate / kN)) << at;
      // The scene reads the talker at least 15 dB under its voiced level at the output.
      EXPECT_LT(r.reading_active, r.out_db - 15.0f) << at;
      if (level < -25.0f) {
        EXPECT_EQ(r.current, 1) << at;
        EXPECT_FALSE(r.renewed) << at;
        EXPECT_NEAR(r.gain_db, 6.0f, 0.01f) << at;
        EXPECT_NEAR(r.out_db - r.in_db, 6.0f, 0.5f) << at;
      } else {
        EXPECT_TRUE(r.renewed) << at;
        EXPECT_GT(r.gain_db, 6.0f) << at;
        EXPECT_GT(r.out_db, -23.0f) << at;
      }
    }
  }
}

}  // namespace

namespace {

using namespace signals;

// The default switch word with the echo suppressor's, noise suppressor's and REG's stages on.
constexpr uint32_t kDefaultSwitches = 574;

// Microphone = a 10 dB quieter room echo of the far end, plus a little noise.
struct EchoScene {
  std::vector<float> far, mic;
  explicit EchoScene(double seconds) {
    far = SpeechNoise(kRate, seconds, 0.1);
    // A sparse room (direct path and four reflections over 50 ms) keeps the test fast.
    std::vector<float> room(1601, 0.0f);
    room[0] = 0.3f, room[97] = 0.15f, room[311] = -0.1f, room[887] = 0.06f, room[1600] = -0.03f;
    mic = Mix(Convolve(far, room), White(kRate, seconds, 1e-4));
  }
};

}  // namespace

TEST(CaptureChainSuppression, DefaultSwitchesCreateEveryStageAndSuppressTheEcho) {
  Chain c(Settings(6, kDefaultSwitches));
  ASSERT_EQ(c.result, 0);
  vsv_channel& mic = c.ch(0);
  EXPECT_NE(mic.aes, nullptr);
  EXPECT_NE(mic.ns, nullptr);
  EXPECT_NE(mic.reg, nullptr);
  EXPECT_NE(mic.cng, nullptr);
  EXPECT_NE(mic.drc, nullptr);
  EXPECT_EQ(mic.aes_config.mode, 5);
  EXPECT_EQ(c.ch(1).aes, nullptr);
  EXPECT_EQ(c.chain->tuning[0], 10.0f);  // the tap count of the tuning row

  // The suppressor's gains over the echo of the far end, and over a near talker alone (the
  // nuisance gate follows later in the chain, so the output alone would not tell them apart).
  const EchoScene scene(8.0);
  struct Case {
    bool echo;
    float lo_db, hi_db;
  };
  for (const Case& k : {Case{true, -100.0f, -15.0f}, Case{false, -1.0f, 0.0f}}) {
    Chain run(Settings(6, kDefaultSwitches));
    const std::vector<float> silent(scene.far.size(), 0.0f);
    const std::vector<float>& in = k.echo ? scene.mic : scene.far;
    const std::vector<float>& ref = k.echo ? scene.far : silent;
    double sum = 0;
    int count = 0;
    for (size_t at = 0, b = 0; at + kN <= in.size(); at += kN, ++b) {
      const std::vector<float>& y = run.Run(in.data() + at, ref.data() + at);
      for (uint32_t i = 0; i < kN; ++i) ASSERT_TRUE(std::isfinite(y[i]));
      if (b < 100 || Rms(std::vector<float>(in.begin() + at, in.begin() + at + kN)) < 0.02) continue;
      for (uint32_t i = 4; i < 40; ++i) sum += 20.0 * std::log10(run.ch(0).aes->gains[i]), ++count;
    }
    const float mean_db = static_cast<float>(sum / std::max(count, 1));
    std::printf("%s: mean suppressor gain %.1f dB over %d band blocks\n", k.echo ? "far echo" : "near talker", mean_db,
                count);
    EXPECT_GE(mean_db, k.lo_db);
    EXPECT_LE(mean_db, k.hi_db);
    if (k.echo) {
      EXPECT_GT(vsv_echo_level(run.chain), -100.0f);
      EXPECT_LT(vsv_avg_sup_gain(run.chain), 0.0f);
    }
  }
}

TEST(CaptureChainSuppression, ProfileChangeRetunesTheSuppressor) {
  Chain c(Settings(6, kDefaultSwitches));
  ASSERT_EQ(c.result, 0);
  vsv_aes_state* aes = c.ch(0).aes;
  struct Step {
    uint32_t profile;
    int32_t mode;
    float first_tap, error_factor;
  };
  // 6 -> 6 does nothing: the marked tap stays.
  aes->predictor[3] = 0.25f;
  vsv_chain_set_profile(c.chain, 6);
  EXPECT_EQ(aes->predictor[3], 0.25f);
  for (const Step& s : {Step{1, 0, 0.0f, 2.5405f}, Step{6, 5, 1.0f, 1.95f}}) {
    aes->predictor[3] = 0.25f;
    vsv_chain_set_profile(c.chain, s.profile);
    EXPECT_EQ(c.ch(0).aes_config.mode, s.mode);
    EXPECT_EQ(aes->predictor[3], s.first_tap) << s.profile;
    EXPECT_EQ(aes->row->error_factor, s.error_factor);
  }
}

TEST(CaptureChainSuppression, VolumeStepRescalesOnlyWhenNonZero) {
  Chain c(Settings(6, kDefaultSwitches));
  ASSERT_EQ(c.result, 0);
  vsv_aes_state* aes = c.ch(0).aes;
  const std::vector<float> x = White(kRate, 0.1, 0.01);
  const float* in[2] = {x.data(), x.data()};
  float* outs[5] = {c.out.data()};
  std::fill(aes->forced, aes->forced + aes->bands, 7);
  // Muted blocks run no filter update, so only the volume step can touch the filters.
  ASSERT_EQ(vsv_chain_process(nullptr, c.chain, in, outs, 1, 0, 0.0f), 0);
  EXPECT_EQ(aes->predictor[0], 1.0f);
  EXPECT_EQ(aes->forced[0], 7);
  ASSERT_EQ(vsv_chain_process(nullptr, c.chain, in, outs, 1, 0, -6.0f), 0);
  EXPECT_NEAR(aes->predictor[0], 0.5011872f, 1e-6f);
  EXPECT_EQ(aes->forced[0], 100);
}

// The automatic gain scales the microphone's band powers by its power ratio, so the suppressor's
// filters, which map reference powers onto microphone powers, follow by that ratio. Babble is
// under a talker is what the scene analysis follows here, so the gain moves; with a silent
// reference the filter update leaves the filters alone and only the gain step changes them.
TEST(CaptureChainSuppression, GainStepRescalesTheSuppressorByItsPowerRatio) {
  Chain c(Settings(6, kDefaultSwitches));
  ASSERT_EQ(c.result, 0);
  const std::vector<float> mic = Mix(TalkerBursts(kRate, 20.0, 3.0, 1.0, 0.05).signal, Babble(kRate, 20.0, 0.016));
  const std::vector<float> silent(mic.size(), 0.0f);
  const vsv_aes_state* aes = c.ch(0).aes;
  auto tap_sum = [&] {
    double sum = 0;
    for (int32_t i = 0; i < aes->ring * aes->bands; ++i) sum += aes->predictor[i];
    return sum;
  };
  int steps = 0;
  for (size_t at = 0; at + kN <= mic.size(); at += kN) {
    const double before = tap_sum();
    c.Run(mic.data() + at, silent.data() + at);
    const vsv_agc_state* agc = c.ch(0).agc;
    if (agc->gain_change_db == 0.0f) continue;
    ++steps;
    ASSERT_NEAR(tap_sum() / before, agc->power_ratio, 1e-4 * agc->power_ratio) << at / kN;
  }
  EXPECT_GT(steps, 10);
}

TEST(CaptureChainSuppression, MutedBlocksKeepTheReferenceDelayLineAligned) {
  Chain c(Settings(6, kDefaultSwitches));
  ASSERT_EQ(c.result, 0);
  const std::vector<float> far = SpeechNoise(kRate, 0.2, 0.1);
  const std::vector<float> quiet(kN, 0.0f);
  std::vector<std::vector<float>> ref_powers;
  for (size_t at = 0; at + kN <= far.size(); at += kN) {
    c.Run(quiet.data(), far.data() + at, 1);
    ref_powers.emplace_back(c.ch(1).band_work, c.ch(1).band_work + c.chain->bands);
  }
  // The newest line entries, newest first, are the muted blocks' reference powers.
  const vsv_aes_state* aes = c.ch(0).aes;
  for (int32_t back = 0; back < 3; ++back)
    for (int32_t band : {5, 30}) {
      const float* line = aes->line + static_cast<size_t>(2 * aes->ring * band);
      EXPECT_EQ(line[aes->line_pos + back], ref_powers[ref_powers.size() - 1 - back][band]) << back << " " << band;
    }
  EXPECT_GT(ref_powers.back()[5], 0.0f);
}

TEST(CaptureChainSuppression, StatisticsReadTheSuppressorsPredictionFilter) {
  vsv_chain_config s = Settings(6, kDefaultSwitches);
  s.lane_word = 1;
  Chain c(s);
  ASSERT_EQ(c.result, 0);
  ASSERT_EQ(c.chain->stats->config.columns, 10u);
  const EchoScene scene(0.4);
  for (size_t at = 0; at + kN <= scene.mic.size(); at += kN) c.Run(scene.mic.data() + at, scene.far.data() + at);
  // Variant 5 starts every tap at 1.0; the statistics' running means follow the filter.
  const vsv_aes_state* aes = c.ch(0).aes;
  EXPECT_NEAR(c.chain->stats->column.mean[3], aes->predictor[3], 0.5f);
  EXPECT_GT(c.chain->stats->column.mean[3], 0.0f);
}
