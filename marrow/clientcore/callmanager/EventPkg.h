// One event subscription inside the meeting call's dialog, either side: the page's own
// subscriptions (subscriber) and those the far end opens (notifier). The factory that owns
// them routes the stack's callbacks here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct pjsip_evsub;
using pjsua_call_id = int;
using pj_status_t = int;

namespace kst_loft {

class SipManager;

class EventPkg {
 public:
  enum Role { kSubscriber = 0, kNotifier = 1 };
  // Why a subscription ends; the texts are those of the Subscription-State reason.
  enum Reason { kNoReason = 0, kClientTerminated = 1, kServerTerminated = 2, kRefreshTimeout = 3 };
  static const char* reasonText(int reason);

  struct Params {
    std::string event;
    std::string key;  // the call id in decimal (subscriber) or the dialog's Call-ID (notifier)
    pjsua_call_id callId = -1;
    pjsip_evsub* sub = nullptr;
    Role role = kSubscriber;
    unsigned id = 0;
    unsigned expiry = 0;
    std::string contentType;
    std::string contentSubtype;
    SipManager* owner = nullptr;
  };
  explicit EventPkg(Params params) : p_(std::move(params)) {}
  virtual ~EventPkg() = default;
  EventPkg(const EventPkg&) = delete;
  EventPkg& operator=(const EventPkg&) = delete;

  // A received SUBSCRIBE (refresh) of a notifier: its body and the code to answer with.
  virtual void onRefresh(const std::string& /*body*/, int& /*code*/) {}
  // Whether the end of the subscription (for `reason`) is told with a final NOTIFY.
  virtual bool wantsFinalNotify(int /*reason*/) { return true; }
  virtual void onNotify(const std::string& /*body*/, int /*reason*/) {}

  // SUBSCRIBE with `expiry` seconds (0 ends the subscription) and, when not empty, the body.
  pj_status_t subscribe(unsigned expiry, const std::string& body);
  // NOTIFY of the current state with, when not empty, the body.
  pj_status_t notify(const std::string& body);
  // The stack's subscription state (0 null ... 5 terminated), logged when it changes.
  void setAppState(int state);

  const std::string& event() const { return p_.event; }
  const std::string& key() const { return p_.key; }
  Role role() const { return p_.role; }
  unsigned id() const { return p_.id; }
  unsigned expiry() const { return p_.expiry; }
  int appState() const { return appState_; }
  pjsip_evsub* stackSubscription() const { return p_.sub; }
  int reason = kNoReason;
  bool terminated = false;

 protected:
  SipManager* owner() const { return p_.owner; }

 private:
  Params p_;
  int appState_ = 0;
};

// The packages the page registers: NOTIFY bodies go to the page, nothing else is done.
class ClientEventPkg : public EventPkg {
 public:
  explicit ClientEventPkg(Params params);
  ~ClientEventPkg() override;
  bool wantsFinalNotify(int) override { return false; }
  void onNotify(const std::string& body, int reason) override;
};

class EventFactory {
 public:
  virtual ~EventFactory() = default;
  virtual std::unique_ptr<EventPkg> create(EventPkg::Params params) = 0;
};

class ClientEventFactory : public EventFactory {
 public:
  std::unique_ptr<EventPkg> create(EventPkg::Params params) override {
    return std::make_unique<ClientEventPkg>(std::move(params));
  }
  // The one instance every page-registered package is made by.
  static ClientEventFactory& shared();
};

}  // namespace kst_loft
