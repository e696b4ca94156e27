// Frame energy of 16-bit samples in 32 bits: each square is shifted right by the scaling that
// keeps the sum of `length` squares within 31 bits; the scaling is returned, not applied.
#pragma once

#include <cstddef>
#include <cstdint>

std::int32_t WebRtcSpl_Energy(const std::int16_t* vector, std::size_t length, int* scale_factor);
