/*
 * Renders a monitor into a memory buffer on a timer and hands the last picture to another thread.
 * init makes the hidden window pair, registers the buffer under the magnifier's handle, renders
 * once and starts the timer; each tick comes through hostProcedure to onHostMessage and renders
 * again. The picture reaches the buffer in magnifierImageCallback, which finds it by handle, and
 * copyData takes it out on the capture thread. The map and the two state flags are shared by the
 * whole process. Where both locks are needed, the map's is taken before the buffer's.
 */
#include "MagnifierScreenCapture.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "ScreenCaptureRules.h"
#include "audio/system_wrappers/trace.h"
#include "platform/window/Window.h"

using namespace kst::platform;
using kst::platform::capture::ComposedFormat;
using kst::platform::capture::ComposedImage;
using webrtc::Trace;

namespace KST {
namespace {

#define MAG_LOG(level, ...) Trace::Add(webrtc::level, webrtc::kTraceVideoCapture, 0, __VA_ARGS__)

// A rendering starts as in progress, and the image callback turns that into available or failed.
// If the callback never ran, the code that started the rendering turns it into failed.
constexpr int kCaptureInProgress = 0, kImageAvailable = 1, kCaptureFailed = 2;
constexpr DWORD kShowMagnifiedCursor = 0x0001;

// Shared by every magnifier of the process: the buffers by magnifier window, and the state of
// the last rendering.
std::mutex& bufferMapLock() {
  static std::mutex lock;
  return lock;
}
// The map does not own its buffers. An entry has to be erased under the lock before its buffer is
// freed, as close and the destructor do.
std::map<HWND, BufferWrapper*>& bufferMap() {
  static std::map<HWND, BufferWrapper*> map;
  return map;
}
std::atomic<int> captureState{kCaptureInProgress};
// Set by the first image and never cleared, so a rendering in progress later on does not stop
// copyData from handing out the previous picture.
std::atomic<bool> firstImage{false};

const char* formatName(ComposedFormat format) {
  switch (format) {
    case ComposedFormat::kBGR32: return "32bppBGR";
    case ComposedFormat::kBGRA32: return "32bppBGRA";
    case ComposedFormat::kRGBA32: return "32bppRGBA";
    case ComposedFormat::kBGR565: return "16bppBGR565";
    case ComposedFormat::kOther: break;
  }
  return "unknown";
}

}  // namespace

// A rate of zero or less becomes 1, because init divides by it to get the timer interval.
MagnifierScreenCapture::MagnifierScreenCapture(int fps, ComposeFactory compose)
    : fps_(fps > 0 ? fps : 1), composeFactory_(std::move(compose)), processIdText_(std::to_string(::getpid())) {}

MagnifierScreenCapture::~MagnifierScreenCapture() {
  // The windows belong to the border thread, which closes the magnifier before it ends; only
  // the buffer's registration can be left.
  std::lock_guard l(bufferMapLock());
  // The members are destroyed after this body, so the entry is gone before the buffer it points
  // to.
  if (magnifier_) bufferMap().erase(magnifier_);
}

// Returns true once the timer runs, even if the first rendering gave no image: the state is then
// failed, and a later tick can still bring a picture. A ComposeError is final, because it marks
// the monitor unsupported and closes everything again.
bool MagnifierScreenCapture::init(HMONITOR monitor, HWND parent) {
  // The compose service stands for the magnification runtime: without it nothing renders.
  compose_ = composeFactory_ ? composeFactory_() : nullptr;
  if (!compose_) {
    MAG_LOG(kTraceError, "Magnifier screen capture, MagInitialize failed");
    return false;
  }
  monitor_ = monitor;
  presenterWidget_ = 0;
  WNDCLASS c;
  c.lpfnWndProc = hostProcedure;
  c.lpszClassName = kHostClass;
  RegisterClass(c);  // once per process; later calls find it taken
  WNDCLASS m;
  m.lpfnWndProc = DefWindowProc;
  m.lpszClassName = kMagnifierClass;
  RegisterClass(m);

  MONITORINFO info;
  if (!GetMonitorInfo(monitor_, &info)) {
    MAG_LOG(kTraceError, "Magnifier screen capture, GetMonitorInfo failed , error = %d", 0);
    compose_.reset();
    return false;
  }
  monitorRect_ = info.rcMonitor;
  const int w = monitorRect_.right - monitorRect_.left, h = monitorRect_.bottom - monitorRect_.top;
  // Never shown: the host is not visible, so the magnifier inside it is not either.
  host_ = CreateWindowEx(WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOPMOST, kHostClass, "Magnifier",
                         WS_POPUP | WS_CLIPCHILDREN, 0, 0, w, h, parent, this);
  if (!host_) {
    compose_.reset();
    return false;
  }
  SetLayeredWindowAttributes(host_, 0, 255, LWA_ALPHA);
  const HWND magnifier = CreateWindowEx(0, kMagnifierClass, "MagnifierWindow", WS_CHILD | WS_VISIBLE | kShowMagnifiedCursor,
                                        0, 0, w, h, host_, nullptr);
  // No state of an earlier magnifier holds for this one.
  captureState = kCaptureInProgress;
  // The buffer is sized and zeroed before it is registered, so a thread that finds it in the map
  // sees its full size, four bytes per pixel.
  auto buffer = std::make_unique<BufferWrapper>();
  buffer->bytes.assign(std::size_t(w) * std::size_t(h) * 4, 0);
  buffer->width = w;
  buffer->height = h;
  {
    std::lock_guard l(bufferMapLock());
    buffer_ = std::move(buffer);
    magnifier_ = magnifier;
    // Without a magnifier window nothing is registered. setWindowSource then returns at once and
    // the state ends as failed.
    if (magnifier) bufferMap()[magnifier] = buffer_.get();
  }
  // Done before the first rendering, so that the presenter widget is already left out of it.
  refreshPresenterWidget();

  try {
    setWindowSource();
  } catch (const kst::platform::capture::ComposeError&) {
    monitorUnsupported_ = true;
    close();
    MAG_LOG(kTraceError, "Magnifier screen capture, monitor unsupported: (%d,%d, %d,%d) using fallback capture",
            monitorRect_.left, monitorRect_.top, monitorRect_.right, monitorRect_.bottom);
  }
  // Only a state nobody has changed becomes failed; a result the callback has stored stays.
  int expected = kCaptureInProgress;
  captureState.compare_exchange_strong(expected, kCaptureFailed);

  // After the error branch close has zeroed host_, so this is where an unsupported monitor makes
  // init fail.
  if (!host_ || !IsWindow(host_)) return false;
  // The timer runs five per cent faster than the frame rate: 5 frames per second give 200 ms, less
  // 10, so 190 ms.
  const unsigned interval = 1000u / unsigned(fps_);
  SetTimer(host_, kRefreshTimer, interval - interval / 20, nullptr);
  return true;
}

// The order matters: the timer stops first, then the buffer leaves the map, and only then is it
// freed. copyData holds the map lock for its whole copy, so after the erase no reader can still be
// using the buffer.
void MagnifierScreenCapture::close() {
  if (host_) KillTimer(host_, kRefreshTimer);
  {
    std::lock_guard l(bufferMapLock());
    if (magnifier_) bufferMap().erase(magnifier_);
    magnifier_ = 0;
  }
  if (host_) DestroyWindow(host_);  // the magnifier with it
  host_ = 0;
  // Only the widget found by search is dropped. Windows given through excludeWindows stay in the
  // list and hold for the next init.
  if (presenterWidget_) removeExcludedWindow(presenterWidget_);
  presenterWidget_ = 0;
  buffer_.reset();
  compose_.reset();
}

void MagnifierScreenCapture::excludeWindows(const std::array<HWND, 4>& windows) {
  for (HWND w : windows)
    if (w) addExcludedWindow(w);
}

void MagnifierScreenCapture::addExcludedWindow(HWND window) {
  // Each window is listed at most once, so a single removal is enough.
  if (std::find(excluded_.begin(), excluded_.end(), window) != excluded_.end()) return;
  // The compose service takes the list with every rendering: nothing to hand over here.
  excluded_.push_back(window);
}

void MagnifierScreenCapture::removeExcludedWindow(HWND window) {
  const auto at = std::find(excluded_.begin(), excluded_.end(), window);
  if (at == excluded_.end()) return;
  excluded_.erase(at);
}

// Looks the widget up again at every tick, since it can appear or be replaced while sharing runs.
// The new one is added before the old one is removed, and when none is found the old entry stays.
void MagnifierScreenCapture::refreshPresenterWidget() {
  const HWND widget = FindWindow("KSTPresenterWidget", processIdText_.c_str());
  if (!widget) return;
  addExcludedWindow(widget);
  if (presenterWidget_ && presenterWidget_ != widget) removeExcludedWindow(presenterWidget_);
  presenterWidget_ = widget;
}

// Does one rendering and calls the image callback directly, on the same thread. A rendering that
// returns false leaves the state as it was, and a ComposeError passes through to the caller.
void MagnifierScreenCapture::setWindowSource() {
  const HWND magnifier = magnifier_;
  if (!compose_ || !magnifier) return;
  ComposedImage image;
  if (compose_->render(monitorRect_, excluded_, &image)) magnifierImageCallback(magnifier, image);
}

// The object comes in as the creation parameter and is kept in the window's user data. Until
// WM_CREATE has stored it, messages get the default handling.
LRESULT MagnifierScreenCapture::hostProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE)
    SetWindowLongPtr(window, GWLP_USERDATA,
                     reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCT*>(lParam)->lpCreateParams));
  auto* self = reinterpret_cast<MagnifierScreenCapture*>(GetWindowLongPtr(window, GWLP_USERDATA));
  // Cleared after the pointer was read, so messages arriving later find no object.
  if (message == WM_NCDESTROY) SetWindowLongPtr(window, GWLP_USERDATA, 0);
  if (self && (message == WM_TIMER || message == WM_DISPLAYCHANGE)) {
    if (message != WM_TIMER || wParam == kRefreshTimer) self->onHostMessage(message);
    // A display change destroyed this window: nothing more for it.
    if (message == WM_DISPLAYCHANGE) return 0;
  }
  return DefWindowProc(window, message, wParam, lParam);
}

void MagnifierScreenCapture::onHostMessage(UINT message) {
  if (message == WM_TIMER) {
    refreshPresenterWidget();
    // Set back before each rendering; otherwise the last tick's result would hide that this one
    // brought no image.
    captureState = kCaptureInProgress;
    try {
      // An error here is milder than in init: the monitor is not marked unsupported and the next
      // tick tries again.
      setWindowSource();
    } catch (const kst::platform::capture::ComposeError&) {
      MAG_LOG(kTraceError, "Magnifier screen capture, capture call crash caught, ignoring");
    }
    int expected = kCaptureInProgress;
    captureState.compare_exchange_strong(expected, kCaptureFailed);
    return;
  }
  // The monitor's size or layout changed: everything is made anew at the new size.
  const HMONITOR monitor = monitor_;
  // The exclusion list outlives close, so the new magnifier leaves out the same windows.
  close();
  init(monitor, 0);
}

// Static, so the buffer is found through the map. The map lock is held to the end, which keeps
// close from freeing the buffer during the copy.
void MagnifierScreenCapture::magnifierImageCallback(HWND magnifier, const ComposedImage& image) {
  std::lock_guard mapLock(bufferMapLock());
  const auto found = bufferMap().find(magnifier);
  if (found == bufferMap().end() || !found->second) {
    MAG_LOG(kTraceError, "Magnifier screen capture, invalid BufferWrapper object");
    captureState = kCaptureFailed;
    return;
  }
  BufferWrapper& buffer = *found->second;
  std::lock_guard bufferLock(buffer.lock);
  // The buffer follows the image's size, with negative sides taken as 0. copyData refuses a size
  // other than the caller's, so a changed size gives no frame until both agree.
  if (image.width != buffer.width || image.height != buffer.height) {
    buffer.width = std::max(image.width, 0);
    buffer.height = std::max(image.height, 0);
    buffer.bytes.assign(std::size_t(buffer.width) * std::size_t(buffer.height) * 4, 0);
  }
  if (buffer.bytes.empty()) {
    MAG_LOG(kTraceError, "Magnifier screen capture, invalid buffer");
    captureState = kCaptureFailed;
    return;
  }
  const std::size_t rowBytes = std::size_t(buffer.width) * 4;
  // A stride of zero or less counts as 0, which makes the row count 0 and avoids a division by
  // zero.
  const std::size_t stride = std::size_t(std::max(image.stride, 0));
  // Rows beyond what the image holds are not read.
  const int rows = std::min<int>(buffer.height, stride ? int(image.pixels.size() / stride) : 0);
  switch (image.format) {
    case ComposedFormat::kBGR32:
    case ComposedFormat::kBGRA32:
    case ComposedFormat::kRGBA32:
      // With equal row lengths and equal totals a single copy does; otherwise rows are copied one
      // at a time.
      if (stride == rowBytes && image.pixels.size() == buffer.bytes.size()) {
        std::memcpy(buffer.bytes.data(), image.pixels.data(), buffer.bytes.size());
      } else {
        // The shorter length bounds both sides: at a width of 100 and a stride of 512, 400 bytes
        // of each row are copied and the padding is skipped.
        const std::size_t n = std::min(stride, rowBytes);
        for (int y = 0; y < rows; ++y)
          std::memcpy(buffer.bytes.data() + std::size_t(y) * rowBytes, image.pixels.data() + std::size_t(y) * stride, n);
      }
      break;
    case ComposedFormat::kBGR565: {
      const int columns = std::min<int>(buffer.width, int(stride / 2));
      for (int y = 0; y < rows; ++y) {
        const std::uint8_t* in = image.pixels.data() + std::size_t(y) * stride;
        std::uint8_t* out = buffer.bytes.data() + std::size_t(y) * rowBytes;
        for (int x = 0; x < columns; ++x) {
          std::uint16_t p;
          // Copied bytewise, because an odd stride could leave the pixel unaligned.
          std::memcpy(&p, in + x * 2, 2);
          // Pure red 0xF800 becomes 0x00F80000 and pure green 0x07E0 becomes 0x0000FC00.
          const std::uint32_t v = expand565(p);
          std::memcpy(out + x * 4, &v, 4);
        }
      }
      break;
    }
    case ComposedFormat::kOther:
      MAG_LOG(kTraceError, "Magnifier screen capture, unsupported pixel format: %s", formatName(image.format));
      captureState = kCaptureFailed;
      return;
  }
  buffer.filled = true;
  captureState = kImageAvailable;
  firstImage = true;
}

// A false result has two meanings, told apart by *failed: true means that this way of capturing
// does not work now, false that there is no fitting picture yet. The frame is written only when
// true is returned.
bool MagnifierScreenCapture::copyData(std::uint8_t* frame, std::size_t bytes, int width, int height, bool* failed) {
  const int state = captureState;
  *failed = monitorUnsupported_ || state == kCaptureFailed;
  if (*failed) {
    MAG_LOG(kTraceError,
            "Magnifier CopyData error, monitor not supported: %d, data capture: %d, fallback to legacy mechanism",
            int(monitorUnsupported_.load()), state);
    return false;
  }
  if (state == kCaptureInProgress && !firstImage) {
    MAG_LOG(kTraceWarning, "Magnifier CopyData, capture is in progress and valid data is not yet available");
    return false;
  }
  std::lock_guard mapLock(bufferMapLock());
  const auto found = bufferMap().find(magnifier_);
  if (found == bufferMap().end() || !found->second) return false;
  BufferWrapper& buffer = *found->second;
  std::lock_guard bufferLock(buffer.lock);
  // The flag above is the process's: a new magnifier's buffer holds nothing until its first image.
  if (!buffer.filled) {
    MAG_LOG(kTraceWarning, "Magnifier CopyData, capture is in progress and valid data is not yet available");
    return false;
  }
  if (width != buffer.width || height != buffer.height) {
    MAG_LOG(kTraceError, "Magnifier screen capture, mismatched capture size (%d,%d) != (%d,%d)", width, height,
            buffer.width, buffer.height);
    return false;
  }
  // The smaller of the two sizes is copied, so a short frame buffer is not overrun.
  std::memcpy(frame, buffer.bytes.data(), std::min(bytes, buffer.bytes.size()));
  return true;
}

}  // namespace KST
