// The single-view renderer over real X servers: frames reach the window through the
// shared-memory back buffer, through the YV12 surface path, and through GDI drawing where the
// device cannot start or keeps failing; the indicator's blink and the hidden-video state.
#include <gtest/gtest.h>

#include <algorithm>

#include "D3DVideoRenderer.h"
#include "VideoSurfaceCaps.h"
#include "VideoWindowFixture.h"
#include "platform/fake/FakeClock.h"
#include "platform/window/tests/GuiThread.h"
#include "talk/tests/LogCapture.h"
#include "tests/peers/XvfbDisplay.h"

namespace {

using namespace kst::platform;
using kst::testing::differingPixels;
using kst::testing::expectedPicture;
using kst::testing::windowPixels;

// Half the 640 x 360 test picture in both directions, so what the window shows has gone through
// scaling.
constexpr int kWidth = 320, kHeight = 180;

class ConvertingSurfaces final : public VideoSurfaceCaps {
 public:
  // The object installs itself for as long as it lives, so it has to exist before initDevice asks
  // for the capabilities and must outlive the renderer using them.
  ConvertingSurfaces() { setVideoSurfaceCaps(this); }
  ~ConvertingSurfaces() override { setVideoSurfaceCaps(nullptr); }
  bool canStretchFromSurfaces() override { return true; }
  bool supportsYV12Surface() override { return true; }
  bool canConvertYV12ToBackBuffer() override { return true; }
  // Wider than the picture on purpose: 640 gives 704, so a copy that takes the width for the row
  // length would shear the image.
  int yv12Pitch(int width) override { return width + 64; }
};

class SingleViewRenderer : public ::testing::Test {
 protected:
  SingleViewRenderer() {
    talk_base::LogMessage::AddLogToStream(new talk_base::testing::CaptureStream(log_), talk_base::LS_INFO);
    kst::testing::fillPicture(frame_, 640, 360);
  }
  ~SingleViewRenderer() override { talk_base::testing::resetLogging(); }
  void SetUp() override { ASSERT_TRUE(xvfb_.ready()); }

  // Renders the test picture into a fresh window and returns how many pixels differ from the
  // converted, scaled picture by more than 3 per channel.
  void expectPictureShown(D3DVideoRenderer& r, HWND window) {
    // DeliverFrame hands over the picture and render brings it to the window; the expectation is
    // computed from the same frame_, so a test may change frame_ before calling this.
    r.DeliverFrame(frame_, 0);
    r.render();
    EXPECT_EQ(differingPixels(windowPixels(window, kWidth, kHeight), toRgb(expectedPicture(frame_, kWidth, kHeight)), 3),
              0);
  }
  static std::vector<std::uint32_t> toRgb(std::vector<std::uint32_t> argb) {
    // windowPixels gives plain 0xRRGGBB, so the alpha byte of the expected picture is cleared
    // before the two are compared.
    for (auto& p : argb) p &= 0xFFFFFF;
    return argb;
  }

  // An opaque red indicator, switched on.
  static void showRedIndicator(D3DVideoRenderer& r) {
    std::vector<std::uint8_t> red(D3DVideoRenderer::kIndicatorBytes);
    // Four bytes a pixel in the order blue, green, red, alpha: setting bytes 2 and 3 gives opaque
    // red, and the others keep the vector's initial zero.
    for (std::size_t i = 0; i < red.size(); i += 4) red[i + 2] = red[i + 3] = 255;
    r.setIndicatorImage(red.data(), red.size());
    r.setIndicatorEnabled(true);
  }

  kst::testing::XvfbDisplay xvfb_;
  webrtc::I420VideoFrame frame_;
  std::shared_ptr<talk_base::testing::CapturedText> log_ = std::make_shared<talk_base::testing::CapturedText>();
};

TEST_F(SingleViewRenderer, SharedMemoryLayerShowsTheScaledPictureAndLogsTheMissingVideoAdaptor) {
  onGuiThread([&] {
    const HWND window = kst::testing::videoWindow("SingleView", kWidth, kHeight);
    D3DVideoRenderer r(window, true);
    ASSERT_TRUE(r.initDevice(false, false));
    // Drawing kind 2 is the device path; the tests that end up in GDI expect 1.
    EXPECT_EQ(r.drawingKind(), 2);
    EXPECT_EQ(r.backBufferWidth, kWidth);
    EXPECT_FALSE(r.hwColorConversion);  // Xvfb has no XVideo
    expectPictureShown(r, window);
    DestroyWindow(window);
  });
  EXPECT_EQ(kst::testing::occurrences(log_->text, "D3D Stretch rect capability absent"), 1u);
  EXPECT_EQ(kst::testing::occurrences(log_->text, "D3D RGB render is initiated"), 1u);
}

TEST_F(SingleViewRenderer, Yv12SurfaceWithAWiderPitchShowsTheSamePicture) {
  // Declared outside the lambda, so the capabilities are there before the device is made and are
  // withdrawn after the renderer is gone.
  ConvertingSurfaces caps;
  onGuiThread([&] {
    const HWND window = kst::testing::videoWindow("SingleViewYv12", kWidth, kHeight);
    D3DVideoRenderer r(window, true);
    ASSERT_TRUE(r.initDevice(false, false));
    ASSERT_TRUE(r.hwColorConversion);
    EXPECT_EQ(r.holder->kind(), VideoFrameHolder::kI420);
    // The first frame sizes the surface; the holder is re-made at its pitch and waits for the next.
    r.DeliverFrame(frame_, 0);
    r.render();
    // 640 + 64, the pitch ConvertingSurfaces answers for the frame's width, not for the window's.
    EXPECT_EQ(r.yv12Pitch, 704);
    expectPictureShown(r, window);
    // The next frame, now of the holder's pitch, arrives as well.
    kst::testing::fillPicture(frame_, 640, 360, 704);
    // The expected picture is computed from frame_ after this write, so the changed sample has to
    // reach the window's top left corner too.
    frame_.buffer(webrtc::kYPlane)[0] = 16;
    expectPictureShown(r, window);
    DestroyWindow(window);
  });
  EXPECT_EQ(kst::testing::occurrences(log_->text, "YU12 render is enabled"), 1u);
}

TEST_F(SingleViewRenderer, ZeroClientAreaGivesA16PixelBackBufferAndAFrameBeforeAnyDeviceArrivesLater) {
  onGuiThread([&] {
    const HWND window = kst::testing::videoWindow("SingleViewZero", kWidth, kHeight);
    SetWindowPos(window, 0, 10, 10, 0, 0, SWP_NOZORDER);
    RECT client{};
    GetClientRect(window, &client);
    D3DVideoRenderer r(window, false);
    ASSERT_TRUE(r.initDevice(false, false));
    // The window system may not grant an empty client area, so the 16 pixel minimum is checked
    // only when it did.
    if (client.right == 0) {
      EXPECT_EQ(r.backBufferWidth, 16);
      EXPECT_EQ(r.backBufferHeight, 16);
    }
    SetWindowPos(window, 0, 10, 10, kWidth, kHeight, SWP_NOZORDER);
    // The order matters: the window has its real size again, the device is dropped, and the frame
    // then arrives with none. DeliverFrame must not create one, as the assertion shows; render
    // does, at the current client size, and shows the frame kept from before.
    r.releaseDevice();
    r.DeliverFrame(frame_, 0);
    ASSERT_EQ(r.device, nullptr);
    r.render();
    EXPECT_EQ(r.backBufferWidth, kWidth);
    EXPECT_EQ(differingPixels(windowPixels(window, kWidth, kHeight), toRgb(expectedPicture(frame_, kWidth, kHeight)), 3),
              0);
    DestroyWindow(window);
  });
}

TEST_F(SingleViewRenderer, HiddenVideoPresentsBlack) {
  onGuiThread([&] {
    const HWND window = kst::testing::videoWindow("SingleViewHidden", kWidth, kHeight);
    D3DVideoRenderer r(window, false);
    ASSERT_TRUE(r.initDevice(false, false));
    // Hiding does not stop presentation: the frame is still delivered and rendered, but the window
    // must be exactly black, with no tolerance.
    r.videoHidden = true;
    r.DeliverFrame(frame_, 0);
    r.render();
    EXPECT_EQ(windowPixels(window, kWidth, kHeight), std::vector<std::uint32_t>(kWidth * kHeight, 0u));
    DestroyWindow(window);
  });
}

TEST_F(SingleViewRenderer, ManyFailedPresentationsSwitchToGdiOnceAndForGood) {
  onGuiThread([&] {
    // A window the server does not know: every device creation fails.
    D3DVideoRenderer r(static_cast<HWND>(0x7fffff0), false);
    r.InitializeRenderBuffer();
    r.DeliverFrame(frame_, 0);
    // Failures are counted one per render, 201 after the loop, with GDI still off. The 202nd call
    // switches, and the 203rd shows that the switch holds and is logged once.
    for (int i = 0; i < 201; ++i) r.render();
    EXPECT_EQ(r.failureCount, 201);
    EXPECT_FALSE(r.gdiMode);
    r.render();
    r.render();
    EXPECT_TRUE(r.gdiMode);
    EXPECT_EQ(r.drawingKind(), 1);
  });
  EXPECT_EQ(kst::testing::occurrences(log_->text, "Switching D3D rendering to GDI as we have had too many D3D failures"), 1u);
}

TEST_F(SingleViewRenderer, WithoutSharedMemoryTheDeviceFailsAndGdiDrawingShowsThePicture) {
  kst::testing::XvfbDisplay::Options options;
  options.missingExtensions = {"MIT-SHM"};
  // Created after the fixture's own display, so the windows below are opened on this server, the
  // one without shared memory.
  kst::testing::XvfbDisplay plain(options);
  ASSERT_TRUE(plain.ready());
  onGuiThread([&] {
    const HWND window = kst::testing::videoWindow("SingleViewPlain", kWidth, kHeight);
    {
      D3DVideoRenderer single(window, false);
      // With false as the first argument there is no fallback and the call fails; with true,
      // below, the same window gets GDI drawing. The inner block ends this renderer before the
      // second one takes the window.
      EXPECT_FALSE(single.initDevice(false, false));
    }
    D3DVideoRenderer r(window, true);
    ASSERT_TRUE(r.initDevice(true, false));
    EXPECT_EQ(r.drawingKind(), 1);
    expectPictureShown(r, window);
    DestroyWindow(window);
  });
  EXPECT_EQ(kst::testing::occurrences(log_->text, "D3D can't be initialised, allowing GDI rendering fallback"), 1u);
}

TEST_F(SingleViewRenderer, IndicatorBlinksSevenHundredOnThreeHundredOff) {
  // The clock has to be in place before the renderer, so that the blink is timed by it from the
  // start.
  FakeClock clock;
  D3DVideoRenderer r(0, false);
  EXPECT_FALSE(r.isIndicatorVisible());
  r.setIndicatorEnabled(true);
  // Summed up, the steps are at 301 (on), 1001 (on for exactly 700), 1002 (off), 1302 (off for
  // exactly 300), 1303 (on), 2002 (still on) and 2004 (off). Both limits must be exceeded, not
  // just reached, before the state flips.
  struct Step {
    int advanceMs;
    bool visible;
  };
  // Starts hidden at tick 0: the first call long after it turns it on.
  for (const Step& s : {Step{301, true}, {700, true}, {1, false}, {300, false}, {1, true}, {699, true}, {2, false}}) {
    clock.advanceMs(s.advanceMs);
    EXPECT_EQ(r.isIndicatorVisible(), s.visible) << s.advanceMs;
  }
}

TEST_F(SingleViewRenderer, IndicatorIsBlendedIntoTheTopLeftCorner) {
  FakeClock clock;
  onGuiThread([&] {
    const HWND window = kst::testing::videoWindow("SingleViewIndicator", kWidth, kHeight);
    D3DVideoRenderer r(window, false);
    showRedIndicator(r);
    ASSERT_TRUE(r.initDevice(false, false));
    // More than the 300 ms of the hidden phase, so the indicator is on when render asks.
    clock.advanceMs(301);
    r.DeliverFrame(frame_, 0);
    r.render();
    const auto shown = windowPixels(window, kWidth, kHeight);
    EXPECT_EQ(shown[0], 0xFF0000u);
    // The last red pixel tested is column 24 of row 22; one step further down and right the
    // picture itself must show.
    EXPECT_EQ(shown[22 * kWidth + 24], 0xFF0000u);
    EXPECT_NE(shown[23 * kWidth + 25], 0xFF0000u);
    DestroyWindow(window);
  });
}

// Without frames the repaint timer asks for paints, so the indicator keeps blinking; the paint
// handler draws as a tile's does.
TEST_F(SingleViewRenderer, WithoutFramesTheRepaintTimerKeepsTheIndicatorBlinking) {
  FakeClock clock;
  onGuiThread([&] {
    // A lambda converts to a window procedure pointer only if it captures nothing, so the renderer
    // and the counter reach it through statics.
    static D3DVideoRenderer* painting = nullptr;
    static int paints = 0;
    WNDCLASS c;
    c.lpfnWndProc = [](HWND w, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (message != WM_PAINT || !painting) return DefWindowProc(w, message, wParam, lParam);
      ++paints;
      painting->render();
      // Marks the window as painted. Without it WM_PAINT would stay due, and the loop in step,
      // which runs until the queue is empty, would not end.
      ValidateRect(w, nullptr);
      return 0;
    };
    c.lpszClassName = "SingleViewRepaint";
    RegisterClass(c);
    const HWND window = CreateWindowEx(0, "SingleViewRepaint", "", WS_POPUP | WS_VISIBLE, 10, 10, kWidth, kHeight, 0,
                                       nullptr);
    D3DVideoRenderer r(window, false);
    showRedIndicator(r);
    ASSERT_TRUE(r.initDevice(false, false));
    // Set once the device is ready; until then paint messages go to the default procedure.
    painting = &r;
    r.DeliverFrame(frame_, 0);
    // Advances the clock, handles what became due and tells whether the corner pixel is the
    // indicator's red.
    auto step = [&](int ms) {
      clock.advanceMs(ms);
      MSG m;
      while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      return windowPixels(window, kWidth, kHeight)[0] == 0xFF0000u;
    };
    step(301);  // the first paint shows the indicator
    paints = 0;
    EXPECT_TRUE(step(100));
    EXPECT_TRUE(step(100));
    EXPECT_EQ(paints, 0) << "a render 200 ms ago needs no repaint";
    std::vector<bool> corner;
    // 15 steps of 100 ms at one repaint per 300 ms make about 5 paints; the bounds allow one
    // either way for where the steps fall.
    for (int i = 0; i < 15; ++i) corner.push_back(step(100));
    EXPECT_GE(paints, 4);
    EXPECT_LE(paints, 6) << "one repaint per 300 ms without frames";
    // Repaints are coarser than the blink's limits, so the exact step of a change is not fixed. It
    // is enough that an off comes after the start and an on after that off.
    const auto off = std::find(corner.begin(), corner.end(), false);
    EXPECT_NE(off, corner.end()) << "the indicator never went off";
    EXPECT_NE(std::find(off, corner.end(), true), corner.end()) << "the indicator never came back";
    // The static outlives the renderer, so it is cleared first; a late paint then goes to the
    // default procedure and not to a destroyed object.
    painting = nullptr;
    DestroyWindow(window);
  });
}

TEST_F(SingleViewRenderer, MovingTheWindowToTheOtherMonitorMakesANewDevice) {
  onGuiThread([&] {
    const HWND window = kst::testing::videoWindow("SingleViewMove", kWidth, kHeight);
    D3DVideoRenderer r(window, false);
    ASSERT_TRUE(r.initDevice(false, false));
    expectPictureShown(r, window);
    const HMONITOR first = r.monitor;
    ASSERT_NE(first, 0u);
    MoveWindow(window, 700, 10, kWidth, kHeight, false);
    // Makes sure the move really changed the monitor; otherwise the check of r.monitor below would
    // prove nothing.
    const HMONITOR second = MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY);
    ASSERT_NE(second, first) << "the display has two monitors side by side";
    expectPictureShown(r, window);
    EXPECT_EQ(r.monitor, second);
    DestroyWindow(window);
  });
}

}  // namespace
