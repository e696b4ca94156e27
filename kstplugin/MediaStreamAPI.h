// MediaStreamAPI: a media stream as the page sees it, a label and an ordered list of tracks.
// The main object builds the local stream; the peer connection builds remote ones and binds
// streams to video tiles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FB/JSAPIAuto.h"
#include "FB/JSObject.h"
#include "MediaStreamTrackAPI.h"

class kstplugin;
class kstpluginslaveAPI;
class WinKstRenderer;
namespace FB {
class PluginWindow;
}

class MediaStreamAPI : public FB::JSAPIAuto {
 public:
  explicit MediaStreamAPI(std::weak_ptr<kstplugin> plugin);
  ~MediaStreamAPI() override;

  FB::VariantList get_tracks() const;
  std::string get_label() const { return m_label; }
  std::uint16_t get_readyState() const;
  FB::JSObjectPtr get_onended() const;
  void set_onended(const FB::JSObjectPtr& callback);

  void setLabel(std::string label) { m_label = std::move(label); }
  void addTrack(std::shared_ptr<MediaStreamTrackAPI> track) { m_tracks.push_back(std::move(track)); }
  const std::vector<std::shared_ptr<MediaStreamTrackAPI>>& tracks() const { return m_tracks; }

  // What the peer connection binds the stream to; window and renderer are cleared when it
  // releases the stream, the identity stays.
  struct TileBinding {
    FB::PluginWindow* window = nullptr;
    std::shared_ptr<WinKstRenderer> renderer;  // kept alive while the call manager may draw with it
    std::shared_ptr<kstpluginslaveAPI> tile;
    std::uint64_t identity = 0;
  };
  TileBinding& tileBinding() { return m_binding; }
  std::int32_t index() const { return m_index; }
  void setIndex(std::int32_t index) { m_index = index; }

 private:
  std::weak_ptr<kstplugin> m_plugin;
  std::string m_label;
  std::vector<std::shared_ptr<MediaStreamTrackAPI>> m_tracks;
  std::uint16_t m_readyState = 0;  // never assigned by this design
  FB::JSObjectPtr m_onended;
  TileBinding m_binding;
  std::int32_t m_index = -1;
};
