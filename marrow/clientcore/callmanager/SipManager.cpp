/*
 * Carries requests from other threads to the SIP thread, and results back to a queue thread. A
 * post method packs its arguments into a message for the SIP thread and returns without waiting,
 * so true means queued, not done. What callers read back directly comes from values kept under a
 * lock or in atomics. The derived class adds the Windows devices, the level polls and the teardown
 * of the SIP stack, which belongs to the manager that created it.
 */
#include "marrow/clientcore/callmanager/BwMgr.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/StackLoopSocketServer.h"
#include "marrow/clientcore/callmanager/DeviceManagerSlots.h"
#include "marrow/clientcore/callmanager/WindowPickerSlots.h"

#include <pjmedia/pcap_capture_reader.h>
#include <pjmedia/pcap_capture_writer.h>

#include <pjsua.h>

#include <algorithm>
#include <utility>

#include "common/ksthelpers.h"
#include "audio/voice_engine/include/voe_base.h"
#include "common/AudioFeatures.h"
#include "marrow/clientcore/callmanager/MediaDirectionWords.h"
#include "marrow/clientcore/callmanager/SubscriptionFactory.h"
#include "talk/media/devices/win32devicemanager.h"
#include "talk/base/logging.h"

namespace kst_loft {

// A null queueThread or resultHandler is allowed: the post methods for results then delete their
// payloads.
SipManager::SipManager(talk_base::Thread* sipThread, talk_base::MessageHandler* resultHandler,
                       talk_base::Thread* queueThread, SipManagerSettings settings)
    : sipThread_(sipThread),
      resultHandler_(resultHandler),
      queueThread_(queueThread),
      settings_(std::move(settings)) {
  LOG(LS_INFO) << "SipManager begin construction";
  // With the filter set before the callback, the logger gets only warnings, errors and critical
  // traces from its first call on.
  webrtc::VoiceEngine::SetTraceFilter(webrtc::kTraceWarning | webrtc::kTraceError | webrtc::kTraceCritical);
  webrtc::VoiceEngine::SetTraceCallback(&webrtcLogger_);
  LOG(LS_INFO) << "SipManager construction complete";
}

SipManager::~SipManager() = default;

void SipManager::ExitSipUA() {
  LOG(LS_INFO) << "In Function kst_loft::SipManager::ExitSipUA";
  // The descriptors serve the stack's threads: only the manager that made it frees them.
  if (createdStack()) freeThreadDescriptors();
  closePacketCaptures();
  rtpStatsLog_.close();
  if (talk_base::Thread* t = sipThread()) {
    // Messages still waiting for this manager are dropped before the loop is told to end, so none
    // of them runs after the captures and the log have been closed.
    t->Clear(this);
    t->Quit();
  }
}

// Queues nothing and returns false without a SIP thread or when handles() refuses the id.
bool SipManager::post(std::uint32_t id) {
  talk_base::Thread* t = sipThread();
  if (!t || !handles(id)) return false;
  t->Post(this, id);
  return true;
}

// Takes over the payload: it goes to the receiver with the message, or is deleted here when there
// is nobody to receive it. The caller must not touch it afterwards.
void SipManager::postResult(std::uint32_t id, talk_base::MessageData* payload) {
  if (queueThread_ && resultHandler_) {
    queueThread_->Post(resultHandler_, id, payload);
  } else {
    delete payload;
  }
}

// Only the newest result of an id stays queued, and each call starts the delay again, so calls
// closer together than delayMs keep putting the delivery off. Payload ownership is as in
// postResult().
void SipManager::postResultReplacing(std::uint32_t id, std::uint32_t delayMs, talk_base::MessageData* payload) {
  if (queueThread_ && resultHandler_) {
    queueThread_->Clear(resultHandler_, id);
    queueThread_->PostDelayed(static_cast<int>(delayMs), resultHandler_, id, payload);
  } else {
    delete payload;
  }
}

void SipManager::addQualityEvents(const std::vector<std::string>& names) {
  gracefulEvents_.addEvents(names);
}

void SipManager::checkAudioNetmon(const pjmedia_aud_dev_stats& stat) {
  // The direction is tested first, so the monitor is not fed while audio is inactive.
  if (audioDirection() == "inactive" || !audioNetmon_.check(stat)) return;
  std::vector<std::string> names;
  if (audioNetmon_.rxEvent()) {
    PJ_LOG(3, ("AudioNetmon", "choppy rx audio"));
    names.push_back("ChoppyRxClientAudio");
  }
  // Not an else branch: one check may report both directions.
  if (audioNetmon_.txEvent()) {
    PJ_LOG(3, ("AudioNetmon", "choppy tx audio"));
    names.push_back("ChoppyTxClientAudio");
  }
  addQualityEvents(names);
}

bool SipManager::postClose() {
  LOG(LS_INFO) << "In function kst_loft::SipManager::postClose";
  return post(MSG_CLOSE);
}

bool SipManager::postExitSipUA() {
  LOG(LS_INFO) << "In function kst_loft::SipManager::postExitSipUA";
  return post(MSG_EXIT_SIP_UA);
}

bool SipManager::postPresentationEnable(const std::string& deviceName, const std::string& deviceId,
                                        std::uint32_t number, std::uint64_t window) {
  return post(MSG_PRESENTATION_ENABLE, screen_share_param{deviceName, deviceId, number, window});
}

bool SipManager::postSetPJLogLevel(std::int32_t level) {
  LOG(LS_INFO) << "In function " << "kst_loft::SipManager::postSetPJLogLevel";
  return post(MSG_SET_PJ_LOG_LEVEL, level);
}

bool SipManager::postRegisterEvent(std::string event, std::uint32_t expiry, std::string contentType,
                                   std::string contentSubtype) {
  return post(MSG_REGISTER_EVENT,
       regEvent{std::move(event), expiry, std::move(contentType), std::move(contentSubtype)});
}

bool SipManager::postSubscribeEvent(std::string event, std::string second) {
  return post(MSG_SUBSCRIBE_EVENT, subscribeEvent{std::move(event), std::move(second)});
}

bool SipManager::postUnsubscribeEvent(std::string event) { return postString(MSG_UNSUBSCRIBE_EVENT, event); }

bool SipManager::postSettingsMap(std::map<std::string, std::int32_t> settings) {
  return post(MSG_APPLY_SETTINGS_MAP, settings);
}

bool SipManager::postGracefulEventSet(const std::map<std::string, bool>& filter) {
  return post(MSG_GRACEFUL_EVENT_SET, filter);
}

bool SipManager::postSetSpeakerMute(bool mute) { return post(MSG_SET_SPEAKER_MUTE, mute); }

// The page's thread: one snapshot of the words, which the SIP thread may be rewriting.
bool SipManager::postCallMediaDirection(bool audioSend) {
  // The message carries all the directions at once, so those the caller does not change are filled
  // in from the current words. The last field is true when content is inactive.
  const DirectionWords words = directions();
  return post(MSG_CALL_MEDIA_DIRECTION, MediaStreamsDirection{audioSend, receives(words.audio), sends(words.video),
                                                              receives(words.video), words.content == "inactive"});
}

// The video counterpart, using the same message: here audio sending comes from the words and video
// sending from the caller.
bool SipManager::postCallMediaDirection2(bool videoSend) {
  const DirectionWords words = directions();
  return post(MSG_CALL_MEDIA_DIRECTION, MediaStreamsDirection{sends(words.audio), receives(words.audio), videoSend,
                                                              receives(words.video), words.content == "inactive"});
}

bool SipManager::postInitSip() { return post(MSG_INIT_SIP); }

void SipManager::postMakeCall(const std::string& displayName, const std::string& uri,
                              const std::vector<TurnServerInfo>& turnServers, bool forceTurn,
                              const std::string& proxyInfo, const std::string& proxyCredentials) {
  make_call request{displayName, uri, turnServers, forceTurn, proxyInfo, proxyCredentials};
  {
    std::lock_guard<std::mutex> lock(storedCallLock_);
    for (const TurnServerInfo& server : turnServers) {
      // The highest priority seen so far stays: with 2 kept, a list of 1 and 3 raises it to 3, and
      // a later list of 1 leaves it there.
      currentTurnPriority_ = std::max(currentTurnPriority_, server.priority);
    }
    // Stored before the message is posted, so the SIP thread finds the request in place when it
    // handles MSG_MAKE_CALL. The lock is released before posting.
    storedCall_ = request;
  }
  post(MSG_MAKE_CALL, request);
}

void SipManager::postHangUp(std::int32_t callId, std::int32_t status, const std::string& reason) {
  LOG(LS_INFO) << "In function " << "kst_loft::SipManager::postHangUp";
  // Once a hangup has been requested, the caller's status and reason give way to a normal 200
  // clearing.
  if (hangupRequested_) {
    post(MSG_HANGUP, DisconnectParam{callId, 200, "Normal Call Clearing"});
  } else {
    post(MSG_HANGUP, DisconnectParam{callId, status, reason});
  }
}

bool SipManager::postTurnCapturerOn() {
  talk_base::Thread* t = sipThread();
  if (!t) return false;
  // Repeated requests collapse into the latest one. Waiting off requests are left alone, so after
  // on, off, on the queue holds off, on and the last wish still runs last.
  t->Clear(this, MSG_TURN_CAPTURER_ON);
  return post(MSG_TURN_CAPTURER_ON);
}

bool SipManager::postTurnCapturerOff() {
  talk_base::Thread* t = sipThread();
  if (!t) return false;
  t->Clear(this, MSG_TURN_CAPTURER_OFF);
  return post(MSG_TURN_CAPTURER_OFF);
}

bool SipManager::postSetLocalWindow(void* renderer) { return post(MSG_SET_LOCAL_WINDOW, renderer); }

bool SipManager::postClearLocalWindow() { return post(MSG_CLEAR_LOCAL_WINDOW); }

bool SipManager::postSetRendererSlot(void* renderer, std::int32_t index) {
  return post(MSG_SET_RENDERER_SLOT, remote_renderer{renderer, index});
}

bool SipManager::postSetRemoteWindow(std::int32_t index) { return post(MSG_SET_REMOTE_WINDOW, index); }

bool SipManager::postSetRemoteRenderer(std::int32_t index) {
  // Carries only the index; the renderer field is empty, unlike in postSetRendererSlot().
  return post(MSG_SET_REMOTE_RENDERER, remote_renderer{nullptr, index});
}

void SipManager::setBandwidthInfo(const std::string& name, std::int32_t value) {
  std::lock_guard<std::mutex> lock(bandwidthInfoLock_);
  bandwidthInfo_[name] = value;
}

void SipManager::getBandwidthInfoJson(std::string& json) {
  // Held for the whole build, so setBandwidthInfo() cannot change the figures halfway. The old
  // content of json is replaced, and without entries the result is "{}".
  std::lock_guard<std::mutex> lock(bandwidthInfoLock_);
  json = "{";
  bool first = true;
  for (const auto& [name, value] : bandwidthInfo_) {
    if (!first) json += ",";
    first = false;
    json += "\"" + name + "\":" + std::to_string(value);
  }
  json += "}";
}

void SipManager::createConfigHandler() {
  // A second call changes nothing, so the custom settings are not parsed again.
  if (configHandler_) return;
  configHandler_ = std::make_unique<ConfigHandler>(getConfigPath());
  // Must follow the creation of the handler, since the custom text is parsed into it.
  parseCustomConfig();
}

std::string tamberSipManager::getConfigPath() const { return KST::getConfigXmlPath(); }

void tamberSipManager::parseCustomConfig() {
  const std::string& text = settings().customConfigXml;
  mutableConfigHandler()->parseConfigXML(text.c_str(), text.size());
}

namespace {
std::mutex liveManagersLock;  // guards liveManagers
// Managers constructed and not yet destroyed; registerSipThread() uses it to tell a lone manager
// from a further one.
int liveManagers = 0;
}  // namespace

tamberSipManager::tamberSipManager(talk_base::Thread* sipThread,
                                   talk_base::MessageHandler* resultHandler,
                                   talk_base::Thread* queueThread, SipManagerSettings settings)
    : SipManager(sipThread, resultHandler, queueThread, std::move(settings)),
      deviceManager_(std::make_unique<cricket::Win32DeviceManager>()),
      platformCpuMonitor_(std::make_unique<CPU_Monitor>()) {
  LOG(LS_INFO) << "tamberSipManager begin construction";
  {
    std::lock_guard<std::mutex> lock(liveManagersLock);
    // Counted before anything is posted: a message may run at once on the SIP thread, and
    // registerSipThread() must then see this manager in the count.
    ++liveManagers;
  }
  // The drain runs for the life of the manager when the queue mode is on from the start.
  if (getAudioFeatures().get(AudioFeature::UseLockFreeQueue)) post(MSG_DRAIN_MEDIA_EVENTS);
  // The device slots and volumeStats_ are set before postInitSip(), so the handler of that message
  // finds them ready.
  deviceSlots_ = std::make_unique<DeviceManagerSlots>(*this, *deviceManager_);
  volumeStats_ = deviceSlots_->volumeStats();
  postInitSip();
  pickerSlots_ = std::make_unique<WindowPickerSlots>(*this);
  // Points into pickerSlots_, which owns the picker; the destructor clears this pointer before it
  // frees the slots.
  windowPicker_ = &pickerSlots_->picker();
  appSharingSupported_ = windowPicker_->IsSupported();
  LOG(LS_INFO) << "tamberSipManager construction complete";
}

// With one live manager this returns true and registers nothing. Otherwise it registers the
// calling thread with PJLIB and returns false.
bool tamberSipManager::registerSipThread() {
  std::lock_guard<std::mutex> lock(liveManagersLock);
  if (liveManagers == 1) return true;
  // PJLIB goes on using a thread's descriptor after the registering call, so the storage must last
  // as long as the thread. One static object per thread does that, where a plain local would be
  // gone on return.
  static thread_local ThreadRegistration registration;
  pjThreadRegister("BrowserPluginThread", registration);
  return false;
}

tamberSipManager::~tamberSipManager() {
  // The picker's loop ends first: its signal posts to this manager.
  windowPicker_ = nullptr;
  pickerSlots_.reset();
  // Held to the end of the destructor: a manager being constructed meanwhile cannot count itself,
  // nor registerSipThread() read the count, until the teardown is over.
  std::lock_guard<std::mutex> lock(liveManagersLock);
  --liveManagers;
  // The stack goes with the manager that made it.
  if (createdStack()) {
    // The stack's own worker ("sip_cnt") may still be dispatching what arrives: the factory's
    // module leaves the endpoint under the lock the worker dispatches under.
    pjsua_lock();
    SubscriptionFactory::DeleteFactory();
    // Must be released before pjsua_destroy(), which waits for worker threads that may themselves
    // need this lock to finish.
    pjsua_unlock();
    stopWaitingInStack();
    pjsua_destroy();
    destroyMediaEndpoint();
    // The codec factories go last, when neither the stack's calls nor the media endpoint can ask
    // them for a codec.
    releaseVideoCodecFactories();
  }
  if (networkMonitor_) {
    // Stopped before it is freed, so that it is not destroyed while still running.
    networkMonitor_->stop();
    networkMonitor_.reset();
  }
  // After the stack: its camera streams use the camera devices.
  releasePlatformVideoDevices();
}

bool tamberSipManager::postStringList(std::uint32_t id, const std::vector<std::string>& list) {
  return post(id, list);
}

// The feature is read at each call; the constructor reads the same one to start the drain that
// serves this queue.
bool tamberSipManager::postAudioSettings(const std::map<std::string, std::int32_t>& settings) {
  // In queue mode the settings wait in the media-event queue with the engine's reports.
  if (getAudioFeatures().get(AudioFeature::UseLockFreeQueue))
    return queueReport(MSG_SET_AUDIO_SETTINGS,
                       std::make_unique<talk_base::TypedMessageData<std::map<std::string, std::int32_t>>>(settings));
  return post(MSG_SET_AUDIO_SETTINGS, settings);
}

bool tamberSipManager::postSetFocusApp(std::uint32_t application) {
  return post(MSG_SET_FOCUS_APP, application);
}

bool tamberSipManager::postDeviceOperation(std::uint16_t value, bool flag) {
  // The value fills the low 16 bits and the flag is bit 16: 5 with true gives 0x10005.
  const std::uint32_t word = value | (static_cast<std::uint32_t>(flag ? 1 : 0) << 16);
  return post(MSG_DEVICE_OPERATION, word);
}

bool tamberSipManager::postDeviceMute(std::int32_t device, bool muted) {
  using kst::devices::IDeviceController;
  // The number is cast without a range check, so device must be one of the muteTypes values.
  return post(MSG_DEVICE_MUTE,
       std::pair<IDeviceController::muteTypes, bool>(static_cast<IDeviceController::muteTypes>(device), muted));
}

bool tamberSipManager::postSelectAutomaticMic(const LocalMediaInfo& info) {
  return post(MSG_SELECT_AUTOMATIC_MIC, info);
}

// Gives back the last stored level, not the outcome of this poll. The exchange succeeds only when
// the countdown is 0, so calls made during a measurement post nothing more.
void tamberSipManager::postPollSoundSettings(std::int32_t& level) {
  std::int32_t idle = 0;
  // No measurement is armed for a poll nothing would answer.
  if (sipThread() && handles(MSG_POLL_SOUND_SETTINGS) && speakerLevelCountdown.compare_exchange_strong(idle, kMeasurementBudgetMs)) {
    post(MSG_POLL_SOUND_SETTINGS);
  }
  level = lastSpeakerLevel.load();
}

// Works like postPollSoundSettings() but with its own countdown, so a speaker measurement does not
// hold up one of the microphone.
void tamberSipManager::postPollMicSpeaker(std::int32_t& level) {
  std::int32_t idle = 0;
  if (sipThread() && handles(MSG_POLL_MIC_SPEAKER) && micLevelCountdown.compare_exchange_strong(idle, kMeasurementBudgetMs)) {
    post(MSG_POLL_MIC_SPEAKER);
  }
  level = lastMicLevel.load();
}

namespace {
// When this holds, the four methods below return the kept values without asking for a measurement.
bool readsDeviceDirectly() { return getAudioFeatures().get(AudioFeature::WinCoreAudioDevNotify2); }
}  // namespace

void tamberSipManager::probeSoundSettings(bool& speakerMuted) {
  if (!readsDeviceDirectly()) {
    // The level is not needed here; the call is made only to start a measurement, whose result may
    // show up in a later probe.
    std::int32_t level = 0;
    postPollSoundSettings(level);
  }
  // A volume of 0 counts as muted even when the mute flag is off.
  speakerMuted = keptSpeakerMute.load() || keptSpeakerVolume.load() == 0;
}

void tamberSipManager::probeSoundSetting(std::int32_t& speakerVolume) {
  if (!readsDeviceDirectly()) {
    std::int32_t level = 0;
    postPollSoundSettings(level);
  }
  // The volume is given as kept, even while the speaker is muted.
  speakerVolume = keptSpeakerVolume.load();
}

void tamberSipManager::postPollMicSpeaker2(bool& micMuted) {
  if (!readsDeviceDirectly()) {
    std::int32_t level = 0;
    postPollMicSpeaker(level);
  }
  // Only the mute flag counts here: unlike for the speaker, a volume of 0 is not reported as
  // muted.
  micMuted = keptMicMute.load();
}

void tamberSipManager::postPollMicSpeaker3(std::int32_t& micVolume) {
  if (!readsDeviceDirectly()) {
    std::int32_t level = 0;
    postPollMicSpeaker(level);
  }
  micVolume = keptMicVolume.load();
}

}  // namespace kst_loft
