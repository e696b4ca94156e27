/*
 * Takes decoded frames, keeps them in a drawing layer and paints them into the plugin's window or
 * the browser's drawable. setUpLayer picks a D3D or a GDI layer and rebuilds it when its settings
 * no longer match; renderFrame then feeds the current layer and requests a repaint, which comes
 * back through onPaint. The layers are shared pointers swapped under layerLock_, so a caller works
 * on its own reference while another thread replaces the layer. Frames also go to the presenter
 * widget, which has a separate lock.
 */
#include "WinKstRenderer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <sstream>

#include "FB/PluginWindow.h"
#include "platform/Clock.h"
#include "talk/base/logging.h"

using namespace kst::platform;

namespace {

// The last window invalidation of any multi-view stream, shared by every renderer.
std::atomic<std::uint32_t> lastInvalidateTick{0};

// Gives 0 for a missing or windowless window; the callers read 0 as having no window of their own.
HWND handleOf(FB::PluginWindow* window) {
  return window && !window->isWindowless() ? static_cast<HWND>(window->getWindowId()) : 0;
}

}  // namespace

// ---- GDI layer ----

void GdiVideoRenderer::storeFrame(const webrtc::BASEVideoFrame& frame) {
  // holderLock_ covers only creating and fetching the holder. The copy runs under the holder's own
  // lock, so a long copy does not block access to the pointer.
  VideoFrameHolder* target;
  {
    std::lock_guard guard(holderLock_);
    if (!holder) holder = std::make_unique<VideoFrameHolder>(VideoFrameHolder::kRGB);
    target = holder.get();
  }
  target->storeFrame(frame);
}

void GdiVideoRenderer::drawInto(SoftwareDC& dc, int x, int y, int width, int height) {
  const RECT rect{x, y, x + width, y + height};
  VideoFrameHolder* source;
  {
    std::lock_guard guard(holderLock_);
    source = holder.get();
  }
  bool drawn = false;
  if (source) {
    // lockFrame takes the lock even without a frame, so unlockFrame below runs in every case.
    // Holding it through the stretch keeps storeFrame from changing the pixels midway.
    auto* rgb = dynamic_cast<webrtc::RGBVideoFrame*>(source->lockFrame());
    if (rgb && source->width() > 0)
      drawn = dc.stretch(rect, reinterpret_cast<const std::uint32_t*>(rgb->buffer()), source->width(),
                         source->height(), source->width(), StretchMode::Box);
    source->unlockFrame();
  }
  // Without a frame, or when the stretch fails, the area is painted black and shows no stale
  // content.
  if (!drawn) dc.fillRect(rect, RGB(0, 0, 0));
}

void GdiVideoRenderer::paint() {
  RECT client{};
  GetClientRect(window, &client);
  if (client.bottom != lastHeight || client.right != lastWidth) {
    lastHeight = client.bottom;
    lastWidth = client.right;
    if (showCursor) overlay.setFrameSize(lastWidth, lastHeight);
  }
  PAINTSTRUCT paint{};
  BeginPaint(window, &paint);
  if (client.right > 0 && client.bottom > 0) {
    SoftwareDC dc(client.right, client.bottom);
    drawInto(dc, 0, 0, client.right, client.bottom);
    if (showCursor) overlay.draw(dc);
    dc.present(window, 0, 0);
  }
  EndPaint(window, &paint);
}

// ---- host ----

bool isFirefoxHost(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  // A bare name without a separator is not accepted: "/usr/lib/firefox/Firefox" matches, "firefox"
  // alone does not.
  if (slash == std::string_view::npos) return false;
  std::string name(path.substr(slash + 1));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == "firefox.exe" || name == "firefox";
}

bool isFirefoxHost() {
  char path[262];
  // readlink writes no terminating zero, so its return value serves as the length.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return false;
  return isFirefoxHost(std::string_view(path, static_cast<std::size_t>(n)));
}

// ---- the tile's renderer ----

WinKstRenderer::WinKstRenderer(bool windowless_) : windowless(windowless_) {}

WinKstRenderer::~WinKstRenderer() { releaseLayers(); }

std::string WinKstRenderer::self() const {
  std::ostringstream s;
  s << ":this=0x" << std::hex << reinterpret_cast<std::uintptr_t>(this);
  return s.str();
}

// False as well while no script object is attached.
bool WinKstRenderer::multiView() const { return slaveScriptObject && slaveScriptObject->multiViewFeature(); }

// Returns a counted reference, which keeps the layer alive for the caller after setD3D has
// replaced it.
std::shared_ptr<D3DVideoRenderer> WinKstRenderer::d3dLayer() const {
  std::lock_guard guard(layerLock_);
  return d3dRenderer_;
}

std::shared_ptr<GdiVideoRenderer> WinKstRenderer::gdiLayer() const {
  std::lock_guard guard(layerLock_);
  return gdiRenderer_;
}

void WinKstRenderer::setD3D(std::shared_ptr<D3DVideoRenderer> layer) {
  // Declared ahead of the guard and therefore destroyed after it, so the old layer's destructor
  // does not run under layerLock_.
  std::shared_ptr<D3DVideoRenderer> old;
  std::lock_guard guard(layerLock_);
  old.swap(d3dRenderer_);
  d3dRenderer_ = std::move(layer);
  // old goes after the lock: a delivery still holding it finishes first.
}

void WinKstRenderer::setGdi(std::shared_ptr<GdiVideoRenderer> layer) {
  // The same declaration order as in setD3D, for the same reason.
  std::shared_ptr<GdiVideoRenderer> old;
  std::lock_guard guard(layerLock_);
  old.swap(gdiRenderer_);
  gdiRenderer_ = std::move(layer);
}

int WinKstRenderer::onFrameSizeChanged(int width, int height, int, int) {
  if (slaveScriptObject) slaveScriptObject->UpdatedWidthHeight(width, height);
  return 0;
}

// renderingState gates the layer and the repaint only; the presenter widget gets its frame either
// way. The D3D layer takes precedence over the GDI one.
int WinKstRenderer::renderFrame(webrtc::BASEVideoFrame* frame) {
  if (!frame) return 0;
  if (renderingState) {
    if (auto d3d = d3dLayer()) d3d->DeliverFrame(*frame, bufferIndex);
    else if (auto gdi = gdiLayer()) gdi->storeFrame(*frame);
    bool skip = false;
    if (multiView()) {
      const auto now = static_cast<std::uint32_t>(kst::platform::clock().monotonicMs());
      // Stream 0 always repaints; other streams wait until minRenderIntervalMs has passed since
      // the last repaint by any of them. With an interval of 30 and a last tick of 1000, stream 1
      // is skipped at 1020 and repaints at 1030. The unsigned difference stays right when the tick
      // wraps. A skipped frame has already gone to the layer.
      if (bufferIndex != 0 && now - lastInvalidateTick.load() < minRenderIntervalMs) skip = true;
      else lastInvalidateTick = now;
    }
    if (!skip && slaveScriptObject) slaveScriptObject->invalidateWindow();
  }
  {
    std::lock_guard guard(presenterWidgetLock);
    if (presenterWidget) presenterWidget->deliverFrame(*frame, bufferIndex);
  }
  return 0;
}

// Chooses the layer from the wish, the host and the multi-view switch, and keeps an existing one
// whose settings still match. True does not promise a D3D layer, since setUpWinD3DLayer may fall
// back to GDI.
bool WinKstRenderer::setUpLayer(FB::PluginWindow* window, int wantD3D) {
  pluginWindow = window && !window->isWindowless() ? window : nullptr;
  bool wanted = wantD3D != 0;
  if (isFirefoxHost()) {
    LOG(LS_INFO) << "plugin loaded in browser process -> disabling D3D rendering";
    wanted = false;
  }
  // Windowless instances never ask for D3D, as there is no window handle to build it on.
  useD3D = windowless ? false : wanted;
  const bool multi = multiView();
  if (multi || useD3D) {
    // Multi-view needs the D3D layer class even when D3D is not wanted; forceGdi passes that on to
    // initDevice.
    const bool forceGdi = multi && !useD3D;
    auto d3d = d3dLayer();
    if (auto gdi = gdiLayer()) {
      LOG(LS_INFO) << "WinKstRenderer::setUpLayer" << self() << ": Switching to D3D Renderer";
      // Detached from its window; drawIntoDC keeps preferring it while it exists, so it goes.
      gdi->window = 0;
      setGdi(nullptr);
      return setUpWinD3DLayer(window, forceGdi);
    }
    // multiViewUsed records how the current layer was built, so a changed switch shows up here
    // along with a changed colour or cursor setting.
    if (d3d && d3d->hwColorConversionWanted == hwColorConversion && d3d->cursorEnabled == remoteCursorEnabled &&
        multiViewUsed == multi) {
      LOG(LS_INFO) << "Already on D3D Renderer";
      return true;
    }
    if (d3d) {
      LOG(LS_INFO) << "WinKstRenderer::setUpLayer" << self()
                   << ": Reset D3D Renderer as HW color feature or _isMultiViewUsed is updated";
      setD3D(nullptr);
      return setUpWinD3DLayer(window, forceGdi);
    }
    LOG(LS_INFO) << "WinKstRenderer::setUpLayer" << self() << ": Setting up D3D Renderer";
    return setUpWinD3DLayer(window, forceGdi);
  }
  if (d3dLayer()) {
    LOG(LS_INFO) << "WinKstRenderer::setUpLayer" << self() << ": Switching to GDI Renderer";
    setD3D(nullptr);
  }
  auto gdi = gdiLayer();
  if (!gdi) return setUpWinGDILayer(window, false);
  // A layer built with another cursor setting is replaced. enableCursorOverlay changes both values
  // together and so does not cause this.
  if (gdi->showCursor != remoteCursorEnabled) {
    setGdi(nullptr);
    setUpWinGDILayer(window, false);
  }
  LOG(LS_INFO) << "WinKstRenderer::setUpLayer" << self() << ": Already on GDI Renderer";
  return true;
}

// Fails only without a usable window handle. A failed device falls back to a GDI layer and still
// returns true, so callers that need D3D must look at the layer itself.
bool WinKstRenderer::setUpWinD3DLayer(FB::PluginWindow* window, bool forceGdi) {
  if (!window) {
    LOG(LS_ERROR) << "WinKstRenderer::setUpWinD3DLayer" << self() << ": NULL Window handle. Can't setup Renderer";
    return false;
  }
  const HWND handle = handleOf(window);
  if (!handle) return false;
  std::shared_ptr<D3DVideoRenderer> layer;
  multiViewUsed = multiView();
  if (multiViewUsed) {
    layer = std::make_shared<D3DMultiVideoRenderer>(handle, hwColorConversion, false);
    LOG(LS_INFO) << "WinKstRenderer::setUpWinD3DLayer" << self() << ": MultiViewFeature - Creating Multi Video Renderer ";
  } else {
    layer = std::make_shared<D3DVideoRenderer>(handle, hwColorConversion);
    LOG(LS_INFO) << "WinKstRenderer::setUpWinD3DLayer" << self()
                 << ": No MultiViewFeature enabled - Creating the default renderer ";
  }
  layer->setCursorEnabled(remoteCursorEnabled);
  // The layer is published only after its device is ready, so renderFrame cannot deliver into a
  // half-initialised one.
  if (layer->initDevice(multiViewUsed, forceGdi)) {
    setD3D(std::move(layer));
    return true;
  }
  LOG(LS_ERROR) << "D3D initialization failed. Falling back to GDI";
  layer.reset();
  setD3D(nullptr);
  setUpWinGDILayer(window, forceGdi);
  return true;
}

bool WinKstRenderer::setUpWinGDILayer(FB::PluginWindow* window, bool) {
  LOG(LS_INFO) << "Setting up GDI Renderer";
  // A windowless instance gets handle 0, which sends onPaint to the drawable path.
  auto layer = std::make_shared<GdiVideoRenderer>(handleOf(window));
  layer->showCursor = remoteCursorEnabled.load();
  setGdi(std::move(layer));
  return true;
}

void WinKstRenderer::setCursorPosition(int x, int y) {
  if (!remoteCursorEnabled) return;
  if (auto d3d = d3dLayer()) d3d->setCursorPosition(x, y);
  else if (auto gdi = gdiLayer()) gdi->overlay.setPosition(x, y);
}

// The current layer is told first, then the setting is kept for layers built later; setUpLayer
// compares the two.
void WinKstRenderer::enableCursorOverlay(bool on) {
  if (auto d3d = d3dLayer()) d3d->setCursorEnabled(on);
  else if (auto gdi = gdiLayer()) gdi->showCursor = on;
  remoteCursorEnabled = on;
}

// Ties this renderer to one stream slot: later frames are delivered under index. Index 1 is the
// sub-stream and also needs the multi-view layer, which is built here if another kind is in place.
void WinKstRenderer::EnableRenderStream(int index, const std::string& label) {
  if (!multiView()) {
    LOG(LS_INFO) << "WinKstRenderer::EnableRenderStream" << self() << ": Multi-view feature is not enabled";
    return;
  }
  LOG(LS_INFO) << "WinKstRenderer::EnableRenderStream" << self() << " bufferIdx = " << index << " label = " << label;
  bufferIndex = index;
  streamLabel = label;
  {
    std::lock_guard guard(presenterWidgetLock);
    if (presenterWidget) presenterWidget->AddStreamInfoInRenderer(label, index);
  }
  if (index != 1) return;
  if (auto multi = getMultiViewD3DRenderer()) multi->SetSubStream(true);
  else LOG(LS_ERROR) << "WinKstRenderer::EnableRenderStream" << self() << ": Failed as D3D object is NULL";
}

// Undoes EnableRenderStream. bufferIndex is cleared last because the widget and the sub-stream
// test still need the old value.
void WinKstRenderer::DisableRenderStream() {
  if (!multiView()) {
    LOG(LS_WARNING) << "WinKstRenderer::DisableRenderStream" << self() << ": Multi-view feature is not enabled";
    return;
  }
  LOG(LS_INFO) << "WinKstRenderer::DisableRenderStream" << self() << ": For " << streamLabel;
  {
    std::lock_guard guard(presenterWidgetLock);
    if (presenterWidget) presenterWidget->RemoveStreamInfoInRenderer(streamLabel, bufferIndex);
  }
  if (bufferIndex == 1) {
    if (auto multi = getMultiViewD3DRenderer()) multi->SetSubStream(false);
    else
      LOG(LS_ERROR) << "WinKstRenderer::DisableRenderStream" << self()
                    << ": DisableRenderStream failed as renderer is NULL";
  }
  bufferIndex = kNoStream;
}

// Three ways to paint: the D3D layer by itself, the GDI layer into its own window, or the GDI
// layer through an off-screen picture into the browser's drawable.
void WinKstRenderer::onPaint(FB::PluginEvent*, FB::PluginWindow* window) {
  if (auto d3d = d3dLayer()) {
    d3d->render();
    return;
  }
  auto gdi = gdiLayer();
  if (!gdi) return;
  if (gdi->window) {
    gdi->paint();
    return;
  }
  // Windowless: into the browser's drawable, at the instance's place in it.
  const unsigned long drawable = window && window->isWindowless() ? window->getDrawable() : 0;
  const FB::PluginWindow::Rect area = window ? window->getBounds() : FB::PluginWindow::Rect{};
  // Empty areas and sides above 16384 are not drawn, which bounds the size of the off-screen
  // picture.
  if (!drawable || area.width == 0 || area.height == 0 || area.width > 16384 || area.height > 16384) return;
  SoftwareDC dc(static_cast<int>(area.width), static_cast<int>(area.height));
  drawIntoDC(&dc, 0, 0, dc.width(), dc.height());
  dc.present(static_cast<HWND>(drawable), area.x, area.y);
}

// Prefers the GDI layer, the reverse of the order in renderFrame and onPaint.
void WinKstRenderer::drawIntoDC(SoftwareDC* dc, int x, int y, int width, int height) {
  if (!dc) return;
  if (auto gdi = gdiLayer()) gdi->drawInto(*dc, x, y, width, height);
  else if (auto d3d = d3dLayer()) d3d->drawGdi(*dc, x, y, width, height);
}

void WinKstRenderer::releaseLayers() {
  setD3D(nullptr);
  setGdi(nullptr);
  slaveScriptObject = nullptr;
  setUIWidget(nullptr);
}

// Shares the main renderer's multi-view layer, so both deliver into one layer under their own
// bufferIndex. Without such a layer, or with another renderer class, nothing changes.
void WinKstRenderer::assignAttributes(KstRenderer* other) {
  LOG(LS_INFO) << "WinKstRenderer::assignAttributes" << self();
  if (auto* main = dynamic_cast<WinKstRenderer*>(other)) {
    if (auto multi = main->getMultiViewD3DRenderer()) {
      setD3D(std::move(multi));
      // Marks the shared layer as a multi-view one; otherwise the next setUpLayer would take it
      // for outdated and replace it.
      multiViewUsed = true;
    }
  }
}

// Returns the multi-view layer, rebuilding a layer of another kind through setUpLayer. Null when
// no layer exists yet, so setUpLayer must have run before, and when the rebuild yields a different
// kind.
std::shared_ptr<D3DMultiVideoRenderer> WinKstRenderer::getMultiViewD3DRenderer() {
  const char* name = "WinKstRenderer::getMultiViewD3DRenderer";
  if (auto d3d = d3dLayer()) {
    if (auto multi = std::dynamic_pointer_cast<D3DMultiVideoRenderer>(d3d)) return multi;
    if (!setUpLayer(pluginWindow, useD3D)) {
      LOG(LS_ERROR) << name << self() << ": Failed to create multiview renderer!";
      return nullptr;
    }
    // Looked up again because setUpLayer can succeed with a GDI layer or keep the plain D3D one;
    // the cast then gives null.
    auto multi = std::dynamic_pointer_cast<D3DMultiVideoRenderer>(d3dLayer());
    if (!multi) LOG(LS_ERROR) << name << self() << ": Multiview renderer object is null, something is not correct!";
    return multi;
  }
  if (gdiLayer()) {
    // With the GDI layer gone, setUpLayer goes straight to building a new layer.
    setGdi(nullptr);
    if (!setUpLayer(pluginWindow, useD3D)) {
      LOG(LS_ERROR) << name << self() << ": Failed to create multiview renderer in GDI path!";
      return nullptr;
    }
    auto multi = std::dynamic_pointer_cast<D3DMultiVideoRenderer>(d3dLayer());
    if (!multi)
      LOG(LS_ERROR) << name << self() << ": Multiview renderer object is null, something is not correct - in GDI path!";
    return multi;
  }
  LOG(LS_ERROR) << name << self() << ": Failed as renderer is NULL";
  return nullptr;
}

void WinKstRenderer::setStreamDisplayInRenderer(int primary, int sub) {
  if (!multiView()) {
    LOG(LS_ERROR) << "WinKstRenderer::setStreamDisplayInRenderer" << self()
                  << ": Failed as Multi-view feature is not enabled";
    return;
  }
  // Uses only a layer that is already multi-view; unlike EnableRenderStream it does not build one.
  if (auto multi = std::dynamic_pointer_cast<D3DMultiVideoRenderer>(d3dLayer())) {
    multi->ChangeDisplayStreams(primary != 0, sub != 0);
    return;
  }
  LOG(LS_ERROR) << "WinKstRenderer::setStreamDisplayInRenderer" << self()
                << ": Failed as ptrD3DMultiRenderer is NULL and _ptrD3DRenderer = " << d3dLayer().get();
}

void WinKstRenderer::setPipMode(bool resizable, float ratio) {
  if (!multiView()) {
    LOG(LS_ERROR) << "WinKstRenderer::setPipMode" << " failed as Multi-view feature is not enabled";
    return;
  }
  if (auto multi = std::dynamic_pointer_cast<D3DMultiVideoRenderer>(d3dLayer())) {
    // The layer's own lock makes both settings change together for code that reads them under it.
    std::lock_guard guard(multi->lock);
    multi->resizablePip = resizable;
    // A ratio outside the open range 0 to 1 keeps the old scale: 0.25 is taken, 1.0 is not, while
    // resizable applies in both cases.
    if (ratio > 0.f && ratio < 1.f) multi->pipScale = ratio;
    return;
  }
  LOG(LS_ERROR) << "WinKstRenderer::setPipMode"
                << " failed as ptrD3DMultiRenderer is NULL and _ptrD3DRenderer = " << d3dLayer().get();
}

void WinKstRenderer::setCursorType(int type) {
  cursorType = type;
  if (remoteCursorEnabled) {
    if (auto d3d = d3dLayer()) d3d->setCursorType(type);
    else if (auto gdi = gdiLayer()) gdi->overlay.loadCursorImage(type);
  }
  // Posted, not sent, so the call does not wait for the window; a windowless instance has no
  // handle and skips it.
  if (const HWND handle = handleOf(pluginWindow)) PostMessage(handle, WM_SETCURSOR, 0, 0);
}

// The D3D layer reports its own kind; otherwise 1 stands for the GDI layer and 0 for no layer.
int WinKstRenderer::getRendererType() {
  if (auto d3d = d3dLayer()) return d3d->drawingKind();
  return gdiLayer() ? 1 : 0;
}
