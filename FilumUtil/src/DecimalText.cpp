/*
 * Writes integers as decimal text, padded with leading zeros to a minimum width.
 */
#include "Filum/Util/DecimalText.h"

namespace Filum::Util {

std::string FormatDecimal(uint32_t value, uint32_t minimum) {
  std::string digits;
  for (; value != 0; value /= 10) digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
  if (digits.size() < minimum) digits.insert(0, minimum - digits.size(), '0');
  return digits;
}

std::string FormatDecimal(int32_t value, uint32_t minimum) {
  if (value >= 0) return FormatDecimal(static_cast<uint32_t>(value), minimum);
  // Negating as unsigned also covers INT32_MIN. The sign counts towards the width: -5 with minimum
  // 3 gives "-05".
  uint32_t magnitude = 0u - static_cast<uint32_t>(value);
  return "-" + FormatDecimal(magnitude, minimum > 1 ? minimum - 1 : 0);
}

}  // namespace Filum::Util
