// Voice-engine reports on their way to the SIP thread and on to the page.
#include <bit>
#include <map>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "sipstack/voe_dev/KSTObserver.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {

// Moves voice-engine reports to the SIP thread and turns them into call statistics or messages for
// the page. Some reports wait in mediaEventQueue_ until drainMediaEventQueue posts them on; others
// are posted directly or arrive through onPlatformMediaEvent. handleMediaEvent then acts on the
// posted message, and its drain case keeps the polling going, since each drain schedules the next.
// A message id and its payload type must agree along the whole way: payloadAs checks the type at
// run time and yields null on a mismatch, which drops the report.
template <class T>
const T* payloadAs(const talk_base::MessageData* data) {
  const auto* typed = dynamic_cast<const talk_base::TypedMessageData<T>*>(data);
  return typed ? &typed->data() : nullptr;
}

// The report waits in the queue after the caller has returned, so it is stored as a copy that the
// returned pointer owns.
template <class T>
std::unique_ptr<talk_base::MessageData> copyOf(const T& value) {
  return std::make_unique<talk_base::TypedMessageData<T>>(value);
}

}  // namespace

bool tamberSipManager::queueAudioApiError(const AudioErrorPair& pair) { return queueReport(MSG_FORWARD_PAIR, copyOf(pair)); }

// Returns 1 when a SIP thread exists and 0 when there is none; the 1 does not say that the pair
// was handled.
int tamberSipManager::postPairMessage(std::uint32_t id, const AudioErrorPair& pair) {
  if (!sipThread()) return 0;
  post(id, pair);
  return 1;
}

// The id needs a case in drainMediaEventQueue with the same payload type; otherwise the report is
// queued but goes no further.
bool tamberSipManager::queueReport(std::uint32_t id, std::unique_ptr<talk_base::MessageData> payload) {
  // A full queue leaves the payload here, and it goes with this call.
  return mediaEventQueue_.push(id, payload);
}

bool tamberSipManager::queueNotification(const std::vector<std::string>& names) {
  return queueReport(MSG_GRACEFUL_EVENT_LIST, copyOf(names));
}

bool tamberSipManager::postAudioDspMetrics(const webrtc::AudioDspMetrics& metrics) {
  return post(MSG_AUDIO_DSP_METRICS, metrics);
}
bool tamberSipManager::postEsmState(const EsmStateRecord& record) { return post(MSG_ESM_STATS, record); }
bool tamberSipManager::postEcStarvation(const EcStarvationRecord& record) {
  return post(MSG_EC_STARVATION_STATS, record);
}
bool tamberSipManager::postVoiceActivity(std::int32_t activity) { return post(MSG_VOICE_ACTIVITY, activity); }
bool tamberSipManager::postMicLevel(std::int32_t level) { return post(MSG_MIC_ANIMATION, level); }

// Writes the record into the call's RTCP statistics. Without a call (id -1) there is nothing to
// attach it to, and it is dropped.
void tamberSipManager::reportEsmState(const EsmStateRecord& record) {
  if (callId() == -1) return;
  setRtcpStat(4, static_cast<std::uint32_t>(record.state));
  const float metrics[] = {record.xcorr, record.echoPresent, record.echoRemoved, record.echoDetect};
  // The statistic holds 32 raw bits, so each float keeps its bit pattern instead of being rounded:
  // 1.0f is stored as 0x3F800000. The array order fixes the slots, xcorr at 0x85 up to echoDetect
  // at 0x88, so reordering it would change what each slot means.
  for (std::uint8_t i = 0; i < 4; ++i) setRtcpStat(static_cast<std::uint8_t>(0x85 + i), std::bit_cast<std::uint32_t>(metrics[i]));
}

void tamberSipManager::reportEcStarvation(const EcStarvationRecord& record) {
  if (callId() == -1) return;
  setRtcpStat(9, static_cast<std::uint32_t>(record.first));
  setRtcpStat(10, static_cast<std::uint32_t>(record.second));
  // The limit is exclusive: a first value of 19 sets statistic 16, a value of 20 does not.
  if (record.first < 20) setRtcpStatOnce(16, 1);
}

// Empties the queue in one go and reposts each known report under its own id, so queued reports
// end up in the same handling as directly posted ones.
void tamberSipManager::drainMediaEventQueue() {
  std::uint32_t id = 0;
  std::unique_ptr<talk_base::MessageData> payload;
  while (mediaEventQueue_.pop(id, payload)) {
    const talk_base::MessageData* p = payload.get();
    bool known = true;
    // The payload is destroyed at the end of each round, so the cases hand on the value it holds
    // and not the pointer.
    switch (id) {
      case MSG_AUDIO_DSP_METRICS:
        if (const auto* metrics = payloadAs<webrtc::AudioDspMetrics>(p)) postAudioDspMetrics(*metrics);
        break;
      case MSG_GRACEFUL_EVENT_LIST:
        if (const auto* names = payloadAs<std::vector<std::string>>(p)) postStringList(id, *names);
        break;
      case MSG_VOICE_ACTIVITY:
      case MSG_MIC_ANIMATION:
        if (const auto* value = payloadAs<std::int32_t>(p)) post(id, *value);
        break;
      case MSG_SET_AUDIO_SETTINGS:
        if (const auto* settings = payloadAs<std::map<std::string, std::int32_t>>(p)) post(id, *settings);
        break;
      case MSG_ESM_STATS:
        if (const auto* record = payloadAs<EsmStateRecord>(p)) post(id, *record);
        break;
      case MSG_EC_STARVATION_STATS:
        if (const auto* record = payloadAs<EcStarvationRecord>(p)) post(id, *record);
        break;
      case MSG_FORWARD_PAIR:
        if (const auto* pair = payloadAs<AudioErrorPair>(p)) post(id, *pair);
        break;
      default: known = false;
    }
    if (!known) LOG(LS_INFO) << "No matching case, Add the required case for handling this message";
    payload.reset();
  }
  // Scheduled only after the queue is empty, so the delay counts from the end of this drain and
  // two drains don't pile up. Without a SIP thread the chain stops here.
  if (talk_base::Thread* t = sipThread()) t->PostDelayed(kMediaEventDrainMs, this, MSG_DRAIN_MEDIA_EVENTS);
}

// Receives the messages posted above. Ids without a case are ignored, as is a payload of the wrong
// type.
void tamberSipManager::handleMediaEvent(const talk_base::Message& msg) {
  switch (msg.message_id) {
    case MSG_DRAIN_MEDIA_EVENTS:
      drainMediaEventQueue();
      break;
    case MSG_FORWARD_PAIR:
      if (const auto* pair = payloadAs<AudioErrorPair>(msg.pdata)) {
        postResult(API_MSG_AUDIO_API_ERROR, new talk_base::TypedMessageData<AudioErrorPair>(*pair));
      }
      break;
    case MSG_ESM_STATS:
      if (const auto* record = payloadAs<EsmStateRecord>(msg.pdata)) reportEsmState(*record);
      break;
    case MSG_EC_STARVATION_STATS:
      if (const auto* record = payloadAs<EcStarvationRecord>(msg.pdata)) reportEcStarvation(*record);
      break;
    case MSG_MIC_ANIMATION:
      if (const auto* level = payloadAs<std::int32_t>(msg.pdata)) {
        postResultReplacing(API_MSG_MIC_ANIMATION, kMicAnimationDelayMs, new talk_base::TypedMessageData<std::int32_t>(*level));
      }
      break;
    default:
      break;
  }
}

// The event's data lives only for its publication: whatever is kept is copied here.
bool tamberSipManager::onPlatformMediaEvent(const pjmedia_event& event) {
  // The cases below cast event.data by subtype and dereference it unchecked, so a null pointer has
  // to be turned away here. The result says whether the subtype was recognised, not whether the
  // report reached the page.
  if (event.type != PJMEDIA_EVENT_AUDIO || !event.data) return false;
  switch (event.subtype) {
    case PJMEDIA_EVENT_AUDIO_API_ERROR: {
      const auto* error = static_cast<const pjmedia_event_audio_api_error*>(event.data);
      // The strings are built from pointer and length, so the names need no terminating zero.
      postResult(API_MSG_AUDIO_API_ERROR,
                 new talk_base::TypedMessageData<AudioErrorPair>(
                     AudioErrorPair{std::string(error->api_name, error->api_name_len),
                                    std::string(error->error_name, error->error_name_len)}));
      return true;
    }
    case kAudioMicAnimation:
      postResultReplacing(API_MSG_MIC_ANIMATION, kMicAnimationDelayMs,
                          new talk_base::TypedMessageData<std::int32_t>(*static_cast<const std::int32_t*>(event.data)));
      return true;
    case kAudioDspStats:
      postAudioDspMetrics(*static_cast<const webrtc::AudioDspMetrics*>(event.data));
      return true;
    case kAudioSettingsChange:
      postAudioSettings(*static_cast<const std::map<std::string, std::int32_t>*>(event.data));
      return true;
    // Goes through the message queue instead of straight to the page, because handleMediaEvent
    // writes this record into the call statistics. The starvation record below takes the same way.
    case kAudioEsmNotify:
      post(MSG_ESM_STATS, *static_cast<const EsmStateRecord*>(event.data));
      return true;
    case kAudioEcBufferStarvation:
      post(MSG_EC_STARVATION_STATS, *static_cast<const EcStarvationRecord*>(event.data));
      return true;
    default:
      return false;
  }
}

}  // namespace kst_loft
