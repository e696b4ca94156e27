/*
 * Answers what the video surfaces can do, either from the X server or from a replacement set by
 * setVideoSurfaceCaps. Only the stretch question asks the server; the other answers are fixed.
 */
#include "VideoSurfaceCaps.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xvlib.h>

#include <atomic>

namespace {

// Surfaces are stretched and converted by an XVideo adaptor that takes images; a server without
// the extension or without such an adaptor has none.
class ServerCaps final : public VideoSurfaceCaps {
 public:
  // Every call opens and closes its own display connection. No display, no extension or a failed
  // query all give false.
  bool canStretchFromSurfaces() override {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    bool found = false;
    unsigned version, release, request, event, error;
    if (XvQueryExtension(display, &version, &release, &request, &event, &error) == Success) {
      unsigned count = 0;
      XvAdaptorInfo* adaptors = nullptr;
      if (XvQueryAdaptors(display, DefaultRootWindow(display), &count, &adaptors) == Success) {
        for (unsigned i = 0; i < count && !found; ++i)
          found = (adaptors[i].type & XvInputMask) && (adaptors[i].type & XvImageMask);
        XvFreeAdaptorInfo(adaptors);
      }
    }
    XCloseDisplay(display);
    return found;
  }
  bool supportsYV12Surface() override { return true; }
  bool canConvertYV12ToBackBuffer() override { return true; }
  // Rounds up to a multiple of 32: 240 gives 256, and 256 stays 256.
  int yv12Pitch(int width) override { return (width + 31) / 32 * 32; }
};

ServerCaps serverCaps;
// Not owned: an installed object must outlive its use here.
std::atomic<VideoSurfaceCaps*> installed{nullptr};

}  // namespace

VideoSurfaceCaps& videoSurfaceCaps() {
  VideoSurfaceCaps* caps = installed.load();
  return caps ? *caps : serverCaps;
}

void setVideoSurfaceCaps(VideoSurfaceCaps* caps) { installed.store(caps); }
