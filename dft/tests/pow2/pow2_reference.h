// Double-precision references for the power-of-two transform tests.
#pragma once

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace pow2test {

using Cd = std::complex<double>;

// Supplies the inputs, expected results and error measure for the power-of-two tests. Seeded
// random floats go both to the code under test and to FFTW in double precision; paired or flatten
// then scales the reference spectrum and lays it out like the tested output, and relativeError
// reduces the two to one number. The same seed repeats the same input, so a failure can be
// reproduced.
inline std::vector<float> randomFloats(int64_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(n));
  for (auto& x : v) x = dist(gen);
  return v;
}

// Complex DFT of interleaved floats, sign -1 forward, +1 inverse (no normalisation).
inline std::vector<Cd> complexDft(const float* x, int64_t n, int sign) {
  std::vector<Cd> in(n), out(n);
  for (int64_t i = 0; i < n; ++i) in[i] = {x[2 * i], x[2 * i + 1]};
  // FFTW_ESTIMATE leaves the arrays alone while planning, so in can be filled first; measuring
  // flags would overwrite it.
  fftw_plan p = fftw_plan_dft_1d(static_cast<int>(n), reinterpret_cast<fftw_complex*>(in.data()),
                                 reinterpret_cast<fftw_complex*>(out.data()), sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD,
                                 FFTW_ESTIMATE);
  fftw_execute(p);
  fftw_destroy_plan(p);
  return out;
}

// Spectrum X[0..N/2] of N reals.
inline std::vector<Cd> realDft(const float* x, int64_t n) {
  std::vector<double> in(x, x + n);
  std::vector<Cd> out(n / 2 + 1);
  fftw_plan p = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.data(), reinterpret_cast<fftw_complex*>(out.data()),
                                     FFTW_ESTIMATE);
  fftw_execute(p);
  fftw_destroy_plan(p);
  return out;
}

// The paired layout [R0, R(N/2), R1, I1, ...] of a spectrum.
inline std::vector<double> paired(const std::vector<Cd>& X, int64_t n, double scale) {
  // Bins 0 and n/2 of a real signal have no imaginary part, so n floats suffice: n = 8 gives R0,
  // R4, R1, I1, R2, I2, R3, I3.
  std::vector<double> out(n);
  out[0] = X[0].real() * scale;
  out[1] = X[n / 2].real() * scale;
  for (int64_t k = 1; k < n / 2; ++k) {
    out[2 * k] = X[k].real() * scale;
    out[2 * k + 1] = X[k].imag() * scale;
  }
  return out;
}

// ||got - want|| / ||want|| over n values.
template <typename A, typename B>
double relativeError(const A& got, const B& want, int64_t n) {
  double e = 0, w = 0;
  for (int64_t i = 0; i < n; ++i) {
    e += (double(got[i]) - double(want[i])) * (double(got[i]) - double(want[i]));
    w += double(want[i]) * double(want[i]);
  }
  // An all-zero want gives the absolute error instead of dividing by zero. A NaN in got carries
  // through and fails the callers' EXPECT_LT.
  return std::sqrt(e / (w > 0 ? w : 1));
}

inline std::vector<double> flatten(const std::vector<Cd>& X, double scale) {
  std::vector<double> out(2 * X.size());
  for (size_t i = 0; i < X.size(); ++i) {
    out[2 * i] = X[i].real() * scale;
    out[2 * i + 1] = X[i].imag() * scale;
  }
  return out;
}

// A float buffer whose data starts offsetBytes past a 64-byte boundary.
class OffsetBuffer {
 public:
  // The 32 extra floats are 128 bytes: rounding up takes at most 63, leaving room for offsets up
  // to 64. Offsets must be multiples of 4 to keep the floats aligned.
  OffsetBuffer(int64_t floats, int offsetBytes) : raw_(static_cast<size_t>(floats) + 32) {
    auto base = reinterpret_cast<uintptr_t>(raw_.data());
    base = ((base + 63) & ~uintptr_t{63}) + static_cast<uintptr_t>(offsetBytes);
    data_ = reinterpret_cast<float*>(base);
  }
  float* data() { return data_; }

 private:
  std::vector<float> raw_;
  float* data_;
};

}  // namespace pow2test
