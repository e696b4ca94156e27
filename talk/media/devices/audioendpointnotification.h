// The three clients that tie the audio device listener to the sound server: endpoint changes
// (arrivals, removals, default changes), the speaker's volume, mute and audio session (our
// playback stream), and the microphone's volume and mute. Each is reference counted; the
// listener holds one of each for its life, attaches them at every endpoint change and
// terminates them before re-attaching. Their notifications run on the server's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/audio/AudioService.h"
#include "talk/media/devices/win32devicemanager.h"

namespace cricket {

using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);

class AudioDeviceListenerWin;

// Counted object: starts at 0; the last Release terminates and deletes it.
class CountedNotification {
 public:
  unsigned long AddRef() { return ++count_; }
  unsigned long Release();

 protected:
  virtual ~CountedNotification() = default;
  virtual void Terminate() = 0;

 private:
  std::atomic<unsigned long> count_{0};
};

// A counted reference to one of the clients.
template <class T>
class NotificationRef {
 public:
  explicit NotificationRef(T* object) : object_(object) {
    if (object_) object_->AddRef();
  }
  ~NotificationRef() {
    if (object_) object_->Release();
  }
  NotificationRef(const NotificationRef&) = delete;
  NotificationRef& operator=(const NotificationRef&) = delete;
  T* operator->() const { return object_; }
  T* get() const { return object_; }

 private:
  T* object_;
};

class AudioEndPointNotification final : public CountedNotification, private kst::platform::audio::AudioEventListener {
 public:
  // Follows the server's device events for the listener.
  HRESULT Register(AudioDeviceListenerWin* listener);
  void Terminate() override;

  // The server's events as the endpoint notifications: state 1 active (an arrival), 4 not
  // present (a removal); flow 0 render, 1 capture.
  HRESULT OnDeviceStateChanged(const std::string& id, unsigned long state);
  HRESULT OnDefaultDeviceChanged(int flow, int role, const std::string& id);

 private:
  void onAudioEvent(const kst::platform::audio::AudioEvent& event) override;
  void logDeviceName(const std::string& id);

  std::mutex lock_;  // registered_ and listener_: set and cleared around the server's calls
  bool registered_ = false;
  AudioDeviceListenerWin* listener_ = nullptr;
};

// What the speaker and microphone clients share: one endpoint of a side by id, registration with
// the sound server, the endpoint's volume and mute, and the notifications to the listener.
class EndpointVolumeClient : public CountedNotification, private kst::platform::audio::AudioEventListener {
 public:
  void Terminate() override;
  std::string GetGUID();

  // The log texts that name the endpoint.
  struct Texts {
    const char* lookup;          // "GetAudioEndPoint ...guid = "
    const char* present;         // the id was given
    const char* notFound;        // the given id is not on the server
    const char* empty;           // no id: the default is used
    const char* noDefault;       // the server has no default
    const char* attachFailed;    // the lookup failed, with its result
    const char* notAttached;     // ... and the attach with it
    const char* terminate;       // "Terminate ...guid = "
    const char* neverAttached;   // terminated before any attach
    const char* statsNotAttached;
    const char* statsFailed;
  };
  // The texts of one setter.
  struct SetTexts {
    const char* notAttached;
    const char* failedResult;  // followed by the result
    const char* failed;
  };

 protected:
  EndpointVolumeClient(kst::platform::audio::Target side, const Texts& texts,
                       float VolumeStats::*volume, bool VolumeStats::*mute);

  // Looks the endpoint up and follows the server's events; the endpoint's values are unknown again.
  HRESULT Attach(AudioDeviceListenerWin* listener, const std::string& id);
  // Under lock_: reads the endpoint's values into stats_ and out.
  HRESULT ReadEndpoint(VolumeStats* out);
  bool SetEndpointVolume(float volume, const SetTexts& texts);
  bool SetEndpointMute(bool mute, const SetTexts& texts);
  // Stores a pair of values and hands the record to the listener, unless it repeats the last.
  void Notify(float VolumeStats::*volumeField, bool VolumeStats::*muteField, float volume, bool mute,
              void (AudioDeviceListenerWin::*deliver)(const VolumeStats&), const char* noListener);
  // A volume or mute event gives one value; the other is the last known, read from the endpoint
  // when none is known and readMissing.
  void Complete(const kst::platform::audio::AudioEvent& event, float* volume, bool* mute, bool readMissing) const;

  std::mutex lock_;  // everything below: the server's thread and the listener's meet here
  bool registered_ = false;
  AudioDeviceListenerWin* listener_ = nullptr;
  std::string guid_;
  VolumeStats stats_;

 private:
  HRESULT GetAudioEndPoint(const std::string& id);
  // apply(guid) on the endpoint when attached.
  template <class Apply>
  bool ApplyToEndpoint(Apply apply, const SetTexts& texts);

  const kst::platform::audio::Target side_;
  const Texts& texts_;
  float VolumeStats::*const volume_;
  bool VolumeStats::*const mute_;
};

class SpeakerVolumeNotification final : public EndpointVolumeClient {
 public:
  SpeakerVolumeNotification();
  // The speaker by id (empty: the server's default): its volume and mute and our stream's.
  HRESULT AttachDefaultEndpoint(AudioDeviceListenerWin* listener, const std::string& id);
  // Fills the session and speaker parts of the record.
  HRESULT GetVolStats(VolumeStats* stats);
  bool SetSessionVolume(float volume);
  bool SetSpeakerSessionMute(bool mute);
  bool SetSpeakerEndpointVolume(float volume);
  bool SetSpeakerEndpointMute(bool mute);
  // Our playback stream, whose volume and mute are the audio session's; null for none. It
  // stays across attaches: the voice engine sets it.
  void SetSession(kst::platform::audio::PlaybackStream* stream);

  // The server's notifications.
  void OnNotify(float volume, bool mute);
  void OnSimpleVolumeChanged(float volume, bool mute);
  void OnSessionDisconnected(AudioSessionDisconnectReason reason);

 private:
  void onAudioEvent(const kst::platform::audio::AudioEvent& event) override;

  // Under lock_.
  kst::platform::audio::PlaybackStream* session_ = nullptr;
  std::string sessionSink_;
};

class MicVolumeNotification final : public EndpointVolumeClient {
 public:
  MicVolumeNotification();
  // The microphone by id (empty: the server's default).
  HRESULT AttachDevListener(AudioDeviceListenerWin* listener, const std::string& id);
  // Fills the microphone part of the record.
  HRESULT GetVolStats(VolumeStats* stats);
  bool SetMicVolume(float volume);
  bool SetMicMute(bool mute);

  void OnNotify(float volume, bool mute);

 private:
  void onAudioEvent(const kst::platform::audio::AudioEvent& event) override;
};

}  // namespace cricket
