#include "talk/media/devices/win32devicemanager.h"

#include "platform/DeviceListNames.h"
#include "platform/MediaDevices.h"

namespace cricket {
namespace {

std::vector<Device> fromPlatform(const std::vector<kst::platform::MediaDevice>& list) {
  std::vector<Device> out;
  out.reserve(list.size());
  for (const auto& d : list) out.push_back({d.name, d.id, d.source, d.builtIn});
  return out;
}

// The automatic entry lets the call manager pick the device itself.
std::vector<Device> withAutomaticEntry(std::vector<Device> list) {
  if (!list.empty()) {
    list.insert(list.begin(), Device{std::string(KST::kAutomaticDeviceName), std::string(KST::kAutomaticDeviceId), {}});
  }
  return list;
}

}  // namespace

bool Win32DeviceManager::GetAudioInputDevices(std::vector<Device>* devices) {
  *devices = withAutomaticEntry(fromPlatform(kst::platform::mediaDevices().audioCaptureDevices()));
  return true;
}

bool Win32DeviceManager::GetAudioOutputDevices(std::vector<Device>* devices) {
  *devices = withAutomaticEntry(fromPlatform(kst::platform::mediaDevices().audioPlayoutDevices()));
  return true;
}

bool Win32DeviceManager::GetVideoCaptureDevices(std::vector<Device>* devices) {
  *devices = fromPlatform(kst::platform::mediaDevices().videoCaptureDevices());
  return true;
}

bool Win32DeviceManager::GetVideoCaptureDevicesWithScreenShare(std::vector<Device>* devices) {
  GetVideoCaptureDevices(devices);
  devices->insert(devices->begin(),
                  Device{std::string(KST::kScreenShareDeviceName), std::string(KST::kScreenShareDeviceId), {}});
  return true;
}

}  // namespace cricket
