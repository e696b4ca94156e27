/*
 * Reads the screen and the pointer through one X connection, which the first call that needs it
 * opens and later calls reuse. Screen copies and pointer pictures are converted to 32-bit words in
 * the caller's structures, and the Xlib buffers are freed before returning. Listing the monitors
 * goes through the platform layer instead, and the core count is read from the processor list
 * without X.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "ScreenCaptureRules.h"
#include "ScreenDesktop.h"
#include "platform/window/linux/X11Display.h"

namespace KST {
namespace {

class X11ScreenDesktop : public ScreenDesktop {
 public:
  ~X11ScreenDesktop() override {
    if (display_) kst::platform::x11::closeDisplay(display_);
  }

  std::vector<kst::platform::MONITORINFO> monitors() override { return kst::platform::EnumDisplayMonitors(); }

  int bitsPerPixel() override {
    if (!open()) return 0;
    const int depth = DefaultDepth(display_, DefaultScreen(display_));
    // A 24-bit display reports 32, the size its pixels have once copied; depths up to 16 are
    // returned unchanged.
    return depth > 16 ? 32 : depth;
  }

  bool copyScreen(const kst::platform::RECT& rect, ScreenImage* image) override {
    if (!open()) return false;
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    if (w <= 0 || h <= 0) return false;
    // A monitor partly off the root (a layout change under way) is not copied. The error goes
    // to this thread's trap: the process-wide handler stays the platform's.
    kst::platform::x11::ErrorTrap trap(display_);
    XImage* read = XGetImage(display_, DefaultRootWindow(display_), rect.left, rect.top, unsigned(w), unsigned(h),
                             AllPlanes, ZPixmap);
    // On failure the caller's image is left untouched, since its fields are written only past this
    // check.
    if (!trap.ok() || !read) {
      if (read) XDestroyImage(read);
      return false;
    }
    image->width = w;
    image->height = h;
    image->bitsPerPixel = read->bits_per_pixel == 16 ? 16 : 32;
    image->pixels.resize(std::size_t(w) * std::size_t(h));
    for (int y = 0; y < h; ++y) {
      // Rows are stepped by bytes_per_line, not by w times the pixel size, because Xlib may pad
      // each row.
      const char* row = read->data + std::ptrdiff_t(y) * read->bytes_per_line;
      std::uint32_t* out = image->pixels.data() + std::size_t(y) * std::size_t(w);
      if (read->bits_per_pixel == 32) {
        for (int x = 0; x < w; ++x) {
          std::uint32_t p;
          __builtin_memcpy(&p, row + x * 4, 4);
          // The top byte is undefined padding in a 24-bit-deep image, so it is cleared to keep the
          // 0x00RRGGBB form.
          out[x] = p & 0xFFFFFF;
        }
      } else if (read->bits_per_pixel == 16) {
        for (int x = 0; x < w; ++x) {
          std::uint16_t p;
          __builtin_memcpy(&p, row + x * 2, 2);
          out[x] = expand(p);
        }
      } else {
        // Other layouts, such as packed 24-bit pixels, go through the slower XGetPixel, which
        // handles their size and byte order.
        for (int x = 0; x < w; ++x) out[x] = std::uint32_t(XGetPixel(read, x, y)) & 0xFFFFFF;
      }
    }
    XDestroyImage(read);
    return true;
  }

  std::string cursorName() override {
    if (!open() || !fixes_) return {};
    XFixesCursorImage* cursor = XFixesGetCursorImage(display_);
    if (!cursor) return {};
    // The name lies in the block that XFree releases, so it is copied first.
    std::string name = cursor->name ? cursor->name : "";
    XFree(cursor);
    return name;
  }

  bool cursorImage(CursorImage* image) override {
    if (!open() || !fixes_) return false;
    XFixesCursorImage* cursor = XFixesGetCursorImage(display_);
    if (!cursor) return false;
    image->x = cursor->x;
    image->y = cursor->y;
    image->hotX = cursor->xhot;
    image->hotY = cursor->yhot;
    image->width = cursor->width;
    image->height = cursor->height;
    image->pixels.resize(std::size_t(cursor->width) * cursor->height);
    // Xlib hands the 32-bit words out in longs.
    for (std::size_t i = 0; i < image->pixels.size(); ++i) image->pixels[i] = std::uint32_t(cursor->pixels[i]);
    XFree(cursor);
    return true;
  }

 private:
  static std::uint32_t expand(std::uint16_t p) { return expand565(p); }

  // A failed open is tried again on the next call, but a lost connection is never reopened:
  // display_ stays set and every later call returns false. The address of lost_ is handed out, so
  // the object must stay where it is.
  bool open() {
    if (display_) return !lost_;
    display_ = kst::platform::x11::openDisplay();
    if (!display_) return false;
    // The server going away ends the copies, not the process.
    kst::platform::x11::surviveConnectionLoss(display_, &lost_);
    int event = 0, error = 0;
    fixes_ = XFixesQueryExtension(display_, &event, &error) != 0;
    return true;
  }

  Display* display_ = nullptr;
  bool lost_ = false;
  bool fixes_ = false;
};

}  // namespace

std::unique_ptr<ScreenDesktop> openX11ScreenDesktop() {
  static std::once_flag threads;
  // XInitThreads has to run before the connection is opened; call_once keeps repeated calls of
  // this factory harmless.
  std::call_once(threads, [] { XInitThreads(); });
  return std::make_unique<X11ScreenDesktop>();
}

// Counts distinct pairs of socket and core, so hyper-threads fold together: two sockets of four
// cores with two threads each give 16 entries but 8 pairs.
int physicalCoreCount() {
  std::ifstream in("/proc/cpuinfo");
  std::set<std::pair<std::string, std::string>> cores;
  std::string line, physical;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Cuts the padding before the colon: "core id\t\t: 3" yields the key "core id" and the value
    // "3".
    const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (key == "physical id") physical = value;
    if (key == "core id") cores.emplace(physical, value);
  }
  if (!cores.empty()) return int(cores.size());
  // Without core ids the logical count is used; it may be 0 when unknown, hence the minimum of 1.
  const unsigned logical = std::thread::hardware_concurrency();
  return logical ? int(logical) : 1;
}

}  // namespace KST
