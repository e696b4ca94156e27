// The sub-system's view of a device (the public record plus what the hardware reports), the
// three built-in records the device manager serves itself, and their multi-line texts.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "voice/client/OVCL_Text.h"
#include "voice/client/OVCL_Types.h"

namespace OVCL {

namespace DeviceId {
bool isNoDevice(const OVCL_DeviceId& id);
bool isFollower(const OVCL_DeviceId& id);
// The identifier byte of the sub-system that owns the id: followers and No Device belong to
// the audio sub-system (0), other ids starting with 1 to the file devices (1).
inline constexpr uint8_t kAudioSubSystem = 0;
inline constexpr uint8_t kFileSubSystem = 1;
uint8_t owningSubSystem(const OVCL_DeviceId& id);
}  // namespace DeviceId

enum class HardwareType : uint32_t { Unknown = 0, PCI = 1, USB = 2 };
// "UNKNOWN", "PCI", "USB", else "UNDEFINED(n)".
std::string hardwareTypeToString(uint32_t type);

struct HardwareId {
  std::string name;
  uint32_t type = 0;
  uint32_t vendor = 0;
  uint32_t product = 0;
  uint32_t revision = 0;
};

// A value type: copies own their texts and arrays.
struct SSDevice {
  SSDevice();

  OVCL_DeviceInfo ovcl_device;
  HardwareId hardware_id;
  std::vector<std::pair<uint32_t, uint32_t>> rate_pairs;
  std::vector<uint32_t> supported_sample_rates;
  bool processing[9] = {};
  uint32_t spare = 0;
};

// Copies at most maxChars characters and always leaves the record's name terminated.
void setDeviceName(OVCL_DeviceInfo& info, const std::string& name, size_t maxChars = 255);

SSDevice makeNoDeviceEntry();
SSDevice makeDefaultAudioDeviceEntry();
SSDevice makeDefaultCommunicationsDeviceEntry();

// One line per field, each starting with indent.
std::ostream& printDeviceInfoMultiline(std::ostream& out, const OVCL_DeviceInfo& info,
                                       const std::string& indent);
std::ostream& printSubSystemDevice(std::ostream& out, const SSDevice& device, const std::string& indent,
                                   const std::string& step);

}  // namespace OVCL
