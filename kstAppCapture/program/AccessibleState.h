// A window's accessibility state as the capture reads it: a window that is gone is unavailable,
// an unmapped one invisible.
#pragma once

#include <cstdint>

#include "platform/window/Window.h"

namespace kst::appcapture {

constexpr std::uint32_t STATE_SYSTEM_UNAVAILABLE = 0x1;
constexpr std::uint32_t STATE_SYSTEM_INVISIBLE = 0x8000;

inline std::uint32_t getAccessibleState(platform::HWND window) {
  if (!window || !platform::IsWindow(window)) return STATE_SYSTEM_UNAVAILABLE;
  return platform::IsWindowVisible(window) ? 0 : STATE_SYSTEM_INVISIBLE;
}

}  // namespace kst::appcapture
