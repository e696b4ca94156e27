// Capture mechanism 4: one application from the duplication of its monitor. Each frame is
// composed on the render surface: the background, the target's windows copied from the desktop
// copy bottom-most first, each followed by grey over other processes' windows above it, then the
// pointer. Pauses while the target has not answered the last ping or a window the enumeration
// does not report is in front.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kstAppCapture/program/D2DManager.h"
#include "kstAppCapture/program/kstDupMagScreenCapture2.h"

namespace kst::appcapture {

class kstDupMagAppCapture final : public kstDupMagScreenCapture2 {
 public:
  ~kstDupMagAppCapture() override;
  int init(const CaptureSetUp& setUp) override;
  void destroy() override;
  int capture() override;

  int shareApplicationFrame(const std::vector<platform::HWND>& targets);
  int captureApplication(Texture* destination, Texture* source, const std::vector<platform::HWND>& targets);
  int copyTargetWindow(Texture* destination, Texture* source, platform::HWND window);
  int maskOverlappingWindows(platform::HWND window);

 protected:
  int shareFrame() override { return shareApplicationFrame(targets_); }

 private:
  std::unique_ptr<D2DManager> d2dManager;
  bool animationDisabled = false;
  bool targetBroughtToFront = false;
  bool hooksInstalled = false;
  std::vector<platform::HWND> targets_;  // this frame's target list, top-most first
};

}  // namespace kst::appcapture
