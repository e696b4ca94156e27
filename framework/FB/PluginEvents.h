// Events a plug-in window sends to its plug-in object.
#pragma once

#include <cstdint>

namespace FB {

struct PluginEvent {
  virtual ~PluginEvent() = default;
};

struct MouseButtonEvent : PluginEvent {
  enum MouseButton { MouseButton_None = -1, MouseButton_Left = 0, MouseButton_Middle = 1, MouseButton_Right = 2 };
  MouseButtonEvent(MouseButton button, int x, int y, unsigned modifiers = 0)
      : m_Btn(button), m_x(x), m_y(y), m_state(modifiers) {}
  MouseButton m_Btn;
  int m_x, m_y;
  unsigned m_state;
};
struct MouseDownEvent : MouseButtonEvent {
  using MouseButtonEvent::MouseButtonEvent;
};
struct MouseUpEvent : MouseButtonEvent {
  using MouseButtonEvent::MouseButtonEvent;
};
struct MouseMoveEvent : PluginEvent {
  MouseMoveEvent(int x, int y) : m_x(x), m_y(y) {}
  int m_x, m_y;
};
struct MouseDoubleClickEvent : PluginEvent {
  MouseDoubleClickEvent(int x, int y) : m_x(x), m_y(y) {}
  int m_x, m_y;
};

struct KeyEvent : PluginEvent {
  // The key as a keysym and as a Windows virtual-key code.
  KeyEvent(uint32_t key, uint32_t osKey, unsigned modifiers = 0) : m_key(key), m_os_key(osKey), m_state(modifiers) {}
  uint32_t m_key, m_os_key;
  unsigned m_state;
};
struct KeyDownEvent : KeyEvent {
  using KeyEvent::KeyEvent;
};
struct KeyUpEvent : KeyEvent {
  using KeyEvent::KeyEvent;
};

struct AttachedEvent : PluginEvent {};
struct DetachedEvent : PluginEvent {};
struct RefreshEvent : PluginEvent {};
struct ResizedEvent : PluginEvent {};

// A window message, sent before the specific event it becomes; that event follows only when
// no handler handled the message. A handler may set the message's result.
struct WindowsEvent : PluginEvent {
  WindowsEvent(uint32_t message, uintptr_t wparam, intptr_t lparam) : uMsg(message), wParam(wparam), lParam(lparam) {}
  uint32_t uMsg;
  uintptr_t wParam;
  intptr_t lParam;
  intptr_t lRes = 0;
};

}  // namespace FB
