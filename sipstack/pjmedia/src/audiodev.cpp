/*
 * Joins the devices of several audio factories into one list and opens streams on them. Global
 * device indexes are the factories' own indexes laid end to end in registration order, so they
 * shift when a factory goes or its device count changes. Registration, queries and stream creation
 * share one registry under a recursive lock, and nothing can be registered or opened until init
 * has run. Calls on an existing stream go straight to its operation table without that lock.
 */
#include "pjmedia/audiodev.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The mutex is recursive because pjmedia_aud_dev_lookup holds it while it calls other public
// functions that take it again.
struct Registry {
  std::recursive_mutex mutex;
  bool running = false;
  std::vector<pjmedia_aud_dev_factory*> factories;
};

Registry& registry() {
  static Registry r;
  return r;
}

using Lock = std::lock_guard<std::recursive_mutex>;

unsigned count_of(pjmedia_aud_dev_factory* f) { return f->op && f->op->get_dev_count ? f->op->get_dev_count(f) : 0; }

// The factory, its own index and its first global index for a global device index.
bool locate(pjmedia_aud_dev_index id, pjmedia_aud_dev_factory** f, unsigned* local, unsigned* base) {
  if (id < 0) return false;
  // With factories of 2 and 3 devices, global index 3 leaves 1 after the first factory: the second
  // one's device 1, base 2.
  unsigned left = unsigned(id);
  unsigned first = 0;
  for (auto* factory : registry().factories) {
    const unsigned n = count_of(factory);
    if (left < n) {
      *f = factory;
      *local = left;
      if (base) *base = first;
      return true;
    }
    left -= n;
    first += n;
  }
  return false;
}

// The first device with channels of the direction, in registration order.
pjmedia_aud_dev_index first_of(bool capture) {
  pjmedia_aud_dev_index id = 0;
  for (auto* factory : registry().factories) {
    const unsigned n = count_of(factory);
    // The global index advances for a device whose info fails too, so that it stays in step with
    // locate.
    for (unsigned i = 0; i < n; ++i, ++id) {
      pjmedia_aud_dev_info info;
      if (factory->op->get_dev_info(factory, i, &info) != PJ_SUCCESS) continue;
      if (capture ? info.input_count > 0 : info.output_count > 0) return id;
    }
  }
  return PJMEDIA_AUD_INVALID_DEV;
}

// Turns the two default indexes into a real device, or PJMEDIA_AUD_INVALID_DEV if no device has
// that direction; other values pass unchecked and are left to locate.
pjmedia_aud_dev_index resolve(pjmedia_aud_dev_index id) {
  if (id == PJMEDIA_AUD_DEFAULT_CAPTURE_DEV) return first_of(true);
  if (id == PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV) return first_of(false);
  return id;
}

}  // namespace

pj_status_t pjmedia_aud_subsys_init() {
  Lock l(registry().mutex);
  registry().running = true;
  return PJ_SUCCESS;
}

// Destroys the factories and empties the list, so a later init starts with none and they must be
// registered again.
pj_status_t pjmedia_aud_subsys_shutdown() {
  Lock l(registry().mutex);
  for (auto* f : registry().factories)
    if (f->op && f->op->destroy) f->op->destroy(f);
  registry().factories.clear();
  registry().running = false;
  return PJ_SUCCESS;
}

bool pjmedia_aud_subsys_running() {
  Lock l(registry().mutex);
  return registry().running;
}

// The registry takes the factory over: its destroy runs on unregistering, at shutdown, and also
// when its init fails, so the caller must treat it as gone after such a failure. A factory refused
// for another reason stays the caller's.
pj_status_t pjmedia_aud_register_factory(pjmedia_aud_dev_factory* f) {
  if (!f || !f->op || !f->op->init || !f->op->get_dev_count || !f->op->get_dev_info) return PJ_EINVAL;
  Lock l(registry().mutex);
  if (!registry().running) return PJMEDIA_EAUD_INIT;
  for (auto* g : registry().factories)
    if (g == f) return PJ_EEXISTS;
  const pj_status_t st = f->op->init(f);
  if (st != PJ_SUCCESS) {
    if (f->op->destroy) f->op->destroy(f);
    return st;
  }
  // Position at registration, counted from 0; streams get a copy when they are created.
  f->sys.drv_idx = unsigned(registry().factories.size());
  registry().factories.push_back(f);
  return PJ_SUCCESS;
}

// Devices of factories registered later move down by this factory's device count, so global
// indexes held by callers must be looked up again.
pj_status_t pjmedia_aud_unregister_factory(pjmedia_aud_dev_factory* f) {
  Lock l(registry().mutex);
  if (!registry().running) return PJMEDIA_EAUD_INIT;
  if (!std::erase(registry().factories, f)) return PJ_ENOTFOUND;
  if (f->op->destroy) f->op->destroy(f);
  return PJ_SUCCESS;
}

unsigned pjmedia_aud_dev_count() {
  Lock l(registry().mutex);
  unsigned n = 0;
  for (auto* f : registry().factories) n += count_of(f);
  return n;
}

pj_status_t pjmedia_aud_dev_get_info(pjmedia_aud_dev_index id, pjmedia_aud_dev_info* info) {
  if (!info) return PJ_EINVAL;
  Lock l(registry().mutex);
  if (!registry().running) return PJMEDIA_EAUD_INIT;
  pjmedia_aud_dev_factory* f = nullptr;
  unsigned local = 0;
  if (!locate(resolve(id), &f, &local, nullptr)) return PJMEDIA_EAUD_INVDEV;
  return f->op->get_dev_info(f, local, info);
}

// Gives the first device whose driver name matches exactly, case included; devices whose info
// fails are passed over.
pj_status_t pjmedia_aud_dev_lookup(const char* driver, pjmedia_aud_dev_index* id) {
  if (!driver || !id) return PJ_EINVAL;
  Lock l(registry().mutex);
  const unsigned n = pjmedia_aud_dev_count();
  for (unsigned i = 0; i < n; ++i) {
    pjmedia_aud_dev_info info;
    if (pjmedia_aud_dev_get_info(int(i), &info) == PJ_SUCCESS && std::strcmp(info.driver, driver) == 0) {
      *id = int(i);
      return PJ_SUCCESS;
    }
  }
  return PJ_ENOTFOUND;
}

pj_status_t pjmedia_aud_dev_default_param(pjmedia_aud_dev_index id, pjmedia_aud_param* param) {
  if (!param) return PJ_EINVAL;
  Lock l(registry().mutex);
  if (!registry().running) return PJMEDIA_EAUD_INIT;
  pjmedia_aud_dev_factory* f = nullptr;
  unsigned local = 0, base = 0;
  if (!locate(resolve(id), &f, &local, &base) || !f->op->default_param) return PJMEDIA_EAUD_INVDEV;
  const pj_status_t st = f->op->default_param(f, local, param);
  if (st != PJ_SUCCESS) return st;
  // The factory answers its own indexes.
  if (param->rec_id >= 0) param->rec_id += int(base);
  // With base 2, the factory's device 1 becomes global 3; a negative id is not a position and is
  // kept.
  if (param->play_id >= 0) param->play_id += int(base);
  return PJ_SUCCESS;
}

pj_status_t pjmedia_aud_dev_refresh() {
  Lock l(registry().mutex);
  if (!registry().running) return PJMEDIA_EAUD_INIT;
  for (auto* f : registry().factories)
    if (f->op->refresh) f->op->refresh(f);
  return PJ_SUCCESS;
}

// Translates the global indexes to the factory's own, checks that the wanted directions meet in
// one factory, and has it open the stream.
pj_status_t pjmedia_aud_stream_create(const pjmedia_aud_param* param, void* user_data, pjmedia_aud_stream** out) {
  if (!param || !out) return PJ_EINVAL;
  Lock l(registry().mutex);
  if (!registry().running) return PJMEDIA_EAUD_INIT;
  // A copy, so the caller's parameters keep their global indexes.
  pjmedia_aud_param p = *param;
  pjmedia_aud_dev_factory* rf = nullptr;
  pjmedia_aud_dev_factory* pf = nullptr;
  unsigned rl = 0, pl = 0;
  // A default index chooses the factory but reaches it unchanged: a device that follows the
  // system's default itself (the voice library's) must know the default was asked for.
  const auto isDefault = [](pjmedia_aud_dev_index id) {
    return id == PJMEDIA_AUD_DEFAULT_CAPTURE_DEV || id == PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
  };
  if (p.dir & PJMEDIA_AUD_DIR_CAPTURE) {
    if (!locate(resolve(p.rec_id), &rf, &rl, nullptr)) return PJMEDIA_EAUD_INVDEV;
    if (!isDefault(p.rec_id)) p.rec_id = int(rl);
  }
  if (p.dir & PJMEDIA_AUD_DIR_PLAYBACK) {
    if (!locate(resolve(p.play_id), &pf, &pl, nullptr)) return PJMEDIA_EAUD_INVDEV;
    if (!isDefault(p.play_id)) p.play_id = int(pl);
  }
  // Both directions must come from one factory.
  if (rf && pf && rf != pf) return PJMEDIA_EAUD_INVDEV;
  // With no direction set both are null and the call fails below.
  pjmedia_aud_dev_factory* f = rf ? rf : pf;
  if (!f || !f->op->create_stream) return PJMEDIA_EAUD_INVDEV;
  const pj_status_t st = f->op->create_stream(f, &p, user_data, out);
  if (st == PJ_SUCCESS && *out) (*out)->sys.drv_idx = f->sys.drv_idx;
  return st;
}

pj_status_t pjmedia_aud_stream_get_param(pjmedia_aud_stream* s, pjmedia_aud_param* param) {
  if (!s || !param || !s->op->get_param) return PJ_EINVAL;
  return s->op->get_param(s, param);
}

pj_status_t pjmedia_aud_stream_get_cap(pjmedia_aud_stream* s, unsigned cap, void* value) {
  if (!s || !s->op->get_cap) return PJ_EINVAL;
  return s->op->get_cap(s, cap, value);
}

pj_status_t pjmedia_aud_stream_set_cap(pjmedia_aud_stream* s, unsigned cap, const void* value) {
  if (!s || !s->op->set_cap) return PJ_EINVAL;
  return s->op->set_cap(s, cap, value);
}

pj_status_t pjmedia_aud_stream_start(pjmedia_aud_stream* s) {
  if (!s || !s->op->start) return PJ_EINVAL;
  return s->op->start(s);
}

pj_status_t pjmedia_aud_stream_stop(pjmedia_aud_stream* s) {
  if (!s || !s->op->stop) return PJ_EINVAL;
  return s->op->stop(s);
}

pj_status_t pjmedia_aud_stream_destroy(pjmedia_aud_stream* s) {
  if (!s || !s->op->destroy) return PJ_EINVAL;
  return s->op->destroy(s);
}

// A stream without this operation takes no packets from here; that counts as success, unlike the
// calls above, so a receiver can pass packets on without asking first.
pj_status_t pjmedia_aud_stream_put_rtp(pjmedia_aud_stream* s, pjsua_call_media* call_med, const void* pkt, size_t size) {
  if (!s || !s->op->put_rtp) return PJ_SUCCESS;
  return s->op->put_rtp(s, call_med, pkt, size);
}

pj_status_t pjmedia_aud_stream_put_rtcp(pjmedia_aud_stream* s, pjsua_call_media* call_med, const void* pkt, size_t size) {
  if (!s || !s->op->put_rtcp) return PJ_SUCCESS;
  return s->op->put_rtcp(s, call_med, pkt, size);
}
