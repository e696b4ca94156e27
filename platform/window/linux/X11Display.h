// The calling thread's X connection and the helpers the window and monitor backends share.
// Internal to platform/.
#pragma once

#include <X11/Xlib.h>

namespace kst::platform::x11 {

// The calling thread's connection (its message loop's), opened on first use; null when no
// display can be opened.
Display* threadDisplay();
// A connection of the layer's own and its end.
Display* openDisplay();
void closeDisplay(Display* display);
// A connection of openDisplay whose loss sets *lost instead of ending the process; later calls
// on it return at once. Other connections keep Xlib's ending.
void surviveConnectionLoss(Display* display, bool* lost);
// Whether the server has RandR, and its first event number. Asked of the core protocol: the
// extension's library keeps memory it never frees when asked about a server without it.
bool hasRandr(Display* display, int* eventBase = nullptr);
// Atoms by name, cached per connection.
Atom atom(Display* display, const char* name);

// Collects the X errors of the calling thread's requests instead of ending the process.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to answer everything sent so far; true when none of it failed.
  bool ok();

 private:
  Display* display_;
  Display* savedDisplay_;
  int savedError_;
};

}  // namespace kst::platform::x11
