// Devices, local media and getUserMedia of the main script object.
#include <array>
#include <string_view>

#include "MediaStreamAPI.h"
#include "MediaStreamTrackAPI.h"
#include "TamberLocalMediaInfo.h"
#include "FB/script_error.h"
#include "common/kstconstants.h"
#include "kstpluginAPI.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

namespace {

constexpr std::int32_t kSuccess = 0;
constexpr std::int32_t kSelectedAudioDevicesUnavailable = 1;
constexpr std::int32_t kSignallingChannelNotCreated = 4;
constexpr std::int32_t kInsufficientDevicesInfo = 7;
constexpr std::int32_t kMeetingAlreadyRunning = 33;

// The largest thumbnail side the page may ask for: each side drives a side x side x 4 byte image
// on the SIP thread for every screen or application listed.
constexpr std::int32_t kMaxThumbnailSide = 2048;

std::pair<std::int32_t, std::int32_t> thumbnailSize(std::optional<std::int32_t> width, std::optional<std::int32_t> height,
                                                    std::pair<std::int32_t, std::int32_t> byDefault) {
  const std::pair<std::int32_t, std::int32_t> size(width.value_or(byDefault.first), height.value_or(byDefault.second));
  if (size.first > kMaxThumbnailSide || size.second > kMaxThumbnailSide)
    throw FB::invalid_arguments("Thumbnail size above " + std::to_string(kMaxThumbnailSide));
  return size;
}

// Devices the page is to keep out of its choices, matched by the start of their id.
struct SpecialDevice {
  std::string_view name;
  std::string_view id;
  bool visible;
};
constexpr std::array<SpecialDevice, 1> kSpecialDevices = {{
    {KST::kScreenShareDeviceName, KST::kScreenShareDeviceId, false},
}};

enum class DeviceKind { Camera, Microphone, Speaker };

void applyVisibilityRule(TamberLocalMediaInfo& item, DeviceKind kind) {
  for (const SpecialDevice& special : kSpecialDevices) {
    const std::string* id = nullptr;
    bool* visibility = nullptr;
    switch (kind) {
      case DeviceKind::Camera: id = &item.CameraID, visibility = &item.CameraVisibility; break;
      case DeviceKind::Microphone: id = &item.MicrophoneID, visibility = &item.MicrophoneVisibility; break;
      case DeviceKind::Speaker: id = &item.SpeakerID, visibility = &item.SpeakerVisibility; break;
    }
    if (!id) {
      LOG(LS_ERROR) << "Invalid device type passed";
      continue;
    }
    if (id->compare(0, special.id.size(), special.id) == 0) {
      *visibility = special.visible;
      return;
    }
  }
}

void callFailure(const FB::JSObjectPtr& failure, std::int32_t code) {
  if (failure) failure->InvokeAsync("", {FB::variant(code)});
}

FB::VariantMap shareSourceObject(const ShareSourceInfo& source, bool application) {
  FB::VariantMap object{{"name", source.name}, {"id", source.id}, {"thumbnail", source.thumbnail}};
  if (application) {
    object["application"] = source.application;
    object["productname"] = source.productname;
    object["filedescription"] = source.filedescription;
    object["integritylevel"] = source.integritylevel;
    FB::VariantList windows;
    for (const ShareWindowInfo& window : source.windows) {
      windows.push_back(FB::VariantMap{{"id", window.id},
                                       {"title", window.title},
                                       {"monitor", window.monitor},
                                       {"slideShow", window.slideShow}});
    }
    object["windows"] = std::move(windows);
  }
  return object;
}

}  // namespace

std::int32_t kstpluginAPI::getUserMedia(const std::vector<std::string>& devicesInfo, const FB::JSObjectPtr& success,
                                        const FB::JSObjectPtr& failure) {
  LOG(LS_INFO) << "kstpluginAPI::getUserMedia";
  if (!m_runLockHeld && createTamberRunLock()) {
    m_runLock.reset();
    m_runLockHeld = false;
    callFailure(failure, kMeetingAlreadyRunning);
    return kMeetingAlreadyRunning;
  }
  if (!hasCallManager()) {
    callFailure(failure, kSignallingChannelNotCreated);
    return kSignallingChannelNotCreated;
  }
  for (size_t i = 0; i < devicesInfo.size(); ++i) {
    LOG(LS_INFO) << "devicesInfo[" << i << "] = " << devicesInfo[i];
  }
  if (devicesInfo.size() < 6) {
    LOG(LS_ERROR) << "Devices Info list sent to plugin is insufficient with size = " << devicesInfo.size();
    callFailure(failure, kInsufficientDevicesInfo);
    return kInsufficientDevicesInfo;
  }
  withCallManager([&](kst_loft::tamberSipManager& manager) { manager.IsValidDevicesInfo(devicesInfo); });
  LocalMediaInfo choice;
  {
    std::lock_guard lock(m_localMediaInfoLock);
    m_localMediaInfo.setCamera(devicesInfo[0]);
    m_localMediaInfo.setMicrophone(devicesInfo[1]);
    m_localMediaInfo.setSpeaker(devicesInfo[2]);
    m_localMediaInfo.setCameraID(devicesInfo[3]);
    m_localMediaInfo.setMicrophoneID(devicesInfo[4]);
    m_localMediaInfo.setSpeakerID(devicesInfo[5]);
    choice = m_localMediaInfo;
  }
  m_getUserMediaSuccessCallback.set(success);
  m_getUserMediaFailureCallback.set(failure);
  withCallManager([&](kst_loft::tamberSipManager& manager) { manager.postSelectAutomaticMic(choice); });
  return kSuccess;
}

void kstpluginAPI::CreateLocalStream(std::int32_t first, std::int32_t cameraState) {
  LOG(LS_INFO) << "kstpluginAPI::CreateLocalStream";
  FB::JSObjectPtr success = m_getUserMediaSuccessCallback.get();
  if (first == 0 || !success) {
    m_getUserMediaFailureCallback.invoke({FB::variant(kSelectedAudioDevicesUnavailable)});
    return;
  }
  auto stream = std::make_shared<MediaStreamAPI>(m_plugin);
  {
    std::lock_guard lock(m_localStreamLock);
    m_localStream = stream;
  }
  stream->setLabel("localMediaStream");

  // Tracks reach the call manager through this object while both exist.
  std::weak_ptr<FB::JSAPI> self = weak_from_this();
  CallManagerAccess access = [self](const std::function<void(kst_loft::tamberSipManager&)>& request) {
    auto api = std::static_pointer_cast<kstpluginAPI>(self.lock());
    return api && api->withCallManager(request);
  };
  LocalMediaInfo choice;
  {
    std::lock_guard lock(m_localMediaInfoLock);
    choice = m_localMediaInfo;
  }
  auto video = std::make_shared<MediaStreamTrackAPI>(true, access, "video", choice.getCamera());
  if (cameraState != 0) video->setAvailable(false);
  stream->addTrack(video);
  stream->addTrack(std::make_shared<MediaStreamTrackAPI>(true, access, "audio", choice.getMicrophone()));
  stream->addTrack(std::make_shared<MediaStreamTrackAPI>(true, access, "audio_out", choice.getSpeaker()));
  success->InvokeAsync("", {FB::variant(stream)});
}

void kstpluginAPI::set_enumerateLocalDevices(const std::vector<DeviceEntry>& microphones,
                                             const std::vector<DeviceEntry>& speakers,
                                             const std::vector<DeviceEntry>& cameras) {
  LOG(LS_INFO) << "kstpluginAPI::set_enumerateLocalDevices";
  auto& items = m_deviceChangeList;
  items.clear();
  auto item = [&](size_t i) -> TamberLocalMediaInfo& {
    if (i == items.size()) items.push_back(std::make_shared<TamberLocalMediaInfo>());
    TamberLocalMediaInfo& it = *items[i];
    it.DevType = 0;
    it.DevAction = 0;
    return it;
  };
  for (size_t i = 0; i < cameras.size(); ++i) {
    TamberLocalMediaInfo& it = item(i);
    it.setCamera(cameras[i].name);
    it.setCameraID(cameras[i].id);
    it.CameraVisibility = true;
    applyVisibilityRule(it, DeviceKind::Camera);
  }
  for (size_t i = 0; i < microphones.size(); ++i) {
    TamberLocalMediaInfo& it = item(i);
    it.setMicrophone(microphones[i].name);
    it.setMicrophoneID(microphones[i].id);
    it.MicrophoneVisibility = true;
    it.setMicrophoneSource(microphones[i].source);
    applyVisibilityRule(it, DeviceKind::Microphone);
  }
  for (size_t i = 0; i < speakers.size(); ++i) {
    TamberLocalMediaInfo& it = item(i);
    it.setSpeaker(speakers[i].name);
    it.setSpeakerID(speakers[i].id);
    it.SpeakerVisibility = true;
    it.setSpeakerSource(speakers[i].source);
    applyVisibilityRule(it, DeviceKind::Speaker);
  }
  std::lock_guard lock(m_localListLock);
  m_lastLocalList = FB::VariantList(items.begin(), items.end());
  m_enumerateLocalDevicesCallback.invoke({FB::variant(*m_lastLocalList)});
}

void kstpluginAPI::localDevicesChange(const FB::JSObjectPtr& callback) {
  LOG(LS_INFO) << "kstpluginAPI::localDevicesChange";
  m_localDevicesChangeCallback.set(callback);
}

std::int32_t kstpluginAPI::enumerateScreenDevices(const FB::JSObjectPtr& callback, std::optional<std::int32_t> width,
                                                  std::optional<std::int32_t> height) {
  LOG(LS_INFO) << "kstpluginAPI::enumerateScreenDevices";
  const std::pair<std::int32_t, std::int32_t> size = thumbnailSize(width, height, {320, 180});
  m_enumerateScreenDevicesCallback.set(callback);
  bool posted = false;
  withCallManager([&](kst_loft::tamberSipManager& manager) { posted = manager.post(kst_loft::MSG_ENUMERATE_SCREEN_DEVICES, size); });
  if (!posted) return kSignallingChannelNotCreated;
  return kSuccess;
}

std::int32_t kstpluginAPI::enumerateApplications(const FB::JSObjectPtr& callback, std::optional<std::int32_t> width,
                                                 std::optional<std::int32_t> height) {
  LOG(LS_INFO) << "kstpluginAPI::enumerateApplications";
  const std::pair<std::int32_t, std::int32_t> size = thumbnailSize(width, height, {256, 256});
  m_enumerateApplicationsCallback.set(callback);
  bool posted = false;
  withCallManager([&](kst_loft::tamberSipManager& manager) { posted = manager.post(kst_loft::MSG_ENUMERATE_APPLICATIONS, size); });
  if (!posted) return kSignallingChannelNotCreated;
  return kSuccess;
}

void kstpluginAPI::sendScreenList(const std::vector<ShareSourceInfo>& screens) {
  if (!m_enumerateScreenDevicesCallback) return;
  FB::VariantList list;
  for (const ShareSourceInfo& screen : screens) list.push_back(shareSourceObject(screen, false));
  m_enumerateScreenDevicesCallback.invoke({FB::variant(std::move(list))});
}

void kstpluginAPI::sendApplicationList(const std::vector<ShareSourceInfo>& applications) {
  if (!m_enumerateApplicationsCallback) return;
  FB::VariantList list;
  for (const ShareSourceInfo& application : applications) list.push_back(shareSourceObject(application, true));
  m_enumerateApplicationsCallback.invoke({FB::variant(std::move(list))});
}

bool kstpluginAPI::isAppSharingSupported() {
  LOG(LS_INFO) << "kstpluginAPI::isAppSharingSupported";
  return false;
}

bool kstpluginAPI::isAppSharingSupported2() {
  LOG(LS_INFO) << "kstpluginAPI::isAppSharingSupported2";
  bool supported = false;
  withCallManager([&](kst_loft::tamberSipManager& manager) { supported = manager.appSharingSupported(); });
  return supported;
}

std::string kstpluginAPI::getScreenCapturerDeviceName() { return std::string(KST::kScreenShareDeviceName); }

std::string kstpluginAPI::getScreenCapturerDeviceID() { return std::string(KST::kScreenShareDeviceId); }
