#include "X11/PluginWindowX11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace FB {

namespace {
MouseButtonEvent::MouseButton buttonOf(unsigned button) {
  switch (button) {
    case Button1: return MouseButtonEvent::MouseButton_Left;
    case Button2: return MouseButtonEvent::MouseButton_Middle;
    case Button3: return MouseButtonEvent::MouseButton_Right;
    default: return MouseButtonEvent::MouseButton_None;
  }
}
}  // namespace

std::unique_ptr<PluginEvent> translateXEvent(const void* xevent) {
  const auto* e = static_cast<const XEvent*>(xevent);
  switch (e->type) {
    case ButtonPress:
      return std::make_unique<MouseDownEvent>(buttonOf(e->xbutton.button), e->xbutton.x, e->xbutton.y,
                                              e->xbutton.state);
    case ButtonRelease:
      return std::make_unique<MouseUpEvent>(buttonOf(e->xbutton.button), e->xbutton.x, e->xbutton.y,
                                            e->xbutton.state);
    case MotionNotify: return std::make_unique<MouseMoveEvent>(e->xmotion.x, e->xmotion.y);
    case KeyPress:
    case KeyRelease: {
      // The keysym needs no display: the browser may hand us a synthetic event.
      XKeyEvent key = e->xkey;
      KeySym sym = NoSymbol;
      char text[8];
      if (key.display) XLookupString(&key, text, sizeof text, &sym, nullptr);
      if (e->type == KeyPress) return std::make_unique<KeyDownEvent>(uint32_t(sym), key.keycode, key.state);
      return std::make_unique<KeyUpEvent>(uint32_t(sym), key.keycode, key.state);
    }
    case Expose:
    case GraphicsExpose: return std::make_unique<RefreshEvent>();
    default: return nullptr;
  }
}

std::shared_ptr<PluginWindowX11> PluginWindowX11::create(unsigned long window, const BrowserHostPtr& host) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  auto self = std::shared_ptr<PluginWindowX11>(new PluginWindowX11(window, display, host));
  XSelectInput(display, window,
               ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask | ExposureMask |
                   StructureNotifyMask);
  // Wait until the server has the selection, so no input sent right after attach is lost.
  XSync(display, False);
  if (pipe2(self->wakePipe_, O_CLOEXEC) != 0) return nullptr;
  self->reader_ = std::thread([raw = self.get()] { raw->readEvents(); });
  return self;
}

PluginWindowX11::PluginWindowX11(unsigned long window, void* display, BrowserHostPtr host)
    : window_(window), display_(display), host_(host) {}

PluginWindowX11::~PluginWindowX11() {
  if (reader_.joinable()) {
    char stop = 0;
    (void)!write(wakePipe_[1], &stop, 1);
    reader_.join();
  }
  for (int fd : wakePipe_)
    if (fd >= 0) close(fd);
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void PluginWindowX11::readEvents() {
  auto* display = static_cast<Display*>(display_);
  std::weak_ptr<PluginWindowX11> weak = weak_from_this();
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.xany.window != Window(window_)) continue;
      std::shared_ptr<PluginEvent> translated = translateXEvent(&event);
      if (!translated) continue;
      if (auto host = host_.lock()) {
        host->ScheduleOnMainThread([weak, translated] {
          if (auto window = weak.lock()) window->SendEvent(translated.get());
        });
      }
    }
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
  }
}

bool PluginWindowlessX11::handleXEvent(const void* xevent) {
  auto translated = translateXEvent(xevent);
  return translated && SendEvent(translated.get());
}

}  // namespace FB
