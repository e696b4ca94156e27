// The audio client's range-tested narrowing, as far as the common helpers use it.
#pragma once

#include <cstdint>

#include "voice/common/Exception.h"

namespace OVCL {

// Throws OVC::Exception when the value is negative or above 4294967295.
inline uint32_t checkedNarrow(int64_t value) {
  if (value < 0 || value > static_cast<int64_t>(UINT32_MAX)) throw OVC::Exception(OVC::kConversionError);
  return static_cast<uint32_t>(value);
}

}  // namespace OVCL
