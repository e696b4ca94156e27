/*
 * Holds the rules that turn what a camera reports into the values capture works with: a frame
 * duration, a delay for a known product and size, a product id and a raw video type. The functions
 * keep no state between calls and fall back to a default, zero, false or an unknown type when
 * nothing fits. getProductId cuts an id of the same shape as the keys in kCameraDelays, and
 * capCaptureDelay compares such an id with its table.
 */
#include "video/capture/device_info_rules.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audio/system_wrappers/trace.h"

namespace webrtc::videocapturemodule {

const DelayValues kCameraDelays[1] = {
    {"Microsoft LifeCam Cinema",
     "usb#vid_045e&pid_075d",
     {{640, 480, 125},
      {640, 360, 117},
      {424, 240, 111},
      {352, 288, 111},
      {320, 240, 116},
      {176, 144, 101},
      {160, 120, 109},
      {1280, 720, 166},
      {960, 544, 126},
      {800, 448, 120},
      {800, 600, 127}}},
};

int64_t pickFrameDuration(const std::vector<int64_t>& durations) {
  if (durations.empty()) return 0;
  int64_t choice = *std::max_element(durations.begin(), durations.end());
  // Lowers the choice from the longest duration to the shortest one that is not under
  // kFrameDuration30. With that constant as T, {T/2, T, 2T} gives T, while {T/4, T/2} has nothing
  // long enough and keeps its longest, T/2.
  for (int64_t d : durations)
    if (d >= kFrameDuration30 && d < choice) choice = d;
  return choice;
}

namespace {
// Better or equal: a non-negative difference no larger than the best's, or any closer one while
// the best is still below the request.
bool betterOrEqual(int32_t diff, int32_t bestDiff) {
  return (diff >= 0 && diff <= std::abs(bestDiff)) || (bestDiff < 0 && diff >= bestDiff);
}
}  // namespace

int32_t capCaptureDelay(const DelayValues* table, int count, const char* productId, int32_t width, int32_t height) {
  int32_t bestDelay = kDefaultCaptureDelay;
  for (int device = 0; productId && device < count; ++device) {
    if (std::strncmp(productId, table[device].productId, kProductIdLength) != 0) continue;
    int32_t bestWidth = 0, bestHeight = 0;
    for (const DelayValue& v : table[device].delayValues) {
      const int32_t diffWidth = v.width - width, diffHeight = v.height - height;
      const int32_t bestDiffWidth = bestWidth - width, bestDiffHeight = bestHeight - height;
      // Height decides first. For a 640x360 request the walk takes 640x480, then 640x360 with
      // delay 117, and no later row replaces it because the height difference is already 0.
      if (!betterOrEqual(diffHeight, bestDiffHeight)) continue;
      if (diffHeight == bestDiffHeight) {
        // At equal height a row must be strictly closer in width. A 320x240 request settles on
        // 424x240 first, then moves to 320x240 and its delay of 116.
        if (!betterOrEqual(diffWidth, bestDiffWidth) || diffWidth == bestDiffWidth) continue;
      }
      bestWidth = v.width;
      bestHeight = v.height;
      bestDelay = v.delay;
    }
    break;
  }
  if (bestDelay > kMaxCaptureDelay) {
    Trace::Add(kTraceWarning, kTraceVideoCapture, 0, "Expected capture delay too high. %dms, will use %d", bestDelay,
               kMaxCaptureDelay);
    bestDelay = kMaxCaptureDelay;
  }
  return bestDelay;
}

bool getProductId(const char* uniqueId, char* productId, uint32_t length) {
  if (!productId || length == 0) return false;
  // Emptied before any parsing, so a failed call leaves an empty string rather than old text.
  productId[0] = 0;
  const char* start = uniqueId && std::strncmp(uniqueId, "\\\\?\\", 4) == 0 ? uniqueId : nullptr;
  const char* end = nullptr;
  if (start) {
    start += 4;
    // The id runs from behind the four-character prefix to the second '&', so
    // "usb#vid_045e&pid_075d&mi_00" is cut after "075d". With fewer than two '&' the call fails.
    end = std::strchr(start, '&');
    if (end) end = std::strchr(end + 1, '&');
  }
  const size_t n = end ? size_t(end - start) : 0;
  // A length equal to n is refused too, since the terminating zero needs a byte of its own.
  if (!end || n >= length || n > kProductIdLength) {
    Trace::Add(kTraceError, kTraceVideoCapture, 0, "Failed to get the product Id");
    return false;
  }
  std::memcpy(productId, start, n);
  productId[n] = 0;
  return true;
}

RawVideoType rawTypeForFourcc(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUV420: return kVideoI420;
    case V4L2_PIX_FMT_YUYV: return kVideoYUY2;
    case V4L2_PIX_FMT_UYVY: return kVideoUYVY;
    case V4L2_PIX_FMT_RGB24: return kVideoRGB24;
    case V4L2_PIX_FMT_RGB565: return kVideoRGB565;
    case V4L2_PIX_FMT_MJPEG: return kVideoMJPEG;
    default: return kVideoUnknown;
  }
}

std::string fourccText(uint32_t fourcc) {
  std::string text(4, '?');
  for (int i = 0; i < 4; ++i) {
    // The first character sits in the lowest byte, so 0x56595559 reads "YUYV". Bytes outside
    // printable ASCII stay '?', which keeps the text fit for a trace.
    const char c = char((fourcc >> (8 * i)) & 0xff);
    if (c >= 0x20 && c < 0x7f) text[size_t(i)] = c;
  }
  return text;
}

}  // namespace webrtc::videocapturemodule
