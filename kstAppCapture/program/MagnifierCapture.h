// The application-sharing picture: the captured monitor rendered without the plug-in's and the
// shell's transient windows and without the windows above the target, cut to the target's
// windows over the fixed background, rows bottom-up into the frame. One object per process.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "kstAppCapture/dll/KstAppCaptureDll.h"
#include "kstAppCapture/program/KSTMagnificationManager.h"
#include "platform/monitors/Monitors.h"

namespace kst::appcapture {

// The shell windows that stay out of the picture: the charm window or the start menu when in
// front, else the charm bar with the clock unless the charm bar is unavailable. Not found: 0.
void collectShellWindowsToExclude(platform::HWND* first, platform::HWND* second);

class MagnifierCapture {
 public:
  static constexpr std::size_t kMaxFilterWindows = 50;

  // The hook library's object unless one is given.
  int init(platform::HWND host, IKstAppCaptureDll* hookLibrary = nullptr);
  void close();
  // targets and collected run from the top of the stacking order down. True without a frame
  // written while the target has not answered its ping.
  bool captureMonitor(std::span<std::byte> frame, const std::vector<platform::HWND>& targets,
                      const std::vector<platform::HWND>& collected, platform::HMONITOR monitor);

  bool unusable() const { return magnifierUnusable; }
  const std::vector<platform::HWND>& filterList() const { return filter; }

 private:
  friend MagnifierCapture* getMagnifierCapture(std::unique_ptr<pc::ComposeService> service);
  explicit MagnifierCapture(std::unique_ptr<pc::ComposeService> service) : service_(std::move(service)) {}
  // False when the list would reach its limit.
  bool buildFilterList(const std::vector<platform::HWND>& targets,
                       const std::vector<platform::HWND>& collected);

  std::unique_ptr<pc::ComposeService> service_;
  MagnifierImage image;
  platform::HWND hostWindow = 0;
  bool controlCreated = false;
  bool magnifierUnusable = false;
  bool win10 = false;
  IKstAppCaptureDll* hookLibrary = nullptr;
  std::vector<platform::HWND> filter;
};

// The process's object, created on first use over the given service (the display's when none is
// given); nullptr when the display cannot compose.
MagnifierCapture* getMagnifierCapture(std::unique_ptr<pc::ComposeService> service = nullptr);
void deleteMagnifierCapture();

}  // namespace kst::appcapture
