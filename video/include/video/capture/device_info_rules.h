// The small rules of the camera device information: frame duration choice, expected capture
// delay per camera model, the product id inside a unique id, and raw types by V4L2 fourcc.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "video/video_frame.h"

namespace webrtc::videocapturemodule {

constexpr int32_t kDefaultCaptureDelay = 120;
constexpr int32_t kMaxCaptureDelay = 270;
constexpr uint32_t kProductIdLength = 128;

struct DelayValue {
  int32_t width = 0, height = 0, delay = 0;
};
constexpr int kNoOfDelayValues = 40;
struct DelayValues {
  const char* deviceName;
  const char* productId;
  DelayValue delayValues[kNoOfDelayValues];
};
// Measured delays of the cameras we know.
extern const DelayValues kCameraDelays[1];

// 100 ns units of a frame at 30 fps.
constexpr int64_t kFrameDuration30 = 333333;

// The longest duration, then the shortest at least kFrameDuration30 below it: the highest rate
// not above 30 fps, or the lowest rate when all are above. 0 for an empty list.
int64_t pickFrameDuration(const std::vector<int64_t>& durations);

// The expected delay in ms for the camera with that product id at that size.
int32_t capCaptureDelay(const DelayValues* table, int count, const char* productId, int32_t width, int32_t height);

// The product id inside a unique id "\\?\usb#vid_V&pid_P&mi_00#...": "usb#vid_V&pid_P". Empty
// (and false) when the id has no such part or it does not fit the buffer.
bool getProductId(const char* uniqueId, char* productId, uint32_t length);

// The raw type of a V4L2 pixel format; kVideoUnknown for one the capture cannot convert.
RawVideoType rawTypeForFourcc(uint32_t fourcc);
// "YUYV" for that fourcc; unprintable bytes become '?'.
std::string fourccText(uint32_t fourcc);

}  // namespace webrtc::videocapturemodule
