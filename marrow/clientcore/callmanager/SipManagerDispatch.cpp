// The SIP thread's message handler: ids 1-70 here, the platform's from kFirstPlatformMsg on.
#include <memory>

#include <pjsua.h>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {

template <class T>
const T* payloadAs(const talk_base::MessageData* data) {
  const auto* typed = dynamic_cast<const talk_base::TypedMessageData<T>*>(data);
  return typed ? &typed->data() : nullptr;
}

}  // namespace

void SipManager::OnMessage(talk_base::Message* msg) {
  const std::uint32_t id = msg->message_id;
  if (id >= kFirstPlatformMsg) {
    OnPlatformMessage(msg);
    return;
  }
  std::unique_ptr<talk_base::MessageData> payload(msg->pdata);
  msg->pdata = nullptr;
  switch (id) {
    case MSG_CLOSE:
      Quit();
      break;
    case MSG_SET_LOCAL_WINDOW:
      if (const auto* window = payloadAs<void*>(payload.get())) setLocalWindow(*window);
      break;
    case MSG_CLEAR_LOCAL_WINDOW:
      setLocalWindow(nullptr);
      break;
    case MSG_SET_REMOTE_WINDOW:
      if (const auto* index = payloadAs<std::int32_t>(payload.get())) setRemoteWindow(*index);
      break;
    case MSG_SET_REMOTE_RENDERER:
    case MSG_SET_RENDERER_SLOT:
      if (const auto* r = payloadAs<remote_renderer>(payload.get()); r && r->slot >= 0 && r->slot < kMediaCount) {
        remoteRenderers_[r->slot] = r->renderer;
        if (id == MSG_SET_REMOTE_RENDERER) setRemoteWindow(r->slot);
      }
      break;
    case MSG_INIT_SIP:
      onInitSip();
      break;
    case MSG_MAKE_CALL:
      if (const auto* request = payloadAs<make_call>(payload.get())) {
        make_call copy = *request;
        copy.displayName = stripSipSpecials(copy.displayName);
        makeCall(copy);
      }
      break;
    case MSG_SET_WEBRTC_TRACE_LEVEL:
      if (const auto* level = payloadAs<std::uint32_t>(payload.get())) {
        logSip(4, "Webrtc Trace level " + std::to_string(*level));
      }
      break;
    case MSG_SET_PJ_LOG_LEVEL:
      if (const auto* level = payloadAs<std::int32_t>(payload.get())) {
        logSip(4, "PJSIP Trace level " + std::to_string(*level));
        pj_log_set_level(*level);
      }
      break;
    case MSG_EXIT_SIP_UA:
      ExitSipUA();
      break;
    case MSG_HANGUP:
      if (const auto* p = payloadAs<DisconnectParam>(payload.get())) HangUp(p->callId, p->statusCode, p->reason);
      break;
    case MSG_AUDIO_DEVICE_WARNING:
      postResult(API_MSG_AUDIO_DEVICE_WARNING);
      break;
    case MSG_PJSIP_POLL:
      pollSipStack();
      break;
    case MSG_UPDATE_SYSTEM_STATS:
      updateSystemStats();
      break;
    case MSG_RESET_REICE_COUNT:
      reIceAttempts_ = 0;
      break;
    case MSG_SEND_OPTIONS:
      sendOptions();
      break;
    case MSG_SEND_DEVICE_INFO:
      sendDeviceInfo();
      break;
    case MSG_SEND_EC_MODE:
      if (const auto* mode = payloadAs<std::int32_t>(payload.get())) sendEcModeInfo(*mode);
      break;
    case MSG_CALL_MEDIA_DIRECTION:
      if (const auto* asked = payloadAs<MediaStreamsDirection>(payload.get())) callMediaDirection(*asked);
      break;
    default:
      // Ids of other parts of the call manager are dropped until their parts land; 0, 6-9,
      // 58, 71 and 72 mean nothing.
      break;
  }
}

void SipManager::pollSipStack() {
  const int handled = pjsua_handle_events(10);
  talk_base::Thread* t = sipThread();
  if (!t) return;
  if (handled == 0) {
    t->PostDelayed(kPollIdleDelayMs, this, MSG_PJSIP_POLL);
  } else {
    t->Post(this, MSG_PJSIP_POLL);
  }
}

}  // namespace kst_loft
