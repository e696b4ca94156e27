/*
 * Picks a monitor from a device id, scales window positions into the record range, and turns input
 * records into trace text. The coordinate conversion reads the plug-in window pointer held by the
 * base class, so a window has to be set before it yields anything but zeros. The text helpers keep
 * no state: formatRdcInput chooses a layout by the record's class bit and fills it from the event
 * name and flag helpers.
 */
#include "FBtoRDCEventMapper.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "FB/PluginWindow.h"
#include "talk/base/logging.h"

// std::from_chars skips no blanks and leaves index at 0 when it fails. A tail of "12ab" selects
// 12, while "ab3" or a number too large for 32 bits selects 0.
void FBtoRDCEventMapper::setMonitorFromDeviceId(const std::string& deviceId) {
  if (deviceId.empty()) return setPlatformSpecificMonitorId(-1);
  const std::size_t slash = deviceId.rfind('\\');
  const std::string_view tail =
      slash == std::string::npos ? std::string_view() : std::string_view(deviceId).substr(slash + 1);
  std::int32_t index = 0;
  std::from_chars(tail.data(), tail.data() + tail.size(), index);  // leading number; 0 without one
  setPlatformSpecificMonitorId(index);
}

void FBtoRDCEventMapper::toNormalizedCoordinates(int x, int y, std::uint32_t& outX, std::uint32_t& outY) const {
  outX = outY = 0;
  if (!pluginWindow_) return;
  const FB::PluginWindow::Rect bounds = pluginWindow_->getBounds();
  // Aims at the middle of a pixel: with size 100 a step is 655.35, so pixel 0 gives 327, 50 gives
  // 33095 and 99 gives 65207.
  const auto scale = [](int v, std::uint32_t size) -> std::uint32_t {
    // Without this test position 0 would become 0 * infinity, a NaN that passes both range checks
    // and has no defined integer conversion.
    if (size == 0) return 0;
    const double f = 65535.0 / size;
    const double value = v * f + f / 2;
    // Outside the window (a drag that left it) the value is kept within the record's range.
    return value <= 0 ? 0 : value >= 65535 ? 65535 : static_cast<std::uint32_t>(value);
  };
  outX = scale(x, bounds.width);
  outY = scale(y, bounds.height);
}

// The results are string literals, so callers neither free nor copy them. Types without a case,
// such as RDC_CURSOR_CHANGE, take the default text.
const char* rdcEventTypeName(std::uint32_t eventType) {
  switch (eventType) {
    case RDC_MOUSEEVENT_MOVE: return "RDC_MOUSEEVENT_MOVE ";
    case RDC_MOUSEEVENT_LEFTDOWN: return "RDC_MOUSEEVENT_LEFTDOWN ";
    case RDC_MOUSEEVENT_LEFTUP: return "RDC_MOUSEEVENT_LEFTUP ";
    case RDC_MOUSEEVENT_RIGHTDOWN: return "RDC_MOUSEEVENT_RIGHTDOWN ";
    case RDC_MOUSEEVENT_RIGHTUP: return "RDC_MOUSEEVENT_RIGHTUP ";
    case RDC_MOUSEEVENT_MIDDLEDOWN: return "RDC_MOUSEEVENT_MIDDLEDOWN ";
    case RDC_MOUSEEVENT_MIDDLEUP: return "RDC_MOUSEEVENT_MIDDLEUP ";
    case RDC_MOUSEEVENT_4BUTTONDOWN: return "RDC_MOUSEEVENT_4BUTTONDOWN ";
    case RDC_MOUSEEVENT_4BUTTONUP: return "RDC_MOUSEEVENT_4BUTTONUP ";
    case RDC_MOUSEEVENT_5BUTTONDOWN: return "RDC_MOUSEEVENT_5BUTTONDOWN ";
    case RDC_MOUSEEVENT_5BUTTONUP: return "RDC_MOUSEEVENT_5BUTTONUP ";
    case RDC_MOUSEEVENT_SCROLL: return "RDC_MOUSEEVENT_SCROLL ";
    case RDC_KEYEVENT_KEYDOWN: return "RDC_KEYEVENT_KEYDOWN ";
    case RDC_KEYEVENT_KEYUP: return "RDC_KEYEVENT_KEYUP ";
    case RDC_KEYEVENT_KEYSYNC: return "RDC_KEYEVENT_KEYSYNC ";
    default: return "unknown event_type ";
  }
}

std::string mouseFlagsText(std::uint32_t flags) { return (flags & RDC_MOUSEEVENTF_DRAG) ? "RDC_MOUSEEVENTF_DRAG " : ""; }

// The bits are independent, so several names can follow one another; no known bit gives an empty
// string.
std::string keyboardFlagsText(std::uint32_t flags) {
  std::string text;
  if (flags & RDC_KEYEVENTF_EXTENDEDKEY) text += "KEYEVENTF_EXTENDEDKEY ";
  if (flags & RDC_KEYEVENTF_SCANCODE) text += "KEYEVENTF_SCANCODE ";
  if (flags & RDC_KEYEVENTF_UNICODE) text += "KEYEVENTF_UNICODE ";
  return text;
}

std::string formatRdcInput(const kst_rdc_input& record) {
  char text[256];
  // The mouse bit is tested first, so a record carrying both class bits prints as mouse.
  if (record.flags & RDC_INPUT_MOUSE) {
    // The temporary flags string lives until the whole call ends, which keeps its c_str() valid
    // here.
    std::snprintf(text, sizeof text, "mouse: %s: x=%d, y=%d, mouseData=%d, flags=%08x (%s)",
                  rdcEventTypeName(record.eventType), record.x(), record.y(), static_cast<std::int32_t>(record.data),
                  record.flags, mouseFlagsText(record.flags).c_str());
  } else if (record.flags & RDC_INPUT_KEYBOARD) {
    std::snprintf(text, sizeof text, "keyboard: %s: virtual=%04x, flags=%08x (%s)", rdcEventTypeName(record.eventType),
                  static_cast<unsigned>(record.virtualKey()), record.flags, keyboardFlagsText(record.flags).c_str());
  } else {
    return "unknown: ";
  }
  return text;
}

void rdcTrace(const char* format, ...) {
#ifdef NDEBUG
  (void)format;
#else
  char text[512];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 511 characters plus the terminator.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LOG(LS_VERBOSE) << text;
#endif
}
