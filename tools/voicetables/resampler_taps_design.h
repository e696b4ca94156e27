// Design of the resampler's prototype low-pass filters: linear phase, 24 x factor taps,
// frequencies in units of pi / factor. Shared by the table generator and its checks.
#pragma once

#include <vector>

namespace voicetables {

// Weighted least-squares design for a table factor (2, 3, 4, 6, 12 or 24).
std::vector<double> DesignLeastSquares(int factor);
// The factor-24 design read as a continuous kernel (cubic spline) at another factor's taps.
std::vector<double> ResampleKernel(const std::vector<double>& taps24, int factor);
// Scales the taps so that they sum to `sum`.
void NormaliseDc(std::vector<double>& taps, double sum);
// |H| in dB at frequency v (units of pi / factor), relative to the DC gain.
double ResponseDb(const std::vector<double>& taps, int factor, double v);

}  // namespace voicetables
