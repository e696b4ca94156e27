/*
 * Draws one video stream into a window, and is the base for the two-stream renderer. initDevice
 * comes first: it chooses between the device and GDI, settles where colour conversion happens and
 * creates the frame holder. DeliverFrame then stores frames and sets framePending, and render
 * rebuilds whatever no longer fits, uploads the pending frame and has presentFrame scale and show
 * it. Frame and flag are shared under the holder's lock. After too many failed paints render goes
 * through paintGdi, and a timer requests paints for the blinking indicator when none arrive.
 */
#include "D3DVideoRenderer.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>

#include "VideoSurfaceCaps.h"
#include "WindowProcBase.h"
#include "platform/Clock.h"
#include "talk/base/logging.h"

using namespace kst::platform;

namespace {

// Keeps the low 32 bits of the millisecond clock, which wrap after about 49.7 days. Elapsed times
// are taken by unsigned subtraction, which stays right across one wrap.
std::uint32_t tickNow() { return static_cast<std::uint32_t>(kst::platform::clock().monotonicMs()); }

// The context is the renderer that initDevice passed to startTimer.
void repaintTimer(void* context, UINT_PTR id) { static_cast<D3DVideoRenderer*>(context)->onRepaintTimer(id); }

int extentOrDefault(int extent) { return extent > 0 ? extent : 16; }

}  // namespace

D3DVideoRenderer::D3DVideoRenderer(HWND target, bool hwColorConversionWanted_)
    : window(target), hwColorConversionWanted(hwColorConversionWanted_) {}

D3DVideoRenderer::~D3DVideoRenderer() {
  releaseDevice();
  // The timer holds a plain pointer to this object, so it must not outlive it.
  if (timerId) WindowProcBase::stopTimer(timerId);
}

// Returns true when a device was made or GDI may stand in for it. forceGdi skips the device but
// doesn't permit GDI by itself: without allowGdiFallback the result is false.
bool D3DVideoRenderer::initDevice(bool allowGdiFallback, bool forceGdi) {
  bool success = false;
  if (forceGdi) {
    LOG(LS_INFO) << "D3D device forcing GDI due to config.xml setting";
  } else {
    LOG(LS_INFO) << "D3D BlendCaps - src: " << 0x10 << ", dest: " << 0x20;
    RECT client{};
    GetClientRect(window, &client);
    if (resetDevice(extentOrDefault(client.right - client.left), extentOrDefault(client.bottom - client.top)) ==
        S_OK) {
      success = true;
      if (!hwColorConversionWanted) {
        LOG(LS_INFO) << "D3D HW Color Conversion capability is not checked";
      } else {
        // All three capabilities are needed. If one is absent, initialisation still succeeds and
        // frames are kept as RGB.
        auto& caps = videoSurfaceCaps();
        if (!caps.canStretchFromSurfaces()) {
          LOG(LS_INFO) << "D3D Stretch rect capability absent";
        } else if (!caps.supportsYV12Surface()) {
          LOG(LS_INFO) << "D3D HW Color Conversion capability check failed from " << "X8R8G8B8" << " to YV12 hr:"
                       << E_FAIL;
        } else if (!caps.canConvertYV12ToBackBuffer()) {
          LOG(LS_INFO) << "D3D HW Color Conversion capability check failed from YV12 to back buffer format:"
                       << "X8R8G8B8" << " hr:" << E_FAIL;
        } else {
          hwColorConversion = true;
          LOG(LS_INFO) << "D3D HW Color Conversion capability check complete YU12 render is enabled";
        }
      }
    }
  }
  lastRenderTick = tickNow();
  // The check keeps a repeated initDevice from starting a second timer.
  if (!timerId) timerId = WindowProcBase::startTimer(repaintTimer, this);
  if (!success) {
    releaseDevice();
    if (allowGdiFallback) {
      gdiMode = true;
      success = true;
      LOG(LS_INFO) << "D3D can't be initialised, allowing GDI rendering fallback";
    }
  }
  // Has to follow the capability checks, since hwColorConversion decides the holder's kind. Being
  // virtual, it sets up both slots in the two-stream renderer.
  InitializeRenderBuffer();
  return success;
}

// Drops the old image before making the new one for the same window. On failure device stays null,
// which render treats as a reason to try again.
D3DVideoRenderer::HRESULT D3DVideoRenderer::resetDevice(int width, int height) {
  vertexBufferCreated = false;
  releaseSurfaces();
  device.reset();
  backBuffer.reset();
  backBufferWidth = width;
  backBufferHeight = height;
  device = SharedImage::create(window, width, height);
  if (!device) return E_FAIL;
  backBuffer = std::make_unique<SoftwareDC>(width, height);
  // The surfaces were released above while surfaceWidth and surfaceHeight kept their values, so a
  // size comparison alone would not show that they have to be made again.
  surfacesStale = true;
  if (cursorEnabled) overlay.setFrameSize(width, height);
  monitor = MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY);
  vertexBufferCreated = true;
  return S_OK;
}

void D3DVideoRenderer::releaseSurfaces() {
  videoTexture.clear();
  videoTexture.shrink_to_fit();
  yv12Surface.clear();
  yv12Surface.shrink_to_fit();
  // Makes presentFrame pass over the emptied texture until recreateSurfaces has allocated it
  // again.
  textureCreated = false;
  indicatorTextureCreated = false;
}

void D3DVideoRenderer::releaseDevice() {
  vertexBufferCreated = false;
  releaseSurfaces();
  backBuffer.reset();
  device.reset();
}

VideoFrameHolder* D3DVideoRenderer::InitializeRenderBuffer() {
  const int kind = hwColorConversion ? VideoFrameHolder::kI420 : VideoFrameHolder::kRGB;
  LOG(LS_INFO) << (hwColorConversion ? "D3D HW color conversion is initiated" : "D3D RGB render is initiated");
  // An existing holder is reset in place, so a pointer returned by an earlier call stays valid.
  if (holder) holder->reset(kind);
  else holder = std::make_unique<VideoFrameHolder>(kind);
  return holder.get();
}

// Before initDevice has created the holder a frame is dropped, and the result is 0 all the same.
int D3DVideoRenderer::DeliverFrame(const webrtc::BASEVideoFrame& frame, int /*bufferIndex*/) {
  if (holder) {
    // The paint reads and clears the flag under the holder's lock: set it under the same hold
    // as the frame it announces.
    holder->lockFrame();
    holder->storeFrame(frame);
    framePending = true;
    holder->unlockFrame();
  }
  return 0;
}

void D3DVideoRenderer::setCursorEnabled(bool enabled) {
  // Only a real change counts, because the next render answers it by rebuilding the device, which
  // passes the frame size to the overlay.
  if (enabled != cursorEnabled) cursorChanged = true;
  cursorEnabled = enabled;
}

// Allocates surfaces for a frame of fw x fh and arranges for the stored frame to be copied into
// them. Without a device it only releases the old ones and reports success.
D3DVideoRenderer::HRESULT D3DVideoRenderer::recreateSurfaces(int fw, int fh) {
  releaseSurfaces();
  if (!device) return S_OK;
  HRESULT hr = E_FAIL;
  if (fw > 0 && fh > 0) {
    const auto pixels = static_cast<std::size_t>(fw) * static_cast<std::size_t>(fh);
    if (hwColorConversion) {
      // The pitch may exceed the frame width but is never less, so that a full luma row fits.
      yv12Pitch = std::max(videoSurfaceCaps().yv12Pitch(fw), fw);
      // Chroma heights round up, so 5 luma rows need 3 per chroma plane. Both chroma planes are
      // counted at full pitch although they use half: pitch 640 and height 360 reserve 640 x 720 =
      // 460800 bytes, of which 345600 are used.
      const auto rows = static_cast<std::size_t>(fh) + 2 * static_cast<std::size_t>((fh + 1) / 2);
      yv12Surface.assign(static_cast<std::size_t>(yv12Pitch) * rows, 0);
    }
    videoTexture.assign(pixels, 0xFF000000u);
    textureCreated = true;
    hr = S_OK;
    surfacesStale = false;
    // The new texture is empty, so the stored frame has to be uploaded again even if it has been
    // shown before.
    framePending = true;
    surfaceWidth = fw;
    surfaceHeight = fh;
    textureFilled = false;
    // The holder's I420 frame takes the surface's pitch, so that uploading is three block copies.
    if (hwColorConversion && holder && holder->resizeForPitch(yv12Pitch, fw, fh)) framePending = false;
  }
  if (!indicatorPixels.empty()) indicatorTextureCreated = true;
  // The indicator's size is passed as a fraction of the back buffer, so the quad has to be set
  // again when either size changes.
  setVertices(backBufferWidth, backBufferHeight,
              indicatorPixels.empty() ? 0.f : static_cast<float>(indicatorWidth) / static_cast<float>(backBufferWidth),
              indicatorPixels.empty() ? 0.f
                                      : static_cast<float>(indicatorHeight) / static_cast<float>(backBufferHeight));
  return hr;
}

// Vertices 0 to 3 form the video quad and 4 to 7 the indicator quad at the top left. iw and ih are
// fractions of the target, doubled because the coordinates run from -1 to 1: an iw of 0.1 puts the
// right edge at -0.8 before the shift.
D3DVideoRenderer::HRESULT D3DVideoRenderer::setVertices(int w, int h, float iw, float ih) {
  if (!vertexBufferCreated || w <= 0 || h <= 0) return E_FAIL;
  // One pixel spans 2 / w in these coordinates, so dx and dy shift the quads by half a pixel to
  // the left and up.
  const float dx = 1.f / static_cast<float>(w), dy = 1.f / static_cast<float>(h);
  constexpr std::uint32_t white = 0xFFFFFFFFu;
  vertexData = {{
      {-1 - dx, -1 + dy, 0, white, 0, 1},
      {-1 - dx, 1 + dy, 0, white, 0, 0},
      {1 - dx, -1 + dy, 0, white, 1, 1},
      {1 - dx, 1 + dy, 0, white, 1, 0},
      {-1 - dx, 1 - 2 * ih + dy, 0, white, 0, 1},
      {-1 - dx, 1 + dy, 0, white, 0, 0},
      {2 * iw - 1 - dx, 1 - 2 * ih + dy, 0, white, 1, 1},
      {2 * iw - 1 - dx, 1 + dy, 0, white, 1, 0},
  }};
  return S_OK;
}

// Copies the stored frame if it has the surface's size and the expected type, otherwise returns
// E_FAIL. render calls it with the holder already locked, so that lock has to allow nested holds.
D3DVideoRenderer::HRESULT D3DVideoRenderer::uploadFrame() {
  HRESULT hr = E_FAIL;
  auto* frame = holder ? holder->lockFrame() : nullptr;
  if (frame && frame->width() == surfaceWidth && frame->height() == surfaceHeight) {
    const auto fw = static_cast<std::size_t>(surfaceWidth);
    const int fh = surfaceHeight;
    if (hwColorConversion) {
      auto* i420 = dynamic_cast<webrtc::I420VideoFrame*>(frame);
      if (i420 && !yv12Surface.empty()) {
        // Row by row, so that a frame whose strides differ from the pitch still arrives whole.
        const auto pitch = static_cast<std::size_t>(yv12Pitch);
        const int ch = (fh + 1) / 2;
        // The lambda advances this pointer row by row through all three calls, so their order
        // fixes the layout: Y, then V, then U, without gaps.
        std::uint8_t* out = yv12Surface.data();
        auto copyPlane = [&](int plane, std::size_t width, int rows, std::size_t outPitch) {
          for (int r = 0; r < rows; ++r, out += outPitch)
            std::memcpy(out, i420->buffer(plane) + static_cast<std::size_t>(i420->stride(plane)) * r, width);
        };
        copyPlane(webrtc::kYPlane, fw, fh, pitch);
        copyPlane(webrtc::kVPlane, (fw + 1) / 2, ch, pitch / 2);
        copyPlane(webrtc::kUPlane, (fw + 1) / 2, ch, pitch / 2);
        textureFilled = true;
        hr = S_OK;
      }
    } else if (auto* rgb = dynamic_cast<webrtc::RGBVideoFrame*>(frame); rgb && textureCreated) {
      std::memcpy(videoTexture.data(), rgb->buffer(), fw * static_cast<std::size_t>(fh) * 4);
      textureFilled = true;
      hr = S_OK;
    }
  }
  // Cleared after a failure too; the same frame is tried again only if recreateSurfaces sets the
  // flag.
  framePending = false;
  if (holder) holder->unlockFrame();
  return hr;
}

// Works from the surfaces, not from the holder. Until a frame has been uploaded the result is
// black, with the cursor on top if it is enabled.
D3DVideoRenderer::HRESULT D3DVideoRenderer::presentFrame() {
  if (!device || !backBuffer) return E_FAIL;
  SoftwareDC& target = *backBuffer;
  const RECT all{0, 0, target.width(), target.height()};
  target.fillRect(all, RGB(0, 0, 0));
  if (textureCreated && !videoHidden && textureFilled) {
    if (hwColorConversion) {
      // The device's colour conversion: the YV12 surface onto the frame texture.
      const auto pitch = yv12Pitch;
      // Finds the planes as uploadFrame laid them out. With pitch 640 and height 360, V starts at
      // byte 640 x 360 = 230400 and U at 230400 + 320 x 180 = 288000.
      const std::uint8_t* y = yv12Surface.data();
      const std::uint8_t* v = y + static_cast<std::size_t>(pitch) * static_cast<std::size_t>(surfaceHeight);
      const std::uint8_t* u = v + static_cast<std::size_t>(pitch / 2) * static_cast<std::size_t>((surfaceHeight + 1) / 2);
      libyuv::I420ToARGB(y, pitch, u, pitch / 2, v, pitch / 2, reinterpret_cast<std::uint8_t*>(videoTexture.data()),
                         surfaceWidth * 4, surfaceWidth, surfaceHeight);
    }
    // The video quad covers the whole back buffer.
    target.stretch(all, videoTexture.data(), surfaceWidth, surfaceHeight, surfaceWidth, StretchMode::Box);
    if (isIndicatorVisible() && indicatorTextureCreated) {
      // Turns the quad back into pixels: half the coordinate span is the fraction given to
      // setVertices, and .5 rounds the product. A fraction of 0.1 on a target 640 wide gives 64.
      const int iw = static_cast<int>((vertexData[6].x - vertexData[4].x) / 2 * static_cast<float>(target.width()) + .5f);
      const int ih = static_cast<int>((vertexData[5].y - vertexData[4].y) / 2 * static_cast<float>(target.height()) + .5f);
      // The bitmap is blended unscaled, so it is drawn only while the quad still matches the
      // present back buffer size.
      if (iw == indicatorWidth && ih == indicatorHeight) target.alphaBlend(0, 0, indicatorBitmap);
    }
  }
  if (cursorEnabled) overlay.draw(target);
  return device->present(target) ? S_OK : E_FAIL;
}

// Tries up to four times to show the current frame, rebuilding the device after a failed attempt,
// and counts one failure if none succeeds.
void D3DVideoRenderer::render() {
  lastRenderTick = tickNow();
  RECT client{};
  GetClientRect(window, &client);
  const int w = client.right - client.left, h = client.bottom - client.top;
  if (failureCount > kMaxFailures) {
    // Nothing in render clears this, so later paints stay with GDI.
    gdiMode = true;
    if (!gdiSwitchLogged) {
      gdiSwitchLogged = true;
      LOG(LS_INFO) << "Switching D3D rendering to GDI as we have had too many D3D failures";
    }
  }
  if (gdiMode) {
    paintGdi(w, h);
    return;
  }
  bool forceNew = MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY) != monitor || cursorChanged;
  cursorChanged = false;
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (holder) {
      // Held from the size check to the end of the upload, so that a delivery can't change the
      // frame's size between making the surfaces and filling them.
      auto* frame = holder->lockFrame();
      if (frame && holder->width() > 0 && holder->height() > 0) {
        const int fw = holder->width(), fh = holder->height();
        if (!device || forceNew || w != backBufferWidth || h != backBufferHeight) {
          // The result needs no test here: without a device recreateSurfaces returns early, and
          // the device check further down ends the attempt as failed.
          resetDevice(extentOrDefault(w), extentOrDefault(h));
          recreateSurfaces(fw, fh);
        } else if (surfacesStale || fw != surfaceWidth || fh != surfaceHeight) {
          recreateSurfaces(fw, fh);
        }
        // Comes after recreateSurfaces, which may have set the flag for a frame that was uploaded
        // earlier.
        if (framePending) uploadFrame();
      }
      holder->unlockFrame();
    }
    // Without a frame yet the picture still covers the window: a black one of its new size.
    if (device && w > 0 && h > 0 && (w != backBufferWidth || h != backBufferHeight)) resetDevice(w, h);
    if (device) {
      hr = presentFrame();
      if (hr == S_OK) break;
      forceNew = true;
    } else {
      hr = E_FAIL;
      forceNew = true;
    }
  }
  // Validated only on success; a window left invalid is asked to paint again, which gives the next
  // try.
  if (hr == S_OK) ValidateRect(window, nullptr);
  else ++failureCount;
}

void D3DVideoRenderer::paintGdi(int w, int h) {
  if (h != lastPaintHeight || w != lastPaintWidth) {
    lastPaintHeight = h;
    lastPaintWidth = w;
    if (cursorEnabled) overlay.setFrameSize(w, h);
  }
  if (!holder) return;
  // drawGdi can stretch only RGB frames, so a holder set up for device conversion is switched over
  // before painting.
  if (holder->kind() == VideoFrameHolder::kI420) holder->reset(VideoFrameHolder::kRGB);
  PAINTSTRUCT paint{};
  BeginPaint(window, &paint);
  if (w > 0 && h > 0) {
    SoftwareDC dc(w, h);
    drawGdi(dc, 0, 0, w, h);
    if (cursorEnabled) overlay.draw(dc);
    dc.present(window, 0, 0);
  }
  EndPaint(window, &paint);
}

// Falls back to a black rectangle when there is no holder, no RGB frame, or the stretch fails.
void D3DVideoRenderer::drawGdi(SoftwareDC& dc, int x, int y, int width, int height) {
  const RECT rect{x, y, x + width, y + height};
  bool drawn = false;
  if (holder) {
    // The pixels belong to the stored frame, so the lock is kept until the stretch has read them.
    auto* rgb = dynamic_cast<webrtc::RGBVideoFrame*>(holder->lockFrame());
    if (rgb && holder->kind() == VideoFrameHolder::kRGB && holder->width() > 0)
      drawn = dc.stretch(rect, reinterpret_cast<const std::uint32_t*>(rgb->buffer()), holder->width(),
                         holder->height(), holder->width(), StretchMode::Box);
    holder->unlockFrame();
  }
  if (!drawn) dc.fillRect(rect, RGB(0, 0, 0));
  if (isIndicatorVisible() && !indicatorBitmap.empty()) dc.alphaBlend(0, 0, indicatorBitmap);
}

// Besides answering, a call advances the blink: over 700 ms shown, then over 300 ms hidden. Shown
// since tick 1000, it is still visible at 1700, turns off at 1701 and comes back at 2002. The
// phase moves only when asked, and by one step per call.
bool D3DVideoRenderer::isIndicatorVisible() {
  if (!indicatorEnabled) return false;
  const std::uint32_t now = tickNow();
  if (blinkVisible && now - blinkTick > 700) {
    blinkVisible = false;
    blinkTick = now;
  } else if (!blinkVisible && now - blinkTick > 300) {
    blinkVisible = true;
    blinkTick = now;
  }
  return blinkVisible;
}

// Asks for a paint only when an indicator image is set and nothing has been painted for more than
// 200 ms; while video is playing, its own paints keep the blink going.
void D3DVideoRenderer::onRepaintTimer(UINT_PTR id) {
  if (!indicatorPixels.empty() && id == timerId && tickNow() - lastRenderTick > 200)
    InvalidateRect(window, nullptr, false);
}

// A null or too short image is ignored and the previous one kept; bytes beyond kIndicatorBytes are
// not read. The GDI path can use the bitmap at once, while the device path waits until
// indicatorTextureCreated is set by the next rebuild.
void D3DVideoRenderer::setIndicatorImage(const std::uint8_t* pixels, std::size_t size) {
  if (!pixels || size < kIndicatorBytes) return;
  indicatorPixels.assign(pixels, pixels + kIndicatorBytes);
  indicatorWidth = kIndicatorWidth;
  indicatorHeight = kIndicatorHeight;
  indicatorBitmap.width = kIndicatorWidth;
  indicatorBitmap.height = kIndicatorHeight;
  indicatorBitmap.pixels.resize(kIndicatorWidth * kIndicatorHeight);
  std::memcpy(indicatorBitmap.pixels.data(), pixels, kIndicatorBytes);
}
