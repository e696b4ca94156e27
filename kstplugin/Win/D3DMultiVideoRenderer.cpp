/*
 * Draws up to two video streams into one window. DeliverFrame stores a frame in its slot and flags
 * it; render later copies the flagged frame into the slot's surface, and composeAndPresent scales
 * the surfaces into the back buffer in zOrder order and presents the result. UpdateStreamPositions
 * recomputes the rectangles whenever the view mode or the target size changes. The mutex named
 * lock covers layout changes and composition, and is taken before a slot's frame lock. Once too
 * many paints have failed, render bypasses the surfaces and drawGdi scales the stored RGB frames
 * directly.
 */
#include "D3DMultiVideoRenderer.h"

#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/Clock.h"
#include "talk/base/logging.h"

using namespace kst::platform;

namespace {

constexpr const char* kClass = "D3DMultiVideoRenderer::";

std::uint32_t tickNow() { return static_cast<std::uint32_t>(kst::platform::clock().monotonicMs()); }

// A client area without extent, as in a minimised window, still gets a 16-pixel side, so the
// device and back buffer are not asked for a zero size.
int extentOrDefault(int extent) { return extent > 0 ? extent : 16; }

bool validIndex(int index) { return index == 0 || index == 1; }

// The format's conversions receive left, top, right, bottom in that order; snprintf cuts longer
// text at the end of the buffer.
std::string formatted(const char* format, const RECT& a) {
  char text[128];
  std::snprintf(text, sizeof text, format, a.left, a.top, a.right, a.bottom);
  return text;
}

std::string formatted(const char* format, const RECT& a, const RECT& b) {
  char text[160];
  std::snprintf(text, sizeof text, format, a.left, a.top, a.right, a.bottom, b.left, b.top, b.right, b.bottom);
  return text;
}

}  // namespace

D3DMultiVideoRenderer::D3DMultiVideoRenderer(HWND target, bool hwColorConversionWanted_, bool widget)
    : D3DVideoRenderer(target, hwColorConversionWanted_), widgetMode(widget) {
  LOG(LS_INFO) << kClass << "D3DMultiVideoRenderer" << self();
  // Starts with buffer 0 filling the view, so zOrder has an entry before the first paint.
  ChangeRenderViewMode({SINGLE_VIEW, 0, kNoStream});
}

D3DMultiVideoRenderer::~D3DMultiVideoRenderer() {
  LOG(LS_INFO) << kClass << "~D3DMultiVideoRenderer" << self();
  // Inside this destructor the call reaches this class's override while the slots still exist; the
  // base destructor's own call reaches the base version.
  releaseDevice();
  std::lock_guard guard(lock);
  zOrder.clear();
}

std::string D3DMultiVideoRenderer::self() const {
  std::ostringstream s;
  s << ":this=0x" << std::hex << reinterpret_cast<std::uintptr_t>(this);
  return s.str();
}

// Returns 0 for an invalid index too, so the caller learns of a dropped frame only from the log.
int D3DMultiVideoRenderer::DeliverFrame(const webrtc::BASEVideoFrame& frame, int bufferIndex) {
  if (!validIndex(bufferIndex)) {
    LOG(LS_ERROR) << kClass << "DeliverFrame" << self() << ": Invalid bufferIndex = " << bufferIndex;
    return 0;
  }
  StreamSlot& slot = slots[static_cast<std::size_t>(bufferIndex)];
  slot.holder.lockFrame();
  slot.holder.storeFrame(frame);
  // Set under the same hold as the frame. Otherwise a paint could clear the flag between the two
  // steps and the new frame would not be uploaded.
  slot.newFrame = true;
  slot.holder.unlockFrame();
  return 0;
}

// The base initDevice calls this last, when hwColorConversion is settled, because that flag
// decides the kind of frame both slots keep. The caller gets slot 0's holder; slot 1 is reached
// through DeliverFrame with index 1.
VideoFrameHolder* D3DMultiVideoRenderer::InitializeRenderBuffer() {
  LOG(LS_INFO) << kClass << "InitializeRenderBuffer" << self()
               << (hwColorConversion ? ": D3D HW color conversion is initiated" : ": D3D RGB render is initiated");
  for (auto& slot : slots) {
    slot.holder.lockFrame();
    slot.holder.reset(hwColorConversion ? VideoFrameHolder::kI420 : VideoFrameHolder::kRGB);
    slot.holder.unlockFrame();
  }
  return &slots[0].holder;
}

// The frames stay in their holders. needsReset makes the next render allocate a surface again,
// which in turn flags the stored frame for upload, so the picture returns without a new delivery.
void D3DMultiVideoRenderer::releaseStreamSurfaces() {
  for (auto& slot : slots) {
    slot.holder.lockFrame();
    slot.surface.clear();
    slot.surface.shrink_to_fit();
    slot.hasSurface = false;
    slot.needsReset = true;
    slot.newFrame = false;
    slot.hasContent = false;
    slot.surfaceWidth = slot.surfaceHeight = -1;
    slot.holder.unlockFrame();
  }
}

void D3DMultiVideoRenderer::releaseDevice() {
  vertexBufferCreated = false;
  indicatorTextureCreated = false;
  releaseStreamSurfaces();
  backBuffer.reset();
  device.reset();
}

// If the shared image can't be created, device stays null, and render takes that as the sign to
// try again.
D3DMultiVideoRenderer::HRESULT D3DMultiVideoRenderer::resetDevice(int width, int height) {
  releaseDevice();
  device = SharedImage::create(window, width, height);
  if (!device) return E_FAIL;
  backBuffer = std::make_unique<SoftwareDC>(width, height);
  backBufferWidth = width;
  backBufferHeight = height;
  if (cursorEnabled) overlay.setFrameSize(width, height);
  // Reads backBufferWidth and backBufferHeight, so it has to come after their assignment.
  UpdateStreamPositions();
  monitor = MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY);
  // setVertices refuses to run while this flag is false, so it is set first.
  vertexBufferCreated = true;
  indicatorTextureCreated = !indicatorPixels.empty();
  setVertices(width, height, 0.f, 0.f);
  return S_OK;
}

// The old layout is cleared before the mode is checked. An invalid mode, NO_VIEW included,
// therefore leaves zOrder empty and the window black rather than keeping the previous view.
void D3DMultiVideoRenderer::ChangeRenderViewMode(const ViewRecord& view) {
  LOG(LS_INFO) << kClass << "ChangeRenderViewMode" << self() << ": mode = " << view.mode;
  {
    std::lock_guard guard(lock);
    zOrder.clear();
    primaryIndex = subIndex = kNoStream;
    renderMode = NO_VIEW;
    if (view.mode < SINGLE_VIEW || view.mode > PiP_VIEW) {
      LOG(LS_ERROR) << kClass << "ChangeRenderViewMode" << self()
                    << ": ChangeRenderViewMode failed due to invalid view mode sent";
      return;
    }
    // The map is walked in ascending key order, so position 0 is painted first and position 1 lies
    // over it. {PiP_VIEW, 0, 1} draws buffer 0 and then buffer 1 on top.
    zOrder[0] = view.first;
    if (view.mode != SINGLE_VIEW) zOrder[1] = view.second;
    renderMode = view.mode;
    primaryIndex = view.first;
    subIndex = view.second;
  }
  UpdateStreamPositions();
}

// Two enabled streams give picture-in-picture and one gives a single view. With only the sub
// stream enabled, buffer 1 becomes the primary index and fills the window. With neither enabled
// the present layout stays as it is.
void D3DMultiVideoRenderer::ChangeDisplayStreams(bool primaryEnable, bool subEnable) {
  LOG(LS_INFO) << kClass << "ChangeDisplayStreams" << self() << ": primaryStreamEnable = " << primaryEnable
               << " subStreamEnable = " << subEnable;
  if (widgetMode) {
    LOG(LS_ERROR) << kClass << "ChangeDisplayStreams" << self()
                  << ": ChangeDisplayStreams failed as this is called for widget ";
    return;
  }
  if (primaryEnable && subEnable) ChangeRenderViewMode({PiP_VIEW, 0, 1});
  else if (primaryEnable || subEnable) ChangeRenderViewMode({SINGLE_VIEW, primaryEnable ? 0 : 1, kNoStream});
  else LOG(LS_ERROR) << kClass << "ChangeDisplayStreams" << self() << ": ChangeDisplayStreams failed. Invalid arguments";
}

void D3DMultiVideoRenderer::SetSubStream(bool enable) {
  LOG(LS_INFO) << kClass << "SetSubStream" << self() << " bEnable = " << enable;
  if (widgetMode) return;
  if (enable) ChangeRenderViewMode({PiP_VIEW, 0, 1});
  else ChangeRenderViewMode({SINGLE_VIEW, 0, kNoStream});
}

// Can be called at any stage: while the size is still zero it returns, and resetDevice or the GDI
// branch of render calls it again once the size is known.
void D3DMultiVideoRenderer::UpdateStreamPositions() {
  // In GDI mode the back buffer is no longer resized, so the size of the last paint counts
  // instead.
  const int w = gdiMode ? lastPaintWidth : backBufferWidth;
  const int h = gdiMode ? lastPaintHeight : backBufferHeight;
  if (w == 0 || h == 0) return;
  const int top = widgetMode ? kWidgetBar : 0;
  std::lock_guard guard(lock);
  // These size checks only log; the rectangles are computed all the same. 280 x 166 is the extent
  // the fixed picture-in-picture box needs together with its margins.
  if (widgetMode && h < kWidgetBar) {
    LOG(LS_ERROR) << kClass << "UpdateStreamPositions" << self() << ": Improper height: " << h;
  } else if (!widgetMode && renderMode == PiP_VIEW && !resizablePip && (w < 280 || h < 166)) {
    LOG(LS_ERROR) << kClass << "UpdateStreamPositions" << self() << ": Improper plugin window width = " << w
                  << " or height = " << h;
  }
  LOG(LS_INFO) << kClass << "UpdateStreamPositions" << self() << ": For rendermode = " << renderMode;
  RECT primary{}, sub{};
  switch (renderMode) {
    case SINGLE_VIEW:
      primary = {0, top, w, h};
      LOG(LS_INFO) << formatted("SINGLE_VIEW (%d, %d) to (%d, %d)", primary);
      break;
    case TOP_BOTTOM_VIEW: {
      // The area below the bar is halved. A widget 431 high has top 31 and middle 31 + 400 / 2 =
      // 231, giving rows 31 to 231 and 231 to 431.
      const int middle = top + (h - top) / 2;
      primary = {0, top, w, middle};
      sub = {0, middle, w, h};
      LOG(LS_INFO) << formatted("TOP_BOTTOM_VIEW (%d, %d) to (%d, %d) and (%d, %d) to (%d, %d)", primary, sub);
      break;
    }
    case PiP_VIEW:
      primary = {0, top, w, h};
      if (widgetMode) {
        // The box takes the right 28 percent of the width and the top 28 percent of the height
        // under the bar. At 400 x 431 that is (288, 31) to (400, 143).
        sub = {static_cast<int>(0.72 * w), top, w, top + static_cast<int>(0.28 * (h - top))};
      } else if (resizablePip) {
        const int sw = static_cast<int>(pipScale * static_cast<float>(w));
        const int sh = static_cast<int>(pipScale * static_cast<float>(h));
        // The margins grow with the box in the proportions of the fixed one, 20 pixels for 260 x
        // 146. With pipScale 0.2 a 1300 x 730 window gives a 260 x 146 box with margins of 20, at
        // (1020, 20) to (1280, 166).
        const int right = sw * 20 / 260, topMargin = sh * 20 / 146;
        sub = {w - right - sw, topMargin, w - right, topMargin + sh};
      } else {
        sub = {w - 280, 20, w - 20, 166};
      }
      LOG(LS_INFO) << formatted("PiP_VIEW (%d, %d) to (%d, %d) and (%d, %d) to (%d, %d)", primary, sub);
      break;
    default:
      LOG(LS_ERROR) << kClass << "UpdateStreamPositions" << self() << ": Failed due to Invalid view";
      return;
  }
  // Each rectangle belongs to the buffer index that is drawn in it.
  if (validIndex(primaryIndex)) streamRects[static_cast<std::size_t>(primaryIndex)] = primary;
  // In SINGLE_VIEW the other buffer keeps its former rectangle, which is not used because zOrder
  // doesn't list that buffer.
  if (renderMode != SINGLE_VIEW && validIndex(subIndex)) streamRects[static_cast<std::size_t>(subIndex)] = sub;
}

// The index must already be checked, as it is used directly. In a widget 800 wide the sub stream's
// rectangle spans 576 to 800, which is 224 wide, so it is replaced by 600 to 800 across and 31 to
// 143 down.
RECT D3DMultiVideoRenderer::drawnRect(int bufferIndex, int width) const {
  const RECT r = streamRects[static_cast<std::size_t>(bufferIndex)];
  if (widgetMode && renderMode == PiP_VIEW && bufferIndex == subIndex && r.right - r.left > 200)
    return {width - 200, kWidgetBar, width, kWidgetBar + 112};
  return r;
}

// Leaves the slot with an opaque black surface of the given size and no content. composeAndPresent
// skips it until UpdateOffScreenSurface has filled it.
D3DMultiVideoRenderer::HRESULT D3DMultiVideoRenderer::ResetOffScreenSurface(int width, int height, int bufferIndex) {
  if (!validIndex(bufferIndex)) {
    LOG(LS_ERROR) << kClass << "ResetOffScreenSurface" << self() << ": Invalid bufferIndex = " << bufferIndex;
    return E_FAIL;
  }
  StreamSlot& slot = slots[static_cast<std::size_t>(bufferIndex)];
  slot.surface.clear();
  slot.hasSurface = false;
  slot.needsReset = true;
  slot.hasContent = false;
  slot.surfaceWidth = slot.surfaceHeight = -1;
  // Without a device this counts as success, but needsReset stays set, so the surface is made once
  // a device exists.
  if (!device) return S_OK;
  if (width <= 0 || height <= 0) return E_FAIL;
  slot.surface.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0xFF000000u);
  slot.hasSurface = true;
  slot.surfaceWidth = width;
  slot.surfaceHeight = height;
  slot.needsReset = false;
  // The stored frame may have been uploaded to the old surface already; flagging it again makes
  // render copy it into the new one.
  slot.newFrame = true;
  return S_OK;
}

// Fills the surface only when the frame matches both its size and the holder's kind. On a mismatch
// it returns E_FAIL and the surface keeps what it had.
D3DMultiVideoRenderer::HRESULT D3DMultiVideoRenderer::UpdateOffScreenSurface(int bufferIndex) {
  if (!validIndex(bufferIndex)) {
    LOG(LS_ERROR) << kClass << "UpdateOffScreenSurface" << self() << ": Invalid bufferIndex = " << bufferIndex;
    return E_FAIL;
  }
  StreamSlot& slot = slots[static_cast<std::size_t>(bufferIndex)];
  // render already holds this slot's frame lock when it calls here, so the lock has to allow
  // nested holds by one thread.
  auto* frame = slot.holder.lockFrame();
  HRESULT hr = E_FAIL;
  if (frame && slot.hasSurface && frame->width() == slot.surfaceWidth && frame->height() == slot.surfaceHeight) {
    auto* out = reinterpret_cast<std::uint8_t*>(slot.surface.data());
    const int w = slot.surfaceWidth, h = slot.surfaceHeight;
    if (auto* i420 = dynamic_cast<webrtc::I420VideoFrame*>(frame); i420 && slot.holder.kind() == VideoFrameHolder::kI420) {
      // The surface's colour conversion, done on upload.
      libyuv::I420ToARGB(i420->buffer(webrtc::kYPlane), i420->stride(webrtc::kYPlane), i420->buffer(webrtc::kUPlane),
                         i420->stride(webrtc::kUPlane), i420->buffer(webrtc::kVPlane), i420->stride(webrtc::kVPlane),
                         out, w * 4, w, h);
      slot.hasContent = true;
      hr = S_OK;
    } else if (auto* rgb = dynamic_cast<webrtc::RGBVideoFrame*>(frame);
               rgb && slot.holder.kind() == VideoFrameHolder::kRGB) {
      // The RGB frame has to be tightly packed at 4 bytes per pixel: 640 x 360 copies 921600 bytes
      // in one block.
      std::memcpy(out, rgb->buffer(), static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
      slot.hasContent = true;
      hr = S_OK;
    }
  }
  // Cleared after a failed copy as well, so a frame that doesn't fit is not retried until another
  // frame or a surface reset sets the flag.
  slot.newFrame = false;
  slot.holder.unlockFrame();
  return hr;
}

// Walks zOrder and streamRects without taking lock itself; render calls it with lock held.
D3DMultiVideoRenderer::HRESULT D3DMultiVideoRenderer::composeAndPresent() {
  if (!device || !backBuffer) return E_FAIL;
  SoftwareDC& target = *backBuffer;
  target.fillRect({0, 0, target.width(), target.height()}, RGB(0, 0, 0));
  if (!videoHidden) {
    for (const auto& [position, index] : zOrder) {
      if (!validIndex(index)) continue;
      StreamSlot& slot = slots[static_cast<std::size_t>(index)];
      slot.holder.lockFrame();
      // A slot that has had no upload since its last reset is passed over, leaving the black fill
      // or the stream beneath it visible.
      if (slot.hasContent && slot.hasSurface)
        target.stretch(drawnRect(index, target.width()), slot.surface.data(), slot.surfaceWidth, slot.surfaceHeight,
                       slot.surfaceWidth, StretchMode::Bilinear);
      slot.holder.unlockFrame();
    }
    if (isIndicatorVisible() && indicatorTextureCreated) target.alphaBlend(0, kWidgetBar, indicatorBitmap);
  }
  // Outside the videoHidden test, so the cursor is drawn over the black picture too.
  if (cursorEnabled) overlay.draw(target);
  return device->present(target) ? S_OK : E_FAIL;
}

void D3DMultiVideoRenderer::render() {
  lastRenderTick = tickNow();
  RECT client{};
  GetClientRect(window, &client);
  const int w = client.right - client.left, h = client.bottom - client.top;
  if (failureCount > kMaxFailures) {
    gdiMode = true;
    if (!gdiSwitchLogged) {
      gdiSwitchLogged = true;
      LOG(LS_INFO) << kClass << "render" << self()
                   << ": Switching D3D rendering to GDI as we have had too many D3D failures";
    }
  }
  if (zOrder.empty())
    LOG(LS_ERROR) << kClass << "render" << self() << ": zorder buffer list is 0, so only black frames will be seen!";
  if (gdiMode) {
    // UpdateStreamPositions reads the last paint size in this mode, so both fields are stored
    // before it is called.
    if (w != lastPaintWidth || h != lastPaintHeight) {
      lastPaintWidth = w;
      lastPaintHeight = h;
      if (cursorEnabled) overlay.setFrameSize(w, h);
      UpdateStreamPositions();
    }
    PAINTSTRUCT paint{};
    // BeginPaint and EndPaint run even for an empty client area, because they mark the update
    // region as painted; otherwise paint requests would keep coming.
    BeginPaint(window, &paint);
    if (w > 0 && h > 0) {
      SoftwareDC dc(w, h);
      drawGdi(dc, 0, 0, w, h);
      if (cursorEnabled) overlay.draw(dc);
      dc.present(window, 0, 0);
    }
    EndPaint(window, &paint);
    return;
  }
  // A move to another monitor or a switched cursor forces a rebuild. resetDevice then also tells a
  // newly enabled overlay the frame size.
  bool forceReset = MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY) != monitor || cursorChanged;
  cursorChanged = false;
  HRESULT hr = E_FAIL;
  // A failed attempt makes the next one rebuild the device. All four together add at most one to
  // failureCount, which therefore counts failed paints, not attempts.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!device || forceReset || w != backBufferWidth || h != backBufferHeight) {
      if (resetDevice(extentOrDefault(w), extentOrDefault(h)) != S_OK) {
        forceReset = true;
        continue;
      }
    }
    {
      std::lock_guard guard(lock);
      for (const auto& [position, index] : zOrder) {
        if (!validIndex(index)) continue;
        StreamSlot& slot = slots[static_cast<std::size_t>(index)];
        slot.holder.lockFrame();
        const int fw = slot.holder.width(), fh = slot.holder.height();
        // A new surface sets newFrame, so this has to precede the upload test, which then fills
        // the surface in the same pass.
        if (fw > 0 && fh > 0 && (slot.needsReset || fw != slot.surfaceWidth || fh != slot.surfaceHeight))
          ResetOffScreenSurface(fw, fh, index);
        if (slot.newFrame) UpdateOffScreenSurface(index);
        slot.holder.unlockFrame();
      }
      hr = composeAndPresent();
    }
    if (hr == S_OK) break;
    forceReset = true;
  }
  // After a failure the window stays invalid, so another paint is requested and can try again.
  if (hr == S_OK) ValidateRect(window, nullptr);
  else ++failureCount;
}

// Both streams and the indicator are put together in a memory image first and reach dc in one
// copy, so no half-drawn layout shows there.
void D3DMultiVideoRenderer::drawGdi(SoftwareDC& dc, int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) {
    LOG(LS_ERROR) << self() << ": CreateCompatibleDC failed";
    return;
  }
  SoftwareDC memory(width, height);
  {
    std::lock_guard guard(lock);
    if (zOrder.empty()) {
      DrawIntoDC(0, memory, 0, 0, width, height);
    } else {
      for (const auto& [position, index] : zOrder) DrawIntoDC(index, memory, 0, 0, width, height);
    }
  }
  if (isIndicatorVisible() && !indicatorBitmap.empty()) memory.alphaBlend(0, kWidgetBar, indicatorBitmap);
  dc.bitBlt(x, y, width, height, memory, 0, 0);
}

// streamRects fit the last painted size, so they are rescaled to the size asked for here. The sub
// box (1020, 20) to (1280, 166) of a 1300 x 730 layout, drawn at 650 x 365, lands at (510, 10) to
// (640, 83).
void D3DMultiVideoRenderer::DrawIntoDC(int bufferIndex, SoftwareDC& dc, int x, int y, int width, int height) {
  if (width == 0 || height == 0) {
    LOG(LS_ERROR) << kClass << "DrawIntoDC" << "failed " << self() << ": cx=" << width << ", cy=" << height;
    return;
  }
  if (!validIndex(bufferIndex)) return;
  StreamSlot& slot = slots[static_cast<std::size_t>(bufferIndex)];
  const int refW = lastPaintWidth > 0 ? lastPaintWidth : width;
  const int refH = lastPaintHeight > 0 ? lastPaintHeight : height;
  const RECT r = streamRects[static_cast<std::size_t>(bufferIndex)];
  // The product is formed in 64 bits, so a large coordinate times a large width doesn't overflow
  // before the division.
  RECT target{x + static_cast<int>(static_cast<long long>(r.left) * width / refW),
              y + static_cast<int>(static_cast<long long>(r.top) * height / refH), 0, 0};
  target.right = target.left + static_cast<int>(static_cast<long long>(r.right - r.left) * width / refW);
  target.bottom = target.top + static_cast<int>(static_cast<long long>(r.bottom - r.top) * height / refH);
  if (widgetMode && renderMode == PiP_VIEW && bufferIndex == subIndex && target.right - target.left > 200)
    target = {x + width - 200, target.top, x + width, target.top + 112};
  auto* frame = slot.holder.lockFrame();
  if (slot.holder.kind() == VideoFrameHolder::kI420) {
    LOG(LS_ERROR) << kClass << "DrawIntoDC" << self() << ": Frame type is I420!";
    // This path can draw only RGB frames. The slot is switched to that kind, and the pointer
    // obtained before the reset is dropped, so this paint shows black for the stream.
    slot.holder.reset(VideoFrameHolder::kRGB);
    frame = nullptr;
  }
  auto* rgb = dynamic_cast<webrtc::RGBVideoFrame*>(frame);
  if (!rgb || slot.holder.width() <= 0 ||
      !dc.stretch(target, reinterpret_cast<const std::uint32_t*>(rgb->buffer()), slot.holder.width(),
                  slot.holder.height(), slot.holder.width(), StretchMode::Bilinear))
    dc.fillRect(target, RGB(0, 0, 0));
  slot.holder.unlockFrame();
}
