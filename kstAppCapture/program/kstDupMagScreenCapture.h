// Capture mechanism 2: one monitor into the shared frame by duplication, copying only what
// changed; when a change crosses the presenter widget's edge the whole picture comes from the
// screen composed without the plug-in's windows.
#pragma once

#include <cstdint>
#include <memory>

#include "kstAppCapture/program/KSTDuplicationManager.h"
#include "kstAppCapture/program/KSTMagnificationManager.h"
#include "kstAppCapture/program/kstCapture.h"

namespace kst::appcapture {

// Copies rows of min(destination stride, source stride) bytes, each side by its own stride.
void copyRowsWithStride(std::uint8_t* destination, const std::uint8_t* source, std::uint32_t rows,
                        std::uint32_t destinationStride, std::uint32_t sourceStride);

class kstDupMagScreenCapture : public kstCapture {
 public:
  kstDupMagScreenCapture() = default;
  ~kstDupMagScreenCapture() override { destroy(); }
  int init(const CaptureSetUp& setUp) override;
  void destroy() override;
  int capture() override;
  virtual bool UpdateFilterWindowList();

  bool CopyDataFromMagnifier();
  // Screen coordinates to the capture rectangle's.
  void toCaptureCoordinates(platform::RECT* rect) const;

 protected:
  // The duplication and compose backends; tests give their own.
  virtual std::unique_ptr<pc::DuplicationSystem> openDuplication() { return pc::openX11Duplication(); }
  virtual KSTMagnificationManager* obtainMagnifier() { return KSTMagnificationManager::get(); }
  virtual platform::HWND lookUpPresenterWidget() { return findPresenterWidget(); }
  virtual bool presenterWidgetRect(platform::RECT* rect) {
    return platform::GetWindowRect(presenterWidget, rect);
  }
  // Copies the desktop copy (rows of `pitch` bytes) into the frame, whose stride is frameWidth x 4.
  void copyToFrame(const std::uint8_t* bits, int pitch);

  KSTMagnificationManager* magnifier = nullptr;
  std::unique_ptr<pc::DuplicationSystem> duplicationSystem;
  std::unique_ptr<KSTDuplicationManager> duplicationManager;
  std::uint32_t frameWidth = 0, frameHeight = 0;
  platform::HWND presenterWidget = 0;
  bool magnifierShowsCursor = true;
};

}  // namespace kst::appcapture
