// Placing a call, following its state and media, and ending it.
#include <algorithm>

#include <pjmedia/transport_send_time.h>
#include <pjmedia/vid_stream.h>
#include <pjsua.h>

#include "marrow/clientcore/callmanager/MediaDirectionWords.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/StackCallSetting.h"
#include "sipstack/voe_dev/KSTObserver.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {

constexpr const char* kNormalCallClearing = "Normal Call Clearing";

// The direction of a negotiated media line ("sendrecv" when it names none).
std::string directionOf(const pjmedia_sdp_media& media) {
  if (media.desc.port == 0) return "inactive";
  for (const pjmedia_sdp_attr& a : media.attr) {
    if (isDirectionWord(a.name)) return a.name;
  }
  return "sendrecv";
}


// The SSRC of a media line's stream when the line is in use (and `wanted`), else 0: the page
// names the remote stream's tracks by them.
std::uint32_t streamSsrc(pjsua_call_id id, unsigned mediaIndex, bool wanted) {
  if (!wanted) return 0;
  const pjmedia_sdp_neg* neg = pjsua_call_get_sdp_neg(id);
  const pjmedia_sdp_session* local = nullptr;
  if (!neg || pjmedia_sdp_neg_get_active_local(*neg, &local) != PJ_SUCCESS || !local ||
      local->media.size() <= mediaIndex || local->media[mediaIndex].desc.port == 0)
    return 0;
  pjsua_rtp_streams streams;
  return pjsua_call_get_rtp_streams(id, mediaIndex, &streams) == PJ_SUCCESS ? streams.tx_ssrc : 0;
}

}  // namespace

void SipManager::resetCallState() {
  callId_ = -1;
  callPlaced_ = false;
  callStarted_ = false;
  hangupRequested_ = false;
  networkDown_ = false;
  reIcePending_ = false;
  callActive_ = false;
  firstMediaActive_ = true;
  engineStateOwed_ = false;
  reIceAttempts_ = 0;
  std::fill(std::begin(rtpFlowing_), std::end(rtpFlowing_), true);
  // A new call, or none: the next meeting's feature list applies.
  meetingFeatures.setApplied(false);
}

void SipManager::makeCall(const make_call& request) {
  // Another object's call manager holds the stack, its account and its call: a call placed
  // here would carry that one's name and be ended by its close. The page hears it instead.
  if (!createdStack_) {
    logSip(2, "The call was not placed: another call manager holds the SIP stack");
    placedCall(PJ_EINVALIDOP, PJSUA_INVALID_ID);
    return;
  }
  // One call at a time: a second request while the first is up is refused, so the first keeps
  // its record and ends with a BYE when the page closes (taking its place left it up unended).
  if (callId_ != -1 && pjsua_call_is_active(callId_)) {
    logSip(2, "The call was not placed: the call " + std::to_string(callId_) + " is still up");
    placedCall(PJ_EINVALIDOP, PJSUA_INVALID_ID);
    return;
  }
  resetCallState();
  initializeAccount(request.displayName);
  resetBandwidthPolicy();

  // A relay-only request makes the call relay-only from here on: the SDP says so too. So does
  // a stack on IPv6 behind NAT64, whose media reach IPv4-only peers only through a relay.
  const bool nat64 = pjsua_get_state_value() != 0 && hasMeetingFeature("ipv6_nat64");
  if (request.forceTurn || nat64) meetingFeatures.set("force_turn");
  CallSettingInputs inputs;
  inputs.feature = [&](const std::string& name) { return hasMeetingFeature(name); };
  inputs.currentTurnPriority = currentTurnPriority();
  if (configHandler_) {
    inputs.configTurnForce = configHandler_->turnForce;
    inputs.configTurnProtocol = configHandler_->turnProtocol;
  }
  inputs.dualStreamEnabled = dualStreamEnabled_;
  inputs.networkMonitorRetry = hasMeetingFeature("win_enable_network_monitor") ? 5 : 20;
  callSetting_ = buildCallSetting(request, inputs, [this](const std::string& line) { logSip(2, line); });
  logSip(6, "SipManager::makeCall - mRtxVideo " + std::to_string(hasMeetingFeature("rtx_video2") ? 1 : 0));
  applyMediaEndpointSettings();
  // The stack binds a call's audio only to an open sound device: a page that has not chosen
  // its devices yet gets the chosen ones or the defaults now, before the answer arrives.
  if (!pjsua_snd_is_active()) startAudioDevices();
  placeCall(request.uri, callSetting_, secureCall_, request.proxyInfo);
}

void SipManager::placeCall(const std::string& destination, CallSetting& setting, bool, const std::string&) {
  const pjsua_call_setting stackSetting = toStackCallSetting(setting);
  pjsua_call_id id = PJSUA_INVALID_ID;
  placedCall(pjsua_call_make_call(0, destination, &stackSetting, this, nullptr, &id), id);
}

void SipManager::placedCall(pj_status_t status, std::int32_t id) {
  if (id != PJSUA_INVALID_ID) setPlacedCallId(id);
  if (status == PJ_SUCCESS || id != PJSUA_INVALID_ID) return;
  // Nothing went out: the page hears it ("Invalid URL" for a destination the stack refused,
  // else "Call to server failed").
  constexpr std::int32_t kInvalidUrl = 12, kCallToServerFailed = 20;
  logSip(2, "The call was not placed: " + std::to_string(status));
  postResult(API_MSG_CALL_STATUS, new talk_base::TypedMessageData<msg_call_status>(msg_call_status{
                                      status == PJSIP_EINVALIDREQURI ? kInvalidUrl : kCallToServerFailed, id}));
}

void SipManager::onCallState(pjsua_call_id id) {
  if (callStateHook) callStateHook(id);
  pjsua_call_info info;
  if (pjsua_call_get_info(id, &info) != PJ_SUCCESS) return;
  if (!info.state_text.empty()) {
    PJ_LOG(3, ("SipManager", "Call %d state=%s", id, info.state_text.c_str()));
  }
  switch (info.state) {
    case PJSIP_INV_STATE_EARLY:
      if (hangupRequested_) postHangUp(id, 200, kNormalCallClearing);
      break;
    case PJSIP_INV_STATE_CONFIRMED:
      if (!callStarted_ && callId_ != -1) {
        logSip(4, "Call started");
        logSip(4, "Setting up BwMgr..reset and rates");
        setupBandwidthManagement(id);
        callStarted_ = true;
        const std::uint32_t audio = streamSsrc(id, 0, true);
        const std::uint32_t video = streamSsrc(id, 1, cameraDevice_ != -3);
        logSip(4, "Create remote stream with " + info.remote_contact + " " + std::to_string(audio) + " " +
                      std::to_string(video));
        postResult(API_MSG_CREATE_REMOTE_STREAM,
                   new talk_base::TypedMessageData<CreateRemoteStream>(CreateRemoteStream{
                       "remoteMediaStream", info.remote_contact, static_cast<std::int32_t>(audio),
                       static_cast<std::int32_t>(video), 1}));
      } else if (info.last_status != 200) {
        postHangUp(id, info.last_status, info.last_status_text);
      }
      break;
    case PJSIP_INV_STATE_DISCONNECTED: {
      if (info.last_status == 480 && hasMeetingFeature("enable_partner_media_routing") &&
          hasMeetingFeature("force_partner_turn_server")) {
        std::optional<make_call> retry;
        {
          std::lock_guard<std::mutex> lock(storedCallLock_);
          if (currentTurnPriority_ > 0 && storedCall_) {
            --currentTurnPriority_;
            retry = storedCall_;
          }
        }
        if (retry) {
          logSip(4, "Attempting call with low priority turn servers.");
          post(MSG_MAKE_CALL, *retry);
          return;
        }
      }
      PJ_LOG(3, ("SipManager", "Call %d is DISCONNECTED [reason=%d (%s)]", id, info.last_status,
                 info.last_status_text.c_str()));
      if (id != callId_) {
        PJ_LOG(3, ("SipManager", "Stray disconnect - Not processing it. call_id %d call_id_ %d", id, callId_));
        return;
      }
      callStarted_ = false;
      postHangUp(id, info.last_status, info.last_status_text);
      // The call's own transports only: the stack's others (and the pending ones) stay.
      destroyExistingTransports(false);
      break;
    }
    default:
      break;
  }
}

void SipManager::onCallSDPCreated(pjsua_call_id id, pjmedia_sdp_session* sdp, const pjmedia_sdp_session*) {
  logSip(4, "In Function kst_loft::SipManager::onCallSDPCreated");
  postGetVolumeStats();
  callId_ = id;
  if (pjsua_call_info info; pj_status_t status = pjsua_call_get_info(id, &info)) {
    logSip(1, "pjsua_call_get_info failed: " + std::to_string(status));
  }
  if (!sdp) return;
  const bool firstRunning = !sdp->media.empty() && sdp->media[0].desc.port != 0;
  if (firstRunning) {
    setCallTimers(true);
    // Received video feeds our estimate and received TMMBR comes to the glue as 'MBRR'.
    if (pjmedia_endpt* endpoint = currentMediaEndpoint()) {
      const std::int32_t on = 1;
      pjmedia_endpt_set_setting(endpoint, PJMEDIA_ENDPT_SETTING_EXT_BWE, &on);
    }
    if (callPlaced_) {
      // A re-offer: what the page receives comes back on.
      switchIncomingOn(id, *sdp, 1, videoDirection(), videoReceiving_);
      switchIncomingOn(id, *sdp, 2, contentDirection(), contentReceiving_);
    } else {
      if (hangupRequested_) {
        logSip(4, "onCallSDPCreated: quit in progress");
        postHangUp(id, 200, kNormalCallClearing);
        return;
      }
      postResult(API_MSG_CALL_STATUS, new talk_base::TypedMessageData<msg_call_status>(msg_call_status{0, id}));
      callPlaced_ = true;
    }
  }
  bool anyRunning = false;
  const std::size_t lines = std::min<std::size_t>(sdp->media.size(), kMediaCount);
  for (std::size_t i = 0; i < lines; ++i) {
    pjmedia_sdp_media& media = sdp->media[i];
    decorateMediaPath(static_cast<int>(i), rebuildMediaPath(id, static_cast<int>(i)), *sdp, media);
    anyRunning = anyRunning || media.desc.port != 0;
    if (hasMeetingFeature("rtcp-mux")) media.attr.push_back({"rtcp-mux", "", false});
    const bool forceRelay = (configHandler_ && configHandler_->turnForce) || hasMeetingFeature("force_turn");
    if (forceRelay) media.attr.push_back({"X-force-relay", "", false});
    if (i == 0) {
      std::erase_if(media.attr, [](const pjmedia_sdp_attr& a) { return isDirectionWord(a.name); });
      media.attr.push_back({audioDirection(), "", false});
      // The sound device follows the word the offer carries (a microphone muted before the
      // call sends nothing once the call runs).
      applyAudioDirection(audioDirection());
    }
    decorateMediaLine(static_cast<int>(i), media);
    if (i == 1) buildRtxManager(media.desc.port != 0);
  }
  if (hasMeetingFeature("vi_bwmgr2") || hasMeetingFeature("vo_bwmgr2")) {
    sdp->attr.push_back({"extmap", std::string("1 ") + kAbsSendTimeUri, true});
  }
  addRdcSdpAttribute(id, *sdp);
  if (anyRunning) post(MSG_RESET_REICE_COUNT);
}

void SipManager::switchIncomingOn(pjsua_call_id id, const pjmedia_sdp_session& sdp, int mediaIndex,
                                  const std::string& direction, bool& receiving) {
  if (sdp.media.size() <= static_cast<std::size_t>(mediaIndex) || sdp.media[mediaIndex].desc.port == 0) return;
  if (!receives(direction)) return;
  pjsua_call_vid_strm_op_param param;
  pjsua_call_vid_strm_op_param_default(&param);
  param.med_idx = mediaIndex;
  pjsua_call_set_vid_strm(id, PJSUA_CALL_VID_STRM_START_RX, &param);
  receiving = true;
}

void SipManager::onCallMediaState(pjsua_call_id id) {
  checkOstrelCodecInAnswer(id);
  pjsua_call_info info;
  if (pj_status_t status = pjsua_call_get_info(id, &info); status != PJ_SUCCESS) {
    logSip(1, "pjsua_call_get_info failed: " + std::to_string(status));
    return;
  }
  PJ_LOG(4, ("SipManager", "Call %d state=%s media=%d", id, info.state_text.c_str(), info.media_status));
  if (info.media_status == PJSUA_CALL_MEDIA_ERROR) {
    postHangUp(id, kStatusCallSetupIceFailed, "call setup ice failed");
    return;
  }
  const pjmedia_sdp_neg* neg = pjsua_call_get_sdp_neg(id);
  const pjmedia_sdp_session* local = nullptr;
  if (!neg || pjmedia_sdp_neg_get_active_local(*neg, &local) != PJ_SUCCESS || !local) return;
  std::string negotiated[kMediaCount] = {"inactive", "inactive", "inactive"};
  const std::size_t lines = std::min<std::size_t>(local->media.size(), kMediaCount);
  // Active while any line runs: a refused video line leaves the call's audio up.
  callActive_ = false;
  for (std::size_t i = 0; i < lines; ++i) {
    negotiated[i] = directionOf(local->media[i]);
    callActive_ = callActive_ || local->media[i].desc.port != 0;
    PJ_LOG(4, ("SipManager", "Call %d media %u [type=%s], status is %s", id, static_cast<unsigned>(i),
               local->media[i].desc.media.c_str(), negotiated[i].c_str()));
  }
  // Every RTP packet we send carries its send time once the far end said it reads it.
  if (hasMeetingFeature("vi_bwmgr2") && sends(videoDirection()) && remoteHasAbsSendTime(id)) {
    for (std::size_t i = 0; i < lines; ++i) {
      if (local->media[i].desc.port == 0) continue;
      if (pjmedia_transport_send_time_set_ext_id(pjsua_call_get_media_transport(id, static_cast<unsigned>(i)), 1) !=
          PJ_SUCCESS)
        PJ_LOG(4, ("SipManager", "No send-time layer on media %u", static_cast<unsigned>(i)));
    }
  }
  if (lines > 0 && local->media[0].desc.port != 0) {
    postResult(API_MSG_AUDIO_MUTE, new talk_base::TypedMessageData<bool>(!sends(negotiated[0])));
  }
  if (lines > 2 && local->media[2].desc.port != 0) {
    if (sends(negotiated[2])) presentationEnabled_ = true;
    if (presentationEnabled_ && callActive_) {
      // The share source takes the content line, with its view settings.
      bindContentCapture();
      applyContentCaptureView(contentShareValue_);
      postResult(22);
    }
    if (remoteRenderers_[2]) post(MSG_SET_REMOTE_WINDOW, std::int32_t{2});
  }
  if (lines > 1 && local->media[1].desc.port != 0) {
    // A screen in the camera's place takes its view settings on that line: without them its
    // capturer never starts.
    if (presentationEnabled_ && !dualStreamEnabled_ && callActive_ && sends(negotiated[1]))
      applyContentCaptureView(contentShareValue_);
    if (remoteRenderers_[1]) post(MSG_SET_REMOTE_WINDOW, std::int32_t{1});
    postResult(API_MSG_VIDEO_MUTE, new talk_base::TypedMessageData<bool>(!sends(negotiated[1])));
  }
  if (callActive_ && firstMediaActive_) {
    firstMediaActive_ = false;
    // The reports go within the dialog, which the stack has only once the call is answered.
    post(MSG_SEND_DEVICE_INFO);
    getEcMode();
    const DirectionWords wanted = directions();
    const MediaStreamsDirection asked{sends(wanted.audio), receives(wanted.audio), sends(wanted.video),
                                      receives(wanted.video), wanted.content == "inactive"};
    // A line the far end refused (port 0) is not a direction to ask for again: re-offering it
    // at once would only be refused again.
    const bool videoRefused = lines > 1 && local->media[1].desc.port == 0;
    // A presentation asked for before the content line came up is offered now.
    const bool contentUp = lines > 2 && local->media[2].desc.port != 0;
    const bool changed = wanted.audio != negotiated[0] || (!videoRefused && wanted.video != negotiated[1]) ||
                         (contentUp && wanted.content != "inactive" && sends(wanted.content) != sends(negotiated[2]));
    DirectionWords words = wanted;
    words.audio = negotiated[0];
    words.video = negotiated[1];
    // The content word keeps its own vocabulary: sending content is "sendrecv".
    if (contentUp) words.content = sends(negotiated[2]) ? "sendrecv" : negotiated[2] == "inactive" ? "inactive" : "recvonly";
    setDirections(words);
    if (changed) {
      post(MSG_CALL_MEDIA_DIRECTION, asked);
    } else {
      post(MSG_APPLY_REMOTE_VIDEO_BANDWIDTH, std::int32_t{1});
    }
  }
  // The offer exchange that held a queued re-INVITE back has ended.
  if (!inviteQueue_.empty()) post(MSG_RETRY_INVITE_QUEUE);
  sendOwedEngineState();
}

void SipManager::onStreamCreated(pjsua_call_id, void*, unsigned streamIndex) {
  PJ_LOG(4, ("SipManager", "%s stream_idx=%u rtx_mgr_ = %p", "kst_loft::SipManager::onStreamCreated", streamIndex,
             static_cast<void*>(rtxManager_.get())));
  if (streamIndex == 1 && rtxManager_) rtxManager_->setHandlerReady(true);
}

void SipManager::onStreamDestroyed(pjsua_call_id, void*, unsigned streamIndex) {
  PJ_LOG(4, ("SipManager", "%s stream_idx=%u rtx_mgr_ = %p", "kst_loft::SipManager::onStreamDestroyed", streamIndex,
             static_cast<void*>(rtxManager_.get())));
  if (streamIndex == 1 && rtxManager_) rtxManager_->setHandlerReady(false);
}

void SipManager::onMediaEvent(pjsua_call_id callId, unsigned mediaIndex, const pjmedia_event& event) {
  if (event.type == PJMEDIA_EVENT_AUDIO) {
    if (callId != callId_ || !event.data || onPlatformMediaEvent(event)) return;
    // The data lives for the publication only: what is kept is copied.
    switch (event.subtype) {
      case PJMEDIA_EVENT_AUDIO_EC_MODE: post(MSG_SEND_EC_MODE, *static_cast<const std::int32_t*>(event.data)); break;
      case kAudioVadNotify:
        postResultReplacing(API_MSG_VAD, tamberSipManager::kVoiceActivityDelayMs,
                            new talk_base::TypedMessageData<std::int32_t>(*static_cast<const std::int32_t*>(event.data)));
        break;
      case kAudioNetworkStats: post(MSG_AUDIO_NETMON, *static_cast<const pjmedia_aud_dev_stats*>(event.data)); break;
      case kAudioNotification: addQualityEvents(*static_cast<const std::vector<std::string>*>(event.data)); break;
      default: break;
    }
    return;
  }
  if (event.type == PJMEDIA_FOURCC('F', 'M', 'C', 'H') && event.values[0] != PJMEDIA_DIR_ENCODING) {
    const int width = static_cast<int>(event.values[1]);
    const int height = static_cast<int>(event.values[2]);
    PJ_LOG(4, ("EVENT", "Format change Event for stream %u %dx%d", mediaIndex, width, height));
    const std::uint32_t result = mediaIndex == 2 ? API_MSG_FORMAT_CHANGED : API_MSG_FORMAT_CHANGED_2;
    postResult(result, new talk_base::TypedMessageData<pjmedia_rect_size>(
                           pjmedia_rect_size{static_cast<unsigned>(width), static_cast<unsigned>(height)}));
  }
  if (event.type == PJMEDIA_EVENT_FMT_CHANGED && event.values[0] == PJMEDIA_DIR_ENCODING) {
    // The camera follows the encoder's size once it has settled: only the last change of a
    // burst is acted on.
    if (talk_base::Thread* t = sipThread()) {
      t->Clear(this, MSG_CODEC_SCALING);
      t->PostDelayed(kCodecScalingDelayMs, this, MSG_CODEC_SCALING,
                     new talk_base::TypedMessageData<CodecScaling>(
                         CodecScaling{static_cast<std::int32_t>(mediaIndex), static_cast<std::uint32_t>(event.values[1]),
                                      static_cast<std::uint32_t>(event.values[2])}));
    }
  }
  // The far end asked for a bit rate (a TMMBR it sent): the send rate follows.
  if (event.type == PJMEDIA_EVENT_MBRR)
    post(MSG_SET_SEND_BITRATE, static_cast<std::uint32_t>(std::clamp<std::int64_t>(event.values[1], 0, 0xFFFFFFFF)));
  // The shared screen changed its size and stopped its capture: the line that carries it
  // restarts it at that size.
  if (event.type == PJMEDIA_FOURCC('O', 'R', 'N', 'T') && presentationEnabled_) {
    post(MSG_UPDATE_CODEC_PARAM,
         CodecSize{static_cast<std::uint32_t>(event.values[0]), static_cast<std::uint32_t>(event.values[1]),
                   mediaIndex == 1 && !dualStreamEnabled_ ? 1 : 2});
  }
  if (event.type == PJMEDIA_FOURCC('D', 'H', 'W', 'C')) post(MSG_DISABLE_HW_CODEC, EncoderFormatChange{callId, kCodecTagVp8});
  if (event.type == PJMEDIA_EVENT_RTCP_TX_STATS)
    post(MSG_RTX_INBOUND_LOSS,
         RtxInboundLoss{static_cast<std::int32_t>(event.values[0]), static_cast<std::int32_t>(event.values[1])});
  if (event.type == PJMEDIA_EVENT_RTCP_RX_STATS)
    post(MSG_RTX_RTCP_STATS,
         RtxRtcpStats{static_cast<unsigned>(event.values[0]), static_cast<std::int32_t>(event.values[1]),
                      static_cast<std::int32_t>(event.values[2])});
  // The far end's remote-control input on the content stream: for the page's mapper.
  if (event.type == PJMEDIA_EVENT_RDCI && callId == callId_) takeRdcInput(mediaIndex);
  // The other events feed the bandwidth, retransmission and audio parts.
}

void SipManager::onTransportState(pjsip_transport* transport, int state, const pjsip_transport_state_info* info) {
  PJ_LOG(4, ("SipManager", "Transport %p state %d", static_cast<void*>(transport), state));
  if (state == PJSIP_TP_STATE_DISCONNECTED && info && info->status != PJ_SUCCESS && transport &&
      !transport->is_shutdown) {
    postResult(API_MSG_MARROW_EVENT, new talk_base::TypedMessageData<marrow_event_t>(2));
  }
}

void SipManager::Quit() {
  LOG(LS_INFO) << "In Function kst_loft::SipManager::Quit";
  if (hangupRequested_) return;
  hangupRequested_ = true;
  if (callPlaced_) HangUp(callId_, 200, kNormalCallClearing);
}

void SipManager::HangUp(std::int32_t id, std::int32_t status, const std::string& reason) {
  PJ_LOG(4, ("SipManager", "In Function %s call_id %d", "kst_loft::SipManager::HangUp", id));
  if (callId_ != -1) {
    remoteRenderers_[1] = nullptr;
    remoteRenderers_[2] = nullptr;
    setRemoteWindow(1);
    setRemoteWindow(2);
    if (status == 200 || status == 487) {
      turnCapturerOff();
      setLocalWindow(nullptr);
    }
    setCallTimers(false);
    removeBandwidthPacketHook();
    postResult(API_MSG_REMOVE_STREAM, new talk_base::TypedMessageData<std::int32_t>(1));
    postResult(API_MSG_DISCONNECT, new talk_base::TypedMessageData<DisconnectParam>(DisconnectParam{id, status, reason}));
    resetCallState();
    clearContentState();
    inviteQueue_.clear();
  }
  pjsua_call_hangup(id, static_cast<unsigned>(status), reason.c_str(), nullptr);
}

}  // namespace kst_loft
