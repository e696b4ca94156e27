/*
 * Plain decision functions without state, used when a capturer is set up and when the cursor is
 * reported: flags, names and monitor lists go in, a choice comes out.
 */
#include "ScreenCaptureRules.h"

#include <cstdlib>

namespace KST {

// The first matching rule wins, so the complete feature goes before plain duplication. An
// application share without a duplication rule that fits falls through to GDI, where globalHooks
// sets the hook; with application duplication it is always 1.
FeatureChoice getFeatureType(bool completeDuplication, bool duplication, bool applicationShare, bool laterThan61,
                             bool globalHooks) {
  if (completeDuplication && !applicationShare) return {kFeatureScreenDuplicationComplete, 0, false};
  if (completeDuplication && applicationShare && laterThan61) return {kFeatureApplicationDuplication, 1, false};
  if (duplication && laterThan61) {
    if (!applicationShare) return {kFeatureScreenDuplication, 0, false};
    return {kFeatureApplicationGdi, globalHooks ? 1 : 0, false};
  }
  if (applicationShare) return {kFeatureApplicationGdi, globalHooks ? 1 : 0, false};
  return {kFeatureApplicationGdi, 0, true};
}

int captureFpsForCores(int physicalCores) { return physicalCores < 4 ? 2 : 5; }

int cursorTypeForName(std::string_view name) {
  // The names the window layer gives the system cursors, in the order of the type numbers.
  struct Entry {
    std::string_view name;
    int type;
  };
  static constexpr Entry kTypes[] = {
      {"left_ptr", 0},           {"xterm", 1},          {"hand2", 2},
      {"sb_h_double_arrow", 3},  {"sb_v_double_arrow", 4}, {"crosshair", 5},
      {"X_cursor", 6},           {"watch", 17},         {"sb_up_arrow", 18},
      {"bottom_right_corner", 19}, {"bottom_left_corner", 20}, {"fleur", 21},
      {"question_arrow", 23},
  };
  // A linear search; an unlisted name gets 0, the same number as left_ptr.
  for (const Entry& e : kTypes)
    if (e.name == name) return e.type;
  return 0;
}

MonitorChoice chooseMonitor(const std::vector<kst::platform::MONITORINFO>& monitors, int captureId) {
  MonitorChoice c;
  if (monitors.empty()) return c;
  // The first monitor counts as primary when none carries the flag.
  c.primary = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i].dwFlags == kst::platform::MONITORINFOF_PRIMARY) {
      c.primary = int(i);
      break;
    }
  if (captureId < 0 || std::size_t(captureId) >= monitors.size()) {
    // safe stays false here, even though the primary is taken.
    c.index = c.primary;
    c.invalidIndex = true;
    return c;
  }
  c.index = captureId;
  if (c.index == c.primary) {
    c.safe = true;
    return c;
  }
  const auto& p = monitors[std::size_t(c.primary)].rcMonitor;
  const auto& m = monitors[std::size_t(c.index)].rcMonitor;
  const long pw = std::labs(long(p.right) - p.left), ph = std::labs(long(p.bottom) - p.top);
  const long mw = std::labs(long(m.right) - m.left), mh = std::labs(long(m.bottom) - m.top);
  // One larger side is enough: a 1080x1920 monitor beside a 1920x1080 primary is too large because
  // of its height.
  c.tooLarge = pw < mw || ph < mh;
  c.safe = !c.tooLarge;
  return c;
}

}  // namespace KST
