/*
 * Keeps a process-wide, mutex-guarded list of cameras registered by code, and presents it together
 * with the screens and the V4L2 nodes as one device list. Both the device information and module
 * creation look in the registered cameras first and fall back to the platform's devices for other
 * ids. A device information object works on the list as it stood at construction, while creating a
 * module reads the list anew, so a camera added or removed in between is seen by only one of them.
 */
#include "video/capture/camera_list.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/V4l2Devices.h"
#include "video/capture/device_info_ds.h"
#include "video/capture/screen_capturer.h"
#include "video/capture/video_capture_ds.h"

namespace webrtc {
namespace {

std::mutex& listLock() {
  static std::mutex m;
  return m;
}
std::vector<std::shared_ptr<CameraSource>>& list() {
  static std::vector<std::shared_ptr<CameraSource>> cameras;
  return cameras;
}

// Cuts the text to fit and terminates it: "Camera" into a length of 4 gives "Cam". A null or
// zero-length buffer is skipped, which lets callers leave outputs out.
void copyText(const std::string& text, char* out, uint32_t length) {
  if (!out || length == 0) return;
  const size_t n = std::min<size_t>(text.size(), length - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

// A snapshot of the list: the cameras' answers stay the same for this object's life.
class ListedDeviceInfo : public VideoCaptureModule::DeviceInfo {
 public:
  // capabilities() runs on a copy of the list with listLock() already released. caps_ gets one
  // entry per camera in the same order, and find() relies on that pairing.
  ListedDeviceInfo() : cameras_(platformCameras()) {
    for (const auto& c : cameras_) caps_.push_back(c->capabilities());
  }
  uint32_t NumberOfDevices() override { return uint32_t(cameras_.size()); }
  int32_t GetDeviceName(uint32_t index, char* name, uint32_t nameLength, char* uniqueId,
                        uint32_t uniqueIdLength, char* productId, uint32_t productIdLength) override {
    if (index >= cameras_.size()) return -1;
    copyText(cameras_[index]->name(), name, nameLength);
    copyText(cameras_[index]->uniqueId(), uniqueId, uniqueIdLength);
    copyText(cameras_[index]->productId(), productId, productIdLength);
    return 0;
  }
  int32_t NumberOfCapabilities(const char* uniqueId) override {
    const auto* caps = find(uniqueId);
    // -1 means an unknown id; a known camera with no capabilities gives 0.
    return caps ? int32_t(caps->size()) : -1;
  }
  int32_t GetCapability(const char* uniqueId, uint32_t index, VideoCaptureCapability& capability) override {
    const auto* caps = find(uniqueId);
    if (!caps || index >= caps->size()) return -1;
    capability = (*caps)[index];
    return 0;
  }
  bool has(const char* uniqueId) const { return find(uniqueId) != nullptr; }
  int32_t GetBestMatchedCapability(const char* uniqueId, const VideoCaptureCapability& requested,
                                   VideoCaptureCapability& resulting) override {
    const auto* caps = find(uniqueId);
    if (!caps || caps->empty()) return -1;
    // Closest area first, then closest rate; a raw type asked for wins among equals.
    int best = -1;
    int64_t bestScore = 0;
    for (size_t i = 0; i < caps->size(); ++i) {
      const auto& c = (*caps)[i];
      const int64_t area =
          std::abs(int64_t(c.width) * c.height - int64_t(requested.width) * requested.height);
      const int64_t rate = std::abs(int64_t(c.maxFPS) - requested.maxFPS);
      const int64_t type = requested.rawType != kVideoUnknown && c.rawType != requested.rawType;
      // The weights keep the ranks apart: type adds at most 1, one frame per second adds 2, and
      // one pixel of area outweighs a rate gap of up to 511. For 1280x720 at 30, a 1280x720 entry
      // at 15 scores 30, while 640x480 at 30 scores 614400 * 1024 and loses. On equal scores the
      // earlier entry stays.
      const int64_t score = area * 1024 + rate * 2 + type;
      if (best < 0 || score < bestScore) {
        best = int(i);
        bestScore = score;
      }
    }
    resulting = (*caps)[size_t(best)];
    return best;
  }

 private:
  // The pointer leads into caps_, which is not changed after construction, so it holds as long as
  // this object.
  const std::vector<VideoCaptureCapability>* find(const char* uniqueId) const {
    if (!uniqueId) return nullptr;
    for (size_t i = 0; i < cameras_.size(); ++i)
      if (cameras_[i]->uniqueId() == uniqueId) return &caps_[i];
    return nullptr;
  }
  std::vector<std::shared_ptr<CameraSource>> cameras_;
  std::vector<std::vector<VideoCaptureCapability>> caps_;
};

// The screens are listed only when they can be captured.
videocapturemodule::ScreenSource capturableScreens() {
  auto screens = videocapturemodule::displayScreens();
  // With a count of zero the V4L2 nodes are numbered from 0.
  if (!KST::hasScreenCapturer()) screens.count = [] { return 0; };
  if (auto capability = KST::screenCapability()) screens.capability = std::move(capability);
  return screens;
}

// The listed cameras (tests' and the demo's) first, then the screens and the V4L2 nodes.
class PlatformDeviceInfo : public VideoCaptureModule::DeviceInfo {
 public:
  PlatformDeviceInfo() : nodes_(0, kst::platform::v4l2Devices(), capturableScreens()) {}
  uint32_t NumberOfDevices() override { return listed_.NumberOfDevices() + nodes_.NumberOfDevices(); }
  int32_t GetDeviceName(uint32_t index, char* name, uint32_t nameLength, char* uniqueId,
                        uint32_t uniqueIdLength, char* productId, uint32_t productIdLength) override {
    const uint32_t listed = listed_.NumberOfDevices();
    // With two listed cameras, index 3 becomes index 1 of nodes_.
    if (index < listed)
      return listed_.GetDeviceName(index, name, nameLength, uniqueId, uniqueIdLength, productId,
                                   productIdLength);
    return nodes_.GetDeviceName(index - listed, name, nameLength, uniqueId, uniqueIdLength, productId,
                                productIdLength);
  }
  int32_t NumberOfCapabilities(const char* uniqueId) override {
    return of(uniqueId).NumberOfCapabilities(uniqueId);
  }
  int32_t GetCapability(const char* uniqueId, uint32_t index, VideoCaptureCapability& capability) override {
    return of(uniqueId).GetCapability(uniqueId, index, capability);
  }
  int32_t GetBestMatchedCapability(const char* uniqueId, const VideoCaptureCapability& requested,
                                   VideoCaptureCapability& resulting) override {
    return of(uniqueId).GetBestMatchedCapability(uniqueId, requested, resulting);
  }

 private:
  // A null or unknown id goes to nodes_, which answers it with -1.
  VideoCaptureModule::DeviceInfo& of(const char* uniqueId) {
    if (listed_.has(uniqueId)) return listed_;
    return nodes_;
  }
  ListedDeviceInfo listed_;
  videocapturemodule::DeviceInfoDS nodes_;
};

}  // namespace

// A camera with an id already listed replaces the old one in place, so the order of the others
// holds. uniqueId() is called under listLock(), which is not recursive, so it must not call back
// into these functions.
void addPlatformCamera(std::shared_ptr<CameraSource> camera) {
  if (!camera) return;
  std::lock_guard<std::mutex> l(listLock());
  auto& cameras = list();
  const std::string id = camera->uniqueId();
  for (auto& c : cameras) {
    if (c->uniqueId() == id) {
      c = std::move(camera);
      return;
    }
  }
  cameras.push_back(std::move(camera));
}

// Snapshots share ownership, so a removed camera lives on until the last of them is gone.
void removePlatformCamera(const std::string& uniqueId) {
  std::lock_guard<std::mutex> l(listLock());
  std::erase_if(list(), [&](const auto& c) { return c->uniqueId() == uniqueId; });
}

std::vector<std::shared_ptr<CameraSource>> platformCameras() {
  std::lock_guard<std::mutex> l(listLock());
  return list();
}

VideoCaptureModule* createVideoCaptureDS(int32_t id, const char* uniqueId) {
  if (!uniqueId) return nullptr;
  // The snapshot keeps the camera alive during createModule(). Its result is final, with no
  // fallback to VideoCaptureDS if it is null.
  for (const auto& c : platformCameras())
    if (c->uniqueId() == uniqueId) return c->createModule(id);
  auto* module =
      new videocapturemodule::VideoCaptureDS(id, kst::platform::v4l2Devices(), capturableScreens());
  // This reference passes to the caller on success; the Release() below gives it back when Init()
  // fails.
  module->AddRef();
  if (module->Init(id, uniqueId) != 0) {
    module->Release();
    return nullptr;
  }
  return module;
}

VideoCaptureModule::DeviceInfo* createDeviceInfoDS(int32_t /*id*/) {
  return new PlatformDeviceInfo();
}

}  // namespace webrtc
