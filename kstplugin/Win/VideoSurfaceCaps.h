// What the video-surface layer can do for the YV12 path: stretch from surfaces, hold YV12, and
// convert YV12 to the back buffer's format, plus the row pitch it gives a YV12 surface. The
// server's answer comes from its XVideo adaptor; tests install their own.
#pragma once

class VideoSurfaceCaps {
 public:
  virtual ~VideoSurfaceCaps() = default;
  virtual bool canStretchFromSurfaces() = 0;
  virtual bool supportsYV12Surface() = 0;
  virtual bool canConvertYV12ToBackBuffer() = 0;
  // Bytes per Y row of a YV12 surface of that width.
  virtual int yv12Pitch(int width) = 0;
};

// The process-wide answer; setVideoSurfaceCaps(nullptr) restores the server's.
VideoSurfaceCaps& videoSurfaceCaps();
void setVideoSurfaceCaps(VideoSurfaceCaps* caps);
