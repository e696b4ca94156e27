/*
 * Delivers events from publishers to subscribed callbacks. A subscription is the triple of
 * callback, user data and publisher, where a null publisher means events from anyone; publish runs
 * the matching callbacks one after another in the calling thread. The free functions forward to
 * the given manager, or to one shared by the process when it is null.
 */
#include "pjmedia/event.h"

void pjmedia_event_init(pjmedia_event *event, pjmedia_event_type type, std::uint64_t timestamp, const void *src) {
  *event = pjmedia_event{};
  event->type = type;
  event->timestamp = timestamp;
  event->src = src;
}

pj_status_t pjmedia_event_mgr::subscribe(pjmedia_event_cb cb, void *user_data, const void *epub) {
  if (!cb) return PJ_EINVAL;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &s : subs_)
    if (s.cb == cb && s.user_data == user_data && s.epub == epub) return PJ_EEXISTS;
  subs_.push_back({cb, user_data, epub});
  return PJ_SUCCESS;
}

// A null cb or epub matches any, but user_data must be equal: with both null, everything
// subscribed under that user_data goes.
pj_status_t pjmedia_event_mgr::unsubscribe(pjmedia_event_cb cb, void *user_data, const void *epub) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto before = subs_.size();
  std::erase_if(subs_, [&](const Subscription &s) {
    return (!cb || s.cb == cb) && s.user_data == user_data && (!epub || s.epub == epub);
  });
  return subs_.size() == before ? PJ_ENOTFOUND : PJ_SUCCESS;
}

pj_status_t pjmedia_event_mgr::publish(const void *epub, pjmedia_event *event, unsigned) {
  if (!epub || !event) return PJ_EINVAL;
  event->epub = epub;
  // Callbacks run without the lock, from a snapshot, so that they may subscribe,
  // unsubscribe or publish again.
  std::vector<Subscription> targets;
  {
    // A callback unsubscribed after this copy is still called in this round, so its user_data must
    // outlive the round.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &s : subs_)
      if (!s.epub || s.epub == epub) targets.push_back(s);
  }
  pj_status_t result = PJ_SUCCESS;
  for (const auto &s : targets) {
    pj_status_t st = s.cb(event, s.user_data);
    // A failure stops nobody: the other callbacks still run and the first error is returned.
    if (st != PJ_SUCCESS && result == PJ_SUCCESS) result = st;
  }
  return result;
}

pjmedia_event_mgr *pjmedia_event_mgr_instance() {
  static pjmedia_event_mgr mgr;
  return &mgr;
}

pj_status_t pjmedia_event_subscribe(pjmedia_event_mgr *mgr, pjmedia_event_cb cb, void *user_data, const void *epub) {
  return (mgr ? mgr : pjmedia_event_mgr_instance())->subscribe(cb, user_data, epub);
}

pj_status_t pjmedia_event_unsubscribe(pjmedia_event_mgr *mgr, pjmedia_event_cb cb, void *user_data, const void *epub) {
  return (mgr ? mgr : pjmedia_event_mgr_instance())->unsubscribe(cb, user_data, epub);
}

pj_status_t pjmedia_event_publish(pjmedia_event_mgr *mgr, const void *epub, pjmedia_event *event, unsigned flags) {
  return (mgr ? mgr : pjmedia_event_mgr_instance())->publish(epub, event, flags);
}
