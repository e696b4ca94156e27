// The call manager's side of the device manager's signals: device changes, volume statistics and
// audio-session disconnects become messages for the SIP thread. The signals arrive on the
// listener's and the sound server's threads, so the slots only post.
#pragma once

#include <atomic>
#include <mutex>

#include "talk/base/sigslot.h"
#include "talk/media/devices/win32devicemanager.h"

namespace kst_loft {

class SipManager;

// The device manager's current statistics: through the listener's thread with a 1000 ms bound
// when "win_core_audio_dev_notify_improvement" is on, else read directly.
bool readVolumeStats(cricket::Win32DeviceManager& manager, cricket::VolumeStats* stats);

class DeviceManagerSlots : public sigslot::has_slots<> {
 public:
  // Switches the endpoint listener on (with "win_core_audio_dev_notify2" and the sound server's
  // library), initialises the manager, connects the slots and reads the first statistics.
  DeviceManagerSlots(SipManager& owner, cricket::Win32DeviceManager& manager);
  // Stops the manager first, so no signal arrives while the slots go.
  ~DeviceManagerSlots() override;

  void onDeviceListChanged(bool arrival);
  void onVolumeStats(const cricket::VolumeStats& stats);
  void onAudioSessionDisconnected(cricket::AudioSessionDisconnectReason reason);

  cricket::VolumeStats volumeStats() const;
  // 1 after an arrival, 2 after a removal, 0 before any change.
  int lastDeviceChange() const { return lastChange_.load(); }
  bool coreAudioActive() const { return coreAudioActive_; }
  // The opt-out of ducking for every active speaker, where the listener does not do it.
  void disableDucking();

 private:
  SipManager& owner_;
  cricket::Win32DeviceManager& manager_;
  bool coreAudioActive_ = false;
  std::atomic<int> lastChange_{0};
  mutable std::mutex statsLock_;
  cricket::VolumeStats volumeStats_;
};

}  // namespace kst_loft
