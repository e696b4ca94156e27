// The speech check of the two-host test on outputs made here: a faithful path passes at its
// lag, and a silent or garbled one fails the floors the two-host test holds to.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "SpeechMatch.h"
#include "tools/voicetables/test_talker.h"

namespace {

using speech_match::kRate;

constexpr long kMs = kRate / 1000;
// The input file started 70 ms after the output file.
constexpr long kOffset = 70 * kMs;

// Three bursts of three syllables with 0.6 s of silence around them.
std::vector<float> Bursts(double pitch, uint32_t vowel) {
  const std::vector<float> talker = voicetables::TestTalker(kRate, 3.0, pitch, vowel);
  const size_t spoken = size_t(3 * voicetables::kTalkerSyllableSeconds * kRate);
  std::vector<float> x(size_t(kRate) * 4, 0.0f);
  for (size_t b = 0; b < 3; ++b) {
    for (size_t i = 0; i < spoken; ++i) x[kRate * 6 / 10 + b * (spoken + kRate * 6 / 10) + i] = talker[b * spoken + i];
  }
  return x;
}

// What a far end plays: input sample i at output sample i + kOffset + lag(i), scaled, plus
// whatever `extra` adds.
std::vector<float> Played(const std::vector<float>& in, const std::function<long(size_t)>& lag, float gain,
                          const std::function<float(size_t)>& extra = nullptr) {
  std::vector<float> out(in.size() + size_t(kRate), 0.0f);
  for (size_t i = 0; i < in.size(); ++i) {
    const long j = long(i) + kOffset + lag(i);
    if (j >= 0 && j < long(out.size())) out[size_t(j)] = gain * in[i];
  }
  if (extra) {
    for (size_t j = 0; j < out.size(); ++j) out[j] += extra(j);
  }
  return out;
}

float Noise(size_t j, float level) {
  uint32_t v = uint32_t(j) * 2654435761u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return level * (float(v % 20001) / 10000.0f - 1.0f);
}

TEST(SpeechMatch, AFaithfulPathIsFoundAtItsLagStretchByStretch) {
  const std::vector<float> in = Bursts(120, 0);
  const auto bursts = speech_match::FindBursts(in, kRate / 4);
  ASSERT_EQ(bursts.size(), 3u);
  // 150 ms, and from the second burst on 170 ms, as a jitter buffer that starts a stretch
  // later; the output is quieter and carries faint noise.
  const std::vector<float> out =
      Played(in, [&](size_t i) { return i < bursts[1].from ? 150 * kMs : 170 * kMs; }, 0.5f,
             [](size_t j) { return Noise(j, 0.0005f); });
  const speech_match::Pair pair(in, out, kOffset);
  const auto [lag, match] = pair.BestLag(0, out.size(), -100 * kMs, 800 * kMs);
  EXPECT_TRUE(lag == 150 * kMs || lag == 170 * kMs) << lag;
  EXPECT_GT(match, 0.3);
  for (size_t k = 0; k < bursts.size(); ++k) {
    const speech_match::BurstResult r = speech_match::MeasureBurst(pair, bursts[k], 0, 500 * kMs);
    EXPECT_TRUE(r.inside);
    EXPECT_GT(r.segSnrDb, 20.0) << k;
    EXPECT_GT(r.coverage, 0.95) << k;
    EXPECT_EQ(r.minLag, k == 0 ? 150 * kMs : 170 * kMs) << k;
  }
}

TEST(SpeechMatch, SilentOrGarbledPathsFallBelowTheFloors) {
  const std::vector<float> in = Bursts(120, 0);
  const std::vector<float> other = Bursts(190, 2);
  const auto bursts = speech_match::FindBursts(in, kRate / 4);
  auto at150 = [](size_t) { return 150 * kMs; };
  struct Case {
    const char* name;
    std::vector<float> out;
    double maxSnrDb;
    double maxCoverage;
  };
  const std::vector<Case> cases = {
      {"silence", std::vector<float>(in.size() + kRate, 0.0f), -10.0, 0.0},
      {"the other talker", Played(other, at150, 1.0f), 1.0, 1.0},
      {"noise at the talker's level", Played(in, at150, 0.0f, [](size_t j) { return Noise(j, 0.1f); }), 1.0, 1.0},
      {"the talker under noise 6 dB louder", Played(in, at150, 1.0f, [](size_t j) { return Noise(j, 0.2f); }), 1.0,
       1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const speech_match::Pair pair(in, c.out, kOffset);
    for (const auto& burst : bursts) {
      const speech_match::BurstResult r = speech_match::MeasureBurst(pair, burst, 0, 500 * kMs);
      EXPECT_LT(r.segSnrDb, c.maxSnrDb + 1e-9);
      std::printf("%s: %.2f dB\n", c.name, r.segSnrDb);
      EXPECT_LE(r.coverage, c.maxCoverage + 1e-9);
    }
  }
}

}  // namespace
