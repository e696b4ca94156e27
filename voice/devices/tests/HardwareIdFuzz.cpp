// Input: an endpoint's property text. Read as a device-interface text, as a tagged field whose
// tag is the first four bytes, and as microphone-array geometry bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "voice/devices/HardwareIds.h"
#include "voice/devices/MicArrayGeometry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  uint16_t vendor, product, revision;
  uint32_t type;
  if (!OVCL::parseHardwareId(text, &vendor, &product, &revision, &type) || type > 2) __builtin_trap();
  if (type == 0 && (vendor | product | revision) != 0) __builtin_trap();
  if (size >= 4) {
    uint16_t value = 0;
    OVCL::parseHexField(text.substr(4), text.substr(0, 4), &value);
  }
  OVCL::MicArrayGeometry geometry(nullptr, data, size);
  uint32_t mask = 0;
  geometry.excludedMicrophones(&mask);
  if (geometry.Microphones().size() * OVCL::kMicCoordinateBytes + OVCL::kMicArrayHeaderBytes > (size < 18 ? 18 : size))
    __builtin_trap();
  return 0;
}
