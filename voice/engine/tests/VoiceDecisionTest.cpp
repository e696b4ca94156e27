// The capture side's voice decision (noise estimate, sound classifier, nuisance detector) on
// the synthetic signals.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "voice/engine/tests/ClassifierPipeline.h"

namespace {

constexpr uint32_t kRate = ClassifierPipeline::kRate, kN = ClassifierPipeline::kN;
constexpr float kOpen = 0.98f;    // within 0.2 dB of full gain
constexpr float kClosed = 0.01f;  // -40 dB or less

double BlockRms(const std::vector<float>& x, size_t block) {
  double e = 0;
  for (uint32_t i = 0; i < kN; ++i) e += static_cast<double>(x[block * kN + i]) * x[block * kN + i];
  return std::sqrt(e / kN);
}

TEST(VoiceDecision, TalkerBurstsInPinkNoiseAtTenDecibels) {
  constexpr double kSpeech = 0.03;
  const signals::Bursts bursts = signals::TalkerBursts(kRate, 26.0, 1.2, 1.3, kSpeech);
  const std::vector<float> noise = signals::Pink(kRate, 26.0, kSpeech / std::sqrt(10.0));
  ClassifierPipeline pipeline;
  ASSERT_TRUE(pipeline.ok());
  const std::vector<BlockDecision> d = pipeline.Run(signals::Mix(bursts.signal, noise));
  // Voiced blocks: the talker at or above its burst level. Onsets: the first block of a
  // burst at half its level or more; ends: the last block of a burst.
  int voiced = 0, voiced_open = 0, worst_onset = 0, worst_close = 0, bursts_seen = 0, quick_onsets = 0;
  for (size_t b = 0; b < d.size(); ++b) {
    if (BlockRms(bursts.signal, b) >= kSpeech) {
      ++voiced;
      voiced_open += d[b].gain >= kOpen;
    }
  }
  for (size_t b = 1; b + 40 < d.size(); ++b) {
    const bool start = bursts.in_burst[b * kN] && !bursts.in_burst[(b - 1) * kN];
    if (start) {
      size_t onset = b;
      while (BlockRms(bursts.signal, onset) < kSpeech / 2) ++onset;
      size_t open = onset;
      while (open < onset + 30 && d[open].gain < kOpen) ++open;
      worst_onset = std::max(worst_onset, static_cast<int>(open - onset));
      quick_onsets += open - onset <= 3;
      ++bursts_seen;
    }
    const bool end = bursts.in_burst[(b - 1) * kN] && !bursts.in_burst[b * kN];
    if (end) {
      size_t closed = b;
      while (closed < b + 40 && d[closed].gain > kClosed) ++closed;
      worst_close = std::max(worst_close, static_cast<int>(closed - b));
    }
  }
  std::printf(
      "voiced blocks open %d of %d; bursts open within 3 blocks %d of %d (worst %d); worst close %d "
      "blocks; level %.3f\n",
      voiced_open, voiced, quick_onsets, bursts_seen, worst_onset, worst_close, d.back().level);
  EXPECT_GE(bursts_seen, 9);
  EXPECT_GE(voiced_open, voiced * 95 / 100);
  EXPECT_EQ(quick_onsets, bursts_seen);
  EXPECT_LE(worst_close, 20);
  EXPECT_LT(d.back().level, 0.1f);
}

TEST(VoiceDecision, NoiseAloneKeepsTheGateClosed) {
  struct Case {
    const char* name;
    std::vector<float> signal;
  } cases[] = {{"pink", signals::Pink(kRate, 20.0, 0.01)},
               {"white", signals::White(kRate, 20.0, 0.01)},
               {"hum", signals::Hum(kRate, 20.0, 0.05)},
               {"loud pink", signals::Pink(kRate, 20.0, 0.2, 21)},
               // Noise at the talker's level: a model term on a feature that grows with the level
               // (the harmonicity salience is a sum of magnitudes) would open the gate here.
               {"pink at speech level", signals::Pink(kRate, 20.0, 0.03, 23)},
               {"white at speech level", signals::White(kRate, 20.0, 0.05, 29)},
               {"silence", signals::Silence(kRate, 20.0)}};
  for (const Case& c : cases) {
    ClassifierPipeline pipeline;
    const std::vector<BlockDecision> d = pipeline.Run(c.signal);
    int closed = 0, counted = 0, steady = 0;
    for (size_t b = 50; b < d.size(); ++b, ++counted) closed += d[b].gain <= kClosed, steady += d[b].c;
    std::printf("%s: closed %d of %d blocks, steady activity on %d\n", c.name, closed, counted, steady);
    EXPECT_GE(closed, counted * 99 / 100) << c.name;
    EXPECT_EQ(steady, 0) << c.name;
  }
}

TEST(VoiceDecision, SparseClicksRaiseTheNuisanceLevel) {
  const std::vector<float> clicks =
      signals::Mix(signals::Clicks(kRate, 30.0, 1.7, 0.5), signals::White(kRate, 30.0, 0.0003));
  ClassifierPipeline pipeline;
  const std::vector<BlockDecision> d = pipeline.Run(clicks);
  int steady = 0;
  for (const BlockDecision& b : d) steady += b.c;
  std::printf("nuisance level after 30 s of clicks %.3f\n", d.back().level);
  EXPECT_GT(d.back().level, 0.5f);
  EXPECT_EQ(steady, 0);
}

// The steady activity flag holds over a phrase-paced talker's syllable decays and the pauses
// between its phrases, at any level: the scene analysis needs seconds of unbroken activity
// before it follows a talker's level.
TEST(VoiceDecision, SteadyActivityHoldsOverATalkersPhrases) {
  constexpr double kLead = 2.0, kSeconds = 20.0;
  for (double rms : {0.003, 0.03, 0.3}) {
    std::vector<float> talker(static_cast<size_t>(kLead * kRate), 0.0f);
    std::vector<float> speech = signals::RadiatedTalker(kRate, kSeconds - kLead);
    signals::ScaleToRms(speech, rms);
    talker.insert(talker.end(), speech.begin(), speech.end());
    ClassifierPipeline pipeline;
    const std::vector<BlockDecision> d = pipeline.Run(signals::Mix(talker, signals::Pink(kRate, kSeconds, rms / 100)));
    const size_t start = static_cast<size_t>(kLead * kRate / kN);
    size_t first = start;
    while (first < d.size() && !d[first].c) ++first;
    int breaks = 0;  // once settled, 15 blocks into the talk
    for (size_t b = start + 15; b < d.size(); ++b) breaks += !d[b].c;
    std::printf("talker at rms %.3f: steady activity from block %zu of its talk, off on %d blocks after its 15th\n", rms,
                first - start, breaks);
    EXPECT_LE(first - start, 15u) << rms;
    EXPECT_EQ(breaks, 0) << rms;
  }
}

}  // namespace
