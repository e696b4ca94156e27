/*
 * Keeps an ordered list of codec factories and answers codec questions by asking them. A listing
 * walks the factories in registration order and gathers their rows, while allocation and default
 * parameters go to the first factory whose test_alloc accepts the requested format. A codec is
 * released through the factory recorded in it. Priorities are kept per payload type and shape only
 * the sorted listing, not the choice of factory. One mutex guards both lists, and one global
 * pointer names the manager used when a caller passes none.
 */
#include "pjmedia/vid_codec.h"

#include <algorithm>
#include <atomic>
#include <new>

namespace {
// The first manager created while this is null takes the slot. A later one leaves it alone and is
// reached through the pointer its creator received.
std::atomic<pjmedia_vid_codec_mgr*> g_instance{nullptr};
}

pj_status_t pjmedia_vid_codec_mgr::register_factory(pjmedia_vid_codec_factory* factory) {
  if (!factory || !factory->op) return PJ_EINVAL;
  std::lock_guard<std::mutex> lock(mutex_);
  // A second registration is refused, as the factory's rows would otherwise be listed twice.
  if (std::find(factories_.begin(), factories_.end(), factory) != factories_.end()) return PJ_EEXISTS;
  factories_.push_back(factory);
  factory->mgr = this;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_codec_mgr::unregister_factory(pjmedia_vid_codec_factory* factory) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(factories_.begin(), factories_.end(), factory);
  if (it == factories_.end()) return PJ_ENOTFOUND;
  factories_.erase(it);
  factory->mgr = nullptr;
  return PJ_SUCCESS;
}

std::vector<pjmedia_vid_codec_info> pjmedia_vid_codec_mgr::rows() {
  std::vector<pjmedia_vid_codec_info> all;
  std::lock_guard<std::mutex> lock(mutex_);
  // The factories are called with the lock held, so enum_info must not call back into this
  // manager: the mutex is not recursive.
  for (auto* f : factories_) {
    std::vector<pjmedia_vid_codec_info> part(PJMEDIA_VID_CODEC_MGR_MAX_CODECS);
    unsigned n = PJMEDIA_VID_CODEC_MGR_MAX_CODECS;
    // n goes in as the room and comes back as the number of rows. A factory that fails adds
    // nothing and the listing goes on with the next.
    if (f->op->enum_info(f, &n, part.data()) != PJ_SUCCESS) continue;
    // A factory that claims more rows than it was given room for is not believed.
    n = std::min(n, PJMEDIA_VID_CODEC_MGR_MAX_CODECS);
    all.insert(all.end(), part.begin(), part.begin() + n);
  }
  return all;
}

pj_status_t pjmedia_vid_codec_mgr::set_codec_priority(unsigned pt, unsigned prio) {
  if (prio > 255) return PJ_EINVAL;
  std::lock_guard<std::mutex> lock(mutex_);
  // One entry per payload type: a repeated call overwrites it. The payload type need not belong to
  // a registered codec.
  for (auto& e : priorities_)
    if (e.first == pt) {
      e.second = prio;
      return PJ_SUCCESS;
    }
  priorities_.emplace_back(pt, prio);
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_codec_mgr::enum_codecs_by_priority(unsigned* count, pjmedia_vid_codec_info info[],
                                                           unsigned prio[]) {
  if (!count || (*count && (!info || !prio))) return PJ_EINVAL;
  // rows() takes the same mutex, so it has to finish before the lock below is taken.
  auto all = rows();
  std::vector<std::pair<unsigned, size_t>> order;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < all.size(); ++i) {
      // The priority of a payload type that was never set: 200 sorts ahead of such codecs and 50
      // behind them.
      unsigned p = 128;
      for (const auto& e : priorities_)
        if (e.first == all[i].pt) p = e.second;
      order.emplace_back(p, i);
    }
  }
  // Highest first, and stable, so equal priorities keep registration order: 128, 200, 128 for rows
  // 0, 1, 2 give 1, 0, 2.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  unsigned n = std::min<unsigned>(*count, unsigned(order.size()));
  for (unsigned i = 0; i < n; ++i) {
    info[i] = all[order[i].second];
    prio[i] = order[i].first;
  }
  *count = n;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_codec_mgr::enum_codecs(unsigned* count, pjmedia_vid_codec_info info[]) {
  if (!count || (*count && !info)) return PJ_EINVAL;
  auto all = rows();
  unsigned n = std::min<unsigned>(*count, unsigned(all.size()));
  std::copy_n(all.begin(), n, info);
  *count = n;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_codec_mgr::get_codec_info(unsigned pt, pjmedia_vid_codec_info* info) {
  if (!info) return PJ_EINVAL;
  for (auto& row : rows())
    if (row.pt == pt) {
      *info = row;
      return PJ_SUCCESS;
    }
  return PJ_ENOTFOUND;
}

// The lock is released before the caller uses the result, so a factory must stay alive until calls
// into it have ended.
pjmedia_vid_codec_factory* pjmedia_vid_codec_mgr::factoryFor(const pjmedia_vid_codec_info& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto* f : factories_)
    if (f->op->test_alloc(f, &info) == PJ_SUCCESS) return f;
  return nullptr;
}

pj_status_t pjmedia_vid_codec_mgr::get_default_param(const pjmedia_vid_codec_info* info,
                                                     pjmedia_vid_codec_param* param) {
  if (!info || !param) return PJ_EINVAL;
  auto* f = factoryFor(*info);
  return f ? f->op->default_attr(f, info, param) : PJMEDIA_CODEC_EUNSUP;
}

pj_status_t pjmedia_vid_codec_mgr::alloc_codec(const pjmedia_vid_codec_info* info, pjmedia_vid_codec** codec) {
  if (!info || !codec) return PJ_EINVAL;
  *codec = nullptr;
  auto* f = factoryFor(*info);
  return f ? f->op->alloc_codec(f, info, codec) : PJMEDIA_CODEC_EUNSUP;
}

pj_status_t pjmedia_vid_codec_mgr::dealloc_codec(pjmedia_vid_codec* codec) {
  // The codec's own pointer is used, not the list, so a codec can still be released after its
  // factory was unregistered, as long as the factory object exists.
  if (!codec || !codec->factory) return PJ_EINVAL;
  return codec->factory->op->dealloc_codec(codec->factory, codec);
}

pj_status_t pjmedia_vid_codec_mgr_create(pjmedia_vid_codec_mgr** mgr) {
  auto* m = new (std::nothrow) pjmedia_vid_codec_mgr;
  if (!m) return PJ_ENOMEM;
  pjmedia_vid_codec_mgr* expected = nullptr;
  g_instance.compare_exchange_strong(expected, m);
  if (mgr) *mgr = m;
  return PJ_SUCCESS;
}

void pjmedia_vid_codec_mgr_destroy(pjmedia_vid_codec_mgr* mgr) {
  if (!mgr) return;
  pjmedia_vid_codec_mgr* expected = mgr;
  // Empties the slot only when this manager holds it, and before the delete, so that the instance
  // call does not hand out a deleted manager.
  g_instance.compare_exchange_strong(expected, nullptr);
  delete mgr;
}

pjmedia_vid_codec_mgr* pjmedia_vid_codec_mgr_instance() { return g_instance.load(); }

pj_status_t pjmedia_vid_codec_mgr_register_factory(pjmedia_vid_codec_mgr* mgr, pjmedia_vid_codec_factory* factory) {
  if (!mgr) mgr = pjmedia_vid_codec_mgr_instance();
  return mgr ? mgr->register_factory(factory) : PJ_EINVAL;
}

pj_status_t pjmedia_vid_codec_mgr_unregister_factory(pjmedia_vid_codec_mgr* mgr, pjmedia_vid_codec_factory* factory) {
  if (!mgr) mgr = pjmedia_vid_codec_mgr_instance();
  return mgr ? mgr->unregister_factory(factory) : PJ_EINVAL;
}
