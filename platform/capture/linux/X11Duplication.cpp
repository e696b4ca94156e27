// Duplication on X: a DAMAGE object on the root says what changed (its initial whole-screen
// damage is discarded at set-up; the first frame reports the whole output instead, as a fresh
// duplication's first frame does, so an unchanging screen is still shared), the monitor is read
// into an XShm staging image, XFIXES gives the cursor's image and name changes, XI2 raw motion
// wakes the wait for pointer-only frames.
// A RandR change or BadMatch on the copy is ACCESS_LOST, a lost connection DEVICE_REMOVED.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/capture/DuplicationSource.h"
#include "platform/window/linux/X11Display.h"

namespace kst::platform::capture {
namespace {

// Turns X events into frames that the caller pulls one at a time. duplicateOutput has to succeed
// first: it sets up the shared staging image and the event selections and takes a first copy.
// acquireNextFrame then drains events into flags and turns the flags into rectangles, pixels and
// pointer data, which the frame getters hand out until releaseFrame. The system object only opens
// connections; each device owns its own and closes it. Times are microseconds of the steady clock,
// so only their order and differences carry meaning.
std::int64_t nowTicks() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class X11DuplicationDevice final : public DuplicationDevice {
 public:
  explicit X11DuplicationDevice(Display* display) : display_(display), root_(DefaultRootWindow(display)) {
    // The server going away ends this device, not the program.
    x11::surviveConnectionLoss(display_, &lost_);
  }
  ~X11DuplicationDevice() override {
    if (damage_) XDamageDestroy(display_, damage_);
    dropImage();
    x11::closeDisplay(display_);
  }

  HRESULT removedReason() override {
    noteLoss();
    return removed_;
  }

  HRESULT enumOutput(unsigned index, OutputDesc* desc) override {
    const auto monitors = listMonitors();
    if (index >= monitors.size()) return DXGI_ERROR_NOT_FOUND;
    *desc = monitors[index];
    return S_OK;
  }

  // The index counts into the monitor list as it stands at this call, and output_ keeps that
  // monitor's rectangle for later copying and clipping. Failures up to the attach undo the image
  // and its segment.
  HRESULT duplicateOutput(unsigned index) override {
    const auto monitors = listMonitors();
    if (index >= monitors.size()) return DXGI_ERROR_NOT_FOUND;
    int event = 0, error = 0;
    if (!XDamageQueryExtension(display_, &damageEvent_, &error) || !XShmQueryExtension(display_))
      return DXGI_ERROR_UNSUPPORTED;
    const int screen = DefaultScreen(display_);
    Visual* visual = DefaultVisual(display_, screen);
    const int depth = DefaultDepth(display_, screen);
    // copyMonitor can unpack only 32-bit pixels and 5-6-5 pixels of 16 bits, so other depths are
    // turned away here.
    if (depth != 24 && depth != 32 && depth != 16) return DXGI_ERROR_UNSUPPORTED;
    output_ = monitors[index];
    const int w = output_.desktop.right - output_.desktop.left,
              h = output_.desktop.bottom - output_.desktop.top;
    if (w <= 0 || h <= 0) return DXGI_ERROR_UNSUPPORTED;
    image_ = XShmCreateImage(display_, visual, depth, ZPixmap, nullptr, &shm_, w, h);
    if (!image_) return DXGI_ERROR_UNSUPPORTED;
    // Sized by bytes_per_line, which Xlib worked out with its row padding; width times pixel size
    // could be too small.
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * h, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      dropImage();
      return E_OUTOFMEMORY;
    }
    void* const address = shmat(shm_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      dropImage();
      return E_OUTOFMEMORY;
    }
    shm_.shmaddr = image_->data = static_cast<char*>(address);
    shm_.readOnly = False;
    bool attached;
    {
      // A server that cannot map the segment, such as one on another machine, answers with an X
      // error and not through the return value. The block ends the trap before later requests are
      // made.
      x11::ErrorTrap trap(display_);
      XShmAttach(display_, &shm_);
      attached = trap.ok();
    }
    // Both sides attached (or the server never will): the segment goes with the last detach.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      dropImage();
      return DXGI_ERROR_UNSUPPORTED;
    }
    serverAttached_ = true;
    pixels_.assign(static_cast<std::size_t>(w) * h, 0);

    // Tracking starts before the first copy, so a change during or after that copy raises a
    // notification. The subtraction is needed because this report level only signals the step from
    // empty to non-empty: an object left full would stay silent.
    damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
    XDamageSubtract(display_, damage_, None, None);
    hasFixes_ = XFixesQueryExtension(display_, &fixesEvent_, &error);
    if (hasFixes_) XFixesSelectCursorInput(display_, root_, XFixesDisplayCursorNotifyMask);
    int opcode = 0;
    if (XQueryExtension(display_, "XInputExtension", &opcode, &event, &error)) {
      int major = 2, minor = 0;
      if (XIQueryVersion(display_, &major, &minor) == Success) {
        xiOpcode_ = opcode;
        unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask, XI_RawMotion);
        XIEventMask events{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
        XISelectEvents(display_, root_, &events, 1);
      }
    }
    if (x11::hasRandr(display_, &randrEvent_))
      XRRSelectInput(display_, root_, RRScreenChangeNotifyMask);
    else
      randrEvent_ = -1;
    XSync(display_, False);
    const HRESULT first = copyMonitor();
    if (first != S_OK) return first;
    // The current position becomes the baseline, and the flag set next makes the first acquisition
    // deliver the pointer and its shape even if the mouse never moves.
    readPointer(&lastX_, &lastY_);
    cursorChanged_ = true;
    wholeOutputPending_ = true;
    return S_OK;
  }

  // Events only raise flags, so a burst of damage or motion between two calls becomes one frame. A
  // timeout of 0 still makes one full pass before DXGI_ERROR_WAIT_TIMEOUT, which leaves info
  // untouched.
  HRESULT acquireNextFrame(unsigned timeoutMs, FrameInfo* info) override {
    if (!image_) return DXGI_ERROR_INVALID_CALL;
    if (removed_ != S_OK) return removed_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      drainEvents();
      noteLoss();
      if (removed_ != S_OK) return removed_;
      if (accessLost_) return DXGI_ERROR_ACCESS_LOST;
      dirty_.clear();
      if (damaged_) {
        // The damage is taken before copyMonitor reads the pixels. A change landing in between is
        // then in this copy and reported again next time; with the order reversed it could be
        // dropped without ever having been copied.
        damaged_ = false;
        collectDamage();
      }
      if (wholeOutputPending_) {
        wholeOutputPending_ = false;
        // Replaces the collected rectangles, since it covers them all. A monitor spanning 1920 to
        // 3840 and 0 to 1080 gives {0, 0, 1920, 1080}, relative to the output.
        dirty_.assign(1, {0, 0, output_.desktop.right - output_.desktop.left,
                          output_.desktop.bottom - output_.desktop.top});
      }
      int x = lastX_, y = lastY_;
      bool pointerMoved = false;
      // The position is asked for only after an event hinted at a change, which saves a round trip
      // to the server on other passes.
      if (hasFixes_ && (motion_ || cursorChanged_)) {
        motion_ = false;
        readPointer(&x, &y);
        pointerMoved = x != lastX_ || y != lastY_ || cursorChanged_;
      }
      if (!dirty_.empty() || pointerMoved) {
        *info = FrameInfo{};
        // A frame with pointer news only skips the copy: pixels_ keeps the previous image, and
        // lastPresentTime and accumulatedFrames stay 0 to say so.
        if (!dirty_.empty()) {
          const HRESULT copied = copyMonitor();
          if (copied != S_OK) return copied;
          info->lastPresentTime = nowTicks();
          info->accumulatedFrames = 1;
          info->totalMetadataBufferSize = static_cast<std::uint32_t>(dirty_.size() * sizeof(MetaRect));
        }
        if (pointerMoved) fillPointer(x, y, info);
        held_ = true;
        return S_OK;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so 0.7 ms left counts as 0 and ends the wait.
      if (left.count() <= 0) return DXGI_ERROR_WAIT_TIMEOUT;
      XFlush(display_);
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      // Events that Xlib has already read from the socket sit in its queue and would not wake
      // poll, so the wait happens only when that queue is empty.
      if (XPending(display_) == 0) {
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready > 0 && (fd.revents & (POLLHUP | POLLERR))) removed_ = DXGI_ERROR_DEVICE_REMOVED;
      }
      noteLoss();
    }
  }

  HRESULT frameMoveRects(std::uint32_t, void*, std::uint32_t* required) override {
    *required = 0;  // X reports no moved areas
    return held_ ? S_OK : DXGI_ERROR_INVALID_CALL;
  }

  HRESULT frameDirtyRects(std::uint32_t size, void* buffer, std::uint32_t* required) override {
    if (!held_) return DXGI_ERROR_INVALID_CALL;
    *required = static_cast<std::uint32_t>(dirty_.size() * sizeof(MetaRect));
    if (*required > size) return DXGI_ERROR_MORE_DATA;
    if (*required) std::memcpy(buffer, dirty_.data(), *required);
    return S_OK;
  }

  HRESULT framePointerShape(std::uint32_t size, void* buffer, std::uint32_t* required,
                            PointerShapeInfo* info) override {
    if (!held_) return DXGI_ERROR_INVALID_CALL;
    *required = static_cast<std::uint32_t>(shape_.size());
    if (shape_.size() > size) return DXGI_ERROR_MORE_DATA;
    if (!shape_.empty()) std::memcpy(buffer, shape_.data(), shape_.size());
    *info = shapeInfo_;
    return S_OK;
  }

  HRESULT frameImage(ImageView* image) override {
    if (!held_) return DXGI_ERROR_INVALID_CALL;
    image->bits = reinterpret_cast<const std::uint8_t*>(pixels_.data());
    image->width = image_->width;
    image->height = image_->height;
    image->pitch = image_->width * 4;
    return S_OK;
  }

  HRESULT initialImage(ImageView* image) override {
    if (!image_) return E_FAIL;
    image->bits = reinterpret_cast<const std::uint8_t*>(pixels_.data());
    image->width = image_->width;
    image->height = image_->height;
    image->pitch = image_->width * 4;
    return S_OK;
  }

  HRESULT releaseFrame() override {
    if (!held_) return DXGI_ERROR_INVALID_CALL;
    held_ = false;
    return S_OK;
  }

 private:
  // The staging image and whatever of its shared memory was set up.
  void dropImage() {
    // Usable at each stage of a failed set-up, because every part is undone only if it exists. The
    // server lets go first, then this process, and the data pointer is cleared so that the image
    // is not destroyed with an address that is no longer mapped. A null image_ afterwards makes
    // acquireNextFrame answer DXGI_ERROR_INVALID_CALL.
    if (!image_) return;
    if (serverAttached_) XShmDetach(display_, &shm_);
    if (image_->data) shmdt(image_->data);
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
    serverAttached_ = false;
    shm_ = {};
  }

  // True once the connection is gone.
  bool noteLoss() {
    if (lost_) removed_ = DXGI_ERROR_DEVICE_REMOVED;
    return lost_;
  }

  std::vector<OutputDesc> listMonitors() {
    std::vector<OutputDesc> result;
    for (const auto& monitor : EnumDisplayMonitors())
      result.push_back({monitor.handle, monitor.rcMonitor, true});
    return result;
  }

  void drainEvents() {
    while (removed_ == S_OK && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      // Extension events are numbered from a base the server assigns, hence the sums. XInput 2
      // events arrive as GenericEvent and are told apart by opcode; their data need not be
      // fetched, as raw motion is the only kind selected.
      if (event.type == damageEvent_ + XDamageNotify)
        damaged_ = true;
      else if (hasFixes_ && event.type == fixesEvent_ + XFixesCursorNotify)
        cursorChanged_ = true;
      else if (randrEvent_ >= 0 && event.type == randrEvent_ + RRScreenChangeNotify)
        accessLost_ = true;
      else if (event.type == GenericEvent && event.xcookie.extension == xiOpcode_)
        motion_ = true;
    }
  }

  void collectDamage() {
    XserverRegion region = XFixesCreateRegion(display_, nullptr, 0);
    // Moves the gathered damage into region and empties the damage object in the same request,
    // which also arms the next notification.
    XDamageSubtract(display_, damage_, None, region);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(display_, region, &count);
    const RECT& m = output_.desktop;
    for (int i = 0; i < count; ++i) {
      // Damage covers the whole root, so each rectangle is cut to the monitor and made relative to
      // it. With the monitor's left edge at 1920, a rectangle at x 1900 of width 100 becomes 0 to
      // 80. Damage on other monitors drops out, so a wake-up may yield no frame.
      const int left = std::max<int>(rects[i].x, m.left), top = std::max<int>(rects[i].y, m.top);
      const int right = std::min<int>(rects[i].x + rects[i].width, m.right);
      const int bottom = std::min<int>(rects[i].y + rects[i].height, m.bottom);
      if (right > left && bottom > top)
        dirty_.push_back({left - m.left, top - m.top, right - m.left, bottom - m.top});
    }
    if (rects) XFree(rects);
    XFixesDestroyRegion(display_, region);
  }

  HRESULT copyMonitor() {
    {
      x11::ErrorTrap trap(display_);
      XShmGetImage(display_, root_, image_, output_.desktop.left, output_.desktop.top, AllPlanes);
      const bool copied = trap.ok();
      // Loss is checked before the copy's own result, because a dead connection also spoils the
      // copy and has to be reported as device removed, not as access lost.
      if (noteLoss()) return removed_;
      if (!copied) return DXGI_ERROR_ACCESS_LOST;
    }
    const int w = image_->width, h = image_->height;
    for (int y = 0; y < h; ++y) {
      const char* row = image_->data + static_cast<std::size_t>(y) * image_->bytes_per_line;
      std::uint32_t* out = pixels_.data() + static_cast<std::size_t>(y) * w;
      if (image_->bits_per_pixel == 32) {
        for (int x = 0; x < w; ++x) {
          std::uint32_t p;
          std::memcpy(&p, row + 4 * x, 4);
          // The top byte of a depth 24 pixel is undefined, so alpha is forced to opaque.
          out[x] = p | 0xFF000000u;
        }
      } else {
        for (int x = 0; x < w; ++x) {
          std::uint16_t p;
          std::memcpy(&p, row + 2 * x, 2);
          // Each channel is shifted up to 8 bits with zeros below: white, 0xFFFF, becomes
          // 0xFFF8FCF8.
          out[x] = 0xFF000000u | (((p & 0xF800u) >> 11) * 8) << 16 | (((p & 0x7E0u) >> 5) * 4) << 8 |
                   (p & 0x1Fu) * 8;
        }
      }
    }
    return S_OK;
  }

  void readPointer(int* x, int* y) {
    Window rootReturn, child;
    int wx, wy;
    unsigned mask;
    XQueryPointer(display_, root_, &rootReturn, &child, x, y, &wx, &wy, &mask);
  }

  void fillPointer(int x, int y, FrameInfo* info) {
    lastX_ = x;
    lastY_ = y;
    const RECT& m = output_.desktop;
    // The shape is fetched only after a cursor change. Otherwise pointerShapeBufferSize stays 0,
    // telling the caller to keep the shape it has, and the stored hot spot still serves the
    // position below.
    if (cursorChanged_) {
      cursorChanged_ = false;
      if (XFixesCursorImage* cursor = XFixesGetCursorImage(display_)) {
        shapeInfo_ = {kPointerColor,      cursor->width, cursor->height,
                      cursor->width * 4u, cursor->xhot,  cursor->yhot};
        shape_.resize(static_cast<std::size_t>(cursor->width) * cursor->height * 4);
        for (std::size_t i = 0; i < static_cast<std::size_t>(cursor->width) * cursor->height; ++i) {
          // Premultiplied ARGB in longs; straight BGRA bytes out.
          const unsigned long p = cursor->pixels[i];
          const unsigned a = (p >> 24) & 0xFF;
          // Undoes the premultiplication: a stored red of 64 at alpha 128 becomes 64 * 255 / 128 =
          // 127. Alpha 0 gives 0 and avoids the division, and the minimum catches colours larger
          // than their alpha.
          auto channel = [a](unsigned c) {
            return static_cast<std::uint8_t>(a ? std::min(255u, c * 255 / a) : 0);
          };
          shape_[4 * i] = channel(p & 0xFF);
          shape_[4 * i + 1] = channel((p >> 8) & 0xFF);
          shape_[4 * i + 2] = channel((p >> 16) & 0xFF);
          shape_[4 * i + 3] = static_cast<std::uint8_t>(a);
        }
        info->pointerShapeBufferSize = static_cast<std::uint32_t>(shape_.size());
        XFree(cursor);
      }
    }
    info->lastMouseUpdateTime = nowTicks();
    // The right and bottom edges are exclusive, so a pointer at x 1920 belongs to the monitor that
    // starts there and not to the one that ends there.
    info->pointerVisible = x >= m.left && x < m.right && y >= m.top && y < m.bottom;
    // Reports the shape's top-left corner, not the hot spot: pointer x 2000, hot spot 4 and
    // monitor left 1920 give 76. Near the left or top edge the result can be negative.
    info->pointerX = x - shapeInfo_.hotX - m.left;
    info->pointerY = y - shapeInfo_.hotY - m.top;
  }

  Display* display_;
  Window root_;
  OutputDesc output_;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool serverAttached_ = false;
  Damage damage_ = 0;
  int damageEvent_ = 0, fixesEvent_ = 0, randrEvent_ = -1, xiOpcode_ = -1;
  bool hasFixes_ = false;
  // accessLost_ is never cleared, so after a RandR change this device delivers no more frames and
  // a new one is needed.
  bool damaged_ = false, motion_ = false, cursorChanged_ = false, accessLost_ = false, held_ = false;
  bool lost_ = false;
  bool wholeOutputPending_ = false;
  int lastX_ = 0, lastY_ = 0;
  HRESULT removed_ = S_OK;
  // The monitor as opaque BGRA words without row padding, which is why the views report a pitch of
  // width * 4 whatever the staging image uses.
  std::vector<std::uint32_t> pixels_;
  std::vector<MetaRect> dirty_;
  std::vector<std::uint8_t> shape_;
  PointerShapeInfo shapeInfo_;
};

class X11DuplicationSystem final : public DuplicationSystem {
 public:
  HRESULT enumAdapter(unsigned index, std::string* description) override {
    if (index > 0) return DXGI_ERROR_NOT_FOUND;
    const char* name = std::getenv("DISPLAY");
    *description = std::string("X display ") + (name ? name : "");
    return S_OK;
  }
  HRESULT createDevice(unsigned adapter, std::unique_ptr<DuplicationDevice>* device) override {
    if (adapter > 0) return DXGI_ERROR_NOT_FOUND;
    // Each device gets a connection of its own, so losing or closing one does not take another
    // device's events with it.
    Display* display = x11::openDisplay();
    if (!display) return DXGI_ERROR_DEVICE_REMOVED;
    *device = std::make_unique<X11DuplicationDevice>(display);
    return S_OK;
  }
};

}  // namespace

std::unique_ptr<DuplicationSystem> openX11Duplication() {
  return std::make_unique<X11DuplicationSystem>();
}

}  // namespace kst::platform::capture
