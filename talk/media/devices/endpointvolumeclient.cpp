/*
 * Holds what the speaker and microphone clients have in common: finding an endpoint, registering
 * with the sound server, setting volume and mute, and passing changes on to the listener. Attach
 * resolves the id into guid_, which later reads and setters use as their target. stats_ keeps the
 * last known values, and Notify compares against them to drop repeats. Volumes are scalars from 0
 * to 1 here and are converted to the server's integer scale at each call, with -1 standing for
 * unknown.
 */
#include "talk/base/logging.h"
#include "talk/media/devices/audiodevicelistener.h"
#include "talk/media/devices/audioendpointnotification.h"
#include "talk/media/devices/endpointlookup.h"

namespace cricket {
namespace audio = kst::platform::audio;
using namespace endpoints;

// The member pointers choose which fields of VolumeStats this client owns, so the same code serves
// either side. texts is kept by reference and must outlive the client.
EndpointVolumeClient::EndpointVolumeClient(audio::Target side, const Texts& texts, float VolumeStats::*volume,
                                           bool VolumeStats::*mute)
    : side_(side), texts_(texts), volume_(volume), mute_(mute) {}

// guid_ takes the requested id before the lookup, so a failed one still leaves that id for later
// logs. An empty id is replaced by the default's identifier once that is found.
HRESULT EndpointVolumeClient::GetAudioEndPoint(const std::string& id) {
  LOG(LS_INFO) << texts_.lookup << id;
  {
    std::lock_guard lock(lock_);
    guid_ = id;
  }
  if (!id.empty()) {
    LOG(LS_INFO) << texts_.present;
    if (exists(side_, id)) return S_OK;
    LOG(LS_ERROR) << texts_.notFound << std::hex << static_cast<std::uint32_t>(E_FAIL) << " GetLastError = 0";
    return E_FAIL;
  }
  LOG(LS_INFO) << texts_.empty;
  const std::string found = defaultOf(side_);
  if (found.empty()) {
    LOG(LS_ERROR) << texts_.noDefault << std::hex << static_cast<std::uint32_t>(E_FAIL) << " GetLastError = 0";
    return E_FAIL;
  }
  std::lock_guard lock(lock_);
  guid_ = found;
  return S_OK;
}

HRESULT EndpointVolumeClient::Attach(AudioDeviceListenerWin* listener, const std::string& id) {
  HRESULT result = GetAudioEndPoint(id);
  if (result < 0) {
    LOG(LS_ERROR) << texts_.attachFailed << std::hex << static_cast<std::uint32_t>(result) << " 0";
    LOG(LS_ERROR) << texts_.notAttached;
    return result;
  }
  bool registered;
  {
    std::lock_guard lock(lock_);
    // The old flag is read before it is set, so attaching again changes the endpoint and listener
    // without adding this client to the server twice.
    registered = registered_;
    listener_ = listener;
    registered_ = true;
    // Values of another endpoint are not this one's: the first notification passes again.
    stats_.*volume_ = -1.0f;
    // The volume alone forces the pass: -1 differs from every scalar between 0 and 1, whatever the
    // mute.
    stats_.*mute_ = false;
  }
  if (!registered) audio::audioService().addListener(this);
  return S_OK;
}

void EndpointVolumeClient::Terminate() {
  bool registered;
  {
    std::lock_guard lock(lock_);
    LOG(LS_INFO) << texts_.terminate << guid_;
    registered = registered_;
  }
  // Called with lock_ released, because an event in flight may need it in Notify.
  if (registered) audio::audioService().removeListener(this);
  else LOG(LS_INFO) << texts_.neverAttached;
  std::lock_guard lock(lock_);
  registered_ = false;
  listener_ = nullptr;
}

std::string EndpointVolumeClient::GetGUID() {
  std::lock_guard lock(lock_);
  return guid_;
}

// The caller already holds lock_, which is not recursive, so it must not be taken here. Both
// values are read before anything is stored; a failure leaves stats_ and out as they were. After a
// success, a notification repeating these values is dropped by Notify.
HRESULT EndpointVolumeClient::ReadEndpoint(VolumeStats* out) {
  if (!registered_) {
    LOG(LS_ERROR) << texts_.statsNotAttached;
    return E_FAIL;
  }
  int volume = 0;
  bool mute = false;
  auto& service = audio::audioService();
  if (!service.volume(side_, guid_, &volume) || !service.mute(side_, guid_, &mute)) {
    LOG(LS_ERROR) << "Core Audio: Error while getting master volume";
    LOG(LS_ERROR) << texts_.statsFailed;
    return E_FAIL;
  }
  stats_.*volume_ = toScalar(volume);
  stats_.*mute_ = mute;
  out->*volume_ = stats_.*volume_;
  out->*mute_ = stats_.*mute_;
  return S_OK;
}

// Works on a copy of guid_ so that the server is called without lock_. Either failure logs its own
// cause first and then the common text.
template <class Apply>
bool EndpointVolumeClient::ApplyToEndpoint(Apply apply, const SetTexts& texts) {
  std::string guid;
  bool registered;
  {
    std::lock_guard lock(lock_);
    guid = guid_;
    registered = registered_;
  }
  if (!registered) {
    LOG(LS_ERROR) << texts.notAttached;
  } else if (apply(guid)) {
    return true;
  } else {
    LOG(LS_ERROR) << texts.failedResult << std::hex << static_cast<std::uint32_t>(E_FAIL) << " GetLastError = 0";
  }
  LOG(LS_ERROR) << texts.failed;
  return false;
}

// fromScalar clamps first, so 1.5 sets the same volume as 1.0.
bool EndpointVolumeClient::SetEndpointVolume(float volume, const SetTexts& texts) {
  return ApplyToEndpoint(
      [&](const std::string& guid) { return audio::audioService().setVolume(side_, guid, fromScalar(volume)); }, texts);
}

bool EndpointVolumeClient::SetEndpointMute(bool mute, const SetTexts& texts) {
  return ApplyToEndpoint([&](const std::string& guid) { return audio::audioService().setMute(side_, guid, mute); },
                         texts);
}

void EndpointVolumeClient::Notify(float VolumeStats::*volumeField, bool VolumeStats::*muteField, float volume,
                                  bool mute, void (AudioDeviceListenerWin::*deliver)(const VolumeStats&),
                                  const char* noListener) {
  VolumeStats copy;
  AudioDeviceListenerWin* listener;
  {
    std::lock_guard lock(lock_);
    // Comparing and storing happen under one lock. After 0.4 unmuted, another 0.4 unmuted stops
    // here, but 0.4 muted passes and delivers the whole record.
    if (unchanged(stats_.*volumeField, volume, stats_.*muteField, mute)) return;
    stats_.*volumeField = volume;
    stats_.*muteField = mute;
    copy = stats_;
    listener = listener_;
  }
  if (listener) (listener->*deliver)(copy);
  else LOG(LS_ERROR) << noListener;
}

void EndpointVolumeClient::Complete(const audio::AudioEvent& event, float* volume, bool* mute,
                                    bool readMissing) const {
  // Must be worked out before the event's value overwrites the -1 marker. With volume at -1 and
  // readMissing set, a volume event also fetches the mute, and a mute event the volume. If that
  // read fails, the caller's value stays.
  const bool unknown = *volume < 0 && readMissing;
  if (event.kind == audio::AudioEvent::Kind::VolumeChanged) {
    *volume = toScalar(event.volume);
    bool read = false;
    if (unknown && audio::audioService().mute(side_, event.identifier, &read)) *mute = read;
  } else {
    *mute = event.mute;
    int read = 0;
    if (unknown && audio::audioService().volume(side_, event.identifier, &read)) *volume = toScalar(read);
  }
}

}  // namespace cricket
