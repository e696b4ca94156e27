// The classic in-place real DFT interface, carried out by the DFT kit.
// Forward (isgn 1): a[0] = R[0], a[1] = R[n/2], a[2k] = R[k], a[2k+1] = I[k] for 0 < k < n/2,
// with R[k] = sum a[j] cos(2 pi j k / n) and I[k] = sum a[j] sin(2 pi j k / n).
// Inverse (isgn -1) reads that layout and is unscaled: applied to a forward result it gives
// n/2 times the input. n is a power of two of at least 4; other lengths leave `a` as it is.
// `ip` and `w` are the caller's tables (ip[0] = 0 before first use, as usual); `w` serves as
// scratch and must hold n floats.
#pragma once

#include <cstddef>

void rdft(std::size_t n, int isgn, float* a, std::size_t* ip, float* w);
