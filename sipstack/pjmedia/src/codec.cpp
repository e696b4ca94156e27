#include "pjmedia/codec.h"
#include "pjmedia/endpoint.h"

#include <algorithm>
#include <cctype>

namespace {
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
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

std::vector<std::string> pjmedia_codec_mgr::enum_codecs() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ids;
  for (auto* f : factories_)
    for (const auto& info : f->enum_info()) ids.push_back(pjmedia_codec_info_to_id(info));
  return ids;
}

pj_status_t pjmedia_codec_mgr::find_codec(const std::string& id, pjmedia_codec_info* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string want = lower(id);
  for (auto* f : factories_) {
    for (const auto& info : f->enum_info()) {
      std::string have = lower(pjmedia_codec_info_to_id(info));
      if (have.compare(0, want.size(), want) == 0 && (have.size() == want.size() || have[want.size()] == '/')) {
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
  for (auto* f : factories_)
    if (f->test_alloc(info) == PJ_SUCCESS) return f->alloc_codec(info, codec);
  return PJMEDIA_CODEC_EUNSUP;
}

pjmedia_codec_mgr* pjmedia_endpt_get_codec_mgr(pjmedia_endpt* endpt) {
  return endpt ? endpt->codec_mgr.get() : nullptr;
}
