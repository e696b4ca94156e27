// Synthetic desktop input in the shape of SendInput, and the lock keys' state. The backend
// injects through XTest; tests put a recording service in its place.
#pragma once

#include <cstdint>
#include <span>

#include "platform/window/Window.h"

namespace kst::platform {

constexpr DWORD INPUT_MOUSE = 0, INPUT_KEYBOARD = 1;

constexpr DWORD MOUSEEVENTF_MOVE = 0x0001, MOUSEEVENTF_LEFTDOWN = 0x0002, MOUSEEVENTF_LEFTUP = 0x0004,
                MOUSEEVENTF_RIGHTDOWN = 0x0008, MOUSEEVENTF_RIGHTUP = 0x0010, MOUSEEVENTF_MIDDLEDOWN = 0x0020,
                MOUSEEVENTF_MIDDLEUP = 0x0040, MOUSEEVENTF_XDOWN = 0x0080, MOUSEEVENTF_XUP = 0x0100,
                MOUSEEVENTF_WHEEL = 0x0800, MOUSEEVENTF_HWHEEL = 0x1000, MOUSEEVENTF_MOVE_NOCOALESCE = 0x2000,
                MOUSEEVENTF_VIRTUALDESK = 0x4000, MOUSEEVENTF_ABSOLUTE = 0x8000;
constexpr DWORD XBUTTON1 = 1, XBUTTON2 = 2;
constexpr DWORD KEYEVENTF_EXTENDEDKEY = 0x0001, KEYEVENTF_KEYUP = 0x0002;
constexpr std::uint16_t VK_CAPITAL = 0x14, VK_NUMLOCK = 0x90, VK_SCROLL = 0x91;

struct MOUSEINPUT {
  std::int32_t dx = 0, dy = 0;  // absolute: 0..65535 over the primary monitor or the virtual desktop
  std::int32_t mouseData = 0;   // wheel delta or X button
  DWORD dwFlags = 0;
  std::uintptr_t dwExtraInfo = 0;
};

struct KEYBDINPUT {
  std::uint16_t wVk = 0;
  std::uint16_t wScan = 0;
  DWORD dwFlags = 0;
  DWORD time = 0;
  std::uintptr_t dwExtraInfo = 0;
};

struct INPUT {
  DWORD type = INPUT_MOUSE;
  MOUSEINPUT mi;
  KEYBDINPUT ki;
};

class InputService {
 public:
  virtual ~InputService() = default;
  // Injects the inputs in order; the number injected.
  virtual UINT SendInput(std::span<const INPUT> inputs) = 0;
  // Bit 0 of GetKeyState: whether Caps, Num or Scroll Lock is on (false for other keys).
  virtual bool KeyToggled(std::uint16_t virtualKey) = 0;
};

InputService& inputService();
void setInputService(InputService* replacement);

}  // namespace kst::platform
