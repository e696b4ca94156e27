// The video sources as the media stack lists them: one "Screen Share N" pseudo device per
// monitor, then the V4L2 capture nodes, each with its capability list.
//
// A camera's unique id is "\\?\usb#vid_VVVV&pid_PPPP&mi_00#" and the node's bus info for a USB
// camera (the ids from sysfs, lower-case hex), or "\\?\" and the bus info for any other node;
// its product id is the "usb#vid_VVVV&pid_PPPP" part. A screen's unique id is the screen-share
// GUID, a backslash and the monitor index.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "platform/V4l2Devices.h"
#include "video/capture/device_info_impl.h"

namespace webrtc::videocapturemodule {

// A capability with what the capture graph needs to set it on the node.
struct VideoCaptureCapabilityV4l2 : VideoCaptureCapability {
  uint32_t fourcc = 0;
  int64_t frameDuration = 0;  // 100 ns units; 0: leave the node's rate
  bool supportFrameRateControl = false;
};

// The monitors behind the screen entries.
struct ScreenSource {
  std::function<int()> count;
  std::function<VideoCaptureCapability(int monitor)> capability;
};
// The display's monitors; each captured at 640x480, 30 fps, I420.
ScreenSource displayScreens();

// A V4L2 capture node as listed.
struct CameraNode {
  std::string path;
  std::string name;
  std::string uniqueId;
};

class DeviceInfoDS : public DeviceInfoImpl {
 public:
  DeviceInfoDS(int32_t id, kst::platform::V4l2Devices& devices, ScreenSource screens);

  int32_t Init() { return 0; }
  uint32_t NumberOfDevices() override;
  int32_t GetDeviceName(uint32_t deviceNumber, char* deviceNameUTF8, uint32_t deviceNameLength,
                        char* deviceUniqueIdUTF8, uint32_t deviceUniqueIdUTF8Length, char* productUniqueIdUTF8,
                        uint32_t productUniqueIdUTF8Length) override;

  // The capability of the last built map with that index (with the node's format); -1 beyond it.
  int32_t GetWindowsCapability(int32_t capabilityIndex, VideoCaptureCapabilityV4l2& capability);
  // The node of a listed camera; none for a screen id or an unknown one.
  std::optional<CameraNode> findCamera(const char* deviceUniqueIdUTF8);

  // Whether the id names a screen, and which.
  static bool isScreenId(const char* deviceUniqueIdUTF8);
  static int parseMonitorIndex(const char* deviceUniqueIdUTF8);

 protected:
  int32_t CreateCapabilityMap(const char* deviceUniqueIdUTF8) override;

 private:
  int32_t GetDeviceInfo(uint32_t deviceNumber, char* deviceNameUTF8, uint32_t deviceNameLength,
                        char* deviceUniqueIdUTF8, uint32_t deviceUniqueIdUTF8Length, char* productUniqueIdUTF8,
                        uint32_t productUniqueIdUTF8Length);
  // The listed camera nodes in node order (the excluded names left out).
  std::vector<CameraNode> cameraNodes();

  kst::platform::V4l2Devices& devices_;
  ScreenSource screens_;
  std::map<int32_t, VideoCaptureCapabilityV4l2> nodeCapabilities_;
};

// The device information over the display's monitors and the system's V4L2 nodes.
DeviceInfoDS* createV4l2DeviceInfo(int32_t id);

}  // namespace webrtc::videocapturemodule
