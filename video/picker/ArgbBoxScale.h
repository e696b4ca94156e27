// Box scaling of 32-bit pictures for the picker's thumbnails and icons.
#pragma once

#include <cstdint>

namespace talk_base {

// libyuv's box filter over BGRA bytes (its "ARGB"), strides in bytes. Where libyuv's own box
// path would abort the process (a picture exactly four times as wide and not a whole multiple
// of four times as tall), the picture is scaled bilinearly instead.
void scaleArgbBox(const std::uint8_t* source, int sourceStride, int sourceWidth, int sourceHeight,
                  std::uint8_t* target, int targetStride, int targetWidth, int targetHeight);

}  // namespace talk_base
