// The tile's renderer over real X servers: the layer it chooses and keeps, frames drawn into the
// window through it, the fall-back to the GDI layer where the shared-memory layer cannot start,
// and what it reports to the tile's script object and widget.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "RecordingTile.h"
#include "VideoWindowFixture.h"
#include "WinKstRenderer.h"
#include "X11/PluginWindowX11.h"
#include "platform/window/tests/GuiThread.h"
#include "talk/tests/LogCapture.h"
#include "tests/peers/XvfbDisplay.h"

namespace {

using namespace kst::platform;
using kst::testing::RecordingOwner;
using kst::testing::RecordingWidget;
using kst::testing::TestPluginWindow;

// Half of the 640 x 360 test picture on each axis, so the picture is scaled by exactly 2 to 1.
constexpr int kWidth = 320, kHeight = 180;

// Each test gets its own X server, log text, owner and widget. The constructor redirects logging
// into log_, and the destructor puts it back before the members go.
class TileRenderer : public ::testing::Test {
 protected:
  TileRenderer() {
    talk_base::LogMessage::AddLogToStream(new talk_base::testing::CaptureStream(log_), talk_base::LS_INFO);
    kst::testing::fillPicture(frame_, 640, 360);
  }
  ~TileRenderer() override { talk_base::testing::resetLogging(); }
  void SetUp() override { ASSERT_TRUE(xvfb_.ready()); }

  // Attaches a renderer to a fresh window, delivers the picture, paints and checks the window.
  void showPicture(int expectedType) {
    // Takes one renderer through its life on the GUI thread: set-up, size, frame, paint,
    // comparison, second set-up, release. The recorders are read once it has returned. The type is
    // 2 for the shared-memory layer, 1 for the GDI layer and 0 when there is none.
    onGuiThread([&] {
      const HWND window = kst::testing::videoWindow("TileRenderer", kWidth, kHeight);
      TestPluginWindow plugin(window);
      WinKstRenderer r(false);
      r.slaveScriptObject = &owner_;
      r.setUIWidget(&widget_);
      ASSERT_TRUE(r.setUpLayer(&plugin, true));
      EXPECT_EQ(r.getRendererType(), expectedType);
      r.externalRenderer()->onFrameSizeChanged(640, 360, 1, 0);
      r.externalRenderer()->renderFrame(&frame_);
      r.onPaint(nullptr, &plugin);
      auto want = kst::testing::expectedPicture(frame_, kWidth, kHeight);
      // windowPixels returns no alpha, so it is masked off here as well. If the window cannot be
      // read the list is empty and differingPixels gives -1, which cannot pass for zero
      // differences.
      for (auto& p : want) p &= 0xFFFFFF;
      EXPECT_EQ(kst::testing::differingPixels(kst::testing::windowPixels(window, kWidth, kHeight), want, 3), 0);
      EXPECT_TRUE(r.setUpLayer(&plugin, true));
      EXPECT_EQ(r.getRendererType(), expectedType);
      r.releaseLayers();
      EXPECT_EQ(r.getRendererType(), 0);
      // Releasing the layers also clears the script object, so a later frame cannot reach owner_
      // through this pointer.
      EXPECT_EQ(r.slaveScriptObject, nullptr);
      DestroyWindow(window);
    });
    EXPECT_EQ(owner_.sizes, (std::vector<std::pair<int, int>>{{640, 360}}));
    EXPECT_EQ(owner_.invalidations.load(), 1);
    EXPECT_EQ(widget_.frames, (std::vector<std::pair<int, int>>{{640, 999}}));
  }

  kst::testing::XvfbDisplay xvfb_;
  webrtc::I420VideoFrame frame_;
  RecordingOwner owner_;
  RecordingWidget widget_;
  std::shared_ptr<talk_base::testing::CapturedText> log_ = std::make_shared<talk_base::testing::CapturedText>();
};

TEST_F(TileRenderer, SharedMemoryLayerDrawsTheFramesAndIsKeptOnASecondSetUp) {
  showPicture(2);
  EXPECT_EQ(kst::testing::occurrences(log_->text, ": Setting up D3D Renderer"), 1u);
  EXPECT_EQ(kst::testing::occurrences(log_->text, "Already on D3D Renderer"), 1u);
}

TEST_F(TileRenderer, WithoutSharedMemoryTheGdiLayerDrawsTheSameFrames) {
  kst::testing::XvfbDisplay::Options options;
  options.missingExtensions = {"MIT-SHM"};
  // This server starts after the fixture's own and lacks MIT-SHM; showPicture has to run against
  // it for the fall-back to happen.
  kst::testing::XvfbDisplay plain(options);
  ASSERT_TRUE(plain.ready());
  showPicture(1);
  // Each set-up that wants the shared-memory layer tries it again and falls back again.
  EXPECT_EQ(kst::testing::occurrences(log_->text, "D3D initialization failed. Falling back to GDI"), 2u);
  EXPECT_EQ(kst::testing::occurrences(log_->text, ": Switching to D3D Renderer"), 1u);
}

TEST_F(TileRenderer, WindowlessTileDrawsOnlyIntoTheGivenContext) {
  WinKstRenderer r(true);
  TestPluginWindow windowless(0);
  ASSERT_TRUE(r.setUpLayer(&windowless, true));
  // The shared-memory layer was asked for, but a tile without a window of its own gets the GDI
  // layer.
  EXPECT_EQ(r.getRendererType(), 1);
  ASSERT_NE(r.gdiLayer(), nullptr);
  EXPECT_EQ(r.gdiLayer()->window, 0u);
  r.externalRenderer()->renderFrame(&frame_);
  // Ten columns wider than the picture: drawing at x = 10 leaves columns 0 to 9 in the fill colour
  // and puts the picture in 10 to 329. The pixels are not read back through an X server, so they
  // are compared exactly, alpha included.
  SoftwareDC dc(kWidth + 10, kHeight);
  dc.fillRect({0, 0, kWidth + 10, kHeight}, RGB(1, 2, 3));
  r.drawIntoDC(&dc, 10, 0, kWidth, kHeight);
  EXPECT_EQ(dc.pixel(0, 0) & 0xFFFFFF, 0x010203u);
  const auto want = kst::testing::expectedPicture(frame_, kWidth, kHeight);
  EXPECT_EQ(dc.pixel(10, 0), want[0]);
  EXPECT_EQ(dc.pixel(kWidth + 9, kHeight - 1), want.back());
}

// The browser asks a windowless tile to paint with an exposure of its own drawable; the tile
// draws there at its place and nowhere else.
TEST_F(TileRenderer, WindowlessTilePaintsIntoTheBrowsersDrawableAtItsPlace) {
  onGuiThread([&] {
    constexpr int kPageWidth = kWidth + 40, kPageHeight = kHeight + 20;
    const HWND page = kst::testing::videoWindow("BrowserPage", kPageWidth, kPageHeight);
    SoftwareDC background(kPageWidth, kPageHeight);
    background.fillRect({0, 0, kPageWidth, kPageHeight}, RGB(1, 2, 3));
    background.present(page, 0, 0);

    WinKstRenderer r(true);
    FB::PluginWindowlessX11 windowless;
    windowless.setBounds({20, 10, kWidth, kHeight});
    // Plays the plugin's part: it passes refresh events to the renderer with the window they came
    // from, and returns false for other events to leave them unhandled.
    struct Painter final : FB::PluginEventSink {
      WinKstRenderer* renderer;
      bool HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) override {
        if (!dynamic_cast<FB::RefreshEvent*>(event)) return false;
        renderer->onPaint(event, dynamic_cast<FB::PluginWindow*>(source));
        return true;
      }
    };
    auto painter = std::make_shared<Painter>();
    painter->renderer = &r;
    windowless.AttachObserver(painter);
    ASSERT_TRUE(r.setUpLayer(&windowless, true));
    r.externalRenderer()->renderFrame(&frame_);

    XEvent expose{};
    expose.xgraphicsexpose.type = GraphicsExpose;
    expose.xgraphicsexpose.drawable = page;
    // The whole paint happens inside this call: the exposure becomes a refresh event, Painter
    // hands it to onPaint, and the renderer draws into the page. Afterwards the drawable is
    // forgotten again.
    EXPECT_TRUE(windowless.handleXEvent(&expose));
    EXPECT_EQ(windowless.getDrawable(), 0u) << "only while the paint is delivered";

    const auto shown = kst::testing::windowPixels(page, kPageWidth, kPageHeight);
    ASSERT_EQ(shown.size(), std::size_t(kPageWidth) * kPageHeight);
    std::vector<std::uint32_t> area;
    // Cuts the tile's area out of the page row by row; its first pixel is at 10 * 360 + 20 = 3620.
    for (int y = 10; y < 10 + kHeight; ++y)
      for (int x = 20; x < 20 + kWidth; ++x) area.push_back(shown[std::size_t(y) * kPageWidth + x]);
    auto want = kst::testing::expectedPicture(frame_, kWidth, kHeight);
    for (auto& p : want) p &= 0xFFFFFF;
    EXPECT_EQ(kst::testing::differingPixels(area, want, 3), 0);
    EXPECT_EQ(shown[0], 0x010203u) << "outside the tile's place";
    EXPECT_EQ(shown.back(), 0x010203u);
    DestroyWindow(page);
  });
}

TEST_F(TileRenderer, FramesReachTheWidgetAlsoWhileRenderingIsOff) {
  WinKstRenderer r(true);
  TestPluginWindow windowless(0);
  r.slaveScriptObject = &owner_;
  r.setUIWidget(&widget_);
  r.setUpLayer(&windowless, false);
  // With rendering off the frame causes no invalidation and is not kept for drawing, yet the
  // widget still receives it.
  r.renderingState = 0;
  r.externalRenderer()->renderFrame(&frame_);
  EXPECT_EQ(owner_.invalidations.load(), 0);
  EXPECT_EQ(widget_.frames.size(), 1u);
  SoftwareDC dc(4, 4);
  r.drawIntoDC(&dc, 0, 0, 4, 4);
  EXPECT_EQ(dc.pixel(1, 1), 0xFF000000u);  // nothing stored: black
}

// Detaching the widget waits for a frame the video thread is handing it, so the page's thread
// can delete the widget as soon as the detach returns.
TEST_F(TileRenderer, DetachingTheWidgetWaitsForAFrameBeingDelivered) {
  // Blocks inside deliverFrame until released, then notes whether the detach had already returned.
  // The flag detached is atomic because threads share it while running; the plain bool is read
  // only after the video thread has been joined.
  struct HeldWidget final : UIWidget {
    void deliverFrame(const webrtc::BASEVideoFrame&, int) override {
      entered.set_value();
      release.get_future().wait();
      detachedWhileDelivering = detached.load();
    }
    void AddStreamInfoInRenderer(const std::string&, int) override {}
    void RemoveStreamInfoInRenderer(const std::string&, int) override {}
    std::promise<void> entered, release;
    std::atomic<bool> detached{false};
    bool detachedWhileDelivering = false;
  };
  WinKstRenderer r(true);
  TestPluginWindow windowless(0);
  r.setUpLayer(&windowless, false);
  auto widget = std::make_unique<HeldWidget>();
  r.setUIWidget(widget.get());
  std::thread video([&] { r.externalRenderer()->renderFrame(&frame_); });
  // The delivery must be under way before the detach starts, or the detach could come first and
  // have nothing to wait for.
  widget->entered.get_future().wait();
  std::thread page([&] {
    r.setUIWidget(nullptr);
    widget->detached = true;
  });
  // A detach that does not wait finishes at once; one that waits cannot before the release.
  for (int i = 0; i < 50 && !widget->detached; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // By now a detach that does not wait has had about 100 ms to show itself. The release must come
  // before the joins, since the video thread, and a detach that waits for it, cannot finish
  // without it.
  widget->release.set_value();
  video.join();
  page.join();
  EXPECT_FALSE(widget->detachedWhileDelivering);
  // The widget is deleted before the next frame, so a pointer the renderer had kept would now lead
  // to a dead object.
  widget.reset();
  r.externalRenderer()->renderFrame(&frame_);  // nothing attached: no delivery
}

TEST(FirefoxHost, OnlyTheFirefoxImageDisablesTheSharedMemoryLayer) {
  struct Case {
    const char* path;
    bool firefox;
  };
  // The name after the last slash or backslash counts, in upper or lower case and with or without
  // .exe. A bare name without a separator does not match.
  for (const Case& c : {Case{"C:\\Program Files\\Mozilla\\FIREFOX.EXE", true}, {"/usr/lib/firefox/firefox", true},
                        {"C:\\x\\firefox.exe.bak", false}, {"firefox.exe", false}, {"/usr/bin/chromium", false},
                        {"", false}})
    EXPECT_EQ(isFirefoxHost(c.path), c.firefox) << c.path;
}

TEST(TileRendererCursor, CursorTypeIsKeptAndMultiViewCallsLogWithoutTheFeature) {
  auto log = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::AddLogToStream(new talk_base::testing::CaptureStream(log), talk_base::LS_INFO);
  WinKstRenderer r(true);
  r.setCursorType(7);
  EXPECT_EQ(r.getCursorType(), 7);
  r.EnableRenderStream(1, "remoteMediaStream");
  r.setPipMode(true, 0.5f);
  EXPECT_EQ(r.bufferIndex, 999);
  // The leading colon and space keep the two messages apart: the setPipMode line has "as" before
  // the same words, so it is not counted here.
  EXPECT_EQ(kst::testing::occurrences(log->text, ": Multi-view feature is not enabled"), 1u);
  EXPECT_EQ(kst::testing::occurrences(log->text, "WinKstRenderer::setPipMode failed as Multi-view feature is not enabled"), 1u);
  talk_base::testing::resetLogging();
}

}  // namespace
