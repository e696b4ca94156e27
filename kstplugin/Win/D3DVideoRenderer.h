// One video stream drawn into one window. The device is a back buffer in shared memory that the
// X server reads directly (SharedImage): the frame is uploaded into a frame texture (or, with
// hardware colour conversion, a YV12 surface converted on the way), stretched over the whole
// back buffer, the blinking indicator blended into the top-left corner and the remote pointer
// drawn over it, then presented. When the device cannot start, or after too many failed
// presentations, the same object draws with GDI (SoftwareDC) instead.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "MouseOverlay.h"
#include "VideoFrameHolder.h"
#include "platform/monitors/Monitors.h"
#include "platform/window/SharedImage.h"
#include "platform/window/SoftwareDC.h"

class D3DVideoRenderer {
 public:
  using HRESULT = std::int32_t;
  static constexpr HRESULT S_OK = 0;
  static constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
  static constexpr int kIndicatorWidth = 25;
  static constexpr int kIndicatorHeight = 23;
  static constexpr std::size_t kIndicatorBytes = kIndicatorWidth * kIndicatorHeight * 4;
  static constexpr int kMaxFailures = 200;

  struct Vertex {
    float x, y, z;
    std::uint32_t colour;
    float u, v;
  };
  static_assert(sizeof(Vertex) == 24);

  D3DVideoRenderer(kst::platform::HWND window, bool hwColorConversionWanted);
  virtual ~D3DVideoRenderer();
  D3DVideoRenderer(const D3DVideoRenderer&) = delete;
  D3DVideoRenderer& operator=(const D3DVideoRenderer&) = delete;

  // Video thread: keeps a copy of the frame for the next render.
  virtual int DeliverFrame(const webrtc::BASEVideoFrame& frame, int bufferIndex);
  virtual void drawGdi(kst::platform::SoftwareDC& dc, int x, int y, int width, int height);
  // Window thread, from the paint handler.
  virtual void render();
  virtual VideoFrameHolder* InitializeRenderBuffer();
  virtual void releaseDevice();
  virtual HRESULT resetDevice(int width, int height);

  bool initDevice(bool allowGdiFallback, bool forceGdi);
  HRESULT presentFrame();
  HRESULT recreateSurfaces(int frameWidth, int frameHeight);
  HRESULT uploadFrame();
  HRESULT setVertices(int width, int height, float indicatorWidthFraction, float indicatorHeightFraction);
  // kIndicatorBytes premultiplied B, G, R, A pixels, top row first; shorter input is refused.
  void setIndicatorImage(const std::uint8_t* pixels, std::size_t size);
  bool isIndicatorVisible();
  void setIndicatorEnabled(bool enabled) { indicatorEnabled = enabled; }
  void setCursorEnabled(bool enabled);
  void setCursorType(int type) { overlay.loadCursorImage(type); }
  void setCursorPosition(int x, int y) { overlay.setPosition(x, y); }
  void onRepaintTimer(kst::platform::UINT_PTR id);

  // Drawing with Direct3D (2) or with GDI after a fall-back (1).
  int drawingKind() const { return gdiMode ? 1 : 2; }
  const std::array<Vertex, 8>& vertices() const { return vertexData; }

  kst::platform::HWND window;
  std::unique_ptr<kst::platform::SharedImage> device;
  std::unique_ptr<kst::platform::SoftwareDC> backBuffer;  // the composition target of the device
  kst::platform::HMONITOR monitor = 0;
  int backBufferWidth = 0;
  int backBufferHeight = 0;
  int lastPaintHeight = 0;
  int lastPaintWidth = 0;
  int failureCount = 0;
  std::vector<std::uint8_t> indicatorPixels;
  kst::platform::Bitmap32 indicatorBitmap;
  int indicatorWidth = 0;
  int indicatorHeight = 0;
  std::uint32_t blinkTick = 0;
  bool blinkVisible = false;
  kst::platform::UINT_PTR timerId = 0;
  std::uint32_t lastRenderTick = 0;
  bool indicatorEnabled = false;
  bool alphaBlending = true;
  bool gdiMode = false;
  bool gdiSwitchLogged = false;
  bool videoHidden = false;
  bool hwColorConversion = false;
  bool hwColorConversionWanted;
  std::atomic<bool> cursorEnabled{false};  // switched from the queue thread
  std::atomic<bool> cursorChanged{false};
  MouseOverlay overlay;
  std::unique_ptr<VideoFrameHolder> holder;
  std::vector<std::uint8_t> yv12Surface;  // Y, then V, then U rows of yv12Pitch bytes (halves for V and U)
  int yv12Pitch = 0;
  std::vector<std::uint32_t> videoTexture;  // surfaceWidth x surfaceHeight B, G, R, A pixels
  bool textureCreated = false;
  bool indicatorTextureCreated = false;
  bool vertexBufferCreated = false;
  int surfaceWidth = 0;
  int surfaceHeight = 0;
  bool surfacesStale = false;
  bool framePending = false;  // under the holder's lock
  bool textureFilled = false;

 private:
  void releaseSurfaces();
  void paintGdi(int clientWidth, int clientHeight);
  std::array<Vertex, 8> vertexData{};
};
