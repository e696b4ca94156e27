// The platform camera list behind createVideoCaptureDS and createDeviceInfoDS. The product
// fills it with V4L2 nodes; tests and the demo add the pattern camera or a scripted one.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "video/capture/video_capture.h"

namespace webrtc {

class CameraSource {
 public:
  virtual ~CameraSource() = default;
  virtual std::string name() const = 0;
  virtual std::string uniqueId() const = 0;
  virtual std::string productId() const = 0;
  virtual std::vector<VideoCaptureCapability> capabilities() const = 0;
  // A module with one reference.
  virtual VideoCaptureModule* createModule(int32_t id) = 0;
};

// Adds a camera at the end of the list; a camera with the same unique identifier is replaced.
void addPlatformCamera(std::shared_ptr<CameraSource> camera);
void removePlatformCamera(const std::string& uniqueId);
std::vector<std::shared_ptr<CameraSource>> platformCameras();

}  // namespace webrtc
