// The renderer every video tile draws through. The media stack's render device feeds it frames
// through KSTExternalRenderer; the slave plug-in object and its script object drive the rest.
// KstRenderer is the platform-neutral base: each operation does nothing or logs that no
// platform renderer is set up, and the platform renderer overrides them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "RendererHooks.h"
#include "video/KSTExternalRenderer.h"

namespace FB {
class PluginWindow;
struct PluginEvent;
}  // namespace FB
namespace kst::platform {
class SoftwareDC;
}  // namespace kst::platform

class KstRenderer : protected KSTExternalRenderer {
 public:
  static constexpr int kNoStream = 999;

  KstRenderer() = default;
  KstRenderer(const KstRenderer&) = delete;
  KstRenderer& operator=(const KstRenderer&) = delete;

  // The render device's view of this renderer.
  KSTExternalRenderer* externalRenderer() { return this; }

  int onFrameSizeChanged(int width, int height, int remoteView, int pixelFormat) override;
  int renderFrame(webrtc::BASEVideoFrame* frame) override;
  virtual ~KstRenderer();
  // Chooses and creates the drawing layer for the window; false when there is none.
  virtual bool setUpLayer(FB::PluginWindow* window, int flag);
  // The sharer's cursor as 16.16 fractions of the frame's width and height.
  virtual void setCursorPosition(int x, int y);
  virtual void enableCursorOverlay(bool on);
  virtual void EnableRenderStream(int bufferIndex, const std::string& label);
  virtual void DisableRenderStream();
  virtual void reserved(int, int) {}
  virtual void onPaint(FB::PluginEvent* /*event*/, FB::PluginWindow* /*window*/) {}
  virtual void drawIntoDC(kst::platform::SoftwareDC* /*dc*/, int /*x*/, int /*y*/, int /*width*/, int /*height*/) {}
  virtual void releaseLayers() {}
  // Returns once no frame is being delivered to the widget it replaces, which may then go.
  virtual void setUIWidget(UIWidget* widget) {
    std::lock_guard guard(presenterWidgetLock);
    presenterWidget = widget;
  }
  virtual void setPIPRectangle(float /*x*/, float /*y*/, float /*width*/, float /*height*/) {}
  virtual void enableHwColorConversion() {}
  virtual void assignAttributes(KstRenderer* /*other*/) {}
  virtual void setStreamDisplayInRenderer(int first, int second);
  // scale in (0, 1), or -1 for the default.
  virtual void setPipMode(bool on, float scale);
  virtual void setCursorType(int type);
  virtual int getCursorType();
  // 0 no layer, 1 GDI, 2 Direct3D.
  virtual int getRendererType() { return 0; }

  RendererOwner* slaveScriptObject = nullptr;  // the tile's script object, not owned
  UIWidget* presenterWidget = nullptr;         // not owned; used under presenterWidgetLock
  // The video thread delivers to the widget while the page's thread detaches and deletes it.
  std::mutex presenterWidgetLock;
  int frameIntervalMs = 33;                    // 1000 / the page's rendering rate
  int bufferIndex = kNoStream;                      // 0 primary, 1 sub stream
  std::string streamLabel;
  std::atomic<int> renderingState{1};  // frames are drawn only while it is 1; set from the page
};
