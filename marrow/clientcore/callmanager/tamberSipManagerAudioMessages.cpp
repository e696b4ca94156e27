// The platform messages (ids 73-107) on the SIP thread: the dispatch, and the audio handlers
// that live in it: settings, volume reports, polls, the device-working check, the speaker test
// and device arrivals and removals.
#include <algorithm>
#include <cmath>

#include <pjsua.h>

#include "common/AudioFeatures.h"
#include "common/ksthelpers.h"
#include "kstplugin/sipmanager/ostrel_voe_dev.h"
#include "marrow/clientcore/callmanager/DeviceManagerSlots.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {

// Null for a missing payload and for one of another type, so a handler skips a message it cannot
// read. The type must match exactly: an int32 payload asked for as uint32 gives null. The pointer
// is good only while the message data lives.
template <class T>
const T* payloadOf(const talk_base::MessageData* data) {
  auto* typed = dynamic_cast<const talk_base::TypedMessageData<T>*>(data);
  return typed ? &typed->data() : nullptr;
}

// Polling time that a device check grants each level; the poll steps count it down to 0.
constexpr std::int32_t kPollBudgetMs = 1050;

// A volume 0..1 as 0-255, rounded; an unknown volume (-1.0, or anything not a fraction) stays
// -1 rather than wrapping through an unsigned conversion.
std::int32_t scaled(float volume) {
  // Written as a negated comparison so that NaN, which fails every comparison, also gives -1.
  if (!(volume >= 0.0f)) return -1;
  // Half a unit is added before the cut: 0.5 becomes 127.5 + 0.5 = 128, and a volume above 1.0 is
  // capped to 255.
  return static_cast<std::int32_t>(std::min(volume, 1.0f) * 255.0f + 0.5f);
}

// The value is written through an untyped pointer, so T must be the type the sound device uses for
// this capability: unsigned for the levels, one byte for the mutes below.
template <class T>
bool readSetting(unsigned cap, T& out) {
  return pjsua_snd_get_setting(cap, &out) == PJ_SUCCESS;
}

// A failed read leaves the kept value as it was; the caller learns of it only from the result.
bool readLevel(unsigned cap, std::atomic<std::int32_t>& into) {
  unsigned value = 0;
  if (!readSetting(cap, value)) return false;
  into = static_cast<std::int32_t>(value);
  return true;
}

bool readMute(unsigned cap, std::atomic<bool>& into) {
  std::uint8_t value = 0;
  if (!readSetting(cap, value)) return false;
  into = value != 0;
  return true;
}

bool containsId(const std::vector<DeviceEntry>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const DeviceEntry& e) { return e.id == id; });
}


}  // namespace

// Names the same ids as the cases of OnPlatformMessage, so a new message needs an entry in both.
// MSG_SET_AUDIO_OPTIONS counts as served although its case only logs.
bool tamberSipManager::platformServes(std::uint32_t id) {
  switch (id) {
    case MSG_SET_AUDIO_OPTIONS:
    case MSG_SET_AUDIO_SETTINGS:
    case MSG_SPEAKER_TEST:
    case MSG_CHECK_AUDIO_DEVICES:
    case MSG_POLL_SOUND_SETTINGS:
    case MSG_POLL_MIC_SPEAKER:
    case MSG_VOLUME_STATS_CHANGED:
    case MSG_GET_VOLUME_STATS:
    case MSG_SET_SPEAKER_VOLUME:
    case MSG_SET_SOUND_SETTING:
    case MSG_DEVICES_CHANGED:
    case MSG_SELECT_AUTOMATIC_MIC:
    case MSG_PROBE_MIC_LEVEL:
    case MSG_ESM_STATS:
    case MSG_EC_STARVATION_STATS:
    case MSG_DEVICE_OPERATION:
    case MSG_DEVICE_MUTE:
    case MSG_SETUP_HUDDLE_MODE:
    case MSG_DEVICE_STATE:
    case MSG_MIC_ANIMATION:
    case MSG_ENABLE_AUDIO_ENGINE:
    case MSG_DRAIN_MEDIA_EVENTS:
    case MSG_FORWARD_PAIR:
    case MSG_OSTREL_DO_CALLBACKS:
    case MSG_SPEAKING_WHILE_MUTED_TICK:
    case MSG_RESET_DRIVER:
    case MSG_INTERNAL_DEVICE_CHANGED:
    case MSG_SEND_OSTREL_ERROR:
    case MSG_NETWORK_DOWN:
    case MSG_NETWORK_UP:
    case MSG_SCREEN_LAYOUT_CHANGED:
    case MSG_SET_FOCUS_APP:
    case MSG_ENUMERATE_SCREEN_DEVICES:
    case MSG_ENUMERATE_APPLICATIONS:
      return true;
    default:
      return false;
  }
}

void tamberSipManager::OnPlatformMessage(talk_base::Message* msg) {
  // Every payload goes with its message, also of ids nothing acts on.
  std::unique_ptr<talk_base::MessageData> payload(msg->pdata);
  // The payload has one owner from here on; clearing the pointer keeps the message from leading to
  // a second delete.
  msg->pdata = nullptr;
  const talk_base::MessageData* p = payload.get();
  // A shallow copy that lends the payload to the sub-handlers; it is freed when this method
  // returns, so they must not keep or delete it.
  talk_base::Message view = *msg;
  view.pdata = payload.get();
  switch (msg->message_id) {
    case MSG_SET_AUDIO_OPTIONS:
      LOG(LS_WARNING) << "*** Unimplemented switch case ***" << "MSG_SET_AUDIO_OPTIONS";
      break;
    case MSG_SET_AUDIO_SETTINGS:
      handleDeviceControl(view);  // the headset follows "dnm_mute"
      if (const auto* settings = payloadOf<std::map<std::string, std::int32_t>>(p)) applyAudioSettings(*settings);
      break;
    case MSG_SPEAKER_TEST:
      // The page hears only of a test that could not play.
      if (speakerTest() != PJ_SUCCESS) postResult(API_MSG_SPEAKER_CHECK, new talk_base::TypedMessageData<std::int32_t>(23));
      break;
    case MSG_CHECK_AUDIO_DEVICES:
      checkAudioDevicesWorking();
      break;
    case MSG_POLL_SOUND_SETTINGS:
      pollSoundSettingsStep();
      break;
    case MSG_POLL_MIC_SPEAKER:
      pollMicSpeakerStep();
      break;
    case MSG_VOLUME_STATS_CHANGED:
      // The report follows as a message of its own, and does so even when the payload could not be
      // read.
      if (const auto* stats = payloadOf<cricket::VolumeStats>(p)) volumeStats_ = *stats;
      post(MSG_GET_VOLUME_STATS);
      break;
    case MSG_GET_VOLUME_STATS:
      reportVolumeStats();
      break;
    case MSG_SET_SPEAKER_VOLUME:
      if (const auto* volume = payloadOf<std::uint32_t>(p)) {
        unsigned value = *volume;
        if (pjsua_snd_set_setting(PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_VOLUME, &value, false) != PJ_SUCCESS)
          LOG(LS_INFO) << " Failed setSpeakerVol->pjsua_snd_set_setting";
      }
      break;
    case MSG_SET_SOUND_SETTING:
      // In spite of its id, this message is the timer that speakerTest() posts to end its sound.
      stopSpeakerTest();
      break;
    case MSG_DEVICES_CHANGED: {
      // A missing or foreign payload counts as no retry.
      const auto* retry = payloadOf<bool>(p);
      devicesChanged(retry && *retry);
      break;
    }
    case MSG_SELECT_AUTOMATIC_MIC:
      if (const auto* choice = payloadOf<LocalMediaInfo>(p)) selectAudioDevices(*choice);
      break;
    case MSG_PROBE_MIC_LEVEL:
      probeMicLevel();
      break;
    case MSG_DEVICE_OPERATION:
    case MSG_DEVICE_MUTE:
    case MSG_SETUP_HUDDLE_MODE:
    case MSG_DEVICE_STATE:
      handleDeviceControl(view);
      break;
    case MSG_ESM_STATS:
    case MSG_EC_STARVATION_STATS:
    case MSG_MIC_ANIMATION:
    case MSG_DRAIN_MEDIA_EVENTS:
    case MSG_FORWARD_PAIR:
      handleMediaEvent(view);
      break;
    case MSG_ENABLE_AUDIO_ENGINE:
      if (const auto* enable = payloadOf<bool>(p)) enableAudioEngine(*enable);
      break;
    case MSG_NETWORK_DOWN:
      handleNetworkDownEvent();
      break;
    case MSG_NETWORK_UP:
      handleNetworkUpEvent();
      break;
    case MSG_OSTREL_DO_CALLBACKS:
      ostrel::ostrel_voe_callback_timer(this, true);
      break;
    case MSG_SPEAKING_WHILE_MUTED_TICK:
      if (const auto* stream = payloadOf<ostrel::ostrel_voe_stream*>(p)) ostrel::speakingWhileMutedTick(*stream);
      break;
    case MSG_RESET_DRIVER:
      // Only reasons 1 and 2 reset the driver. The reset is posted as an audio setting and not
      // applied inside this case.
      if (const auto* reason = payloadOf<std::int32_t>(p); reason && (*reason == 1 || *reason == 2)) {
        postAudioSettings({{"reset_driver", 1}});
      }
      break;
    case MSG_INTERNAL_DEVICE_CHANGED:
      LOG(LS_INFO) << "Source for internal device has changed. Fetch fresh source name for both mic and spk if "
                      "affected device is in use.";
      // An empty id is refused first, since it would equal the id of a device that is not chosen.
      if (const auto* id = payloadOf<std::string>(p);
          id && !id->empty() && (*id == currentDevices().MicrophoneID || *id == currentDevices().SpeakerID)) {
        // Sources are the server's device names, which do not change under a device.
        LocalMediaInfo refreshed = currentDevices();
        ChangeDevices(refreshed);
      }
      break;
    case MSG_SEND_OSTREL_ERROR:
      if (const auto* error = payloadOf<std::int32_t>(p)) sendOstrelErrorInfo(*error);
      break;
    case MSG_SCREEN_LAYOUT_CHANGED:
      if (const auto* change = payloadOf<ScreenDeviceConfigChange>(p)) {
        // The capture index is brought up to date before the page hears of the change. endSharing
        // has no effect here and is only passed on.
        if (change->layoutChanged) updateCaptureDeviceIndex();
        postResult(API_MSG_SCREENS_CHANGED, new talk_base::TypedMessageData<ScreenDeviceConfigChange>(*change));
      }
      break;
    case MSG_ENUMERATE_SCREEN_DEVICES:
      if (const auto* wanted = payloadOf<std::pair<std::int32_t, std::int32_t>>(p)) enumerateScreens(*wanted);
      break;
    case MSG_ENUMERATE_APPLICATIONS:
      if (const auto* wanted = payloadOf<std::pair<std::int32_t, std::int32_t>>(p))
        enumerateApplications(*wanted);
      break;
    case MSG_SET_FOCUS_APP:
      if (const auto* application = payloadOf<std::uint32_t>(p)) focusApplication(*application);
      break;
    default:
      break;
  }
}

// The device gets the address of the caller's map. The false tells pjsua not to keep the setting
// for devices opened later.
void tamberSipManager::applyAudioSettings(const std::map<std::string, std::int32_t>& settings) {
  // Each known key is applied by the sound device; the call manager does not check the result.
  pjsua_snd_set_setting(PJMEDIA_AUD_DEV_CAP_CONFIG_MAP, &settings, false);
}

// One step of a chain that posts itself until its countdown is used up. If the step were 100 ms, a
// budget of 1050 would give eleven readings, at 1050, 950 and so on down to 50; the twelfth
// message finds 0 and ends the chain.
void tamberSipManager::pollSoundSettingsStep() {
  if (speakerLevelCountdown.load() <= 0) return;
  // When polling is stopped the readings are skipped, but the countdown still runs out.
  if (!pollingStopped_) {
    readLevel(PJMEDIA_AUD_DEV_CAP_OUTPUT_SIGNAL_METER, lastSpeakerLevel);
    readLevel(PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_VOLUME, keptSpeakerVolume);
    readMute(PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_MUTE, keptSpeakerMute);
    readLevel(PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, keptSessionVolume);
    readMute(PJMEDIA_AUD_DEV_CAP_SESSION_MUTE, keptSessionMute);
  }
  if (talk_base::Thread* t = sipThread()) t->PostDelayed(kPollStepMs, this, MSG_POLL_SOUND_SETTINGS);
  // Held at 0 because checkAudioDevicesWorking() starts a new chain only when the countdown is
  // exactly 0.
  speakerLevelCountdown = std::max(0, speakerLevelCountdown.load() - static_cast<std::int32_t>(kPollStepMs));
}

// The microphone's twin of pollSoundSettingsStep(), with its own countdown and message, so either
// chain can run alone.
void tamberSipManager::pollMicSpeakerStep() {
  if (micLevelCountdown.load() <= 0) return;
  if (!pollingStopped_) {
    readLevel(PJMEDIA_AUD_DEV_CAP_INPUT_SIGNAL_METER, lastMicLevel);
    if (!readLevel(PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, keptMicVolume))
      LOG(LS_INFO) << " Failed getMicrophoneVol->pjsua_snd_get_setting";
    if (!readMute(PJMEDIA_AUD_DEV_CAP_MIC_MUTE, keptMicMute))
      LOG(LS_INFO) << " Failed postGetSpeakerMute->pjsua_snd_get_setting";
  }
  if (talk_base::Thread* t = sipThread()) t->PostDelayed(kPollStepMs, this, MSG_POLL_MIC_SPEAKER);
  micLevelCountdown = std::max(0, micLevelCountdown.load() - static_cast<std::int32_t>(kPollStepMs));
}

// Clears the suspicion against a device once its level is seen above or below 0, repeats itself
// kDeviceCheckTicks times and then gives its verdict. With three ticks the calls that find 0, 1
// and 2 post again, and the fourth decides.
void tamberSipManager::checkAudioDevicesWorking() {
  if (lastMicLevel.load() != 0) micSuspect_ = false;
  if (lastSpeakerLevel.load() != 0) speakerSuspect_ = false;
  talk_base::Thread* t = sipThread();
  if (checkTicks_ != kDeviceCheckTicks) {
    ++checkTicks_;
    if (t) t->PostDelayed(kDeviceCheckPeriodMs, this, MSG_CHECK_AUDIO_DEVICES);
    return;
  }
  if (t) {
    // A countdown above 0 means that a chain is under way, and a second one would double its
    // messages. The first step runs right here, so the mute states tested below are fresh if
    // polling is on.
    if (speakerLevelCountdown.load() == 0) {
      speakerLevelCountdown = kPollBudgetMs;
      pollSoundSettingsStep();
    }
    if (micLevelCountdown.load() == 0) {
      micLevelCountdown = kPollBudgetMs;
      pollMicSpeakerStep();
    }
  }
  // A muted microphone is expected to be silent, so it is not reported; the speaker is treated
  // alike.
  if (micSuspect_ && !keptMicMute.load()) {
    LOG(LS_INFO) << "Notify UI that microphone is not working / muted";
    notifyMicNotWorking();
  }
  if (speakerSuspect_ && !keptSpeakerMute.load()) {
    LOG(LS_INFO) << "Notify UI that speaker is not working / muted";
    notifySpeakerNotWorking();
  }
  // No further check is posted after the verdict; the next round begins with startDevicePolling().
  checkTicks_ = 0;
}

// Pending steps are removed before the countdowns are zeroed. The waiting check goes too, so it
// cannot give a verdict after the stop.
void tamberSipManager::stopDevicePolling() {
  if (talk_base::Thread* t = sipThread()) {
    t->Clear(this, MSG_POLL_MIC_SPEAKER);
    t->Clear(this, MSG_POLL_SOUND_SETTINGS);
    t->Clear(this, MSG_CHECK_AUDIO_DEVICES);
  }
  micLevelCountdown = 0;
  speakerLevelCountdown = 0;
  // Stays set until startDevicePolling(), so a countdown raised in between runs down without
  // reading the device.
  pollingStopped_ = true;
}

// Begins a new round. With GlobalAutoSpeakerUnmute off, the session volume is first raised to 255,
// the top of the scale; a failure there is logged and does not stop the round.
void tamberSipManager::startDevicePolling() {
  if (!getAudioFeatures().get(AudioFeature::GlobalAutoSpeakerUnmute)) {
    unsigned full = 255;
    if (pjsua_snd_set_setting(PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &full, false) != PJ_SUCCESS)
      LOG(LS_INFO) << " Failed setSessionVol->pjsua_snd_set_setting";
  }
  // Both devices count as silent until a level other than 0 clears them. All four fields are set
  // before the check below, which reads them.
  micSuspect_ = true;
  speakerSuspect_ = true;
  checkTicks_ = 0;
  pollingStopped_ = false;
  checkAudioDevicesWorking();
}

// A test already running and a manager not yet initialised both return success, so the page gets
// no failure message for them.
pj_status_t tamberSipManager::speakerTest() {
  if (speakerTestRunning_ || !initialized()) return PJ_SUCCESS;
  const std::string path = KST::getPluginFolder() + "/config/speakerTest.wav";
  speakerTestRunning_ = true;
  const pj_status_t status = pjsua_snd_set_setting(PJMEDIA_AUD_DEV_CAP_TEST_SOUND, path.c_str(), false);
  // Posted also when the sound could not start, because only stopSpeakerTest() clears the running
  // flag. Until then, further requests do nothing.
  if (talk_base::Thread* t = sipThread()) t->PostDelayed(kSpeakerTestMs, this, MSG_SET_SOUND_SETTING);
  return status;
}

void tamberSipManager::stopSpeakerTest() {
  // A null path ends the test sound.
  pjsua_snd_set_setting(PJMEDIA_AUD_DEV_CAP_TEST_SOUND, nullptr, false);
  speakerTestRunning_ = false;
}

bool tamberSipManager::coreAudioEndpointControl() const { return deviceSlots_ && deviceSlots_->coreAudioActive(); }

// Takes the values from the device slots' cache without asking the sound device; without slots the
// result is a default Volumes. The cache's system values become the speaker endpoint's.
VoeEndpointHost::Volumes tamberSipManager::cachedVolumes() const {
  Volumes out;
  if (!deviceSlots_) return out;
  // Copied once, so all six values come from the same reading.
  const cricket::VolumeStats c = deviceSlots_->volumeStats();
  out.mic_volume = c.mic_volume;
  out.session_volume = c.session_volume;
  out.speaker_endpoint_volume = c.system_volume;
  out.mic_mute = c.mic_mute;
  out.session_mute = c.session_mute;
  out.speaker_endpoint_mute = c.system_mute;
  return out;
}

// The reverse of scaled(): a value of 51 becomes 51 / 255 = 0.2. Mutes take any value but 0 as on.
// False means no device manager, an unlisted capability or a failed set.
bool tamberSipManager::setEndpointCapability(unsigned cap, unsigned value) {
  if (!deviceManager_) return false;
  const float level = static_cast<float>(value) / 255.0f;
  switch (cap) {
    case PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING: return deviceManager_->SetMicVolume(level);
    case PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING: return deviceManager_->SetSpeakerVolume(level);
    case PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_VOLUME: return deviceManager_->SetSpeakerEndpointVolume(level);
    case PJMEDIA_AUD_DEV_CAP_SESSION_MUTE: return deviceManager_->SetSessionMute(value != 0);
    case PJMEDIA_AUD_DEV_CAP_MIC_MUTE: return deviceManager_->SetMicMute(value != 0);
    case PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_MUTE: return deviceManager_->SetSpeakerEndpointMute(value != 0);
    default: return false;
  }
}

// A failed read replaces the cached statistics by defaults, so old values do not pass for current
// ones.
bool tamberSipManager::getVolumeStats() {
  cricket::VolumeStats stats;
  const bool ok = readVolumeStats(*deviceManager_, &stats);
  volumeStats_ = ok ? stats : cricket::VolumeStats{};
  return ok;
}

// Refreshes the kept volumes and mutes and logs them: from the device manager when ostrelEnabled()
// holds, otherwise from the sound device.
void tamberSipManager::reportVolumeStats() {
  if (ostrelEnabled()) {
    volumeStats_ = cricket::VolumeStats{};
    cricket::VolumeStats stats;
    if (!readVolumeStats(*deviceManager_, &stats)) {
      LOG(LS_ERROR) << "Unable to Get Audio Stats for current devices!";
      // After a failed read the levels become -1 for unknown, while the mutes, which have no such
      // value, become false.
      keptSpeakerVolume = -1;
      keptMicVolume = -1;
      keptSessionVolume = -1;
      keptSpeakerMute = keptMicMute = keptSessionMute = false;
    } else {
      keptSpeakerVolume = scaled(stats.system_volume);
      keptMicVolume = scaled(stats.mic_volume);
      keptSessionVolume = scaled(stats.session_volume);
      keptSpeakerMute = stats.system_mute;
      keptMicMute = stats.mic_mute;
      keptSessionMute = stats.session_mute;
    }
  } else {
    // Read only for the line; a failed read keeps the cached value and shows -1.
    if (!talk_base::LogMessage::Loggable(talk_base::LS_INFO)) return;
    auto level = [](unsigned cap, std::atomic<std::int32_t>& into) { return readLevel(cap, into) ? into.load() : -1; };
    // Turned into an int so that -1 for a failed read differs from 0 and 1.
    auto mute = [](unsigned cap, std::atomic<bool>& into) { return readMute(cap, into) ? int(into.load()) : -1; };
    const int speakerVolume = level(PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_VOLUME, keptSpeakerVolume);
    const int speakerMute = mute(PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_MUTE, keptSpeakerMute);
    const int sessionVolume = level(PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, keptSessionVolume);
    const int sessionMute = mute(PJMEDIA_AUD_DEV_CAP_SESSION_MUTE, keptSessionMute);
    const int micVolume = level(PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, keptMicVolume);
    const int micMute = mute(PJMEDIA_AUD_DEV_CAP_MIC_MUTE, keptMicMute);
    LOG(LS_INFO) << "Speaker volume = " << speakerVolume << ", Speaker mute state = " << speakerMute
                 << ", Session volume = " << sessionVolume << ", Session mute state = " << sessionMute
                 << ", Mic volume = " << micVolume << ", Mic mute state = " << micMute;
    // The line at the end prints the kept values and would show an older value where a read
    // failed.
    return;
  }
  LOG(LS_INFO) << "Speaker volume = " << keptSpeakerVolume.load() << ", Speaker mute state = "
               << int(keptSpeakerMute.load()) << ", Session volume = " << keptSessionVolume.load()
               << ", Session mute state = " << int(keptSessionMute.load()) << ", Mic volume = " << keptMicVolume.load()
               << ", Mic mute state = " << int(keptMicMute.load());
}

// Finds one new device per call, looking at microphones, then speakers, then cameras, and takes it
// into the kept list. If two arrived together, the second is found by the next call.
bool tamberSipManager::onDevicesChanged() {
  // Read before the lock is taken, so other users of the kept lists do not wait for the
  // enumeration.
  const LocalDevices now = readLocalDevices();  // logged; the kept lists change one entry at most
  const std::vector<DeviceEntry>* fresh[3] = {&now.microphones, &now.speakers, &now.cameras};
  std::lock_guard<std::mutex> lock(devicesLock_);
  std::vector<DeviceEntry>* kept[3] = {&devices_.microphones, &devices_.speakers, &devices_.cameras};
  for (int kind = 0; kind < 3; ++kind) {
    for (const DeviceEntry& entry : *fresh[kind]) {
      // The automatic entry comes and goes with the first and last device; it is no device.
      if (entry.id == cricket::kDefaultDeviceId || containsId(*kept[kind], entry.id)) continue;
      // The type is the list's position plus one: 1 microphone, 2 speaker, 3 camera. The second
      // field is 1 for an arrival and 2 for a removal, so a new camera gives 3 and 1.
      changeDevInfo_ = ChangeDevInfo{kind + 1, 1, entry.id, entry.name, entry.source};
      kept[kind]->push_back(entry);
      return true;
    }
  }
  return false;
}

// The reverse search: a kept microphone missing from the fresh list is the removed one. It also
// handles one device per call.
bool tamberSipManager::onDevicesRemoved() {
  // All three lists are read and logged; only microphones are looked for.
  const std::vector<DeviceEntry> fresh = readLocalDevices().microphones;
  std::lock_guard<std::mutex> lock(devicesLock_);
  auto& kept = devices_.microphones;
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->id == cricket::kDefaultDeviceId || containsId(fresh, it->id)) continue;
    // Filled before the erase, which invalidates the iterator. Returning straight after it keeps
    // the loop from using the iterator again.
    changeDevInfo_ = ChangeDevInfo{1, 2, it->id, it->name, it->source};
    kept.erase(it);
    return true;
  }
  return false;
}

// Turns a device notification into one found change, brings the camera index, the sound device
// list and the USB map up to date, and then tells the page. If nothing is found the page hears
// nothing.
void tamberSipManager::devicesChanged(bool retry) {
  // Only 1 counts as an arrival; every other value is handled as a removal.
  const bool added = deviceSlots_->lastDeviceChange() == 1;
  const bool found = added ? onDevicesChanged() : onDevicesRemoved();
  // Removed cameras are not looked for in the lists: whether the one in use is still there is.
  if (!added && cameraDevice_ >= 0) updateCaptureDeviceIndex();
  if (!found) {
    // The second attempt is posted with false, so a notification is tried at most twice.
    if (retry) {
      LOG(LS_INFO) << (added ? "No new added devices found.Retrying once." : "No device is removed.Retrying once.");
      if (talk_base::Thread* t = sipThread())
        t->PostDelayed(kDeviceChangeRetryMs, this, MSG_DEVICES_CHANGED, new talk_base::TypedMessageData<bool>(false));
    } else {
      LOG(LS_INFO) << (added ? "No new added devices found." : "No device is removed");
    }
    return;
  }
  // A second pass catches changes that came with this one.
  deviceSlots_->onDeviceListChanged(added);
  // Type 3 comes only from an arrival, since the search for removals looks at microphones alone.
  if (changeDevInfo_.type == 3) updateCaptureDeviceIndex();
  if (changeDevInfo_.type == 1 || changeDevInfo_.type == 2) {
    // pjmedia keeps its own list of sound devices and does not see the change until it is
    // refreshed.
    pjmedia_aud_dev_refresh();
    if (hasMeetingFeature("deprefer_usb_on_thunderbolt"))
      updateUsbOnThunderboltMap(changeDevInfo_.guid, added, changeDevInfo_.type == 1);
  }
  talk_base::Thread* t = sipThread();
  if (changeDevInfo_.type == 3 && deviceControllerActive_ && deviceController_ && t) {
    // A waiting message is dropped first, so arrivals in quick succession restart the delay and
    // leave one message with the latest state.
    t->Clear(this, MSG_DEVICE_STATE);
    t->PostDelayed(deviceController_->enableDelayMs(), this, MSG_DEVICE_STATE, new talk_base::TypedMessageData<bool>(added));
  }
  postResult(API_MSG_DEVICES_CHANGED, new talk_base::TypedMessageData<std::vector<ChangeDevInfo>>({changeDevInfo_}));
}

}  // namespace kst_loft
