/*
 * Checks both ends of remote-control input. On the controlling side window messages go through
 * mapEvent and come out as kst_rdc_input records; on the controlled side injectEvent turns such
 * records into system input, which the tests read from RecordingInput's sent list. Both fixtures
 * install that recorder with setInputService and remove it when they end. Both also run on a
 * FakeClock, since click counts and the hold-off after local input depend on time.
 */
#include "WinRDCEventMapper.h"

#include <gtest/gtest.h>

#include "EventsMonitor.h"
#include "FB/PluginWindow.h"
#include "platform/fake/FakeClock.h"
#include "platform/input/fake/RecordingInput.h"

namespace {

namespace platform = kst::platform;

class SizedWindow final : public FB::PluginWindow {
 public:
  SizedWindow(std::uint32_t width, std::uint32_t height) { setBounds({0, 0, width, height}); }
  bool isWindowless() const override { return true; }
  unsigned long getWindowId() const override { return 0; }
};

// For the mouse, value packs x and y as two 16-bit halves; for the keyboard it is the virtual key.
kst_rdc_input record(std::uint32_t flags, std::uint8_t type, std::uint32_t value, std::uint32_t data) {
  kst_rdc_input r;
  r.flags = flags;
  r.eventType = type;
  r.value = value;
  r.data = data;
  return r;
}

TEST(RdcInputText, RecordsPrintTheirClassNamesAndFlags) {
  kst_rdc_input mouse = record(0x80000100, 2, 0, 0);
  mouse.set_xy(100, 200);
  // The top flag bits choose the class, and mouse wins when both are set, as in 0xC0000000.
  // Positions print as unsigned halves, so 0xFFFFFFFF gives 65535 twice, while the data prints
  // signed: 0xFF880000 is -120 * 65536 = -7864320.
  const std::pair<kst_rdc_input, std::string> cases[] = {
      {mouse, "mouse: RDC_MOUSEEVENT_LEFTDOWN : x=100, y=200, mouseData=0, flags=80000100 (RDC_MOUSEEVENTF_DRAG )"},
      {record(0x40000000, 100, 0x41, 0), "keyboard: RDC_KEYEVENT_KEYDOWN : virtual=0041, flags=40000000 ()"},
      {record(0x40070000, 101, 0x5B, 1),
       "keyboard: RDC_KEYEVENT_KEYUP : virtual=005b, flags=40070000 "
       "(KEYEVENTF_EXTENDEDKEY KEYEVENTF_SCANCODE KEYEVENTF_UNICODE )"},
      {record(0x80000000, 77, 0xFFFFFFFF, 0x80000000),
       "mouse: unknown event_type : x=65535, y=65535, mouseData=-2147483648, flags=80000000 ()"},
      {record(0xC0000000, 12, 0, 0xFF880000), "mouse: RDC_MOUSEEVENT_SCROLL : x=0, y=0, mouseData=-7864320, flags=c0000000 ()"},
      {record(0x20000000, 200, 3, 9), "unknown: "},
      {record(0, 1, 0, 0), "unknown: "},
  };
  for (const auto& [r, text] : cases) EXPECT_EQ(formatRdcInput(r), text);
}

TEST(RdcMapper, MonitorIndexFollowsTheLastBackslash) {
  WinRDCEventMapper mapper(WinRDCEventMapper::kControlled);
  // Digits are read up to the first other character, so "3rd" gives 3. Text that does not start
  // with a digit and numbers too large for the index give 0; the empty id gives -1. One mapper
  // serves all cases, so each call has to replace the earlier index.
  const std::pair<std::string, std::int32_t> cases[] = {
      {"{7306149c-b8c7-4227-9946-6d6316edc64f}\\2", 2},
      {"screen\\a\\12", 12},
      {"", -1},
      {"no backslash", 0},
      {"trailing\\", 0},
      {"screen\\x1", 0},
      {"screen\\3rd", 3},
      {"screen\\99999999999", 0},
  };
  for (const auto& [id, index] : cases) {
    mapper.setMonitorFromDeviceId(id);
    EXPECT_EQ(mapper.monitorIndex(), index) << id;
  }
}

class ControllingSide : public ::testing::Test {
 protected:
  platform::FakeClock clock;
  platform::RecordingInput input;
  SizedWindow window{640, 360};
  WinRDCEventMapper mapper{WinRDCEventMapper::kController};
  std::vector<kst_rdc_input> records;

  ControllingSide() {
    platform::setInputService(&input);
    mapper.setPluginWindow(&window);
  }
  // The global service points at the member input, so it has to be cleared before that member is
  // destroyed.
  ~ControllingSide() override { platform::setInputService(nullptr); }
  // Clears the records first, so the one returned comes from this message. It suits only messages
  // the mapper should take, because a refusal fails the test; refused ones call mapEvent directly.
  kst_rdc_input map(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    records.clear();
    EXPECT_TRUE(mapper.mapEvent(message, wParam, lParam, records)) << message;
    return records.empty() ? kst_rdc_input{} : records.back();
  }
};

TEST_F(ControllingSide, PositionsAreNormalisedOverTheWindow) {
  std::uint32_t x, y;
  // The middle of the pixel is scaled to 0..65535 and cut to an integer: 0.5 * 65535 / 640 = 51.2
  // gives 51, and 639.5 * 65535 / 640 = 65483.8 gives 65483.
  mapper.toNormalizedCoordinates(0, 0, x, y);
  EXPECT_EQ(x, 51u);
  mapper.toNormalizedCoordinates(639, 359, x, y);
  EXPECT_EQ(x, 65483u);
  EXPECT_EQ(y, 65443u);
  mapper.setPluginWindow(nullptr);
  // Without a window there is no size to divide by, and both coordinates come out as 0.
  mapper.toNormalizedCoordinates(639, 359, x, y);
  EXPECT_EQ(x, 0u);
  EXPECT_EQ(y, 0u);
}

TEST_F(ControllingSide, MovesAreSentOnceAndCarryTheHeldButton) {
  kst_rdc_input move = map(platform::WM_MOUSEMOVE, 0, platform::MAKELPARAM(639, 0));
  EXPECT_EQ(move.flags, RDC_INPUT_MOUSE);
  EXPECT_EQ(move.eventType, RDC_MOUSEEVENT_MOVE);
  EXPECT_EQ(move.x(), 65483);
  EXPECT_EQ(move.data, 0u);
  EXPECT_FALSE(mapper.mapEvent(platform::WM_MOUSEMOVE, 0, platform::MAKELPARAM(639, 0), records));
  const std::pair<std::uintptr_t, std::uint32_t> held[] = {
      {platform::MK_LBUTTON, 2}, {platform::MK_RBUTTON, 4}, {platform::MK_MBUTTON, 6}};
  int x = 0;
  for (const auto& [keys, code] : held) {
    // x grows each time because a move to the position last sent would be dropped.
    move = map(platform::WM_MOUSEMOVE, keys, platform::MAKELPARAM(++x, 0));
    EXPECT_EQ(move.flags, RDC_INPUT_MOUSE | RDC_MOUSEEVENTF_DRAG);
    EXPECT_EQ(move.data, code);
  }
}

TEST_F(ControllingSide, ADoubleClickCountsOneThenTwo) {
  const std::intptr_t at = platform::MAKELPARAM(10, 10);
  std::vector<std::pair<std::uint8_t, std::uint32_t>> got;
  for (std::uint32_t message : {platform::WM_LBUTTONDOWN, platform::WM_LBUTTONUP, platform::WM_LBUTTONDBLCLK,
                                platform::WM_LBUTTONUP}) {
    // For button records data is the click count. The double-click message goes out as an ordinary
    // left down, type 2, with a count of 2, and each up repeats the count of its down.
    const kst_rdc_input r = map(message, 0, at);
    got.emplace_back(r.eventType, r.data);
    clock.advanceMs(100);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{2, 1}, {3, 1}, {2, 2}, {3, 2}}));
  clock.advanceMs(platform::kDoubleClickMs + 1);
  EXPECT_EQ(map(platform::WM_RBUTTONDOWN, 0, at).data, 1u);
  // The high word of wParam names the X button, and 2 there means the fifth mouse button.
  EXPECT_EQ(map(platform::WM_XBUTTONDOWN, platform::MAKELPARAM(0, 2), at).eventType, RDC_MOUSEEVENT_5BUTTONDOWN);
  // An up long after its button went down is not a click.
  clock.advanceMs(platform::kDoubleClickMs + 1);
  EXPECT_EQ(map(platform::WM_MBUTTONUP, 0, at).data, 0u);
}

TEST_F(ControllingSide, WheelDeltasTakeTheirHalfOfTheData) {
  // The cast to 16 bits turns -120 into 0xFF88 with no sign bits above it. In the record the
  // vertical delta takes the upper half and the horizontal one the lower.
  const std::uintptr_t down = std::uintptr_t(std::uint16_t(-120)) << 16;
  EXPECT_EQ(map(platform::WM_MOUSEWHEEL, down, 0).data, 0xFF880000u);
  EXPECT_EQ(map(platform::WM_MOUSEHWHEEL, down, 0).data, 0x0000FF88u);
}

TEST_F(ControllingSide, KeysNameTheirSideAndTheLockState) {
  // The scan code sits from bit 16 of lParam upwards, above a repeat count of 1.
  const auto scan = [](unsigned code) { return std::intptr_t(1 | (code << 16)); };
  // Windows names both sides of Shift, Ctrl and Alt with one key code: 0x10, 0x11, 0x12. Shift and
  // Alt are told apart here by scan code, Ctrl by the extended bit 24: scan 29 gives 0xA2 without
  // it and 0xA3 with it.
  const std::tuple<std::uint32_t, std::uintptr_t, std::intptr_t, std::uint8_t, std::uint32_t> cases[] = {
      {platform::WM_KEYDOWN, 0x10, scan(42), RDC_KEYEVENT_KEYDOWN, 0xA0},
      {platform::WM_KEYUP, 0x10, scan(54), RDC_KEYEVENT_KEYUP, 0xA1},
      {platform::WM_KEYDOWN, 0x11, scan(29), RDC_KEYEVENT_KEYDOWN, 0xA2},
      {platform::WM_KEYDOWN, 0x11, scan(29) | (1 << 24), RDC_KEYEVENT_KEYDOWN, 0xA3},
      {platform::WM_SYSKEYDOWN, 0x12, scan(64), RDC_KEYEVENT_KEYDOWN, 0xA4},
      {platform::WM_SYSKEYUP, 0x12, scan(100), RDC_KEYEVENT_KEYUP, 0xA5},
      {platform::WM_KEYDOWN, 'A', scan(30), RDC_KEYEVENT_KEYDOWN, 'A'},
  };
  for (const auto& [message, key, lParam, type, sent] : cases) {
    const kst_rdc_input r = map(message, key, lParam);
    EXPECT_EQ(r.flags, RDC_INPUT_KEYBOARD);
    EXPECT_EQ(r.eventType, type);
    EXPECT_EQ(r.virtualKey(), std::int32_t(sent));
    EXPECT_EQ(r.data, 0u);
  }
  input.toggled[platform::VK_CAPITAL] = true;
  // A lock key's record carries its toggle state in data, which the controlled side compares with
  // its own.
  EXPECT_EQ(map(platform::WM_KEYDOWN, platform::VK_CAPITAL, scan(58)).data, 1u);
  EXPECT_FALSE(mapper.mapEvent(platform::WM_TIMER, 0, 0, records));
}

class ControlledSide : public ::testing::Test {
 protected:
  platform::FakeClock clock;
  platform::RecordingInput input;
  WinRDCEventMapper mapper{WinRDCEventMapper::kControlled};

  ControlledSide() {
    platform::setInputService(&input);
    // Whatever earlier tests left: the local user was last seen well before now.
    EventsMonitor::instance().noteLocalInput();
    clock.advanceMs(WinRDCEventMapper::kLocalInputHoldOffMs + 1);
  }
  ~ControlledSide() override { platform::setInputService(nullptr); }
};

TEST_F(ControlledSide, MouseRecordsBecomeOneInputEach) {
  kst_rdc_input move = record(RDC_INPUT_MOUSE, RDC_MOUSEEVENT_MOVE, 0, 0);
  move.set_xy(65535, 100);
  mapper.injectEvent(move);
  mapper.injectEvent(record(RDC_INPUT_MOUSE, RDC_MOUSEEVENT_LEFTDOWN, 0, 1));
  mapper.injectEvent(record(RDC_INPUT_MOUSE, RDC_MOUSEEVENT_5BUTTONUP, 0, 1));
  // One record, two inputs: the lower half 0x0078 goes out first as 120 horizontally, then the
  // upper half 0xFF88 as -120 vertically. So four records make five inputs.
  mapper.injectEvent(record(RDC_INPUT_MOUSE, RDC_MOUSEEVENT_SCROLL, 0, 0xFF880078));  // -120 up, 120 right
  ASSERT_EQ(input.sent.size(), 5u);
  using namespace platform;
  EXPECT_EQ(input.sent[0].mi.dwFlags, MOUSEEVENTF_MOVE | MOUSEEVENTF_MOVE_NOCOALESCE | MOUSEEVENTF_ABSOLUTE);
  EXPECT_EQ(input.sent[0].mi.dx, 65535);
  EXPECT_EQ(input.sent[0].mi.dy, 100);
  EXPECT_EQ(input.sent[1].mi.dwFlags, MOUSEEVENTF_LEFTDOWN);
  EXPECT_EQ(input.sent[2].mi.dwFlags, MOUSEEVENTF_XUP);
  EXPECT_EQ(input.sent[2].mi.mouseData, std::int32_t(XBUTTON2));
  EXPECT_EQ(input.sent[3].mi.dwFlags, MOUSEEVENTF_HWHEEL);
  EXPECT_EQ(input.sent[3].mi.mouseData, 120);
  EXPECT_EQ(input.sent[4].mi.dwFlags, MOUSEEVENTF_WHEEL);
  EXPECT_EQ(input.sent[4].mi.mouseData, -120);
  for (const INPUT& in : input.sent) EXPECT_EQ(in.mi.dwExtraInfo, 1u);
}

TEST_F(ControlledSide, LocalPointerInputHoldsMouseRecordsBackForTwoSeconds) {
  const kst_rdc_input click = record(RDC_INPUT_MOUSE, RDC_MOUSEEVENT_LEFTDOWN, 0, 1);
  const kst_rdc_input key = record(RDC_INPUT_KEYBOARD, RDC_KEYEVENT_KEYDOWN, 'A', 0);
  EventsMonitor::instance().noteLocalInput();
  clock.advanceMs(1999);
  mapper.injectEvent(click);
  mapper.injectEvent(key);  // keys are never held back
  ASSERT_EQ(input.sent.size(), 1u);
  EXPECT_EQ(input.sent[0].type, platform::INPUT_KEYBOARD);
  // The click at 1999 ms was dropped, not queued: at 2001 ms the new click adds just one entry to
  // sent.
  clock.advanceMs(2);
  mapper.injectEvent(click);
  ASSERT_EQ(input.sent.size(), 2u);
  EXPECT_EQ(input.sent[1].mi.dwFlags, platform::MOUSEEVENTF_LEFTDOWN);
}

TEST_F(ControlledSide, LockKeysAreBroughtInStepBeforeThePress) {
  using namespace platform;
  // On at the far end before its press (it reads 0 after), off here: one extra press and release.
  kst_rdc_input caps = record(RDC_INPUT_KEYBOARD, RDC_KEYEVENT_KEYDOWN, VK_CAPITAL, 0);
  caps.sequence = 77;
  // The extra pair turns the local lock on, and the record's own press then turns it off. Only
  // that last input is checked for the record's sequence, passed on as its time.
  mapper.injectEvent(caps);
  ASSERT_EQ(input.sent.size(), 3u);
  EXPECT_EQ(input.sent[0].ki.dwFlags, 0u);
  EXPECT_EQ(input.sent[1].ki.dwFlags, KEYEVENTF_KEYUP);
  EXPECT_EQ(input.sent[2].ki.dwFlags, 0u);
  EXPECT_EQ(input.sent[2].ki.time, 77u);
  EXPECT_FALSE(input.toggled[VK_CAPITAL]);  // off on both sides now
  mapper.injectEvent(record(RDC_INPUT_KEYBOARD, RDC_KEYEVENT_KEYUP, VK_CAPITAL, 0));
  mapper.injectEvent(record(RDC_INPUT_KEYBOARD, RDC_KEYEVENT_KEYDOWN, VK_CAPITAL, 1));  // agreed: just the press
  // Three inputs before, plus this release and press. A data of 1 means on after the press, hence
  // off before it, as it is here, so no correcting pair is added.
  ASSERT_EQ(input.sent.size(), 5u);
  EXPECT_TRUE(input.toggled[VK_CAPITAL]);
  mapper.injectEvent(record(RDC_INPUT_KEYBOARD | RDC_KEYEVENTF_EXTENDEDKEY, RDC_KEYEVENT_KEYUP, 0x2E, 0));
  EXPECT_EQ(input.sent.back().ki.dwFlags, KEYEVENTF_KEYUP | KEYEVENTF_EXTENDEDKEY);
}

TEST_F(ControlledSide, RecordsThatAreNotMouseOrKeyInputInjectNothing) {
  // A scroll with both halves 0 has nothing to turn, and event types of one class are refused
  // under the other's flag. The key 0x10041 would become the letter A if it were cut to 16 bits.
  const kst_rdc_input cases[] = {
      record(RDC_INPUT_MOUSE, 0, 0, 0),
      record(RDC_INPUT_MOUSE, 13, 0, 0),
      record(RDC_INPUT_MOUSE, RDC_KEYEVENT_KEYDOWN, 'A', 0),
      record(RDC_INPUT_MOUSE, RDC_MOUSEEVENT_SCROLL, 0, 0),
      record(RDC_INPUT_KEYBOARD, RDC_KEYEVENT_KEYSYNC, 'A', 0),
      record(RDC_INPUT_KEYBOARD, RDC_MOUSEEVENT_LEFTDOWN, 'A', 0),
      record(RDC_INPUT_KEYBOARD, RDC_KEYEVENT_KEYDOWN, 0, 0),
      record(RDC_INPUT_KEYBOARD, RDC_KEYEVENT_KEYDOWN, 0x10041, 0),
      record(RDC_INPUT_CURSOR, RDC_CURSOR_CHANGE, 1, 1),
      record(0, RDC_MOUSEEVENT_LEFTDOWN, 0, 0),
  };
  // injectEvent returns true for ignored records too, so its result does not tell whether anything
  // was injected.
  for (const kst_rdc_input& r : cases) EXPECT_TRUE(mapper.injectEvent(r));
  EXPECT_TRUE(input.sent.empty());
}

}  // namespace
