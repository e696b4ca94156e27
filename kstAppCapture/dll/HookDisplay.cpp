#include "kstAppCapture/dll/HookDisplay.h"

#include "platform/window/Window.h"
#include "platform/window/linux/X11Display.h"

namespace kst::appcapture {

Display* HookDisplay::display() {
  if (display_) return display_;
  display_ = platform::x11::openDisplay();  // tried again on every use until it opens
  if (!display_) return nullptr;
  // The server going away ends the hooks' events, not the program that loaded them.
  platform::x11::surviveConnectionLoss(display_, &lost_);
  platform::AddLoopSource(ConnectionNumber(display_), [this] { pump(); });
  return display_;
}

bool HookDisplay::select(Window window, HookOwner owner, long mask) {
  Display* d = display();
  if (!d || !window) return false;
  long& own = masks_[window][owner];
  own |= mask;
  platform::x11::ErrorTrap trap(d);
  apply(window);
  if (trap.ok()) return true;
  masks_.erase(window);
  return false;
}

void HookDisplay::unselect(Window window, HookOwner owner) {
  auto it = masks_.find(window);
  if (it == masks_.end() || !it->second.erase(owner)) return;
  platform::x11::ErrorTrap trap(display_);
  apply(window);
  trap.ok();
  if (it->second.empty()) masks_.erase(it);
}

void HookDisplay::unselectAll(HookOwner owner) {
  std::vector<Window> windows;
  for (const auto& [window, owners] : masks_)
    if (owners.contains(owner)) windows.push_back(window);
  for (Window w : windows) unselect(w, owner);
}

bool HookDisplay::selects(Window window, HookOwner owner) const {
  auto it = masks_.find(window);
  return it != masks_.end() && it->second.contains(owner);
}

void HookDisplay::apply(Window window) {
  long mask = 0;
  if (auto it = masks_.find(window); it != masks_.end())
    for (const auto& [owner, m] : it->second) mask |= m;
  XSelectInput(display_, window, mask);
  XFlush(display_);
}

std::uint32_t HookDisplay::clientOf(Window window) {
  Display* d = display();
  if (!d) return 0;
  // Every client's ids share the server's resource mask; what lies above it names the client.
  // (Xlib's public view of the connection names the setup's resource mask private4.)
  const XID mask = reinterpret_cast<_XPrivDisplay>(d)->private4;
  return static_cast<std::uint32_t>(window & ~mask);
}

Atom HookDisplay::atom(const char* name) {
  Display* d = display();
  return d ? platform::x11::atom(d, name) : None;
}

void HookDisplay::pump() {
  if (!display_ || lost_) return;
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (handler_) handler_(event);
  }
}

void HookDisplay::catchUp() {
  if (!display_) return;
  XSync(display_, False);
  pump();
}

HookDisplay& hookDisplay() {
  static HookDisplay connection;
  return connection;
}

}  // namespace kst::appcapture
