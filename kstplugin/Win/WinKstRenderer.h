// The renderer of one video tile. It draws nothing itself: it owns at most one drawing layer,
// the shared-memory layer (D3DVideoRenderer) or the GDI layer (GdiVideoRenderer), chosen from
// the host process, the windowing mode and the caller's wish, falling back from one to the
// other when set-up fails. Every frame also goes to the presenter widget.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "D3DMultiVideoRenderer.h"
#include "D3DVideoRenderer.h"
#include "KstRenderer.h"
#include "MouseOverlay.h"
#include "VideoFrameHolder.h"

// Keeps the latest frame as 32-bit RGB and stretches it into the window.
class GdiVideoRenderer {
 public:
  explicit GdiVideoRenderer(kst::platform::HWND window) : window(window) {}
  void storeFrame(const webrtc::BASEVideoFrame& frame);
  void drawInto(kst::platform::SoftwareDC& dc, int x, int y, int width, int height);
  void paint();

  kst::platform::HWND window;
  std::unique_ptr<VideoFrameHolder> holder;  // created at the first frame
  MouseOverlay overlay;
  int lastHeight = 0;
  int lastWidth = 0;
  std::atomic<bool> showCursor{false};

 private:
  std::mutex holderLock_;  // the first frame creates the holder on the video thread
};

// True when the host program's file name is firefox.exe (or firefox), in any case.
bool isFirefoxHost(std::string_view imagePath);
bool isFirefoxHost();

class WinKstRenderer : public KstRenderer {
 public:
  explicit WinKstRenderer(bool windowless);
  ~WinKstRenderer() override;

  int onFrameSizeChanged(int width, int height, int remoteView, int pixelFormat) override;
  int renderFrame(webrtc::BASEVideoFrame* frame) override;
  bool setUpLayer(FB::PluginWindow* window, int useD3D) override;
  void setCursorPosition(int x, int y) override;
  void enableCursorOverlay(bool on) override;
  void EnableRenderStream(int bufferIndex, const std::string& label) override;
  void DisableRenderStream() override;
  void onPaint(FB::PluginEvent* event, FB::PluginWindow* window) override;
  void drawIntoDC(kst::platform::SoftwareDC* dc, int x, int y, int width, int height) override;
  void releaseLayers() override;
  void enableHwColorConversion() override { hwColorConversion = true; }
  void assignAttributes(KstRenderer* other) override;
  void setStreamDisplayInRenderer(int primary, int sub) override;
  void setPipMode(bool resizable, float ratio) override;
  void setCursorType(int type) override;
  int getCursorType() override { return cursorType; }
  int getRendererType() override;

  // The layer as a multi-view renderer, rebuilt as one when the feature is on; empty otherwise.
  std::shared_ptr<D3DMultiVideoRenderer> getMultiViewD3DRenderer();
  bool setUpWinD3DLayer(FB::PluginWindow* window, bool forceGdi);
  bool setUpWinGDILayer(FB::PluginWindow* window, bool forceGdi);

  // The layers as the video thread sees them: copied under the lock, alive while used.
  std::shared_ptr<D3DVideoRenderer> d3dLayer() const;
  std::shared_ptr<GdiVideoRenderer> gdiLayer() const;

  FB::PluginWindow* pluginWindow = nullptr;
  unsigned minRenderIntervalMs = 100;
  bool windowless;
  bool useD3D = true;
  bool hwColorConversion = true;
  bool multiViewUsed = false;
  std::atomic<bool> remoteCursorEnabled{false};  // switched by the queue thread, read by the video thread
  std::atomic<int> cursorType{0};

 private:
  bool multiView() const;
  std::string self() const;
  void setD3D(std::shared_ptr<D3DVideoRenderer> layer);
  void setGdi(std::shared_ptr<GdiVideoRenderer> layer);

  mutable std::mutex layerLock_;
  std::shared_ptr<D3DVideoRenderer> d3dRenderer_;
  std::shared_ptr<GdiVideoRenderer> gdiRenderer_;
};
