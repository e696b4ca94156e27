// What a tile's renderers ask of the tile around them. The tile's script object answers the
// first interface (frame-size reports, redraw requests, the multi-view switch); the presenter
// widget that mirrors the video in a floating window answers the second.
#pragma once

#include <string>

namespace webrtc {
class BASEVideoFrame;
}  // namespace webrtc

class RendererOwner {
 public:
  // The frame size changed (video thread).
  virtual void UpdatedWidthHeight(int width, int height) = 0;
  // Asks for a repaint of the tile's window (video thread).
  virtual void invalidateWindow() = 0;
  virtual bool multiViewFeature() const = 0;

 protected:
  ~RendererOwner() = default;
};

class UIWidget {
 public:
  virtual ~UIWidget() = default;
  // Every frame, also while the tile's own drawing is off (video thread).
  virtual void deliverFrame(const webrtc::BASEVideoFrame& frame, int bufferIndex) = 0;
  virtual void AddStreamInfoInRenderer(const std::string& label, int bufferIndex) = 0;
  virtual void RemoveStreamInfoInRenderer(const std::string& label, int bufferIndex) = 0;
};
