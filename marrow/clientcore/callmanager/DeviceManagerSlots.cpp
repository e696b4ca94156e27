/*
 * Connects the device manager to the call manager: it sets up the audio watchers, then forwards
 * device, volume and session signals as messages to the owner. The latest volume statistics are
 * also kept here under a mutex, because the signals come from other threads than the readers.
 * Audio feature flags and the presence of an audio session decide which signals are connected and
 * how ducking is handled.
 */
#include "marrow/clientcore/callmanager/DeviceManagerSlots.h"

#include "common/AudioFeatures.h"
#include "platform/audio/AudioService.h"
#include "talk/media/devices/audiodevconfig.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {
// Device changes come in bursts; the list is read once they settle.
constexpr int kDeviceChangeDelayMs = 150;
constexpr int kVolumeStatsTimeoutMs = 1000;
}  // namespace

bool readVolumeStats(cricket::Win32DeviceManager& manager, cricket::VolumeStats* stats) {
  return getAudioFeatures().get(AudioFeature::WinCoreAudioDevNotifyImprovement)
             ? manager.PostGetCurrentVolStats(stats, kVolumeStatsTimeoutMs)
             : manager.GetCurrentVolStats(stats);
}

DeviceManagerSlots::DeviceManagerSlots(SipManager& owner, cricket::Win32DeviceManager& manager)
    : owner_(owner), manager_(manager) {
  const AudioFeatures& features = getAudioFeatures();
  coreAudioActive_ = isAudioSessionAvailable();
  const bool notify = coreAudioActive_ && features.get(AudioFeature::WinCoreAudioDevNotify2);
  const bool sessionEvents = notify && features.get(AudioFeature::SubscribeToAudioSessionEvents);
  // The watcher switches are set before Init, so the manager starts with them in place. Session
  // events depend on notify as well: their feature has no effect when the notify feature is off.
  if (notify) {
    manager_.SetWatcherSwitch1(true);
    if (sessionEvents) manager_.SetWatcherSwitch2(true);
  }
  manager_.Init();
  manager_.SignalDevicesChange.connect(this, &DeviceManagerSlots::onDeviceListChanged);
  if (notify) {
    if (sessionEvents) manager_.SignalSessionDisconnect.connect(this, &DeviceManagerSlots::onAudioSessionDisconnected);
    manager_.SignalVolumeStats.connect(this, &DeviceManagerSlots::onVolumeStats);
    cricket::VolumeStats initial;
    if (readVolumeStats(manager_, &initial)) {
      // The volume slot is connected by now and may write the statistics from another thread,
      // hence the lock even inside the constructor.
      std::lock_guard lock(statsLock_);
      volumeStats_ = initial;
    } else {
      LOG(LS_WARNING) << "Not able to get the initial volume stats";
    }
  }
  // Without an audio session neither branch runs. With one, the phase 2 feature leaves ducking to
  // the manager; otherwise it is handled here.
  if (coreAudioActive_ && features.get(AudioFeature::WinCoreAudioImprovementsPhase2)) manager_.SetDuckingPreference();
  else if (coreAudioActive_) disableDucking();
}

void DeviceManagerSlots::disableDucking() {
  namespace audio = kst::platform::audio;
  // The sound server ducks no stream for another: each active speaker's opt-out is only logged.
  audio::AudioError error = audio::AudioError::None;
  const auto sinks = audio::audioService().devices(audio::Target::Sink, &error);
  if (error != audio::AudioError::None) {
    LOG(LS_INFO) << "EnumAudioEndpoints Failed";
    return;
  }
  for (std::size_t i = 0; i < sinks.size(); ++i) LOG(LS_INFO) << "Ducking preference disabled with hr " << 0;
}

DeviceManagerSlots::~DeviceManagerSlots() { manager_.Terminate(); }

void DeviceManagerSlots::onDeviceListChanged(bool arrival) {
  LOG(LS_INFO) << "Devices changed.";
  talk_base::Thread* sip = owner_.sipThread();
  // Without a SIP thread the change is dropped entirely, and lastDeviceChange() keeps its former
  // value.
  if (!sip) return;
  // Stored before the message is posted, so the direction is in place by the time the message is
  // handled. The payload below is true for arrivals and removals alike and cannot tell them apart.
  lastChange_ = arrival ? 1 : 2;
  if (owner_.handles(MSG_DEVICES_CHANGED)) {
    sip->PostDelayed(kDeviceChangeDelayMs, &owner_, MSG_DEVICES_CHANGED, new talk_base::TypedMessageData<bool>(true));
  }
}

void DeviceManagerSlots::onVolumeStats(const cricket::VolumeStats& stats) {
  {
    // The inner block releases the lock before post, so the owner is not called with the mutex
    // held.
    std::lock_guard lock(statsLock_);
    volumeStats_ = stats;
  }
  owner_.post(MSG_VOLUME_STATS_CHANGED, stats);
}

void DeviceManagerSlots::onAudioSessionDisconnected(cricket::AudioSessionDisconnectReason reason) {
  owner_.post(MSG_RESET_DRIVER, static_cast<int>(reason));
}

cricket::VolumeStats DeviceManagerSlots::volumeStats() const {
  std::lock_guard lock(statsLock_);
  return volumeStats_;
}

}  // namespace kst_loft
