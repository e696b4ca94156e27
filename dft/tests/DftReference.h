// Double-precision reference spectra (FFTW's double API) and comparison helpers.
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

namespace dfttest {

using Cd = std::complex<double>;

constexpr double pi = 3.14159265358979323846;

// FFTW's planner is not thread-safe.
inline std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}

// Complex DFT in double; sign -1 forward, +1 inverse (unnormalised).
inline std::vector<Cd> referenceDft(const std::vector<Cd>& x, int sign) {
  const int n = int(x.size());
  std::vector<Cd> in(x), out(x.size());
  fftw_plan plan;
  {
    std::lock_guard<std::mutex> lock(plannerMutex());
    plan = fftw_plan_dft_1d(n, reinterpret_cast<fftw_complex*>(in.data()),
                            reinterpret_cast<fftw_complex*>(out.data()),
                            sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
  }
  fftw_execute(plan);
  {
    std::lock_guard<std::mutex> lock(plannerMutex());
    fftw_destroy_plan(plan);
  }
  return out;
}

inline std::vector<float> randomSignal(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

// Packed real spectrum [R0, R1, I1, ..., (R(N/2))] of x in double, times factor.
inline std::vector<double> packedSpectrum(const std::vector<float>& x, double factor) {
  const size_t N = x.size();
  std::vector<Cd> z(N);
  for (size_t i = 0; i < N; ++i) z[i] = x[i];
  const auto X = referenceDft(z, -1);
  std::vector<double> p(N);
  p[0] = X[0].real() * factor;
  for (size_t k = 1; 2 * k < N; ++k) {
    p[2 * k - 1] = X[k].real() * factor;
    p[2 * k] = X[k].imag() * factor;
  }
  if (N % 2 == 0 && N > 1) p[N - 1] = X[N / 2].real() * factor;
  return p;
}

// Largest absolute difference relative to the largest reference magnitude.
template <typename A, typename B>
double relativeError(const A& got, const B& want) {
  double err = 0, mag = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    err = std::max(err, std::abs(double(got[i]) - double(want[i])));
    mag = std::max(mag, std::abs(double(want[i])));
  }
  return mag > 0 ? err / mag : err;
}

}  // namespace dfttest
