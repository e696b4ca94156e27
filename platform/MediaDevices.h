// The system's audio endpoints and cameras, as the device manager lists them.
#pragma once

#include <string>
#include <vector>

namespace kst::platform {

struct MediaDevice {
  std::string name;    // display name
  std::string id;      // stable id: the sound server's endpoint name or the camera's unique id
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

class V4l2Devices;
// The cameras among the V4L2 nodes, in node order, with the unique ids the capture stack uses.
std::vector<MediaDevice> listV4l2Cameras(V4l2Devices& devices);

}  // namespace kst::platform
