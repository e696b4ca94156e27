// The pointer drawn into a copy of a monitor. Its picture comes from whatever client set the
// cursor, so any size and position is clipped to the copy.
#pragma once

#include "ScreenDesktop.h"

namespace KST {

// Blends the premultiplied cursor over the image of `monitor` when the pointer lies on that
// monitor; a cursor whose pixels do not cover its size is not drawn.
void blendCursor(ScreenImage& image, const kst::platform::RECT& monitor, const CursorImage& cursor);

}  // namespace KST
