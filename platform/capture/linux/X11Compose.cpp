// The screen without chosen windows: the root's children are redirected (automatically, so the
// screen looks as before) and the viewable top-levels are composed bottom to top through XRender,
// each clipped by its bounding shape, onto the root background pixmap or grey.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstring>

#include "platform/capture/ComposeService.h"
#include "platform/window/linux/X11Display.h"

namespace kst::platform::capture {
namespace {

// Builds the picture of a screen rectangle from the windows' own contents, so that what lies
// beneath a filtered window shows in its place. openX11Compose checks the extensions and hands the
// connection to X11Compose, which owns it from then on and keeps the root's children redirected
// for its lifetime. Each render paints the background on a temporary pixmap, draws the remaining
// windows over it, and reads the result back into the caller's image. Between calls only the
// connection, the redirection and the loss flag persist.
constexpr unsigned long kGrey = 0x808080;

class X11Compose final : public ComposeService {
 public:
  explicit X11Compose(Display* display) : display_(display), root_(DefaultRootWindow(display)) {
    // The server going away ends the pictures, not the capture program.
    x11::surviveConnectionLoss(display_, &lost_);
    XCompositeRedirectSubwindows(display_, root_, CompositeRedirectAutomatic);
    XSync(display_, False);
  }
  ~X11Compose() override {
    XCompositeUnredirectSubwindows(display_, root_, CompositeRedirectAutomatic);
    x11::closeDisplay(display_);
  }

  bool render(const RECT& source, const std::vector<HWND>& filter, ComposedImage* image) override {
    const int w = source.right - source.left, h = source.bottom - source.top;
    // An empty rectangle must stop here because X refuses a pixmap of zero width or height.
    if (w <= 0 || h <= 0 || lost_) return false;
    const int screen = DefaultScreen(display_);
    const int depth = DefaultDepth(display_, screen);
    XRenderPictFormat* rootFormat = XRenderFindVisualFormat(display_, DefaultVisual(display_, screen));
    if (!rootFormat) return false;
    // Covers the requests from here to trap.ok() below. A window that vanishes in the middle can
    // therefore fail the whole render with ComposeError, and the caller has to be ready to try
    // again.
    x11::ErrorTrap trap(display_);
    Pixmap canvas = XCreatePixmap(display_, root_, w, h, depth);
    Picture target = XRenderCreatePicture(display_, canvas, rootFormat, 0, nullptr);
    paintBackground(canvas, target, rootFormat, source, w, h);

    Window rootReturn, parent;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(display_, root_, &rootReturn, &parent, &children, &count);
    // XQueryTree lists children from bottom to top, so drawing them in this order lets upper
    // windows cover lower ones.
    for (unsigned i = 0; i < count; ++i) {
      const Window child = children[i];
      // Only ids of the root's direct children can match. A client window that a window manager
      // has put inside a frame is not found by its own id.
      if (std::find(filter.begin(), filter.end(), static_cast<HWND>(child)) != filter.end()) continue;
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, child, &attributes)) continue;
      // Unmapped windows have no contents to name, and InputOnly windows never have any.
      if (attributes.map_state != IsViewable || attributes.c_class != InputOutput) continue;
      XRenderPictFormat* format = XRenderFindVisualFormat(display_, attributes.visual);
      if (!format) continue;
      // Works only because the window is redirected. The pixmap includes the border, and freeing
      // it below gives up this name, not the window's contents.
      const Pixmap contents = XCompositeNameWindowPixmap(display_, child);
      XRenderPictureAttributes pa{};
      pa.subwindow_mode = IncludeInferiors;
      Picture picture = XRenderCreatePicture(display_, contents, format, CPSubwindowMode, &pa);
      // The bounding shape, in canvas coordinates.
      XserverRegion shape = XFixesCreateRegionFromWindow(display_, child, WindowRegionBounding);
      const int x = attributes.x - source.left, y = attributes.y - source.top;
      // The region counts from the window's inside corner, while attributes.x and y give the outer
      // corner of the border. With source.left 100, a window at x 150 and a border of 2, the
      // pixmap is drawn at 50 and the shape is moved by 52.
      XFixesTranslateRegion(display_, shape, x + attributes.border_width, y + attributes.border_width);
      XFixesSetPictureClipRegion(display_, target, 0, 0, shape);
      // Windows whose visual has alpha are blended with what is already drawn; the others replace
      // it.
      const int op = format->direct.alphaMask ? PictOpOver : PictOpSrc;
      XRenderComposite(display_, op, picture, None, target, 0, 0, 0, 0, x, y,
                       attributes.width + 2 * attributes.border_width,
                       attributes.height + 2 * attributes.border_width);
      XFixesSetPictureClipRegion(display_, target, 0, 0, None);
      XFixesDestroyRegion(display_, shape);
      XRenderFreePicture(display_, picture);
      XFreePixmap(display_, contents);
    }
    if (children) XFree(children);

    XImage* read = XGetImage(display_, canvas, 0, 0, w, h, AllPlanes, ZPixmap);
    // The server's picture and pixmap are freed before the outcome is judged, so the throw below
    // does not leave them behind.
    XRenderFreePicture(display_, target);
    XFreePixmap(display_, canvas);
    const bool ok = trap.ok();
    if (!ok || !read) {
      if (read) XDestroyImage(read);
      throw ComposeError("X error while composing the screen");
    }
    image->width = w;
    image->height = h;
    // Rows may be padded: 101 pixels of 16 bits are 202 bytes, but 204 with a 32-bit scanline pad.
    // Readers must step by stride, not by width.
    image->stride = read->bytes_per_line;
    image->format = read->bits_per_pixel == 32                  ? ComposedFormat::kBGRA32
                    : read->bits_per_pixel == 16 && depth == 16 ? ComposedFormat::kBGR565
                                                                : ComposedFormat::kOther;
    image->pixels.assign(read->data, read->data + static_cast<std::size_t>(read->bytes_per_line) * h);
    // Below depth 32 the fourth byte is padding with no defined value, so it is made opaque. At
    // depth 32 it is kept as read.
    if (image->format == ComposedFormat::kBGRA32 && depth != 32)
      for (std::size_t i = 3; i < image->pixels.size(); i += 4) image->pixels[i] = 0xFF;
    XDestroyImage(read);
    return true;
  }

 private:
  Pixmap rootBackground() {
    for (const char* name : {"_XROOTPMAP_ID", "_XSETROOT_ID"}) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, root_, x11::atom(display_, name), 0, 1, False, XA_PIXMAP, &type,
                             &format, &items, &after, &data) == Success &&
          data) {
        // Xlib returns format 32 properties as an array of long, which is the size of a Pixmap id,
        // so the cast reads one whole element even where long has 64 bits.
        Pixmap pixmap = items == 1 && format == 32 ? *reinterpret_cast<Pixmap*>(data) : None;
        XFree(data);
        if (pixmap) return pixmap;
      }
    }
    return None;
  }

  void paintBackground(Pixmap canvas, Picture target, XRenderPictFormat* format, const RECT& source, int w,
                       int h) {
    GC gc = XCreateGC(display_, canvas, 0, nullptr);
    // A new pixmap has undefined contents, so the grey goes down first and remains wherever
    // nothing else is drawn.
    XSetForeground(display_, gc, kGrey);
    XFillRectangle(display_, canvas, gc, 0, 0, w, h);
    XFreeGC(display_, gc);
    if (Pixmap background = rootBackground()) {
      x11::ErrorTrap trap(display_);
      Picture picture = XRenderCreatePicture(display_, background, format, 0, nullptr);
      // The background pixmap is laid out in root coordinates: a source starting at x 1920 reads
      // it from x 1920 and writes at 0.
      XRenderComposite(display_, PictOpSrc, picture, None, target, source.left, source.top, 0, 0, 0, 0, w, h);
      XRenderFreePicture(display_, picture);
      trap.ok();  // a stale background pixmap leaves the grey
    }
  }

  Display* display_;
  Window root_;
  bool lost_ = false;
};

}  // namespace

std::unique_ptr<ComposeService> openX11Compose() {
  Display* display = x11::openDisplay();
  if (!display) return nullptr;
  int event = 0, error = 0, major = 0, minor = 2;
  // XCompositeNameWindowPixmap came with Composite 0.2, hence the lower bound; any version from
  // 1.0 up passes as well.
  if (!XCompositeQueryExtension(display, &event, &error) ||
      !XCompositeQueryVersion(display, &major, &minor) || (major == 0 && minor < 2) ||
      !XRenderQueryExtension(display, &event, &error) || !XFixesQueryExtension(display, &event, &error)) {
    x11::closeDisplay(display);
    return nullptr;
  }
  return std::make_unique<X11Compose>(display);
}

}  // namespace kst::platform::capture
