// The speakerphone controller: arbitrates the call's mute and the "dnm_mute" setting onto the
// device's Mute indicator, answers the Phone Mute button by toggling it, passes the hook
// button on after its 0x97 report, and writes the call states of the meeting.
#pragma once

#include <memory>

#include "marrow/devices/DeviceController.h"

namespace kst::devices {

class LogitechSRK;

struct SrkDeviceState {
  explicit SrkDeviceState(LogitechSRK& owner);
  IHidEventCallbackHandler& owner;
  std::unique_ptr<LogiHID> hid;
  bool muted = false;        // the Mute indicator as last written with success
  bool pendingHook = false;  // set by a 0x97 report, taken by the next Hook Switch
};

// Every operation runs under the HID manager's lock, the one its reader threads hold while
// they hand a button here; the lock is let go around refreshes, which join those threads.
class LogitechSRK final : public DeviceController {
 public:
  LogitechSRK();
  ~LogitechSRK() override;

  bool setDeviceState(std::uint16_t usage, bool on) override;
  bool setMute(muteTypes type, bool on) override;
  bool initialize() override;
  bool registerEventHandler(kst_loft::SipManager* callManager) override;
  void enable(bool on) override;
  int enableDelayMs() override { return 10000; }

  void onHidEvent(std::uint16_t usage) override;
  bool setMuteIndicator(bool on) override;
  bool handleUsage(std::uint16_t usage, bool& state) override;
  void indicateRinging() override;
  void indicateOffHook() override;
  void indicateCallStarted() override;
  void indicateHold() override;
  void indicateIdle() override;
  void indicateCallResumed() override;
  void indicateCallEnded() override;

  LogiHID& hid() { return *state_->hid; }

 private:
  std::recursive_mutex& lock() { return state_->hid->lock(); }
  void blinkMuteAndGoOffHook();

  std::unique_ptr<SrkDeviceState> state_;
  bool audioMuted_ = false;
  bool settingMuted_ = false;
  bool firstAudioMute_ = true;
};

}  // namespace kst::devices
