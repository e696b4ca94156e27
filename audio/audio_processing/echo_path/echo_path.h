// Echo-path harness: a speech-like far end through an exponentially decaying room response
// with a bulk delay, microphone noise at -80 dBFS and a near talker from 25 s to 35 s of 40 s,
// run through a canceller 10 ms at a time. ERLE is measured over 10-25 s; DT is the output
// power during double talk against the near talker's power (0 dB: the talker passes whole).
//
// ERLE of a canceller that adds comfort noise is bounded by its own output floor, not by the
// echo it leaves. EchoErleDb measures the echo that is left: the output power minus the
// canceller's output on the microphone noise alone, where echo left below the microphone noise
// counts as that noise (it cannot be heard or told apart from it).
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
  std::vector<std::int16_t> far, near, echo, talker, noise;
};

// Deterministic for a scene: the same seeds every run.
Signals MakeSignals(const Scene& scene, int seconds = 40);
// The same room and microphone noise around a far end and a near talker of one's own.
Signals MakeSignals(const Scene& scene, std::vector<std::int16_t> far, std::vector<std::int16_t> talker);

// One frame: far and near in, out written; the reported delay comes with every frame.
using Canceller = std::function<void(const std::int16_t* far, const std::int16_t* near, std::int16_t* out)>;

struct Result {
  double erle_db;
  double dt_db;      // 0 when the signals end before the double talk
  double out_power;  // over the ERLE span, in squared samples
};

Result Run(const Signals& signals, const Canceller& canceller);

// The first 25 s with the far end silent and the microphone hearing its noise only.
Signals NoiseOnly(const Signals& signals);

// Ten seconds of the 60 ms room, made once: what the benchmarks cycle through.
const Signals& BenchSignals();
double EchoErleDb(const Signals& signals, const Result& with_echo, const Result& noise_only);
// Echo against microphone noise over the ERLE span: the most EchoErleDb can show.
double EchoToNoiseDb(const Signals& signals);

// A speech-like source: shaped noise in syllables with pauses, about -20 dBFS while active.
std::vector<std::int16_t> SpeechLike(int samples, std::uint32_t seed);

}  // namespace echo_path
