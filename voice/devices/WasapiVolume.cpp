/*
 * Turns volume and mute changes of the open devices into log lines and calls of the owner's
 * callback. The two output notification classes pass their mute to an OutputMuteState, which
 * combines master and session under one lock, while the input class keeps its single source
 * itself. Readings take a second path: the caller fetches Notifications(), reads the device, then
 * hands that count to ReportState, so a reading overtaken by a notification is dropped.
 */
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

void OutputMuteState::Set(VolumeSource* which, bool muted, float volume, const uint32_t* seen, const char* id,
                          const char* format) {
  const bool was = which->Muted();
  // A null `seen` marks a notification, which is stored in any case and raises the source's count.
  // A reading is stored only while its count is still current.
  if (seen != nullptr)
    which->Take(volume, muted, *seen);
  else
    which->Notified(volume, muted);
  if (which->Muted() != was && log_ != nullptr) log_->Log(id, INFO, format, enabledText(which->Muted()));
}

void OutputMuteState::SetNotified(VolumeSource* which, bool muted, float volume, const char* id,
                                  const char* format) {
  Filum::Util::ScopedLock hold(&lock_);
  // The callback follows the combined mute, not that of the source: with the session already
  // muted, muting the master logs a line, but the mute is true before and after, so nothing is
  // reported.
  const bool old = IsMuted();
  Set(which, muted, volume, nullptr, id, format);
  if (callback_ != nullptr && IsMuted() != old) callback_(SystemSpeakerMute, volume, IsMuted(), context_);
}

void OutputMuteState::SetMasterMute(bool muted, float volume) {
  SetNotified(&master_, muted, volume, "CLWAI055", "System output master mute changed (%s)");
}

void OutputMuteState::SetSessionMute(bool muted, float volume) {
  SetNotified(&session_, muted, volume, "CLWAI056", "System output session mute changed (%s)");
}

OutputMuteState::Seen OutputMuteState::Notifications() {
  Filum::Util::ScopedLock hold(&lock_);
  return {master_.Notifications(), session_.Notifications()};
}

void OutputMuteState::ReportState(float sessionVolume, bool sessionMute, float masterVolume, bool masterMute,
                                  Seen seen, bool announceMute) {
  Filum::Util::ScopedLock hold(&lock_);
  // The mutes are compared only after both sources are stored. If a reading finds the session
  // unmuted and the master newly muted, the combined mute stays true and SystemSpeakerMute goes
  // out only with `announceMute`.
  const bool old = IsMuted();
  Set(&session_, sessionMute, sessionVolume, &seen.session, "CLWAI056",
      "System output session mute changed (%s)");
  Set(&master_, masterMute, masterVolume, &seen.master, "CLWAI055", "System output master mute changed (%s)");
  if (callback_ == nullptr) return;
  const bool muted = IsMuted();
  // The volumes come from the sources and not from the parameters, since Take may have kept a
  // newer notified state.
  if (announceMute || muted != old) callback_(SystemSpeakerMute, master_.Volume(), muted, context_);
  callback_(ApplicationOutputVolume, session_.Volume(), muted, context_);
  callback_(MasterOutputVolume, master_.Volume(), muted, context_);
}

void CMasterVolumeNotificationInput::OnNotify(float volume, bool muted) {
  if (log_ != nullptr)
    log_->Log("CLWAI052", INFO, "Received system input volume change notification with volume %f and mute %s",
              static_cast<double>(volume), enabledText(muted));
  if (callback_ == nullptr) return;
  Filum::Util::ScopedLock hold(&lock_);
  // Must be compared before Notified stores the new state below, or no change would be seen. The
  // source starts unmuted, so a first notification without mute reports MicrophoneVolume alone.
  if (muted != source_.Muted()) {
    callback_(SystemMicrophoneMute, volume, muted, context_);
    if (log_ != nullptr) log_->Log("CLWAI057", INFO, "System input mute changed (%s)", enabledText(muted));
  }
  callback_(MicrophoneVolume, volume, muted, context_);
  source_.Notified(volume, muted);
}

uint32_t CMasterVolumeNotificationInput::Notifications() {
  Filum::Util::ScopedLock hold(&lock_);
  return source_.Notifications();
}

void CMasterVolumeNotificationInput::ReportState(float volume, bool muted, uint32_t seen) {
  Filum::Util::ScopedLock hold(&lock_);
  source_.Take(volume, muted, seen);
  if (callback_ == nullptr) return;
  callback_(SystemMicrophoneMute, source_.Volume(), source_.Muted(), context_);
  callback_(MicrophoneVolume, source_.Volume(), source_.Muted(), context_);
}

void CMasterVolumeNotificationOutput::OnNotify(float volume, bool muted) {
  if (log_ != nullptr)
    log_->Log("CLWAI053", INFO,
              "Received system output master volume change notification with volume %f and mute %s",
              static_cast<double>(volume), enabledText(muted));
  // After detach() the combined mute is no longer fed from here, but the master volume is still
  // reported.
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
