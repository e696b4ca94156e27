/*
 * Sets and reads the X shapes, properties and cursors that give a window its look and its dealings
 * with the window manager. The functions keep no state of their own: what one call sets lives in
 * the server, where coveredByOrdinaryWindow and hasSizeMoveProperty read it back. Turning a
 * property off mostly means deleting it, so absence stands for the default. The two readers run
 * under an ErrorTrap, because the windows they ask about may vanish at any moment.
 */
#include "platform/window/linux/WindowChrome.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include <vector>

#include "platform/window/SoftwareDC.h"
#include "platform/window/linux/X11Display.h"

namespace kst::platform::x11 {
namespace {

// Published on a window while it is moved or sized, for other processes' window watchers.
constexpr const char* kSizeMoveAtom = "_KST_SIZE_MOVE";

bool hasShape(Display* display) {
  int event = 0, error = 0;
  return XShapeQueryExtension(display, &event, &error);
}

}  // namespace

// Scans each row of the bounds inwards from both ends until insideRoundRect accepts a pixel, and
// sends the resulting spans as the new shape. With bounds 0 to 100 and three corner pixels outside
// at each end, the row becomes left 3, right 97, width 94.
void setBoundingShape(Display* display, Window window, const Region* region) {
  if (!hasShape(display)) return;
  if (!region) {
    // Combining with the mask None drops the client's shape and restores the plain rectangle.
    XShapeCombineMask(display, window, ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  // One span a row: a rounded rectangle is convex.
  const RECT& b = region->bounds;
  std::vector<XRectangle> spans;
  for (int y = b.top; y < b.bottom; ++y) {
    int left = b.left;
    while (left < b.right &&
           !SoftwareDC::insideRoundRect(b, region->ellipseWidth, region->ellipseHeight, left, y))
      ++left;
    // right is exclusive, so the pixel tested is right - 1; stopping at left keeps the width from
    // going negative.
    int right = b.right;
    while (right > left &&
           !SoftwareDC::insideRoundRect(b, region->ellipseWidth, region->ellipseHeight, right - 1, y))
      --right;
    if (right > left)
      spans.push_back({static_cast<short>(left), static_cast<short>(y), static_cast<unsigned short>(right - left), 1});
  }
  // YXBanded promises the server rows sorted by y, with spans of a row sharing y and height. The
  // loop above keeps that promise; another order could be refused with an error.
  XShapeCombineRectangles(display, window, ShapeBounding, 0, 0, spans.data(), static_cast<int>(spans.size()),
                          ShapeSet, YXBanded);
}

// Only the input shape changes, so the window stays as visible as before. Zero rectangles make an
// empty shape, while the mask None brings back the default one.
void setInputTransparent(Display* display, Window window, bool transparent) {
  if (!hasShape(display)) return;
  if (transparent)
    XShapeCombineRectangles(display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  else
    XShapeCombineMask(display, window, ShapeInput, 0, 0, None, ShapeSet);
}

void setOpacity(Display* display, Window window, std::uint8_t alpha) {
  const Atom opacity = atom(display, "_NET_WM_WINDOW_OPACITY");
  // A missing property already means opaque, so full alpha removes it rather than storing
  // 0xFFFFFFFF.
  if (alpha == 255) {
    XDeleteProperty(display, window, opacity);
    return;
  }
  // Repeats the byte four times to stretch 0..255 over the full 32-bit range: 128 (0x80) becomes
  // 0x80808080. Xlib takes format 32 data as longs, even where a long has 64 bits, so the variable
  // must be an unsigned long.
  const unsigned long value = static_cast<unsigned long>(alpha) * 0x01010101ul;
  XChangeProperty(display, window, opacity, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
}

// Each call creates another cursor, which the caller has to free.
Cursor createNamedCursor(Display* display, int cursorId) {
  struct Glyph {
    int id;
    unsigned shape;
    const char* name;
  };
  static constexpr Glyph kGlyphs[] = {
      {IDC_ARROW, XC_left_ptr, "left_ptr"},
      {IDC_IBEAM, XC_xterm, "xterm"},
      {IDC_WAIT, XC_watch, "watch"},
      {IDC_CROSS, XC_crosshair, "crosshair"},
      {IDC_UPARROW, XC_sb_up_arrow, "sb_up_arrow"},
      {IDC_SIZENWSE, XC_bottom_right_corner, "bottom_right_corner"},
      {IDC_SIZENESW, XC_bottom_left_corner, "bottom_left_corner"},
      {IDC_SIZEWE, XC_sb_h_double_arrow, "sb_h_double_arrow"},
      {IDC_SIZENS, XC_sb_v_double_arrow, "sb_v_double_arrow"},
      {IDC_SIZEALL, XC_fleur, "fleur"},
      {IDC_NO, XC_X_cursor, "X_cursor"},
      {IDC_HAND, XC_hand2, "hand2"},
      {IDC_APPSTARTING, XC_watch, "watch"},
      {IDC_HELP, XC_question_arrow, "question_arrow"},
  };
  for (const auto& g : kGlyphs) {
    if (g.id != cursorId) continue;
    const Cursor cursor = XCreateFontCursor(display, g.shape);
    // Named, so that other clients (and tests) can tell which cursor shows.
    int major = 0, minor = 0;
    // Cursor names came with XFixes 2; on an older server the cursor is still returned, just
    // unnamed.
    if (cursor && XFixesQueryVersion(display, &major, &minor) && major >= 2)
      XFixesSetCursorName(display, cursor, g.name);
    return cursor;
  }
  return None;
}

void setActivation(Display* display, Window window, bool activate) {
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = activate ? True : False;
  // This replaces the whole WM_HINTS property, so hints stored earlier, such as an icon or group,
  // do not survive the call.
  XSetWMHints(display, window, &hints);
  const Atom userTime = atom(display, "_NET_WM_USER_TIME");
  if (activate) {
    XDeleteProperty(display, window, userTime);
  } else {
    const unsigned long zero = 0;  // "do not focus on map"
    XChangeProperty(display, window, userTime, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&zero), 1);
  }
}

// Treats the state property as a whole: setting leaves above as its only entry, and clearing
// deletes the list with whatever else it held.
void setAboveState(Display* display, Window window, bool above) {
  const Atom state = atom(display, "_NET_WM_STATE");
  if (above) {
    const Atom value = atom(display, "_NET_WM_STATE_ABOVE");
    XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
  } else {
    XDeleteProperty(display, window, state);
  }
}

// Walks the root's children in stacking order and looks only at those after window. A window that
// is not a direct child of the root is never met, so the answer is false, as it is after any X
// error.
bool coveredByOrdinaryWindow(Display* display, Window window) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  ErrorTrap trap(display);
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return false;
  XWindowAttributes self{};
  bool covered = false, seen = false;
  if (XGetWindowAttributes(display, window, &self)) {
    const Atom state = atom(display, "_NET_WM_STATE"), above = atom(display, "_NET_WM_STATE_ABOVE");
    for (unsigned i = 0; i < count && !covered; ++i) {  // bottom to top
      if (children[i] == window) {
        seen = true;
        continue;
      }
      XWindowAttributes a{};
      if (!seen || !XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable) continue;
      // Edges that merely touch do not overlap: with self at x 0 and width 100, a window at x 100
      // fails 100 < 0 + 100.
      const bool overlaps = a.x < self.x + self.width && self.x < a.x + a.width && a.y < self.y + self.height &&
                            self.y < a.y + a.height;
      if (!overlaps) continue;
      Atom type = 0;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      bool isAbove = false;
      // Reads at most the first 16 atoms of the state. Format 32 items arrive as longs, hence the
      // cast below.
      if (XGetWindowProperty(display, children[i], state, 0, 16, False, XA_ATOM, &type, &format, &n, &after,
                             &data) == Success &&
          data && format == 32) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long k = 0; k < n; ++k) isAbove = isAbove || atoms[k] == above;
      }
      if (data) XFree(data);
      // A window without the property has no above state and so counts as ordinary; the first such
      // overlap ends the loop.
      covered = !isAbove;
    }
  }
  if (children) XFree(children);
  // ok() waits for the server, so errors from windows destroyed during the walk are counted before
  // the answer is given.
  return trap.ok() && covered;
}

void setSizeMoveProperty(Display* display, Window window, bool moving) {
  const Atom property = atom(display, kSizeMoveAtom);
  if (moving) {
    const unsigned long one = 1;
    XChangeProperty(display, window, property, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&one), 1);
  } else {
    XDeleteProperty(display, window, property);
  }
  // Sends the change at once; left in Xlib's buffer, it would stay unseen by other processes until
  // some later flush.
  XFlush(display);
}

// Presence is what counts: one CARDINAL item is enough and its value is not looked at. A window
// already gone raises an error that the trap turns into false.
bool hasSizeMoveProperty(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(display);
  const bool got = XGetWindowProperty(display, window, atom(display, kSizeMoveAtom), 0, 1, False, XA_CARDINAL, &type,
                                      &format, &n, &after, &data) == Success &&
                   data && n == 1;
  if (data) XFree(data);
  return trap.ok() && got;
}

}  // namespace kst::platform::x11
