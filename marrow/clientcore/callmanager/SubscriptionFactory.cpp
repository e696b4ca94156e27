/*
 * Turns the SIP stack's subscription callbacks into calls on the event package behind each
 * subscription, and creates, finds and ends those packages. The link between the two is a number:
 * enter() stores the package's id in the stack subscription, and a callback reads it back and asks
 * the one factory for the package. A callback whose package is gone does nothing. An event has to
 * be registered before a subscription of either role can be made for it. A send can run these
 * callbacks and delete the package, so code that sends keeps the id and looks it up again
 * afterwards.
 */
#include "marrow/clientcore/callmanager/SubscriptionFactory.h"

#include <pjsip-simple/evsub.h>
#include <pjsua.h>

#include <cstdint>
#include <vector>

namespace kst_loft {
namespace {

constexpr const char* kTag = "subscriptionfactory";

// Static: the stack's package table keeps pointing at it after the factory is gone.
pjsip_module gModule;
// Null until create() succeeds and again from the start of DeleteFactory(); packageOf() then
// answers none.
SubscriptionFactory* gFactory = nullptr;

// The id itself travels in the pointer-sized slot, so there is nothing to free and a late callback
// cannot follow a pointer to a deleted package. Ids start at 1 because lastId_ is incremented
// before use, which leaves 0, a null slot, to mean no package.
void storeId(pjsip_evsub* sub, unsigned id) {
  pjsip_evsub_set_mod_data(sub, static_cast<unsigned>(gModule.id), reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
}

unsigned idOf(const pjsip_evsub* sub) {
  // A module that is not registered may have a negative id, which the cast to unsigned would turn
  // into a huge slot index.
  if (gModule.id < 0) return 0;
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pjsip_evsub_get_mod_data(sub, static_cast<unsigned>(gModule.id))));
}

// The package of a stack subscription; none once it was removed (its callbacks are ignored).
EventPkg* packageOf(const pjsip_evsub* sub) {
  const unsigned id = idOf(sub);
  return gFactory && id ? gFactory->find(id) : nullptr;
}

void sf_on_state_change(pjsip_evsub* sub, pjsip_event*) {
  EventPkg* pkg = packageOf(sub);
  if (!pkg) return;
  const int state = pjsip_evsub_get_state(sub);
  PJ_LOG(4, (kTag, " ## sf_on_state_change ## subId=%d sub_state=%d", pkg->id(), state));
  pkg->setAppState(state);
  // The stack frees a terminated subscription: its package must not outlive it.
  if (state == PJSIP_EVSUB_STATE_TERMINATED) pkg->terminated = true;
  // A NOTIFY that announced the end may have set the flag earlier, so any later state change also
  // removes the package. remove() deletes it, so pkg must not be used after this line.
  if (pkg->terminated) gFactory->remove(pkg->id());
}

// Transaction events are logged and leave the package as it is.
void sf_on_state_change(pjsip_evsub* sub, pjsip_transaction*, pjsip_event*) {
  if (EventPkg* pkg = packageOf(sub)) {
    PJ_LOG(5, (kTag, " ## sf_on_state_change ## subId=%d tsx_state=%d", pkg->id(), pjsip_evsub_get_state(sub)));
  }
}

// A SUBSCRIBE received within an existing subscription. One that ends it gets a final NOTIFY if
// the package wants one for this reason; any other is handed to the package as a refresh with its
// body.
void sf_on_state_change(pjsip_evsub* sub, pjsip_rx_data* rdata, int* code, std::string*, std::vector<pjsip_hdr>*,
                        pjsip_msg_body*) {
  EventPkg* pkg = packageOf(sub);
  if (!pkg) return;
  PJ_LOG(4, (kTag, " ## sf_on_state_change ## subId=%d", pkg->id()));
  const int state = pjsip_evsub_get_state(sub);
  pkg->setAppState(state);
  if (state == PJSIP_EVSUB_STATE_TERMINATED) {
    // A reason recorded earlier is kept, so the first cause of the end is the one reported.
    if (pkg->reason == EventPkg::kNoReason) pkg->reason = EventPkg::kClientTerminated;
    if (pkg->wantsFinalNotify(pkg->reason)) pkg->notify("");
    // The package is not removed here: that is left to the state callback for the terminated
    // subscription.
    return;
  }
  // In other states the code the stack passed in stays as the reply, and onRefresh() is given
  // whichever applies.
  if (state == PJSIP_EVSUB_STATE_ACCEPTED) *code = 202;
  const pjsip_msg* msg = rdata ? rdata->msg_info.msg : nullptr;
  pkg->onRefresh(msg && msg->body ? msg->body->data : std::string(), *code);
}

void sf_on_rx_notify(pjsip_evsub* sub, pjsip_rx_data* rdata, int*, std::string*, std::vector<pjsip_hdr>*,
                     pjsip_msg_body*) {
  EventPkg* pkg = packageOf(sub);
  if (!pkg || !rdata || !rdata->msg_info.msg) return;
  PJ_LOG(4, (kTag, "## sf_on_rx_notify ## subId=%d", pkg->id()));
  const pjsip_msg& msg = *rdata->msg_info.msg;
  pjsip_sub_state_info info;
  // A missing or unparsable Subscription-State header counts as not terminated, and the body is
  // still delivered.
  if (const auto* state = msg.find<pjsip_token_value>(pjsip_hdr_e::SUBSCRIPTION_STATE);
      state && pjsip_sub_state_parse(*state, info) == PJ_SUCCESS && info.state == "terminated") {
    // Only flagged, not removed, because onNotify() below still needs the package; the next state
    // change deletes it.
    pkg->terminated = true;
    if (pkg->reason == EventPkg::kNoReason) pkg->reason = EventPkg::kServerTerminated;
  }
  pkg->onNotify(msg.body ? msg.body->data : std::string(), pkg->reason);
}

// The stack asks for this when a subscription is due for renewal; the package's own expiry is
// requested again, without a body.
void sf_on_client_refresh(pjsip_evsub* sub) {
  EventPkg* pkg = packageOf(sub);
  if (!pkg || pkg->role() != EventPkg::kSubscriber) return;
  PJ_LOG(4, (kTag, " ## sf_on_client_refresh ## subId=%d", pkg->id()));
  pkg->subscribe(pkg->expiry(), "");
}

// The subscriber let its time run out without a refresh. The application state is set to
// terminated before the NOTIFY goes out, so the package is already in its final state while it
// sends.
void sf_on_server_timeout(pjsip_evsub* sub) {
  EventPkg* pkg = packageOf(sub);
  if (!pkg || pkg->role() != EventPkg::kNotifier) return;
  PJ_LOG(4, (kTag, " ## sf_on_server_timeout ## subId=%d", pkg->id()));
  if (pkg->reason == EventPkg::kNoReason) pkg->reason = EventPkg::kRefreshTimeout;
  pkg->setAppState(PJSIP_EVSUB_STATE_TERMINATED);
  if (pkg->wantsFinalNotify(pkg->reason)) pkg->notify("");
}

// Three handlers share the name sf_on_state_change and differ only in their parameters; the
// lambdas pick the overload for each callback.
pjsip_evsub_user stackCallbacks() {
  pjsip_evsub_user user;
  user.on_evsub_state = [](pjsip_evsub* sub, pjsip_event* e) { sf_on_state_change(sub, e); };
  user.on_tsx_state = [](pjsip_evsub* sub, pjsip_transaction* tsx, pjsip_event* e) { sf_on_state_change(sub, tsx, e); };
  user.on_rx_refresh = [](pjsip_evsub* sub, pjsip_rx_data* rdata, int* code, std::string* text,
                          std::vector<pjsip_hdr>* hdrs, pjsip_msg_body* body) {
    sf_on_state_change(sub, rdata, code, text, hdrs, body);
  };
  user.on_rx_notify = &sf_on_rx_notify;
  user.on_client_refresh = &sf_on_client_refresh;
  user.on_server_timeout = &sf_on_server_timeout;
  return user;
}

}  // namespace

SubscriptionFactory* SubscriptionFactory::instance() { return gFactory; }

void SubscriptionFactory::create(pjsip_endpoint* endpt) {
  if (gFactory) return;
  if (!endpt) {
    PJ_LOG(1, (kTag, "Failed to create Subscription Factory"));
    return;
  }
  // Starts from a fresh module each time, so a factory made after DeleteFactory() does not reuse
  // the id and links of the earlier registration.
  gModule = pjsip_module{};
  gModule.name = "mod-sub-factory";
  gModule.priority = PJSIP_MOD_PRIORITY_DIALOG_USAGE;
  if (pjsip_endpt_register_module(endpt, &gModule) != PJ_SUCCESS) {
    PJ_LOG(1, (kTag, "Failed to create Subscription Factory"));
    return;
  }
  // Made last, so instance() never answers a factory whose module failed to register.
  gFactory = new SubscriptionFactory(endpt);
}

void SubscriptionFactory::DeleteFactory() {
  if (!gFactory) {
    PJ_LOG(4, (kTag, "SubscriptionFactory already deleted return"));
    return;
  }
  PJ_LOG(4, (kTag, "SubscriptionFactory delete"));
  std::unique_ptr<SubscriptionFactory> factory(gFactory);
  gFactory = nullptr;  // callbacks from here on find nothing
  if (!factory->subscriptions_.empty()) {
    PJ_LOG(3, (kTag, "Subscription table is not empty !! Forcing cleanup"));
    for (auto& [key, pkg] : factory->subscriptions_) {
      // With gFactory already null, a callback raised by the termination cannot reach remove() and
      // erase entries under this loop. The stack side is ended before clear() deletes the
      // packages.
      if (pjsip_evsub* sub = pkg->stackSubscription()) pjsip_evsub_terminate(sub, false);
    }
    factory->subscriptions_.clear();
  }
  if (pjsip_endpt_unregister_module(factory->endpt_, &gModule) != PJ_SUCCESS) {
    PJ_LOG(2, (kTag, "SubscriptionFactory::DeleteFactory pjsip_endpt_unregister_module failed"));
  }
  factory->events_.clear();
  PJ_LOG(4, (kTag, "************ Subscription Factory Deleted"));
}

// The factory pointer is stored but never deleted here, so it must outlive its use by later
// subscriptions. A second registration of the same event changes nothing, even with another expiry
// or type.
void SubscriptionFactory::registerEvent(unsigned expiry, EventFactory* factory, const std::string& event,
                                        const std::string& type, const std::string& subtype) {
  if (events_.count(event)) {
    PJ_LOG(4, (kTag, "Registered already !! Event %s", event.c_str()));
    return;
  }
  events_[event] = Registered{factory, expiry, type, subtype};
  // Type "application" with subtype "xml" gives "application/xml"; with an empty subtype the type
  // is taken as the whole accept value.
  const std::string accept = subtype.empty() ? type : type + "/" + subtype;
  const pj_status_t st = pjsip_evsub_register_pkg(&gModule, event, expiry, {accept});
  if (st == PJ_SUCCESS) {
    // The stack's package table outlives the factory, so an event registered by an earlier factory
    // can be reported as existing; that is no error.
    PJ_LOG(4, (kTag, "registration of event=%s registered successfully", event.c_str()));
  } else if (st == PJSIP_SIMPLE_EPKGEXISTS) {
    PJ_LOG(4, (kTag, "registration of event=%s is already registered", event.c_str()));
  } else {
    PJ_LOG(2, (kTag, "registration of event=%s failed", event.c_str()));
  }
}

EventPkg* SubscriptionFactory::find(EventPkg::Role role, const std::string& event, const std::string& key) const {
  // One key can hold several events and both roles, hence the multimap and the check of role and
  // event within the range.
  const auto [begin, end] = subscriptions_.equal_range(key);
  for (auto it = begin; it != end; ++it) {
    if (it->second->role() == role && it->second->event() == event) return it->second.get();
  }
  return nullptr;
}

EventPkg* SubscriptionFactory::find(unsigned id) const {
  for (const auto& [key, pkg] : subscriptions_) {
    if (pkg->id() == id) return pkg.get();
  }
  return nullptr;
}

void SubscriptionFactory::remove(unsigned id) {
  for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
    if (it->second->id() == id) {
      // Out of the table first: the package's destructor may log, nothing finds it meanwhile.
      std::unique_ptr<EventPkg> pkg = std::move(it->second);
      // The package is destroyed when the local goes out of scope, after its entry is gone. An
      // unknown id is silently ignored.
      subscriptions_.erase(it);
      return;
    }
  }
}

// Must run before the first send: until the id is stored and the package is in the table,
// callbacks for this subscription find nothing.
unsigned SubscriptionFactory::enter(std::unique_ptr<EventPkg> pkg) {
  const unsigned id = pkg->id();
  storeId(pkg->stackSubscription(), id);
  const std::string key = pkg->key();
  subscriptions_.emplace(key, std::move(pkg));
  return id;
}

unsigned SubscriptionFactory::createUacSubscription(int expiry, pjsua_call_id callId, pjsip_dialog* dlg,
                                                    const std::string& key, const std::string& event,
                                                    const std::string& body, SipManager* owner) {
  if (EventPkg* pkg = find(EventPkg::kSubscriber, event, key)) {
    PJ_LOG(4, (kTag, "Subscription exists, ignored; subId= %d", pkg->id()));
    return pkg->id();
  }
  const auto registered = events_.find(event);
  if (registered == events_.end()) {
    PJ_LOG(3, (kTag, "Event %s is not registered: not subscribed", event.c_str()));
    return 0;
  }
  PJ_LOG(4, (kTag, "Creating new uac subscription for event %s", event.c_str()));
  const pjsip_evsub_user user = stackCallbacks();
  pjsip_evsub* sub = nullptr;
  if (pjsip_evsub_create_uac(dlg, &user, event, 0, &sub) != PJ_SUCCESS) return 0;
  const Registered& r = registered->second;
  const unsigned id = ++lastId_;
  // Any negative expiry takes the registered default, while 0 is passed on as 0.
  EventPkg::Params params{event, key, callId, sub, EventPkg::kSubscriber, id,
                          expiry < 0 ? r.expiry : static_cast<unsigned>(expiry), r.type, r.subtype, owner};
  std::unique_ptr<EventPkg> pkg = r.factory->create(std::move(params));
  // The table owns the package from enter() on; raw is good only up to the send that follows.
  EventPkg* raw = pkg.get();
  enter(std::move(pkg));
  raw->subscribe(raw->expiry(), body);
  // A SUBSCRIBE the stack could not send ended the subscription, and its package with it.
  return find(id) ? id : 0;
}

unsigned SubscriptionFactory::createUasSubscription(pjsua_call_id callId, pjsip_dialog* dlg, pjsip_rx_data* rdata,
                                                    SipManager* owner, const std::string& event,
                                                    const std::string& key) {
  // A repeated request only answers the id; no second package is made and no reply is sent from
  // here.
  if (EventPkg* pkg = find(EventPkg::kNotifier, event, key)) {
    PJ_LOG(4, (kTag, "Subscription exists; refresh"));
    return pkg->id();
  }
  const pjsip_msg& msg = *rdata->msg_info.msg;
  // Expires 0 asks for no lasting subscription, so nothing is created; a request without the
  // header goes on.
  if (const auto* expires = msg.find<pjsip_int_value>(pjsip_hdr_e::EXPIRES); expires && expires->ivalue == 0) return 0;
  PJ_LOG(4, (kTag, "Creating new uas subscription for event %s", event.c_str()));
  const auto registered = events_.find(event);
  const pjsip_evsub_user user = stackCallbacks();
  pjsip_evsub* sub = nullptr;
  if (registered == events_.end() || pjsip_evsub_create_uas(dlg, &user, rdata, 0, &sub) != PJ_SUCCESS) {
    // 489 is SIP's "Bad Event". It answers both an unregistered event and a subscription the stack
    // would not create, and needs the request's transaction to be sent on.
    pjsip_tx_data* response = nullptr;
    if (pjsip_transaction* tsx = pjsip_rdata_get_tsx(rdata);
        tsx && pjsip_dlg_create_response(*dlg, rdata, 489, {}, &response) == PJ_SUCCESS) {
      pjsip_tsx_send_msg(tsx, response);
    }
    return 0;
  }
  const Registered& r = registered->second;
  const unsigned id = ++lastId_;
  EventPkg::Params params{event, key, callId, sub, EventPkg::kNotifier, id, r.expiry, r.type, r.subtype, owner};
  std::unique_ptr<EventPkg> pkg = r.factory->create(std::move(params));
  EventPkg* raw = pkg.get();
  enter(std::move(pkg));
  // A notifier accepts and tells the subscriber the state at once; nothing has happened yet,
  // so the first NOTIFY carries no body.
  if (pjsip_evsub_accept(sub, rdata, 202, nullptr) == PJ_SUCCESS && find(id)) raw->notify("");
  // Accepting or notifying may have ended the subscription, so the id is answered only if its
  // package is still there.
  return find(id) ? id : 0;
}

void SubscriptionFactory::unsubscribe(const std::string& event, const std::string& key) {
  // Ids rather than pointers are collected, because sending for one side may delete packages. Each
  // role has at most one match, as the create methods look for an existing one first.
  std::vector<unsigned> ids;
  for (EventPkg::Role role : {EventPkg::kSubscriber, EventPkg::kNotifier}) {
    if (EventPkg* pkg = find(role, event, key)) ids.push_back(pkg->id());
  }
  for (unsigned id : ids) {
    EventPkg* pkg = find(id);
    if (!pkg) continue;
    if (pkg->role() == EventPkg::kNotifier) {
      pkg->setAppState(PJSIP_EVSUB_STATE_TERMINATED);
      pkg->notify("");
    } else {
      // A SUBSCRIBE with expiry 0 is how SIP ends a subscription from the subscriber's side.
      pkg->subscribe(0, "");
    }
  }
  // Forgotten at once: the stack's later reports for them find nothing.
  for (unsigned id : ids) remove(id);
}

}  // namespace kst_loft
