/*
 * Keeps the list of codec factories and answers questions about their codecs by names such as
 * "PCMU/8000/1". Registration order decides which factory is asked first; priorities set by name
 * reorder or hide codecs when they are listed, not when one is looked up or allocated. The
 * manager's methods hold one plain mutex while they call into a factory, so a factory must not
 * call the manager back from there.
 */
#include "pjmedia/codec.h"
#include "pjmedia/endpoint.h"

#include <algorithm>
#include <cctype>

namespace {
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// `want` (lower case) names `id` when it is the whole id or ends where a "/" follows.
bool namesCodec(const std::string& want, const std::string& id) {
  const std::string have = lower(id);
  // Lower-case "g722" names "G722/16000/1", but "g72" does not, since a "2" follows instead of
  // "/".
  return have.compare(0, want.size(), want) == 0 && (have.size() == want.size() || have[want.size()] == '/');
}
}  // namespace

std::string pjmedia_codec_info_to_id(const pjmedia_codec_info& info) {
  return info.encoding_name + "/" + std::to_string(info.clock_rate) + "/" + std::to_string(info.channel_cnt);
}

pj_status_t pjmedia_codec_mgr::register_factory(pjmedia_codec_factory* factory) {
  if (!factory) return PJ_EINVAL;
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(factories_.begin(), factories_.end(), factory) != factories_.end()) return PJ_EEXISTS;
  factories_.push_back(factory);
  return PJ_SUCCESS;
}

pj_status_t pjmedia_codec_mgr::unregister_factory(pjmedia_codec_factory* factory) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(factories_.begin(), factories_.end(), factory);
  if (it == factories_.end()) return PJ_ENOTFOUND;
  factories_.erase(it);
  return PJ_SUCCESS;
}

// Expects the mutex to be held. Searches from the newest entry, so after "pcmu" at 200 a
// "pcmu/8000" at 10 gives PCMU/8000/1 the 10.
std::uint8_t pjmedia_codec_mgr::priorityOf(const std::string& id) const {
  // The latest setting that names the codec holds.
  for (auto it = priorities_.rbegin(); it != priorities_.rend(); ++it)
    if (namesCodec(it->first, id)) return it->second;
  return kDefaultPriority;
}

std::vector<std::string> pjmedia_codec_mgr::enum_codecs() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::uint8_t, std::string>> ranked;
  for (auto* f : factories_) {
    for (const auto& info : f->enum_info()) {
      std::string id = pjmedia_codec_info_to_id(info);
      // Priority 0 switches a codec off: it is left out of the list.
      if (std::uint8_t priority = priorityOf(id)) ranked.emplace_back(priority, std::move(id));
    }
  }
  // Stable, so codecs of equal priority keep their registration order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> ids;
  for (auto& entry : ranked) ids.push_back(std::move(entry.second));
  return ids;
}

// The name must fit a codec registered now. It may be short and so cover several codecs, and the
// setting also applies to matching codecs of factories registered later.
pj_status_t pjmedia_codec_mgr::set_codec_priority(const std::string& id, std::uint8_t priority) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string want = lower(id);
  bool found = false;
  for (auto* f : factories_)
    for (const auto& info : f->enum_info()) found = found || namesCodec(want, pjmedia_codec_info_to_id(info));
  if (!found) return PJ_ENOTFOUND;
  priorities_.emplace_back(want, priority);
  return PJ_SUCCESS;
}

// The first match in registration order wins, whatever its priority; out may be null to test only
// whether the codec exists.
pj_status_t pjmedia_codec_mgr::find_codec(const std::string& id, pjmedia_codec_info* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string want = lower(id);
  for (auto* f : factories_) {
    for (const auto& info : f->enum_info()) {
      if (namesCodec(want, pjmedia_codec_info_to_id(info))) {
        if (out) *out = info;
        return PJ_SUCCESS;
      }
    }
  }
  return PJ_ENOTFOUND;
}

pj_status_t pjmedia_codec_mgr::get_default_param(const pjmedia_codec_info& info, pjmedia_codec_param* param) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto* f : factories_)
    if (f->test_alloc(info) == PJ_SUCCESS) return f->default_attr(info, param);
  return PJMEDIA_CODEC_EUNSUP;
}

pj_status_t pjmedia_codec_mgr::alloc_codec(const pjmedia_codec_info& info, std::unique_ptr<pjmedia_codec>* codec) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first factory that accepts the codec decides; if its allocation fails, no other is tried.
  for (auto* f : factories_)
    if (f->test_alloc(info) == PJ_SUCCESS) return f->alloc_codec(info, codec);
  return PJMEDIA_CODEC_EUNSUP;
}

pjmedia_codec_mgr* pjmedia_endpt_get_codec_mgr(pjmedia_endpt* endpt) {
  return endpt ? endpt->codec_mgr.get() : nullptr;
}
