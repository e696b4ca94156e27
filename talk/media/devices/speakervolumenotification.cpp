#include "talk/base/logging.h"
#include "talk/media/devices/audiodevicelistener.h"
#include "talk/media/devices/audioendpointnotification.h"
#include "talk/media/devices/endpointlookup.h"

namespace cricket {
namespace audio = kst::platform::audio;
using namespace endpoints;

HRESULT SpeakerVolumeNotification::GetAudioEndPoint(const std::string& id) {
  LOG(LS_INFO) << "Core Audio: GetAudioEndPoint speakerGUID = " << id;
  {
    std::lock_guard lock(lock_);
    guid_ = id;
  }
  if (!id.empty()) {
    LOG(LS_INFO) << "Core Audio: Speaker guid is present";
    if (exists(audio::Target::Sink, id)) return S_OK;
    LOG(LS_ERROR) << "Core Audio: Unable to get the audio device  using speaker guid hr = " << std::hex
                  << static_cast<std::uint32_t>(E_FAIL) << " GetLastError = 0";
    return E_FAIL;
  }
  LOG(LS_INFO) << "Core Audio: Speaker guid is empty";
  const std::string found = defaultOf(audio::Target::Sink);
  if (found.empty()) {
    LOG(LS_ERROR) << "Core Audio: Unable to get the default audio endpoint hr = " << std::hex
                  << static_cast<std::uint32_t>(E_FAIL) << " GetLastError = 0";
    return E_FAIL;
  }
  std::lock_guard lock(lock_);
  guid_ = found;
  return S_OK;
}

HRESULT SpeakerVolumeNotification::AttachDefaultEndpoint(AudioDeviceListenerWin* listener, const std::string& id) {
  HRESULT result = GetAudioEndPoint(id);
  if (result < 0) {
    LOG(LS_ERROR) << "Core Audio: Failed to get the default endpoint hr = " << std::hex
                  << static_cast<std::uint32_t>(result) << " 0";
    LOG(LS_ERROR) << "Core Audio: Failed to attach default end point(speaker)";
    return result;
  }
  bool registered;
  {
    std::lock_guard lock(lock_);
    registered = registered_;
    listener_ = listener;
    registered_ = true;
    // Values of another speaker are not this one's: the first notification passes again.
    stats_.system_volume = -1.0f;
    stats_.system_mute = false;
  }
  if (!registered) audio::audioService().addListener(this);
  return S_OK;
}

void SpeakerVolumeNotification::Terminate() {
  bool registered;
  {
    std::lock_guard lock(lock_);
    LOG(LS_INFO) << "Core Audio: Terminate speakerguid = " << guid_;
    registered = registered_;
  }
  if (registered) audio::audioService().removeListener(this);
  else LOG(LS_INFO) << "Core Audio: IAudioEndPointVolume pointer for speaker is null";
  std::lock_guard lock(lock_);
  registered_ = false;
  listener_ = nullptr;
}

std::string SpeakerVolumeNotification::GetGUID() {
  std::lock_guard lock(lock_);
  return guid_;
}

void SpeakerVolumeNotification::SetSession(audio::PlaybackStream* stream) {
  std::string sink = stream ? stream->sink() : std::string();
  std::lock_guard lock(lock_);
  session_ = stream;
  sessionSink_ = std::move(sink);
  stats_.session_volume = -1.0f;
  stats_.session_mute = false;
}

HRESULT SpeakerVolumeNotification::GetVolStats(VolumeStats* out) {
  std::lock_guard lock(lock_);
  int volume = 0;
  bool mute = false;
  // Without our stream there is no session to read: its values stay as they were.
  if (session_) {
    if (!session_->volume(&volume) || !session_->mute(&mute)) {
      LOG(LS_ERROR) << "Core Audio: Error while getting session vol";
      return E_FAIL;
    }
    stats_.session_volume = toScalar(volume);
    stats_.session_mute = mute;
    out->session_volume = stats_.session_volume;
    out->session_mute = stats_.session_mute;
  }
  if (!registered_) {
    LOG(LS_ERROR) << "Core Audio: Speaker end point pointer is null";
    return E_FAIL;
  }
  auto& service = audio::audioService();
  if (!service.volume(audio::Target::Sink, guid_, &volume) || !service.mute(audio::Target::Sink, guid_, &mute)) {
    LOG(LS_ERROR) << "Core Audio: Error while getting master volume";
    LOG(LS_ERROR) << "Core Audio: Error while getting speaker system vol stats";
    return E_FAIL;
  }
  stats_.system_volume = toScalar(volume);
  stats_.system_mute = mute;
  out->system_volume = stats_.system_volume;
  out->system_mute = stats_.system_mute;
  LOG(LS_INFO) << "Core Audio: System Volume = " << stats_.system_volume << " System Mute State = "
               << (stats_.system_mute ? 1 : 0) << " Session Volume = " << stats_.session_volume
               << " Session mute State = " << (stats_.session_mute ? 1 : 0);
  return S_OK;
}

bool SpeakerVolumeNotification::SetSessionVolume(float volume) {
  LOG(LS_INFO) << "Core Audio: Core Audio SetSessionVolume called";
  std::lock_guard lock(lock_);
  if (!session_) {
    LOG(LS_ERROR) << "Core Audio: Audio session manager is null";
  } else if (session_->setVolume(fromScalar(volume))) {
    return true;
  } else {
    LOG(LS_ERROR) << "Core Audio: Error while setting session volume hr = " << E_FAIL << " GetLastError = 0";
  }
  LOG(LS_ERROR) << "Core Audio: Error while setting session vol";
  return false;
}

bool SpeakerVolumeNotification::SetSpeakerSessionMute(bool mute) {
  LOG(LS_INFO) << "Core Audio: Core Audio SetSpeakerSessionMute called";
  std::lock_guard lock(lock_);
  if (!session_) {
    LOG(LS_ERROR) << "Core Audio: Audio session manager is null";
  } else if (session_->setMute(mute)) {
    return true;
  } else {
    LOG(LS_ERROR) << "Core Audio: Error while setting session mute hr = " << std::hex
                  << static_cast<std::uint32_t>(E_FAIL) << " GetLastError = 0";
  }
  LOG(LS_ERROR) << "Core Audio: Error while setting session mute";
  return false;
}

bool SpeakerVolumeNotification::SetSpeakerEndpointVolume(float volume) {
  LOG(LS_INFO) << "Core Audio: Core Audio SetSpeakerEndpointVolume called";
  std::string guid;
  bool registered;
  {
    std::lock_guard lock(lock_);
    guid = guid_;
    registered = registered_;
  }
  if (!registered) {
    LOG(LS_ERROR) << "Core Audio: m_speakerEndPointVolume is null";
  } else if (audio::audioService().setVolume(audio::Target::Sink, guid, fromScalar(volume))) {
    return true;
  } else {
    LOG(LS_ERROR) << "Core Audio: Error while setting speaker endpoint volume hr = " << std::hex
                  << static_cast<std::uint32_t>(E_FAIL) << " GetLastError = 0";
  }
  LOG(LS_ERROR) << "Core Audio: Error while setting speaker endpoint vol";
  return false;
}

bool SpeakerVolumeNotification::SetSpeakerEndpointMute(bool mute) {
  LOG(LS_INFO) << "Core Audio: Core Audio SetSpeakerEndpointMute called";
  std::string guid;
  bool registered;
  {
    std::lock_guard lock(lock_);
    guid = guid_;
    registered = registered_;
  }
  if (!registered) {
    LOG(LS_ERROR) << "Core Audio: m_speakerEndPointVolume is null";
  } else if (audio::audioService().setMute(audio::Target::Sink, guid, mute)) {
    return true;
  } else {
    LOG(LS_ERROR) << "Core Audio: Error while setting speaker endpoint mute hr = " << std::hex
                  << static_cast<std::uint32_t>(E_FAIL) << " GetLastError = 0";
  }
  LOG(LS_ERROR) << "Error while setting speaker endpoint mute";
  return false;
}

void SpeakerVolumeNotification::OnNotify(float volume, bool mute) {
  VolumeStats copy;
  AudioDeviceListenerWin* listener;
  {
    std::lock_guard lock(lock_);
    if (unchanged(stats_.system_volume, volume, stats_.system_mute, mute)) return;
    stats_.system_volume = volume;
    stats_.system_mute = mute;
    copy = stats_;
    listener = listener_;
  }
  if (listener) listener->OnSystemVolumeNotify(copy);
  else LOG(LS_ERROR) << "Core Audio: Audio device listener is null while sending system vol stats";
}

void SpeakerVolumeNotification::OnSimpleVolumeChanged(float volume, bool mute) {
  VolumeStats copy;
  AudioDeviceListenerWin* listener;
  {
    std::lock_guard lock(lock_);
    if (unchanged(stats_.session_volume, volume, stats_.session_mute, mute)) return;
    stats_.session_volume = volume;
    stats_.session_mute = mute;
    copy = stats_;
    listener = listener_;
  }
  if (listener) listener->OnSessionVolumeNotify(copy);
  else LOG(LS_ERROR) << "Core Audio: Audio device listener is null while sending session vol stats";
}

void SpeakerVolumeNotification::OnSessionDisconnected(AudioSessionDisconnectReason reason) {
  LOG(LS_WARNING) << "cricket::SpeakerVolumeNotification::OnSessionDisconnected"
                  << " Audio Session Disconnected, DisConnectReason: " << AudioSessionDisconnectReasonText(reason);
  AudioDeviceListenerWin* listener;
  {
    std::lock_guard lock(lock_);
    listener = listener_;
  }
  if (listener && listener->IsSessionEventsEnabled()) listener->PostSessionDisconnect(reason);
}

void SpeakerVolumeNotification::onAudioEvent(const audio::AudioEvent& event) {
  using Kind = audio::AudioEvent::Kind;
  switch (event.kind) {
    case Kind::Removed: {
      bool lost;
      {
        std::lock_guard lock(lock_);
        lost = event.target == audio::Target::Sink && session_ && !sessionSink_.empty() &&
               event.identifier == sessionSink_;
        if (lost) sessionSink_.clear();
      }
      // Our stream ended with its sink: the session's device was removed.
      if (lost) OnSessionDisconnected(0);
      return;
    }
    case Kind::ServerLost: {
      bool lost;
      {
        std::lock_guard lock(lock_);
        // The removals that follow are the server's going, not the sink's.
        lost = session_ && !sessionSink_.empty();
        sessionSink_.clear();
      }
      if (lost) OnSessionDisconnected(1);
      return;
    }
    case Kind::VolumeChanged:
    case Kind::MuteChanged:
      break;
    default:
      return;
  }
  const bool volumeEvent = event.kind == Kind::VolumeChanged;
  float volume;
  bool mute;
  bool session;
  {
    std::lock_guard lock(lock_);
    if (event.target == audio::Target::Sink && event.identifier == guid_) {
      session = false;
      volume = stats_.system_volume, mute = stats_.system_mute;
    } else if (event.target == audio::Target::Stream && session_ && event.stream == session_->id()) {
      session = true;
      volume = stats_.session_volume, mute = stats_.session_mute;
    } else {
      return;
    }
  }
  // Each event carries one value; the other is the last one known, read when none is.
  const bool unknown = volume < 0;
  if (volumeEvent) {
    volume = toScalar(event.volume);
    bool read = false;
    if (unknown && !session && audio::audioService().mute(audio::Target::Sink, event.identifier, &read)) mute = read;
  } else {
    mute = event.mute;
    int read = 0;
    if (unknown && !session && audio::audioService().volume(audio::Target::Sink, event.identifier, &read))
      volume = toScalar(read);
  }
  if (session) OnSimpleVolumeChanged(volume, mute);
  else OnNotify(volume, mute);
}

}  // namespace cricket
