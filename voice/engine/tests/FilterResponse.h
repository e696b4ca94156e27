// Frequency response of a filter kernel, measured from its impulse response: the kernel runs
// on a unit impulse and the response is evaluated by a DFT at the asked frequency.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

#include "voice/engine/biquad_cascade.h"

namespace filter_response {

// Runs `block` on one 32-sample slice after another (first call gets the impulse).
inline std::vector<float> Impulse(const std::function<void(const float*, float*)>& block, uint32_t n) {
  std::vector<float> in(n, 0.0f), out(n, 0.0f);
  in[0] = 1.0f;
  for (uint32_t t = 0; t < n; t += 32) block(in.data() + t, out.data() + t);
  return out;
}

inline double Magnitude(const std::vector<float>& h, double freq, double rate) {
  std::complex<double> sum = 0;
  const double w = 2 * std::numbers::pi * freq / rate;
  for (size_t n = 0; n < h.size(); ++n) sum += double{h[n]} * std::polar(1.0, -w * double(n));
  return std::abs(sum);
}

inline double Db(double magnitude) {
  return 20 * std::log10(magnitude);
}

// The impulse response of a fresh cascade over a shared configuration.
inline std::vector<float> CascadeImpulse(const biquad_cascade_config* config, uint32_t n = 8192) {
  biquad_cascade* cascade = nullptr;
  output_eq_create(&cascade, config);
  auto h = Impulse([&](const float* in, float* out) { biquad_cascade_process(cascade, in, out, 32); }, n);
  output_eq_destroy(&cascade);
  return h;
}

}  // namespace filter_response
