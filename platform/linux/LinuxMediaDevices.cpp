// Audio endpoints from the audio service (the PulseAudio server), cameras from the V4L2 nodes
// /dev/video<N>.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/MediaDevices.h"
#include "platform/ServiceSlot.h"
#include "platform/V4l2Devices.h"
#include "platform/audio/AudioService.h"

namespace kst::platform {
namespace {

// The audio service's lists, so that the page and the voice engine see the same devices.
std::vector<MediaDevice> fromAudioService(audio::Target side) {
  std::vector<MediaDevice> out;
  for (const audio::AudioDevice& d : audio::audioService().devices(side)) {
    out.push_back({d.name, d.identifier, "", d.formFactor == "internal"});
  }
  return out;
}

class LinuxMediaDevices final : public MediaDevices {
 public:
  std::vector<MediaDevice> audioCaptureDevices() override { return fromAudioService(audio::Target::Source); }
  std::vector<MediaDevice> audioPlayoutDevices() override { return fromAudioService(audio::Target::Sink); }
  std::vector<MediaDevice> videoCaptureDevices() override { return listV4l2Cameras("/dev"); }
};

ServiceSlot<MediaDevices>& slot() {
  static auto* s = new ServiceSlot<MediaDevices>(*new LinuxMediaDevices);
  return *s;
}

}  // namespace

std::vector<MediaDevice> listV4l2Cameras(const std::string& folder) {
  std::vector<std::pair<unsigned long, std::string>> nodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const long number = v4l2NodeNumber(entry.path().filename().string());
    if (number < 0) continue;
    nodes.emplace_back(static_cast<unsigned long>(number), entry.path().string());
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<MediaDevice> out;
  for (const auto& [number, path] : nodes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability capability{};
    const bool queried = ::ioctl(fd, VIDIOC_QUERYCAP, &capability) == 0;
    ::close(fd);
    if (!queried) continue;
    // A camera driver exposes metadata nodes too; only capture nodes are cameras.
    const std::uint32_t caps =
        (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
    if (!(caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE))) continue;
    const char* card = reinterpret_cast<const char*>(capability.card);
    out.push_back({std::string(card, strnlen(card, sizeof(capability.card))), path, "", false});
  }
  return out;
}

MediaDevices& mediaDevices() { return slot().get(); }
void setMediaDevices(MediaDevices* replacement) { slot().set(replacement); }

}  // namespace kst::platform
