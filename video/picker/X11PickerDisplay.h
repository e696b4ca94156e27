// The picker's own X connection: screen and window copies, icon and state properties of
// other programs' windows, and the RandR screen changes the desktop watcher hears of. One
// thread at a time; the picker guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/window/Window.h"

struct _XDisplay;

namespace talk_base {

class X11PickerDisplay {
 public:
  // Null when no display can be opened.
  static std::unique_ptr<X11PickerDisplay> open();
  ~X11PickerDisplay();
  X11PickerDisplay(const X11PickerDisplay&) = delete;
  X11PickerDisplay& operator=(const X11PickerDisplay&) = delete;

  // The screen's rectangle box-scaled to width x height, blue, green, red, alpha 255, rows
  // top-down; empty when it cannot be read.
  std::vector<std::uint8_t> screenImage(const kst::platform::RECT& source, int width, int height);
  // The window's own content (its Composite pixmap, so also where other windows cover it;
  // without Composite, the screen where it lies), scaled the same way.
  std::vector<std::uint8_t> windowImage(kst::platform::HWND window, int width, int height);
  // _NET_WM_ICON of the window as 32-bit words; empty when it has none.
  std::vector<std::uint32_t> iconWords(kst::platform::HWND window);
  // Owned: WM_TRANSIENT_FOR names another window.
  bool isOwned(kst::platform::HWND window);
  // Minimised: WM_STATE says iconic.
  bool isIconic(kst::platform::HWND window);
  // The window layer's form of a layered window that lets input through: an empty input shape.
  bool hasEmptyInputShape(kst::platform::HWND window);

  // RandR screen changes: select them, the descriptor to wait on, and whether any arrived since
  // the last call (reads without blocking).
  bool selectScreenChanges();
  int connectionFd() const;
  bool takeScreenChanges();
  // The server went away: requests do nothing from then on, and the descriptor stays readable.
  bool lost() const { return lost_; }

 private:
  explicit X11PickerDisplay(_XDisplay* display) : display_(display) {}
  std::vector<std::uint8_t> scaledImage(unsigned long drawable, int x, int y, int w, int h, int width, int height);

  _XDisplay* display_;
  int randrEventBase_ = -1;
  bool lost_ = false;
};

}  // namespace talk_base
