// The page's event subscriptions inside the meeting call, and the far end's.
#include <pjsip-simple/evsub.h>
#include <pjsua.h>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/SubscriptionFactory.h"

namespace kst_loft {

// Passes the page's event subscriptions to the SubscriptionFactory and handles those the far end
// sends inside the call. registerEvent makes an event known to the factory; subscribe and
// HandleInviteSubscription work on the call's dialog, which they hold only around the factory's
// work. The call id as text links unsubscribe to what subscribe created. Start-up creates the
// factory along with the transports, so the methods that use it check for null first.
void SipManager::registerEvent(const regEvent& request) {
  SubscriptionFactory* factory = SubscriptionFactory::instance();
  if (!factory) {
    logSip(2, "No subscription factory: event " + request.event + " not registered");
    return;
  }
  factory->registerEvent(request.expiry, &ClientEventFactory::shared(), request.event, request.contentType,
                         request.contentSubtype);
}

void SipManager::subscribe(const subscribeEvent& request) {
  SubscriptionFactory* factory = SubscriptionFactory::instance();
  pjsip_dialog* dlg = nullptr;
  // The factory is tested first, so that without one the dialog is never acquired and this early
  // return has nothing to release.
  if (!factory || pjsua_call_acquire_dialog(callId_, "subscribe()", &dlg) != PJ_SUCCESS) {
    logSip(2, "Unable to subscribe event");
    return;
  }
  factory->createUacSubscription(-1, callId_, dlg, std::to_string(callId_), request.event, request.second, this);
  pjsua_call_release_dialog(dlg);
}

void SipManager::unsubscribe(const std::string& event) {
  if (SubscriptionFactory* factory = SubscriptionFactory::instance()) factory->unsubscribe(event, std::to_string(callId_));
}

// Needs an rdata with a parsed message, as both are used unchecked. If the dialog cannot be
// acquired, it returns without sending any answer.
void SipManager::HandleInviteSubscription(pjsua_call_id callId, pjsip_rx_data* rdata) {
  pjsip_dialog* dlg = nullptr;
  if (pjsua_call_acquire_dialog(callId, "HandleInviteSubscription()", &dlg) != PJ_SUCCESS) return;
  const pjsip_msg& msg = *rdata->msg_info.msg;
  const auto* event = msg.find<pjsip_token_value>(pjsip_hdr_e::EVENT);
  SubscriptionFactory* factory = SubscriptionFactory::instance();
  if (event && !event->token.empty() && factory) {
    factory->createUasSubscription(callId, dlg, rdata, this, event->token, std::string(rdata->msg_info.cid));
  } else {
    if (!event || event->token.empty()) logSip(3, "Missing event header");
    // Answered in its transaction, so that the call layer does not answer it again.
    pjsip_tx_data* response = nullptr;
    if (pjsip_transaction* tsx = pjsip_rdata_get_tsx(rdata);
        tsx && pjsip_dlg_create_response(*dlg, rdata, 489, {}, &response) == PJ_SUCCESS) {
      pjsip_tsx_send_msg(tsx, response);
    }
  }
  // Acquiring locks the dialog, so the accepted and the refused request must both pass here; a
  // return added above would leave it locked.
  pjsua_call_release_dialog(dlg);
}

void SipManager::notifyRemoteEvent(const std::string& event, const std::string& body) {
  postResult(API_MSG_REMOTE_EVENT_NOTIFY,
             new talk_base::TypedMessageData<std::pair<std::string, std::string>>(std::make_pair(event, body)));
}

}  // namespace kst_loft
