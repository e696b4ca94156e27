// kst_x11_target: a foreign application for the window-hook tests. It shows windows of a given
// class and title filled with one colour, repaints them on Expose, and answers _NET_WM_PING
// (or advertises it and never answers, or does not take part at all, as xterm).
//
//   kst_x11_target --class C --title T --colour RRGGBB --at X,Y,W,H [--ping answer|ignore|none]
//                  [--ping-delay-ms N]
//
// Standard output: "ready 0x<window>" once the first window is mapped, "ping <stamp>" for every
// ping received, "pong <stamp>" once it was answered, "done" after each command.
// Standard input, one command a line: "move X Y", "resize W H", "hold" (keep pings unanswered),
// "release" (answer the kept ones), "window C T X Y W H" (one more window: "window 0x<id>"),
// "owned C T X Y W H" (one more, transient for the first), "icon W H RRGGBB" (a one-colour
// _NET_WM_ICON entry after a 2x2 one on the first window), "iconify" (asks the window manager to
// minimise the first window), "quit".
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

namespace {

Display* display = nullptr;
unsigned long colour = 0;
std::vector<Window> windows;
enum class PingMode { answer, ignore, none } pingMode = PingMode::answer;
int pingDelayMs = 0;
bool holding = false;

struct PendingPong {
  XClientMessageEvent event;
  std::chrono::steady_clock::time_point due;
};
std::deque<PendingPong> pending;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string hex(Window w) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", w);
  return text;
}

Window makeWindow(const std::string& className, const std::string& title, int x, int y, int w, int h) {
  const Window root = DefaultRootWindow(display);
  XSetWindowAttributes a{};
  a.background_pixel = colour;
  a.event_mask = ExposureMask | StructureNotifyMask;
  const Window window = XCreateWindow(display, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                                      CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
  XClassHint hint{const_cast<char*>(className.c_str()), const_cast<char*>(className.c_str())};
  XSetClassHint(display, window, &hint);
  XStoreName(display, window, title.c_str());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  const long pid = ::getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  std::vector<Atom> protocols{XInternAtom(display, "WM_DELETE_WINDOW", False)};
  if (pingMode != PingMode::none) protocols.push_back(XInternAtom(display, "_NET_WM_PING", False));
  XSetWMProtocols(display, window, protocols.data(), static_cast<int>(protocols.size()));
  // Fixed where it was asked to be, also under a window manager.
  XSizeHints size{};
  size.flags = USPosition | USSize;
  size.x = x;
  size.y = y;
  size.width = w;
  size.height = h;
  XSetWMNormalHints(display, window, &size);
  XMapWindow(display, window);
  for (;;) {  // until mapped
    XEvent e;
    XWindowEvent(display, window, StructureNotifyMask, &e);
    if (e.type == MapNotify) break;
  }
  windows.push_back(window);
  return window;
}

void answer(XClientMessageEvent event) {
  const Window root = DefaultRootWindow(display);
  event.window = root;
  XSendEvent(display, root, False, SubstructureNotifyMask | SubstructureRedirectMask,
             reinterpret_cast<XEvent*>(&event));
  XFlush(display);
  say("pong " + std::to_string(static_cast<unsigned long>(event.data.l[1]) & 0xFFFFFFFFul));
}

void answerDue() {
  const auto now = std::chrono::steady_clock::now();
  while (!holding && !pending.empty() && pending.front().due <= now) {
    answer(pending.front().event);
    pending.pop_front();
  }
}

void handleEvent(XEvent& e) {
  if (e.type == Expose) {
    // The background repaints the exposed area; clear it so that it is drawn now.
    XClearArea(display, e.xexpose.window, e.xexpose.x, e.xexpose.y, static_cast<unsigned>(e.xexpose.width),
               static_cast<unsigned>(e.xexpose.height), False);
    return;
  }
  if (e.type != ClientMessage || e.xclient.message_type != XInternAtom(display, "WM_PROTOCOLS", False) ||
      static_cast<Atom>(e.xclient.data.l[0]) != XInternAtom(display, "_NET_WM_PING", False))
    return;
  say("ping " + std::to_string(static_cast<unsigned long>(e.xclient.data.l[1]) & 0xFFFFFFFFul));
  if (pingMode != PingMode::answer) return;
  pending.push_back({e.xclient, std::chrono::steady_clock::now() + std::chrono::milliseconds(pingDelayMs)});
  answerDue();
}

bool command(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "quit") return false;
  if (verb == "move") {
    int x = 0, y = 0;
    in >> x >> y;
    XMoveWindow(display, windows.front(), x, y);
  } else if (verb == "resize") {
    unsigned w = 1, h = 1;
    in >> w >> h;
    XResizeWindow(display, windows.front(), w, h);
  } else if (verb == "hold") {
    holding = true;
  } else if (verb == "release") {
    holding = false;
    for (auto& p : pending) p.due = std::chrono::steady_clock::now();
    answerDue();
  } else if (verb == "window" || verb == "owned") {
    std::string className, title;
    int x = 0, y = 0, w = 1, h = 1;
    in >> className >> title >> x >> y >> w >> h;
    const Window owner = windows.front();
    const Window made = makeWindow(className, title, x, y, w, h);
    if (verb == "owned") XSetTransientForHint(display, made, owner);
    say("window " + hex(made));
  } else if (verb == "icon") {
    unsigned long w = 1, h = 1;
    std::string rgb;
    in >> w >> h >> rgb;
    const unsigned long argb = 0xFF000000ul | std::strtoul(rgb.c_str(), nullptr, 16);
    std::vector<long> words{2, 2, 0x7F000000, 0x7F000000, 0x7F000000, 0x7F000000, static_cast<long>(w),
                            static_cast<long>(h)};
    words.insert(words.end(), w * h, static_cast<long>(argb));
    XChangeProperty(display, windows.front(), XInternAtom(display, "_NET_WM_ICON", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(words.data()),
                    static_cast<int>(words.size()));
  } else if (verb == "iconify") {
    XIconifyWindow(display, windows.front(), DefaultScreen(display));
  }
  XSync(display, False);
  say("done");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string className = "KstTarget", title = "target";
  int x = 0, y = 0, w = 100, h = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--class") className = value;
    else if (key == "--title") title = value;
    else if (key == "--colour") colour = std::strtoul(value.c_str(), nullptr, 16);
    else if (key == "--at") std::sscanf(value.c_str(), "%d,%d,%d,%d", &x, &y, &w, &h);
    else if (key == "--ping") pingMode = value == "none" ? PingMode::none : value == "ignore" ? PingMode::ignore : PingMode::answer;
    else if (key == "--ping-delay-ms") pingDelayMs = std::atoi(value.c_str());
  }
  display = XOpenDisplay(nullptr);
  if (!display) return 1;
  say("ready " + hex(makeWindow(className, title, x, y, w, h)));
  std::string buffer;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
      handleEvent(e);
    }
    answerDue();
    int timeout = -1;
    if (!holding && !pending.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due -
                                                                              std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
    ::poll(fds, 2, timeout);
    if (fds[0].revents) {
      char chunk[256];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      bool go = true;
      while (go && (end = buffer.find('\n')) != std::string::npos) {
        go = command(buffer.substr(0, end));
        buffer.erase(0, end + 1);
      }
      if (!go) break;
    }
  }
  XCloseDisplay(display);
  return 0;
}
