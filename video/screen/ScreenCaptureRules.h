// The screen capturer's decisions that depend on nothing but their inputs: which monitor is
// captured and whether it is safe for the capture program, which capture mechanism is asked
// for, the capture rate and the cursor type numbers reported to the page.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/monitors/Monitors.h"

namespace KST {

// The mechanisms of the capture program (its AppCaptureFeature numbers).
enum AppCaptureFeature : int {
  kFeatureApplicationGdi = 1,
  kFeatureScreenDuplication = 2,
  kFeatureScreenDuplicationComplete = 3,
  kFeatureApplicationDuplication = 4,
};

struct FeatureChoice {
  int feature = kFeatureApplicationGdi;
  int globalHook = 0;
  bool unknown = false;  // a screen with neither duplication feature
};

FeatureChoice getFeatureType(bool completeDuplication, bool duplication, bool applicationShare, bool laterThan61,
                             bool globalHooks);

// 2 frames per second below four physical cores, else 5.
int captureFpsForCores(int physicalCores);

// The cursor type number of a cursor known by its XFIXES name; 0 for any other.
int cursorTypeForName(std::string_view name);

struct MonitorChoice {
  int index = -1;  // into the monitor list; -1 when the list is empty
  int primary = -1;
  bool safe = false;
  bool invalidIndex = false;  // the capture id was beyond the list: the primary is taken
  bool tooLarge = false;      // a secondary wider or taller than the primary
};

MonitorChoice chooseMonitor(const std::vector<kst::platform::MONITORINFO>& monitors, int captureId);

// A 16-bit 5-6-5 pixel as a 32-bit 0x00RRGGBB word, the low bits of each channel zero.
constexpr std::uint32_t expand565(std::uint16_t p) {
  return ((std::uint32_t(p & 0xF800) | ((p >> 3) & 0xFC)) << 8) | ((std::uint32_t(p) << 3) & 0xFF);
}

}  // namespace KST
