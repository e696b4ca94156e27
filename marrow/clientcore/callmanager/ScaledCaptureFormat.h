// The capture format a scaled encoder fits: the camera's formats run from the widest down.
#pragma once

#include <optional>
#include <vector>

#include <pjmedia/format.h>

namespace kst_loft {

// The first format at least `width` wide whose next one is narrower than `width`; without
// such a pair, the last format. None for an empty list.
std::optional<pjmedia_video_format_detail> scaledCaptureFormat(const std::vector<pjmedia_format>& formats,
                                                               unsigned width);

}  // namespace kst_loft
