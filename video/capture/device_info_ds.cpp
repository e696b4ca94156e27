/*
 * Numbers the screens and the V4L2 cameras as one list, screens first, and builds the table of
 * capabilities for one chosen device. Counting and naming share a single walk, GetDeviceInfo(),
 * whose return value serves both. CreateCapabilityMap() asks the driver for formats, sizes and
 * frame intervals and fills the maps that the base class's queries and GetWindowsCapability()
 * read. The public queries here hold apiLock_ shared, while the map is rebuilt with it held
 * exclusively by the base class.
 */
#include "video/capture/device_info_ds.h"

#include <linux/videodev2.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "audio/system_wrappers/trace.h"
#include "platform/DeviceListNames.h"
#include "platform/monitors/Monitors.h"
#include "video/capture/device_info_rules.h"

namespace webrtc::videocapturemodule {
namespace {

constexpr size_t kMaxDeviceIdLength = 1024;
// Enumeration bounds, so a misbehaving driver cannot keep a walk going.
constexpr uint32_t kMaxEnumerated = 256;

void copyText(const std::string& text, char* out, uint32_t length) {
  if (!out || length == 0) return;
  const size_t n = std::min<size_t>(text.size(), length - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

// The lead byte gives the length of a sequence, and the bytes after it must be continuation bytes.
// C3 A9 passes: C3 >> 5 is 6, so two bytes, and A9 & C0 is 80. A stray continuation byte or a
// sequence cut off at the end fails; an empty string passes.
bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += n;
  }
  return true;
}

// 100 ns units of num/den seconds; 0 for a zero or unusable interval.
int64_t duration100ns(const v4l2_fract& f) {
  if (f.denominator == 0) return 0;
  // 1/30 s gives 333333, rounded down. The product is taken in 64 bits because ten million times a
  // numerator of 430 or more no longer fits in 32.
  return int64_t(f.numerator) * 10'000'000 / f.denominator;
}

}  // namespace

// The monitors are counted anew at each call of count, but the capability is one fixed answer for
// whichever index is asked.
ScreenSource displayScreens() {
  return {[] { return int(kst::platform::EnumDisplayMonitors().size()); },
          [](int) {
            VideoCaptureCapability c;
            c.width = 640;
            c.height = 480;
            c.maxFPS = 30;
            c.rawType = kVideoI420;
            return c;
          }};
}

DeviceInfoDS::DeviceInfoDS(int32_t id, kst::platform::V4l2Devices& devices, ScreenSource screens)
    : DeviceInfoImpl(id), devices_(devices), screens_(std::move(screens)) {}

// The caller owns the returned object; null means Init() failed.
DeviceInfoDS* createV4l2DeviceInfo(int32_t id) {
  auto* info = new DeviceInfoDS(id, kst::platform::v4l2Devices(), displayScreens());
  if (info->Init() != 0) {
    delete info;
    return nullptr;
  }
  return info;
}

bool DeviceInfoDS::isScreenId(const char* id) {
  return id && KST::isScreenShareDeviceId(id);
}

// Reads the digits after the last backslash, so an id ending in \12 gives 12. The result is also 0
// for an id that is no screen's or has no number there, so 0 alone does not prove that the first
// monitor was named.
int DeviceInfoDS::parseMonitorIndex(const char* id) {
  if (!isScreenId(id)) return 0;
  const char* slash = std::strrchr(id, '\\');
  if (!slash) return 0;
  // Saturated: a number too long for any display still names no monitor.
  int index = 0;
  for (const char* p = slash + 1; *p >= '0' && *p <= '9'; ++p) index = std::min(index * 10 + (*p - '0'), 100000);
  return index;
}

std::vector<CameraNode> DeviceInfoDS::cameraNodes() {
  std::vector<CameraNode> out;
  for (auto& camera : kst::platform::v4l2Cameras(devices_))
    out.push_back({std::move(camera.path), std::move(camera.name), std::move(camera.uniqueId)});
  return out;
}

// Walks the devices again at each call, so a camera unplugged since the last listing is not found.
// The id must match exactly, letter case included.
std::optional<CameraNode> DeviceInfoDS::findCamera(const char* id) {
  if (!id || isScreenId(id)) return std::nullopt;
  for (auto& node : cameraNodes())
    if (node.uniqueId == id) return node;
  return std::nullopt;
}

// Returns number + 1 for a screen it has described, otherwise the total of screens and cameras, or
// -1 on a bad name. With two screens and three cameras, number 3 copies the second camera and
// returns 5, and number 7 copies nothing and also returns 5. The caller therefore tells success by
// a result greater than number.
int32_t DeviceInfoDS::GetDeviceInfo(uint32_t number, char* name, uint32_t nameLength, char* uniqueId,
                                    uint32_t uniqueIdLength, char* productId, uint32_t productIdLength) {
  const int screens = std::max(0, screens_.count ? screens_.count() : 0);
  Trace::Add(kTraceWarning, kTraceVideoCapture, id_, "Monitor count: %d", screens);
  // Without both buffers this branch is skipped, which is how NumberOfDevices() gets the full
  // total even though number 0 is a screen.
  if (number < uint32_t(screens) && name && nameLength && uniqueId && uniqueIdLength) {
    copyText(KST::screenShareDeviceName(std::int32_t(number)), name, nameLength);
    copyText(KST::screenShareDeviceId(std::int32_t(number), 0), uniqueId, uniqueIdLength);
    copyText("", productId, productIdLength);
    return int32_t(number) + 1;
  }
  int32_t index = screens;
  bool named = false;
  for (const CameraNode& node : cameraNodes()) {
    if (uint32_t(index) == number) {
      if (name && nameLength) {
        // Checked only when the name is wanted, so a bad name makes GetDeviceName() fail for that
        // camera but does not disturb the count.
        if (!validUtf8(node.name)) {
          Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to convert device name to UTF8. %d", EILSEQ);
          return -1;
        }
        copyText(node.name, name, nameLength);
        named = true;
      }
      copyText(node.uniqueId, uniqueId, uniqueIdLength);
      if (productId && productIdLength) getProductId(node.uniqueId.c_str(), productId, productIdLength);
    }
    ++index;
  }
  if (named)
    Trace::Add(kTraceInfo, kTraceVideoCapture, id_, "%s %s", "webrtc::videocapturemodule::DeviceInfoDS::GetDeviceInfo",
               name);
  return index;
}

uint32_t DeviceInfoDS::NumberOfDevices() {
  std::shared_lock l(apiLock_);
  const int32_t n = GetDeviceInfo(0, nullptr, 0, nullptr, 0, nullptr, 0);
  return n < 0 ? 0 : uint32_t(n);
}

int32_t DeviceInfoDS::GetDeviceName(uint32_t number, char* name, uint32_t nameLength, char* uniqueId,
                                    uint32_t uniqueIdLength, char* productId, uint32_t productIdLength) {
  std::shared_lock l(apiLock_);
  const int32_t result = GetDeviceInfo(number, name, nameLength, uniqueId, uniqueIdLength, productId, productIdLength);
  return result > int32_t(number) ? 0 : -1;
}

// Reads the map built last and does not check which device it belongs to, so the index must come
// from a query made for the same device beforehand.
int32_t DeviceInfoDS::GetWindowsCapability(int32_t index, VideoCaptureCapabilityV4l2& capability) {
  std::shared_lock l(apiLock_);
  auto it = nodeCapabilities_.find(index);
  if (index < 0 || it == nodeCapabilities_.end()) return -1;
  capability = it->second;
  return 0;
}

// Needs a non-null id and apiLock_ held exclusively. Everything is cleared first, so after a
// failure lastUsedDeviceName_ is empty and the next query tries again. Returns the number of
// entries, which may be 0, or -1.
int32_t DeviceInfoDS::CreateCapabilityMap(const char* id) {
  captureCapabilities_.clear();
  nodeCapabilities_.clear();
  lastUsedDeviceName_.clear();

  // A screen gets exactly one entry. lastUsedDeviceName_ stays empty on this path, so the map
  // never counts as cached and each query asks screens_ again.
  if (isScreenId(id)) {
    const int monitor = parseMonitorIndex(id);
    VideoCaptureCapabilityV4l2 c;
    static_cast<VideoCaptureCapability&>(c) = screens_.capability ? screens_.capability(monitor) : VideoCaptureCapability{};
    c.expectedCaptureDelay = capCaptureDelay(kCameraDelays, 1, "", c.width, c.height);
    captureCapabilities_[0] = c;
    nodeCapabilities_[0] = c;
    return 1;
  }
  if (std::strlen(id) > kMaxDeviceIdLength) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Device name too long");
    return -1;
  }
  Trace::Add(kTraceInfo, kTraceVideoCapture, id_, "CreateCapabilityMap called for device %s", id);
  const auto node = findCamera(id);
  if (!node) return -1;
  // Zeroed, so it is still a valid empty string if getProductId() writes nothing.
  char productId[kProductIdLength + 1] = {};
  getProductId(id, productId, sizeof productId);

  // From here to the close() below nothing returns early; a new exit in between would have to
  // close fd itself.
  const int fd = devices_.open(node->path);
  if (fd < 0) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to bind to the selected capture device %d", -fd);
    return -1;
  }
  // A driver that sets the capture rate is the one whose interval list we choose from.
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  bool rateControl = devices_.ioctl(fd, VIDIOC_G_PARM, &parm) == 0 &&
                     (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME);
  if (!rateControl) Trace::Add(kTraceWarning, kTraceVideoCapture, id_, "IID_IAMVideoControl Interface NOT SUPPORTED");

  int32_t count = 0;
  for (uint32_t f = 0; f < kMaxEnumerated; ++f) {
    v4l2_fmtdesc format{};
    format.index = f;
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // A failing call is the normal end of each of these enumerations, not an error.
    if (devices_.ioctl(fd, VIDIOC_ENUM_FMT, &format) != 0) break;
    const RawVideoType rawType = rawTypeForFourcc(format.pixelformat);

    for (uint32_t s = 0; s < kMaxEnumerated; ++s) {
      v4l2_frmsizeenum size{};
      size.index = s;
      size.pixel_format = format.pixelformat;
      if (devices_.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
      int32_t width, height;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        width = int32_t(size.discrete.width);
        height = int32_t(size.discrete.height);
      } else {
        // A range of sizes: its largest stands for it.
        width = int32_t(size.stepwise.max_width);
        height = int32_t(size.stepwise.max_height);
      }
      if (rawType == kVideoUnknown) {
        Trace::Add(kTraceWarning, kTraceVideoCapture, id_, "Device support unknown media type %s, width %d, height %d",
                   fourccText(format.pixelformat).c_str(), width, height);
        // A range is a single entry that covers all sizes, so there is no next one to ask for;
        // discrete sizes go on to the next index.
        if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
        continue;
      }
      if (width <= 0 || height <= 0) continue;

      std::vector<int64_t> durations;
      for (uint32_t i = 0; i < kMaxEnumerated; ++i) {
        v4l2_frmivalenum interval{};
        interval.index = i;
        interval.pixel_format = format.pixelformat;
        interval.width = uint32_t(width);
        interval.height = uint32_t(height);
        if (devices_.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0) break;
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
          durations.push_back(duration100ns(interval.discrete));
        } else {
          // Only the two ends of a range are kept: the shortest interval, which is the highest
          // rate, and the longest.
          durations.push_back(duration100ns(interval.stepwise.min));
          durations.push_back(duration100ns(interval.stepwise.max));
          break;
        }
      }
      // The node's first interval for the size is its default, as the average frame time.
      const int64_t averageFrameTime = durations.empty() ? 0 : durations.front();

      VideoCaptureCapabilityV4l2 c;
      c.width = width;
      c.height = height;
      c.rawType = rawType;
      c.fourcc = format.pixelformat;
      int64_t chosen = 0;
      if (rateControl && !durations.empty()) chosen = pickFrameDuration(durations);
      if (chosen > 0) {
        // Rounded down: 333333 gives 30, while 1001/30000 s is 333666 and gives 29.
        c.maxFPS = int32_t(10'000'000 / chosen);
        c.supportFrameRateControl = true;
      } else {
        // Without a chosen interval the entry falls back to the first listed one, and
        // supportFrameRateControl is not set.
        if (rateControl) {
          Trace::Add(kTraceError, kTraceVideoCapture, id_, "GetMaxAvailableFrameRate NOT SUPPORTED");
          // A node that lists no rate once is not asked again for this map.
          if (durations.empty()) rateControl = false;
        }
        chosen = averageFrameTime;
        c.maxFPS = averageFrameTime > 0 ? int32_t(10'000'000 / averageFrameTime) : 0;
      }
      c.frameDuration = chosen;
      // Reached with no usable interval, or with one longer than a second: 2 s is 20000000, and
      // the division gives 0. Only maxFPS is replaced; frameDuration keeps its value.
      if (c.maxFPS == 0) {
        Trace::Add(kTraceWarning, kTraceVideoCapture, id_, "Device FPS is detected to be 0, so forcing 30 as FPS");
        c.maxFPS = 30;
      }
      c.expectedCaptureDelay = capCaptureDelay(kCameraDelays, 1, productId, width, height);
      // Both maps get the same key, and count grows only when an entry is stored. The keys thus
      // run from 0 without gaps, and an index found in one map is valid in the other.
      captureCapabilities_[count] = c;
      nodeCapabilities_[count] = c;
      ++count;
      Trace::Add(kTraceInfo, kTraceVideoCapture, id_, "Camera capability, width:%d height:%d type:%d fps:%d", width,
                 height, int(rawType), c.maxFPS);
      if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
    }
  }
  devices_.close(fd);
  // Set only once the map is complete, since a non-empty name is what marks it as usable for this
  // id.
  lastUsedDeviceName_ = id;
  Trace::Add(kTraceInfo, kTraceVideoCapture, id_, "CreateCapabilityMap %d", count);
  return count;
}

}  // namespace webrtc::videocapturemodule
