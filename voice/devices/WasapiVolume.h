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

class OutputMuteState {
 public:
  explicit OutputMuteState(Filum::Util::LogFrontend* log) : log_(log) {}
  void SetCallback(VolumeCallback callback, void* context);
  // Each reports SystemSpeakerMute, under the lock, when the combined mute changes.
  void SetMasterMute(bool muted, float volume);
  void SetSessionMute(bool muted, float volume);
  bool IsMuted() const { return master_ || session_; }

 private:
  void Set(bool* which, bool muted, float volume, const char* id, const char* format);

  Filum::Util::Mutex lock_;
  bool master_ = false;
  bool session_ = false;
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
  uint32_t notifications_ = 0;
  float lastVolume_ = 1.0f;
  bool lastMute_ = false;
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
