/*
 * Takes the voice engine's error callbacks and turns them into log lines and audio error reports.
 * Runtime errors are only logged, while API errors become a pair of names that goes out by one of
 * three routes: the call manager's queue, a message to the SIP thread, or a published media event.
 * Feature switches choose the route, and each callback registers its thread before it logs.
 */
#include "sipstack/voe_dev/KSTObserver.h"

#include "pj/log.h"
#include "sipstack/voe_dev/audio_error_names.h"

namespace {

const char* const kSender = "KSTObserver";

// The SIP library's log and events need the engine's threads registered; each thread's
// registration lives as long as the thread.
void registerObserverThread() {
  thread_local pj_thread_desc descriptor{};
  thread_local pj_thread_t* handle = nullptr;
  if (!pj_thread_is_registered()) pj_thread_register("webrtc_observer", descriptor, &handle);
}

}  // namespace

void KSTObserver::CallbackOnError(int /*channel*/, int errCode) {
  registerObserverThread();
  const char* text = nullptr;
  switch (errCode) {
    case 8035: text = "  RECEIVE PACKET TIMEOUT \n"; break;
    case 8082: text = "  PACKET RECEIPT RESTARTED \n"; break;
    case 10019: text = "  RUNTIME PLAY ERROR \n"; break;
    case 10020: text = "  RUNTIME RECORD ERROR \n"; break;
    case 10023: text = "  RECORD DEVICE REMOVED \n"; break;
    // Codes not listed here leave no line in the log.
    default: return;
  }
  PJ_LOG(3, (kSender, "%s", text));
}

void KSTObserver::CallbackOnAudioError(int apiCode, int errCode) {
  registerObserverThread();
  PJ_LOG(5, (kSender, "In function %s: ApiCode:%d and ErrorCode: %d", "KSTObserver::CallbackOnAudioError", apiCode,
             errCode));
  deliver({std::string(webrtc_voe_audio_api_error_name(apiCode)), std::string(webrtc_voe_audio_error_code_name(errCode))});
}

void KSTObserver::deliver(const AudioErrorPair& pair) {
  // Tested before the route is chosen, so without a reporting stream nothing goes to the call
  // manager either.
  const void* stream = reportingStream_;
  if (stream == nullptr) {
    PJ_LOG(3, (kSender, "Failed to report audio error"));
    return;
  }
  // Either switch leads to the call manager. When both are on the queue wins, and a missing
  // manager ends the report instead of falling back to the event.
  if (features_.get(AudioFeature::UseLockFreeQueue) || features_.get(AudioFeature::EnablePostForAudioCallbackMessages)) {
    AudioErrorPairTarget* manager = callManager_;
    if (manager == nullptr) {
      PJ_LOG(3, (kSender, "Failed to report audio error"));
    } else if (features_.get(AudioFeature::UseLockFreeQueue)) {
      manager->queueAudioApiError(pair);
    } else {
      manager->postPairMessage(kMsgForwardPair, pair);
    }
    return;
  }
  pjmedia_event event;
  pjmedia_event_init(&event, PJMEDIA_EVENT_AUDIO, 0, stream);
  event.subtype = PJMEDIA_EVENT_AUDIO_API_ERROR;
  // Points into the strings of the pair without copying them, and the event points at this local.
  // Both are good only until deliver returns.
  pjmedia_event_audio_api_error data{pair.first.c_str(), pair.first.size(), pair.second.c_str(), pair.second.size()};
  event.data = &data;
  pjmedia_event_publish(events_, stream, &event, PJMEDIA_EVENT_PUBLISH_DEFAULT);
}
