// The record every copy of the hook library shares: hook procedures running in other processes
// and the capture program read and write it with plain aligned stores and no lock, so its layout
// is fixed and checked here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kst::appcapture {

using WindowHandle = std::uintptr_t;
using MonitorHandle = std::uintptr_t;

constexpr std::size_t kSharedNameLength = 64;  // characters, the terminator included
constexpr std::size_t kMaxTargetPids = 10;

struct KstWindowTracking {
  std::uint8_t moving;
  WindowHandle window;
  std::int64_t moveEnd;  // performance-counter value; 0 when none yet
};

struct HookSharedData {
  char16_t stateMutexName[kSharedNameLength];
  char16_t stateMappingName[kSharedNameLength];
  std::uint32_t echoedPingStamp;
  std::uint8_t widgetMoving;
  std::uint8_t taskSwitching;
  std::uint8_t pingAcknowledged;
  std::uint8_t globalHookMode;
  std::uint8_t win8;
  std::uint8_t win10;
  std::uint32_t targetPids[kMaxTargetPids];
  WindowHandle widgetWindow;
  MonitorHandle monitor;
  WindowHandle frameWindow;
  std::uint32_t targetPidCount;
  std::int64_t widgetMoveEnd;
  KstWindowTracking kstWindows[2];
};

static_assert(sizeof(void*) == 8, "the hook library is built for 64-bit only");
static_assert(sizeof(HookSharedData) == 400);
static_assert(offsetof(HookSharedData, echoedPingStamp) == 256);
static_assert(offsetof(HookSharedData, targetPids) == 268);
static_assert(offsetof(HookSharedData, widgetWindow) == 312);
static_assert(offsetof(HookSharedData, targetPidCount) == 336);
static_assert(offsetof(HookSharedData, widgetMoveEnd) == 344);
static_assert(offsetof(HookSharedData, kstWindows) == 352);

// The names record of getSharedNames / setSharedNames.
struct SharedNames {
  char16_t mappingName[kSharedNameLength];
  char16_t mutexName[kSharedNameLength];
};

}  // namespace kst::appcapture
