// The SIP thread's message handler: one dispatch table for the client core's ids, the platform's
// from kFirstPlatformMsg on. The table is also what the posts ask before they post, so a
// request whose handler is not built fails where its caller sees it.
#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include <pjsua.h>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "sipstack/pjmedia/include/pjmedia/rdc_input.h"
#include "marrow/clientcore/callmanager/BwMgr.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {

// Gives null for a missing payload and for one of another type, so a handler that tests the
// pointer ignores a wrong message. The type must match exactly: a payload posted as int32_t is not
// found when asked for as uint32_t. The pointer must not outlive the message, because OnMessage
// deletes the payload.
template <class T>
const T* payloadAs(const talk_base::MessageData* data) {
  const auto* typed = dynamic_cast<const talk_base::TypedMessageData<T>*>(data);
  return typed ? &typed->data() : nullptr;
}

// Ids that mean nothing: their messages are dropped without a word.
bool ignoredId(std::uint32_t id) { return id == 0 || (id >= 6 && id <= 9) || id == 58 || id == 71 || id == 72; }

}  // namespace

// Returns null both for an id without a row and for an id from kFirstPlatformMsg on, so callers
// must test the result before running it. To serve a new id, add a row: posting and dispatch both
// consult this lookup and pick it up together.
SipManager::MessageHandlerFn SipManager::handlerFor(std::uint32_t id) {
  using Payload = talk_base::MessageData*;
  struct Row {
    std::uint32_t id;
    // A plain function pointer, so the lambdas in the rows can capture nothing; they reach the
    // manager through their first argument.
    MessageHandlerFn run;
  };
  // One row per id with a handler; an id without a row is refused by every post. The handler
  // reads the payload; OnMessage deletes it afterwards.
  static constexpr Row kRows[] = {
      {MSG_CLOSE, [](SipManager& m, Payload) { m.Quit(); }},
      {MSG_SET_LOCAL_WINDOW,
       [](SipManager& m, Payload p) {
         // The payload carries the window pointer itself. A payload of another type leaves the
         // current window alone; clearing it has a message of its own.
         if (const auto* window = payloadAs<void*>(p)) m.setLocalWindow(*window);
       }},
      {MSG_CLEAR_LOCAL_WINDOW, [](SipManager& m, Payload) { m.setLocalWindow(nullptr); }},
      {MSG_SET_REMOTE_WINDOW,
       [](SipManager& m, Payload p) {
         if (const auto* index = payloadAs<std::int32_t>(p)) m.setRemoteWindow(*index);
       }},
      {MSG_SET_REMOTE_RENDERER,
       [](SipManager& m, Payload p) {
         // The slot arrives in the message and indexes an array, so it is checked against both
         // ends first. The renderer is stored before setRemoteWindow runs for that slot.
         // MSG_SET_RENDERER_SLOT makes the same store without touching the window.
         if (const auto* r = payloadAs<remote_renderer>(p); r && r->slot >= 0 && r->slot < kMediaCount) {
           m.remoteRenderers_[r->slot] = r->renderer;
           m.setRemoteWindow(r->slot);
         }
       }},
      {MSG_INIT_SIP, [](SipManager& m, Payload) { m.onInitSip(); }},
      {MSG_SET_PLATFORM_STRING,
       [](SipManager& m, Payload p) {
         if (const auto* text = payloadAs<std::string>(p)) m.setPlatformString(*text);
       }},
      {MSG_FREE_PLATFORM_STRING,
       [](SipManager& m, Payload p) {
         if (const auto* text = payloadAs<std::string>(p)) m.freePlatformString(*text);
       }},
      {MSG_TURN_CAPTURER_OFF, [](SipManager& m, Payload) { m.turnCapturerOff(); }},
      {MSG_TURN_CAPTURER_ON,
       [](SipManager& m, Payload) {
         m.turnCapturerOn();
         // The preview is new: the kept self view goes to it again.
         if (m.localWindow_) m.post(MSG_SET_LOCAL_WINDOW, m.localWindow_);
       }},
      {MSG_MAKE_CALL,
       [](SipManager& m, Payload p) {
         if (const auto* request = payloadAs<make_call>(p)) {
           // The payload is read-only, so the display name is cleaned in a copy, and that copy is
           // what makeCall receives.
           make_call copy = *request;
           copy.displayName = stripSipSpecials(copy.displayName);
           m.makeCall(copy);
         }
       }},
      {MSG_SET_WEBRTC_TRACE_LEVEL,
       [](SipManager& m, Payload p) {
         if (const auto* level = payloadAs<std::uint32_t>(p)) m.logSip(4, "Webrtc Trace level " + std::to_string(*level));
       }},
      {MSG_SET_PJ_LOG_LEVEL,
       [](SipManager& m, Payload p) {
         if (const auto* level = payloadAs<std::int32_t>(p)) m.setPJLogLevel(*level);
       }},
      {MSG_EXIT_SIP_UA, [](SipManager& m, Payload) { m.ExitSipUA(); }},
      {MSG_SEND_DEVICE_INFO, [](SipManager& m, Payload) { m.sendDeviceInfo(); }},
      {MSG_REINIT_VIDEO_CODECS, [](SipManager& m, Payload) { m.reinitVideoCodecs(); }},
      {MSG_HANGUP,
       [](SipManager& m, Payload p) {
         if (const auto* d = payloadAs<DisconnectParam>(p)) m.HangUp(d->callId, d->statusCode, d->reason);
       }},
      {MSG_AUDIO_DEVICE_WARNING, [](SipManager& m, Payload) { m.postResult(API_MSG_AUDIO_DEVICE_WARNING); }},
      {MSG_CALL_MEDIA_DIRECTION,
       [](SipManager& m, Payload p) {
         if (const auto* asked = payloadAs<MediaStreamsDirection>(p)) m.callMediaDirection(*asked);
       }},
      {MSG_SET_SPEAKER_MUTE,
       [](SipManager& m, Payload p) {
         // The true marks the request as the page's own, which allows setSpeakerMute to offer
         // audio again; applyAudioDirection passes false.
         if (const auto* mute = payloadAs<bool>(p)) m.setSpeakerMute(*mute, true);
       }},
      {MSG_APPLY_MEDIA_DIRECTIONS,
       [](SipManager& m, Payload p) {
         if (const auto* flags = payloadAs<VideoDirectionFlags>(p)) m.applyMediaDirectionsFromFlags(flags->videoOff, flags->videoOn);
       }},
      {MSG_SET_MEETING_FEATURES,
       [](SipManager& m, Payload p) {
         if (const auto* list = payloadAs<std::vector<std::string>>(p)) m.MeetingFeatures(*list);
       }},
      {MSG_PJSIP_POLL, [](SipManager& m, Payload) { m.pollSipStack(); }},
      {MSG_SEND_OPTIONS, [](SipManager& m, Payload) { m.sendOptions(); }},
      {MSG_LOG_CALL_STATS, [](SipManager& m, Payload) { m.logCallStats(); }},
      {MSG_SET_SEND_BITRATE,
       [](SipManager& m, Payload p) {
         // The rate arrives unsigned but is handed on signed. Capping it at 0x7FFFFFFF first turns
         // 3000000000 into 2147483647, where a bare cast would give a negative rate.
         if (const auto* rate = payloadAs<std::uint32_t>(p))
           m.bwMgr().setSendBitrate(static_cast<std::int32_t>(std::min<std::uint32_t>(*rate, 0x7FFFFFFF)),
                                    m.presentationEnabled_);
       }},
      {MSG_SEND_TMMBR,
       [](SipManager& m, Payload p) {
         if (const auto* rate = payloadAs<std::uint32_t>(p)) m.bwMgr().sendTmmbr(*rate);
       }},
      {MSG_SET_RENDERER_SLOT,
       [](SipManager& m, Payload p) {
         if (const auto* r = payloadAs<remote_renderer>(p); r && r->slot >= 0 && r->slot < kMediaCount) {
           m.remoteRenderers_[r->slot] = r->renderer;
         }
       }},
      {MSG_UPDATE_SYSTEM_STATS, [](SipManager& m, Payload) { m.updateSystemStats(); }},
      {MSG_REICE,
       [](SipManager& m, Payload p) {
         if (const auto* event = payloadAs<networkEvent>(p)) m.onReIce(*event);
       }},
      {MSG_STOP_MEDIA_STREAM,
       [](SipManager& m, Payload p) {
         if (const auto* index = payloadAs<std::int32_t>(p)) m.stopMediaStream(*index);
       }},
      {MSG_RTP_TIMEOUT, [](SipManager& m, Payload) { m.rtpTimeoutCheck(); }},
      {MSG_RESET_REICE_COUNT, [](SipManager& m, Payload) { m.reIceAttempts_ = 0; }},
      {MSG_APPLY_SETTINGS_MAP,
       [](SipManager& m, Payload p) {
         if (const auto* settings = payloadAs<std::map<std::string, std::int32_t>>(p)) m.applyCaptureSettings(*settings);
       }},
      {MSG_AUDIO_NETMON,
       [](SipManager& m, Payload p) {
         if (const auto* stat = payloadAs<pjmedia_aud_dev_stats>(p)) m.checkAudioNetmon(*stat);
       }},
      {MSG_AUDIO_DSP_METRICS,
       [](SipManager& m, Payload p) {
         if (const auto* metrics = payloadAs<webrtc::AudioDspMetrics>(p)) m.sendAudioDspMetrics(*metrics);
       }},
      {MSG_GRACEFUL_EVENT_TICK, [](SipManager& m, Payload) { m.gracefulEventTick(); }},
      {MSG_LOG_RTP_STATS, [](SipManager& m, Payload) { m.logRtpStats(); }},
      {MSG_GRACEFUL_EVENT_SET,
       [](SipManager& m, Payload p) {
         if (const auto* filter = payloadAs<std::map<std::string, bool>>(p)) {
           std::set<std::string> names;
           // Only the names go into the filter; the bool values of the map are not read.
           for (const auto& entry : *filter) names.insert(entry.first);
           m.gracefulEvents_.setFilter(std::move(names));
         }
       }},
      {MSG_GRACEFUL_EVENT_ADD,
       [](SipManager& m, Payload p) {
         // Wraps the single name in a one-element list, so that this message and
         // MSG_GRACEFUL_EVENT_LIST share one path.
         if (const auto* name = payloadAs<std::string>(p)) m.addQualityEvents({*name});
       }},
      {MSG_GRACEFUL_EVENT_LIST,
       [](SipManager& m, Payload p) {
         if (const auto* names = payloadAs<std::vector<std::string>>(p)) m.addQualityEvents(*names);
       }},
      {MSG_VOICE_ACTIVITY,
       [](SipManager& m, Payload p) {
         if (const auto* activity = payloadAs<std::int32_t>(p)) {
           m.postResultReplacing(API_MSG_VAD, tamberSipManager::kVoiceActivityDelayMs,
                                 new talk_base::TypedMessageData<std::int32_t>(*activity));
         }
       }},
      {MSG_RDC_TOKEN_REQUEST, [](SipManager& m, Payload) { m.requestPresentationToken(); }},
      {MSG_RDC_TOKEN_RELEASE, [](SipManager& m, Payload) { m.releasePresentationToken(); }},
      {MSG_SEND_PRESENTATION_RATIO,
       [](SipManager& m, Payload p) {
         if (const auto* r = payloadAs<presentation_ratio>(p)) m.sendPresentationRatio(r->remainder, r->ratio);
       }},
      {MSG_REGISTER_EVENT,
       [](SipManager& m, Payload p) {
         if (const auto* r = payloadAs<regEvent>(p)) m.registerEvent(*r);
       }},
      {MSG_SUBSCRIBE_EVENT,
       [](SipManager& m, Payload p) {
         if (const auto* r = payloadAs<subscribeEvent>(p)) m.subscribe(*r);
       }},
      {MSG_UNSUBSCRIBE_EVENT,
       [](SipManager& m, Payload p) {
         if (const auto* event = payloadAs<std::string>(p)) m.unsubscribe(*event);
       }},
      {MSG_SEND_RDC_REQUEST,
       [](SipManager& m, Payload p) {
         if (const auto* guid = payloadAs<std::string>(p)) m.sendRdcRequest(*guid);
       }},
      {MSG_SEND_RDC_RELEASE,
       [](SipManager& m, Payload p) {
         if (const auto* guid = payloadAs<std::string>(p)) m.sendRdcRelease(*guid);
       }},
      {MSG_SEND_RDC_GRANT_STATUS,
       [](SipManager& m, Payload p) {
         if (const auto* g = payloadAs<std::pair<std::string, std::string>>(p)) m.sendRdcGrantStatus(g->first, g->second);
       }},
      {MSG_VIDEO_STREAM_OP,
       [](SipManager& m, Payload p) {
         if (const auto* record = payloadAs<kst_rdc_input>(p)) m.pushRdcInput(*record);
       }},
      {MSG_SEND_RDC_CURSOR_INFO,
       [](SipManager& m, Payload p) {
         if (const auto* record = payloadAs<kst_rdc_input>(p)) m.sendRdcCursorInfo(*record);
       }},
      {MSG_PRESENTATION_ENABLE,
       [](SipManager& m, Payload p) {
         // Switching on needs the share parameters, so a payload of the wrong type starts nothing.
         // Switching off goes through the same method with a default-constructed parameter.
         if (const auto* share = payloadAs<screen_share_param>(p)) m.presentationEnable(true, *share);
       }},
      {MSG_PRESENTATION_DISABLE, [](SipManager& m, Payload) { m.presentationEnable(false, screen_share_param{}); }},
      {MSG_UPDATE_CODEC_PARAM,
       [](SipManager& m, Payload p) {
         if (const auto* size = payloadAs<CodecSize>(p)) m.updateCodecParam(size->width, size->height, size->mediaIndex);
       }},
      {MSG_RETRY_INVITE_QUEUE, [](SipManager& m, Payload) { m.retryInviteQueue(); }},
      {MSG_APPLY_REMOTE_VIDEO_BANDWIDTH, [](SipManager& m, Payload) { m.applyRemoteNegoVideoBandwitdh(); }},
      {MSG_CODEC_SCALING,
       [](SipManager& m, Payload p) {
         if (const auto* s = payloadAs<CodecScaling>(p)) m.onCodecScaling(s->mediaType, s->width);
       }},
      {MSG_SWITCH_ENCODER_FORMAT,
       [](SipManager& m, Payload p) {
         // This message and MSG_DISABLE_HW_CODEC share one method, and the id passed along is what
         // tells the two requests apart.
         if (const auto* c = payloadAs<EncoderFormatChange>(p)) m.onEncoderFormatChange(MSG_SWITCH_ENCODER_FORMAT, *c);
       }},
      {MSG_RTX_RTCP_STATS,
       [](SipManager& m, Payload p) {
         if (const auto* stats = payloadAs<RtxRtcpStats>(p)) m.onRtxRtcpStats(*stats);
       }},
      {MSG_RTX_INBOUND_LOSS,
       [](SipManager& m, Payload p) {
         if (const auto* loss = payloadAs<RtxInboundLoss>(p)) m.onRtxInboundLoss(*loss);
       }},
      {MSG_DISABLE_HW_CODEC,
       [](SipManager& m, Payload p) {
         if (const auto* c = payloadAs<EncoderFormatChange>(p)) m.onEncoderFormatChange(MSG_DISABLE_HW_CODEC, *c);
       }},
      {MSG_UPDATE_LAST_MEDIA_FORMAT,
       [](SipManager& m, Payload p) {
         if (const auto* format = payloadAs<std::uint32_t>(p)) m.updateLastMediaFormat(*format);
       }},
      {MSG_SEND_EC_MODE,
       [](SipManager& m, Payload p) {
         if (const auto* mode = payloadAs<std::int32_t>(p)) m.sendEcModeInfo(*mode);
       }},
  };
  // Built once, on the first call, so that each later lookup is a single array access instead of a
  // search through the rows. The array starts with every entry null, and that is how an id without
  // a row is recognised.
  static const std::array<MessageHandlerFn, kFirstPlatformMsg> kTable = [] {
    std::array<MessageHandlerFn, kFirstPlatformMsg> table{};
    // The write is unchecked, so each row's id must lie below kFirstPlatformMsg. If two rows named
    // the same id, the later one would silently win.
    for (const Row& row : kRows) table[row.id] = row.run;
    return table;
  }();
  // The bound check matters because callers may pass any id; one at or past the end gets null
  // instead of a read beyond the array.
  return id < kTable.size() ? kTable[id] : nullptr;
}

bool SipManager::tableServes(std::uint32_t id) { return handlerFor(id) != nullptr; }

// Splits the ids at the same boundary as OnMessage, so the answer given before a post agrees with
// where the message is later sent. The two must change together.
bool SipManager::handles(std::uint32_t id) const {
  return id >= kFirstPlatformMsg ? platformHandles(id) : tableServes(id);
}

namespace {

// With "sip_cnt" on, the stack's worker thread runs the call-state callbacks on members that this
// thread's handlers use too: while a handler runs, the stack dispatches nothing.
class StackCallbacksHeld {
 public:
  // Keeps its own copy of the flag, so the destructor undoes exactly what the constructor did,
  // even if a handler changes the manager's setting while it runs.
  explicit StackCallbacksHeld(bool held) : held_(held) {
    if (held_) pjsua_lock();
  }
  ~StackCallbacksHeld() {
    if (held_) pjsua_unlock();
  }
  // A copy would release the same lock a second time in its destructor, so copying is ruled out.
  StackCallbacksHeld(const StackCallbacksHeld&) = delete;
  StackCallbacksHeld& operator=(const StackCallbacksHeld&) = delete;

 private:
  bool held_;
};

}  // namespace

// Runs one message from start to finish: the arrival hook, the stack lock if needed, then the
// platform's handler or the table's. For table messages the payload is owned here and deleted on
// every way out, whether a handler ran or not.
void SipManager::OnMessage(talk_base::Message* msg) {
  const std::uint32_t id = msg->message_id;
  // Called before the stack lock is taken and before the id is looked up, so the hook also sees
  // platform messages and ids that end up dropped.
  if (messageArrivalHook) messageArrivalHook(id);
  // Lives until the function returns, so it covers the platform branch too. It is declared before
  // the payload and is therefore destroyed after it: the payload's destructor still runs under the
  // lock.
  const StackCallbacksHeld held(stackWorker_);
  if (id >= kFirstPlatformMsg) {
    // The message is passed on with its payload still attached; the ownership taken below applies
    // only to ids under the boundary.
    OnPlatformMessage(msg);
    return;
  }
  // Takes the payload over, and clearing the message's pointer on the next line leaves a single
  // owner. Handlers get the bare pointer, so they must copy whatever they need after returning.
  std::unique_ptr<talk_base::MessageData> payload(msg->pdata);
  msg->pdata = nullptr;
  if (MessageHandlerFn handler = handlerFor(id)) {
    handler(*this, payload.get());
    return;
  }
  // Each unserved id is reported once: a second message with the same id finds its mark and
  // returns quietly. Ids such as 7, which ignoredId lists, are not reported at all. The platform
  // branch has already returned, so the id used as an index here is below kFirstPlatformMsg.
  if (ignoredId(id) || droppedLogged_[id]) return;
  droppedLogged_.set(id);
  logSip(2, "Message " + std::to_string(id) + " has no handler: dropped");
}

void SipManager::setPJLogLevel(std::int32_t level) {
  logSip(4, "PJSIP Trace level " + std::to_string(level));
  pjsua_logging_config logging;
  // Starts from the settings in force, so that fields not assigned below keep their values when
  // the whole structure is applied again.
  pjsua_get_logging_config(&logging);
  logging.msg_logging = true;
  logging.level = static_cast<unsigned>(level);
  logging.console_level = static_cast<unsigned>(level);
  logging.decor = kPJLogDecoration;
  // Stack log lines go to this callback, which has to be set before the reconfigure call puts the
  // structure into effect.
  logging.cb = &SipManager::stackLogLine;
  pjsua_reconfigure_logging(&logging);
}

// Rebuilds the codecs only if a factory exists; otherwise there is nothing to replace. The order
// matters: the old factory goes before the new set is made, and the platform's bitrates are
// applied before initializeVideoCodecs runs.
void SipManager::reinitVideoCodecs() {
  if (!hasVideoCodecFactory()) return;
  destroyVideoCodecFactory();
  applyPlatformCodecBitrates();
  initializeVideoCodecs();
}

// Drives the stack by posting itself again instead of looping, so other messages on this thread
// get their turn between polls. Each run posts at most one successor; starting it twice would
// leave two chains running side by side.
void SipManager::pollSipStack() {
  // Waits up to 10 milliseconds for events and returns how many were handled, or a negative value
  // on error.
  const int handled = pjsua_handle_events(10);
  talk_base::Thread* t = sipThread();
  // Without a thread to post to, the chain ends here, and polling resumes only when MSG_PJSIP_POLL
  // is posted again.
  if (!t) return;
  // An idle poll waits kPollIdleDelayMs before the next one. After any other result, say 3 events
  // handled, the next poll is queued at once, since more events may be waiting.
  if (handled == 0) {
    t->PostDelayed(kPollIdleDelayMs, this, MSG_PJSIP_POLL);
  } else {
    t->Post(this, MSG_PJSIP_POLL);
  }
}

}  // namespace kst_loft
