// The least echo a fixed canceller of per-band whole-block taps can leave: per microphone and
// bin, the least-squares fit of the microphone's spectra to the references' spectra of that bin
// (and, with neighbours > 0, of the bins beside it) over the last `taps` blocks, fitted over the
// span it is measured on. An adaptive canceller of that form cannot do better on a fixed room.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace best_subband {

using cd = std::complex<double>;
// spectra[block][bin]
using Spectra = std::vector<std::vector<std::complex<float>>>;

// Solves R w = p in place (R Hermitian, n x n, row-major) by Cholesky; false when R is singular.
inline bool Solve(std::vector<cd>& r, std::vector<cd>& p, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    double d = r[j * n + j].real();
    for (size_t k = 0; k < j; ++k) d -= std::norm(r[j * n + k]);
    if (d <= 0) return false;
    d = std::sqrt(d);
    r[j * n + j] = d;
    for (size_t i = j + 1; i < n; ++i) {
      cd s = r[i * n + j];
      for (size_t k = 0; k < j; ++k) s -= r[i * n + k] * std::conj(r[j * n + k]);
      r[i * n + j] = s / d;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    cd s = p[i];
    for (size_t k = 0; k < i; ++k) s -= r[i * n + k] * p[k];
    p[i] = s / r[i * n + i].real();
  }
  for (size_t i = n; i-- > 0;) {
    cd s = p[i];
    for (size_t k = i + 1; k < n; ++k) s -= std::conj(r[k * n + i]) * p[k];
    p[i] = s / r[i * n + i].real();
  }
  return true;
}

// Residual spectra of each microphone after the best filter, fitted over blocks [from, to).
// Bins at or above `bins` keep the microphone's value. taps[bin]: whole-block taps of that bin.
inline std::vector<Spectra> Residuals(const std::vector<Spectra>& mics, const std::vector<Spectra>& refs, size_t from,
                                      size_t to, uint32_t bins, const std::vector<uint32_t>& taps,
                                      uint32_t neighbours) {
  std::vector<Spectra> out = mics;
  const size_t blocks = mics[0].size();
  const int width = static_cast<int>(mics[0][0].size());
  std::vector<cd> x, r, p;
  for (uint32_t bin = 0; bin < bins; ++bin) {
    const int lo = std::max(0, static_cast<int>(bin) - static_cast<int>(neighbours));
    const int hi = std::min(width - 1, static_cast<int>(bin + neighbours));
    const size_t k_taps = taps[bin];
    const size_t n = refs.size() * static_cast<size_t>(hi - lo + 1) * k_taps;
    auto gather = [&](size_t t) {
      x.assign(n, cd{});
      size_t i = 0;
      for (const Spectra& ref : refs)
        for (int b = lo; b <= hi; ++b)
          for (size_t k = 0; k < k_taps; ++k, ++i)
            if (t >= k) x[i] = cd(ref[t - k][static_cast<size_t>(b)]);
    };
    for (size_t m = 0; m < mics.size(); ++m) {
      r.assign(n * n, cd{});
      p.assign(n, cd{});
      for (size_t t = from; t < to; ++t) {
        gather(t);
        const cd y = cd(mics[m][t][bin]);
        for (size_t i = 0; i < n; ++i) {
          p[i] += x[i] * std::conj(y);
          for (size_t j = 0; j <= i; ++j) r[i * n + j] += x[i] * std::conj(x[j]);
        }
      }
      double trace = 0;
      for (size_t i = 0; i < n; ++i) trace += r[i * n + i].real();
      // A whisper of loading keeps silent bins solvable and changes nothing audible.
      for (size_t i = 0; i < n; ++i) r[i * n + i] += 1e-9 * trace / static_cast<double>(n) + 1e-30;
      if (!Solve(r, p, n)) continue;
      for (size_t t = 0; t < blocks; ++t) {
        gather(t);
        cd e = cd(mics[m][t][bin]);
        for (size_t i = 0; i < n; ++i) e -= std::conj(p[i]) * x[i];
        out[m][t][bin] = {static_cast<float>(e.real()), static_cast<float>(e.imag())};
      }
    }
  }
  return out;
}

// Power of the spectra over blocks [from, to), all bins, all channels.
inline double Power(const std::vector<Spectra>& s, size_t from, size_t to) {
  double sum = 0;
  for (const Spectra& c : s)
    for (size_t t = from; t < to && t < c.size(); ++t)
      for (const auto& v : c[t]) sum += std::norm(std::complex<double>(v));
  return sum;
}

}  // namespace best_subband
