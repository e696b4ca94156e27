// Voice-engine reports on their way to the SIP thread and on to the page.
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

namespace kst_loft {

bool tamberSipManager::queueAudioApiError(const AudioErrorPair& pair) {
  std::unique_ptr<talk_base::MessageData> payload = std::make_unique<talk_base::TypedMessageData<AudioErrorPair>>(pair);
  return mediaEventQueue_.push(MSG_FORWARD_PAIR, payload);
}

int tamberSipManager::postPairMessage(std::uint32_t id, const AudioErrorPair& pair) {
  if (!sipThread()) return 0;
  post(id, pair);
  return 1;
}

void tamberSipManager::drainMediaEventQueue() {
  std::uint32_t id = 0;
  std::unique_ptr<talk_base::MessageData> payload;
  while (mediaEventQueue_.pop(id, payload)) {
    talk_base::Thread* t = sipThread();
    if (id == MSG_FORWARD_PAIR && t) {
      t->Post(this, id, payload.release());
    } else if (id != MSG_FORWARD_PAIR) {
      LOG(LS_INFO) << "No matching case, Add the required case for handling this message";
    }
    payload.reset();
  }
  if (talk_base::Thread* t = sipThread()) t->PostDelayed(kMediaEventDrainMs, this, MSG_DRAIN_MEDIA_EVENTS);
}

void tamberSipManager::handleMediaEvent(const talk_base::Message& msg) {
  switch (msg.message_id) {
    case MSG_DRAIN_MEDIA_EVENTS:
      drainMediaEventQueue();
      break;
    case MSG_FORWARD_PAIR:
      if (const auto* pair = dynamic_cast<const talk_base::TypedMessageData<AudioErrorPair>*>(msg.pdata)) {
        postResult(API_MSG_AUDIO_API_ERROR, new talk_base::TypedMessageData<AudioErrorPair>(pair->data()));
      }
      break;
    default:
      break;
  }
}

}  // namespace kst_loft
