/*
 * Sums the squares of a frame after shifting each one right, with the shift chosen from the
 * largest magnitude and the frame length before the summing starts.
 */
#include "audio/common_audio/signal_processing/energy.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace {

// Shift that lets `times` squares of the largest magnitude add up without overflow.
int ScalingSquare(const std::int16_t* v, std::size_t length, std::size_t times) {
  int largest = 0;
  // Widened to int because the magnitude of -32768 does not fit 16 bits.
  for (std::size_t i = 0; i < length; ++i) largest = std::max(largest, std::abs(static_cast<int>(v[i])));
  if (largest == 0) return 0;
  const std::uint32_t square = static_cast<std::uint32_t>(largest) * static_cast<std::uint32_t>(largest);
  // 32767 squared has 2 leading zero bits, so headroom is 1; 160 terms need 8 bits, giving a shift
  // of 7.
  const int headroom = std::countl_zero(square) - 1;  // bits free below the sign bit
  const int needed = std::bit_width(static_cast<std::uint64_t>(times));
  return needed > headroom ? needed - headroom : 0;
}

}  // namespace

std::int32_t WebRtcSpl_Energy(const std::int16_t* vector, std::size_t length, int* scale_factor) {
  const int scaling = ScalingSquare(vector, length, length);
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < length; ++i) sum += (static_cast<std::int32_t>(vector[i]) * vector[i]) >> scaling;
  if (scale_factor != nullptr) *scale_factor = scaling;
  return static_cast<std::int32_t>(sum);
}
