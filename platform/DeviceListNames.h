// The names and ids of the device lists' own entries, which the device manager and the
// plug-in's tables both use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace KST {

// The entry put in front of every non-empty audio device list.
inline constexpr std::string_view kAutomaticDeviceName = "Automatic Device";
inline constexpr std::string_view kAutomaticDeviceId = "-1";

// The screen capturer as a pseudo camera.
inline constexpr std::string_view kScreenShareDeviceName = "Screen Share";
inline constexpr std::string_view kScreenShareDeviceId = "{7306149c-b8c7-4227-9946-6d6316edc64f}";

// Every monitor and shared application is the pseudo camera's id with "\\<screen>" and, for
// an application, "\\<identity>" after it; whatever follows the id names the source.
inline bool isScreenShareDeviceId(std::string_view id) {
  return id.substr(0, kScreenShareDeviceId.size()) == kScreenShareDeviceId;
}

inline std::string screenShareDeviceId(std::int32_t screen, std::uint64_t identity) {
  std::string id = std::string(kScreenShareDeviceId) + "\\" + std::to_string(screen);
  if (identity != 0) id += "\\" + std::to_string(identity);
  return id;
}

// Monitors are counted from 1 in their names.
inline std::string screenShareDeviceName(std::int32_t screen) {
  return std::string(kScreenShareDeviceName) + " " + std::to_string(std::int64_t{screen} + 1);
}

}  // namespace KST
