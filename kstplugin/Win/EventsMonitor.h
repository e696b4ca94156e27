// The process's remote-control input monitor. On the controlled side it watches the local
// user's pointer (XInput2 raw events on the root: the injector's own XTEST device is ours,
// every other device is the user) and keeps the plug-in's floating windows click-through
// while records are injected. On the controlling side it takes Alt and the Windows keys, and
// the keys pressed with them, from the browser and the window manager while the tile's
// top-level window has the focus (a passive grab on those keys), and posts them to the tile.
#pragma once

#include <condition_variable>
#include <future>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/Window.h"

class EventsMonitor {
 public:
  static constexpr std::int32_t kMouse = 0, kKeyboard = 1, kNone = 2;

  static EventsMonitor& instance();
  EventsMonitor();
  ~EventsMonitor();
  EventsMonitor(const EventsMonitor&) = delete;
  EventsMonitor& operator=(const EventsMonitor&) = delete;

  // Stops what runs, then starts the watch of `kind`; returns the registered key message for
  // kKeyboard (0 otherwise or on failure).
  std::uint32_t Start(std::int32_t kind);
  void Stop();
  void SetPluginWindow(kst::platform::HWND window);
  void PostMessageToSlave(std::uintptr_t action, std::uint32_t virtualKey);
  // On: the overlay windows take no input; off: their own styles come back.
  void setWindowsTransparent(bool on);

  // The local user's last pointer input on the process clock; none before any.
  std::optional<std::int64_t> lastLocalInputTick();
  // Counts the local inputs seen; a test waits until the count passes `seen`.
  std::uint64_t waitForLocalInput(std::uint64_t seen);
  std::uint64_t localInputs();
  std::int32_t hookKind();
  bool windowsTransparent();
  // The local user moved or clicked: injection waits, the overlay windows take clicks again.
  void noteLocalInput();

 private:
  struct Overlay {
    std::string className, title;  // empty for any
    kst::platform::HWND window = 0;
    kst::platform::LONG_PTR savedStyle = 0;
  };
  void watchLocalInput(int wakeFd, std::promise<void>& ready);
  void captureKeys(int wakeFd, kst::platform::HWND app, std::promise<void>& ready);
  void restoreStylesLocked();

  std::mutex lock_;
  std::condition_variable localInputSeen_;
  bool windowsTransparent_ = false;
  std::vector<Overlay> overlayWindows_;
  std::optional<std::int64_t> lastLocalInputTick_;
  std::uint64_t localInputs_ = 0;
  std::int32_t hookKind_ = kNone;
  kst::platform::HWND appWindow_ = 0, slaveWindow_ = 0;
  std::uint32_t blockedKeysMessage_ = 0;
  std::thread hookThread_;
  int wakePipe_[2] = {-1, -1};
};
