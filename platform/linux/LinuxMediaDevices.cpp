// Audio endpoints from the PulseAudio server (PULSE_SERVER or the user's default), cameras from
// the V4L2 nodes /dev/video<N>.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <pulse/pulseaudio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/MediaDevices.h"
#include "platform/ServiceSlot.h"

namespace kst::platform {
namespace {

bool isBuiltIn(pa_proplist* properties) {
  const char* formFactor = pa_proplist_gets(properties, PA_PROP_DEVICE_FORM_FACTOR);
  return formFactor && std::string_view(formFactor) == "internal";
}

// One short-lived connection per listing; no daemon is spawned when none runs.
class PulseListing {
 public:
  PulseListing() : loop_(pa_mainloop_new()) {
    if (!loop_) return;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "kstplugin device list");
    if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) {
        ready_ = true;
        return;
      }
      if (!PA_CONTEXT_IS_GOOD(state) || pa_mainloop_iterate(loop_, 1, nullptr) < 0) return;
    }
  }
  ~PulseListing() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  std::vector<MediaDevice> sources() {
    std::vector<MediaDevice> out;
    if (ready_) {
      wait(pa_context_get_source_info_list(
          context_,
          [](pa_context*, const pa_source_info* info, int eol, void* user) {
            if (eol > 0 || !info) return;
            static_cast<std::vector<MediaDevice>*>(user)->push_back(
                {info->description ? info->description : info->name, info->name, "", isBuiltIn(info->proplist)});
          },
          &out));
    }
    return out;
  }

  std::vector<MediaDevice> sinks() {
    std::vector<MediaDevice> out;
    if (ready_) {
      wait(pa_context_get_sink_info_list(
          context_,
          [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            if (eol > 0 || !info) return;
            static_cast<std::vector<MediaDevice>*>(user)->push_back(
                {info->description ? info->description : info->name, info->name, "", isBuiltIn(info->proplist)});
          },
          &out));
    }
    return out;
  }

 private:
  void wait(pa_operation* operation) {
    if (!operation) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
    }
    pa_operation_unref(operation);
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
};

class LinuxMediaDevices final : public MediaDevices {
 public:
  std::vector<MediaDevice> audioCaptureDevices() override { return PulseListing().sources(); }
  std::vector<MediaDevice> audioPlayoutDevices() override { return PulseListing().sinks(); }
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
    const std::string name = entry.path().filename().string();
    if (name.size() <= 5 || name.compare(0, 5, "video") != 0) continue;
    if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    nodes.emplace_back(std::stoul(name.substr(5)), entry.path().string());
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
