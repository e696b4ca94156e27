/*
 * Joins the devices of several factories into one numbered list and opens streams on them. A
 * device's global index is its position when the factories' devices are counted through in
 * registration order. It is worked out anew on each call, so it holds only while the factories and
 * their device counts stay the same. Opening a stream resolves a default id to a real index under
 * the registry's mutex, finds the factory and its local index, then lets that factory create the
 * stream.
 */
#include "pjmedia/videodev.h"

#include <mutex>

namespace {

struct Registry {
  std::mutex mutex;
  // Raw pointers that are not deleted here; a factory must outlive its registration.
  std::vector<pjmedia_vid_dev_factory*> factories;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The factory and its own index of a global device index; false when there is none.
bool locate(pjmedia_vid_dev_index id, pjmedia_vid_dev_factory** f, unsigned* local) {
  // Default ids have to be resolved before they get here, since a negative id is refused rather
  // than cast to a huge unsigned number.
  if (id < 0) return false;
  unsigned left = unsigned(id);
  for (auto* factory : registry().factories) {
    const unsigned n = factory->get_dev_count();
    // With factories of 2 and 3 devices, id 3 leaves 1 after the first and so is local device 1 of
    // the second; id 5 runs off the end.
    if (left < n) {
      *f = factory;
      *local = left;
      return true;
    }
    left -= n;
  }
  return false;
}

// The first device of the direction, in registration order. A screen is never the default
// capture device: a page that chose no camera must not send a screen.
pjmedia_vid_dev_index first_of(unsigned dir) {
  pjmedia_vid_dev_index id = 0;
  for (auto* factory : registry().factories) {
    // The global id also advances past devices that are skipped, or the result would point at an
    // earlier device.
    for (unsigned i = 0; i < factory->get_dev_count(); ++i, ++id) {
      pjmedia_vid_dev_info info;
      if (factory->get_dev_info(i, &info) != PJ_SUCCESS || !(info.dir & dir)) continue;
      if ((dir & PJMEDIA_DIR_CAPTURE) && (info.caps & PJMEDIA_VID_DEV_CAP_SCREEN)) continue;
      return id;
    }
  }
  return PJMEDIA_VID_INVALID_DEV;
}

// The caller holds the registry mutex. On success locate() is sure to find the index written to
// out, as long as that lock is kept.
pj_status_t resolve_locked(pjmedia_vid_dev_index id, pjmedia_vid_dev_index* out) {
  if (id == PJMEDIA_VID_DEFAULT_CAPTURE_DEV) id = first_of(PJMEDIA_DIR_CAPTURE);
  else if (id == PJMEDIA_VID_DEFAULT_RENDER_DEV) id = first_of(PJMEDIA_DIR_RENDER);
  pjmedia_vid_dev_factory* f = nullptr;
  unsigned local = 0;
  if (!locate(id, &f, &local)) return PJMEDIA_EVID_INVDEV;
  *out = id;
  return PJ_SUCCESS;
}

}  // namespace

pj_status_t pjmedia_vid_register_factory(pjmedia_vid_dev_factory* factory) {
  if (!factory) return PJ_EINVAL;
  std::lock_guard<std::mutex> l(registry().mutex);
  // A factory listed twice would show each of its devices under two indices.
  for (auto* f : registry().factories)
    if (f == factory) return PJ_EEXISTS;
  registry().factories.push_back(factory);
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_unregister_factory(pjmedia_vid_dev_factory* factory) {
  std::lock_guard<std::mutex> l(registry().mutex);
  // Removing a factory moves the devices of those registered after it down to lower indices.
  return std::erase(registry().factories, factory) ? PJ_SUCCESS : PJ_ENOTFOUND;
}

unsigned pjmedia_vid_dev_count() {
  std::lock_guard<std::mutex> l(registry().mutex);
  unsigned n = 0;
  for (auto* f : registry().factories) n += f->get_dev_count();
  return n;
}

pj_status_t pjmedia_vid_dev_resolve(pjmedia_vid_dev_index id, pjmedia_vid_dev_index* out) {
  if (!out) return PJ_EINVAL;
  std::lock_guard<std::mutex> l(registry().mutex);
  return resolve_locked(id, out);
}

pj_status_t pjmedia_vid_dev_get_info(pjmedia_vid_dev_index id, pjmedia_vid_dev_info* info) {
  if (!info) return PJ_EINVAL;
  std::lock_guard<std::mutex> l(registry().mutex);
  if (pj_status_t st = resolve_locked(id, &id)) return st;
  pjmedia_vid_dev_factory* f = nullptr;
  unsigned local = 0;
  locate(id, &f, &local);
  *info = pjmedia_vid_dev_info{};
  if (pj_status_t st = f->get_dev_info(local, info)) return st;
  // The factory knows only its local index, so the global one is set after it has filled the rest.
  info->id = id;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_dev_lookup(const std::string& driver, const std::string& name, pjmedia_vid_dev_index* id) {
  if (!id) return PJ_EINVAL;
  // The mutex is not recursive and both functions called here lock it, so it must not be held
  // across this loop.
  const unsigned n = pjmedia_vid_dev_count();
  for (unsigned i = 0; i < n; ++i) {
    pjmedia_vid_dev_info info;
    if (pjmedia_vid_dev_get_info(pjmedia_vid_dev_index(i), &info) == PJ_SUCCESS && info.driver == driver &&
        info.name == name) {
      *id = pjmedia_vid_dev_index(i);
      return PJ_SUCCESS;
    }
  }
  return PJMEDIA_EVID_INVDEV;
}

pj_status_t pjmedia_vid_dev_default_param(pjmedia_vid_dev_index id, pjmedia_vid_dev_param* param) {
  if (!param) return PJ_EINVAL;
  pjmedia_vid_dev_info info;
  if (pj_status_t st = pjmedia_vid_dev_get_info(id, &info)) return st;
  {
    std::lock_guard<std::mutex> l(registry().mutex);
    pjmedia_vid_dev_factory* f = nullptr;
    unsigned local = 0;
    pjmedia_vid_dev_param own;
    if (locate(info.id, &f, &local) && f->default_param(local, &own) == PJ_SUCCESS) {
      // The factory's own defaults keep their other fields, but direction and ids must be the
      // global ones.
      own.dir = info.dir;
      own.cap_id = (info.dir & PJMEDIA_DIR_CAPTURE) ? info.id : PJMEDIA_VID_INVALID_DEV;
      own.rend_id = (info.dir & PJMEDIA_DIR_RENDER) ? info.id : PJMEDIA_VID_INVALID_DEV;
      *param = own;
      return PJ_SUCCESS;
    }
  }
  *param = pjmedia_vid_dev_param{};
  param->dir = info.dir;
  if (info.dir & PJMEDIA_DIR_CAPTURE) param->cap_id = info.id;
  if (info.dir & PJMEDIA_DIR_RENDER) param->rend_id = info.id;
  // The first format a device lists is its default, so the order of that list matters.
  if (!info.fmt.empty()) param->fmt = info.fmt.front();
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_dev_stream_create(const pjmedia_vid_dev_param* param, const pjmedia_vid_dev_cb* cb,
                                          void* user_data, pjmedia_vid_dev_stream** out) {
  if (!param || !out || (param->dir != PJMEDIA_DIR_CAPTURE && param->dir != PJMEDIA_DIR_RENDER)) return PJ_EINVAL;
  pjmedia_vid_dev_param p = *param;
  pjmedia_vid_dev_factory* f = nullptr;
  unsigned local = 0;
  {
    std::lock_guard<std::mutex> l(registry().mutex);
    // A reference into the copy, so that the factory and the stream's param see the resolved index
    // instead of a default id.
    pjmedia_vid_dev_index& id = p.dir == PJMEDIA_DIR_CAPTURE ? p.cap_id : p.rend_id;
    if (pj_status_t st = resolve_locked(id, &id)) return st;
    locate(id, &f, &local);
  }
  pjmedia_vid_dev_stream* strm = nullptr;
  if (pj_status_t st = f->create_stream(p, local, cb ? *cb : pjmedia_vid_dev_cb{}, user_data, &strm)) return st;
  strm->param = p;
  *out = strm;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_dev_stream_destroy(pjmedia_vid_dev_stream* strm) {
  if (!strm) return PJ_EINVAL;
  // Stopped while the derived object is still whole; the stream is gone after this call.
  strm->stop();
  delete strm;
  return PJ_SUCCESS;
}
