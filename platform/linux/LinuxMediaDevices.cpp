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
  std::vector<MediaDevice> videoCaptureDevices() override { return listV4l2Cameras(v4l2Devices()); }
};

ServiceSlot<MediaDevices>& slot() {
  static auto* s = new ServiceSlot<MediaDevices>(*new LinuxMediaDevices);
  return *s;
}

}  // namespace

std::vector<MediaDevice> listV4l2Cameras(V4l2Devices& devices) {
  std::vector<MediaDevice> out;
  for (const auto& camera : v4l2Cameras(devices)) out.push_back({camera.name, camera.uniqueId, "", false});
  return out;
}

MediaDevices& mediaDevices() { return slot().get(); }
void setMediaDevices(MediaDevices* replacement) { slot().set(replacement); }

}  // namespace kst::platform
