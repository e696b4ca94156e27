/*
 * Lists the capture cameras by opening each device node, querying its capabilities and closing it
 * again before the answer is judged. Nodes that fail to open or to answer, cannot capture or bear
 * an excluded name drop out; the rest keep the order nodes() gave. A kept camera's id joins its
 * bus info with its USB ids where it has them.
 */
#include <linux/videodev2.h>
#include <strings.h>

#include <cctype>
#include <cstring>

#include "platform/V4l2Devices.h"

namespace kst::platform {
namespace {

// The search for the terminator stops at size, so a field filled to its last byte is not read past
// its end.
std::string fixedText(const uint8_t* bytes, size_t size) {
  const char* c = reinterpret_cast<const char*>(bytes);
  return std::string(c, strnlen(c, size));
}

bool excludedName(const std::string& name) {
  return name.find("(VFW)") != std::string::npos ||
         strncasecmp(name.c_str(), "Google Camera Adapter", 21) == 0;
}

std::string lowerHex(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<V4l2Camera> v4l2Cameras(V4l2Devices& devices) {
  std::vector<V4l2Camera> out;
  for (const std::string& path : devices.nodes()) {
    const int fd = devices.open(path);
    if (fd < 0) continue;
    v4l2_capability cap{};
    const bool queried = devices.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
    devices.close(fd);
    if (!queried) continue;
    // A camera driver has metadata nodes too; only capture nodes are video inputs.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) continue;
    V4l2Camera camera;
    camera.path = path;
    camera.name = fixedText(cap.card, sizeof cap.card);
    if (excludedName(camera.name)) continue;
    const std::string bus = fixedText(cap.bus_info, sizeof cap.bus_info);
    std::string vendor, product;
    if (devices.usbIds(path, &vendor, &product))
      camera.uniqueId = "\\\\?\\usb#vid_" + lowerHex(vendor) + "&pid_" + lowerHex(product) + "&mi_00#" + bus;
    else
      camera.uniqueId = "\\\\?\\" + bus;
    out.push_back(std::move(camera));
  }
  return out;
}

}  // namespace kst::platform
