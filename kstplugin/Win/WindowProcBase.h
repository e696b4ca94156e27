// The base of the plug-in's own windows (presenter widget, "No Video" label, toolbar, tooltip):
// registers a window class once per process, creates the window with the object as its creation
// parameter and routes the window's messages to the object's onMessage. Also the process-wide
// table of 100 ms thread timers whose callbacks carry a context.
#pragma once

#include <cstdint>
#include <string>

#include "platform/window/Window.h"

class WindowProcBase {
 public:
  using TimerCallback = void (*)(void* context, kst::platform::UINT_PTR timerId);
  static constexpr kst::platform::UINT kTimerPeriodMs = 100;

  WindowProcBase() = default;
  virtual ~WindowProcBase();
  WindowProcBase(const WindowProcBase&) = delete;
  WindowProcBase& operator=(const WindowProcBase&) = delete;

  // Handles a message of the window; false leaves it to the default procedure.
  virtual bool onMessage(kst::platform::UINT message, kst::platform::WPARAM wParam, kst::platform::LPARAM lParam,
                         kst::platform::LRESULT* result);

  // The class's atom; a name registered before (by any object) answers its stored atom, also 0
  // when that registration failed. The procedure is always wndProc.
  std::uint16_t registerWindowClass(kst::platform::WNDCLASS windowClass);
  bool createWindow(kst::platform::DWORD exStyle, const std::string& title, kst::platform::DWORD style, int x, int y,
                    int width, int height, kst::platform::HWND parentWindow);
  void destroyWindow();
  static kst::platform::LRESULT wndProc(kst::platform::HWND window, kst::platform::UINT message,
                                        kst::platform::WPARAM wParam, kst::platform::LPARAM lParam);

  // A 100 ms timer of the calling thread calling callback(context, id); 0 when none was made.
  static kst::platform::UINT_PTR startTimer(TimerCallback callback, void* context);
  // Ids not in the table are ignored.
  static void stopTimer(kst::platform::UINT_PTR timerId);

  kst::platform::HWND hwnd = 0;
  kst::platform::HWND parent = 0;
  std::uint8_t flag = 0;  // for derived classes
  std::string className;
};
