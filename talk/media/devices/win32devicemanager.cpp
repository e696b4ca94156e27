/*
 * Lists audio endpoints and cameras, remembers the default audio devices, and turns hardware
 * changes into signals for the owner. Init starts the watcher, which runs the audio listener if it
 * is switched on and always watches the camera nodes; Terminate stops both. Listing asks the
 * platform afresh on each call and works without Init. Volume, mute and endpoint requests instead
 * go through the watcher's listener, and fail with a log line when there is none. The watcher
 * holds a plain pointer back to the manager that owns it and emits the manager's signals.
 */
#include "talk/media/devices/win32devicemanager.h"

#include <algorithm>
#include <cctype>

#include "talk/media/devices/audiodevconfig.h"
#include "talk/media/devices/audiodevicelistener.h"
#include "platform/DeviceListNames.h"
#include "platform/MediaDevices.h"
#include "platform/VideoNodeWatcher.h"
#include "platform/audio/AudioService.h"
#include "talk/base/logging.h"

namespace cricket {
namespace audio = kst::platform::audio;

const std::vector<std::string_view> Win32DeviceManager::kFilteredVideoDevicesName = {
    "Google Camera Adapter", "Asus virtual Camera", "Bluetooth Video", "(VFW)", "Panoramic"};

namespace {

// USB devices and display (HDMI) sinks are not part of the machine.
Device fromEndpoint(const audio::AudioDevice& endpoint) {
  // An endpoint is internal unless its bus is spelled exactly "USB" or "usb" or its form factor is
  // a digital display. A USB headset gives false; an endpoint with an empty bus gives true as long
  // as it is not a display.
  Device device;
  device.name = endpoint.name;
  device.id = endpoint.identifier;
  device.is_internal = endpoint.bus != "USB" && endpoint.bus != "usb" &&
                       endpointFormFactorOf(endpoint) != kFormFactorDigitalDisplay;
  device.has_jack = endpoint.hasJack;
  return device;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  // The length test must come first, because std::equal reads as many characters of the text as
  // the prefix has.
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           // The casts matter: std::tolower is undefined for negative values, which a plain char
           // can hold for non-ASCII bytes.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Answers false so that a caller can log and fail in one return statement. It also serves failures
// that occur with a listener present.
bool noListener(const char* line) {
  LOG(LS_ERROR) << line;
  return false;
}

}  // namespace

// Turns the listener's reports and the camera nodes' arrivals and removals into the manager's
// signals. Audio arrivals and removals come from the listener while it is in use, else straight
// from the sound server.
class Win32DeviceWatcher final : public AudioListenerWatcher, private audio::AudioEventListener {
 public:
  explicit Win32DeviceWatcher(Win32DeviceManager* manager)
      : manager_(manager), cameras_([this](bool arrival) { OnDeviceChange(arrival); }) {}
  ~Win32DeviceWatcher() override { Stop(); }

  // Picks one source for audio arrivals and removals, then starts the camera watch. The listener
  // is tried first when switched on; if it is off or its attach fails, this object registers with
  // the sound service itself. Using one or the other keeps a single plug-in from being signalled
  // twice.
  bool Start() {
    if (!coreAudio_) {
      LOG(LS_INFO) << "Audio Volume Notification mechanism is disabled";
    } else {
      LOG(LS_INFO) << "Audio Volume Notification mechanism is enabled";
      LOG(LS_INFO) << "Win32DeviceWatcher: Device enumerator supported";
      listener_ = std::make_unique<AudioDeviceListenerWin>();
      const HRESULT result = listener_->AttachWatcher(this, "", "");
      // Negative results are failures in the HRESULT convention, so a success code other than S_OK
      // still counts as attached.
      inUse_ = result >= 0;
      if (!inUse_) LOG(LS_ERROR) << "Error while attaching watcher to audio listener " << std::hex << result << " 0";
    }
    // Without the listener in use, audio arrivals and removals come straight from the service.
    if (!inUse_) {
      audio::audioService().addListener(this);
      serviceListening_ = true;
    }
    if (!cameras_.Start(videoNodeFolder_)) {
      LOG(LS_ERROR) << "Win32DeviceWatcher: cannot watch " << videoNodeFolder_ << " for cameras";
      // Undoes the listener or service registration made above, so a failed start leaves nothing
      // running and Init can be tried again.
      Stop();
      return false;
    }
    return true;
  }
  // Can be called repeatedly, and is: after a failed start, from Terminate and from the
  // destructor. The flag and the null test make each further call skip what is already undone.
  void Stop() {
    cameras_.Stop();
    if (serviceListening_) audio::audioService().removeListener(this);
    serviceListening_ = false;
    // A listener whose first attach failed stays until the watcher goes, so requests still reach it.
    if (listener_) listener_->Terminate();
    listener_.reset();
    inUse_ = false;
  }
  void onAudioEvent(const audio::AudioEvent& event) override {
    using Kind = audio::AudioEvent::Kind;
    // Volume, mute and server events are dropped, and so are streams coming and going, since a
    // stream is not a device.
    if ((event.kind != Kind::Added && event.kind != Kind::Removed) || event.target == audio::Target::Stream) return;
    OnDeviceChange(event.kind == Kind::Added);
  }
  void OnDeviceChange(bool arrival) {
    LOG(LS_INFO) << "Win32DeviceWatcher:Device changed notification ";
    manager_->SignalDevicesChange(arrival);
  }
  void OnCoreAudioDeviceChange(bool arrival) override {
    LOG(LS_INFO) << "Win32DeviceWatcher: Device " << (arrival ? "arrival" : "removal")
                 << " notification through IMMDeviceEnumerator";
    manager_->SignalDevicesChange(arrival);
  }
  void SendVolumeStats(const VolumeStats& stats) override { manager_->SignalVolumeStats(stats); }
  void SendSessionDisconnect(AudioSessionDisconnectReason reason) override {
    manager_->SignalSessionDisconnect(reason);
  }
  bool IsSessionEventsEnabled() const override { return sessionEvents_; }

  AudioDeviceListenerWin* listener() { return listener_.get(); }
  // Read by Start alone, to decide whether a listener is created.
  bool coreAudio_ = false;
  bool sessionEvents_ = false;
  std::string videoNodeFolder_ = "/dev";

 private:
  // Not owned. The manager holds this watcher in a unique_ptr, so it outlives it.
  Win32DeviceManager* manager_;
  std::unique_ptr<AudioDeviceListenerWin> listener_;
  kst::platform::VideoNodeWatcher cameras_;
  // True only while the listener is attached. listener_ can be set with this false, after a failed
  // attach.
  bool inUse_ = false;
  bool serviceListening_ = false;
};

Win32DeviceManager::Win32DeviceManager() : watcher_(std::make_unique<Win32DeviceWatcher>(this)) {}

Win32DeviceManager::~Win32DeviceManager() { Terminate(); }

bool Win32DeviceManager::Init() {
  // A second Init without Terminate succeeds without starting anything. After a failed one the
  // flag is still false, so the next call starts over.
  if (initialized_) return true;
  if (!watcher_->Start()) return false;
  initialized_ = true;
  return true;
}

void Win32DeviceManager::Terminate() {
  if (!initialized_) return;
  watcher_->Stop();
  initialized_ = false;
}

// A change made while initialised has no effect until Terminate and another Init, because Start is
// what reads it.
void Win32DeviceManager::SetWatcherSwitch1(bool on) { watcher_->coreAudio_ = on; }
// Unlike the first switch, this one can change at run time: IsSessionEventsEnabled returns the
// field's current value.
void Win32DeviceManager::SetWatcherSwitch2(bool on) { watcher_->sessionEvents_ = on; }
void Win32DeviceManager::SetVideoNodeFolder(const std::string& folder) { watcher_->videoNodeFolder_ = folder; }
// Null before Init, after Terminate and while the first switch is off. The pointer belongs to the
// watcher and dies in Stop, so callers must not keep it past Terminate.
AudioDeviceListenerWin* Win32DeviceManager::listener() { return watcher_->listener(); }

int Win32DeviceManager::GetCapabilities() {
  // One list serves all three queries because each getter clears it first. With a microphone, a
  // speaker and the camera entry the sum is 4 + 2 + 1 + 8 = 15; without any microphone it is 13.
  std::vector<Device> list;
  int capabilities = 4;
  if (GetAudioInputDevices(&list) && !list.empty()) capabilities += 2;
  if (GetAudioOutputDevices(&list) && !list.empty()) capabilities += 1;
  if (GetVideoCaptureDevicesWithScreenShare(&list) && !list.empty()) capabilities += 8;
  return capabilities;
}

bool Win32DeviceManager::GetAudioDevices(bool input, std::vector<Device>* devices) {
  // Cleared before the query, so a failure leaves an empty list and not the caller's old entries.
  devices->clear();
  audio::AudioError error = audio::AudioError::None;
  const auto endpoints = audio::audioService().devices(input ? audio::Target::Source : audio::Target::Sink, &error);
  if (error != audio::AudioError::None) {
    LOG(LS_WARNING) << "GetCoreAudioDevices failed with hr " << static_cast<int>(error);
    return false;
  }
  for (const auto& endpoint : endpoints) devices->push_back(fromEndpoint(endpoint));
  return true;
}

bool Win32DeviceManager::GetAudioInputDevices(std::vector<Device>* devices) {
  const bool ok = GetAudioDevices(true, devices);
  // The automatic entry goes in only beside real devices: two microphones give three entries, none
  // gives an empty list. GetCapabilities depends on this when it takes a non-empty list to mean
  // that a device exists.
  if (!devices->empty()) devices->insert(devices->begin(), Device{std::string(kDefaultDeviceName), std::string(kDefaultDeviceId), true});
  return ok;
}

bool Win32DeviceManager::GetAudioOutputDevices(std::vector<Device>* devices) {
  const bool ok = GetAudioDevices(false, devices);
  if (!devices->empty()) devices->insert(devices->begin(), Device{std::string(kDefaultDeviceName), std::string(kDefaultDeviceId), true});
  return ok;
}

bool Win32DeviceManager::GetAudioDevice(bool input, const std::string& name, Device* out) {
  if (name.empty()) {
    *out = Device{{}, std::string(kDefaultDeviceId)};
    return true;
  }
  std::vector<Device> list;
  if (!(input ? GetAudioInputDevices(&list) : GetAudioOutputDevices(&list))) return false;
  for (const auto& device : list) {
    // Names need not be unique, and the first match wins. The automatic entry is in the list too,
    // so its own name is found here whenever at least one real device exists.
    if (device.name == name) {
      *out = device;
      return true;
    }
  }
  return false;
}

void Win32DeviceManager::UpdateDefaultDevices(bool input) {
  audio::AudioError error = audio::AudioError::None;
  const auto endpoints = audio::audioService().devices(input ? audio::Target::Source : audio::Target::Sink, &error);
  if (error != audio::AudioError::None) {
    // On an error, and likewise when no endpoint is marked default, the function returns early and
    // the earlier records stay in place.
    LOG(LS_WARNING) << "GetCoreAudioDefaultDevices failed with hr " << static_cast<int>(error);
    return;
  }
  const auto found = std::find_if(endpoints.begin(), endpoints.end(), [](const auto& d) { return d.isDefault; });
  Device& communications = input ? defaultCommunicationsInput_ : defaultCommunicationsOutput_;
  Device& console = input ? defaultConsoleInput_ : defaultConsoleOutput_;
  if (found == endpoints.end()) {
    for (int role : {2, 0}) {
      LOG(LS_WARNING) << "GetDefaultAudioEndpoint for eDataFlow " << (input ? 1 : 0) << " and eRole: " << role
                      << " failed with hr " << static_cast<int>(audio::AudioError::NoEntity);
    }
    return;
  }
  communications = console = fromEndpoint(*found);
}

bool Win32DeviceManager::FilterDevices(std::vector<Device>* devices, const std::vector<std::string_view>& exclusions) {
  if (!devices) return false;
  // One matching text is enough to drop a device. The search is case-sensitive and looks anywhere
  // in the name: "Camera (VFW)" is removed by "(VFW)", while "Camera (vfw)" stays.
  std::erase_if(*devices, [&](const Device& device) {
    for (std::string_view text : exclusions) {
      if (device.name.find(text) != std::string::npos) {
        LOG(LS_INFO) << "Ignoring device " << device.name;
        return true;
      }
    }
    return false;
  });
  return true;
}

bool Win32DeviceManager::GetVideoCaptureDevicesWithScreenShare(std::vector<Device>* devices) {
  devices->clear();
  for (const auto& camera : kst::platform::mediaDevices().videoCaptureDevices()) {
    // A camera without an id is listed under its name, so callers still have something to select
    // it by.
    devices->push_back(Device{camera.name, camera.id.empty() ? camera.name : camera.id, true});
  }
  devices->insert(devices->begin(), Device{std::string(KST::kScreenShareDeviceName),
                                           std::string(KST::kScreenShareDeviceId), true});
  // Runs after the insertion, so the exclusions are applied to the screen entry as well as to the
  // cameras.
  FilterDevices(devices, kFilteredVideoDevicesName);
  return true;
}

bool Win32DeviceManager::GetDefaultVideoCaptureDevice(Device* out) {
  std::vector<Device> list;
  if (!GetVideoCaptureDevicesWithScreenShare(&list) || list.empty()) return false;
  // The first id with this prefix in any letter case wins over the screen entry, although that was
  // inserted at the front. Without such an id the front entry is the answer, which is why an empty
  // list is turned away above.
  const auto usb = std::find_if(list.begin(), list.end(), [](const Device& d) { return startsWithNoCase(d.id, "\\\\?\\usb"); });
  *out = usb != list.end() ? *usb : list.front();
  return true;
}

bool Win32DeviceManager::GetVideoCaptureDevice(const std::string& name, Device* out) {
  if (name.empty()) return GetDefaultVideoCaptureDevice(out);
  std::vector<Device> list;
  if (!GetVideoCaptureDevicesWithScreenShare(&list)) return false;
  for (const auto& device : list) {
    if (device.name == name) {
      *out = device;
      return true;
    }
  }
  return false;
}

bool Win32DeviceManager::SetDuckingPreference() {
  auto* l = listener();
  return l ? l->DisableDucking() : noListener("Audio listener pointer is null, not able set ducking preference");
}
bool Win32DeviceManager::GetAudioHardwareDetails(int dataFlow, const std::string& id, std::string* vendor,
                                                 std::string* product, std::string* bus, std::string* key,
                                                 bool keyPrefix) {
  auto* l = listener();
  if (!l) return noListener("Audio listener pointer is null while getting audio hardware details");
  return l->GetAudioHardwareDetailsFromDeviceId(dataFlow, id, vendor, product, bus, key, keyPrefix);
}
bool Win32DeviceManager::GetCurrentVolStats(VolumeStats* stats) {
  auto* l = listener();
  // Without a listener two lines are logged, this one and the general failure below.
  if (!l) noListener("Audio listener pointer is null");
  if (l && l->GetCurrentVolStats(stats) >= 0) return true;
  return noListener("GetCurrentVolStats failed");
}
bool Win32DeviceManager::PostGetCurrentVolStats(VolumeStats* stats, int timeoutMs) {
  auto* l = listener();
  if (!l) noListener("Audio listener pointer is null");
  if (l && l->PostGetCurrentVolStats(stats, timeoutMs) >= 0) return true;
  return noListener("PostGetCurrentVolStats failed");
}
bool Win32DeviceManager::SetMicGUID(const std::string& id) {
  auto* l = listener();
  if (!l) return noListener("Audio listener pointer is null while setting mic guid");
  // The true that follows says the request was handed over, not that the endpoint was attached.
  // SetDeviceGUIDTimeout is the variant that returns the listener's own answer.
  l->PostSetMicGUID(id);
  return true;
}
bool Win32DeviceManager::SetSpeakerGUID(const std::string& id) {
  auto* l = listener();
  if (!l) return noListener("Audio listener pointer is null while setting speaker guid");
  l->PostSetSpeakerGUID(id);
  return true;
}
bool Win32DeviceManager::SetDeviceGUIDTimeout(bool microphone, const std::string& id, int timeoutMs) {
  auto* l = listener();
  if (!l) return noListener("Audio listener pointer is null while setting speaker guid");
  return l->PostSetDeviceGUIDTimeout(microphone, id, timeoutMs);
}

namespace {
// Shared by the setters below. T is deduced from the argument, so mutes are posted as bool and
// volumes as float; a caller passing another type would post that type. True means the message was
// posted, and the outcome of the change is not reported here.
template <class T>
bool post(AudioDeviceListenerWin* l, std::uint32_t id, T value, const char* missing) {
  if (!l) return noListener(missing);
  l->Post(id, value);
  return true;
}
}  // namespace

bool Win32DeviceManager::SetMicMute(bool mute) {
  return post(listener(), MSG_SET_MIC_MUTE, mute, "Audio listener pointer is null while setting mic mute status");
}
bool Win32DeviceManager::SetMicVolume(float volume) {
  return post(listener(), MSG_SET_MIC_VOLUME, volume, "Audio listener pointer is null while setting mic Volume");
}
bool Win32DeviceManager::SetSpeakerVolume(float volume) {
  // What the manager calls speaker volume is the playback stream's own volume. The endpoint's
  // volume, which affects the whole device, is set by SetSpeakerEndpointVolume.
  return post(listener(), MSG_SET_SESSION_VOLUME, volume, "Audio listener pointer is null while setting session volume");
}
bool Win32DeviceManager::SetSpeakerEndpointMute(bool mute) {
  return post(listener(), MSG_SET_SPEAKER_ENDPOINT_MUTE, mute,
              "Audio listener pointer is null while setting speaker endpoint mute");
}
bool Win32DeviceManager::SetSpeakerEndpointVolume(float volume) {
  return post(listener(), MSG_SET_SPEAKER_ENDPOINT_VOLUME, volume,
              "Audio listener pointer is null while setting speaker Endpoint Volume");
}
bool Win32DeviceManager::SetSessionMute(bool mute) {
  return post(listener(), MSG_SET_SESSION_MUTE, mute, "Audio listener pointer is null while setting speaker session mute");
}

}  // namespace cricket
