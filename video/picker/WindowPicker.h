// What a user can share, monitors and applications with their windows, and the watch over what
// is being shared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/window/Window.h"
#include "talk/base/sigslot.h"
#include "video/picker/PickerRules.h"

namespace talk_base {

struct WindowDescription {
  kst::platform::HWND window = 0;
  std::string title;  // UTF-8, at most kMaxWindowTitleCharacters characters
  int monitorIndex = 0;  // in the desktop list taken for the enumeration; its length when on none
  std::uint8_t slideShow = 0;
};
using WindowDescriptionList = std::vector<WindowDescription>;

struct ApplicationDescription {
  std::uint32_t processId = 0;
  std::string name;  // image path without its extension
  std::string description;
  std::string productName;
  std::string integrity;  // "low", "medium", "high" or "unknown"
  WindowDescriptionList windows;
};
using ApplicationDescriptionList = std::vector<ApplicationDescription>;

class WindowPicker {
 public:
  virtual ~WindowPicker() = default;
  virtual bool Init() = 0;
  virtual bool IsVisible(kst::platform::HWND window) = 0;
  virtual bool MoveToFront(kst::platform::HWND window) = 0;
  virtual bool GetWindowList(WindowDescriptionList* windows) = 0;
  virtual bool GetDesktopList(DesktopDescriptionList* desktops) = 0;
  virtual bool GetWindowList(ApplicationDescriptionList* applications) = 0;
  virtual bool GetDesktopDimensions(const DesktopDescription& desktop, int* width, int* height) = 0;
  // Images of width x height 32-bit pixels, rows top-down, or null; returned with
  // FreeImageBuffer.
  virtual std::uint8_t* GetDesktopThumbnail(const DesktopDescription& desktop, int width, int height) = 0;
  virtual std::uint8_t* GetWindowThumbnail(kst::platform::HWND window, int width, int height) = 0;
  virtual std::uint8_t* GetWindowIcon(const ApplicationDescription& application, int width, int height) = 0;
  virtual void FreeImageBuffer(std::uint8_t* image) = 0;
  virtual void SetSharedSource(std::uint32_t processId, int monitorIndex) = 0;
  virtual void StopWatchingSharedProcess() = 0;
  virtual bool IsSupported() = 0;

  // (layout changed, end sharing), on the thread that called Init.
  sigslot::signal2<bool, bool, sigslot::single_threaded> SignalDesktopChanged;

 protected:
  DesktopDescriptionList desktops_;  // remembered for the layout check and SetSharedSource
};

class DesktopWatcher {
 public:
  virtual ~DesktopWatcher() = default;
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  virtual void WatchProcess(std::uint32_t processId) = 0;
  virtual void StopWatchingProcess() = 0;
};

}  // namespace talk_base
