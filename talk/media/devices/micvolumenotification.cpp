#include "talk/base/logging.h"
#include "talk/media/devices/audiodevicelistener.h"
#include "talk/media/devices/audioendpointnotification.h"
#include "talk/media/devices/endpointlookup.h"

namespace cricket {
namespace audio = kst::platform::audio;
using namespace endpoints;

HRESULT MicVolumeNotification::GetAudioEndPoint(const std::string& id) {
  LOG(LS_INFO) << "Core Audio: GetAudioEndPoint micguid = " << id;
  {
    std::lock_guard lock(lock_);
    guid_ = id;
  }
  if (!id.empty()) {
    LOG(LS_INFO) << "Core Audio: Mic guid is present";
    if (exists(audio::Target::Source, id)) return S_OK;
    LOG(LS_ERROR) << "Core Audio: Unable to the audio device using mic guid hr = " << std::hex
                  << static_cast<std::uint32_t>(E_FAIL) << " GetLastError = 0";
    return E_FAIL;
  }
  LOG(LS_INFO) << "Core Audio: Mic guid is empty";
  const std::string found = defaultOf(audio::Target::Source);
  if (found.empty()) {
    LOG(LS_ERROR) << "Core Audio: Unable to get the default audio endpoint(mic) hr = " << std::hex
                  << static_cast<std::uint32_t>(E_FAIL) << " GetLastError = 0";
    return E_FAIL;
  }
  std::lock_guard lock(lock_);
  guid_ = found;
  return S_OK;
}

// The microphone has no session of ours to follow: the listener knows no capture stream.
HRESULT MicVolumeNotification::AttachDevListener(AudioDeviceListenerWin* listener, const std::string& id) {
  LOG(LS_INFO) << "Core Audio: AttachDevListener micguid = " << id;
  HRESULT result = GetAudioEndPoint(id);
  if (result < 0) {
    LOG(LS_ERROR) << "Core Audio: Failed to get the end point(mic) hr = " << std::hex
                  << static_cast<std::uint32_t>(result) << " 0";
    LOG(LS_ERROR) << "Core Audio: Failed to attach default end point(mic)";
    return result;
  }
  bool registered;
  {
    std::lock_guard lock(lock_);
    registered = registered_;
    listener_ = listener;
    registered_ = true;
    stats_.mic_volume = -1.0f;
    stats_.mic_mute = false;
  }
  if (!registered) audio::audioService().addListener(this);
  return S_OK;
}

void MicVolumeNotification::Terminate() {
  bool registered;
  {
    std::lock_guard lock(lock_);
    LOG(LS_INFO) << "Core Audio: Terminate micguid = " << guid_;
    registered = registered_;
  }
  if (registered) audio::audioService().removeListener(this);
  else LOG(LS_INFO) << "Core Audio: IAudioEndPointVolume pointer for mic is null";
  std::lock_guard lock(lock_);
  registered_ = false;
  listener_ = nullptr;
}

std::string MicVolumeNotification::GetGUID() {
  std::lock_guard lock(lock_);
  return guid_;
}

HRESULT MicVolumeNotification::GetVolStats(VolumeStats* out) {
  std::lock_guard lock(lock_);
  if (!registered_) {
    LOG(LS_ERROR) << "Core Audio: Mic end point pointer is null";
    return E_FAIL;
  }
  int volume = 0;
  bool mute = false;
  auto& service = audio::audioService();
  if (!service.volume(audio::Target::Source, guid_, &volume) || !service.mute(audio::Target::Source, guid_, &mute)) {
    LOG(LS_ERROR) << "Core Audio: Error while getting master volume";
    LOG(LS_ERROR) << "Core Audio: Error while getting mic vol stats";
    return E_FAIL;
  }
  stats_.mic_volume = toScalar(volume);
  stats_.mic_mute = mute;
  out->mic_volume = stats_.mic_volume;
  out->mic_mute = stats_.mic_mute;
  LOG(LS_INFO) << "Core Audio: Mic Volume = " << stats_.mic_volume << "Mic Mute State = " << (stats_.mic_mute ? 1 : 0);
  return S_OK;
}

bool MicVolumeNotification::SetMicVolume(float volume) {
  LOG(LS_INFO) << "Core Audio: Core Audio SetMicVolume called";
  std::string guid;
  bool registered;
  {
    std::lock_guard lock(lock_);
    guid = guid_;
    registered = registered_;
  }
  if (!registered) {
    LOG(LS_ERROR) << "Core Audio: mic endpoint volume is null";
  } else if (audio::audioService().setVolume(audio::Target::Source, guid, fromScalar(volume))) {
    return true;
  } else {
    LOG(LS_ERROR) << "Core Audio: Error while setting master mic volume hr = " << std::hex
                  << static_cast<std::uint32_t>(E_FAIL) << " GetLastError = 0";
  }
  LOG(LS_ERROR) << "Core Audio: Error while setting mic vol";
  return false;
}

bool MicVolumeNotification::SetMicMute(bool mute) {
  LOG(LS_INFO) << "Core Audio: Core Audio SetMicMute called, with value " << (mute ? 1 : 0);
  std::string guid;
  bool registered;
  {
    std::lock_guard lock(lock_);
    guid = guid_;
    registered = registered_;
  }
  if (!registered) {
    LOG(LS_ERROR) << "Core Audio: mic endpoint volume is null";
  } else if (audio::audioService().setMute(audio::Target::Source, guid, mute)) {
    return true;
  } else {
    LOG(LS_ERROR) << "Core Audio: Error while setting master mic mute hr = " << std::hex
                  << static_cast<std::uint32_t>(E_FAIL) << " GetLastError = 0";
  }
  LOG(LS_ERROR) << "Core Audio: Error while setting mic mute";
  return false;
}

void MicVolumeNotification::OnNotify(float volume, bool mute) {
  VolumeStats copy;
  AudioDeviceListenerWin* listener;
  {
    std::lock_guard lock(lock_);
    if (unchanged(stats_.mic_volume, volume, stats_.mic_mute, mute)) return;
    stats_.mic_volume = volume;
    stats_.mic_mute = mute;
    copy = stats_;
    listener = listener_;
  }
  if (listener) listener->OnMicVolumeNotify(copy);
  else LOG(LS_ERROR) << "Core Audio: Audio device listener is null while sending notification for mic vol stats";
}

void MicVolumeNotification::onAudioEvent(const audio::AudioEvent& event) {
  using Kind = audio::AudioEvent::Kind;
  if ((event.kind != Kind::VolumeChanged && event.kind != Kind::MuteChanged) || event.target != audio::Target::Source)
    return;
  float volume;
  bool mute;
  {
    std::lock_guard lock(lock_);
    if (event.identifier != guid_) return;
    volume = stats_.mic_volume, mute = stats_.mic_mute;
  }
  // Each event carries one value; the other is the last one known, read when none is.
  auto& service = audio::audioService();
  const bool unknown = volume < 0;
  if (event.kind == Kind::VolumeChanged) {
    volume = toScalar(event.volume);
    bool read = false;
    if (unknown && service.mute(audio::Target::Source, event.identifier, &read)) mute = read;
  } else {
    mute = event.mute;
    int read = 0;
    if (unknown && service.volume(audio::Target::Source, event.identifier, &read)) volume = toScalar(read);
  }
  OnNotify(volume, mute);
}

}  // namespace cricket
