// System volume and mute of an open device, reported to the sub-system's owner: the
// microphone's endpoint for capture; the speaker's endpoint and this program's stream (the
// session) for render, whose mute is the two combined.
#pragma once

#include <cstdint>

#include "Filum/Util/Lock.h"

namespace Filum::Util {
class LogFrontend;
}

namespace OVCL {

enum SystemVolumeChangeType : int32_t {
  SystemMicrophoneMute = 0,
  SystemSpeakerMute = 1,
  MicrophoneVolume = 2,
  MasterOutputVolume = 3,
  ApplicationOutputVolume = 4,
};

using VolumeCallback = void (*)(int32_t kind, float volume, uint8_t muted, void* context);

namespace WASAPI_Internal {

const char* enabledText(bool on);

// The last known volume and mute of one source (an endpoint or the session). Readings of the
// source race its notifications: the reader takes Notifications() before it reads and hands
// the count to Take, so a notification that came during the read, being newer, is kept.
// The owner's lock guards it.
class VolumeSource {
 public:
  uint32_t Notifications() const { return notifications_; }
  void Notified(float volume, bool muted) {
    volume_ = volume;
    muted_ = muted;
    ++notifications_;
  }
  void Take(float volume, bool muted, uint32_t seen) {
    if (seen != notifications_) return;
    volume_ = volume;
    muted_ = muted;
  }
  float Volume() const { return volume_; }
  bool Muted() const { return muted_; }

 private:
  uint32_t notifications_ = 0;
  float volume_ = 1.0f;
  bool muted_ = false;
};

class OutputMuteState {
 public:
  // The notification counts of both sources, taken before they are read for ReportState.
  struct Seen {
    uint32_t master = 0;
    uint32_t session = 0;
  };

  explicit OutputMuteState(Filum::Util::LogFrontend* log) : log_(log) {}
  void SetCallback(VolumeCallback callback, void* context);
  // Notified changes; each reports SystemSpeakerMute, under the lock, when the combined mute changes.
  void SetMasterMute(bool muted, float volume);
  void SetSessionMute(bool muted, float volume);
  Seen Notifications();
  // Takes a reading of both sources (a source notified since `seen` keeps the notified state)
  // and reports SystemSpeakerMute when the combined mute changed, or always with `announceMute`,
  // then ApplicationOutputVolume and MasterOutputVolume with the combined mute.
  void ReportState(float sessionVolume, bool sessionMute, float masterVolume, bool masterMute, Seen seen,
                   bool announceMute);
  bool IsMuted() const { return master_.Muted() || session_.Muted(); }

 private:
  void Set(VolumeSource* which, bool muted, float volume, const uint32_t* seen, const char* id,
           const char* format);
  void SetNotified(VolumeSource* which, bool muted, float volume, const char* id, const char* format);

  Filum::Util::Mutex lock_;
  VolumeSource master_;
  VolumeSource session_;
  VolumeCallback callback_ = nullptr;
  void* context_ = nullptr;
  Filum::Util::LogFrontend* log_;
};

class CMasterVolumeNotificationInput {
 public:
  CMasterVolumeNotificationInput(VolumeCallback callback, void* context, Filum::Util::LogFrontend* log)
      : callback_(callback), context_(context), log_(log) {}
  void OnNotify(float volume, bool muted);
  // Taken before the endpoint is read for ReportState.
  uint32_t Notifications();
  // Reports a reading of the endpoint as both kinds, so that a lane opened since the last
  // notification holds the state. A notification that came after `seen` is newer than the
  // reading: its state is reported instead.
  void ReportState(float volume, bool muted, uint32_t seen);

 private:
  VolumeCallback callback_;
  void* context_;
  Filum::Util::LogFrontend* log_;
  // Notifications and readings report from different threads; the lock keeps the newest last.
  Filum::Util::Mutex lock_;
  VolumeSource source_;
};

class CMasterVolumeNotificationOutput {
 public:
  CMasterVolumeNotificationOutput(OutputMuteState* state, VolumeCallback callback, void* context,
                                  Filum::Util::LogFrontend* log)
      : state_(state), callback_(callback), context_(context), log_(log) {}
  void OnNotify(float volume, bool muted);
  void detach() { state_ = nullptr; }

 private:
  OutputMuteState* state_;
  VolumeCallback callback_;
  void* context_;
  Filum::Util::LogFrontend* log_;
};

class CSessionVolumeNotification {
 public:
  CSessionVolumeNotification(OutputMuteState* state, VolumeCallback callback, void* context,
                             Filum::Util::LogFrontend* log)
      : state_(state), callback_(callback), context_(context), log_(log) {}
  void OnSimpleVolumeChanged(float volume, bool muted);
  void detach() { state_ = nullptr; }

 private:
  OutputMuteState* state_;
  VolumeCallback callback_;
  void* context_;
  Filum::Util::LogFrontend* log_;
};

}  // namespace WASAPI_Internal
}  // namespace OVCL
