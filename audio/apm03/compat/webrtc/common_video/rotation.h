// 0.3's packaged headers include this one without shipping it; its frame header only needs the
// rotation type to exist for a video struct the facade never uses.
#pragma once

namespace webrtc {
enum VideoRotation { kVideoRotation_0 = 0, kVideoRotation_90 = 90, kVideoRotation_180 = 180, kVideoRotation_270 = 270 };
}
