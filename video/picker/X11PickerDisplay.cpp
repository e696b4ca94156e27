/*
 * Copies pixels and reads properties of other programs' windows over one Xlib connection, and
 * collects RandR screen changes from it. open() makes the connection and ties its loss to lost_;
 * screenImage and windowImage both end in scaledImage, which copies a drawable, repacks it and
 * box-scales it. The windows can vanish between two requests, so reads of their pixels and
 * properties run under an ErrorTrap, and a failed read gives an empty or false result. For
 * changes, selectScreenChanges comes first; a caller then waits on connectionFd and drains with
 * takeScreenChanges.
 */
#include "video/picker/X11PickerDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <algorithm>

#include "platform/window/linux/X11Display.h"
#include "video/picker/ArgbBoxScale.h"

namespace talk_base {
namespace {

// Longest _NET_WM_ICON read, in 32-bit units (a 1024 x 1024 icon and some smaller ones).
constexpr long kMaxIconWords = 2 * 1024 * 1024;

using Trap = kst::platform::x11::ErrorTrap;

}  // namespace

std::unique_ptr<X11PickerDisplay> X11PickerDisplay::open() {
  Display* display = kst::platform::x11::openDisplay();
  if (!display) return nullptr;
  // The address of lost_ is handed out below, so the object must stay where it is; moving the
  // unique_ptr moves only the pointer.
  std::unique_ptr<X11PickerDisplay> picker(new X11PickerDisplay(display));
  // The picker may outlive the server (a test's own Xvfb stopped as the call manager closes):
  // a lost connection ends its use, not the process.
  kst::platform::x11::surviveConnectionLoss(display, &picker->lost_);
  return picker;
}

X11PickerDisplay::~X11PickerDisplay() {
  kst::platform::x11::closeDisplay(display_);
}

std::vector<std::uint8_t> X11PickerDisplay::scaledImage(unsigned long drawable, int x, int y, int w, int h, int width,
                                                        int height) {
  // Negative sizes would turn into huge unsigned ones in XGetImage and the vectors below.
  if (w <= 0 || h <= 0 || width <= 0 || height <= 0) return {};
  XImage* image = nullptr;
  {
    // XGetImage raises BadMatch for a rectangle outside the drawable, and Xlib's default error
    // handler would end the process.
    Trap trap(display_);
    image = XGetImage(display_, drawable, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes,
                      ZPixmap);
    if (!trap.ok() && image) {
      XDestroyImage(image);
      image = nullptr;
    }
  }
  if (!image) return {};
  std::vector<std::uint8_t> source(static_cast<std::size_t>(w) * h * 4);
  for (int row = 0; row < h; ++row)
    for (int column = 0; column < w; ++column) {
      // XGetPixel hides the image's byte order; a pixel 0x3366CC is stored as CC, 66, 33, FF.
      const unsigned long pixel = XGetPixel(image, column, row);
      std::uint8_t* out = &source[(static_cast<std::size_t>(row) * w + column) * 4];
      out[0] = static_cast<std::uint8_t>(pixel);
      out[1] = static_cast<std::uint8_t>(pixel >> 8);
      out[2] = static_cast<std::uint8_t>(pixel >> 16);
      out[3] = 0xFF;
    }
  XDestroyImage(image);
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(width) * height * 4);
  scaleArgbBox(source.data(), w * 4, w, h, scaled.data(), width * 4, width, height);
  // Fixed-point scaling can lose a little in a channel, so alpha is set to 255 again.
  for (std::size_t i = 3; i < scaled.size(); i += 4) scaled[i] = 0xFF;
  return scaled;
}

std::vector<std::uint8_t> X11PickerDisplay::screenImage(const kst::platform::RECT& source, int width, int height) {
  return scaledImage(DefaultRootWindow(display_), source.left, source.top, source.right - source.left,
                     source.bottom - source.top, width, height);
}

std::vector<std::uint8_t> X11PickerDisplay::windowImage(kst::platform::HWND window, int width, int height) {
  const Window w = static_cast<Window>(window);
  XWindowAttributes attributes{};
  {
    Trap trap(display_);
    if (!XGetWindowAttributes(display_, w, &attributes) || !trap.ok()) return {};
  }
  int event = 0, error = 0;
  if (!XCompositeQueryExtension(display_, &event, &error)) {
    // The attributes give a position relative to the parent, often a window manager's frame, so
    // the origin is translated to root coordinates.
    Window child = 0;
    int x = 0, y = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return scaledImage(DefaultRootWindow(display_), x, y, attributes.width, attributes.height, width, height);
  }
  // Redirected, the window gets a pixmap of its own, which the server fills whole (background
  // and exposures) while no sibling clips it.
  std::vector<std::uint8_t> image;
  Trap trap(display_);
  XCompositeRedirectWindow(display_, w, CompositeRedirectAutomatic);
  XSync(display_, False);
  const Pixmap contents = XCompositeNameWindowPixmap(display_, w);
  // The pixmap id is chosen on the client side and looks valid even when the server refused the
  // request, so the trap decides, not the id.
  if (trap.ok()) image = scaledImage(contents, 0, 0, attributes.width, attributes.height, width, height);
  XFreePixmap(display_, contents);
  XCompositeUnredirectWindow(display_, w, CompositeRedirectAutomatic);
  trap.ok();
  return image;
}

std::vector<std::uint32_t> X11PickerDisplay::iconWords(kst::platform::HWND window) {
  std::vector<std::uint32_t> words;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Trap trap(display_);
  if (XGetWindowProperty(display_, static_cast<Window>(window), XInternAtom(display_, "_NET_WM_ICON", False), 0,
                         kMaxIconWords, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    // Xlib hands format-32 data over as longs.
    const long* values = reinterpret_cast<const long*>(data);
    words.reserve(count);
    // A long may have 64 bits; only the low 32 carry the property's value.
    for (unsigned long i = 0; i < count; ++i) words.push_back(static_cast<std::uint32_t>(values[i]));
  }
  if (data) XFree(data);
  if (!trap.ok()) words.clear();
  return words;
}

bool X11PickerDisplay::isOwned(kst::platform::HWND window) {
  Window owner = None;
  Trap trap(display_);
  const bool owned = XGetTransientForHint(display_, static_cast<Window>(window), &owner) && owner != None;
  return trap.ok() && owned;
}

bool X11PickerDisplay::isIconic(kst::platform::HWND window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Trap trap(display_);
  // The atom is created if it is missing, so a window without the property simply yields no data
  // and counts as not iconic.
  const Atom wmState = XInternAtom(display_, "WM_STATE", False);
  bool iconic = false;
  if (XGetWindowProperty(display_, static_cast<Window>(window), wmState, 0, 2, False, wmState, &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 32 && count >= 1)
    iconic = reinterpret_cast<const long*>(data)[0] == IconicState;
  if (data) XFree(data);
  return trap.ok() && iconic;
}

bool X11PickerDisplay::hasEmptyInputShape(kst::platform::HWND window) {
  int event = 0, error = 0;
  if (!XShapeQueryExtension(display_, &event, &error)) return false;
  // Starting at -1 keeps a failed request from passing for an empty shape, which is exactly 0
  // rectangles.
  int count = -1, ordering = 0;
  Trap trap(display_);
  XRectangle* rectangles =
      XShapeGetRectangles(display_, static_cast<Window>(window), ShapeInput, &count, &ordering);
  if (rectangles) XFree(rectangles);
  return trap.ok() && count == 0;
}

bool X11PickerDisplay::selectScreenChanges() {
  int error = 0;
  if (!XRRQueryExtension(display_, &randrEventBase_, &error)) return false;
  XRRSelectInput(display_, DefaultRootWindow(display_), RRScreenChangeNotifyMask);
  // No reply is awaited here, so without the flush the request could stay in Xlib's buffer while
  // the caller waits for events.
  XFlush(display_);
  return true;
}

int X11PickerDisplay::connectionFd() const {
  return ConnectionNumber(display_);
}

bool X11PickerDisplay::takeScreenChanges() {
  bool changed = false;
  if (lost_) return false;
  // The queue is emptied each time, because events Xlib has already read no longer make the
  // descriptor readable; several changes become one true.
  while (XPending(display_) > 0) {
    XEvent e;
    XNextEvent(display_, &e);
    if (randrEventBase_ >= 0 && e.type == randrEventBase_ + RRScreenChangeNotify) {
      // Xlib keeps the screen size on the client side and would go on reporting the old one
      // without this call.
      XRRUpdateConfiguration(&e);
      changed = true;
    }
  }
  return changed;
}

}  // namespace talk_base
