// Plug-in window coordinates and synthetic input on the X display.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "winUtils.h"

namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A display of our own that has the test extension, or null.
DisplayPtr openInputDisplay() {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return nullptr;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor)) return nullptr;
  return display;
}

}  // namespace

// Over xcb so that a window that is already gone comes back as an error reply instead of
// reaching the process-wide Xlib error handler.
void clientToScreen(unsigned long windowId, ClientPoint& point) {
  if (windowId == 0) return;
  int screenIndex = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screenIndex);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenIndex && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem > 0) {
    const xcb_translate_coordinates_cookie_t cookie = xcb_translate_coordinates(
        connection, static_cast<xcb_window_t>(windowId), screens.data->root, static_cast<std::int16_t>(point.x),
        static_cast<std::int16_t>(point.y));
    xcb_generic_error_t* error = nullptr;
    xcb_translate_coordinates_reply_t* reply = xcb_translate_coordinates_reply(connection, cookie, &error);
    if (reply && reply->same_screen) {
      point.x = reply->dst_x;
      point.y = reply->dst_y;
    }
    std::free(reply);
    std::free(error);
  }
  xcb_disconnect(connection);
}

int simulateUserActivity() {
  DisplayPtr display = openInputDisplay();
  if (!display) return 0;
  const int inserted = XTestFakeRelativeMotionEvent(display.get(), 1, 1, CurrentTime) ? 1 : 0;
  XSync(display.get(), False);
  return inserted;
}

int sendFullScreenKey() {
  DisplayPtr display = openInputDisplay();
  if (!display) return 0;
  const KeyCode key = XKeysymToKeycode(display.get(), XK_F11);
  if (key == 0) return 0;
  int inserted = XTestFakeKeyEvent(display.get(), key, True, CurrentTime) ? 1 : 0;
  inserted += XTestFakeKeyEvent(display.get(), key, False, CurrentTime) ? 1 : 0;
  XSync(display.get(), False);
  return inserted;
}
