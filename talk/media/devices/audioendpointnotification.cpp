/*
 * Turns the sound server's device events into endpoint notifications for the listener, and holds
 * the reference counting that the clients share. Events enter at onAudioEvent on the server's
 * thread; arrivals and removals go on to the listener, while a change of default is only logged.
 * Register must come first, as without a listener the notifications end in an error log. lock_
 * covers just the two registration fields and is released before any call to the server or the
 * listener.
 */
#include "talk/media/devices/audioendpointnotification.h"

#include "talk/base/logging.h"
#include "talk/media/devices/audiodevicelistener.h"

namespace cricket {
namespace audio = kst::platform::audio;

// The count is kept in a local because the object no longer exists after the delete. Terminate
// runs here, not in a base destructor, where the call would no longer reach the derived class.
// With two references, the first Release returns 1 and the second returns 0 and deletes.
unsigned long CountedNotification::Release() {
  const unsigned long left = --count_;
  if (left == 0) {
    Terminate();
    delete this;
  }
  return left;
}

HRESULT AudioEndPointNotification::Register(AudioDeviceListenerWin* listener) {
  {
    std::lock_guard lock(lock_);
    // A repeated call succeeds but keeps the first listener; only Terminate makes room for
    // another.
    if (registered_) return S_OK;
    listener_ = listener;
    registered_ = true;
  }
  audio::audioService().addListener(this);
  return S_OK;
}

void AudioEndPointNotification::Terminate() {
  LOG(LS_INFO) << "Core Audio: Terminate";
  bool registered;
  {
    std::lock_guard lock(lock_);
    registered = registered_;
  }
  // Not under the lock: the server's call in flight may be waiting for it.
  if (registered) audio::audioService().removeListener(this);
  else LOG(LS_INFO) << "Core Audio: Enumerator is already null";
  // Cleared only after the removal, so an event handled meanwhile still finds its listener.
  std::lock_guard lock(lock_);
  registered_ = false;
  listener_ = nullptr;
}

void AudioEndPointNotification::onAudioEvent(const audio::AudioEvent& event) {
  using Kind = audio::AudioEvent::Kind;
  if (event.target == audio::Target::Stream) return;
  // Stream events are gone by now, so whatever is not a sink counts as capture.
  const int flow = event.target == audio::Target::Sink ? 0 : 1;
  switch (event.kind) {
    case Kind::Added: OnDeviceStateChanged(event.identifier, 1); break;
    case Kind::Removed: OnDeviceStateChanged(event.identifier, 4); break;
    case Kind::DefaultChanged:
      // The server has one default per side, the default of every role.
      for (int role : {0, 1, 2}) OnDefaultDeviceChanged(flow, role, event.identifier);
      break;
    default: break;
  }
}

HRESULT AudioEndPointNotification::OnDeviceStateChanged(const std::string& id, unsigned long state) {
  LOG(LS_INFO) << "Core Audio: Device ID String: " << id << " new state:" << state;
  logDeviceName(id);
  AudioDeviceListenerWin* listener;
  {
    std::lock_guard lock(lock_);
    listener = listener_;
  }
  if (!listener) {
    LOG(LS_ERROR) << "Core Audio: Device listener pointer is null";
    return E_FAIL;
  }
  if (state == 1) listener->OnDeviceStateChanged(true);
  else if (state == 2 || state == 4 || state == 8) listener->OnDeviceStateChanged(false);
  return S_OK;
}

HRESULT AudioEndPointNotification::OnDefaultDeviceChanged(int flow, int role, const std::string& id) {
  logDeviceName(id);
  if (!id.empty()) {
    static const char* const kRoles[] = {"eConsole", "eMultimedia", "eCommunications"};
    LOG(LS_INFO) << "Core Audio: AudioDeviceListenerWin: New default device: flow = "
                 << (flow == 0 ? "eRender" : flow == 1 ? "eCapture" : "unknown")
                 << ", role = " << (role >= 0 && role <= 2 ? kRoles[role] : "unknown")
                 << ", Device ID String: " << id;
  }
  return S_OK;
}

void AudioEndPointNotification::logDeviceName(const std::string& id) {
  AudioDeviceListenerWin* listener;
  {
    std::lock_guard lock(lock_);
    listener = listener_;
  }
  if (!listener) {
    LOG(LS_ERROR) << "Core Audio: Device Listener is null, cannot proceed";
    return;
  }
  // The id comes without its side, so both lists are searched, sinks first.
  for (audio::Target side : {audio::Target::Sink, audio::Target::Source}) {
    for (const auto& device : audio::audioService().devices(side)) {
      if (device.identifier == id) {
        LOG(LS_INFO) << "Core Audio: Device name: " << device.name << " EndPoint ID String:" << id;
        return;
      }
    }
  }
  // A removed device is gone from the server's lists by the time its removal arrives.
  LOG(LS_ERROR) << "Core Audio: Error while getting IMMDevice reference " << std::hex
                << static_cast<std::uint32_t>(E_FAIL) << " 0";
}

}  // namespace cricket
