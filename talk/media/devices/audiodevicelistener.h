// cricket::AudioDeviceListenerWin: the endpoint side of the device manager. It selects the
// speaker and microphone (the server's defaults or given names), applies their volumes and mutes
// on its own thread, keeps the current volume statistics and relays the volume, mute, device and
// session notifications of its three endpoint clients to the watcher, which turns them into the
// manager's signals.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/audio/AudioService.h"
#include "platform/audio/PlaybackSessions.h"
#include "talk/base/messagehandler.h"
#include "talk/base/thread.h"
#include "talk/media/devices/audioendpointnotification.h"
#include "talk/media/devices/win32devicemanager.h"

namespace cricket {

enum AudioListenerMessage : std::uint32_t {
  MSG_CHANGE_ENDPOINT_MIC = 0,
  MSG_CHANGE_ENDPOINT_SPEAKER = 1,
  MSG_SEND_VOLUME_STATS = 2,
  MSG_SET_SPEAKER_ENDPOINT_MUTE = 3,
  MSG_SET_SPEAKER_ENDPOINT_VOLUME = 4,
  MSG_SET_SESSION_MUTE = 5,
  MSG_SET_SESSION_VOLUME = 6,
  MSG_CHANGE_ENDPOINT_MIC_TIMEOUT = 7,
  MSG_GET_VOLUME_STATS_TIMEOUT = 9,
  MSG_SET_MIC_VOLUME = 10,
  MSG_SET_MIC_MUTE = 11,
  MSG_SESSION_DISCONNECTED = 12,
};

const char* AudioSessionDisconnectReasonText(int reason);
const char* AudioSessionStateName(int state);

// What the listener reports to; the watcher in the product, a recorder in tests.
class AudioListenerWatcher {
 public:
  virtual ~AudioListenerWatcher() = default;
  virtual void OnCoreAudioDeviceChange(bool arrival) = 0;
  virtual void SendVolumeStats(const VolumeStats& stats) = 0;
  virtual void SendSessionDisconnect(AudioSessionDisconnectReason reason) = 0;
  virtual bool IsSessionEventsEnabled() const = 0;
};

class AudioDeviceListenerWin : public talk_base::MessageHandler, private kst::platform::audio::PlaybackSessionObserver {
 public:
  AudioDeviceListenerWin();
  ~AudioDeviceListenerWin() override;

  // Empty ids select the server's defaults; fails when a named device is not there.
  HRESULT AttachWatcher(AudioListenerWatcher* watcher, const std::string& speakerId, const std::string& micId);
  void Terminate();
  void PostSetMicGUID(const std::string& id);
  void PostSetSpeakerGUID(const std::string& id);
  // Block the caller up to the time-out; never call them on the listener's thread.
  bool PostSetDeviceGUIDTimeout(bool microphone, const std::string& id, int timeoutMs);
  HRESULT PostGetCurrentVolStats(VolumeStats* stats, int timeoutMs);
  HRESULT GetCurrentVolStats(VolumeStats* stats);
  // Logs each active speaker's opt-out and changes nothing: the server has no ducking to opt
  // out of. Fails when the speakers cannot be listed.
  bool DisableDucking();
  bool GetAudioHardwareDetailsFromDeviceId(int dataFlow, const std::string& id, std::string* vendor,
                                           std::string* product, std::string* bus, std::string* key, bool keyPrefix);
  // Posts a typed value to the listener's own thread.
  template <class T>
  void Post(std::uint32_t id, const T& value) {
    thread_.Post(this, id, new talk_base::TypedMessageData<T>(value));
  }
  // The playback stream whose volume and mute are the audio session's; null for none. With
  // session events on, the removal of its sink is reported as a session disconnect (reason 0).
  void SetSessionStream(kst::platform::audio::PlaybackStream* stream);
  HRESULT PostSessionDisconnect(AudioSessionDisconnectReason reason);

  // From the endpoint clients, on the sound server's thread.
  void OnMicVolumeNotify(const VolumeStats& client);
  void OnSystemVolumeNotify(const VolumeStats& client);
  void OnSessionVolumeNotify(const VolumeStats& client);
  HRESULT OnDeviceStateChanged(bool arrival);
  bool IsSessionEventsEnabled();

  void OnMessage(talk_base::Message* msg) override;

 private:
  // Our playback stream, as it opens and closes, is the speaker's audio session.
  void onPlaybackSessionOpened(kst::platform::audio::PlaybackStream* stream) override;
  void onPlaybackSessionClosing(kst::platform::audio::PlaybackStream* stream) override;
  HRESULT SetGUID(bool microphone, const std::string& id);
  void PostStats();
  AudioListenerWatcher* currentWatcher();

  NotificationRef<AudioEndPointNotification> endpoint_{new AudioEndPointNotification};
  NotificationRef<SpeakerVolumeNotification> speaker_{new SpeakerVolumeNotification};
  NotificationRef<MicVolumeNotification> mic_{new MicVolumeNotification};
  std::recursive_mutex lock_;  // endpoint changes, setters, statistics reads, Terminate
  AudioListenerWatcher* watcher_ = nullptr;
  bool needsReattach_ = true;
  std::mutex statsLock_;  // the notification threads write, others copy: each copy is whole
  VolumeStats stats_;
  talk_base::Thread thread_;
  kst::platform::audio::PlaybackStream* followedSession_ = nullptr;  // under the sessions' own lock
};

}  // namespace cricket
