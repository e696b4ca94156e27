/*
 * Tracks two separate volume and mute pairs: the speaker endpoint's, handled through the shared
 * endpoint client, and that of our own playback stream, called the session. SetSession supplies
 * the stream, and until then session requests fail and reads leave the session fields alone.
 * Incoming sound events are sorted into endpoint changes, session changes and loss of the
 * session's device or server, each with its own path to the listener. lock_ guards the stream
 * pointer, the remembered sink name and the cached statistics, and is released before events are
 * passed on.
 */
#include "talk/base/logging.h"
#include "talk/media/devices/audiodevicelistener.h"
#include "talk/media/devices/audioendpointnotification.h"
#include "talk/media/devices/endpointlookup.h"

namespace cricket {
namespace audio = kst::platform::audio;
using namespace endpoints;

namespace {
constexpr EndpointVolumeClient::Texts kSpeakerTexts{
    "Core Audio: GetAudioEndPoint speakerGUID = ",
    "Core Audio: Speaker guid is present",
    "Core Audio: Unable to get the audio device  using speaker guid hr = ",
    "Core Audio: Speaker guid is empty",
    "Core Audio: Unable to get the default audio endpoint hr = ",
    "Core Audio: Failed to get the default endpoint hr = ",
    "Core Audio: Failed to attach default end point(speaker)",
    "Core Audio: Terminate speakerguid = ",
    "Core Audio: IAudioEndPointVolume pointer for speaker is null",
    "Core Audio: Speaker end point pointer is null",
    "Core Audio: Error while getting speaker system vol stats",
};
}  // namespace

SpeakerVolumeNotification::SpeakerVolumeNotification()
    : EndpointVolumeClient(audio::Target::Sink, kSpeakerTexts, &VolumeStats::system_volume,
                           &VolumeStats::system_mute) {}

HRESULT SpeakerVolumeNotification::AttachDefaultEndpoint(AudioDeviceListenerWin* listener, const std::string& id) {
  return Attach(listener, id);
}

// Null detaches the session. The stream is kept as a plain pointer and used by later reads, sets
// and events, so it must be replaced or cleared here before it is destroyed. Its sink name is
// fetched before the lock is taken, and remembered so that a later removal event can be matched by
// name.
void SpeakerVolumeNotification::SetSession(audio::PlaybackStream* stream) {
  std::string sink = stream ? stream->sink() : std::string();
  std::lock_guard lock(lock_);
  session_ = stream;
  sessionSink_ = std::move(sink);
  // Back to unknown, so the previous stream's volume is not reported as the new one's.
  stats_.session_volume = -1.0f;
  stats_.session_mute = false;
}

HRESULT SpeakerVolumeNotification::GetVolStats(VolumeStats* out) {
  std::lock_guard lock(lock_);
  int volume = 0;
  bool mute = false;
  // Without our stream there is no session to read: its values stay as they were.
  if (session_) {
    // Both values are read into locals first. If either read fails, stats_ and the caller's
    // structure keep what they had, and the endpoint is not read at all.
    if (!session_->volume(&volume) || !session_->mute(&mute)) {
      LOG(LS_ERROR) << "Core Audio: Error while getting session vol";
      return E_FAIL;
    }
    stats_.session_volume = toScalar(volume);
    stats_.session_mute = mute;
    out->session_volume = stats_.session_volume;
    out->session_mute = stats_.session_mute;
  }
  // The session part has already been copied out by now, so when this read fails the caller gets
  // an error code together with fresh session values.
  if (const HRESULT result = ReadEndpoint(out); result != S_OK) return result;
  LOG(LS_INFO) << "Core Audio: System Volume = " << stats_.system_volume << " System Mute State = "
               << (stats_.system_mute ? 1 : 0) << " Session Volume = " << stats_.session_volume
               << " Session mute State = " << (stats_.session_mute ? 1 : 0);
  return S_OK;
}

bool SpeakerVolumeNotification::SetSessionVolume(float volume) {
  LOG(LS_INFO) << "Core Audio: Core Audio SetSessionVolume called";
  // Held across the call into the stream, so SetSession cannot swap the stream between the null
  // test and its use. A missing stream and a refused change each log their own line, then share
  // the closing error line and the false result.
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
  return SetEndpointVolume(volume, {"Core Audio: m_speakerEndPointVolume is null",
                                    "Core Audio: Error while setting speaker endpoint volume hr = ",
                                    "Core Audio: Error while setting speaker endpoint vol"});
}

bool SpeakerVolumeNotification::SetSpeakerEndpointMute(bool mute) {
  LOG(LS_INFO) << "Core Audio: Core Audio SetSpeakerEndpointMute called";
  return SetEndpointMute(mute, {"Core Audio: m_speakerEndPointVolume is null",
                                "Core Audio: Error while setting speaker endpoint mute hr = ",
                                "Error while setting speaker endpoint mute"});
}

void SpeakerVolumeNotification::OnNotify(float volume, bool mute) {
  Notify(&VolumeStats::system_volume, &VolumeStats::system_mute, volume, mute,
         &AudioDeviceListenerWin::OnSystemVolumeNotify,
         "Core Audio: Audio device listener is null while sending system vol stats");
}

void SpeakerVolumeNotification::OnSimpleVolumeChanged(float volume, bool mute) {
  Notify(&VolumeStats::session_volume, &VolumeStats::session_mute, volume, mute,
         &AudioDeviceListenerWin::OnSessionVolumeNotify,
         "Core Audio: Audio device listener is null while sending session vol stats");
}

void SpeakerVolumeNotification::OnSessionDisconnected(AudioSessionDisconnectReason reason) {
  LOG(LS_WARNING) << "cricket::SpeakerVolumeNotification::OnSessionDisconnected"
                  << " Audio Session Disconnected, DisConnectReason: " << AudioSessionDisconnectReasonText(reason);
  AudioDeviceListenerWin* listener;
  {
    std::lock_guard lock(lock_);
    // The pointer is copied under the lock and used after it, so lock_ is not held while the
    // listener handles the post.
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
        // The event is matched against the sink the session started on, not against guid_, because
        // the stream may play on a different sink from the endpoint being followed. An empty name
        // means the sink is unknown or its loss was already reported.
        lost = event.target == audio::Target::Sink && session_ && !sessionSink_.empty() &&
               event.identifier == sessionSink_;
        // Makes the report happen once per session: a second removal of the same sink finds an
        // empty name and does nothing until SetSession stores a new one.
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
        // With the name gone, a Removed event arriving after the server loss fails the test above.
        // The listener is therefore told reason 1 alone, not 1 followed by 0.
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
  float volume;
  bool mute;
  bool session;
  {
    std::lock_guard lock(lock_);
    if (event.target == audio::Target::Sink && event.identifier == guid_) {
      session = false;
      volume = stats_.system_volume, mute = stats_.system_mute;
    } else if (event.target == audio::Target::Stream && session_ && event.stream == session_->id()) {
      // A session change is recognised by the stream's id, an endpoint change by guid_. The flag
      // remembers which pair was copied, so the later steps report it through the matching
      // notification.
      session = true;
      volume = stats_.session_volume, mute = stats_.session_mute;
    } else {
      return;
    }
  }
  // Our stream's values are not read back: only the speaker's missing one is.
  Complete(event, &volume, &mute, !session);
  if (session) OnSimpleVolumeChanged(volume, mute);
  else OnNotify(volume, mute);
}

}  // namespace cricket
