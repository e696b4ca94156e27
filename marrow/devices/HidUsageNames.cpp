/*
 * Finds the name of a HID usage by a linear search through a constant table whose rows are pulled
 * in from an include.
 */
#include "marrow/devices/HidUsageNames.h"

namespace kst::devices {
namespace {

struct UsageName {
  std::uint16_t page;
  std::uint16_t usage;
  const char* name;
};

constexpr UsageName kUsageNames[] = {
#include "marrow/devices/HidUsageNames.inc"
};

}  // namespace

const char* hidUsageName(std::uint16_t page, std::uint16_t usage) {
  for (const UsageName& row : kUsageNames) {
    if (row.page == page && row.usage == usage) return row.name;
  }
  return "Unknown Usage";
}

}  // namespace kst::devices
