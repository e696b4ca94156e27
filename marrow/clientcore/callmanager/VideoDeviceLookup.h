// A video device of the media stack by the page's camera name and id.
#pragma once

#include <string>

namespace kst_loft {

enum class VideoDeviceSide { Capture = 1, Render = 2 };

// The first device of the side whose name equals `name` regardless of case; a camera's
// driver text must also equal `id` regardless of case. True with its index.
bool findVideoDeviceIdx(const std::string& id, const std::string& name, int& index, VideoDeviceSide side);

}  // namespace kst_loft
