// The system's audio endpoints and cameras, as the device manager lists them.
#pragma once

#include <string>
#include <vector>

namespace kst::platform {

struct MediaDevice {
  std::string name;    // display name
  std::string id;      // stable id: the sound server's endpoint name or the camera's device path
  std::string source;  // where the entry came from; empty on this platform
  bool builtIn = false;
};

class MediaDevices {
 public:
  virtual ~MediaDevices() = default;
  // Each list is empty when the sound server or the device folder cannot be reached.
  virtual std::vector<MediaDevice> audioCaptureDevices() = 0;
  virtual std::vector<MediaDevice> audioPlayoutDevices() = 0;
  virtual std::vector<MediaDevice> videoCaptureDevices() = 0;
};

MediaDevices& mediaDevices();
void setMediaDevices(MediaDevices* replacement);

// The cameras among the video device nodes named video<N> in `folder`, in number order.
std::vector<MediaDevice> listV4l2Cameras(const std::string& folder);

}  // namespace kst::platform
