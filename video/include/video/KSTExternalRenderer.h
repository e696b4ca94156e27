// What the media stack's render device calls on a tile's renderer: the size and format
// (0 I420, 5 four-byte RGB, 6 three-byte RGB) before the first frame and on every change,
// then each frame, which stays the caller's.
#pragma once

namespace webrtc {
class BASEVideoFrame;
}  // namespace webrtc

class KSTExternalRenderer {
 public:
  virtual int onFrameSizeChanged(int width, int height, int remoteView, int pixelFormat) = 0;
  virtual int renderFrame(webrtc::BASEVideoFrame* frame) = 0;

 protected:
  ~KSTExternalRenderer() = default;
};
