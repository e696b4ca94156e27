// cricket::Win32DeviceManager: the device manager the call manager lists devices with. Audio
// lists carry the automatic entry first; the camera list can carry the screen capturer as a
// pseudo camera first. The devices themselves come from the platform layer.
#pragma once

#include <string>
#include <vector>

namespace cricket {

struct Device {
  std::string name;
  std::string id;
  std::string source;
  bool builtIn = false;
};

class Win32DeviceManager {
 public:
  bool GetAudioInputDevices(std::vector<Device>* devices);
  bool GetAudioOutputDevices(std::vector<Device>* devices);
  bool GetVideoCaptureDevices(std::vector<Device>* devices);
  bool GetVideoCaptureDevicesWithScreenShare(std::vector<Device>* devices);
};

}  // namespace cricket
