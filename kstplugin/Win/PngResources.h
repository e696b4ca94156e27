// The PNG images compiled into the plug-in (ids 99-105, drawn by res/draw_images.py), decoded
// to premultiplied BGRA pixels.
#pragma once

#include <cstdint>
#include <span>

#include "platform/window/SoftwareDC.h"
#include "platform/window/Window.h"

// The image 99 strip's recording indicator cell: 25 x 23 pixels, 2300 bytes.
inline constexpr kst::platform::RECT kRecordingIndicatorCell{300, 0, 325, 23};
inline constexpr std::size_t kPngCellBytes = 2300;

// The PNG bytes of the resource; empty when the plug-in has none of that id.
std::span<const std::uint8_t> pngResource(int resourceId);
// Premultiplied BGRA pixels (rows top first); empty when the bytes are no PNG we can read.
kst::platform::Bitmap32 decodePng(std::span<const std::uint8_t> png);
// The whole image; empty for a missing id or an image that does not decode.
kst::platform::Bitmap32 loadPngBitmap(int resourceId);
// Copies one rectangle of image 99 into buffer (stride width * 4) when it lies inside the image
// and takes at most kPngCellBytes bytes; false, copying nothing, otherwise.
bool loadPngCell(const kst::platform::RECT& rect, std::span<std::uint8_t> buffer);
