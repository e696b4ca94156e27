// The capability map shared by the device informations: one device's capabilities at a time,
// rebuilt when another device is asked about, and the best-match rule over it.
#pragma once
#include <map>
#include <shared_mutex>
#include <string>

#include "video/capture/video_capture.h"

namespace webrtc::videocapturemodule {

class DeviceInfoImpl : public VideoCaptureModule::DeviceInfo {
 public:
  explicit DeviceInfoImpl(int32_t id) : id_(id) {}

  int32_t NumberOfCapabilities(const char* deviceUniqueIdUTF8) override;
  int32_t GetCapability(const char* deviceUniqueIdUTF8, uint32_t deviceCapabilityNumber,
                        VideoCaptureCapability& capability) override;
  int32_t GetBestMatchedCapability(const char* deviceUniqueIdUTF8, const VideoCaptureCapability& requested,
                                   VideoCaptureCapability& resulting) override;
  // No orientation is known: 0 and -1.
  int32_t GetOrientation(const char* deviceUniqueIdUTF8, int32_t& orientation);

 protected:
  // Fills captureCapabilities_ for the device, with the exclusive lock held; the count or -1.
  // Records lastUsedDeviceName_ when later lookups of the same id may reuse the map.
  virtual int32_t CreateCapabilityMap(const char* deviceUniqueIdUTF8) = 0;

  // Whether the map already belongs to that device (case-insensitive).
  bool mapIsFor(const char* deviceUniqueIdUTF8) const;
  // Rebuilds the map when it belongs to another device; false when that fails.
  bool ensureMap(const char* deviceUniqueIdUTF8);

  const int32_t id_;
  std::map<int32_t, VideoCaptureCapability> captureCapabilities_;
  mutable std::shared_mutex apiLock_;
  std::string lastUsedDeviceName_;
};

}  // namespace webrtc::videocapturemodule
