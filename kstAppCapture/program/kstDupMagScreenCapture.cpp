/*
 * Shares one monitor by bringing duplication's changes into a frame mapping while the frame mutex
 * is held. A successful init() has to come first, since it creates the duplication manager, learns
 * the frame size from it and starts the magnifier. Each capture() refreshes the magnifier's window
 * filter, takes the next duplicated frame and picks a path: without a presenter widget the picture
 * goes straight to the mapping, with one it is first assembled on the shared surface. destroy()
 * takes the parts down again.
 */
#include "kstAppCapture/program/kstDupMagScreenCapture.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kstAppCapture/program/CaptureLog.h"
#include "platform/LastError.h"
#include "platform/named/NamedObjects.h"

namespace kst::appcapture {

// Taking the smaller stride keeps both sides within their own rows. With a destination stride of
// 5464 (1366 pixels) and a source stride of 5504, each row copies 5464 bytes and the last 40
// source bytes are passed over.
void copyRowsWithStride(std::uint8_t* destination, const std::uint8_t* source, std::uint32_t rows,
                        std::uint32_t destinationStride, std::uint32_t sourceStride) {
  const std::uint32_t rowBytes = std::min(destinationStride, sourceStride);
  for (std::uint32_t row = 0; row < rows; ++row)
    std::memcpy(destination + static_cast<std::size_t>(row) * destinationStride,
                source + static_cast<std::size_t>(row) * sourceStride, rowBytes);
}

int kstDupMagScreenCapture::init(const CaptureSetUp& setUp) {
  CaptureLog& log = captureLog();
  log.write("kstDupMagScreenCapture: init Enter\n");
  if (!isWindows8OrLater()) {
    log.write("kstDupMagScreenCapture: desktop duplication capture is only meant for windows 8 and above\n");
    return kCaptureFatal;
  }
  if (infoBarEnabled) {
    log.write(
        "Error: infobar feature support not implemented in kstDupMagScreenCapture() i.e. "
        "CaptureScreenUsingDDBasic "
        "feature. It will be visible to receiving endpoints!\n");
  }
  const int base = kstCapture::init(setUp);
  if (base != kCaptureDone) {
    log.write("kstDupMagScreenCapture: base init failed\n");
    return base;
  }
  // A null text means the caller has already logged the reason, as the duplication branch does
  // with its error number.
  auto failure = [&](const char* text, int result) {
    if (text) log.write("%s", text);
    log.write("kstDupMagScreenCapture: init Exit failure\n");
    return result;
  };
  platform::RECT source;
  if (!getCaptureRect(&source)) return failure("Failed to get capture monitor rect\n", kCaptureFatal);
  // The manager receives a raw pointer to this system, so the system has to outlive it; destroy()
  // resets the manager first for that reason.
  duplicationSystem = openDuplication();
  duplicationManager.reset(new (std::nothrow) KSTDuplicationManager(duplicationSystem.get()));
  if (!duplicationManager) return failure("Desktop Duplication no memory\n", kCaptureFatal);
  // The negative test comes before the cast, because a negative index cast to size_t would turn
  // into a huge one.
  if (monitors.records.empty() || setUp.monitorIndex < 0 ||
      static_cast<std::size_t>(setUp.monitorIndex) >= monitors.records.size())
    return failure("Desktop Duplication monitor not found\n", kCaptureFatal);
  const platform::HMONITOR monitor = monitors.records[static_cast<std::size_t>(setUp.monitorIndex)].monitor;
  // This fills frameWidth and frameHeight, from which copyToFrame() works out its stride and row
  // count. An expected failure is reported as "set up later", any other as this mechanism being
  // unusable.
  const int dup = duplicationManager->initialize(monitor, &frameWidth, &frameHeight);
  if (dup != kDupOk) {
    log.write("Desktop Duplication Intialization Failed: %d \n", dup);
    return failure(nullptr, dup == kDupExpected ? kCaptureSetUpLater : kCaptureMechanismUnusable);
  }
  log.write("kstDupMagScreenCapture: Monitor parameter from dup manager init: %08X, width: %d, height: %d\n",
            static_cast<unsigned>(monitor), static_cast<int>(frameWidth), static_cast<int>(frameHeight));
  magnifier = obtainMagnifier();
  if (!magnifier || magnifier->intialize(window, source, magnifierShowsCursor) < 0)
    return failure("Mangnifer Intialization Failed \n", kCaptureFatal);
  // A missing widget is no failure: capture() in this class then takes the path that copies the
  // whole picture.
  presenterWidget = lookUpPresenterWidget();
  if (!presenterWidget) log.write("kstDupMagScreenCapture: Presenter widget not found\n");
  if (appParams) appParams->setDeliveredFeature(kFeatureDuplicationScreen);
  log.write("kstDupMagScreenCapture: init Exit success\n");
  return kCaptureDone;
}

void kstDupMagScreenCapture::destroy() {
  captureLog().write("kstDupMagScreenCapture: destroy Enter\n");
  kstCapture::destroy();
  if (magnifier) KSTMagnificationManager::destroy();
  // Clearing the pointer keeps a repeated destroy() from tearing the magnifier down a second time.
  magnifier = nullptr;
  duplicationManager.reset();
  duplicationSystem.reset();
  captureLog().write("kstDupMagScreenCapture: destroy Exit\n");
}

// Returns false just when memory for the list runs out, which capture() treats as fatal. With no
// visible excluded windows, or when the collection does not set found, the magnifier keeps the
// filter it has and the result is true.
bool kstDupMagScreenCapture::UpdateFilterWindowList() {
  bool found = false;
  collectVisibleExcludedWindows(visibleExcludedWindows, &found);
  if (visibleExcludedWindows.empty() || !found) return true;
  std::vector<platform::HWND> windows;
  try {
    // Reserving the full size here means the push_back calls below never allocate, so this is the
    // one place in the list building that has to catch bad_alloc.
    windows.reserve(visibleExcludedWindows.size());
  } catch (const std::bad_alloc&) {
    captureLog().write("kstDupMagScreenCapture::captureAndShare Failed to allocate memory!\n");
    return false;
  }
  for (const auto& [w, unused] : visibleExcludedWindows) {
    captureLog().write("kstDupMagScreenCapture::captureAndShare Filter window set: %08X\n",
                       static_cast<unsigned>(w));
    windows.push_back(w);
  }
  if (magnifier) magnifier->setWindowFilterList(windows.data(), static_cast<int>(windows.size()));
  return true;
}

// Moves the rectangle without clipping it. On a monitor whose left edge is 1920, a window from
// 2000 to 2300 becomes 80 to 380; a window hanging over the left edge gets a negative left.
void kstDupMagScreenCapture::toCaptureCoordinates(platform::RECT* rect) const {
  const int w = rect->right - rect->left, h = rect->bottom - rect->top;
  rect->left -= captureMonitorRect.left;
  rect->top -= captureMonitorRect.top;
  rect->right = rect->left + w;
  rect->bottom = rect->top + h;
}

void kstDupMagScreenCapture::copyToFrame(const std::uint8_t* bits, int pitch) {
  if (!frameMapping || !bits) return;
  auto frame = frameMapping->bytes();
  // Four bytes per pixel with no padding. A zero width gives a zero stride, which the next
  // statement turns into zero rows instead of dividing by it. For 1920 x 1080 the stride is 7680,
  // so a mapping of 8,000,000 bytes would take 1041 rows.
  const std::uint32_t stride = frameWidth * 4;
  // A mapping smaller than the output takes the rows that fit.
  const std::uint32_t rows = stride ? std::min<std::uint32_t>(frameHeight, frame.size() / stride) : 0;
  auto* destination = reinterpret_cast<std::uint8_t*>(frame.data());
  if (static_cast<std::uint32_t>(pitch) == stride)
    std::memcpy(destination, bits, static_cast<std::size_t>(rows) * stride);
  else
    copyRowsWithStride(destination, bits, rows, stride, static_cast<std::uint32_t>(pitch));
}

bool kstDupMagScreenCapture::CopyDataFromMagnifier() {
  platform::RECT source;
  const std::uint8_t* picture = nullptr;
  int width = 0, height = 0;
  if (!magnifier || !getCaptureRect(&source) ||
      magnifier->getCapturedRGBAFrame(source, &picture, &width, &height) != 0 || !picture)
    return false;
  Texture* shared = nullptr;
  if (duplicationManager->getSharedSurface(&shared) != kDupOk) {
    captureLog().write("kstDupMagScreenCapture::CopyDataFromMagnifier: Failed to Get surface object");
    return true;
  }
  // The picture covers at most its own size of the desktop copy, from the top-left corner.
  const int rows = std::min(height, shared->height), columns = std::min(width, shared->width);
  // The surface is addressed in four-byte pixels and the picture in bytes, hence the factor 4 on
  // the source side alone. Each side steps by its own width, as the two may differ.
  for (int y = 0; y < rows; ++y)
    std::memcpy(shared->pixels.data() + static_cast<std::size_t>(y) * shared->width,
                picture + static_cast<std::size_t>(y) * width * 4, static_cast<std::size_t>(columns) * 4);
  return true;
}

int kstDupMagScreenCapture::capture() {
  CaptureLog& log = captureLog();
  if (!parentProcess.isAlive()) {
    log.write("Parent process died, so return failure\n");
    return kCaptureFatal;
  }
  if (!frameMutex || !duplicationManager) return kCaptureFatal;
  frameMutex->wait(platform::kWaitInfinite);
  // Signals the event while the mutex is still held, then lets go. The fatal exits below release
  // the mutex themselves and leave the event unsignalled.
  auto finish = [&](int result) {
    if (!firstWriteEvent->set())
      log.write("Failed to signal the event object: %d\n", static_cast<int>(platform::lastError()));
    frameMutex->release();
    return result;
  };
  if (!UpdateFilterWindowList()) {
    log.write("kstDupMagScreenCapture::UpdateFilterWindowList Failed!\n");
    frameMutex->release();
    return kCaptureFatal;
  }
  int result = duplicationManager->getNextFrame(500);
  if (result == kDupFatal) {
    log.write("Duplication Manager geting Frame Error: %d\n", result);
    frameMutex->release();
    return kCaptureFatal;
  }
  // Results such as a timeout go back to the caller unchanged, with the mapping left as the
  // previous frame filled it.
  if (result != kDupOk) return finish(result);
  const pc::MetaRect* rects = nullptr;
  std::uint32_t count = 0;
  result = duplicationManager->getInvalidRegion(&rects, &count);
  if (result != kDupOk) return finish(result);
  if (!presenterWidget) {
    const std::uint8_t* bits = nullptr;
    int pitch = 0;
    if (duplicationManager->getPixelData(rects, count, &bits, &pitch) == kDupOk) copyToFrame(bits, pitch);
    duplicationManager->doneWithFrame();
    return finish(kCaptureDone);
  }
  platform::RECT widget;
  presenterWidgetRect(&widget);
  toCaptureCoordinates(&widget);
  // Takes a widget at (100,100)-(300,200) as example. A change at (120,120)-(180,160) lies inside
  // and is dropped, so the widget's own drawing stays out of the copy. One at (500,300)-(600,400)
  // is copied as it is. One at (250,150)-(400,300) crosses the edge and would bring widget pixels
  // along, so the magnifier's picture replaces the copy; that picture covers the remaining changes
  // too, which is why the loop ends.
  for (std::uint32_t i = 0; i < count; ++i) {
    const pc::MetaRect& r = rects[i];
    const bool inside =
        r.left >= widget.left && r.top >= widget.top && r.right <= widget.right && r.bottom <= widget.bottom;
    const bool overlaps =
        r.left < widget.right && r.right > widget.left && r.top < widget.bottom && r.bottom > widget.top;
    if (inside) continue;
    if (overlaps) {
      CopyDataFromMagnifier();
      break;
    }
    duplicationManager->copyDirtyRect(r);
  }
  // The whole surface is copied, not just this frame's changes, because the mapping has to hold a
  // complete picture.
  Texture* shared = nullptr;
  if (duplicationManager->getSharedSurface(&shared) == kDupOk)
    copyToFrame(reinterpret_cast<const std::uint8_t*>(shared->pixels.data()), shared->width * 4);
  duplicationManager->releaseFrame();
  return finish(kCaptureDone);
}

}  // namespace kst::appcapture
