// The names and ids of the device lists' own entries, which the device manager and the
// plug-in's tables both use.
#pragma once

#include <string_view>

namespace KST {

// The entry put in front of every non-empty audio device list.
inline constexpr std::string_view kAutomaticDeviceName = "Automatic Device";
inline constexpr std::string_view kAutomaticDeviceId = "-1";

// The screen capturer as a pseudo camera.
inline constexpr std::string_view kScreenShareDeviceName = "Screen Share";
inline constexpr std::string_view kScreenShareDeviceId = "{7306149c-b8c7-4227-9946-6d6316edc64f}";

}  // namespace KST
