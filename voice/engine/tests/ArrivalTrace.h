// Synthetic packet arrival traces for jitter-buffer runs: one 20 ms packet per block, sent on
// time and delayed by a chosen jitter law, with random loss, duplicates and talk bursts.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

struct Arrival {
  double arrival_ms;  // from the start of the trace
  double send_ms;
  uint32_t index;     // the packet's send index
  uint32_t talk_burst;
  uint32_t voice;
};

enum class Jitter { kGauss, kPareto, kStep };

struct TraceShape {
  Jitter law = Jitter::kGauss;
  double sigma_ms = 10.0;   // Gaussian spread, or the Pareto bursts' scale
  double loss = 0.0;        // random loss ratio
  double duplicates = 0.0;  // ratio of packets that arrive twice
  uint32_t packets = 3000;
  uint32_t burst_packets = 0;  // packets per talk burst (each followed by 20 silent blocks); 0: one burst
  double step_ms = 200.0;      // kStep: extra delay from half way on
  uint32_t seed = 7;
};

inline std::vector<Arrival> MakeArrivalTrace(const TraceShape& shape) {
  std::mt19937 rng(shape.seed);
  std::normal_distribution<double> gauss(0.0, shape.sigma_ms);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Arrival> out;
  double send_ms = 0.0;
  uint32_t burst = 0;
  for (uint32_t i = 0; i < shape.packets; ++i) {
    if (shape.burst_packets && i > 0 && i % shape.burst_packets == 0) {
      ++burst;
      send_ms += 20.0 * 20;
    }
    double delay = 40.0;
    switch (shape.law) {
      case Jitter::kGauss: delay += std::abs(gauss(rng)); break;
      case Jitter::kPareto:
        // Mostly calm, with heavy-tailed bursts now and then.
        if (unit(rng) < 0.05) delay += shape.sigma_ms * (std::pow(1.0 - unit(rng), -1.0 / 1.5) - 1.0) * 4.0;
        else delay += std::abs(gauss(rng)) * 0.2;
        break;
      case Jitter::kStep: delay += std::abs(gauss(rng)) + (i >= shape.packets / 2 ? shape.step_ms : 0.0); break;
    }
    const bool last_of_burst = shape.burst_packets && (i + 1) % shape.burst_packets == 0;
    const Arrival a{send_ms + delay, send_ms, i, burst & 3, last_of_burst ? 0u : 1u};
    send_ms += 20.0;
    if (unit(rng) < shape.loss) continue;
    out.push_back(a);
    if (unit(rng) < shape.duplicates) out.push_back({a.arrival_ms + 5.0 * unit(rng), a.send_ms, a.index, a.talk_burst, a.voice});
  }
  std::stable_sort(out.begin(), out.end(), [](const Arrival& x, const Arrival& y) { return x.arrival_ms < y.arrival_ms; });
  return out;
}
