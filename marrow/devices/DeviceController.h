// The call manager's handle on a headset or speakerphone: it mirrors the meeting's mute and
// the page's device operations onto the device's indicators and turns the device's buttons
// into device-state events for the page.
#pragma once

#include <cstdint>
#include <memory>

#include "marrow/devices/LogiHID.h"

namespace kst_loft {
class SipManager;
}

namespace kst::devices {

class IDeviceController {
 public:
  enum muteTypes { kAudioMute = 0, kDnmMute = 1 };

  virtual ~IDeviceController() = default;
  virtual bool setDeviceState(std::uint16_t usage, bool on) = 0;
  virtual bool setMute(muteTypes type, bool on) = 0;
  virtual bool initialize() = 0;
  virtual bool registerEventHandler(kst_loft::SipManager* callManager) = 0;
  virtual void enable(bool on) = 0;
  // How long the call manager waits after a device change before it calls enable, in ms.
  virtual int enableDelayMs() = 0;
};

class IHidEventCallbackHandlerWithState {
 public:
  virtual ~IHidEventCallbackHandlerWithState() = default;
  virtual void onHidEvent(std::uint16_t usage, bool state) = 0;
};

// Carries a button event from a reader thread to the page: a device-state result posted to
// the call manager's queue thread, addressed to the main script object.
class DeviceEventHandler final : public IHidEventCallbackHandlerWithState {
 public:
  explicit DeviceEventHandler(kst_loft::SipManager* callManager) : callManager_(callManager) {}
  void onHidEvent(std::uint16_t usage, bool state) override;

 private:
  kst_loft::SipManager* callManager_;
};

// The do-nothing controller that the real ones build on.
class DeviceController : public IHidEventCallbackHandler, public IDeviceController {
 public:
  DeviceController();
  ~DeviceController() override;

  void onHidEvent(std::uint16_t usage) override;
  virtual void indicateRinging() {}
  virtual void indicateOffHook() {}
  virtual bool setMuteIndicator(bool) { return true; }
  virtual void indicateCallStarted() {}
  virtual void indicateHold() {}
  virtual void indicateIdle() {}
  virtual void indicateCallResumed() {}
  virtual void indicateCallEnded() {}
  // True: the event goes on to the page with `state`.
  virtual bool handleUsage(std::uint16_t usage, bool& state);

  bool setDeviceState(std::uint16_t, bool) override { return true; }
  bool registerEventHandler(kst_loft::SipManager* callManager) override;
  void enable(bool) override {}
  int enableDelayMs() override { return 0; }

 protected:
  bool muteRequested_ = false;
  std::unique_ptr<IHidEventCallbackHandlerWithState> eventHandler_;
};

// A new speakerphone controller, or none.
std::unique_ptr<IDeviceController> createDeviceController();

}  // namespace kst::devices
