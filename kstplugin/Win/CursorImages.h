// The cursor images the plug-in draws for a sharer's cursor, by standard system cursor id
// (IDC_ARROW 32512 ... IDC_HELP 32651). The images are the project's own: black outlines
// with white fill, premultiplied BGRA, top-left corner at the image's origin.
#pragma once

#include <cstdint>

#include "platform/window/SoftwareDC.h"

// The image for the id; the arrow for an id that has none.
const kst::platform::Bitmap32& cursorImage(std::int32_t systemCursorId);
