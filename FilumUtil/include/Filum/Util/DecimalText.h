// Decimal text of 32-bit integers with a minimum width filled with leading zeros.
#pragma once

#include <cstdint>
#include <string>

namespace Filum::Util {

// 0 gives as many zeros as the minimum asks for (none for a minimum of 0).
std::string FormatDecimal(uint32_t value, uint32_t minimum);
// A negative value gives "-" and its magnitude, padded so that both reach the minimum.
std::string FormatDecimal(int32_t value, uint32_t minimum);

}  // namespace Filum::Util
