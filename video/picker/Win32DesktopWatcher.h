// The picker's watcher: a hidden window on the thread that started it, which hears of display
// changes (RandR screen changes stand for WM_DISPLAYCHANGE), watches the shared process and
// takes the screen capturer's word that it gave up on the shared application. That thread must
// dispatch window messages; WatchProcess and StopWatchingProcess may come from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/process/Processes.h"
#include "video/picker/WindowPicker.h"

namespace talk_base {

class Win32WindowPicker;
class X11PickerDisplay;

class Win32DesktopWatcher final : public DesktopWatcher {
 public:
  static constexpr const char* kClassName = "WindowBaseClass";
  static constexpr const char* kWindowTitle = "libjingle Win32DesktopWatcher Window";
  static constexpr kst::platform::UINT_PTR kDisplayChangeTimer = 33, kProcessWatchTimer = 34;
  static constexpr kst::platform::UINT kDisplayChangeDelayMs = 100, kProcessWatchMs = 500;
  // Posted by the screen capturer when it gave up on the shared application.
  static constexpr kst::platform::UINT kCapturerGaveUp = 1124;

  // The process watch is changed on the window's thread: other threads send these.
  static constexpr kst::platform::UINT kWatchProcess = kst::platform::WM_APP + 1,
                                       kStopWatchingProcess = kst::platform::WM_APP + 2;

  explicit Win32DesktopWatcher(Win32WindowPicker* owner) : owner_(owner) {}
  ~Win32DesktopWatcher() override;

  bool Start() override;
  void Stop() override;
  void WatchProcess(std::uint32_t processId) override;
  void StopWatchingProcess() override;

  kst::platform::HWND window() const { return window_; }
  bool OnMessage(kst::platform::UINT message, kst::platform::WPARAM wParam, kst::platform::LPARAM lParam,
                 kst::platform::LRESULT* result);

 private:
  static kst::platform::LRESULT procedure(kst::platform::HWND window, kst::platform::UINT message,
                                          kst::platform::WPARAM wParam, kst::platform::LPARAM lParam);
  void onProcessWatch();
  void watchProcess(std::uint32_t processId);
  void stopWatchingProcess();

  Win32WindowPicker* owner_;
  kst::platform::HWND window_ = 0;
  std::unique_ptr<X11PickerDisplay> screenChanges_;
  // Used on the window's thread only (the thread of Start, or any before Start).
  std::uint32_t processId_ = 0;
  std::unique_ptr<kst::platform::Process> process_;
};

}  // namespace talk_base
