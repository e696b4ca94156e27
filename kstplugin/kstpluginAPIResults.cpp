// The queue thread's handler of the call manager's results, the page callbacks it fires and
// the register methods that store them.
#include <memory>
#include <utility>

#include "TamberLocalMediaInfo.h"
#include "WinKstRenderer.h"
#include "WinRDCEventMapper.h"
#include "kstpluginAPI.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "PeerConnectionAPI.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "pj/addr_resolv.h"
#include "pj/errno.h"
#include "talk/base/logging.h"
#include "talk/base/messagequeue.h"

namespace {

// The payload of a message as the type its id carries; null when it carries another.
template <class T>
const T* payloadAs(const talk_base::MessageData* data) {
  // A dynamic_cast of a null pointer gives null, so a message posted without a payload ends up
  // here as "wrong type" too. The pointer returned points into the message data and is valid only
  // as long as that data lives.
  auto* typed = dynamic_cast<const talk_base::TypedMessageData<T>*>(data);
  return typed ? &typed->data() : nullptr;
}

// Runs `work` on the payload when it is of the type the id carries.
template <class T, class F>
void withPayload(const talk_base::MessageData* data, F&& work) {
  // A payload of another type is skipped silently: no callback fires and nothing is logged. Sender
  // and handler must therefore agree on the exact type for each message id.
  if (const T* value = payloadAs<T>(data)) work(*value);
}

// IPv4 addresses of a host, at most eight, as text; false when the lookup fails.
bool resolveIPv4(const std::string& host, std::vector<std::string>& addresses) {
  pj_addrinfo found[8];
  // Goes in as the capacity of `found` and comes back as the number of entries filled, so it must
  // match the array size before the call.
  unsigned count = 8;
  // pj_str wants a writable buffer and only points at it, so the copy must stay alive until the
  // lookup has returned.
  std::string name = host;
  pj_str_t text = pj_str(name.data());
  if (pj_getaddrinfo(pj_AF_INET(), &text, &count, found) != PJ_SUCCESS) return false;
  // Appends to what the caller passed in; a failed lookup returns before this and leaves the
  // vector untouched.
  for (unsigned i = 0; i < count; ++i) addresses.push_back(pj_sockaddr_print(&found[i].ai_addr));
  return true;
}

// Registers a page function with no answer but its log line.
void logRegistration(const char* method, const void* self) {
  LOG(LS_INFO) << "kstpluginAPI::" << method << " " << self;
}

}  // namespace

// ---- register methods ----------------------------------------------------------------

void kstpluginAPI::registerNoRtpMediaCallback(const FB::JSObjectPtr& callback) {
  // An empty function goes to the slot as it is, here and in the other void register methods; the
  // three that return a status refuse one instead.
  m_noRtpMediaCallback.set(callback);
}
void kstpluginAPI::registerScreenDevicesChangedCallback(const FB::JSObjectPtr& callback) {
  // The page gets two values from the screen change message: whether the layout changed and
  // whether sharing is to end.
  m_screenDevicesChangedCallback.set(callback);
}
void kstpluginAPI::registerVideoMuteCallback(const FB::JSObjectPtr& callback) {
  m_videoMuteCallback.set(callback);
}
void kstpluginAPI::registerAudioMuteCallback(const FB::JSObjectPtr& callback) {
  m_audioMuteCallback.set(callback);
}
void kstpluginAPI::registerDisconnectCallback(const FB::JSObjectPtr& callback) {
  // Called with the status code and the reason text of the disconnect message.
  m_disconnectCallback.set(callback);
}
void kstpluginAPI::registerAudioDeviceWarningCallback(const FB::JSObjectPtr& callback) {
  // Called with the constant true; the message serves as a bare signal and its payload is not
  // looked at.
  m_audioDeviceWarningCallback.set(callback);
}
void kstpluginAPI::registerVADNotifyCallback(const FB::JSObjectPtr& callback) {
  m_vadNotifyCallback.set(callback);
}
void kstpluginAPI::setRemoteEventNotifyCallback(const FB::JSObjectPtr& callback) {
  m_remoteEventNotifyCallback.set(callback);
}
void kstpluginAPI::setMicEnhancementCallback(const FB::JSObjectPtr& callback) {
  m_micEnhancementCallback.set(callback);
}
void kstpluginAPI::registerTokenIndicationCallback(const FB::JSObjectPtr& callback) {
  m_tokenIndicationCallback.set(callback);
}

void kstpluginAPI::registerCaptureDeviceStatusCallback(const FB::JSObjectPtr& callback) {
  logRegistration("registerCaptureDeviceStatusCallback", this);
  m_captureDeviceStatusCallback.set(callback);
}
void kstpluginAPI::registerMarrowEventsCallback(const FB::JSObjectPtr& callback) {
  logRegistration("registerMarrowEventsCallback", this);
  // Gets the text made by marrowEventName, not the number. It is fired from two places: the event
  // message itself and onRtpMediaState, which turns a media state into an event.
  m_marrowEventsCallback.set(callback);
}
void kstpluginAPI::registerDeviceStateChangeCallback(const FB::JSObjectPtr& callback) {
  logRegistration("registerDeviceStateChangeCallback", this);
  m_deviceStateChangeCallback.set(callback);
}
void kstpluginAPI::registerDeviceStateChangeAckCallback(const FB::JSObjectPtr& callback) {
  logRegistration("registerDeviceStateChangeAckCallback", this);
  // Called with three values in the order value, first, second of the acknowledged operation's
  // status.
  m_deviceStateChangeAckCallback.set(callback);
}
void kstpluginAPI::registerRdcIndicationCallback(const FB::JSObjectPtr& callback) {
  logRegistration("registerRdcIndicationCallback", this);
  m_rdcIndicationCallback.set(callback);
}
void kstpluginAPI::registerRdcGrantStatusCallback(const FB::JSObjectPtr& callback) {
  logRegistration("registerRdcGrantStatusCallback", this);
  m_rdcGrantStatusCallback.set(callback);
}
void kstpluginAPI::registerRdcReleaseCallback(const FB::JSObjectPtr& callback) {
  logRegistration("registerRdcReleaseCallback", this);
  m_rdcReleaseCallback.set(callback);
}
void kstpluginAPI::registerRdcRequestCallback(const FB::JSObjectPtr& callback) {
  logRegistration("registerRdcRequestCallback", this);
  m_rdcRequestCallback.set(callback);
}

namespace {
// 4 for an empty function, which leaves the slot as it was.
std::int32_t storeIfGiven(PageCallbackSlot& slot, const FB::JSObjectPtr& callback) {
  if (!callback) return 4;
  slot.set(callback);
  return 0;
}
}  // namespace

// These three go through storeIfGiven, so the page can tell from the result, 0 or 4, whether its
// function was taken. To remove a function it must call the matching deregister method, where
// there is one, since registering an empty one changes nothing.
std::int32_t kstpluginAPI::registerAudioApiErrEventCallback(const FB::JSObjectPtr& callback) {
  return storeIfGiven(m_audioApiErrEventCallback, callback);
}
std::int32_t kstpluginAPI::registerAudioMicAnimationCallback(const FB::JSObjectPtr& callback) {
  return storeIfGiven(m_audioMicAnimationCallback, callback);
}
std::int32_t kstpluginAPI::registerGracefulEventNotificationCallback(const FB::JSObjectPtr& callback) {
  return storeIfGiven(m_gracefulEventNotificationCallback, callback);
}
std::int32_t kstpluginAPI::deregisterAudioMicAnimationCallback() {
  // Answers 0 whether or not a function was registered.
  m_audioMicAnimationCallback.clear();
  return 0;
}
std::int32_t kstpluginAPI::deregisterGracefulEventNotificationCallback() {
  m_gracefulEventNotificationCallback.clear();
  return 0;
}

void kstpluginAPI::getAddrInfo(const std::string& host, const FB::JSObjectPtr& callback) {
  // The lookup runs on the queue thread, never on the browser's.
  withCallManager([&](kst_loft::tamberSipManager& manager) {
    // The slot is filled before the post, so the queue thread finds the function when it handles
    // the message. If withCallManager does not run this work, neither step happens and the page
    // gets no answer.
    m_getAddrInfoCallback.set(callback);
    // The message comes back to OnMessage, which takes ownership of this payload and passes the
    // name to resolveHost.
    manager.postResult(API_MSG_RESOLVE_HOST, new talk_base::TypedMessageData<std::string>(host));
  });
}

// ---- the handler -----------------------------------------------------------------------

std::string kstpluginAPI::marrowEventName(kst_loft::marrow_event_t type) {
  // The order is part of the contract: onRtpMediaState picks the numbers 5 to 10 by hand, so an
  // entry moved or inserted here would change the text the page gets.
  static const char* const kNames[] = {
      "Re-Ice Triggered",        "Signaling Transport Disconnected",
      "Network Interface Added", "Network Interface Removed",
      "Audio RTP Stopped",       "Audio RTP Recovered",
      "Video RTP Stopped",       "Video RTP Recovered",
      "Content RTP Stopped",     "Content RTP Recovered",
  };
  // Event numbers start at 1 and the array at 0: 5 reads kNames[4], "Audio RTP Stopped", while 0
  // and 11 both give "Marrow Event None". The upper limit must grow with the table.
  if (type < 1 || type > 10) return "Marrow Event None";
  return kNames[type - 1];
}

void kstpluginAPI::onRdcRequest(const std::string& peer) {
  LOG(LS_INFO) << "kstpluginAPI::onRdcRequest " << static_cast<const void*>(this) << " " << peer;
  m_rdcRequestCallback.invoke({peer});
}

void kstpluginAPI::onRdcRelease(const std::string& peer) {
  LOG(LS_INFO) << "kstpluginAPI::onRdcRelease " << static_cast<const void*>(this) << " " << peer;
  m_rdcReleaseCallback.invoke({peer});
}

void kstpluginAPI::onRdcGrantStatus(const std::string& peer, const std::string& status) {
  LOG(LS_INFO) << "kstpluginAPI::onRdcGrantStatus " << static_cast<const void*>(this) << " " << peer << " "
               << status;
  m_rdcGrantStatusCallback.invoke({peer, status});
}

void kstpluginAPI::onRdcIndication(const std::string& first, const std::string& second) {
  LOG(LS_INFO) << "kstpluginAPI::onRdcIndication " << static_cast<const void*>(this) << " " << first << " "
               << second;
  m_rdcIndicationCallback.invoke({first, second});
}

// Remote input means one of two things, depending on the mode. When this side is being controlled
// the records are injected as input here; in any other mode they only move or change the cursor
// drawn by the content renderer.
void kstpluginAPI::onRdcInput(const std::vector<kst_rdc_input>& records) {
  std::int32_t mode = 0;
  // Only the mode is read inside withCallManager, so the injecting and drawing below happen
  // outside it. Without a call manager the records are dropped.
  if (!withCallManager([&](kst_loft::tamberSipManager& manager) { mode = manager.rdcMode.load(); })) return;
  if (mode == kst_loft::RDC_CONTROLLED) {
    std::lock_guard lock(m_rdcLock);  // the browser thread creates the mapper
    // No mapper yet means nothing can be injected, so the whole batch is dropped, not kept for
    // later.
    if (!m_rdcEventMapper) return;
    for (const kst_rdc_input& record : records) m_rdcEventMapper->injectEvent(record);
    return;
  }
  // Otherwise the records draw the controlling side's cursor over the shared content.
  const auto pc = peerConnection();
  // Both the peer connection and its content renderer may be absent; the local shared pointers
  // keep them alive while the loop runs.
  const auto renderer = pc ? pc->contentRenderer() : nullptr;
  if (!renderer) return;
  for (const kst_rdc_input& record : records) {
    // These are bits 31 and 29, the mouse and cursor classes that the tile side puts in the flags.
    // Bit 31 is tested first, so a record with both only moves the cursor; a keyboard record, bit
    // 30 alone, has no effect here.
    if (record.flags & 0x80000000u) renderer->setCursorPosition(record.x(), record.y());
    else if (record.flags & 0x20000000u) renderer->setCursorType(static_cast<std::int32_t>(record.value));
  }
}

void kstpluginAPI::onDevicesChanged(const std::vector<kst_loft::ChangeDevInfo>& changes) {
  // The list holds the latest batch only. It is a member, so the items of that batch stay
  // referenced by this object until the next change.
  m_deviceChangeList.clear();
  for (const kst_loft::ChangeDevInfo& change : changes) {
    LOG(LS_INFO) << "Devices changed Action= " << devActionName(change.action)
                 << " Type= " << devTypeName(change.type) << " GUID=" << change.guid << " Name"
                 << change.name;
    // 1 is a microphone, 2 a speaker and 3 a camera, as the branches below show. The check must
    // come before them, because the last branch takes whatever is left as a camera.
    if (change.type < 1 || change.type > 3) {
      LOG(LS_ERROR) << "Device has invalid/unspecified type. Skipping the device.";
      continue;
    }
    // Each item fills the fields of just one kind of device; DevType tells the page which ones to
    // read. A camera gets no source, since only the first two kinds use the detail text.
    auto item = std::make_shared<TamberLocalMediaInfo>();
    item->DevType = change.type;
    item->DevAction = change.action;
    if (change.type == 1) {
      item->Microphone = change.name;
      item->MicrophoneID = change.guid;
      item->MicrophoneVisibility = true;
      item->MicrophoneSource = change.detail;
    } else if (change.type == 2) {
      item->Speaker = change.name;
      item->SpeakerID = change.guid;
      item->SpeakerVisibility = true;
      item->SpeakerSource = change.detail;
    } else {
      item->Camera = change.name;
      item->CameraID = change.guid;
      item->CameraVisibility = true;
    }
    m_deviceChangeList.push_back(std::move(item));
  }
  // The list is wrapped in one variant, so the callback gets a single argument however many
  // devices changed. It fires even when every device was skipped, then with an empty list.
  m_localDevicesChangeCallback.invoke({FB::variant(FB::VariantList(m_deviceChangeList.begin(), m_deviceChangeList.end()))});
}

void kstpluginAPI::onRtpMediaState(std::int32_t mediaIndex, bool flowing) {
  // Fired when media returns as well as when it stops; the second argument is true while media
  // flows.
  m_noRtpMediaCallback.invoke({mediaIndex, flowing});
  // Index 0 is audio, 1 is video and any other value counts as content. Index 1 with flowing false
  // gives 7, so the page reads "Video RTP Stopped"; the same index with true gives 8, "Video RTP
  // Recovered".
  kst_loft::marrow_event_t event = mediaIndex == 0   ? (flowing ? 6 : 5)
                                   : mediaIndex == 1 ? (flowing ? 8 : 7)
                                                     : (flowing ? 10 : 9);
  m_marrowEventsCallback.invoke({marrowEventName(event)});
}

void kstpluginAPI::onRdcReleaseNotification(const std::string& peer) {
  withCallManager([this](kst_loft::tamberSipManager& manager) {
    // The mode goes back first, so input records handled after this are no longer injected; then
    // the mapper's monitoring is stopped under the lock that guards the mapper.
    manager.rdcMode = kst_loft::RDC_NONE;
    std::lock_guard lock(m_rdcLock);
    if (m_rdcEventMapper) {
      m_rdcEventMapper->stopEventsMonitor();
      m_rdcEventMapper->setMonitorFromDeviceId("");
    }
  });
  // The page is told after the local state is reset, and also when there was no call manager to
  // reset.
  onRdcRelease(peer);
}

void kstpluginAPI::onRdcIndicationNotification(const std::string& first, const std::string& second) {
  // Copied under its lock, so that the lock is not held while the call manager, the renderer and
  // the page callback are at work.
  std::string ownGuid;
  {
    std::lock_guard lock(m_meetingInfoLock);
    ownGuid = m_ownEndpointGuid;
  }
  withCallManager([&](kst_loft::tamberSipManager& manager) {
    const auto pc = peerConnection();
    const auto content = pc ? pc->contentRenderer() : nullptr;
    if (first == "0000" || second == "0000") {
      // "0000" in either place means that nobody controls anybody: the mode is cleared and the
      // drawn cursor is switched off and put back to type 0.
      manager.rdcMode = kst_loft::RDC_NONE;
      if (content) {
        content->enableCursorOverlay(false);
        content->setCursorType(0);
      }
    } else if (first != ownGuid && second != ownGuid) {
      // Two other endpoints are involved, so this side only watches and shows their cursor. When
      // one of the two is this endpoint neither branch runs, and the mode stays as it was, for
      // instance as the grant status message set it.
      manager.rdcMode = kst_loft::RDC_OTHERS;
      if (content) content->enableCursorOverlay(true);
    }
  });
  // The page hears of each indication, whichever branch ran.
  onRdcIndication(first, second);
}

// Every result of the call manager arrives here on the queue thread and is sorted by its id. Most
// cases unpack the payload with withPayload and fire one page callback; the others update state or
// call the peer connection. A long-running case holds up all results behind it.
void kstpluginAPI::OnMessage(talk_base::Message* msg) {
  // The payload belongs to this handler whatever the message does with it.
  std::unique_ptr<talk_base::MessageData> data(msg->pdata);
  // The unique_ptr deletes the data on return, so the message must not keep a pointer to it that
  // could be used or deleted a second time.
  msg->pdata = nullptr;
  const talk_base::MessageData* payload = data.get();
  using Strings = std::pair<std::string, std::string>;

  switch (msg->message_id) {
    case API_MSG_CREATE_LOCAL_STREAM:
      withPayload<CreateLocalStreams>(payload,
                                      [&](const auto& v) { CreateLocalStream(v.first, v.cameraState); });
      break;
    case API_MSG_CREATE_REMOTE_STREAM:
      withPayload<CreateRemoteStream>(payload, [&](const auto& v) {
        // The peer connection is looked up when the message is handled, not when it was posted. If
        // there is none the message has no effect.
        if (auto pc = peerConnection()) pc->CreateRemoteStream(v.audioId, v.videoId, v.index, v.label, v.streamName);
      });
      break;
    case API_MSG_REMOVE_STREAM:
      withPayload<std::int32_t>(payload, [&](std::int32_t index) {
        if (auto pc = peerConnection()) pc->onRemoveStream(index);
      });
      break;
    case API_MSG_PLACE_PENDING_CALL:
      withPayload<std::weak_ptr<PeerConnectionAPI>>(payload, [&](const auto& asker) {
        // The payload is a weak pointer, because the asker may be gone by now. A live asker runs
        // its call only if it is still the current peer connection; otherwise the call is refused.
        if (auto pc = asker.lock()) pc == peerConnection() ? pc->runPendingCall() : pc->refusePendingCall();
      });
      break;
    case API_MSG_LOCAL_DEVICES:
      withPayload<LocalDevices>(
          payload, [&](const auto& v) { set_enumerateLocalDevices(v.microphones, v.speakers, v.cameras); });
      break;
    case API_MSG_DEVICES_CHANGED:
      withPayload<std::vector<kst_loft::ChangeDevInfo>>(payload, [&](const auto& v) { onDevicesChanged(v); });
      break;
    case API_MSG_TOKEN_RESPONSE:
      withPayload<bool>(payload, [&](bool granted) { onTokenResponse(granted); });
      break;
    case API_MSG_TOKEN_INDICATION:
      withPayload<IndicationInfo>(payload, [&](const auto& v) { onTokenIndication(v); });
      break;
    case API_MSG_CALL_STATUS:
      withPayload<kst_loft::msg_call_status>(payload, [&](const auto& v) {
        // Status 0 marks the call as set up, before the peer connection is notified, so code run
        // by that notification already sees the flag. No other status clears it here.
        if (v.status == 0) m_callSetUp = true;
        if (auto pc = peerConnection()) pc->notify_call_status(v.status);
      });
      break;
    case API_MSG_MIC_ENHANCEMENT:
      withPayload<std::int32_t>(payload, [&](std::int32_t v) { m_micEnhancementCallback.invoke({v}); });
      break;
    case API_MSG_SPEAKER_CHECK:
      withPayload<std::int32_t>(payload, [&](std::int32_t v) { m_checkSpeakerCallback.invoke({v}); });
      break;
    case API_MSG_SPEAKER_NOT_WORKING:
      // Both not-working messages use the same callback; the page tells them apart by the number,
      // 26 for the speaker and 25 for the microphone.
      m_faultyDeviceCallback.invoke({std::int32_t{26}});
      break;
    case API_MSG_MIC_NOT_WORKING:
      m_faultyDeviceCallback.invoke({std::int32_t{25}});
      break;
    case API_MSG_KEEP_AWAKE:
      // The handler posts this same message again with a delay, so one start keeps the timer
      // going.
      onKeepAwakeTimer();
      break;
    case API_MSG_SIP_READY:
      onSipReady();
      break;
    case API_MSG_WARNING:
      // The type in angle brackets must be the one the sender posted, as it picks the payload. The
      // lambda's std::int32_t is only the conversion that gives the page a plain number.
      withPayload<kst_loft::errorCode>(payload, [&](std::int32_t v) { m_warningCallback.invoke({v}); });
      break;
    case API_MSG_REMOTE_EVENT_NOTIFY:
      withPayload<Strings>(payload, [&](const auto& v) {
        m_remoteEventNotifyCallback.invoke({v.first, v.second});
      });
      break;
    case API_MSG_VAD:
      withPayload<std::int32_t>(payload, [&](std::int32_t v) { m_vadNotifyCallback.invoke({v}); });
      break;
    case API_MSG_AUDIO_DEVICE_WARNING:
      m_audioDeviceWarningCallback.invoke({true});
      break;
    case API_MSG_DISCONNECT:
      withPayload<kst_loft::DisconnectParam>(payload, [&](const auto& v) {
        m_disconnectCallback.invoke({v.statusCode, v.reason});
      });
      break;
    case API_MSG_CONTENT_INDICATION:
      withPayload<IndicationInfo>(payload, [&](const auto& v) { onContentIndication(v); });
      break;
    case API_MSG_AUDIO_MUTE:
      withPayload<bool>(payload, [&](bool muted) {
        m_audioMuteCallback.invoke({muted});
        // In huddle mode the mute state is also passed back to the call manager, after the page
        // has been told.
        if (m_huddleMode)
          withCallManager([&](kst_loft::tamberSipManager& manager) { manager.postDeviceMute(0, muted); });
      });
      break;
    case API_MSG_VIDEO_MUTE:
      withPayload<bool>(payload, [&](bool muted) { m_videoMuteCallback.invoke({muted}); });
      break;
    case API_MSG_SCREEN_LIST:
      withPayload<std::vector<ShareSourceInfo>>(payload, [&](const auto& v) { sendScreenList(v); });
      break;
    case API_MSG_SCREENS_CHANGED:
      withPayload<kst_loft::ScreenDeviceConfigChange>(payload, [&](const auto& v) {
        m_screenDevicesChangedCallback.invoke({v.layoutChanged, v.endSharing});
      });
      break;
    case API_MSG_APPLICATION_LIST:
      withPayload<std::vector<ShareSourceInfo>>(payload, [&](const auto& v) { sendApplicationList(v); });
      break;
    case API_MSG_RTP_MEDIA_STATE:
      withPayload<std::pair<std::int32_t, bool>>(payload,
                                                 [&](const auto& v) { onRtpMediaState(v.first, v.second); });
      break;
    case API_MSG_GRACEFUL_EVENTS:
      withPayload<std::map<std::string, bool>>(payload, [&](const auto& v) {
        FB::VariantMap events;
        // Each name becomes a key of one object, so the page gets all states in a single call.
        for (const auto& [name, active] : v) events[name] = active;
        m_gracefulEventNotificationCallback.invoke({events});
      });
      break;
    case API_MSG_RESOLVE_HOST:
      withPayload<std::string>(payload, [&](const std::string& host) { resolveHost(host); });
      break;
    case API_MSG_RDC_REQUEST:
      // Request and release travel as a pair of strings like the other control messages, but only
      // the first, the peer, is used.
      withPayload<Strings>(payload, [&](const auto& v) { onRdcRequest(v.first); });
      break;
    case API_MSG_RDC_RELEASE:
      withPayload<Strings>(payload, [&](const auto& v) { onRdcReleaseNotification(v.first); });
      break;
    case API_MSG_RDC_GRANT_STATUS:
      withPayload<Strings>(payload, [&](const auto& v) {
        withCallManager([&](kst_loft::tamberSipManager& manager) {
          // Only the exact text "granted" makes this side the controller; every other status drops
          // it to none. The mode is set before the page callback, so a page that reacts at once
          // works with the new mode.
          manager.rdcMode = v.second == "granted" ? kst_loft::RDC_CONTROLLER : kst_loft::RDC_NONE;
        });
        onRdcGrantStatus(v.first, v.second);
      });
      break;
    case API_MSG_RDC_INDICATION:
      withPayload<Strings>(payload, [&](const auto& v) { onRdcIndicationNotification(v.first, v.second); });
      break;
    case API_MSG_RDC_INPUT:
      withPayload<std::vector<kst_rdc_input>>(payload, [&](const auto& v) { onRdcInput(v); });
      break;
    case API_MSG_DEVICE_STATE_CHANGE:
      withPayload<std::pair<std::uint16_t, bool>>(payload, [&](const auto& v) {
        m_deviceStateChangeCallback.invoke({v.first, v.second});
      });
      break;
    case API_MSG_DEVICE_STATE_CHANGE_ACK:
      withPayload<deviceOperationStatus>(payload, [&](const auto& v) {
        m_deviceStateChangeAckCallback.invoke({v.value, v.first, v.second});
      });
      break;
    case API_MSG_MIC_ANIMATION:
      withPayload<std::int32_t>(payload, [&](std::int32_t v) { m_audioMicAnimationCallback.invoke({v}); });
      break;
    case API_MSG_MARROW_EVENT:
      withPayload<kst_loft::marrow_event_t>(
          payload, [&](std::int32_t v) { m_marrowEventsCallback.invoke({marrowEventName(v)}); });
      break;
    case API_MSG_LOCAL_MEDIA_INFO:
      withPayload<LocalMediaInfo>(payload, [&](const LocalMediaInfo& v) {
        // Stored without any callback. The lock keeps a reader that also takes it from seeing a
        // half-copied structure.
        std::lock_guard lock(m_localMediaInfoLock);
        m_localMediaInfo = v;
      });
      break;
    case API_MSG_CAPTURE_DEVICE_STATUS:
      withPayload<kst_loft::capturer_dev_status_t>(
          payload, [&](std::int32_t v) { m_captureDeviceStatusCallback.invoke({v}); });
      break;
    case API_MSG_AUDIO_API_ERROR:
      withPayload<Strings>(payload, [&](const auto& v) {
        m_audioApiErrEventCallback.invoke({v.first, v.second});
      });
      break;
    default:
      // Format changes and every other id: the payload is only released.
      break;
  }
}

void kstpluginAPI::onSipReady() {
  // PJLIB requires a thread it did not create to be registered before that thread calls into it.
  // The registration data sits in a member because the library goes on using it after this call.
  kst_loft::pjThreadRegister("BrowserQueueThread", m_queueThreadRegistration);
  // The scheduled call may run after the object has gone, so it holds a weak pointer and does
  // nothing when the lock fails. A shared one would prolong the object's life.
  std::weak_ptr<FB::JSAPI> weak = weak_from_this();
  if (m_host)
    m_host->ScheduleOnMainThread([weak] {
      if (auto self = weak.lock()) registerBrowserThread(static_cast<kstpluginAPI*>(self.get()));
    });
}

void kstpluginAPI::resolveHost(const std::string& host) {
  // An empty name ends here without a callback, as does a failed lookup further down; the page
  // hears only of success.
  if (host.empty()) return;
  LOG(LS_INFO) << "Resolving hostname: " << host;
  // Checked before the lookup, which can block the queue thread for a while, so no time is spent
  // on an answer nobody would receive.
  if (!m_getAddrInfoCallback) return;
  std::vector<std::string> addresses;
  if (!resolveIPv4(host, addresses)) return;
  FB::VariantList list;
  for (const std::string& address : addresses) {
    LOG(LS_INFO) << "Resolved ipaddress: " << address;
    list.emplace_back(address);
  }
  m_getAddrInfoCallback.invoke({list});
}
