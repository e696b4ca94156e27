/*
 * Keeps an AudioListenerWatcher informed about volumes, device changes and the end of the audio
 * session. Most requests and notifications are posted to thread_ and carried out in OnMessage,
 * while device arrivals reach the watcher directly on the calling thread. lock_ covers attaching,
 * detaching and endpoint calls; statsLock_ covers short copies of stats_ and watcher_. Where both
 * are needed lock_ is taken first. lock_ has to be re-entrant, since SetGUID calls AttachWatcher,
 * which calls Terminate, and all three lock it.
 */
#include "talk/media/devices/audiodevicelistener.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>

#include "talk/media/devices/audiodevconfig.h"
#include "talk/base/logging.h"

namespace cricket {
namespace audio = kst::platform::audio;
namespace {

// One request type serves both sides, so is_mic tells the handler which endpoint guid is meant
// for.
struct DeviceChangeInfo {
  bool is_mic = false;
  std::string guid;
};
// The result starts as a failure, so an answer that was not filled in cannot pass for a good
// reading.
struct VolumeUpdateInfo {
  VolumeStats stats;
  HRESULT result = E_FAIL;
};
// A request together with the promise for its answer. The message owns it and the waiting caller
// holds just the future, so either may go first: deleting the wrapper unanswered wakes the caller
// with a broken promise.
template <class Answer, class Info>
struct PromiseMessageWrapper {
  std::promise<Answer> promise;
  Info info;
};
using DeviceChangeWrapper = PromiseMessageWrapper<HRESULT, DeviceChangeInfo>;
using VolumeWrapper = PromiseMessageWrapper<VolumeUpdateInfo, int>;

// Gives null when the message has no payload or one of another type, and the handlers then skip
// the work. The pointer refers into the payload and must not be kept after OnMessage returns.
template <class T>
const T* valueOf(talk_base::Message* msg) {
  auto* typed = dynamic_cast<talk_base::TypedMessageData<T>*>(msg->pdata);
  return typed ? &typed->data() : nullptr;
}

}  // namespace

const char* AudioSessionDisconnectReasonText(int reason) {
  switch (reason) {
    case 0: return "The user removed the audio endpoint device.";
    case 1: return "The Windows audio service has stopped.";
    case 2: return "The stream format changed for the device in use.";
    case 3: return "The user logged off the WTS session that the audio session was running in.";
    case 4: return "The WTS session that the audio session was running in was disconnected.";
    case 5:
      return "The (shared-mode) audio session was disconnected to make the"
             "                    device available for an exclusive-mode connection.";
    default: return "Reason Unknown";
  }
}

const char* AudioSessionStateName(int state) {
  switch (state) {
    case 0: return "Inactive";
    case 1: return "Active";
    case 2: return "Expired";
    default: return "State Unknown";
  }
}

AudioDeviceListenerWin::AudioDeviceListenerWin() {
  // The loop runs before the observer is added, so a session callback that posts a message finds a
  // thread to handle it.
  thread_.Start();
  audio::addPlaybackSessionObserver(this);
}

// The order matters. Removing the observer first stops further sessions from being handed over,
// and Terminate detaches the endpoints while the members still exist. Stop joins the thread, so no
// handler is running when Clear drops the remaining messages.
AudioDeviceListenerWin::~AudioDeviceListenerWin() {
  audio::removePlaybackSessionObserver(this);
  thread_.Quit();
  Terminate();
  thread_.Stop();
  // Requests still queued are dropped; their waiting callers see a broken promise.
  thread_.Clear(this);
}

HRESULT AudioDeviceListenerWin::AttachWatcher(AudioListenerWatcher* watcher, const std::string& speakerId,
                                              const std::string& micId) {
  std::lock_guard lock(lock_);
  // Drops the former registrations before new ones are made. It also clears needsReattach_, so the
  // flag has to be set after this call, not before.
  Terminate();
  LOG(LS_INFO) << "Core Audio: AudioDeviceListenerWin::AttachWatcher speakerGUID = " << speakerId
               << " micGUID = " << micId;
  {
    std::lock_guard guard(statsLock_);
    watcher_ = watcher;
  }
  // Set for the length of the attempt and cleared only at the successful end. Each early failure
  // therefore leaves it true, which SetGUID reads as an incomplete attachment.
  needsReattach_ = true;
  // Device arrivals and removals are followed even when a selection below fails.
  HRESULT result = endpoint_->Register(this);
  // The steps depend on each other: a negative result skips the rest, so a speaker failure means
  // the microphone is not attached in this call. Positive HRESULT values count as success.
  if (result >= 0) {
    result = speaker_->AttachDefaultEndpoint(this, speakerId);
    if (result < 0) {
      LOG(LS_ERROR) << "Core Audio: Not able to attach dev listener for speaker volume notification hr = " << std::hex
                    << static_cast<std::uint32_t>(result) << " GetLastError = 0";
    }
  }
  if (result >= 0) {
    result = mic_->AttachDevListener(this, micId);
    if (result < 0) {
      LOG(LS_ERROR) << "Core Audio: Not able to attach dev listener for mic volume notification hr = " << std::hex
                    << static_cast<std::uint32_t>(result) << " GetLastError = 0";
    }
  }
  if (result < 0) {
    LOG(LS_ERROR) << "Core Audio: Not able to attach watcher";
    return result;
  }
  needsReattach_ = false;
  return result;
}

// watcher_ is left in place, so notifications already queued are still delivered after the
// endpoints are detached.
void AudioDeviceListenerWin::Terminate() {
  std::lock_guard lock(lock_);
  LOG(LS_INFO) << "Core Audio: Terminate";
  endpoint_->Terminate();
  speaker_->Terminate();
  mic_->Terminate();
  needsReattach_ = false;
}

// Returns at once. The change runs later in SetGUID on thread_ and its result is not reported;
// PostSetDeviceGUIDTimeout is the variant that waits for it.
void AudioDeviceListenerWin::PostSetMicGUID(const std::string& id) {
  LOG(LS_INFO) << "Core Audio: AudioDeviceListenerWin::PostSetMicGUID = " << id;
  Post(MSG_CHANGE_ENDPOINT_MIC, id);
}

void AudioDeviceListenerWin::PostSetSpeakerGUID(const std::string& id) {
  LOG(LS_INFO) << "Core Audio: AudioDeviceListenerWin::PostSetSpeakerGUID = " << id;
  Post(MSG_CHANGE_ENDPOINT_SPEAKER, id);
}

HRESULT AudioDeviceListenerWin::SetGUID(bool microphone, const std::string& id) {
  std::lock_guard lock(lock_);
  const char* kind = microphone ? "mic" : "speaker";
  HRESULT result;
  // Taken as copies before any attach, because AttachWatcher terminates both endpoints first and
  // the side that is not changing must get its own id back.
  const std::string speakerId = speaker_->GetGUID(), micId = mic_->GetGUID();
  // After a failed attach the id asked for is set aside: this side is attached with an empty id
  // and the other with its current one. AttachWatcher writes watcher_ under both locks, so holding
  // lock_ is enough to read it here.
  if (needsReattach_) {
    LOG(LS_ERROR) << "Core Audio: Setting empty guid to select default device(" << kind << ")";
    result = microphone ? AttachWatcher(watcher_, speakerId, "") : AttachWatcher(watcher_, "", micId);
  } else if (id.empty() || id == (microphone ? micId : speakerId)) {
    LOG(LS_INFO) << "Core Audio: Present " << kind << " guid is same as of passed guid";
    return S_OK;
  } else {
    LOG(LS_INFO) << "Core Audio: Present " << kind << " guid is different";
    result = microphone ? AttachWatcher(watcher_, speakerId, id) : AttachWatcher(watcher_, id, micId);
  }
  VolumeStats stats;
  // The volumes are sent after a failed change too, since the endpoints may have changed on the
  // way. They are posted, so the watcher is called later from OnMessage and not while lock_ is
  // held here.
  GetCurrentVolStats(&stats);
  Post(MSG_SEND_VOLUME_STATS, stats);
  return result;
}

// Must not be called on thread_ itself: the loop that has to answer would be the one waiting, and
// the call would always time out. False covers a timeout, a failed change and a dropped request
// alike.
bool AudioDeviceListenerWin::PostSetDeviceGUIDTimeout(bool microphone, const std::string& id, int timeoutMs) {
  LOG(LS_INFO) << "Core Audio: AudioDeviceListenerWin::PostSetDeviceGUIDTimeout: Type = "
               << (microphone ? "Mic" : "Speaker") << ", guid = " << id << ", timeout = " << timeoutMs;
  auto* wrapper = new DeviceChangeWrapper{{}, {microphone, id}};
  // The future has to be taken before posting. From then on the message owns the wrapper, and the
  // other thread may have answered and deleted it already.
  std::future<HRESULT> future = wrapper->promise.get_future();
  thread_.Post(this, MSG_CHANGE_ENDPOINT_MIC_TIMEOUT, new talk_base::ScopedMessageData<DeviceChangeWrapper>(wrapper));
  const std::future_status status = future.wait_for(std::chrono::milliseconds(timeoutMs));
  // Giving up does not withdraw the request. It stays queued and can still change the device
  // later, with its answer going to a future that no longer exists.
  if (status != std::future_status::ready) {
    LOG(LS_INFO) << "Core Audio: Async device change not completed in " << timeoutMs
                 << " milliseconds. future_status = " << static_cast<int>(status);
    return false;
  }
  HRESULT result = E_FAIL;
  try {
    result = future.get();
  } catch (const std::future_error&) {
    // The request was dropped unanswered (the listener is going): a failed change.
  }
  if (result < 0) {
    LOG(LS_ERROR) << "Core Audio: Failed to complete device change with error: " << std::hex
                  << static_cast<std::uint32_t>(result);
    return false;
  }
  return true;
}

// *stats is written only on success, so a caller keeps its old values after a timeout or a
// failure. As with the device change, calling this on thread_ would wait for itself.
HRESULT AudioDeviceListenerWin::PostGetCurrentVolStats(VolumeStats* stats, int timeoutMs) {
  LOG(LS_INFO) << "Core Audio: cricket::AudioDeviceListenerWin::PostGetCurrentVolStatstimeout: " << timeoutMs;
  // This request has no input; the 0 merely fills the wrapper's info field.
  auto* wrapper = new VolumeWrapper{{}, 0};
  std::future<VolumeUpdateInfo> future = wrapper->promise.get_future();
  thread_.Post(this, MSG_GET_VOLUME_STATS_TIMEOUT, new talk_base::ScopedMessageData<VolumeWrapper>(wrapper));
  const std::future_status status = future.wait_for(std::chrono::milliseconds(timeoutMs));
  if (status != std::future_status::ready) {
    LOG(LS_INFO) << "Core Audio: Async PostGetCurrentVolStats not completed in " << timeoutMs
                 << " milliseconds. future_status = " << static_cast<int>(status);
    return E_FAIL;
  }
  VolumeUpdateInfo info;
  try {
    info = future.get();
  } catch (const std::future_error&) {
    info.result = E_FAIL;  // dropped unanswered
  }
  if (info.result < 0) {
    LOG(LS_ERROR) << "Failed to get current volume, with error: " << std::hex << static_cast<std::uint32_t>(info.result);
  } else {
    *stats = info.stats;
  }
  return info.result;
}

HRESULT AudioDeviceListenerWin::GetCurrentVolStats(VolumeStats* out) {
  std::lock_guard lock(lock_);
  VolumeStats read;
  {
    // The reading starts from the last known values, so fields the endpoints do not write keep
    // them. statsLock_ is released again before the endpoints are asked, which lets volume
    // notifications get through in the meantime.
    std::lock_guard guard(statsLock_);
    read = stats_;
  }
  const HRESULT speaker = speaker_->GetVolStats(&read);
  if (speaker < 0) {
    LOG(LS_ERROR) << "Core Audio: Not able to get speaker vol stats hr = " << std::hex
                  << static_cast<std::uint32_t>(speaker) << " GetLastError = 0";
  }
  const HRESULT mic = mic_->GetVolStats(&read);
  if (mic < 0) {
    LOG(LS_ERROR) << "Core Audio: Not able to get mic vol stats hr = " << std::hex << static_cast<std::uint32_t>(mic)
                  << " GetLastError = 0";
  }
  std::lock_guard guard(statsLock_);
  stats_ = read;
  *out = stats_;
  // The answer is the microphone's result; a speaker failure appears in the log. *out has been
  // filled in either case.
  return mic;
}

bool AudioDeviceListenerWin::DisableDucking() {
  LOG(LS_INFO) << "Core Audio: DisableDucking";
  // Without a watcher the answer is false before the server is asked. An empty speaker list that
  // was read without an error still counts as success.
  if (!currentWatcher()) {
    LOG(LS_ERROR) << "Core Audio: Device Watcher pointer is null";
    return false;
  }
  // The server ducks no stream for another: each active speaker's opt-out is its log line.
  audio::AudioError error = audio::AudioError::None;
  const auto speakers = audio::audioService().devices(audio::Target::Sink, &error);
  if (error != audio::AudioError::None) {
    const auto code = static_cast<std::uint32_t>(error);
    LOG(LS_ERROR) << "Core Audio: Enumeration of Audio endpoints failed hr = " << std::hex << code
                  << " GetLastError = 0";
    LOG(LS_ERROR) << "Core Audio: Disabling ducking preference failed for all render devices hr = " << std::hex
                  << code << " GetLastError = 0";
    return false;
  }
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    LOG(LS_INFO) << "Core Audio: Ducking preference disabled for index = " << i;
  }
  return true;
}

// All four output pointers are dereferenced, so none may be null. They can be changed even when
// the answer is false, because the key is built regardless.
bool AudioDeviceListenerWin::GetAudioHardwareDetailsFromDeviceId(int dataFlow, const std::string& id,
                                                                 std::string* vendor, std::string* product,
                                                                 std::string* bus, std::string* key, bool keyPrefix) {
  LOG(LS_INFO) << "Core Audio: GetAudioHardwareDetailsFromDeviceId";
  // The configuration's directions: 1 capture, anything else render.
  return BuildAudioDeviceConfigKey(dataFlow == 1 ? kAudioConfigCapture : 2, id, *vendor, *product, *bus, *key,
                                   keyPrefix);
}

void AudioDeviceListenerWin::SetSessionStream(audio::PlaybackStream* stream) { speaker_->SetSession(stream); }

void AudioDeviceListenerWin::onPlaybackSessionOpened(audio::PlaybackStream* stream) {
  // The newest stream replaces the one followed before, without waiting for that one to close.
  followedSession_ = stream;
  SetSessionStream(stream);
}

void AudioDeviceListenerWin::onPlaybackSessionClosing(audio::PlaybackStream* stream) {
  // If A opens, then B, and A closes, B must stay attached, so the closing of a stream that is no
  // longer followed is ignored. When B closes the session becomes null; A is not taken up again.
  if (stream != followedSession_) return;
  followedSession_ = nullptr;
  SetSessionStream(nullptr);
}

// S_OK says the message was posted, not that the watcher has been told; that happens later on
// thread_.
HRESULT AudioDeviceListenerWin::PostSessionDisconnect(AudioSessionDisconnectReason reason) {
  LOG(LS_INFO) << "Core Audio: Audio session disconnected, reason: " << AudioSessionDisconnectReasonText(reason);
  Post(MSG_SESSION_DISCONNECTED, reason);
  return S_OK;
}

// The lock covers the copy alone, so a watcher may call back into the listener without meeting
// statsLock_. It does not keep the watcher alive: the object has to outlast any call made through
// the returned pointer.
AudioListenerWatcher* AudioDeviceListenerWin::currentWatcher() {
  std::lock_guard guard(statsLock_);
  return watcher_;
}

// Posts a snapshot, so changes made to stats_ before the message is handled do not alter it. The
// next change sends its own.
void AudioDeviceListenerWin::PostStats() {
  VolumeStats copy;
  {
    std::lock_guard guard(statsLock_);
    copy = stats_;
  }
  Post(MSG_SEND_VOLUME_STATS, copy);
}

// Takes just the two microphone fields; the rest of client is ignored so it cannot overwrite the
// system and session values. lock_ is not needed, so a notification does not wait for an attach in
// progress.
void AudioDeviceListenerWin::OnMicVolumeNotify(const VolumeStats& client) {
  {
    std::lock_guard guard(statsLock_);
    stats_.mic_mute = client.mic_mute;
    stats_.mic_volume = client.mic_volume;
    LOG(LS_INFO) << "Core Audio: New Mic Volume = " << stats_.mic_volume
                 << " New Mic mute state = " << (stats_.mic_mute ? 1 : 0);
  }
  // Called after the block has ended because PostStats takes statsLock_ itself.
  PostStats();
}

// Merges the two system fields in the same way and leaves the microphone and session values as
// they were.
void AudioDeviceListenerWin::OnSystemVolumeNotify(const VolumeStats& client) {
  {
    std::lock_guard guard(statsLock_);
    stats_.system_mute = client.system_mute;
    stats_.system_volume = client.system_volume;
    LOG(LS_INFO) << "Core Audio: New System Volume = " << stats_.system_volume
                 << " New System mute state = " << (stats_.system_mute ? 1 : 0);
  }
  PostStats();
}

// Session volume is kept apart from system volume: this one belongs to the followed playback
// stream, the other to the speaker endpoint.
void AudioDeviceListenerWin::OnSessionVolumeNotify(const VolumeStats& client) {
  {
    std::lock_guard guard(statsLock_);
    stats_.session_mute = client.session_mute;
    stats_.session_volume = client.session_volume;
    LOG(LS_INFO) << "Core Audio: New Session Volume = " << stats_.session_volume
                 << " New Session mute state = " << (stats_.session_mute ? 1 : 0);
  }
  PostStats();
}

// Unlike the volume notifications this is not posted: the watcher runs on the thread that reports
// the change, and a slow watcher holds that thread up.
HRESULT AudioDeviceListenerWin::OnDeviceStateChanged(bool arrival) {
  AudioListenerWatcher* watcher = currentWatcher();
  if (!watcher) {
    LOG(LS_ERROR) << "Core Audio: Device Watcher pointer is null";
    return E_FAIL;
  }
  watcher->OnCoreAudioDeviceChange(arrival);
  return S_OK;
}

bool AudioDeviceListenerWin::IsSessionEventsEnabled() {
  AudioListenerWatcher* watcher = currentWatcher();
  return watcher && watcher->IsSessionEventsEnabled();
}

void AudioDeviceListenerWin::OnMessage(talk_base::Message* msg) {
  // Takes ownership of the payload, so it is freed on every way out of the switch. For the two
  // timeout requests this also ends the wait of a caller whose promise was left unanswered.
  std::unique_ptr<talk_base::MessageData> payload(msg->pdata);
  switch (msg->message_id) {
    case MSG_CHANGE_ENDPOINT_MIC:
    case MSG_CHANGE_ENDPOINT_SPEAKER:
      if (const auto* id = valueOf<std::string>(msg)) SetGUID(msg->message_id == MSG_CHANGE_ENDPOINT_MIC, *id);
      break;
    case MSG_SEND_VOLUME_STATS:
      if (const auto* stats = valueOf<VolumeStats>(msg)) {
        // The watcher is fetched when the message is handled, not when it was posted, so volumes
        // queued before a change of watcher go to the new one. No lock is held during the call.
        if (AudioListenerWatcher* watcher = currentWatcher()) watcher->SendVolumeStats(*stats);
        else LOG(LS_ERROR) << "Core Audio: Device Watcher is null while sending volumes";
      }
      break;
    case MSG_SET_SPEAKER_ENDPOINT_MUTE:
      if (const auto* mute = valueOf<bool>(msg)) {
        // Holding lock_ keeps another thread from detaching or re-attaching the speaker in the
        // middle of the call. The other volume and mute cases rely on the same rule.
        std::lock_guard lock(lock_);
        speaker_->SetSpeakerEndpointMute(*mute);
      }
      break;
    case MSG_SET_SPEAKER_ENDPOINT_VOLUME:
      if (const auto* level = valueOf<float>(msg)) {
        std::lock_guard lock(lock_);
        speaker_->SetSpeakerEndpointVolume(*level);
      }
      break;
    case MSG_SET_SESSION_MUTE:
      if (const auto* mute = valueOf<bool>(msg)) {
        std::lock_guard lock(lock_);
        speaker_->SetSpeakerSessionMute(*mute);
      }
      break;
    case MSG_SET_SESSION_VOLUME:
      if (const auto* level = valueOf<float>(msg)) {
        std::lock_guard lock(lock_);
        speaker_->SetSessionVolume(*level);
      }
      break;
    case MSG_SET_MIC_VOLUME:
      if (const auto* level = valueOf<float>(msg)) {
        std::lock_guard lock(lock_);
        mic_->SetMicVolume(*level);
      }
      break;
    case MSG_SET_MIC_MUTE:
      if (const auto* mute = valueOf<bool>(msg)) {
        std::lock_guard lock(lock_);
        mic_->SetMicMute(*mute);
      }
      break;
    case MSG_CHANGE_ENDPOINT_MIC_TIMEOUT: {
      auto* scoped = dynamic_cast<talk_base::ScopedMessageData<DeviceChangeWrapper>*>(msg->pdata);
      // The request may be empty or of another type. Leaving here without an answer is enough, as
      // a wrapper that does exist is deleted with the payload.
      if (!scoped || !scoped->data()) {
        LOG(LS_ERROR) << "Core Audio: Invalid arguments to MSG_CHANGE_ENDPOINT_MIC_TIMEOUT.";
        break;
      }
      auto& wrapper = *scoped->data();
      // The promise is set after the whole change is done, so a caller that sees success finds the
      // device attached. If the caller timed out, setting it is harmless.
      wrapper.promise.set_value(SetGUID(wrapper.info.is_mic, wrapper.info.guid));
      break;
    }
    case MSG_GET_VOLUME_STATS_TIMEOUT: {
      auto* scoped = dynamic_cast<talk_base::ScopedMessageData<VolumeWrapper>*>(msg->pdata);
      if (!scoped || !scoped->data()) {
        LOG(LS_ERROR) << "Core Audio: Invalid arguments to MSG_GET_VOLUME_STATS_TIMEOUT.";
        break;
      }
      VolumeUpdateInfo info;
      // Result and values travel in one answer, so the waiting side can check the result before it
      // copies the values.
      info.result = GetCurrentVolStats(&info.stats);
      scoped->data()->promise.set_value(info);
      break;
    }
    case MSG_SESSION_DISCONNECTED:
      if (const auto* reason = valueOf<AudioSessionDisconnectReason>(msg)) {
        // With no watcher set the disconnect is dropped without a log line here; the reason was
        // already logged when it was posted.
        if (AudioListenerWatcher* watcher = currentWatcher()) watcher->SendSessionDisconnect(*reason);
      }
      break;
    default:
      break;
  }
}

}  // namespace cricket
