#include "tools/voicetables/resampler_taps_design.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace voicetables {
namespace {

constexpr int kTapsPerFactor = 24;

// Desired amplitude and weight of the least-squares fit at v (units of pi / factor): flat to
// 0.8, a raised-cosine edge from 0.815 to 1.09 (about -2.6 dB at 0.9 and -15 dB at 1.0), then
// the stop band, weighted hardest from 1.2 on where it must stay below -83 dB. A windowed
// sinc of this length cannot hold both the edge and -83 dB from 1.2; the weighted fit does.
constexpr double kEdgeFrom = 0.815, kEdgeTo = 1.09;

double Desired(double v) {
  if (v <= kEdgeFrom) return 1.0;
  if (v >= kEdgeTo) return 0.0;
  return 0.5 * (1.0 + std::cos(std::numbers::pi * (v - kEdgeFrom) / (kEdgeTo - kEdgeFrom)));
}

double Weight(double v) {
  if (v <= 0.8) return 1.0;
  if (v < kEdgeTo) return 0.05;
  if (v < 1.2) return 100.0;
  return 2e6;
}

// Solves the symmetric positive definite system a x = b (Cholesky).
std::vector<double> Solve(std::vector<double> a, std::vector<double> b, int n) {
  for (int j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (int k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
    if (d <= 0) throw std::runtime_error("normal equations not positive definite");
    d = std::sqrt(d);
    a[j * n + j] = d;
    for (int i = j + 1; i < n; ++i) {
      double s = a[i * n + j];
      for (int k = 0; k < j; ++k) s -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = s / d;
    }
  }
  for (int i = 0; i < n; ++i) {
    double s = b[i];
    for (int k = 0; k < i; ++k) s -= a[i * n + k] * b[k];
    b[i] = s / a[i * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (int k = i + 1; k < n; ++k) s -= a[k * n + i] * b[k];
    b[i] = s / a[i * n + i];
  }
  return b;
}

}  // namespace

std::vector<double> DesignLeastSquares(int factor) {
  // Amplitude A(v) = sum_m c_m cos(w (m + 1/2)), w = pi v / factor, for the 12 x factor
  // coefficients of one half; the taps are c_m / 2 mirrored about the centre.
  const int half = kTapsPerFactor * factor / 2;
  const double step = 1.0 / 200.0;
  std::vector<double> normal(static_cast<size_t>(half) * half, 0.0), rhs(half, 0.0), basis(half);
  for (double v = 0.0; v <= factor; v += step) {
    const double weight = Weight(v), want = Desired(v);
    const double w = std::numbers::pi * v / factor;
    for (int m = 0; m < half; ++m) basis[m] = std::cos(w * (m + 0.5));
    for (int i = 0; i < half; ++i) {
      const double wi = weight * basis[i];
      rhs[i] += wi * want;
      double* row = &normal[static_cast<size_t>(i) * half];
      for (int k = 0; k <= i; ++k) row[k] += wi * basis[k];
    }
  }
  for (int i = 0; i < half; ++i)
    for (int k = i + 1; k < half; ++k) normal[i * half + k] = normal[k * half + i];
  const std::vector<double> c = Solve(normal, rhs, half);
  std::vector<double> taps(2 * half);
  for (int m = 0; m < half; ++m) taps[half + m] = taps[half - 1 - m] = c[m] / 2.0;
  return taps;
}

std::vector<double> ResampleKernel(const std::vector<double>& taps24, int factor) {
  // Natural cubic spline through the factor-24 taps, padded with zeros on both sides.
  const int pad = 4;
  const int n = static_cast<int>(taps24.size()) + 2 * pad;
  std::vector<double> y(n, 0.0);
  for (size_t i = 0; i < taps24.size(); ++i) y[pad + i] = taps24[i];
  std::vector<double> m(n, 0.0), c(n, 0.0), d(n, 0.0);
  // Tridiagonal system for the second derivatives (Thomas algorithm), m[0] = m[n-1] = 0.
  for (int i = 1; i < n - 1; ++i) {
    const double rhs = 6.0 * (y[i + 1] - 2.0 * y[i] + y[i - 1]);
    const double denom = 4.0 - (i > 1 ? c[i - 1] : 0.0);
    c[i] = 1.0 / denom;
    d[i] = (rhs - (i > 1 ? d[i - 1] : 0.0)) / denom;
  }
  for (int i = n - 2; i >= 1; --i) m[i] = d[i] - c[i] * (i < n - 2 ? m[i + 1] : 0.0);
  const int count = kTapsPerFactor * factor;
  const double ratio = 24.0 / factor;
  std::vector<double> taps(count);
  for (int t = 0; t < count; ++t) {
    const double x = (t + 0.5) * ratio - 0.5 + pad;
    const int i = static_cast<int>(std::floor(x));
    const double u = x - i, w = 1.0 - u;
    taps[t] = ratio * (w * y[i] + u * y[i + 1] +
                       ((w * w * w - w) * m[i] + (u * u * u - u) * m[i + 1]) / 6.0);
  }
  return taps;
}

void NormaliseDc(std::vector<double>& taps, double sum) {
  double s = 0.0;
  for (double t : taps) s += t;
  for (double& t : taps) t *= sum / s;
}

double ResponseDb(const std::vector<double>& taps, int factor, double v) {
  // Linear phase: the amplitude is a cosine sum over one half about the centre.
  const size_t n = taps.size();
  const double w = std::numbers::pi * v / factor;
  double amplitude = 0.0, dc = 0.0;
  for (size_t k = 0; k < n; ++k) {
    const double offset = static_cast<double>(k) - (n - 1) / 2.0;
    amplitude += taps[k] * std::cos(w * offset);
    dc += taps[k];
  }
  return 20.0 * std::log10(std::fabs(amplitude / dc) + 1e-300);
}

}  // namespace voicetables
