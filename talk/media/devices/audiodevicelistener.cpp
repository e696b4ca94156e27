#include "talk/media/devices/audiodevicelistener.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>

#include "kstplugin/audiodevconfig.h"
#include "talk/base/logging.h"

namespace cricket {
namespace audio = kst::platform::audio;
namespace {

struct DeviceChangeInfo {
  bool is_mic = false;
  std::string guid;
};
struct VolumeUpdateInfo {
  VolumeStats stats;
  HRESULT result = E_FAIL;
};
template <class Answer, class Info>
struct PromiseMessageWrapper {
  std::promise<Answer> promise;
  Info info;
};
using DeviceChangeWrapper = PromiseMessageWrapper<HRESULT, DeviceChangeInfo>;
using VolumeWrapper = PromiseMessageWrapper<VolumeUpdateInfo, int>;

float toScalar(int volume) { return static_cast<float>(volume) / audio::kMaxVolume; }
int fromScalar(float scalar) {
  return static_cast<int>(std::lround(std::clamp(scalar, 0.0f, 1.0f) * audio::kMaxVolume));
}

template <class T>
const T* valueOf(talk_base::Message* msg) {
  auto* typed = dynamic_cast<talk_base::TypedMessageData<T>*>(msg->pdata);
  return typed ? &typed->data() : nullptr;
}

std::string defaultOf(audio::Target side) {
  for (const auto& device : audio::audioService().devices(side)) {
    if (device.isDefault) return device.identifier;
  }
  return {};
}

bool exists(audio::Target side, const std::string& id) {
  const auto list = audio::audioService().devices(side);
  return std::any_of(list.begin(), list.end(), [&](const auto& d) { return d.identifier == id; });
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

AudioDeviceListenerWin::AudioDeviceListenerWin() { thread_.Start(); }

AudioDeviceListenerWin::~AudioDeviceListenerWin() {
  thread_.Quit();
  Terminate();
  thread_.Stop();
  // Requests still queued are dropped; their waiting callers see a broken promise.
  thread_.Clear(this);
}

HRESULT AudioDeviceListenerWin::AttachWatcher(AudioListenerWatcher* watcher, const std::string& speakerId,
                                              const std::string& micId) {
  std::lock_guard lock(lock_);
  Terminate();
  LOG(LS_INFO) << "Core Audio: AudioDeviceListenerWin::AttachWatcher speakerGUID = " << speakerId
               << " micGUID = " << micId;
  {
    std::lock_guard guard(statsLock_);
    watcher_ = watcher;
  }
  needsReattach_ = true;
  // Device arrivals and removals are followed even when a selection below fails.
  audio::audioService().addListener(this);
  attached_ = true;
  const std::string speaker = speakerId.empty() ? defaultOf(audio::Target::Sink) : speakerId;
  const std::string mic = micId.empty() ? defaultOf(audio::Target::Source) : micId;
  if (speaker.empty() || !exists(audio::Target::Sink, speaker)) {
    LOG(LS_ERROR) << "Core Audio: Not able to attach dev listener for speaker volume notification hr = " << std::hex
                  << static_cast<std::uint32_t>(E_FAIL);
    LOG(LS_ERROR) << "Core Audio: Not able to attach watcher";
    return E_FAIL;
  }
  if (mic.empty() || !exists(audio::Target::Source, mic)) {
    LOG(LS_ERROR) << "Core Audio: Not able to attach dev listener for mic volume notification hr = " << std::hex
                  << static_cast<std::uint32_t>(E_FAIL);
    LOG(LS_ERROR) << "Core Audio: Not able to attach watcher";
    return E_FAIL;
  }
  {
    std::lock_guard guard(statsLock_);
    speakerId_ = speaker;
    micId_ = mic;
  }
  needsReattach_ = false;
  return S_OK;
}

void AudioDeviceListenerWin::Terminate() {
  std::lock_guard lock(lock_);
  LOG(LS_INFO) << "Core Audio: Terminate";
  if (attached_) audio::audioService().removeListener(this);
  attached_ = false;
  needsReattach_ = false;
}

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
  if (needsReattach_) {
    LOG(LS_ERROR) << "Core Audio: Setting empty guid to select default device(" << kind << ")";
    result = microphone ? AttachWatcher(watcher_, speakerId_, "") : AttachWatcher(watcher_, "", micId_);
  } else if (id.empty() || id == (microphone ? micId_ : speakerId_)) {
    LOG(LS_INFO) << "Core Audio: Present " << kind << " guid is same as of passed guid";
    return S_OK;
  } else {
    LOG(LS_INFO) << "Core Audio: Present " << kind << " guid is different";
    result = microphone ? AttachWatcher(watcher_, speakerId_, id) : AttachWatcher(watcher_, id, micId_);
  }
  VolumeStats stats;
  GetCurrentVolStats(&stats);
  Post(MSG_SEND_VOLUME_STATS, stats);
  return result;
}

bool AudioDeviceListenerWin::PostSetDeviceGUIDTimeout(bool microphone, const std::string& id, int timeoutMs) {
  LOG(LS_INFO) << "Core Audio: AudioDeviceListenerWin::PostSetDeviceGUIDTimeout: Type = "
               << (microphone ? "Mic" : "Speaker") << ", guid = " << id << ", timeout = " << timeoutMs;
  auto* wrapper = new DeviceChangeWrapper{{}, {microphone, id}};
  std::future<HRESULT> future = wrapper->promise.get_future();
  thread_.Post(this, MSG_CHANGE_ENDPOINT_MIC_TIMEOUT, new talk_base::ScopedMessageData<DeviceChangeWrapper>(wrapper));
  const std::future_status status = future.wait_for(std::chrono::milliseconds(timeoutMs));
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

HRESULT AudioDeviceListenerWin::PostGetCurrentVolStats(VolumeStats* stats, int timeoutMs) {
  LOG(LS_INFO) << "Core Audio: cricket::AudioDeviceListenerWin::PostGetCurrentVolStatstimeout: " << timeoutMs;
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
  auto& service = audio::audioService();
  int volume = 0;
  bool mute = false;
  HRESULT speaker = S_OK, mic = S_OK;
  {
    VolumeStats read;
    {
      std::lock_guard guard(statsLock_);
      read = stats_;
    }
    if (attached_ && service.volume(audio::Target::Sink, speakerId_, &volume) &&
        service.mute(audio::Target::Sink, speakerId_, &mute)) {
      read.system_volume = toScalar(volume);
      read.system_mute = mute;
    } else {
      speaker = E_FAIL;
      LOG(LS_ERROR) << "Core Audio: Not able to get speaker vol stats hr = " << std::hex << static_cast<std::uint32_t>(E_FAIL);
    }
    if (session_ && session_->volume(&volume) && session_->mute(&mute)) {
      read.session_volume = toScalar(volume);
      read.session_mute = mute;
    }
    if (attached_ && service.volume(audio::Target::Source, micId_, &volume) &&
        service.mute(audio::Target::Source, micId_, &mute)) {
      read.mic_volume = toScalar(volume);
      read.mic_mute = mute;
    } else {
      mic = E_FAIL;
      LOG(LS_ERROR) << "Core Audio: Not able to get mic vol stats hr = " << std::hex << static_cast<std::uint32_t>(E_FAIL);
    }
    std::lock_guard guard(statsLock_);
    stats_ = read;
    *out = stats_;
  }
  (void)speaker;
  return mic;
}

bool AudioDeviceListenerWin::DisableDucking() {
  LOG(LS_INFO) << "Core Audio: DisableDucking";
  if (!currentWatcher()) {
    LOG(LS_ERROR) << "Core Audio: Device Watcher pointer is null";
    return false;
  }
  return true;
}

bool AudioDeviceListenerWin::GetAudioHardwareDetailsFromDeviceId(int dataFlow, const std::string& id,
                                                                 std::string* vendor, std::string* product,
                                                                 std::string* bus, std::string* key, bool keyPrefix) {
  LOG(LS_INFO) << "Core Audio: GetAudioHardwareDetailsFromDeviceId";
  // The configuration's directions: 1 capture, anything else render.
  return BuildAudioDeviceConfigKey(dataFlow == 1 ? kAudioConfigCapture : 2, id, *vendor, *product, *bus, *key,
                                   keyPrefix);
}

void AudioDeviceListenerWin::SetSessionStream(audio::PlaybackStream* stream) {
  std::lock_guard lock(lock_);
  std::string sink = stream ? stream->sink() : std::string();
  std::lock_guard guard(statsLock_);
  session_ = stream;
  sessionSink_ = std::move(sink);
}

void AudioDeviceListenerWin::PostSessionDisconnect(AudioSessionDisconnectReason reason) {
  LOG(LS_INFO) << "Core Audio: Audio session disconnected, reason: " << AudioSessionDisconnectReasonText(reason);
  Post(MSG_SESSION_DISCONNECTED, reason);
}

AudioListenerWatcher* AudioDeviceListenerWin::currentWatcher() {
  std::lock_guard guard(statsLock_);
  return watcher_;
}

void AudioDeviceListenerWin::PostStats() {
  VolumeStats copy;
  {
    std::lock_guard guard(statsLock_);
    copy = stats_;
  }
  Post(MSG_SEND_VOLUME_STATS, copy);
}

void AudioDeviceListenerWin::onAudioEvent(const audio::AudioEvent& event) {
  using Kind = audio::AudioEvent::Kind;
  switch (event.kind) {
    case Kind::Added:
    case Kind::Removed: {
      const bool arrival = event.kind == Kind::Added;
      if (event.target == audio::Target::Stream) return;
      AudioListenerWatcher* watcher = currentWatcher();
      if (!watcher) {
        LOG(LS_ERROR) << "Core Audio: Device Watcher pointer is null";
        return;
      }
      watcher->OnCoreAudioDeviceChange(arrival);
      bool sessionLost = false;
      if (!arrival && event.target == audio::Target::Sink && watcher->IsSessionEventsEnabled()) {
        std::lock_guard guard(statsLock_);
        sessionLost = session_ && event.identifier == sessionSink_;
      }
      // Our stream ended with its sink: the session's device was removed.
      if (sessionLost) PostSessionDisconnect(0);
      return;
    }
    case Kind::DefaultChanged:
      LOG(LS_INFO) << "Core Audio: Default device changed to " << event.identifier;
      return;
    case Kind::ServerLost: {
      AudioListenerWatcher* watcher = currentWatcher();
      bool sessionLost = false;
      if (watcher && watcher->IsSessionEventsEnabled()) {
        std::lock_guard guard(statsLock_);
        // The removals that follow are the server's going, not the sink's.
        sessionLost = session_ && !sessionSink_.empty();
        sessionSink_.clear();
      }
      if (sessionLost) PostSessionDisconnect(1);
      return;
    }
    case Kind::VolumeChanged:
    case Kind::MuteChanged:
      break;
  }
  const bool volume = event.kind == Kind::VolumeChanged;
  {
    std::lock_guard guard(statsLock_);
    float* level = nullptr;
    bool* muted = nullptr;
    const char* what = nullptr;
    if (event.target == audio::Target::Sink && event.identifier == speakerId_) {
      level = &stats_.system_volume, muted = &stats_.system_mute, what = "System";
    } else if (event.target == audio::Target::Source && event.identifier == micId_) {
      level = &stats_.mic_volume, muted = &stats_.mic_mute, what = "Mic";
    } else if (event.target == audio::Target::Stream && session_ && event.stream == session_->id()) {
      level = &stats_.session_volume, muted = &stats_.session_mute, what = "Session";
    } else {
      return;
    }
    if (volume) *level = toScalar(event.volume);
    else *muted = event.mute;
    LOG(LS_INFO) << "Core Audio: New " << what << " Volume = " << *level << " New " << what
                 << " mute state = " << (*muted ? 1 : 0);
  }
  PostStats();
}

void AudioDeviceListenerWin::OnMessage(talk_base::Message* msg) {
  std::unique_ptr<talk_base::MessageData> payload(msg->pdata);
  auto& service = audio::audioService();
  switch (msg->message_id) {
    case MSG_CHANGE_ENDPOINT_MIC:
    case MSG_CHANGE_ENDPOINT_SPEAKER:
      if (const auto* id = valueOf<std::string>(msg)) SetGUID(msg->message_id == MSG_CHANGE_ENDPOINT_MIC, *id);
      break;
    case MSG_SEND_VOLUME_STATS:
      if (const auto* stats = valueOf<VolumeStats>(msg)) {
        if (AudioListenerWatcher* watcher = currentWatcher()) watcher->SendVolumeStats(*stats);
        else LOG(LS_ERROR) << "Core Audio: Device Watcher is null while sending volumes";
      }
      break;
    case MSG_SET_SPEAKER_ENDPOINT_MUTE:
      if (const auto* mute = valueOf<bool>(msg)) {
        std::lock_guard lock(lock_);
        service.setMute(audio::Target::Sink, speakerId_, *mute);
      }
      break;
    case MSG_SET_SPEAKER_ENDPOINT_VOLUME:
      if (const auto* level = valueOf<float>(msg)) {
        std::lock_guard lock(lock_);
        service.setVolume(audio::Target::Sink, speakerId_, fromScalar(*level));
      }
      break;
    case MSG_SET_SESSION_MUTE:
      if (const auto* mute = valueOf<bool>(msg)) {
        std::lock_guard lock(lock_);
        if (session_) session_->setMute(*mute);
        else LOG(LS_ERROR) << "Core Audio: Error while setting speaker session mute";
      }
      break;
    case MSG_SET_SESSION_VOLUME:
      if (const auto* level = valueOf<float>(msg)) {
        std::lock_guard lock(lock_);
        if (session_) session_->setVolume(fromScalar(*level));
        else LOG(LS_ERROR) << "Core Audio: Error while setting speaker session volume";
      }
      break;
    case MSG_SET_MIC_VOLUME:
      if (const auto* level = valueOf<float>(msg)) {
        std::lock_guard lock(lock_);
        service.setVolume(audio::Target::Source, micId_, fromScalar(*level));
      }
      break;
    case MSG_SET_MIC_MUTE:
      if (const auto* mute = valueOf<bool>(msg)) {
        std::lock_guard lock(lock_);
        service.setMute(audio::Target::Source, micId_, *mute);
      }
      break;
    case MSG_CHANGE_ENDPOINT_MIC_TIMEOUT: {
      auto* scoped = dynamic_cast<talk_base::ScopedMessageData<DeviceChangeWrapper>*>(msg->pdata);
      if (!scoped || !scoped->data()) {
        LOG(LS_ERROR) << "Core Audio: Invalid arguments to MSG_CHANGE_ENDPOINT_MIC_TIMEOUT.";
        break;
      }
      auto& wrapper = *scoped->data();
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
      info.result = GetCurrentVolStats(&info.stats);
      scoped->data()->promise.set_value(info);
      break;
    }
    case MSG_SESSION_DISCONNECTED:
      if (const auto* reason = valueOf<AudioSessionDisconnectReason>(msg)) {
        if (AudioListenerWatcher* watcher = currentWatcher()) watcher->SendSessionDisconnect(*reason);
      }
      break;
    default:
      break;
  }
}

}  // namespace cricket
