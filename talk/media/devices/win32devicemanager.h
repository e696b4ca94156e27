// cricket::Win32DeviceManager: the device manager the call manager lists devices with. Audio
// lists carry the automatic entry first when not empty; the camera list carries the screen
// capturer as a pseudo camera first. Audio endpoints are the sound server's sources and sinks,
// their ids the server's names; cameras come from the platform's device list.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "talk/base/sigslot.h"

namespace cricket {

struct Device {
  std::string name;
  std::string id;
  bool is_internal = false;
  bool has_jack = false;
  std::string extra_info;
};

// The speaker's and microphone's volumes and mutes; volumes 0..1, -1 while unknown.
struct VolumeStats {
  bool session_mute = false;
  bool system_mute = false;
  bool mic_mute = false;
  float session_volume = -1.0f;
  float system_volume = -1.0f;
  float mic_volume = -1.0f;
};

// Why our playback stream ended: 0 its device went, 1 the sound server went.
using AudioSessionDisconnectReason = int;

class AudioDeviceListenerWin;
class Win32DeviceWatcher;

inline constexpr std::string_view kDefaultDeviceName = "Automatic Device";
inline constexpr std::string_view kDefaultDeviceId = "-1";

class Win32DeviceManager {
 public:
  static const std::vector<std::string_view> kFilteredVideoDevicesName;

  Win32DeviceManager();
  ~Win32DeviceManager();

  bool Init();
  void Terminate();
  // 4, plus 2 with microphones, 1 with speakers, 8 with cameras (always: the pseudo camera).
  int GetCapabilities();
  bool UpdateDefaultInputDevices() { return UpdateDefaultDevices(true), true; }
  bool UpdateDefaultOutputDevices() { return UpdateDefaultDevices(false), true; }
  bool GetAudioInputDevices(std::vector<Device>* devices);
  bool GetAudioOutputDevices(std::vector<Device>* devices);
  // An empty name answers the automatic entry's id with an empty name.
  bool GetAudioInputDevice(const std::string& name, Device* out) { return GetAudioDevice(true, name, out); }
  bool GetAudioOutputDevice(const std::string& name, Device* out) { return GetAudioDevice(false, name, out); }
  bool GetVideoCaptureDevicesWithScreenShare(std::vector<Device>* devices);
  // An empty name answers the default camera: the first USB one, else the pseudo camera.
  bool GetVideoCaptureDevice(const std::string& name, Device* out);
  bool GetDeviceText(std::string* text, int, int) { return text->clear(), true; }

  // Default-device records; refreshed only by UpdateDefault*Devices. The server has one
  // default per side, so both roles hold it.
  Device consoleInput() const { return defaultConsoleInput_; }
  Device communicationsInput() const { return defaultCommunicationsInput_; }
  Device consoleOutput() const { return defaultConsoleOutput_; }
  Device communicationsOutput() const { return defaultCommunicationsOutput_; }

  // The endpoint operations below go to the audio device listener, which exists while the
  // manager is initialised with the endpoint switch on; without it each logs its line and
  // answers false. The switches are read by Init.
  bool SetDuckingPreference();
  void SetWatcherSwitch1(bool on);
  void SetWatcherSwitch2(bool on);
  // The folder whose video<N> nodes' arrivals and removals are device changes; /dev unless
  // changed before Init.
  void SetVideoNodeFolder(const std::string& folder);
  // The listener, or null; for the voice engine's session stream.
  AudioDeviceListenerWin* listener();
  bool GetAudioHardwareDetails(int dataFlow, const std::string& id, std::string* vendor, std::string* product,
                               std::string* bus, std::string* key, bool keyPrefix);
  bool GetCurrentVolStats(VolumeStats* stats);
  bool PostGetCurrentVolStats(VolumeStats* stats, int timeoutMs);
  bool SetMicGUID(const std::string& id);
  bool SetSpeakerGUID(const std::string& id);
  bool SetDeviceGUIDTimeout(bool microphone, const std::string& id, int timeoutMs);
  bool SetMicMute(bool mute);
  bool SetMicVolume(float volume);
  bool SetSpeakerVolume(float volume);
  bool SetSpeakerEndpointMute(bool mute);
  bool SetSpeakerEndpointVolume(float volume);
  bool SetSessionMute(bool mute);

  // Emitted on the listener's and the sound server's threads while the owner may still be
  // connecting, so the signals lock.
  sigslot::signal1<bool> SignalDevicesChange;
  sigslot::signal1<const VolumeStats&> SignalVolumeStats;
  sigslot::signal1<const AudioSessionDisconnectReason> SignalSessionDisconnect;

  // Removes in place every device whose name contains one of the texts, keeping the order.
  static bool FilterDevices(std::vector<Device>* devices, const std::vector<std::string_view>& exclusions);

 private:
  void UpdateDefaultDevices(bool input);
  bool GetAudioDevices(bool input, std::vector<Device>* devices);
  bool GetAudioDevice(bool input, const std::string& name, Device* out);
  bool GetDefaultVideoCaptureDevice(Device* out);

  Device defaultConsoleInput_;
  Device defaultCommunicationsInput_;
  Device defaultConsoleOutput_;
  Device defaultCommunicationsOutput_;
  bool initialized_ = false;
  std::unique_ptr<Win32DeviceWatcher> watcher_;
};

}  // namespace cricket
