// The device database image the library starts with (generated; see tools/voicetables).
#pragma once

#include <cstddef>
#include <cstdint>

namespace OVCL {
extern const uint8_t kBuiltinDeviceDatabase[];
extern const size_t kBuiltinDeviceDatabaseSize;
}  // namespace OVCL
