// Captures one monitor by desktop duplication: finds the adapter and output that show it, keeps a
// CPU copy of the whole desktop (only dirty rectangles are copied on), follows the pointer and
// composes the outgoing frame in software. Every failure is classified as expected (the capture
// loop sets up again after a back-off) or fatal. Single-threaded, like the program.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kstAppCapture/program/PointerCompose.h"
#include "platform/capture/DuplicationSource.h"

namespace kst::appcapture {

namespace pc = platform::capture;

enum DuplicationResult : int {
  kDupOk = 0,
  kDupFatal = 1,
  kDupExpected = 2,
  kDupTimeout = 3,
  kDupNoUpdates = 4,
  kDupNoDevice = 5,
  kDupNoMouseUpdate = 6,
  kDupMonitorNotOnAdapter = 7,
  kDupUnsupported = 9,
};

// The expected-error lists, each ending with 0.
extern const pc::HRESULT kSystemTransitionErrors[];
extern const pc::HRESULT kDuplicationCreationErrors[];
extern const pc::HRESULT kFrameErrors[];
extern const pc::HRESULT kOutputEnumerationErrors[];

// 2 when the (translated) error is in the list, else 1.
int ProcessDesktopDuplicationFailure(const char* caller, const char* step, pc::DuplicationDevice* device,
                                     pc::HRESULT error, const pc::HRESULT* expected);

// A CPU texture of the output's size: BGRA words, pitch = width.
struct Texture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  Surface surface() { return {pixels.data(), width, height, width}; }
};

class KSTDuplicationManager {
 public:
  explicit KSTDuplicationManager(pc::DuplicationSystem* system) : system_(system) {}
  ~KSTDuplicationManager() { releaseResources(); }
  KSTDuplicationManager(const KSTDuplicationManager&) = delete;
  KSTDuplicationManager& operator=(const KSTDuplicationManager&) = delete;

  int initialize(platform::HMONITOR monitor, std::uint32_t* outWidth, std::uint32_t* outHeight);
  int getNextFrame(unsigned timeoutMs);
  int getNextFrame(unsigned timeoutMs, const pc::MetaRect** rects, std::uint32_t* count,
                   std::int64_t* lastPresentTime);
  int getInvalidRegion(const pc::MetaRect** rects, std::uint32_t* count);
  int copyDirtyRect(const pc::MetaRect& rect);
  int copyDirtyRects(const pc::MetaRect* rects, std::uint32_t count);
  int copyRegion(Texture* destination, const Texture& source, pc::MetaRect* rect);
  int getPixelData(const pc::MetaRect* rects, std::uint32_t count, const std::uint8_t** bits, int* pitch);
  int releaseFrame();
  int doneWithFrame();
  int getSharedSurface(Texture** texture);
  int getRenderSurface(Texture** texture);
  int getReadbackSurface(Texture** texture);
  void setDrawPointer(bool draw) { drawPointer = draw; }

  int composeFrame(bool paint, const pc::MetaRect& rect);
  int composeFrame(const std::vector<pc::MetaRect>& rects);
  int DrawMouse(bool useSharedAsBackground);
  int paintGreyRect(const pc::MetaRect& rect);
  int GetMouse();

  const pc::FrameInfo& frame() const { return frameInfo; }
  const PointerInfo& pointerInfo() const { return pointer; }
  std::uint32_t outputWidth() const { return width; }
  std::uint32_t outputHeight() const { return height; }

 private:
  int getDuplication(platform::HMONITOR monitor);
  // Releases the frame held, if any, and holds the next one; kDupOk once one is held.
  int acquireFrame(unsigned timeoutMs);
  void releaseResources();

  pc::DuplicationSystem* system_;
  pc::FrameInfo frameInfo;
  Texture sharedSurface, renderSurface, readbackSurface;
  std::vector<std::uint32_t> greyPatch;
  pc::MetaRect greyPatchRect{0, 0, 0, 0};
  bool mappedShared = false;
  bool frameHeld = false;
  std::unique_ptr<pc::DuplicationDevice> device;
  bool duplicating = false;
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> metadataBuffer;
  pc::OutputDesc outputDesc;
  PointerInfo pointer;
  bool drawPointer = true;
};

}  // namespace kst::appcapture
