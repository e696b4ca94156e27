// Included only by the files built for AVX2, after their target pragma.
#pragma once

#include <immintrin.h>

namespace {

// Clears the upper halves of the vector registers on every way out of a 256-bit body. Left
// dirty, every 128-bit SSE instruction that follows on the thread (the caller's, or the kit's
// own 128-bit bodies) pays for it until something clears them. The compiler's own vzeroupper
// misses some exits (after a call to a function of the same file that it knows preserves some
// registers), so each entry point says it itself.
struct WideExit {
  WideExit() = default;
  WideExit(const WideExit&) = delete;
  WideExit& operator=(const WideExit&) = delete;
  ~WideExit() { _mm256_zeroupper(); }
};

}  // namespace
