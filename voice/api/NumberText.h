// Small number and text helpers of the conference core.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "voice/common/Exception.h"

namespace OVConferenceClient {

// Decimal with leading zeros up to `width` characters; never cut. 0 gives `width` zeros.
std::string UIntToDecimalString(uint32_t value, uint32_t width);

// Backslash sequences for the characters a JSON string cannot hold as they are; other control
// characters as \u00XX so the text stays valid JSON.
std::string EscapeJsonString(const std::string& text);

}  // namespace OVConferenceClient

namespace OVC {

// The value in the target type; throws OVC::Exception when it does not fit.
template <typename To, typename From>
To NumericCast(From value) {
  static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
  if constexpr (std::is_signed_v<From> == std::is_signed_v<To>) {
    if (value < std::numeric_limits<To>::min() || value > std::numeric_limits<To>::max())
      throw Exception(kConversionError);
  } else if constexpr (std::is_signed_v<From>) {
    if (value < 0 || static_cast<std::make_unsigned_t<From>>(value) > std::numeric_limits<To>::max())
      throw Exception(kConversionError);
  } else {
    if (value > static_cast<std::make_unsigned_t<To>>(std::numeric_limits<To>::max()))
      throw Exception(kConversionError);
  }
  return static_cast<To>(value);
}

}  // namespace OVC
