// Two video streams in one window: the primary stream (buffer 0) and a sub stream (buffer 1),
// alone, one above the other, or the sub stream as a picture-in-picture box. Each stream's frame
// is kept in its own slot, uploaded into an off-screen surface of the frame's size and scaled
// bilinearly into its rectangle of the shared-memory back buffer. The presenter widget uses it in
// widget mode, where a 31-pixel bar stays free at the top. After too many failed repaints the
// same layout is drawn with GDI.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "D3DVideoRenderer.h"

class D3DMultiVideoRenderer : public D3DVideoRenderer {
 public:
  enum RenderMode { SINGLE_VIEW = 0, TOP_BOTTOM_VIEW = 1, PiP_VIEW = 2, NO_VIEW = 3 };
  static constexpr int kNoStream = 999;
  static constexpr int kWidgetBar = 31;

  struct ViewRecord {
    int mode = NO_VIEW;
    int first = kNoStream;
    int second = kNoStream;
  };

  // A stream's latest frame with its off-screen surface (B, G, R, A pixels of the frame's size).
  struct StreamSlot {
    VideoFrameHolder holder{VideoFrameHolder::kRGB};
    std::vector<std::uint32_t> surface;
    bool hasSurface = false;
    int surfaceWidth = -1;
    int surfaceHeight = -1;
    bool needsReset = true;
    bool newFrame = false;
    bool hasContent = false;
  };

  D3DMultiVideoRenderer(kst::platform::HWND window, bool hwColorConversionWanted, bool widgetMode);
  ~D3DMultiVideoRenderer() override;

  int DeliverFrame(const webrtc::BASEVideoFrame& frame, int bufferIndex) override;
  void drawGdi(kst::platform::SoftwareDC& dc, int x, int y, int width, int height) override;
  void render() override;
  VideoFrameHolder* InitializeRenderBuffer() override;
  void releaseDevice() override;
  HRESULT resetDevice(int width, int height) override;

  void ChangeRenderViewMode(const ViewRecord& view);
  void ChangeDisplayStreams(bool primaryEnable, bool subEnable);
  void SetSubStream(bool enable);
  void UpdateStreamPositions();
  HRESULT UpdateOffScreenSurface(int bufferIndex);
  HRESULT ResetOffScreenSurface(int width, int height, int bufferIndex);
  HRESULT composeAndPresent();
  void DrawIntoDC(int bufferIndex, kst::platform::SoftwareDC& dc, int x, int y, int width, int height);

  // Where a stream is drawn in the back buffer: its rectangle, or in widget mode the 200 x 112
  // box under the bar for a picture-in-picture sub stream wider than 200.
  kst::platform::RECT drawnRect(int bufferIndex, int width) const;

  std::array<StreamSlot, 2> slots;
  std::array<kst::platform::RECT, 2> streamRects{};
  std::recursive_mutex lock;  // layout and z-order; taken before a slot's lock
  std::map<int, int> zOrder;  // drawing position -> buffer index
  int renderMode = NO_VIEW;
  int primaryIndex = kNoStream;
  int subIndex = kNoStream;
  bool widgetMode;
  bool resizablePip = false;
  float pipScale = 0.2f;

 private:
  std::string self() const;
  void releaseStreamSurfaces();
};
