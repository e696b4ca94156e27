/*
 * Sends SUBSCRIBE and NOTIFY requests for event subscriptions that live inside a call's dialog,
 * and passes received NOTIFY bodies to the call manager. Both senders follow one path: acquire the
 * call's dialog, let the stack create the request, attach the body, send, release the dialog. The
 * state set through setAppState and the public reason field determine what notify() reports.
 */
#include "marrow/clientcore/callmanager/EventPkg.h"

#include <pjsip-simple/evsub.h>
#include <pjsua.h>

#include "marrow/clientcore/callmanager/SipManager.h"

namespace kst_loft {
namespace {

// The body with the package's content type; none when empty.
void attachBody(pjsip_tx_data& tdata, const std::string& type, const std::string& subtype, const std::string& body) {
  if (body.empty()) return;
  pjsip_msg_body b;
  b.content_type.type = type;
  b.content_type.subtype = subtype;
  b.data = body;
  tdata.msg.body = std::move(b);
}

}  // namespace

const char* EventPkg::reasonText(int reason) {
  switch (reason) {
    case kClientTerminated:
      return "client-terminated";
    case kServerTerminated:
      return "server-terminated";
    case kRefreshTimeout:
      return "refresh-timeout";
    default:
      return "unknown";
  }
}

void EventPkg::setAppState(int state) {
  PJ_LOG(4, ("eventpkg", "App state change from %d to %d ", appState_, state));
  appState_ = state;
}

// The reason is recorded before the dialog is acquired, so it stays client-terminated even if the
// call then fails. A nonzero status from the acquire returns at once, as there is no dialog to
// release; later failures still pass through the release below.
pj_status_t EventPkg::subscribe(unsigned expiry, const std::string& body) {
  if (expiry == 0) reason = kClientTerminated;
  pjsip_dialog* dlg = nullptr;
  if (pj_status_t st = pjsua_call_acquire_dialog(p_.callId, "EventPkg::subscribe()", &dlg)) return st;
  pjsip_tx_data* tdata = nullptr;
  pj_status_t st = pjsip_evsub_initiate(p_.sub, nullptr, static_cast<int>(expiry), &tdata);
  if (st == PJ_SUCCESS) {
    attachBody(*tdata, p_.contentType, p_.contentSubtype, body);
    st = pjsip_evsub_send_request(p_.sub, tdata);
  }
  pjsua_call_release_dialog(dlg);
  return st;
}

pj_status_t EventPkg::notify(const std::string& body) {
  pjsip_dialog* dlg = nullptr;
  if (pj_status_t st = pjsua_call_acquire_dialog(p_.callId, "EventPkg::notify()", &dlg)) return st;
  // A terminated state without a recorded reason counts as ended by this side, the server. A
  // reason set earlier, such as kRefreshTimeout, is kept and goes out as "refresh-timeout".
  if (appState_ == PJSIP_EVSUB_STATE_TERMINATED) {
    terminated = true;
    if (reason == kNoReason) reason = kServerTerminated;
  }
  // The stack tells only these three states; one just accepted is active.
  pjsip_evsub_state state = PJSIP_EVSUB_STATE_ACTIVE;
  if (appState_ == PJSIP_EVSUB_STATE_PENDING || appState_ == PJSIP_EVSUB_STATE_TERMINATED) {
    state = static_cast<pjsip_evsub_state>(appState_);
  }
  pjsip_tx_data* tdata = nullptr;
  // The null reason text stands for "no reason given"; reasonText would turn kNoReason into
  // "unknown".
  pj_status_t st = pjsip_evsub_notify(p_.sub, state, nullptr, reason != kNoReason ? reasonText(reason) : nullptr, &tdata);
  if (st == PJ_SUCCESS) {
    attachBody(*tdata, p_.contentType, p_.contentSubtype, body);
    st = pjsip_evsub_send_request(p_.sub, tdata);
  }
  pjsua_call_release_dialog(dlg);
  return st;
}

ClientEventPkg::ClientEventPkg(Params params) : EventPkg(std::move(params)) {
  PJ_LOG(4, ("clienteventpkg", "*************** Created ClientEvent"));
}

ClientEventPkg::~ClientEventPkg() { PJ_LOG(4, ("clienteventpkg", "*************** Deleting ClientEvent ")); }

// A nonzero reason marks the final NOTIFY: it is logged and its body is not passed on. Other
// bodies go to the owner, and are dropped if there is none.
void ClientEventPkg::onNotify(const std::string& body, int reason) {
  if (reason != kNoReason) {
    PJ_LOG(4, ("clienteventpkg", "Final Notify received !!"));
    return;
  }
  if (SipManager* m = owner()) m->notifyRemoteEvent(event(), body);
}

ClientEventFactory& ClientEventFactory::shared() {
  // Built on the first call; C++ guarantees that concurrent first calls still create one instance.
  static ClientEventFactory factory;
  return factory;
}

}  // namespace kst_loft
