// The in-process magnifier: the shared monitor rendered without the plug-in's own windows into a
// hidden host and magnifier window pair on the sharing-border thread, refreshed by a timer; the
// capture thread copies the last image out. The rendering goes through the compose service, the
// stand-in for a magnifier window with an exclusion filter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/ComposeService.h"
#include "platform/monitors/Monitors.h"
#include "video/sharing/SharingBorderThread.h"

namespace KST {

// The magnifier's last image, top-down rows of 32-bit pixels.
struct BufferWrapper {
  std::mutex lock;
  std::vector<std::uint8_t> bytes;
  int width = 0, height = 0;
  bool filled = false;  // an image was copied in since it was made
};

class MagnifierScreenCapture : public kst::video::BorderMagnifier {
 public:
  static constexpr unsigned kRefreshTimer = 88;
  static constexpr const char* kHostClass = "KSTMagCapture";
  static constexpr const char* kMagnifierClass = "Magnifier";
  using ComposeFactory = std::function<std::unique_ptr<kst::platform::capture::ComposeService>()>;

  // Renders through the display's compose service unless another is given.
  explicit MagnifierScreenCapture(int fps, ComposeFactory compose = kst::platform::capture::openX11Compose);
  ~MagnifierScreenCapture() override;

  // Border thread.
  bool init(kst::platform::HMONITOR monitor, kst::platform::HWND parent) override;
  void close() override;
  void excludeWindows(const std::array<kst::platform::HWND, 4>& windows) override;
  void addExcludedWindow(kst::platform::HWND window);
  void removeExcludedWindow(kst::platform::HWND window);

  // Capture thread: the last image into the frame buffer when it has the buffer's size.
  bool copyData(std::uint8_t* frame, std::size_t bytes, int width, int height, bool* failed);

  // The image callback of the magnifier window: the rendered picture into its buffer.
  static void magnifierImageCallback(kst::platform::HWND magnifier, const kst::platform::capture::ComposedImage& image);

  kst::platform::HWND hostWindow() const { return host_; }
  kst::platform::HWND magnifierWindow() const { return magnifier_; }
  const std::vector<kst::platform::HWND>& excludedWindows() const { return excluded_; }
  bool monitorUnsupported() const { return monitorUnsupported_; }

 private:
  static kst::platform::LRESULT hostProcedure(kst::platform::HWND window, kst::platform::UINT message,
                                               kst::platform::WPARAM wParam, kst::platform::LPARAM lParam);
  void onHostMessage(kst::platform::UINT message);
  void refreshPresenterWidget();
  // The magnifier's source set to the monitor: one rendering, handed to the image callback.
  void setWindowSource();

  const int fps_;
  ComposeFactory composeFactory_;
  std::unique_ptr<kst::platform::capture::ComposeService> compose_;
  kst::platform::HWND host_ = 0;
  std::atomic<kst::platform::HWND> magnifier_{0};
  kst::platform::HWND presenterWidget_ = 0;
  kst::platform::HMONITOR monitor_ = 0;
  kst::platform::RECT monitorRect_;
  std::unique_ptr<BufferWrapper> buffer_;
  std::vector<kst::platform::HWND> excluded_;
  // The presenter widget's title: the plug-in's process id.
  const std::string processIdText_;
  std::atomic<bool> monitorUnsupported_{false};
};

}  // namespace KST
