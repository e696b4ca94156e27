// X events of a plug-in window as the window messages a plug-in expects: each message goes
// out as an FB::WindowsEvent first, and its specific event (mouse, key, refresh) follows only
// when no handler took the message.
#pragma once

#include <memory>
#include <vector>

#include "FB/PluginEvents.h"
#include "FB/PluginWindow.h"

namespace FB {

struct WindowMessage {
  WindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam, std::unique_ptr<PluginEvent> then = nullptr)
      : event(message, wParam, lParam), specific(std::move(then)) {}
  WindowsEvent event;
  std::unique_ptr<PluginEvent> specific;
};

// One per window: it remembers the last press, since X reports no double clicks.
class XEventTranslator {
 public:
  // `window` is the X window the events belong to (0 for a windowless instance).
  explicit XEventTranslator(unsigned long window = 0) : window_(window) {}
  std::vector<WindowMessage> translate(const void* xevent);

 private:
  unsigned long window_;
  unsigned lastButton_ = 0;
  unsigned long lastPressTime_ = 0;
  int lastX_ = 0, lastY_ = 0;
};

// Sends the messages in order; true when a handler handled any of them.
bool deliverMessages(PluginEventSource& source, std::vector<WindowMessage>& messages);

}  // namespace FB
