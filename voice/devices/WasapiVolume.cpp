#include "voice/devices/WasapiVolume.h"

#include "Filum/Util/Log.h"

namespace OVCL::WASAPI_Internal {

using Filum::Util::INFO;

const char* enabledText(bool on) { return on ? "enabled" : "disabled"; }

void OutputMuteState::SetCallback(VolumeCallback callback, void* context) {
  Filum::Util::ScopedLock hold(&lock_);
  callback_ = callback;
  context_ = context;
}

void OutputMuteState::Set(bool* which, bool muted, float volume, const char* id, const char* format) {
  Filum::Util::ScopedLock hold(&lock_);
  const bool old = IsMuted();
  if (muted != *which && log_ != nullptr) log_->Log(id, INFO, format, enabledText(muted));
  *which = muted;
  if (callback_ != nullptr && IsMuted() != old) callback_(SystemSpeakerMute, volume, IsMuted(), context_);
}

void OutputMuteState::SetMasterMute(bool muted, float volume) {
  Set(&master_, muted, volume, "CLWAI055", "System output master mute changed (%s)");
}

void OutputMuteState::SetSessionMute(bool muted, float volume) {
  Set(&session_, muted, volume, "CLWAI056", "System output session mute changed (%s)");
}

void CMasterVolumeNotificationInput::OnNotify(float volume, bool muted) {
  if (log_ != nullptr)
    log_->Log("CLWAI052", INFO, "Received system input volume change notification with volume %f and mute %s",
              static_cast<double>(volume), enabledText(muted));
  if (callback_ == nullptr) return;
  Filum::Util::ScopedLock hold(&lock_);
  if (muted != lastMute_) {
    callback_(SystemMicrophoneMute, volume, muted, context_);
    if (log_ != nullptr) log_->Log("CLWAI057", INFO, "System input mute changed (%s)", enabledText(muted));
  }
  callback_(MicrophoneVolume, volume, muted, context_);
  lastMute_ = muted;
  lastVolume_ = volume;
  ++notifications_;
}

uint32_t CMasterVolumeNotificationInput::Notifications() {
  Filum::Util::ScopedLock hold(&lock_);
  return notifications_;
}

void CMasterVolumeNotificationInput::ReportState(float volume, bool muted, uint32_t seen) {
  Filum::Util::ScopedLock hold(&lock_);
  if (notifications_ != seen) {
    volume = lastVolume_;
    muted = lastMute_;
  }
  lastMute_ = muted;
  lastVolume_ = volume;
  if (callback_ == nullptr) return;
  callback_(SystemMicrophoneMute, volume, muted, context_);
  callback_(MicrophoneVolume, volume, muted, context_);
}

void CMasterVolumeNotificationOutput::OnNotify(float volume, bool muted) {
  if (log_ != nullptr)
    log_->Log("CLWAI053", INFO,
              "Received system output master volume change notification with volume %f and mute %s",
              static_cast<double>(volume), enabledText(muted));
  if (state_ != nullptr) state_->SetMasterMute(muted, volume);
  if (callback_ != nullptr) callback_(MasterOutputVolume, volume, muted, context_);
}

void CSessionVolumeNotification::OnSimpleVolumeChanged(float volume, bool muted) {
  if (log_ != nullptr)
    log_->Log("CLWAI054", INFO,
              "Received system output session volume change notification with volume %f and mute %s",
              static_cast<double>(volume), enabledText(muted));
  if (callback_ == nullptr) return;
  if (state_ != nullptr) state_->SetSessionMute(muted, volume);
  callback_(ApplicationOutputVolume, volume, muted, context_);
}

}  // namespace OVCL::WASAPI_Internal
