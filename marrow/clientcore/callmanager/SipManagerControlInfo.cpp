// Remote desktop control and the presentation token inside the call: the INFO requests the
// client sends, and the in-dialog requests the far end sends (INFO, OPTIONS, SUBSCRIBE).
#include <strings.h>

#include <pjsua.h>

#include "marrow/clientcore/callmanager/InfoControlBody.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/SystemInfoBody.h"

namespace kst_loft {
namespace {

// Carries control messages as XML bodies in SIP INFO requests. Outgoing ones are built by the
// sendRdc and presentation functions and pass through sendInfoRequest to sendRequest. Incoming
// requests enter at onInfoRequest, which sorts them by method and body type; onRdcInfo or
// onPresentationInfo then tells the page, updates the call's state and returns the status that
// decides between a 200 and a 400 answer. The two directions meet in presentationGranted_, which
// the far end's messages set and sendPresentationRatio checks.
bool sameWord(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The Accept header of a refused INFO: the two control bodies this client reads.
pjsip_hdr acceptControlBodies() {
  pjsip_generic_array_value accept;
  accept.values = {kRdcControlType, kPresentationControlType};
  return pjsip_hdr{pjsip_hdr_e::ACCEPT, "Accept", std::move(accept)};
}

using Strings = std::pair<std::string, std::string>;

}  // namespace

// A missing method is refused, while a missing type or body is sent as an empty string. Success
// means the request went out, not that the far end accepted it.
pj_status_t SipManager::sendRequest(std::int32_t callId, const char* method, const char* contentType, const char* body) {
  if (!method) return PJ_EINVAL;
  pjsua_msg_data data;
  pjsua_msg_data_init(&data);
  data.content_type = contentType ? contentType : "";
  data.msg_body = body ? body : "";
  return pjsua_call_send_request(callId, method, &data);
}

bool SipManager::sendInfoRequest(std::int32_t callId, const char* contentType, const std::string& body) {
  return sendRequest(callId, "INFO", contentType, body.c_str()) == PJ_SUCCESS;
}

namespace {
// An element "a" with value "1" gives a value='1'; with an empty value it stays a alone.
std::string elementText(const std::string& element, const std::string& value) {
  return value.empty() ? element : element + " value='" + value + "'";
}
}  // namespace

std::string SipManager::buildSystemInfoXml(const std::string& element, const std::string& value) {
  return buildControlXmlEmpty("system_info", "si_primitive", elementText(element, value));
}

std::string SipManager::buildPresentationControlXml(const std::string& element, const std::string& value) {
  return buildControlXmlEmpty("presentation_control", "pc_primitive", elementText(element, value));
}

bool SipManager::sendRdcInfo(std::int32_t callId, const std::string& primitive, const std::string& value) {
  // The result picks the log text and goes back to the caller; nothing is sent again on failure.
  const bool sent = sendInfoRequest(callId, kRdcControlType, buildControlXml("rdc_control", "rdc_primitive", primitive, value));
  PJ_LOG(4, ("RDC", sent ? "Sipua sending INFO rdc %s" : "Sipua failed to send sent INFO rdc %s", primitive.c_str()));
  return sent;
}

bool SipManager::sendPresentationInfo(std::int32_t callId, const std::string& primitive) {
  const bool sent = sendInfoRequest(callId, kPresentationControlType, buildPresentationControlXml(primitive, ""));
  PJ_LOG(4, ("Presentation", sent ? "Sipua sending INFO presentation %s" : "Sipua failed to send sent INFO presentation %s",
             primitive.c_str()));
  return sent;
}

// Sets no grant: presentationGranted_ changes only when the far end's response or indication
// reaches onPresentationInfo.
void SipManager::requestPresentationToken() { sendPresentationInfo(callId_, "request"); }

void SipManager::releasePresentationToken() {
  // Cleared before sending, so no more ratios go out even if the release itself cannot be sent.
  presentationGranted_ = false;
  sendPresentationInfo(callId_, "release");
}

void SipManager::sendPresentationRatio(float video, float content) {
  // A ratio is sent only in a call, with the token granted and with a second video stream;
  // otherwise it is dropped, not kept for later.
  if (callId_ == -1 || !presentationGranted_ || !dualStreamEnabled_) {
    PJ_LOG(4, ("SipManager", "Ignoring presentation ratio %f %f", video, content));
    return;
  }
  PJ_LOG(4, ("SipManager", "Send info message for presentation ration %f %f", video, content));
  // The ratio text takes the primitive's place, with no separate value.
  sendPresentationInfo(callId_, presentationRatioText(video, content));
}

void SipManager::sendRdcRequest(const std::string& guid) {
  if (callId_ != -1) sendRdcInfo(callId_, "request", rdcGuidValue(guid));
}

void SipManager::sendRdcRelease(const std::string& guid) {
  if (callId_ != -1) sendRdcInfo(callId_, "release", rdcGuidValue(guid));
}

void SipManager::sendRdcGrantStatus(const std::string& guid, const std::string& status) {
  if (callId_ == -1) return;
  sendRdcInfo(callId_, "grant_status", rdcGrantStatusValue(guid, status));
  // The far end is told first, then the content stream follows the current mode.
  updateRdcState();
  // With "revokeWithShare" the capture view stays as it is. Otherwise RDC_CONTROLLED turns mouse
  // capture off and every other mode turns it on.
  if (status != "revokeWithShare") setContentCaptureView(rdcMode.load() != RDC_CONTROLLED);
}

void SipManager::sendRdcCursorInfo(const kst_rdc_input& record) {
  // Records without a cursor event bit are not sent, so other input passed in here goes no
  // further.
  if (callId_ == -1 || (record.eventType & kRdcCursorEventMask) == 0) return;
  sendRdcInfo(callId_, "data", rdcCursorValue(record.value));
}


// Answers a request inside the call with the given code. The dialog is held while the response is
// made and sent, and it is released even when making the response fails; if it cannot be acquired,
// no answer goes out from here.
void SipManager::onCallTsxEvent(pjsua_call_id callId, pjsip_transaction* tsx, pjsip_rx_data* rdata, int code,
                                const pjsip_hdr* extra) {
  pjsip_dialog* dlg = nullptr;
  if (pjsua_call_acquire_dialog(callId, "onCallTsxEvent()", &dlg) != PJ_SUCCESS) return;
  pjsip_tx_data* response = nullptr;
  if (pjsip_dlg_create_response(*dlg, rdata, code, {}, &response) == PJ_SUCCESS) {
    // The extra header has to be in place before the response is sent.
    if (extra) response->msg.add_hdr(*extra);
    pjsip_tsx_send_msg(tsx, response);
  }
  pjsua_call_release_dialog(dlg);
}

void SipManager::onInfoRequest(pjsua_call_id callId, pjsip_transaction* tsx, pjsip_event* e) {
  // Only requests from the far end that are still unanswered are taken. Sending an answer moves
  // the transaction on and reports its state again, and this check keeps the same request from
  // being handled twice.
  if (!tsx || !e || tsx->role != PJSIP_ROLE_UAS || tsx->state != PJSIP_TSX_STATE_TRYING) return;
  // The event's rdata is valid only when a received message caused the change; a timer or a
  // transport error has none.
  pjsip_rx_data* rdata = e->tsx_state.type == PJSIP_EVENT_RX_MSG ? e->tsx_state.rdata : nullptr;
  if (!rdata || !rdata->msg_info.msg) return;
  const std::string& method = tsx->method.name;
  if (method == "SUBSCRIBE") {
    // Only the received message is passed on, and no answer is sent at this point.
    HandleInviteSubscription(callId, rdata);
    return;
  }
  if (method == "OPTIONS") {
    onCallTsxEvent(callId, tsx, rdata, 200);
    return;
  }
  if (method != "INFO") return;
  const std::optional<pjsip_msg_body>& body = rdata->msg_info.msg->body;
  // An empty body counts as no control body, so such an INFO ends in the 415 below. Media types
  // are compared without regard to case, as MIME requires.
  const bool application = body && !body->data.empty() && sameWord(body->content_type.type, "application");
  // The call layer answers a keyframe request itself.
  if (application && sameWord(body->content_type.subtype, "media_control+xml")) return;
  if (application && sameWord(body->content_type.subtype, "presentation_control+xml")) {
    PJ_LOG(3, ("Presentation", "Handling INFO application message"));
    // The body is handled before the answer is sent, so the page's message is posted and the state
    // is set before the 200 leaves.
    const bool handled = onPresentationInfo(body->data) == kInfoHandled;
    PJ_LOG(3, ("Presentation", handled ? "Handled presentation message sending a 200 response"
                                       : "Did not handle presentation message sending a 400 response"));
    onCallTsxEvent(callId, tsx, rdata, handled ? 200 : 400);
    return;
  }
  if (application && sameWord(body->content_type.subtype, "rdc_control+xml")) {
    PJ_LOG(3, ("Presentation", "Handling INFO application message"));
    // Any status other than kInfoHandled, an unknown body included, gives a 400.
    const bool handled = onRdcInfo(body->data) == kInfoHandled;
    PJ_LOG(3, ("RDC", handled ? "Handled rdc message sending a 200 response"
                              : "Did not handle rdc message sending a 400 response"));
    onCallTsxEvent(callId, tsx, rdata, handled ? 200 : 400);
    return;
  }
  // Left without an answer, the request would time out at the far end, which may end the
  // dialog: the far end learns which bodies are read here.
  PJ_LOG(3, ("SipManager", "INFO without a control body refused"));
  // SIP expects a 415 to list the accepted types. The header is a local that outlives the call
  // using it.
  const pjsip_hdr accept = acceptControlBodies();
  onCallTsxEvent(callId, tsx, rdata, 415, &accept);
}

std::int32_t SipManager::onRdcInfo(const std::string& body) {
  const RdcInfo info = readRdcInfo(body);
  // The reader's status is returned unchanged. A request, release or grant status that was not
  // read correctly posts nothing and, through that status, is answered with 400.
  const bool ok = info.status == kInfoHandled;
  switch (info.kind) {
    case RdcInfo::kRequest:
      if (!ok) {
        PJ_LOG(3, ("RDC", "Received a rdc request but can't parse it correctly"));
        break;
      }
      PJ_LOG(3, ("RDC", "Received a rdc request for guid: %s", info.first.c_str()));
      postResult(API_MSG_RDC_REQUEST, new talk_base::TypedMessageData<Strings>(Strings(info.first, "")));
      break;
    case RdcInfo::kRelease:
      if (!ok) {
        PJ_LOG(3, ("RDC", "Received a rdc release but can't parse it correctly"));
        break;
      }
      PJ_LOG(3, ("RDC", "Received a rdc release for guid: %s", info.first.c_str()));
      postResult(API_MSG_RDC_RELEASE, new talk_base::TypedMessageData<Strings>(Strings(info.first, "")));
      // Control has ended, so mouse capture is turned on again. rdcMode is not changed here;
      // updateRdcState works with the value it has at this moment.
      setContentCaptureView(true);
      updateRdcState();
      break;
    case RdcInfo::kGrantStatus:
      if (!ok) {
        PJ_LOG(3, ("RDC", "Received a rdc grant_status with unknown parameters"));
        break;
      }
      // A grant status from the far end only goes to the page; no state of the content stream is
      // touched.
      postResult(API_MSG_RDC_GRANT_STATUS, new talk_base::TypedMessageData<Strings>(Strings(info.first, info.second)));
      PJ_LOG(4, ("RDC", "Received a rdc grant_status: guid=%s, status=%s", info.first.c_str(), info.second.c_str()));
      break;
    case RdcInfo::kIndication:
      postResult(API_MSG_RDC_INDICATION, new talk_base::TypedMessageData<Strings>(Strings(info.first, info.second)));
      PJ_LOG(3, ("RDC", "Received a rdc controllee_guid='%s', controller_guid='%s'", info.first.c_str(),
                 info.second.c_str()));
      break;
    case RdcInfo::kCursorData:
      // One cursor record is wrapped in a vector because takeRdcInput posts its batches under the
      // same message type.
      postResult(API_MSG_RDC_INPUT,
                 new talk_base::TypedMessageData<std::vector<kst_rdc_input>>(std::vector<kst_rdc_input>{info.cursor}));
      PJ_LOG(3, ("RDC", "Received rdc data for mouse cursor change='%s'", info.second.c_str()));
      break;
    case RdcInfo::kUnknown:
      break;
  }
  return info.status;
}

std::int32_t SipManager::onPresentationInfo(const std::string& body) {
  const PresentationInfo info = readPresentationInfo(body);
  const char* const flagText = info.flag ? "true" : "false";
  switch (info.kind) {
    case PresentationInfo::kRequest:
      // A request, like a release below, is only logged, and the reader's status still decides the
      // answer.
      PJ_LOG(3, ("Presentation", "Received a presentation request, this should not have happened"));
      break;
    case PresentationInfo::kResponse:
      if (info.status != kInfoHandled) {
        PJ_LOG(3, ("Presentation", "Received a presentation response with unknown value"));
        // An unknown value leaves an earlier grant as it was.
        break;
      }
      PJ_LOG(4, ("Presentation", info.flag ? "Received a presentation response granted"
                                           : "Received a presentation response denied"));
      postResult(API_MSG_TOKEN_RESPONSE, new talk_base::TypedMessageData<bool>(info.flag));
      presentationGranted_ = info.flag;
      // A grant to this side marks the far end's content as no longer active; a denial leaves that
      // flag alone. No stream removal is posted here.
      if (info.flag) remoteContentActive_ = false;
      break;
    case PresentationInfo::kRelease:
      PJ_LOG(3, ("Presentation", "Received a presentation release, this should not have happened"));
      break;
    case PresentationInfo::kContentIndication:
      PJ_LOG(4, ("Presentation", "Received a content indication: %s, guid: '%s'", flagText, info.guid.c_str()));
      postResult(API_MSG_CONTENT_INDICATION, new talk_base::TypedMessageData<IndicationInfo>(IndicationInfo{info.flag, info.guid}));
      // Only a call with a second video stream has a remote content stream to announce or remove:
      // true posts its creation, false its removal. The page gets the indication in either case.
      if (dualStreamEnabled_) updateRemoteContentStream(info.flag);
      presentationGranted_ = info.flag;
      break;
    case PresentationInfo::kIndication:
      PJ_LOG(4, ("Presentation", "Received a token indication: %s, guid: '%s'", flagText, info.guid.c_str()));
      postResult(API_MSG_TOKEN_INDICATION, new talk_base::TypedMessageData<IndicationInfo>(IndicationInfo{info.flag, info.guid}));
      // Unlike a content indication, this one changes only the grant and leaves the remote content
      // stream alone.
      presentationGranted_ = info.flag;
      break;
    case PresentationInfo::kUnknown:
      break;
  }
  return info.status;
}

}  // namespace kst_loft
