// The platform call manager's device listing and the check of the page's device choice.
#include <algorithm>
#include <sstream>

#include "common/AudioFeatures.h"
#include "common/kstconstants.h"
#include "marrow/clientcore/callmanager/DeviceManagerSlots.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "platform/audio/AudioService.h"
#include "talk/base/logging.h"
#include "talk/media/devices/win32devicemanager.h"

namespace kst_loft {
namespace {

// Lists the platform's microphones, speakers and cameras, keeps the latest posted listing for
// checking the page's choice, and reads speaker volume and mute. postLocalDevices stores the
// listing in devices_ under devicesLock_ before posting it, and IsValidDevicesInfo and
// isDeviceInList compare ids with that stored copy, not with the hardware. The volume and mute
// readers bypass the listing: they ask the audio service anew each time and need deviceSlots_ with
// core audio active. statisticsVolumes builds on them when the cached notification values are not
// in use.
std::vector<DeviceEntry> toEntries(const std::vector<cricket::Device>& devices) {
  std::vector<DeviceEntry> out;
  out.reserve(devices.size());
  for (const auto& d : devices) out.push_back({d.name, d.id, d.is_internal ? 1 : 0, d.extra_info});
  return out;
}

// Compares ids exactly and ignores names; an empty list gives false, so callers handle "nothing
// listed" themselves.
bool withId(const std::vector<DeviceEntry>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const DeviceEntry& entry) { return entry.id == id; });
}

}  // namespace

// Builds a fresh snapshot and leaves devices_ alone, so no lock is needed here. The camera list
// comes from the call that includes screen sharing, which is why the validation has to tell pseudo
// cameras from real ones.
LocalDevices tamberSipManager::readLocalDevices() {
  std::vector<cricket::Device> capture, playout, cameras;
  deviceManager_->GetAudioInputDevices(&capture);
  deviceManager_->GetAudioOutputDevices(&playout);
  deviceManager_->GetVideoCaptureDevicesWithScreenShare(&cameras);
  LocalDevices devices{toEntries(capture), toEntries(playout), toEntries(cameras)};
  LOG(LS_INFO) << "Audio capture Devices: ";
  logDeviceList(devices.microphones);
  LOG(LS_INFO) << "Audio playout Devices: ";
  logDeviceList(devices.speakers);
  LOG(LS_INFO) << "Video capture Devices: ";
  logDeviceList(devices.cameras);
  return devices;
}

void tamberSipManager::postLocalDevices() {
  LocalDevices devices = readLocalDevices();
  {
    // The lock covers just the assignment. Logging, the USB map and the posting work on the local
    // copy, so they don't hold up a validation on another thread.
    std::lock_guard<std::mutex> lock(devicesLock_);
    devices_ = devices;
  }
  if (hasMeetingFeature("deprefer_usb_on_thunderbolt")) {
    for (const DeviceEntry& entry : devices.microphones) updateUsbOnThunderboltMap(entry.id, true, true);
    for (const DeviceEntry& entry : devices.speakers) updateUsbOnThunderboltMap(entry.id, true, false);
  }
  // The local copy is moved away here, so this must stay after the loops that read it; devices_
  // keeps its own copy.
  postResult(API_MSG_LOCAL_DEVICES, new talk_base::TypedMessageData<LocalDevices>(std::move(devices)));
}

// Checks camera, microphone and speaker in that order and stops at the first that fails. Only the
// ids are matched against the listing; the one name looked at is the camera's.
bool tamberSipManager::IsValidDevicesInfo(const std::vector<std::string>& devicesInfo) {
  LOG(LS_INFO) << "kst_loft::tamberSipManager::IsValidDevicesInfo";
  // Camera name, microphone name, speaker name, then their ids; missing elements read as empty.
  auto at = [&](size_t i) { return i < devicesInfo.size() ? devicesInfo[i] : std::string(); };
  // Held to the end, so the three checks see one and the same listing even if postLocalDevices
  // runs meanwhile.
  std::lock_guard<std::mutex> lock(devicesLock_);
  // The screen-share pseudo camera is no camera to choose; no camera is a valid choice while
  // only pseudo cameras are listed.
  const bool onlyPseudoCameras = std::all_of(devices_.cameras.begin(), devices_.cameras.end(), [](const DeviceEntry& e) {
    return e.name == KST::kScreenShareDeviceName;
  });
  // all_of is true for an empty list, so having no cameras at all also counts as "only pseudo
  // cameras". With a real camera "c1" listed, the id "c1" passes, while an empty id fails unless
  // some entry's own id is empty.
  const bool cameraValid = at(0) != KST::kScreenShareDeviceName &&
                           ((onlyPseudoCameras && at(3).empty()) || withId(devices_.cameras, at(3)));
  if (!cameraValid) {
    LOG(LS_WARNING) << "Invalid Video Capture device/id sent to plugin";
    return false;
  }
  // An empty id stands for "no microphone" and is accepted when none is listed. Once the list has
  // entries, the id must match one of them; the speaker check below follows the same rule.
  if (!((devices_.microphones.empty() && at(4).empty()) || withId(devices_.microphones, at(4)))) {
    LOG(LS_WARNING) << "Invalid Audio Capture device/id sent to plugin";
    return false;
  }
  if (!((devices_.speakers.empty() && at(5).empty()) || withId(devices_.speakers, at(5)))) {
    LOG(LS_WARNING) << "Invalid Audio Playout device/id sent to plugin";
    return false;
  }
  LOG(LS_INFO) << "Device Info list validation is success";
  return true;
}

bool tamberSipManager::isDeviceInList(const std::string& id, bool capture) {
  std::lock_guard<std::mutex> lock(devicesLock_);
  const auto& list = capture ? devices_.microphones : devices_.speakers;
  for (const DeviceEntry& entry : list)
    if (entry.id == id) return true;
  return false;
}

namespace {
namespace audio = kst::platform::audio;

// The speaker with the given id ("-1": the first, which is the server's default); empty when
// the server cannot be reached or has no such speaker.
std::string findRenderEndpoint(const std::string& id) {
  // Kept apart from the list, because an empty list alone would not tell a failed query from a
  // server without speakers.
  audio::AudioError error = audio::AudioError::None;
  const auto sinks = audio::audioService().devices(audio::Target::Sink, &error);
  if (error != audio::AudioError::None) {
    LOG(LS_ERROR) << "EnumAudioEndpoints Failed";
    return {};
  }
  // "-1" is resolved to a real identifier before the search, so callers pass a concrete sink to
  // the audio service.
  if (id == "-1") {
    if (sinks.empty()) LOG(LS_ERROR) << "Default device deviceCollection Failed";
    return sinks.empty() ? std::string() : sinks.front().identifier;
  }
  for (const auto& sink : sinks)
    if (sink.identifier == id) return id;
  // Not a success: the caller would go on with a value nobody read.
  LOG(LS_WARNING) << "No audio endpoint with the id " << id;
  return {};
}

}  // namespace

// Returns 0 on success and -1 otherwise. *mute is written only on success, so on failure the
// caller's value stands.
std::int32_t tamberSipManager::readAudioEndpoints(const std::string& id, bool* mute) {
  if (!deviceSlots_ || !deviceSlots_->coreAudioActive()) {
    LOG(LS_ERROR) << "No COM object...";
    return -1;
  }
  const std::string sink = findRenderEndpoint(id);
  bool value = false;
  if (sink.empty()) return -1;
  if (!audio::audioService().mute(audio::Target::Sink, sink, &value)) {
    LOG(LS_ERROR) << "Failed to get audio endpoint:" << -1;
    return -1;
  }
  *mute = value;
  return 0;
}

// Same contract as readAudioEndpoints, but for the level: the service's integer is divided by
// kMaxVolume, so half of the maximum becomes 0.5.
std::int32_t tamberSipManager::readAudioEndpoints2(const std::string& id, float* volume) {
  if (!deviceSlots_ || !deviceSlots_->coreAudioActive()) {
    LOG(LS_ERROR) << "No COM object...";
    return -1;
  }
  const std::string sink = findRenderEndpoint(id);
  int value = 0;
  if (sink.empty()) return -1;
  if (!audio::audioService().volume(audio::Target::Sink, sink, &value)) {
    LOG(LS_ERROR) << "Failed to get audio endpoint:" << -1;
    return -1;
  }
  *volume = static_cast<float>(value) / audio::kMaxVolume;
  return 0;
}

tamberSipManager::StatisticsVolumes tamberSipManager::statisticsVolumes(const AudioFeatures& features) {
  StatisticsVolumes out;
  if (!deviceSlots_ || !deviceSlots_->coreAudioActive()) return out;
  // Maps a 0 to 1 level onto whole steps up to 255 and cuts the fraction off: 0.5 gives 127.5 and
  // so 127, while 1.0 gives 255.
  const auto scaled = [](float v) { return static_cast<float>(static_cast<std::int32_t>(v * 255.0f)); };
  // The cached values fill speaker and microphone fields alike; the path below fills the speaker's
  // only and leaves the microphone's as StatisticsVolumes sets them.
  if (features.get(AudioFeature::WinCoreAudioDevNotify2)) {
    const cricket::VolumeStats cached = deviceSlots_->volumeStats();
    out.speakerVolume = scaled(cached.system_volume);
    out.speakerMute = cached.system_mute ? 1.0f : 0.0f;
    out.micVolume = scaled(cached.mic_volume);
    out.micMute = cached.mic_mute ? 1.0f : 0.0f;
    return out;
  }
  // The version has no service pack here: the selected speaker's endpoint is read.
  const std::string speaker = selectedDeviceGuid();
  if (speaker.empty()) return out;
  float volume = 0.0f;
  bool mute = false;
  // Each read looks the endpoint up by itself, so one can fail and keep its default while the
  // other is still reported.
  if (readAudioEndpoints2(speaker, &volume) == 0) out.speakerVolume = scaled(volume);
  if (readAudioEndpoints(speaker, &mute) == 0) out.speakerMute = mute ? 1.0f : 0.0f;
  return out;
}

}  // namespace kst_loft
