/*
 * Drives a speakerphone's lights from call and mute changes and turns its buttons into controller
 * actions. Requests come in through setMute, setDeviceState and the indicate methods and end as
 * indicator writes on the HID manager; buttons come the other way through onHidEvent, and
 * handleUsage decides which of them count. Both directions meet in the mute and pending-hook
 * state, guarded by the manager's recursive lock. initialize or enable(true) has to open and
 * select a device before writes have a target.
 */
#include "marrow/devices/LogitechSRK.h"

#include <utility>

#include "marrow/devices/HidUsages.h"

namespace kst::devices {

using namespace kst::devices::usages;

SrkDeviceState::SrkDeviceState(LogitechSRK& o) : owner(o), hid(std::make_unique<LogiHID>()) {}

LogitechSRK::LogitechSRK() : state_(std::make_unique<SrkDeviceState>(*this)) {}

LogitechSRK::~LogitechSRK() {
  {
    // The lock is released before hid is reset, both because readers may be waiting for it while
    // they are joined and because the mutex belongs to hid.
    std::lock_guard guard(lock());
    state_->hid->setIndicator(kLedMute, false);
    state_->hid->setCallState(1);
    // No button reaches this object once its destruction has begun.
    state_->hid->setCallbackHandler(nullptr);
  }
  state_->hid.reset();  // joins the readers
  state_.reset();
  eventHandler_.reset();
}

void LogitechSRK::onHidEvent(std::uint16_t usage) {
  std::lock_guard guard(lock());
  DeviceController::onHidEvent(usage);
}

bool LogitechSRK::registerEventHandler(kst_loft::SipManager* callManager) {
  std::lock_guard guard(lock());
  return DeviceController::registerEventHandler(callManager);
}

bool LogitechSRK::setDeviceState(std::uint16_t usage, bool on) {
  std::lock_guard guard(lock());
  if (usage == kLedOffHook) return state_->hid->setIndicator(kLedOffHook, true);
  if (usage == kPhoneMute) return setMuteIndicator(on);
  return false;
}

bool LogitechSRK::setMute(muteTypes type, bool on) {
  std::lock_guard guard(lock());
  switch (type) {
    case kAudioMute:
      // Unmuting a call that is not muted must not touch the light, which the setting may have
      // turned on.
      if (!audioMuted_ && !on) return true;
      audioMuted_ = on;
      if (firstAudioMute_) {
        firstAudioMute_ = false;
        // With the setting's mute already on, the first call mute is recorded without a second
        // write to the light.
        if (settingMuted_) return true;
      }
      return setMuteIndicator(on);
    case kDnmMute:
      settingMuted_ = on;
      // While the call itself is muted, a change of the setting is recorded and the light stays as
      // it is.
      if (audioMuted_) return true;
      return setMuteIndicator(on);
    default:
      return setMuteIndicator(on);
  }
}

// Called with the lock held. It writes the light directly instead of through setMuteIndicator, so
// muteRequested_ and state_->muted keep their values and enable can still restore the requested
// mute.
void LogitechSRK::blinkMuteAndGoOffHook() {
  state_->hid->setIndicator(kLedMute, true);
  state_->hid->setIndicator(kLedMute, false);
  state_->hid->setCallState(5);
}

bool LogitechSRK::initialize() {
  LogiHID& hid = *state_->hid;
  hid.setCallbackHandler(this);
  hid.refresh();
  std::lock_guard guard(lock());
  hid.selectFirstDevice();
  hid.resetIndicators();
  blinkMuteAndGoOffHook();
  return true;
}

void LogitechSRK::enable(bool on) {
  LogiHID& hid = *state_->hid;
  {
    std::lock_guard guard(lock());
    // The devices are about to be reset or detached, so the last written state no longer holds;
    // muteRequested_ survives and is applied again at the end.
    state_->muted = false;
    if (!on) {
      state_->pendingHook = false;
      hid.setCallbackHandler(nullptr);  // the devices stay open and read; their events are dropped
      return;
    }
  }
  hid.refresh();
  std::lock_guard guard(lock());
  hid.selectFirstDevice();
  hid.resetIndicators();
  // After enable(false) the handler stays null up to here, so buttons pressed during reopening and
  // reset are dropped.
  hid.setCallbackHandler(this);
  blinkMuteAndGoOffHook();
  if (muteRequested_) setMuteIndicator(true);
}

bool LogitechSRK::setMuteIndicator(bool on) {
  std::lock_guard guard(lock());
  // The request is kept even if the write fails, whereas muted changes only with a successful
  // write.
  muteRequested_ = on;
  const bool written = state_->hid->setIndicator(kLedMute, on);
  if (written) state_->muted = on;
  return written;
}

// Returns whether the button counts and puts its new value in state. A hook press needs a 0x97
// before it: 0x97 then 0x20 returns false then true, and another 0x20 returns false because the
// flag has been used up.
bool LogitechSRK::handleUsage(std::uint16_t usage, bool& state) {
  std::lock_guard guard(lock());
  switch (usage) {
    case kUsageOne:
      state = true;
      return true;
    case kHookSwitch:
      state = true;
      return std::exchange(state_->pendingHook, false);
    case kPhoneMute:
      state = !state_->muted;
      setMuteIndicator(state);
      return true;
    case kHookPending:
      state_->pendingHook = true;
      return false;
    default:
      return false;
  }
}

void LogitechSRK::indicateRinging() {
  std::lock_guard guard(lock());
  state_->hid->setCallState(4);
}

void LogitechSRK::indicateOffHook() {
  std::lock_guard guard(lock());
  state_->hid->setCallState(5);
}

void LogitechSRK::indicateCallStarted() {
  std::lock_guard guard(lock());
  state_->hid->setCallState(2);
  state_->hid->setCallState(7);
}

void LogitechSRK::indicateHold() {
  std::lock_guard guard(lock());
  state_->hid->setEventsSuppressed(true);
  state_->hid->setCallState(8);
  // state_->muted is left true although the light goes out, so indicateCallResumed knows to light
  // it again.
  if (state_->muted) state_->hid->setIndicator(kLedMute, false);
  // Has to come after the writes: clearing Off-Hook forces the hook switch control off, and
  // lifting the suppression sets it on again.
  state_->hid->setEventsSuppressed(false);
}

void LogitechSRK::indicateIdle() {
  std::lock_guard guard(lock());
  state_->hid->setCallState(1);
}

void LogitechSRK::indicateCallResumed() {
  std::lock_guard guard(lock());
  state_->hid->setEventsSuppressed(true);
  state_->hid->setCallState(7);
  if (state_->muted) state_->hid->setIndicator(kLedMute, true);
}

void LogitechSRK::indicateCallEnded() {
  std::lock_guard guard(lock());
  state_->hid->setIndicator(kLedMute, false);
  state_->hid->setCallState(1);
}

}  // namespace kst::devices
