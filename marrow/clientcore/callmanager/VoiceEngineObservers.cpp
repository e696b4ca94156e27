/*
 * Carries the voice engine's callbacks from engine threads to the call manager. Each callback goes
 * through arrive(), which registers the thread with pjlib and reads the features to choose between
 * the queue, a post to the SIP thread and a synchronous media event; the callback then packs its
 * arguments and hands them over. The statistics callback first completes the engine's record in
 * place, and the notification callback may add a driver reset. StreamObserverSet builds the
 * observers of one stream and holds the two engine interfaces that the statistics need.
 */
#include "marrow/clientcore/callmanager/VoiceEngineObservers.h"

#include <cstring>
#include <map>

#include "audio/audio_coding/include/neteq.h"
#include "audio/voice_engine/include/voe_neteq_stats.h"
#include "audio/voice_engine/include/voe_volume_control.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "sipstack/voe_dev/KSTObserver.h"

namespace kst_loft {

VoiceEngineObserverBase::VoiceEngineObserverBase(const void* stream, tamberSipManager* manager, const char* threadName,
                                                 pjmedia_event_mgr* events, const AudioFeatures* features)
    : stream_(stream),
      manager_(manager),
      threadName_(threadName),
      events_(events),
      features_(features ? features : &getAudioFeatures()) {}

// Has to run before a callback touches pjlib, whose calls need a registered thread. The features
// are read at each report, so a changed feature applies from the next one.
VoiceEngineObserverBase::Mode VoiceEngineObserverBase::arrive() {
  if (!pj_thread_is_registered()) {
    // The check above answers for the calling thread alone, so a thread pjlib already knows skips
    // the lock. It keeps two new threads from writing thread_ together.
    std::lock_guard lock(registerLock_);
    thread_.pjThreadRegisterCached(threadName_);
  }
  // Tested first, so the queue wins when both features are on.
  if (features_->get(AudioFeature::UseLockFreeQueue)) return Mode::Queue;
  if (features_->get(AudioFeature::EnablePostForAudioCallbackMessages)) return Mode::Post;
  return Mode::Event;
}

void VoiceEngineObserverBase::publish(pjmedia_event_type subtype, void* data) {
  pjmedia_event event;
  pjmedia_event_init(&event, PJMEDIA_EVENT_AUDIO, 0, stream_);
  event.subtype = subtype;
  event.data = data;
  pjmedia_event_publish(events_, stream_, &event, PJMEDIA_EVENT_PUBLISH_DEFAULT);
}

// The report's arguments and locals end with the callback, so the queue gets a heap copy that it
// owns.
template <class T>
static std::unique_ptr<talk_base::MessageData> copyOf(const T& value) {
  return std::make_unique<talk_base::TypedMessageData<T>>(value);
}

// The channel is dropped in all three modes; only the decision travels on.
void KSTVoERxVadCallback::OnRxVad(int, int vadDecision) {
  std::int32_t activity = vadDecision;
  switch (arrive()) {
    case Mode::Queue: manager()->queueReport(MSG_VOICE_ACTIVITY, copyOf(activity)); break;
    case Mode::Post: manager()->postVoiceActivity(activity); break;
    case Mode::Event: publish(kAudioVadNotify, &activity); break;
  }
}

void KSTVoEEsmStateCallback::onEsmState(std::uint8_t active, float xcorr, float echoPresent, float echoRemoved,
                                        float echoDetect) {
  // Filled by position: four of the fields are floats, so a changed order here or in the struct
  // would swap metrics without a compiler error.
  EsmStateRecord record{active, xcorr, echoPresent, echoRemoved, echoDetect};
  switch (arrive()) {
    case Mode::Queue: manager()->queueReport(MSG_ESM_STATS, copyOf(record)); break;
    case Mode::Post: manager()->postEsmState(record); break;
    case Mode::Event: publish(kAudioEsmNotify, &record); break;
  }
}

void KSTVoeEcStarvationCallback::onEcStarvation(std::int32_t bufferMs, std::int32_t starved) {
  EcStarvationRecord record{bufferMs, starved};
  switch (arrive()) {
    case Mode::Queue: manager()->queueReport(MSG_EC_STARVATION_STATS, copyOf(record)); break;
    case Mode::Post: manager()->postEcStarvation(record); break;
    case Mode::Event: publish(kAudioEcBufferStarvation, &record); break;
  }
}

// Goes out as a synchronous event whatever the features say: arrive() is called only to register
// the thread. The engine's code is not passed on, and subscribers get a zero.
void KSTVoEUnsupportedDeviceCallback::onUnsupportedDevice(std::int32_t) {
  arrive();
  std::int32_t none = 0;
  publish(kAudioDeviceWarning, &none);
}

void KSTVoEAudioNotificationCallback::onNotification(const std::vector<std::string>& names) {
  const Mode mode = arrive();
  switch (mode) {
    case Mode::Queue: manager()->queueNotification(names); break;
    case Mode::Post: manager()->postStringList(MSG_GRACEFUL_EVENT_LIST, names); break;
    case Mode::Event: {
      // publish() takes a pointer to non-const data, so subscribers get a copy and the engine's
      // list stays untouched.
      std::vector<std::string> list = names;
      publish(kAudioNotification, &list);
      break;
    }
  }
  // The names are already delivered here; what follows only adds a driver reset.
  if (!features().get(AudioFeature::AudioGlitchAutoReset)) return;
  bool glitch = false;
  // The match is exact and case-sensitive, and a name that occurs twice still causes one reset.
  for (const std::string& name : names) glitch = glitch || name == "AudioDriverGlitch";
  if (!glitch) return;
  std::map<std::string, std::int32_t> settings{{"reset_driver", 1}};
  // The queue mode alone does not route this map into the queue.
  if (features().get(AudioFeature::EnablePostForAudioCallbackMessages)) {
    manager()->postAudioSettings(settings);
  } else {
    publish(kAudioSettingsChange, &settings);
  }
}

void KSTVoEAudioMicAnimationCallback::onMicLevel(std::int32_t level) {
  switch (arrive()) {
    case Mode::Queue: manager()->queueReport(MSG_MIC_ANIMATION, copyOf(level)); break;
    case Mode::Post: manager()->postMicLevel(level); break;
    case Mode::Event: publish(kAudioMicAnimation, &level); break;
  }
}

// Works in place, so it may run only once per record: a count of 4 and a sum of 2.0 give 0.5, and
// a second run would give 0.125. The count stays as it is.
void averageAudioDspMetrics(webrtc::AudioDspMetrics& metrics) {
  struct Group {
    int count;
    std::initializer_list<int> sums;
  };
  // Word indexes (byte position / 4): count A at 0, B at 48, C at 68.
  const Group groups[] = {{0, {3, 5, 10}}, {12, {13, 14, 15, 16}}, {17, {18, 19, 20, 21}}};
  for (const Group& group : groups) {
    // The same words hold integers and floats: the count is read through i, the sums through f.
    const std::uint32_t count = static_cast<std::uint32_t>(metrics.words[group.count].i);
    const float divisor = count <= 1 ? 1.0f : static_cast<float>(count);
    for (int word : group.sums) metrics.words[word].f /= divisor;
  }
}

void KSTVoEAudioStatsCallback::onStats(webrtc::AudioDspMetrics* metrics) {
  const Mode mode = arrive();
  // Tested after arrive(), so the thread is registered even when there is no record to deliver.
  if (!metrics) return;
  averageAudioDspMetrics(*metrics);
  // The volumes of the devices in use from the platform where it watches them, else the
  // engine's; a failing read leaves the word as the engine delivered it.
  const tamberSipManager::StatisticsVolumes platform =
      manager() ? manager()->statisticsVolumes(features()) : tamberSipManager::StatisticsVolumes{};
  // Shared by the engine reads below and used only after a read returns 0, so a failed read cannot
  // pass on an earlier value.
  unsigned value = 0;
  bool flag = false;
  // Each of the words 22 to 25 is decided on its own, so one record can mix platform and engine
  // values.
  if (platform.speakerVolume) metrics->words[23].f = *platform.speakerVolume;
  else if (volume_ && volume_->GetSpeakerVolume(value) == 0) metrics->words[23].f = static_cast<float>(value);
  if (platform.speakerMute) metrics->words[22].f = *platform.speakerMute;
  else if (volume_ && volume_->GetSystemOutputMute(flag) == 0) metrics->words[22].f = flag ? 1.0f : 0.0f;
  if (platform.micVolume) metrics->words[25].f = *platform.micVolume;
  else if (volume_ && volume_->GetMicVolume(value) == 0) metrics->words[25].f = static_cast<float>(value);
  if (platform.micMute) metrics->words[24].f = *platform.micMute;
  else if (volume_ && volume_->GetInputMute(channel_, flag) == 0) metrics->words[24].f = flag ? 1.0f : 0.0f;
  if (neteq_) {
    // Read into a local first, so a failed read leaves the words from 26 on as they came. The copy
    // is raw: the record needs room for the whole struct from that word.
    webrtc::NetworkStatistics stats;
    if (neteq_->GetNetworkStatistics(channel_, stats) == 0) std::memcpy(&metrics->words[26], &stats, sizeof stats);
  }
  switch (mode) {
    case Mode::Queue: manager()->queueReport(MSG_AUDIO_DSP_METRICS, copyOf(*metrics)); break;
    case Mode::Post: manager()->postAudioDspMetrics(*metrics); break;
    case Mode::Event: publish(kAudioDspStats, metrics); break;
  }
}

// The interfaces are declared before the observers and so are ready when stats_ takes them.
// Without an engine both are null, and onStats skips its engine reads.
StreamObserverSet::StreamObserverSet(const void* stream, tamberSipManager* manager, webrtc::VoiceEngine* engine,
                                     int channel)
    : volume_(engine ? webrtc::VoEVolumeControl::GetInterface(engine) : nullptr),
      neteq_(engine ? webrtc::VoENetEqStats::GetInterface(engine) : nullptr),
      rxVad_(stream, manager),
      esm_(stream, manager),
      starvation_(stream, manager),
      warning_(stream, manager),
      notification_(stream, manager),
      stats_(stream, manager, volume_, neteq_, channel),
      micAnimation_(stream, manager) {}

// Gives back the references GetInterface took. stats_ still holds both pointers, so no statistics
// callback may run from here on.
StreamObserverSet::~StreamObserverSet() {
  if (volume_) volume_->Release();
  if (neteq_) neteq_->Release();
}

}  // namespace kst_loft
