/*
 * Gives page script the view of one media stream by registering a getter for each property and a
 * setter for onended alone, so the page can read the rest but not assign them.
 */
#include "MediaStreamAPI.h"

#include "talk/base/logging.h"

MediaStreamAPI::MediaStreamAPI(std::weak_ptr<kstplugin> plugin) : m_plugin(std::move(plugin)) {
  LOG(LS_INFO) << "MediaStreamAPI::MediaStreamAPI";
  registerProperty("tracks", FB::make_property(this, &MediaStreamAPI::get_tracks));
  registerProperty("label", FB::make_property(this, &MediaStreamAPI::get_label));
  registerProperty("readyState", FB::make_property(this, &MediaStreamAPI::get_readyState));
  registerProperty("onended", FB::make_property(this, &MediaStreamAPI::get_onended, &MediaStreamAPI::set_onended));
}

MediaStreamAPI::~MediaStreamAPI() { LOG(LS_INFO) << "MediaStreamAPI::~MediaStreamAPI"; }

// Builds a new list on each read, in the order the tracks were added; a page that changes its list
// does not change m_tracks.
FB::VariantList MediaStreamAPI::get_tracks() const { return FB::VariantList(m_tracks.begin(), m_tracks.end()); }

std::uint16_t MediaStreamAPI::get_readyState() const {
  LOG(LS_INFO) << "MediaStreamAPI::get_readyState";
  return m_readyState;
}

FB::JSObjectPtr MediaStreamAPI::get_onended() const {
  LOG(LS_INFO) << "MediaStreamAPI::get_onended";
  return m_onended;
}

void MediaStreamAPI::set_onended(const FB::JSObjectPtr& callback) {
  LOG(LS_INFO) << "MediaStreamAPI::set_onended";
  m_onended = callback;
}
