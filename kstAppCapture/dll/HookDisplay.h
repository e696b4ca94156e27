// The hook library's own X connection. Hooks are event selections made on it; its descriptor is
// served by the platform loop of the thread that first used it, so the hook procedures run while
// that thread retrieves its messages. Each kind of hook keeps its own selections per window and
// the connection selects their union.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <map>

namespace kst::appcapture {

enum class HookOwner { app, presenterWidget, kstWindow };

class HookDisplay {
 public:
  using Handler = std::function<void(const XEvent&)>;

  // Opens the connection and registers it with the calling thread's loop on first use; null
  // when no display can be opened.
  Display* display();
  bool isOpen() const { return display_ != nullptr; }
  // Every event read from the connection goes to the handler.
  void setHandler(Handler handler) { handler_ = std::move(handler); }

  // Adds the owner's mask on the window; false when the window does not exist.
  bool select(Window window, HookOwner owner, long mask);
  void unselect(Window window, HookOwner owner);
  void unselectAll(HookOwner owner);
  bool selects(Window window, HookOwner owner) const;

  // The X client that created the window, as the base of its resource ids: the library's
  // "thread" of a window.
  std::uint32_t clientOf(Window window);
  Atom atom(const char* name);

  // Reads and handles everything that has arrived, without blocking.
  void pump();
  // Waits until the server has sent everything it generated so far, and handles it.
  void catchUp();

 private:
  void apply(Window window);

  Display* display_ = nullptr;
  bool lost_ = false;
  Handler handler_;
  std::map<Window, std::map<HookOwner, long>> masks_;
};

HookDisplay& hookDisplay();

}  // namespace kst::appcapture
