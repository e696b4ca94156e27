// Echo-path harness: a speech-like far end through an exponentially decaying room response
// with a bulk delay, microphone noise at -80 dBFS and a near talker from 25 s to 35 s of 40 s,
// run through a canceller 10 ms at a time. ERLE is measured over 10-25 s; DT is the output
// power during double talk against the near talker's power (0 dB: the talker passes whole).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace echo_path {

inline constexpr int kRate = 16000;
inline constexpr int kFrame = 160;

struct Scene {
  int bulk_ms;
  int reported_ms;
  int tail_ms;
};

struct Signals {
  std::vector<std::int16_t> far, near, echo, talker;
};

// Deterministic for a scene: the same seeds every run.
Signals MakeSignals(const Scene& scene, int seconds = 40);

// One frame: far and near in, out written; the reported delay comes with every frame.
using Canceller = std::function<void(const std::int16_t* far, const std::int16_t* near, std::int16_t* out)>;

struct Result {
  double erle_db;
  double dt_db;
};

Result Run(const Signals& signals, const Canceller& canceller);

// A speech-like source: shaped noise in syllables with pauses, about -20 dBFS while active.
std::vector<std::int16_t> SpeechLike(int samples, std::uint32_t seed);

}  // namespace echo_path
