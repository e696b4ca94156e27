#include "platform/window/linux/X11Display.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace kst::platform::x11 {
namespace {

thread_local Display* tlsTrapDisplay = nullptr;
thread_local int tlsTrapError = 0;
std::mutex displaysMutex;  // guards displays, atoms and previousHandler
std::set<Display*> displays;
// Per connection: two servers in one process (tests) number their atoms apart.
std::map<Display*, std::map<std::string, Atom>> atoms;
XErrorHandler previousHandler = nullptr;
std::set<Display*> survivors;  // guarded by displaysMutex
XIOErrorHandler previousIOHandler = nullptr;

int onIOError(Display* display) {
  XIOErrorHandler previous;
  {
    std::lock_guard lock(displaysMutex);
    if (survivors.count(display)) return 0;  // its exit handler records the loss
    previous = previousIOHandler;
  }
  return previous ? previous(display) : 0;
}

void markLost(Display*, void* lost) {
  *static_cast<bool*>(lost) = true;
}

void ignoreLoss(Display*, void*) {}

// Guarded by displaysMutex.
void installIOHandler() {
  if (previousIOHandler) return;
  XIOErrorHandler old = XSetIOErrorHandler(onIOError);
  previousIOHandler = old != onIOError ? old : nullptr;
}

int onError(Display* display, XErrorEvent* error) {
  if (display == tlsTrapDisplay) {
    if (!tlsTrapError) tlsTrapError = error->error_code;
    return 0;
  }
  XErrorHandler previous;
  {
    std::lock_guard lock(displaysMutex);
    // Late errors of our own requests (a window gone meanwhile) are not worth the process.
    if (displays.count(display)) return 0;
    previous = previousHandler;
  }
  return previous ? previous(display, error) : 0;
}

}  // namespace

Display* openDisplay() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  std::lock_guard lock(displaysMutex);
  if (displays.empty()) {
    XErrorHandler old = XSetErrorHandler(onError);
    if (old != onError) previousHandler = old;
  }
  // libXext creates each extension's process-wide record on its first use without a lock;
  // threads with their own connections raced there (a leaked record). The first use is here,
  // once, under our lock.
  static const bool extensionsReady = [display] {
    int event = 0, error = 0;
    XShapeQueryExtension(display, &event, &error);
    XShmQueryExtension(display);
    return true;
  }();
  (void)extensionsReady;
  displays.insert(display);
  return display;
}

void closeDisplay(Display* display) {
  bool survivor;
  {
    std::lock_guard lock(displaysMutex);
    displays.erase(display);
    atoms.erase(display);
    // The close's own round trip may be what finds the server gone. That is no reason to end
    // the process from inside the close: the exit closed this thread's other connections and
    // waited for ever on closeMutex, held by the interrupted close below.
    installIOHandler();
    survivor = !survivors.insert(display).second;
  }
  if (!survivor) XSetIOErrorExitHandler(display, ignoreLoss, nullptr);
  // libXext's close hooks edit process-wide lists of connections; two threads closing at once
  // freed one record twice. Closes take turns (apart from displaysMutex, which the error
  // handler takes during the close).
  static std::mutex closeMutex;
  std::lock_guard closing(closeMutex);
  // A survivor stays one through the close, whose final round trip may be what finds it lost.
  XCloseDisplay(display);
  std::lock_guard lock(displaysMutex);
  survivors.erase(display);
}

void surviveConnectionLoss(Display* display, bool* lost) {
  std::lock_guard lock(displaysMutex);
  installIOHandler();
  survivors.insert(display);
  XSetIOErrorExitHandler(display, markLost, lost);
}

bool hasRandr(Display* display, int* eventBase) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "RANDR", &opcode, &event, &error)) return false;
  if (eventBase) *eventBase = event;
  return true;
}

Atom atom(Display* display, const char* name) {
  {
    std::lock_guard lock(displaysMutex);
    auto& cache = atoms[display];
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  const Atom a = XInternAtom(display, name, False);
  std::lock_guard lock(displaysMutex);
  atoms[display].emplace(name, a);
  return a;
}

ErrorTrap::ErrorTrap(Display* display)
    : display_(display), savedDisplay_(tlsTrapDisplay), savedError_(tlsTrapError) {
  if (display_) XSync(display_, False);  // earlier requests' errors are not this trap's
  tlsTrapDisplay = display_;
  tlsTrapError = 0;
}

ErrorTrap::~ErrorTrap() {
  tlsTrapDisplay = savedDisplay_;
  tlsTrapError = savedError_;
}

bool ErrorTrap::ok() {
  if (display_) XSync(display_, False);
  return tlsTrapError == 0;
}

}  // namespace kst::platform::x11
