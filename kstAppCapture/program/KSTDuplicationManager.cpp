/*
 * Duplicates one monitor's output through a duplication device and keeps three textures for it.
 * initialize finds the adapter and output and fills sharedSurface with the whole desktop; after
 * that getNextFrame acquires a frame, copyDirtyRect or getPixelData brings its changed rectangles
 * into sharedSurface, and composeFrame builds the picture with grey areas and pointer in
 * renderSurface and copies it to readbackSurface. The dirty copying must happen while the frame is
 * held, before doneWithFrame or releaseFrame. ProcessDesktopDuplicationFailure logs a failed call
 * and sorts it into expected or fatal.
 */
#include "kstAppCapture/program/KSTDuplicationManager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kstAppCapture/program/CaptureLog.h"

namespace kst::appcapture {

// Each list ends with 0, where the search stops. A list names the errors that count as expected at
// one stage: DXGI_ERROR_ACCESS_LOST is expected while taking a frame but not while creating the
// duplication.
const pc::HRESULT kSystemTransitionErrors[] = {pc::DXGI_ERROR_DEVICE_REMOVED, pc::DXGI_ERROR_ACCESS_LOST,
                                               pc::WAIT_ABANDONED, 0};
const pc::HRESULT kDuplicationCreationErrors[] = {pc::DXGI_ERROR_DEVICE_REMOVED, pc::E_ACCESSDENIED,
                                                  pc::DXGI_ERROR_UNSUPPORTED,
                                                  pc::DXGI_ERROR_SESSION_DISCONNECTED, 0};
const pc::HRESULT kFrameErrors[] = {pc::DXGI_ERROR_DEVICE_REMOVED, pc::DXGI_ERROR_ACCESS_LOST,
                                    pc::DXGI_ERROR_INVALID_CALL, 0};
const pc::HRESULT kOutputEnumerationErrors[] = {pc::DXGI_ERROR_NOT_FOUND, 0};

// Returns kDupExpected when the error is on the list and kDupFatal otherwise, also for a null
// list. The device's own removal reason outranks the error passed in: an invalid call on a device
// that reports DXGI_ERROR_DEVICE_RESET is looked up as DXGI_ERROR_DEVICE_REMOVED. A null device
// skips that translation.
int ProcessDesktopDuplicationFailure(const char* caller, const char* step, pc::DuplicationDevice* device,
                                     pc::HRESULT error, const pc::HRESULT* expected) {
  pc::HRESULT translated = error;
  if (device) {
    const pc::HRESULT reason = device->removedReason();
    if (reason == pc::DXGI_ERROR_DEVICE_REMOVED || reason == pc::DXGI_ERROR_DEVICE_RESET ||
        reason == pc::E_OUTOFMEMORY)
      translated = pc::DXGI_ERROR_DEVICE_REMOVED;
    else if (reason != pc::S_OK)
      translated = reason;
  }
  for (const pc::HRESULT* member = expected; member && *member; ++member) {
    if (*member == translated) {
      captureLog().write(
          "ProcessDesktopDuplicationFailure, called from : %s-%s, source error = %08X , translated error = "
          "%08X, "
          "allowed error = %08X\n",
          caller, step, error, translated, *member);
      return kDupExpected;
    }
  }
  captureLog().write(
      "ProcessDesktopDuplicationFailure, called from : %s-%s, source error = %08X , translated error = %08X, "
      "capture failure\n",
      caller, step, error, translated);
  return kDupFatal;
}

int KSTDuplicationManager::initialize(platform::HMONITOR monitor, std::uint32_t* outWidth,
                                      std::uint32_t* outHeight) {
  static const char* kCaller = "KSTDuplicationManager::initialize";
  if (!system_)
    return ProcessDesktopDuplicationFailure(kCaller, "CreateDXGIFactory", nullptr, pc::E_FAIL,
                                            kSystemTransitionErrors);
  int result = kDupFatal;
  for (unsigned adapter = 0;; ++adapter) {
    std::string description;
    const pc::HRESULT hr = system_->enumAdapter(adapter, &description);
    // There is no adapter count, so running out of adapters also ends here; an answer such as
    // DXGI_ERROR_NOT_FOUND is not on the transition list and gives kDupFatal.
    if (hr != pc::S_OK) {
      result = ProcessDesktopDuplicationFailure(kCaller, "EnumAdapters-IDXGIFactory", nullptr, hr,
                                                kSystemTransitionErrors);
      break;
    }
    captureLog().write("Creating D3D device for adapter %s\n", description.c_str());
    const pc::HRESULT created = system_->createDevice(adapter, &device);
    if (created != pc::S_OK || !device) {
      ProcessDesktopDuplicationFailure("KSTDuplicationManager::createDevice", "D3D11CreateDevice", nullptr,
                                       created, nullptr);
      captureLog().write(
          "KSTDuplicationManager: D3D creation failed, overriding default error with "
          "CaptureD3DCreationFailed, so "
          "that alternate capture mechanisms can be used!\n");
      result = kDupNoDevice;
      break;
    }
    result = getDuplication(monitor);
    if (result == kDupMonitorNotOnAdapter) {
      // The device belongs to the adapter just tried, so it goes before createDevice fills the
      // same member for the next one.
      releaseResources();
      captureLog().write("Monitor %p is not found in adapter, trying next adapter: %d!\n",
                         reinterpret_cast<void*>(monitor), static_cast<int>(adapter + 1));
      continue;
    }
    if (result == kDupOk) {
      *outWidth = width;
      *outHeight = height;
    } else {
      captureLog().write("Failed to get duplication for adapter %s, error: %d!\n", description.c_str(),
                         result);
    }
    break;
  }
  // getDuplication can fail after duplicating was set and some textures were made; this clears
  // such a half-built state.
  if (result != kDupOk) releaseResources();
  return result;
}

// Finds the attached output that shows the monitor, starts duplicating it, sizes the three
// textures to its desktop rectangle and seeds the desktop copy. The device must already be
// created.
int KSTDuplicationManager::getDuplication(platform::HMONITOR monitor) {
  static const char* kCaller = "KSTDuplicationManager::getDuplication";
  bool found = false;
  unsigned index = 0;
  for (unsigned i = 0;; ++i) {
    pc::OutputDesc desc;
    const pc::HRESULT hr = device->enumOutput(i, &desc);
    if (hr == pc::DXGI_ERROR_NOT_FOUND) break;
    if (hr != pc::S_OK)
      return ProcessDesktopDuplicationFailure(kCaller, "All EnumOutputs", device.get(), hr,
                                              kOutputEnumerationErrors);
    if (desc.attached && desc.monitor == monitor) {
      outputDesc = desc;
      index = i;
      found = true;
      captureLog().write("KSTDuplicationManager: initialising HMONITOR %p\n",
                         reinterpret_cast<void*>(monitor));
      break;
    }
  }
  if (!found) {
    captureLog().write(
        "KSTDuplicationManager: HMONITOR %p not found! most likely incorret adapter settings!\n",
        reinterpret_cast<void*>(monitor));
    return kDupMonitorNotOnAdapter;
  }
  width = static_cast<std::uint32_t>(std::max(0, outputDesc.desktop.right - outputDesc.desktop.left));
  height = static_cast<std::uint32_t>(std::max(0, outputDesc.desktop.bottom - outputDesc.desktop.top));
  const pc::HRESULT hr = device->duplicateOutput(index);
  if (hr != pc::S_OK) {
    const int classified = ProcessDesktopDuplicationFailure(kCaller, "DuplicateOutput", device.get(), hr,
                                                            kDuplicationCreationErrors);
    // Tested on the raw code after the log call: DXGI_ERROR_UNSUPPORTED is on the creation list
    // and could otherwise come back as plain kDupExpected.
    if (hr == pc::DXGI_ERROR_UNSUPPORTED) {
      captureLog().write(
          "KSTDuplicationManager: Most likely this error can happen if the current adapter is Discrete, so "
          "switch to "
          "Magnifier/GUI capture mechanisms!\n");
      return kDupUnsupported;
    }
    return classified;
  }
  duplicating = true;
  // The textures: the desktop copy, the composed frame and its read-back copy.
  for (Texture* texture : {&sharedSurface, &renderSurface, &readbackSurface}) {
    texture->width = static_cast<int>(width);
    texture->height = static_cast<int>(height);
    try {
      texture->pixels.assign(static_cast<std::size_t>(width) * height, 0);
    } catch (const std::bad_alloc&) {
      return ProcessDesktopDuplicationFailure("KSTDuplicationManager::CreateSurfaceLocal",
                                              "Failed to create texture!", device.get(), pc::E_OUTOFMEMORY,
                                              kSystemTransitionErrors);
    }
  }
  // The desktop copy starts as the whole output: frames only carry what changes after this.
  pc::ImageView initial;
  // A missing initial image is not an error: the copy stays zeroed until frames bring changes.
  // Rows are copied one at a time because the source pitch, in bytes, may exceed the row's pixels.
  if (device->initialImage(&initial) == pc::S_OK && initial.bits) {
    const int rows = std::min(initial.height, sharedSurface.height);
    const int columns = std::min(initial.width, sharedSurface.width);
    for (int y = 0; y < rows; ++y)
      std::memcpy(sharedSurface.pixels.data() + static_cast<std::size_t>(y) * sharedSurface.width,
                  initial.bits + static_cast<std::size_t>(y) * initial.pitch,
                  static_cast<std::size_t>(columns) * 4);
  }
  return kDupOk;
}

// Waits up to timeoutMs for a frame and, on kDupOk, leaves it held with its details in frameInfo.
// A timeout or an error leaves frameInfo as it was, with no frame held.
int KSTDuplicationManager::acquireFrame(unsigned timeoutMs) {
  static const char* kCaller = "KSTDuplicationManager::getNextFrame";
  if (!duplicating) return kDupFatal;
  if (frameHeld) releaseFrame();
  pc::FrameInfo info;
  const pc::HRESULT hr = device->acquireNextFrame(timeoutMs, &info);
  if (hr == pc::DXGI_ERROR_WAIT_TIMEOUT) return kDupTimeout;
  if (hr != pc::S_OK)
    return ProcessDesktopDuplicationFailure(kCaller, "AcquireNextFrame", device.get(), hr, kFrameErrors);
  frameHeld = true;
  frameInfo = info;
  return kDupOk;
}

int KSTDuplicationManager::getNextFrame(unsigned timeoutMs) {
  if (const int result = acquireFrame(timeoutMs); result != kDupOk) return result;
  if (frameInfo.accumulatedFrames == 0) {
    releaseFrame();
    return kDupNoUpdates;
  }
  return kDupOk;
}

int KSTDuplicationManager::getNextFrame(unsigned timeoutMs, const pc::MetaRect** rects, std::uint32_t* count,
                                        std::int64_t* lastPresentTime) {
  if (const int result = acquireFrame(timeoutMs); result != kDupOk) return result;
  *lastPresentTime = frameInfo.lastPresentTime;
  // Read before the check below, because a pointer-only update has no accumulated frames, and
  // before releaseFrame, because the shape is fetched from the held frame. A failure here does not
  // stop the frame.
  GetMouse();
  if (frameInfo.accumulatedFrames == 0) {
    releaseFrame();
    return kDupNoUpdates;
  }
  return getInvalidRegion(rects, count);
}

// Hands out the frame's dirty rectangles as a pointer into metadataBuffer, so they last until the
// next call refills it or releaseResources clears it.
int KSTDuplicationManager::getInvalidRegion(const pc::MetaRect** rects, std::uint32_t* count) {
  static const char* kCaller = "KSTDuplicationManager::getInvalidRegion";
  if (!frameHeld) return kDupFatal;
  const std::uint32_t total = frameInfo.totalMetadataBufferSize;
  // count and rects are left untouched here, so the caller has to preset count to 0.
  if (total == 0) return kDupOk;
  if (total > metadataBuffer.size()) {
    // Emptied first so that growing does not carry the old bytes over. The buffer is kept between
    // frames and does not shrink here.
    metadataBuffer.clear();
    try {
      metadataBuffer.resize(total);
    } catch (const std::bad_alloc&) {
      return ProcessDesktopDuplicationFailure(kCaller, "GetFrameMoveRects", nullptr, pc::E_OUTOFMEMORY,
                                              nullptr);
    }
  }
  const std::uint32_t size = static_cast<std::uint32_t>(metadataBuffer.size());
  std::uint32_t moveBytes = 0;
  pc::HRESULT hr = device->frameMoveRects(size, metadataBuffer.data(), &moveBytes);
  // Checked before moveBytes is subtracted from size below, where a larger value would wrap. With
  // size 200 and moveBytes 48 the dirty call gets 152 bytes starting at offset 48.
  if (hr == pc::S_OK && moveBytes > size) hr = pc::DXGI_ERROR_MORE_DATA;
  if (hr != pc::S_OK)
    return ProcessDesktopDuplicationFailure(kCaller, "GetFrameMoveRects", device.get(), hr, kFrameErrors);
  std::uint32_t dirtyBytes = 0;
  hr = device->frameDirtyRects(size - moveBytes, metadataBuffer.data() + moveBytes, &dirtyBytes);
  if (hr == pc::S_OK && dirtyBytes > size - moveBytes) hr = pc::DXGI_ERROR_MORE_DATA;
  if (hr != pc::S_OK)
    return ProcessDesktopDuplicationFailure(kCaller, "GetFrameDirtyRects", device.get(), hr, kFrameErrors);
  // Move rectangles have no counterpart on this system; only dirty ones are handed out.
  *count = dirtyBytes / sizeof(pc::MetaRect);
  *rects = reinterpret_cast<const pc::MetaRect*>(metadataBuffer.data() + moveBytes);
  return kDupOk;
}

// Clips rect in place, so the caller gets back the part inside the output, then copies what both
// textures also cover.
int KSTDuplicationManager::copyRegion(Texture* destination, const Texture& source, pc::MetaRect* rect) {
  rect->left = std::max(rect->left, 0);
  rect->top = std::max(rect->top, 0);
  // Compared as 64-bit because width is unsigned: right -5 stays -5 and the loops copy nothing,
  // where an unsigned comparison would read it as huge.
  rect->right = static_cast<int>(std::min<std::int64_t>(rect->right, width));
  rect->bottom = static_cast<int>(std::min<std::int64_t>(rect->bottom, height));
  const int right = std::min({rect->right, destination->width, source.width});
  const int bottom = std::min({rect->bottom, destination->height, source.height});
  for (int y = rect->top; y < bottom; ++y)
    for (int x = rect->left; x < right; ++x)
      destination->pixels[static_cast<std::size_t>(y) * destination->width + x] =
          source.pixels[static_cast<std::size_t>(y) * source.width + x];
  return kDupOk;
}

// Brings one changed rectangle of the held frame into sharedSurface. With no image to read it
// returns kDupOk and the old pixels stay.
int KSTDuplicationManager::copyDirtyRect(const pc::MetaRect& rect) {
  if (!frameHeld) return kDupFatal;
  pc::ImageView image;
  const pc::HRESULT hr = device->frameImage(&image);
  if (hr != pc::S_OK || !image.bits) return kDupOk;
  // An out-of-range box copies only what lies on both images.
  const int left = std::max(rect.left, 0), top = std::max(rect.top, 0);
  const int right = std::min({rect.right, image.width, sharedSurface.width});
  const int bottom = std::min({rect.bottom, image.height, sharedSurface.height});
  for (int y = top; y < bottom; ++y) {
    // An empty or inverted box has to stop here: a negative width cast to size_t would make memcpy
    // run far past the row.
    if (right <= left) break;
    std::memcpy(sharedSurface.pixels.data() + static_cast<std::size_t>(y) * sharedSurface.width + left,
                image.bits + static_cast<std::size_t>(y) * image.pitch + static_cast<std::size_t>(left) * 4,
                static_cast<std::size_t>(right - left) * 4);
  }
  return kDupOk;
}

int KSTDuplicationManager::copyDirtyRects(const pc::MetaRect* rects, std::uint32_t count) {
  // Single results are dropped, so without a held frame this copies nothing and still answers
  // kDupOk.
  for (std::uint32_t i = 0; i < count; ++i) copyDirtyRect(rects[i]);
  return kDupOk;
}

// Updates sharedSurface and lends its memory without copying: bits stays owned by the manager and
// must not be used after releaseResources, and later dirty copies change it in place. The pitch is
// in bytes, 7680 for a width of 1920.
int KSTDuplicationManager::getPixelData(const pc::MetaRect* rects, std::uint32_t count,
                                        const std::uint8_t** bits, int* pitch) {
  copyDirtyRects(rects, count);
  if (sharedSurface.pixels.empty())
    return ProcessDesktopDuplicationFailure("KSTDuplicationManager::getPixelData", "Map", nullptr, pc::E_FAIL,
                                            kSystemTransitionErrors);
  mappedShared = true;
  *bits = reinterpret_cast<const std::uint8_t*>(sharedSurface.pixels.data());
  *pitch = sharedSurface.width * 4;
  return kDupOk;
}

int KSTDuplicationManager::releaseFrame() {
  if (!duplicating) return kDupFatal;
  if (frameHeld) {
    // Cleared before the device call, so a failed release is reported once and not tried again.
    frameHeld = false;
    const pc::HRESULT hr = device->releaseFrame();
    if (hr != pc::S_OK)
      return ProcessDesktopDuplicationFailure("KSTDuplicationManager::releaseFrame", "ReleaseFrame",
                                              device.get(), hr, kFrameErrors);
  }
  return kDupOk;
}

int KSTDuplicationManager::doneWithFrame() {
  mappedShared = false;
  return releaseFrame();
}

int KSTDuplicationManager::getSharedSurface(Texture** texture) {
  if (sharedSurface.pixels.empty()) return kDupFatal;
  *texture = &sharedSurface;
  return kDupOk;
}

int KSTDuplicationManager::getRenderSurface(Texture** texture) {
  if (renderSurface.pixels.empty()) return kDupFatal;
  *texture = &renderSurface;
  return kDupOk;
}

int KSTDuplicationManager::getReadbackSurface(Texture** texture) {
  if (readbackSurface.pixels.empty()) return kDupFatal;
  *texture = &readbackSurface;
  return kDupOk;
}

// Folds the held frame's pointer news into the stored pointer: first position and visibility, then
// the shape if one came with the frame. The two are independent, so a hidden pointer can still
// receive a new shape.
int KSTDuplicationManager::GetMouse() {
  static const char* kCaller = "KSTDuplicationManager::GetMouse";
  if (frameInfo.lastMouseUpdateTime == 0) return kDupNoMouseUpdate;
  bool take = true;
  if (!frameInfo.pointerVisible) {
    take = false;
    pointer.visible = false;
  } else if (pointer.visible && pointer.lastTimeStamp > frameInfo.lastMouseUpdateTime) {
    // An update older than the one shown is ignored; once the pointer was hidden, age no longer
    // matters and the next visible update is taken.
    take = false;
  }
  if (take) {
    pointer.x = frameInfo.pointerX;
    pointer.y = frameInfo.pointerY;
    pointer.lastTimeStamp = frameInfo.lastMouseUpdateTime;
    pointer.visible = true;
  }
  const std::uint32_t size = frameInfo.pointerShapeBufferSize;
  if (size == 0) return kDupOk;
  if (size > pointer.bufferSize) {
    pointer.shapeBuffer.clear();
    pointer.shapeBuffer.shrink_to_fit();
    try {
      pointer.shapeBuffer.resize(size);
    } catch (const std::bad_alloc&) {
      pointer.bufferSize = 0;
      return ProcessDesktopDuplicationFailure(
          kCaller, "Failed to allocate memory for pointer shape in DUPLICATIONMANAGER", nullptr,
          pc::E_OUTOFMEMORY, nullptr);
    }
  }
  // Stays at the largest size so far: after shapes of 4096 and then 1024 bytes the device is still
  // offered 4096.
  pointer.bufferSize = std::max<std::uint32_t>(pointer.bufferSize, size);
  std::uint32_t required = 0;
  const pc::HRESULT hr = device->framePointerShape(pointer.bufferSize, pointer.shapeBuffer.data(), &required,
                                                   &pointer.shapeInfo);
  if (hr != pc::S_OK) {
    // A shape that failed to load is not kept. With bufferSize 0 the next shape allocates afresh,
    // and until then DrawMouse returns kDupFatal for a visible pointer it is asked to draw.
    pointer.shapeBuffer.clear();
    pointer.bufferSize = 0;
    return ProcessDesktopDuplicationFailure(
        kCaller, "Failed to get frame pointer shape in DUPLICATIONMANAGER", device.get(), hr, kFrameErrors);
  }
  return kDupOk;
}

int KSTDuplicationManager::DrawMouse(bool useSharedAsBackground) {
  if (!drawPointer || !pointer.visible) return kDupOk;
  if (pointer.shapeBuffer.empty() || pointer.bufferSize == 0) return kDupFatal;
  Surface background = useSharedAsBackground ? sharedSurface.surface() : renderSurface.surface();
  // A copy of what lies beneath, so that combining reads the screen and not the drawing.
  std::vector<std::uint32_t> beneath;
  if (!useSharedAsBackground) {
    beneath = renderSurface.pixels;
    background.pixels = beneath.data();
  }
  // A pointer wholly off the output draws nothing and is no failure: a failure ends the capture.
  if (kst::appcapture::drawPointer(renderSurface.surface(), background, pointer) != PointerDraw::kBadShape)
    return kDupOk;
  return ProcessDesktopDuplicationFailure("KSTDuplicationManager::DrawMouse",
                                          "Failed to create mouse pointer texture", device.get(),
                                          pc::E_INVALIDARG, kSystemTransitionErrors);
}

// Fills the rectangle in renderSurface from greyPatch, with the corners in either order: 100,50 to
// 40,90 covers 60 by 40 pixels from 40,50. Pixels off the surface are skipped.
int KSTDuplicationManager::paintGreyRect(const pc::MetaRect& rect) {
  const int w = std::abs(rect.right - rect.left), h = std::abs(rect.bottom - rect.top);
  // The patch is one colour, so its size alone decides whether it can be reused; position does not
  // matter.
  if (greyPatch.empty() || std::abs(greyPatchRect.right - greyPatchRect.left) != w ||
      std::abs(greyPatchRect.bottom - greyPatchRect.top) != h) {
    greyPatch.assign(static_cast<std::size_t>(w) * h, 0xFF8C8E8Cu);
    greyPatchRect = rect;
  }
  const int left = std::min(rect.left, rect.right), top = std::min(rect.top, rect.bottom);
  for (int y = 0; y < h; ++y) {
    const int ty = top + y;
    if (ty < 0 || ty >= renderSurface.height) continue;
    for (int x = 0; x < w; ++x) {
      const int tx = left + x;
      if (tx < 0 || tx >= renderSurface.width) continue;
      renderSurface.pixels[static_cast<std::size_t>(ty) * renderSurface.width + tx] =
          greyPatch[static_cast<std::size_t>(y) * w + x];
    }
  }
  return kDupOk;
}

// Builds the outgoing picture in layers: desktop, optional grey rectangle, pointer on top. It
// starts from sharedSurface each time, so the last pointer and rectangles leave no trace.
int KSTDuplicationManager::composeFrame(bool paint, const pc::MetaRect& rect) {
  renderSurface.pixels = sharedSurface.pixels;
  if (paint) paintGreyRect(rect);
  // Passing true makes the pointer combine with the untouched desktop and not with the grey just
  // painted.
  const int result = DrawMouse(true);
  if (result != kDupOk) captureLog().write("Failed to capture mouse : %d\n", result);
  // Copied even when the pointer failed, so the read-back holds the new desktop while result
  // carries the failure.
  readbackSurface.pixels = renderSurface.pixels;
  return result;
}

// The same layering for several rectangles; where they overlap their order does not matter, as
// they share one colour.
int KSTDuplicationManager::composeFrame(const std::vector<pc::MetaRect>& rects) {
  renderSurface.pixels = sharedSurface.pixels;
  for (const auto& rect : rects) paintGreyRect(rect);
  const int result = DrawMouse(true);
  if (result != kDupOk) captureLog().write("Failed to capture mouse : %d\n", result);
  readbackSurface.pixels = renderSurface.pixels;
  return result;
}

void KSTDuplicationManager::releaseResources() {
  pointer = PointerInfo{};
  // Must come before the device is reset, since a held frame is released through it.
  if (duplicating) doneWithFrame();
  frameHeld = false;
  mappedShared = false;
  // acquireFrame and releaseFrame test this before touching the device, which is null once reset
  // below.
  duplicating = false;
  for (Texture* texture : {&sharedSurface, &renderSurface, &readbackSurface}) *texture = Texture{};
  metadataBuffer.clear();
  metadataBuffer.shrink_to_fit();
  greyPatch.clear();
  device.reset();
}

}  // namespace kst::appcapture
