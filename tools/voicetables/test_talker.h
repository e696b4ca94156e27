// A synthetic talker for codec tests and table design: glottal pulses (a rising cosine open
// phase and a quick closing phase) at a gliding pitch, through three formant resonators whose
// frequencies move from vowel to vowel, in syllables of 180 ms with short pauses between
// words. Deterministic; scaled to a peak of 0.5 (about -20 dBFS average while voiced). Other
// talkers are the same voice at another pitch starting on another vowel.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace voicetables {

// A phrase is six syllables; a pause of one syllable follows each.
inline constexpr double kTalkerSyllableSeconds = 0.18;
inline constexpr uint32_t kTalkerPhraseSyllables = 6;

inline std::vector<float> TestTalker(uint32_t rate, double seconds, double pitchHz = 120,
                                     uint32_t firstVowel = 0) {
  constexpr double kPi = std::numbers::pi;
  constexpr double kVowels[5][3] = {
      {730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480}, {570, 840, 2410}, {300, 870, 2240}};
  const size_t count = static_cast<size_t>(seconds * rate);
  std::vector<float> out(count);
  std::vector<double> raw(count);
  double peak = 0;
  double phase = 0;  // glottal cycle position, 0..1
  double y[3][2] = {};
  uint32_t noise = 12345;
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double syllable = t / kTalkerSyllableSeconds;
    const auto index = static_cast<uint64_t>(syllable);
    const double within = syllable - static_cast<double>(index);
    const bool pause = index % (kTalkerPhraseSyllables + 1) == kTalkerPhraseSyllables;
    const double envelope = pause ? 0.0 : std::sin(kPi * within) * (0.6 + 0.4 * std::sin(0.7 * t));
    const double f0 = pitchHz + 40 * std::sin(2 * kPi * 0.4 * t) + 15 * std::sin(2 * kPi * 3.1 * t);
    phase += f0 / rate;
    if (phase >= 1) phase -= 1;
    const double open = 0.6;
    double pulse = phase < open ? 0.5 * (1 - std::cos(kPi * phase / open))
                                : std::cos(kPi * (phase - open) / (2 * (1 - open)));
    noise = noise * 1664525u + 1013904223u;
    pulse += ((noise >> 8) / 16777216.0 - 0.5) * 0.02;  // breath
    double x = (pulse - 0.5) * envelope;
    const double* from = kVowels[(index + firstVowel) % 5];
    const double* to = kVowels[(index + firstVowel + 1) % 5];
    for (int f = 0; f < 3; ++f) {
      double freq = from[f] + (to[f] - from[f]) * within;
      freq = std::fmin(freq, 0.45 * rate);
      const double bandwidth = 60 + 40 * f;
      const double r = std::exp(-kPi * bandwidth / rate);
      const double a1 = 2 * r * std::cos(2 * kPi * freq / rate);
      const double a2 = -r * r;
      const double v = (1 - r) * x + a1 * y[f][0] + a2 * y[f][1];
      y[f][1] = y[f][0];
      y[f][0] = v;
      x = v;
    }
    raw[i] = x;
    peak = std::fmax(peak, std::fabs(x));
  }
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(peak > 0 ? 0.5 * raw[i] / peak : 0.0);
  return out;
}

}  // namespace voicetables
