/*
 * Follows the volume and mute of one capture endpoint by giving the shared endpoint client its
 * target, its log texts and the two microphone fields of the statistics. Requests to read or set
 * go down to the base class, with the log wording supplied here. Sound events travel the other
 * way: they are filtered by kind, target and endpoint identifier, completed from the cached values
 * and sent on through OnNotify. Both paths share stats_ and guid_, which are read here under
 * lock_.
 */
#include "talk/base/logging.h"
#include "talk/media/devices/audiodevicelistener.h"
#include "talk/media/devices/audioendpointnotification.h"

namespace cricket {
namespace audio = kst::platform::audio;

namespace {
constexpr EndpointVolumeClient::Texts kMicTexts{
    "Core Audio: GetAudioEndPoint micguid = ",
    "Core Audio: Mic guid is present",
    "Core Audio: Unable to the audio device using mic guid hr = ",
    "Core Audio: Mic guid is empty",
    "Core Audio: Unable to get the default audio endpoint(mic) hr = ",
    "Core Audio: Failed to get the end point(mic) hr = ",
    "Core Audio: Failed to attach default end point(mic)",
    "Core Audio: Terminate micguid = ",
    "Core Audio: IAudioEndPointVolume pointer for mic is null",
    "Core Audio: Mic end point pointer is null",
    "Core Audio: Error while getting mic vol stats",
};
}  // namespace

MicVolumeNotification::MicVolumeNotification()
    : EndpointVolumeClient(audio::Target::Source, kMicTexts, &VolumeStats::mic_volume, &VolumeStats::mic_mute) {}

// The microphone has no session of ours to follow: the listener knows no capture stream.
HRESULT MicVolumeNotification::AttachDevListener(AudioDeviceListenerWin* listener, const std::string& id) {
  LOG(LS_INFO) << "Core Audio: AttachDevListener micguid = " << id;
  return Attach(listener, id);
}

HRESULT MicVolumeNotification::GetVolStats(VolumeStats* out) {
  std::lock_guard lock(lock_);
  // A result other than S_OK goes back unchanged and skips the log line, so a failed read never
  // prints values. The lock stays held for the log because that line reads stats_.
  if (const HRESULT result = ReadEndpoint(out); result != S_OK) return result;
  LOG(LS_INFO) << "Core Audio: Mic Volume = " << stats_.mic_volume << "Mic Mute State = " << (stats_.mic_mute ? 1 : 0);
  return S_OK;
}

bool MicVolumeNotification::SetMicVolume(float volume) {
  LOG(LS_INFO) << "Core Audio: Core Audio SetMicVolume called";
  return SetEndpointVolume(volume, {"Core Audio: mic endpoint volume is null",
                                    "Core Audio: Error while setting master mic volume hr = ",
                                    "Core Audio: Error while setting mic vol"});
}

bool MicVolumeNotification::SetMicMute(bool mute) {
  LOG(LS_INFO) << "Core Audio: Core Audio SetMicMute called, with value " << (mute ? 1 : 0);
  return SetEndpointMute(mute, {"Core Audio: mic endpoint volume is null",
                                "Core Audio: Error while setting master mic mute hr = ",
                                "Core Audio: Error while setting mic mute"});
}

void MicVolumeNotification::OnNotify(float volume, bool mute) {
  Notify(&VolumeStats::mic_volume, &VolumeStats::mic_mute, volume, mute, &AudioDeviceListenerWin::OnMicVolumeNotify,
         "Core Audio: Audio device listener is null while sending notification for mic vol stats");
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
    // The cached pair is the starting point: a value that Complete leaves untouched goes out as
    // the last known one instead of uninitialised. Copying it also lets the lock go before
    // Complete and OnNotify run.
    volume = stats_.mic_volume, mute = stats_.mic_mute;
  }
  Complete(event, &volume, &mute, true);
  OnNotify(volume, mute);
}

}  // namespace cricket
