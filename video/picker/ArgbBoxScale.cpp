#include "video/picker/ArgbBoxScale.h"

#include <libyuv/scale_argb.h>

namespace talk_base {

void scaleArgbBox(const std::uint8_t* source, int sourceStride, int sourceWidth, int sourceHeight,
                  std::uint8_t* target, int targetStride, int targetWidth, int targetHeight) {
  // libyuv's steps in 16.16 fixed point: its four-to-one box path asserts that the vertical
  // step is a whole multiple of four, yet it is taken for any even whole step.
  const std::int64_t dx = (static_cast<std::int64_t>(sourceWidth) << 16) / targetWidth;
  const std::int64_t dy = (static_cast<std::int64_t>(sourceHeight) << 16) / targetHeight;
  const bool boxWouldAbort = dx == 0x40000 && (dy & 0x3FFFF) != 0;
  libyuv::ARGBScale(source, sourceStride, sourceWidth, sourceHeight, target, targetStride, targetWidth, targetHeight,
                    boxWouldAbort ? libyuv::kFilterBilinear : libyuv::kFilterBox);
}

}  // namespace talk_base
