// The display's monitors, as RandR 1.5 lists them: in its order, with the primary marked and
// each monitor's name. A display without RandR has one monitor, the whole screen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/window/Window.h"

namespace kst::platform {

using HMONITOR = std::uintptr_t;

constexpr DWORD MONITOR_DEFAULTTONULL = 0, MONITOR_DEFAULTTOPRIMARY = 1, MONITOR_DEFAULTTONEAREST = 2;
constexpr DWORD MONITORINFOF_PRIMARY = 1;

struct MONITORINFO {
  HMONITOR handle = 0;  // stable while the monitor keeps its name
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags = 0;
  std::string szDevice;
};

std::vector<MONITORINFO> EnumDisplayMonitors();
bool GetMonitorInfo(HMONITOR monitor, MONITORINFO* info);
// The largest width and height among the display modes of the monitor's outputs; false when it
// has none (a monitor drawn on no output).
bool GetLargestDisplayMode(HMONITOR monitor, int* width, int* height);
// The monitor that holds the point, or by the flags when none does.
HMONITOR MonitorFromPoint(POINT point, DWORD flags);
// The monitor that shares most of the window's area, or by the flags when none does.
HMONITOR MonitorFromWindow(HWND window, DWORD flags);

}  // namespace kst::platform
