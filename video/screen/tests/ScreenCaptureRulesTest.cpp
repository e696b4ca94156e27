// The capturer's pure decisions: mechanism choice, rate, cursor types, monitor choice and safety.
#include <gtest/gtest.h>

#include "ScreenCaptureRules.h"
#include "video/capture/device_info_ds.h"

namespace KST {
namespace {

using kst::platform::MONITORINFO;

TEST(ScreenCaptureRules, FeatureTableFirstMatchWins) {
  struct Case {
    bool complete, duplication, application, later, hooks;
    int feature, hook;
    bool unknown;
  };
  const Case cases[] = {
      {true, true, false, true, true, 3, 0, false},     // complete duplication, screen
      {true, false, true, true, true, 4, 1, false},     // complete duplication, application
      {false, true, false, true, true, 2, 0, false},    // duplication, screen
      {false, true, true, true, true, 1, 1, false},     // duplication, application: the record's hooks
      {false, true, true, true, false, 1, 0, false},
      {true, false, true, false, true, 1, 1, false},    // application otherwise
      {false, false, false, true, true, 1, 0, true},    // screen otherwise: unknown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.complete << c.duplication << c.application << c.later << c.hooks);
    const FeatureChoice f = getFeatureType(c.complete, c.duplication, c.application, c.later, c.hooks);
    EXPECT_EQ(f.feature, c.feature);
    EXPECT_EQ(f.globalHook, c.hook);
    EXPECT_EQ(f.unknown, c.unknown);
  }
}

TEST(ScreenCaptureRules, RateAndCursorTypes) {
  EXPECT_EQ(captureFpsForCores(1), 2);
  EXPECT_EQ(captureFpsForCores(3), 2);
  EXPECT_EQ(captureFpsForCores(4), 5);
  EXPECT_EQ(cursorTypeForName("left_ptr"), 0);
  EXPECT_EQ(cursorTypeForName("xterm"), 1);
  EXPECT_EQ(cursorTypeForName("hand2"), 2);
  EXPECT_EQ(cursorTypeForName("watch"), 17);  // the wait cursor comes before the app-starting one
  EXPECT_EQ(cursorTypeForName("fleur"), 21);
  EXPECT_EQ(cursorTypeForName("question_arrow"), 23);
  EXPECT_EQ(cursorTypeForName("some-theme-cursor"), 0);
  EXPECT_EQ(cursorTypeForName(""), 0);
}

MONITORINFO monitor(int left, int width, int height, bool primary) {
  MONITORINFO m;
  m.handle = std::uintptr_t(left + 1);
  m.rcMonitor = {left, 0, left + width, height};
  m.dwFlags = primary ? kst::platform::MONITORINFOF_PRIMARY : 0;
  return m;
}

TEST(ScreenCaptureRules, MonitorChoiceAndSafety) {
  // The primary is listed second.
  const std::vector<MONITORINFO> list = {monitor(0, 800, 600, false), monitor(800, 640, 480, true),
                                         monitor(1440, 640, 480, false), monitor(2080, 640, 600, false)};
  struct Case {
    int id, index;
    bool safe, invalid, tooLarge;
  };
  const Case cases[] = {
      {1, 1, true, false, false},   // the primary
      {2, 2, true, false, false},   // a secondary of the primary's size
      {0, 0, false, false, true},   // wider
      {3, 3, false, false, true},   // taller only
      {4, 1, false, true, false},   // beyond the list: the primary, not safe
      {-1, 1, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const MonitorChoice m = chooseMonitor(list, c.id);
    EXPECT_EQ(m.index, c.index);
    EXPECT_EQ(m.primary, 1);
    EXPECT_EQ(m.safe, c.safe);
    EXPECT_EQ(m.invalidIndex, c.invalid);
    EXPECT_EQ(m.tooLarge, c.tooLarge);
  }
  EXPECT_EQ(chooseMonitor({}, 0).index, -1);
}

// A screen is any id that begins with the screen-share id; its monitor is the number after
// the last backslash.
TEST(ScreenCaptureRules, ScreenIdsAndMonitorIndexes) {
  using webrtc::videocapturemodule::DeviceInfoDS;
  struct Case {
    const char* id;
    bool screen;
    int index;
  };
  const Case cases[] = {
      {"{7306149c-b8c7-4227-9946-6d6316edc64f}", true, 0},
      {"{7306149c-b8c7-4227-9946-6d6316edc64f}\\2", true, 2},
      {"{7306149c-b8c7-4227-9946-6d6316edc64f}-extra\\a\\3", true, 3},
      {"{7306149c-b8c7-4227-9946-6d6316edc64f}\\x", true, 0},
      {"{7306149c-b8c7-4227-9946-6d6316edc64f}\\99999999999999999999", true, 100000},
      {"{7306149c-b8c7-4227-9946-6d6316edc64e}\\1", false, 0},
      {"/dev/video0", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(DeviceInfoDS::isScreenId(c.id), c.screen);
    EXPECT_EQ(DeviceInfoDS::parseMonitorIndex(c.id), c.index);
  }
}

TEST(ScreenCaptureRules, Expands565) {
  EXPECT_EQ(expand565(0xF800), 0xF80000u);
  EXPECT_EQ(expand565(0x07E0), 0x00FC00u);
  EXPECT_EQ(expand565(0x001F), 0x0000F8u);
  EXPECT_EQ(expand565(0xFFFF), 0xF8FCF8u);
}

}  // namespace
}  // namespace KST
