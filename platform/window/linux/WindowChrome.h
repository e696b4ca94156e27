// X requests behind the window chrome: shapes, input transparency, opacity, named cursors,
// activation hints, the above state and the move/size property. Internal to platform/.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "platform/window/Window.h"

namespace kst::platform::x11 {

// The bounding shape from the region (null: the whole rectangle).
void setBoundingShape(Display* display, Window window, const Region* region);
// An empty input shape lets every click through to the window beneath.
void setInputTransparent(Display* display, Window window, bool transparent);
void setOpacity(Display* display, Window window, std::uint8_t alpha);
// A new server cursor for the IDC_ number, named after its cursor-font glyph; None when unknown.
Cursor createNamedCursor(Display* display, int cursorId);
// Whether a window manager may give the window the focus when it is mapped.
void setActivation(Display* display, Window window, bool activate);
void setAboveState(Display* display, Window window, bool above);
// Whether a mapped top-level window without the above state overlaps window from above.
bool coveredByOrdinaryWindow(Display* display, Window window);
void setSizeMoveProperty(Display* display, Window window, bool moving);
bool hasSizeMoveProperty(Display* display, Window window);

}  // namespace kst::platform::x11
