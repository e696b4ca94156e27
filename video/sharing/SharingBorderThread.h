// The thread that owns the sharing border, its info bar and the in-process magnifier while a
// screen or an application is shared: started by the screen capturer when capture starts,
// stopped when sharing ends. Its loop waits on its windows' messages and the stop event.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "SharingBorder.h"

namespace kst::video {

// The in-process magnifier the capturer reads the screen through, without the border windows.
class BorderMagnifier {
 public:
  virtual ~BorderMagnifier() = default;
  virtual void excludeWindows(const std::array<platform::HWND, 4>& windows) = 0;
  virtual bool init(platform::HMONITOR monitor, platform::HWND parent) = 0;
  virtual void close() = 0;
};

class SharingBorderThread {
 public:
  static constexpr unsigned kStopWaitMs = 10000;

  SharingBorderThread();
  ~SharingBorderThread();
  SharingBorderThread(const SharingBorderThread&) = delete;
  SharingBorderThread& operator=(const SharingBorderThread&) = delete;

  void startBorderWindowThread(platform::HMONITOR monitor, bool useMagnifier, bool applicationSharing, bool infoBar);
  void stop();
  void stopBorderWindowThread();
  // From the capturer: true while mouse capture is off.
  void setInfoBarWideMode(bool wide);

  void setMagnifier(std::unique_ptr<BorderMagnifier> magnifier) { magnifier_ = std::move(magnifier); }
  // Read by the capture thread while the border thread may clear it (a failed set-up).
  bool magnifierEnabled() const { return magnifierEnabled_; }
  // Whether the border's windows exist (set by the thread once they are made).
  bool borderCreated() const { return created_; }
  const SharingBorder& border() const { return border_; }
  platform::COLORREF borderColour() const;

  // The Windows-7 bar drags itself; tests choose it before starting.
  bool windows8OrLater = true;

 private:
  void run();

  int stopEvent_ = -1;
  std::thread thread_;
  SharingBorder border_;
  std::atomic<bool> magnifierEnabled_{false};
  std::unique_ptr<BorderMagnifier> magnifier_;
  platform::HMONITOR monitor_ = 0;
  bool applicationSharing_ = false;
  bool infoBar_ = false;
  std::atomic<bool> wideMode_{false};
  std::atomic<bool> created_{false};
};

}  // namespace kst::video
