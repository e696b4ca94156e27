// The remote-control input mapper's base: the controlling side maps its tile's window messages
// into input records, the controlled side injects records as desktop input. Also the helpers
// every mapper shares and the debug text of a record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "marrow/clientcore/callmanager/CallManagerTypes.h"

namespace FB {
class PluginWindow;
}

// Record event types; the class and flag bits are in rdc_input.h and below.
enum RdcEventType : std::uint8_t {
  RDC_MOUSEEVENT_MOVE = 1,
  RDC_MOUSEEVENT_LEFTDOWN = 2,
  RDC_MOUSEEVENT_LEFTUP = 3,
  RDC_MOUSEEVENT_RIGHTDOWN = 4,
  RDC_MOUSEEVENT_RIGHTUP = 5,
  RDC_MOUSEEVENT_MIDDLEDOWN = 6,
  RDC_MOUSEEVENT_MIDDLEUP = 7,
  RDC_MOUSEEVENT_4BUTTONDOWN = 8,
  RDC_MOUSEEVENT_4BUTTONUP = 9,
  RDC_MOUSEEVENT_5BUTTONDOWN = 10,
  RDC_MOUSEEVENT_5BUTTONUP = 11,
  RDC_MOUSEEVENT_SCROLL = 12,
  RDC_KEYEVENT_KEYDOWN = 100,
  RDC_KEYEVENT_KEYUP = 101,
  RDC_KEYEVENT_KEYSYNC = 102,
  RDC_CURSOR_CHANGE = 200,
};
constexpr std::uint32_t RDC_MOUSEEVENTF_DRAG = 0x100;
constexpr std::uint32_t RDC_KEYEVENTF_EXTENDEDKEY = 0x10000, RDC_KEYEVENTF_SCANCODE = 0x20000,
                        RDC_KEYEVENTF_UNICODE = 0x40000;

class FBtoRDCEventMapper {
 public:
  static constexpr std::int32_t kController = 1;  // maps its tile's input
  static constexpr std::int32_t kControlled = 2;  // injects

  explicit FBtoRDCEventMapper(std::int32_t role = kController) : role_(role) {}
  virtual ~FBtoRDCEventMapper() = default;
  // Appends the records of one window message of the tile; true when it appended any.
  virtual bool mapEvent(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                        std::vector<kst_rdc_input>& records) = 0;
  virtual bool injectEvent(const kst_rdc_input& record) = 0;
  // Starts the process-wide input monitor with `mode` (0 local mouse watch, 1 key capture).
  virtual void registerBlockedKeysMessage(std::int32_t mode) { (void)mode; }
  virtual void stopEventsMonitor() {}
  // The window whose client area positions are normalised; null for none.
  virtual void setPluginWindow(FB::PluginWindow* window) { pluginWindow_ = window; }
  // The monitor whose area injected positions cover; -1 for none.
  virtual void setPlatformSpecificMonitorId(std::int32_t index) { (void)index; }

  // The number after the id's last backslash (0 without a backslash or a number there); -1
  // for an empty id.
  void setMonitorFromDeviceId(const std::string& deviceId);
  // Client pixels to 0..65535 across the plug-in window; both 0 without a window.
  void toNormalizedCoordinates(int x, int y, std::uint32_t& outX, std::uint32_t& outY) const;

  std::int32_t role() const { return role_; }
  FB::PluginWindow* pluginWindow() const { return pluginWindow_; }

 protected:
  std::int32_t role_;
  FB::PluginWindow* pluginWindow_ = nullptr;
};

const char* rdcEventTypeName(std::uint32_t eventType);
std::string mouseFlagsText(std::uint32_t flags);
std::string keyboardFlagsText(std::uint32_t flags);
std::string formatRdcInput(const kst_rdc_input& record);
// The mapper's debug trace; silent in release builds.
void rdcTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
