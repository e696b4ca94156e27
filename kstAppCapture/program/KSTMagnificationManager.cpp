/*
 * Renders a source rectangle of the screen through the compose service and keeps the result as one
 * tightly packed picture with four bytes per pixel. The single object comes from get, and
 * intialize must run before a capture can succeed. Each capture goes through renderSource, which
 * hands the applied window list to the service, passes the render to copyRenderedImage and then
 * blends in the cursor. The callers receive a pointer into the shared image buffer, so the next
 * capture overwrites what they hold.
 */
#include "kstAppCapture/program/KSTMagnificationManager.h"

#include <algorithm>
#include <cstring>

#include "kstAppCapture/program/CaptureLog.h"
#include "kstAppCapture/program/DisplayCursor.h"
#include "platform/LastError.h"

namespace kst::appcapture {

// The length check comes first because the row loops below trust stride times height. A refused
// render clears valid but leaves the old size and bytes in place, so the flag must be read before
// the buffer.
bool copyRenderedImage(MagnifierImage* image, const pc::ComposedImage& render) {
  if (render.width <= 0 || render.height <= 0 || render.stride < 0 ||
      render.pixels.size() <
          static_cast<std::size_t>(render.stride) * static_cast<std::size_t>(render.height)) {
    image->valid = false;
    return false;
  }
  // The buffer is reallocated only when the size changes. Captures of a constant size therefore
  // reuse the same memory, and a pointer handed out earlier starts to dangle once the size
  // differs.
  if (render.width != image->width || render.height != image->height) {
    image->buffer.assign(static_cast<std::size_t>(render.width) * render.height * 4, 0);
    image->width = render.width;
    image->height = render.height;
  }
  image->valid = true;
  const std::size_t rowBytes = static_cast<std::size_t>(render.width) * 4;
  switch (render.format) {
    case pc::ComposedFormat::kBGR32:
    case pc::ComposedFormat::kBGRA32:
    case pc::ComposedFormat::kRGBA32: {
      if (static_cast<std::size_t>(render.stride) == rowBytes) {
        std::memcpy(image->buffer.data(), render.pixels.data(), rowBytes * render.height);
      } else {
        // The smaller of the two lengths keeps the copy inside both the source row and the packed
        // destination row.
        const std::size_t copy = std::min<std::size_t>(render.stride, rowBytes);
        for (int y = 0; y < render.height; ++y)
          std::memcpy(image->buffer.data() + y * rowBytes,
                      render.pixels.data() + static_cast<std::size_t>(y) * render.stride, copy);
      }
      break;
    }
    case pc::ComposedFormat::kBGR565: {
      if (static_cast<std::size_t>(render.stride) < static_cast<std::size_t>(render.width) * 2) {
        image->valid = false;
        break;
      }
      for (int y = 0; y < render.height; ++y) {
        const std::uint8_t* row = render.pixels.data() + static_cast<std::size_t>(y) * render.stride;
        std::uint8_t* out = image->buffer.data() + y * rowBytes;
        for (int x = 0; x < render.width; ++x) {
          // Pixels are stored low byte first. White, 0xFFFF, becomes 248, 252, 248, 0, because the
          // shifts scale 31 by 8 and 63 by 4 without filling the low bits.
          const unsigned p = row[2 * x] | (row[2 * x + 1] << 8);
          out[4 * x] = static_cast<std::uint8_t>((p & 0x1F) * 8);
          out[4 * x + 1] = static_cast<std::uint8_t>(((p & 0x7E0) >> 5) * 4);
          out[4 * x + 2] = static_cast<std::uint8_t>(((p & 0xF800) >> 11) * 8);
          out[4 * x + 3] = 0;
        }
      }
      break;
    }
    case pc::ComposedFormat::kOther:
      image->valid = false;
      break;
  }
  return image->valid;
}

namespace {
KSTMagnificationManager* gMagnifier = nullptr;
}

// A service passed in after the object exists is not used and is destroyed with the argument. When
// no service can be opened nothing is stored, so a later call tries again.
KSTMagnificationManager* KSTMagnificationManager::get(std::unique_ptr<pc::ComposeService> service) {
  if (!gMagnifier) {
    if (!service) service = pc::openX11Compose();
    if (!service) return nullptr;
    gMagnifier = new KSTMagnificationManager(std::move(service));
  }
  return gMagnifier;
}

void KSTMagnificationManager::destroy() {
  if (!gMagnifier) return;
  gMagnifier->close();
  delete gMagnifier;
  gMagnifier = nullptr;
}

int KSTMagnificationManager::intialize(platform::HWND, const platform::RECT& source, bool showCursor) {
  sourceRect = source;
  showsCursor = showCursor;
  controlCreated = true;
  return 0;
}

void KSTMagnificationManager::setWindowFilterList(const platform::HWND* windows, int count) {
  filterList.clear();
  if (count < 1 || !windows) return;
  filterList.assign(windows, windows + count);
  captureLog().write("KSTMagnificationManager::setWindowFilterList called\n");
  // renderSource passes this copy to the service, while filterList itself only feeds filterCount.
  appliedFilter = filterList;
}

int KSTMagnificationManager::renderSource() {
  static const char* kName = "KSTMagnificationManager::getCapturedRGBAFrame";
  // Cleared up front so that a failed or throwing render cannot pass off the previous picture as a
  // new one.
  image.valid = false;
  try {
    pc::ComposedImage render;
    // controlCreated is tested first, so the service is not asked to render before intialize or
    // after close.
    if (!controlCreated || !service_->render(sourceRect, appliedFilter, &render)) {
      captureLog().write("%s failed: Error = %d\n", kName, static_cast<int>(platform::lastError()));
      return -1;
    }
    // A composed picture has no pointer; it is blended in where the magnifier would show it.
    if (copyRenderedImage(&image, render) && showsCursor)
      drawDisplayCursor(image.buffer.data(), image.width, image.height,
                        static_cast<std::size_t>(image.width) * 4, sourceRect);
  } catch (const pc::ComposeError&) {
    captureLog().write("%s crash failure: Error = %d\n", kName, static_cast<int>(platform::lastError()));
  }
  return image.valid ? 0 : -1;
}

int KSTMagnificationManager::getCapturedRGBAFrame(const std::uint8_t** buffer) {
  const int result = renderSource();
  // The caller's pointer is written only on success. The memory stays owned by this object and is
  // gone after close.
  if (result == 0) *buffer = image.buffer.data();
  return result;
}

int KSTMagnificationManager::getCapturedRGBAFrame(const platform::RECT& source, const std::uint8_t** buffer,
                                                  int* width, int* height) {
  lastWidth = lastHeight = 0;
  // The rectangle is kept, so later calls of the overload without a source capture this area too.
  // On failure the caller's outputs stay untouched.
  sourceRect = source;
  const int result = renderSource();
  if (result != 0) return result;
  lastWidth = image.width;
  lastHeight = image.height;
  *buffer = image.buffer.data();
  *width = lastWidth;
  *height = lastHeight;
  return 0;
}

// The object and its service survive this call, so intialize can make it usable again; destroy
// also deletes it.
void KSTMagnificationManager::close() {
  controlCreated = false;
  image = MagnifierImage{};
  filterList.clear();
  appliedFilter.clear();
  captureLog().write("KSTMagnificationManager::close()\n");
}

}  // namespace kst::appcapture
