// Names of HID usages, used to label report fields in logs.
#pragma once

#include <cstdint>

namespace kst::devices {

// The name of the first row matching page and usage; "Unknown Usage" without one.
const char* hidUsageName(std::uint16_t page, std::uint16_t usage);

}  // namespace kst::devices
