/*
 * Finds where a descending list crosses the wanted width: for 800, the widths 1920, 1280 and 640
 * give 1280.
 */
#include "marrow/clientcore/callmanager/ScaledCaptureFormat.h"

namespace kst_loft {

std::optional<pjmedia_video_format_detail> scaledCaptureFormat(const std::vector<pjmedia_format>& formats,
                                                               unsigned width) {
  if (formats.empty()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < formats.size(); ++i) {
    if (formats[i].det.vid.size.w >= width && formats[i + 1].det.vid.size.w < width) return formats[i].det.vid;
  }
  // Also the answer when every format is wide enough, or none is.
  return formats.back().det.vid;
}

}  // namespace kst_loft
