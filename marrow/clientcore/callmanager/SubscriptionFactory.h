// The event packages the page registered and the live subscriptions of the meeting call, in
// one endpoint module ("mod-sub-factory") whose subscription callbacks it routes to the
// packages. One per process, from user-agent start to shut-down; SIP thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "marrow/clientcore/callmanager/EventPkg.h"

struct pjsip_endpoint;
struct pjsip_dialog;
struct pjsip_rx_data;

namespace kst_loft {

class SubscriptionFactory {
 public:
  // Makes the factory and registers its module; without an endpoint, or when the module
  // cannot be registered, no factory remains.
  static void create(pjsip_endpoint* endpt);
  // Frees the factory with every package left (logged) and unregisters its module.
  static void DeleteFactory();
  static SubscriptionFactory* instance();

  void registerEvent(unsigned expiry, EventFactory* factory, const std::string& event, const std::string& type,
                     const std::string& subtype);
  // Opens (or finds) the subscriber side of `event` in the call's dialog, whose lock the
  // caller holds; answers its id, 0 when none could be made. `expiry` -1 is the event's default.
  unsigned createUacSubscription(int expiry, pjsua_call_id callId, pjsip_dialog* dlg, const std::string& key,
                                 const std::string& event, const std::string& body, SipManager* owner);
  // The far end's SUBSCRIBE in the call's dialog: the notifier side, accepted and told its
  // state. Answers its id, 0 when none was made (the request is then refused).
  unsigned createUasSubscription(pjsua_call_id callId, pjsip_dialog* dlg, pjsip_rx_data* rdata, SipManager* owner,
                                 const std::string& event, const std::string& key);
  // Ends and forgets both sides of `event` under `key`.
  void unsubscribe(const std::string& event, const std::string& key);

  EventPkg* find(EventPkg::Role role, const std::string& event, const std::string& key) const;
  EventPkg* find(unsigned id) const;
  std::size_t subscriptionCount() const { return subscriptions_.size(); }
  bool registered(const std::string& event) const { return events_.count(event) != 0; }
  // Removes and deletes the package.
  void remove(unsigned id);

 private:
  explicit SubscriptionFactory(pjsip_endpoint* endpt) : endpt_(endpt) {}
  struct Registered {
    EventFactory* factory = nullptr;
    unsigned expiry = 0;
    std::string type;
    std::string subtype;
  };
  unsigned enter(std::unique_ptr<EventPkg> pkg);

  pjsip_endpoint* endpt_;
  std::map<std::string, Registered> events_;
  std::multimap<std::string, std::unique_ptr<EventPkg>> subscriptions_;
  unsigned lastId_ = 0;
};

}  // namespace kst_loft
