// The window picker over the window layer and the display's monitors.
#pragma once

#include <memory>
#include <mutex>

#include "video/picker/Win32DesktopWatcher.h"
#include "video/picker/WindowPicker.h"
#include "video/picker/X11PickerDisplay.h"

namespace talk_base {

class Win32WindowPicker final : public WindowPicker {
 public:
  Win32WindowPicker();
  ~Win32WindowPicker() override;

  bool Init() override;
  bool IsVisible(kst::platform::HWND window) override;
  bool MoveToFront(kst::platform::HWND window) override;
  bool GetWindowList(WindowDescriptionList* windows) override;
  bool GetDesktopList(DesktopDescriptionList* desktops) override;
  bool GetWindowList(ApplicationDescriptionList* applications) override;
  bool GetDesktopDimensions(const DesktopDescription& desktop, int* width, int* height) override;
  std::uint8_t* GetDesktopThumbnail(const DesktopDescription& desktop, int width, int height) override;
  std::uint8_t* GetWindowThumbnail(kst::platform::HWND window, int width, int height) override;
  std::uint8_t* GetWindowIcon(const ApplicationDescription& application, int width, int height) override;
  void FreeImageBuffer(std::uint8_t* image) override;
  void SetSharedSource(std::uint32_t processId, int monitorIndex) override;
  void StopWatchingSharedProcess() override;
  bool IsSupported() override;

  // The layout check of the watcher: the decision bits (kLayoutChanged, kEndSharing).
  unsigned checkMonitorLayout();
  // Brings back the window that was in front before the last MoveToFront.
  void restoreForeground();
  Win32DesktopWatcher& watcher() { return *watcher_; }

 private:
  std::uint8_t* copyOut(const std::vector<std::uint8_t>& image);
  X11PickerDisplay* display();

  std::unique_ptr<Win32DesktopWatcher> watcher_;
  // The remembered list, the shared monitor, the window in front before MoveToFront and the
  // display connection: the watcher's thread and the caller's thread both use them.
  std::mutex mutex_;
  kst::platform::HMONITOR sharedMonitor_ = 0;
  int sharedMonitorIndex_ = -1;
  kst::platform::HWND foregroundBeforeMove_ = 0;
  std::unique_ptr<X11PickerDisplay> display_;
};

}  // namespace talk_base
