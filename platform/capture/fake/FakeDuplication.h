// Scripted adapters and frames, for what X cannot produce on demand: a second adapter, set-up
// errors, pointer shapes of every type, device-removed reasons.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "platform/capture/DuplicationSource.h"

namespace kst::platform::capture {

// Plays back a prepared script through the duplication interfaces, with no display needed. The
// system and the devices it creates share one FakeDuplicationScript by bare pointer, so the script
// must outlive them, and edits to it take effect on the next call. acquireNextFrame moves the
// front frame of the script into the device, and the rectangle and shape calls answer from that
// copy, while the desktop image is read straight from the script.
struct FakeFrame {
  HRESULT acquire = S_OK;
  FrameInfo info;
  std::vector<MetaRect> moves, dirty;
  std::vector<std::uint8_t> shape;
  PointerShapeInfo shapeInfo;
  HRESULT shapeResult = S_OK;
};

struct FakeAdapter {
  std::vector<OutputDesc> outputs;
  HRESULT duplicate = S_OK;
  HRESULT removedReason = S_OK;
  HRESULT createDevice = S_OK;
};

struct FakeDuplicationScript {
  std::vector<FakeAdapter> adapters;
  std::deque<FakeFrame> frames;      // then timeouts
  // frameImage reports imageWidth and imageHeight without checking them against this vector, so it
  // has to hold at least imageWidth x imageHeight words.
  std::vector<std::uint32_t> image;  // the desktop, BGRA words
  int imageWidth = 0, imageHeight = 0;
  int releases = 0;
};

class FakeDuplicationDevice final : public DuplicationDevice {
 public:
  // The adapter index is used unchecked by the methods below and must lie within script->adapters.
  FakeDuplicationDevice(FakeDuplicationScript* script, unsigned adapter)
      : script_(script), adapter_(adapter) {}
  HRESULT removedReason() override { return script_->adapters[adapter_].removedReason; }
  HRESULT enumOutput(unsigned index, OutputDesc* desc) override {
    const auto& outputs = script_->adapters[adapter_].outputs;
    if (index >= outputs.size()) return DXGI_ERROR_NOT_FOUND;
    *desc = outputs[index];
    return S_OK;
  }
  HRESULT duplicateOutput(unsigned) override { return script_->adapters[adapter_].duplicate; }
  HRESULT acquireNextFrame(unsigned, FrameInfo* info) override {
    if (script_->frames.empty()) return DXGI_ERROR_WAIT_TIMEOUT;
    // The frame is consumed before its result is looked at, so a scripted failure occurs once and
    // the next call goes on with the following frame. On failure info is left untouched.
    frame_ = script_->frames.front();
    script_->frames.pop_front();
    if (frame_.acquire != S_OK) return frame_.acquire;
    *info = frame_.info;
    return S_OK;
  }
  HRESULT frameMoveRects(std::uint32_t size, void* buffer, std::uint32_t* required) override {
    return copy(frame_.moves, size, buffer, required);
  }
  HRESULT frameDirtyRects(std::uint32_t size, void* buffer, std::uint32_t* required) override {
    return copy(frame_.dirty, size, buffer, required);
  }
  HRESULT framePointerShape(std::uint32_t size, void* buffer, std::uint32_t* required,
                            PointerShapeInfo* info) override {
    // A scripted failure returns before required is written; a buffer that is too small does
    // report the size needed.
    if (frame_.shapeResult != S_OK) return frame_.shapeResult;
    *required = static_cast<std::uint32_t>(frame_.shape.size());
    if (frame_.shape.size() > size) return DXGI_ERROR_MORE_DATA;
    if (!frame_.shape.empty()) std::memcpy(buffer, frame_.shape.data(), frame_.shape.size());
    *info = frame_.shapeInfo;
    return S_OK;
  }
  HRESULT frameImage(ImageView* image) override {
    image->bits = reinterpret_cast<const std::uint8_t*>(script_->image.data());
    image->width = script_->imageWidth;
    image->height = script_->imageHeight;
    image->pitch = script_->imageWidth * 4;
    return S_OK;
  }
  HRESULT releaseFrame() override {
    // Only counts, so that a test can compare releases with acquisitions; frame_ stays readable
    // until the next acquisition.
    ++script_->releases;
    return S_OK;
  }

 private:
  // Two rectangles take 32 bytes: with size 16, required becomes 32, the answer is
  // DXGI_ERROR_MORE_DATA and the buffer is not written.
  static HRESULT copy(const std::vector<MetaRect>& rects, std::uint32_t size, void* buffer,
                      std::uint32_t* required) {
    *required = static_cast<std::uint32_t>(rects.size() * sizeof(MetaRect));
    if (*required > size) return DXGI_ERROR_MORE_DATA;
    if (*required) std::memcpy(buffer, rects.data(), *required);
    return S_OK;
  }
  FakeDuplicationScript* script_;
  unsigned adapter_;
  FakeFrame frame_;
};

class FakeDuplicationSystem final : public DuplicationSystem {
 public:
  explicit FakeDuplicationSystem(FakeDuplicationScript* script) : script_(script) {}
  HRESULT enumAdapter(unsigned index, std::string* description) override {
    if (index >= script_->adapters.size()) return DXGI_ERROR_NOT_FOUND;
    *description = "fake adapter " + std::to_string(index);
    return S_OK;
  }
  HRESULT createDevice(unsigned adapter, std::unique_ptr<DuplicationDevice>* device) override {
    // Unlike enumAdapter this does not check the index, so the caller must pass one that
    // enumAdapter accepted.
    if (script_->adapters[adapter].createDevice != S_OK) return script_->adapters[adapter].createDevice;
    *device = std::make_unique<FakeDuplicationDevice>(script_, adapter);
    return S_OK;
  }

 private:
  FakeDuplicationScript* script_;
};

}  // namespace kst::platform::capture
