// Desktop duplication as the capture program sees it: adapters that show outputs, a device per
// adapter that duplicates one output and hands out frames with their dirty rectangles, the
// pointer's position and shape. Every call answers an HRESULT (unsigned 32-bit). The X11 backend
// has one adapter (the display) whose outputs are the RandR monitors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/monitors/Monitors.h"

namespace kst::platform::capture {

using HRESULT = std::uint32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT WAIT_ABANDONED = 0x00000080;
constexpr HRESULT E_ACCESSDENIED = 0x80070005;
constexpr HRESULT E_OUTOFMEMORY = 0x8007000E;
constexpr HRESULT E_INVALIDARG = 0x80070057;
constexpr HRESULT E_FAIL = 0x80004005;
constexpr HRESULT DXGI_ERROR_INVALID_CALL = 0x887A0001;
constexpr HRESULT DXGI_ERROR_NOT_FOUND = 0x887A0002;
constexpr HRESULT DXGI_ERROR_MORE_DATA = 0x887A0003;
constexpr HRESULT DXGI_ERROR_UNSUPPORTED = 0x887A0004;
constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = 0x887A0005;
constexpr HRESULT DXGI_ERROR_DEVICE_RESET = 0x887A0007;
constexpr HRESULT DXGI_ERROR_ACCESS_LOST = 0x887A0026;
constexpr HRESULT DXGI_ERROR_WAIT_TIMEOUT = 0x887A0027;
constexpr HRESULT DXGI_ERROR_SESSION_DISCONNECTED = 0x887A0028;

// The pointer shape types.
constexpr std::uint32_t kPointerMonochrome = 1, kPointerColor = 2, kPointerMaskedColor = 4;

struct FrameInfo {
  std::int64_t lastPresentTime = 0;
  std::int64_t lastMouseUpdateTime = 0;
  std::uint32_t accumulatedFrames = 0;
  bool rectsCoalesced = false;
  bool protectedContentMaskedOut = false;
  std::int32_t pointerX = 0, pointerY = 0;
  bool pointerVisible = false;
  std::uint32_t totalMetadataBufferSize = 0;
  std::uint32_t pointerShapeBufferSize = 0;
};

struct PointerShapeInfo {
  std::uint32_t type = 0, width = 0, height = 0, pitch = 0;
  std::int32_t hotX = 0, hotY = 0;
};

struct OutputDesc {
  HMONITOR monitor = 0;
  RECT desktop;  // in screen coordinates
  bool attached = true;
};

// One RECT as the metadata holds it: four signed 32-bit values.
struct MetaRect {
  std::int32_t left, top, right, bottom;
};

// An image of 32-bit BGRA words, rows top-down.
struct ImageView {
  const std::uint8_t* bits = nullptr;
  int width = 0, height = 0;
  int pitch = 0;  // bytes per row
};

class DuplicationDevice {
 public:
  virtual ~DuplicationDevice() = default;
  // S_OK while the device works; otherwise why it stopped.
  virtual HRESULT removedReason() = 0;
  // DXGI_ERROR_NOT_FOUND past the last output.
  virtual HRESULT enumOutput(unsigned index, OutputDesc* desc) = 0;
  virtual HRESULT duplicateOutput(unsigned index) = 0;
  virtual HRESULT acquireNextFrame(unsigned timeoutMs, FrameInfo* info) = 0;
  // Copy the frame's rectangles into buffer (size bytes); *required gets their byte size, and
  // DXGI_ERROR_MORE_DATA when they do not fit.
  virtual HRESULT frameMoveRects(std::uint32_t size, void* buffer, std::uint32_t* required) = 0;
  virtual HRESULT frameDirtyRects(std::uint32_t size, void* buffer, std::uint32_t* required) = 0;
  virtual HRESULT framePointerShape(std::uint32_t size, void* buffer, std::uint32_t* required,
                                    PointerShapeInfo* info) = 0;
  // The acquired frame's whole desktop image, valid until releaseFrame.
  virtual HRESULT frameImage(ImageView* image) = 0;
  // The output as it was when the duplication began (later frames only report changes), valid
  // until the next acquisition; E_FAIL when the backend has none.
  virtual HRESULT initialImage(ImageView*) { return E_FAIL; }
  virtual HRESULT releaseFrame() = 0;
};

class DuplicationSystem {
 public:
  virtual ~DuplicationSystem() = default;
  // DXGI_ERROR_NOT_FOUND past the last adapter.
  virtual HRESULT enumAdapter(unsigned index, std::string* description) = 0;
  virtual HRESULT createDevice(unsigned adapter, std::unique_ptr<DuplicationDevice>* device) = 0;
};

// The display named by $DISPLAY: one adapter, outputs = its monitors. DAMAGE or MIT-SHM missing
// makes duplicateOutput answer DXGI_ERROR_UNSUPPORTED; no display makes createDevice fail.
std::unique_ptr<DuplicationSystem> openX11Duplication();

}  // namespace kst::platform::capture
