// The presenter widget over a real X server: its size and place when shown, minimised and
// moved into view, the aspect rule of side drags, the multi-view requests it makes, the label's
// click-through, frames shown in its window, and the sharing info bar it feeds and listens to.
#include <gtest/gtest.h>
// After gtest: Xlib's macros would break its headers.
#include <X11/Xlib.h>

#include <chrono>
#include <climits>
#include <thread>
#include <tuple>
#include <vector>

#include "VideoWindowFixture.h"
#include "WinUIWidget.h"
#include "platform/window/tests/GuiThread.h"
#include "talk/tests/LogCapture.h"
#include "tests/peers/XvfbDisplay.h"
#include "video/sharing/SharingBorderThread.h"

namespace {

using namespace kst::platform;

class Owner : public PresenterWidgetOwner {
 public:
  bool multiViewFeature() const override { return multi; }
  bool joinFlow3Widget() const override { return flat; }
  void onPresenterWidgetButton(int button) override { buttons.push_back(button); }
  bool multi = false, flat = false;
  std::vector<int> buttons;
};

RECT windowRect(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  return r;
}

void pump() {
  MSG m;
  while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

class Widget : public ::testing::Test {
 protected:
  Widget() { talk_base::LogMessage::AddLogToStream(new talk_base::testing::CaptureStream(log_), talk_base::LS_INFO); }
  ~Widget() override { talk_base::testing::resetLogging(); }
  void SetUp() override { ASSERT_TRUE(xvfb_.ready()); }
  template <class Body>
  void withWidget(bool multi, Body body) {
    onGuiThread([&] {
      Owner owner;
      owner.multi = multi;
      WinUIWidget widget;
      widget.setSlaveApi(&owner);
      body(widget, owner);
      widget.showPresenterWidget(false, 0, 0, 0, 0, 0);
    });
  }
  kst::testing::XvfbDisplay xvfb_;  // 1280 x 480: LEFT 0..640, RIGHT 640..1280
  std::shared_ptr<talk_base::testing::CapturedText> log_ = std::make_shared<talk_base::testing::CapturedText>();
};

TEST_F(Widget, ShowsAtTheWidthsAspectOrAtTheDefaultPlaceAndKeepsItsSizeWhenMinimised) {
  withWidget(false, [](WinUIWidget& w, Owner&) {
    ASSERT_TRUE(w.showPresenterWidget(true, 100, 100, 480, 999, 0));
    EXPECT_EQ(windowRect(w.hwnd), (RECT{100, 100, 580, 370}));
    EXPECT_TRUE(IsWindowVisible(w.hwnd));
    w.showPresenterWidget(true, 100, 100, 480, 999, WinUIWidget::kMinimised);
    EXPECT_EQ(windowRect(w.hwnd), (RECT{100, 100, 580, 131}));
    int x, y, width, height, mode;
    ASSERT_TRUE(w.getPresenterWidgetPosition(&x, &y, &width, &height, &mode));
    EXPECT_EQ((std::vector<int>{x, y, width, height}), (std::vector<int>{100, 100, 480, 270}));
    w.showPresenterWidget(true, 0, 0, 0, 0, 0);
    EXPECT_EQ(windowRect(w.hwnd), (RECT{100, 100, 580, 370}));
    w.showPresenterWidget(false, 0, 0, 0, 0, 0);
    EXPECT_FALSE(w.getPresenterWidgetPosition(&x, &y, &width, &height, &mode));
    // Reaching beyond the screen, or no position at all: the default place and size.
    // A hostile page's far-away place and huge width end there too, without overflowing.
    for (const auto& [px, py, pw] : {std::tuple{1100, 100, 480}, std::tuple{INT_MAX, INT_MAX, 480},
                                     std::tuple{-400, 100, 480}, std::tuple{INT_MAX - 10, 100, INT_MAX},
                                     std::tuple{INT_MIN, INT_MIN, INT_MAX}}) {
      w.showPresenterWidget(true, px, py, pw, 270, 0);
      EXPECT_EQ(windowRect(w.hwnd), (RECT{980, 45, 1220, 180})) << px;
      w.showPresenterWidget(false, 0, 0, 0, 0, 0);
    }
  });
  withWidget(true, [](WinUIWidget& w, Owner&) {
    w.showMultiViewPresenterWidget(true, 100, 100, 320, 200, WinUIWidget::kNoLocal, 0);
    EXPECT_EQ(windowRect(w.hwnd), (RECT{100, 100, 420, 311}));  // 320 x 180 of video under the 31-pixel bar
    w.showMultiViewPresenterWidget(true, 100, 100, 320, 200, WinUIWidget::kNoLocal | WinUIWidget::kMinimised, 0);
    EXPECT_EQ(windowRect(w.hwnd), (RECT{100, 100, 340, 131}));
    int x, y, width, height, mode;
    ASSERT_TRUE(w.getPresenterWidgetPosition(&x, &y, &width, &height, &mode));
    EXPECT_EQ((std::vector<int>{width, height}), (std::vector<int>{320, 211}));
    w.showMultiViewPresenterWidget(false, 0, 0, 0, 0, 0, 0);
    // A far-away place with a huge size: the default place, no overflow on the way.
    w.showMultiViewPresenterWidget(true, INT_MAX - 10, 100, INT_MAX, INT_MAX, WinUIWidget::kNoLocal, 0);
    EXPECT_EQ(windowRect(w.hwnd), (RECT{980, 45, 1220, 211}));
  });
}

TEST_F(Widget, SideDragsKeepTheAspectAndTheMinimumAndAdjustedRectanglesStayOnTheMonitor) {
  WinUIWidget w;
  w.sizeCorner = WMSZ_BOTTOMRIGHT;
  struct Step {
    WPARAM edge;
    RECT proposed, result;
  };
  // One drag of the right edge of a 480 x 270 widget at (100, 100): the proposals keep the start
  // height, as the move/size loop makes them.
  const Step steps[] = {
      {WMSZ_RIGHT, {100, 100, 660, 370}, {100, 100, 660, 415}},  // wider: taller too
      {WMSZ_RIGHT, {100, 100, 400, 370}, {100, 100, 400, 269}},  // narrower: lower too
      {WMSZ_RIGHT, {100, 100, 200, 370}, {100, 100, 340, 235}},  // never below 240 x 135
  };
  for (const auto& s : steps) {
    RECT r = s.proposed;
    w.applyAspect(s.edge, r);
    EXPECT_EQ(r, s.result) << s.proposed.right;
  }
  w.sizeCorner = WMSZ_TOPLEFT;
  w.lastSizingWidth = w.lastSizingHeight = 10000;
  RECT r{100, 100, 200, 200};
  w.applyAspect(WMSZ_LEFT, r);
  EXPECT_EQ(r, (RECT{-40, 65, 200, 200}));  // the bottom-right corner stays

  onGuiThread([&] {
    WinUIWidget m;
    m.flags = WinUIWidget::kNoLocal;
    RECT below{100, 400, 340, 500};
    m.AdjustWidgetSize(below, 0);
    EXPECT_EQ(below, (RECT{100, 314, 340, 480}));  // 135 + 31 high, moved up to end at the bottom
    m.flags = 0;
    RECT stacked{700, 10, 1000, 300};
    m.AdjustWidgetSize(stacked, 1);
    EXPECT_EQ(stacked, (RECT{700, 10, 940, 311}));
    EXPECT_EQ(m.layoutMode, 1);
  });
}

TEST_F(Widget, ViewRequestsNeedKnownStreams) {
  withWidget(true, [&](WinUIWidget& w, Owner&) {
    w.showMultiViewPresenterWidget(true, 100, 100, 400, 300, WinUIWidget::kNoVideo, 0);
    auto* multi = dynamic_cast<D3DMultiVideoRenderer*>(w.widgetRenderer());
    ASSERT_NE(multi, nullptr);
    const auto before = multi->zOrder;
    w.ChangeRenderViewMode(1, "");
    EXPECT_NE(log_->text.find(" failed as local stream is not found"), std::string::npos);
    EXPECT_EQ(multi->zOrder, before);
    w.AddStreamInfoInRenderer("localMediaStream", 1);
    w.AddStreamInfoInRenderer("remoteMediaStream", 0);
    w.ChangeRenderViewMode(2, "");
    EXPECT_EQ(multi->renderMode, D3DMultiVideoRenderer::PiP_VIEW);
    EXPECT_EQ(multi->zOrder, (std::map<int, int>{{0, 0}, {1, 1}}));
    w.RemoveStreamInfoInRenderer("localMediaStream", 1);
    w.ChangeRenderViewMode(0, "localMediaStream");
    EXPECT_NE(log_->text.find(" failed as stream is not found"), std::string::npos);
    w.ChangeRenderViewMode(5, "");
    EXPECT_NE(log_->text.find(" failed due to invalid view mode"), std::string::npos);
    EXPECT_EQ(multi->renderMode, D3DMultiVideoRenderer::PiP_VIEW);
  });
}

TEST_F(Widget, LabelTakesClicksOnlyOnTheIndicatorAndFramesShowInTheWindow) {
  withWidget(false, [](WinUIWidget& w, Owner&) {
    w.showPresenterWidget(true, 100, 100, 320, 180, WinUIWidget::kNoVideo);
    const HWND label = w.noVideoLabel.hwnd;
    ASSERT_TRUE(IsWindowVisible(label));
    EXPECT_EQ(SendMessage(label, WM_NCHITTEST, 0, MAKELPARAM(105, 105)), HTTRANSPARENT);
    w.setShowRecordingIndicator(true);
    EXPECT_EQ(SendMessage(label, WM_NCHITTEST, 0, MAKELPARAM(105, 105)), HTCLIENT);
    EXPECT_EQ(SendMessage(label, WM_NCHITTEST, 0, MAKELPARAM(160, 150)), HTTRANSPARENT);
    // The widget drags by its picture and sizes by its borders, except on the indicator.
    EXPECT_EQ(SendMessage(w.hwnd, WM_NCHITTEST, 0, MAKELPARAM(260, 190)), HTCAPTION);
    EXPECT_EQ(SendMessage(w.hwnd, WM_NCHITTEST, 0, MAKELPARAM(419, 190)), HTRIGHT);
    EXPECT_EQ(SendMessage(w.hwnd, WM_NCHITTEST, 0, MAKELPARAM(110, 110)), HTCLIENT);
    w.setShowRecordingIndicator(false);

    w.showPresenterWidget(true, 100, 100, 320, 180, 0);
    EXPECT_FALSE(IsWindowVisible(label));
    auto frame = std::make_unique<webrtc::RGBVideoFrame>();
    frame->CreateEmptyFrame(64, 36, webrtc::kVideoARGB);
    auto* p = reinterpret_cast<std::uint32_t*>(frame->buffer());
    for (int i = 0; i < 64 * 36; ++i) p[i] = 0xFF20C040u;
    w.deliverFrame(*frame, 0);
    pump();
    const auto pixels = kst::testing::windowPixels(w.hwnd, 320, 180);
    ASSERT_EQ(pixels.size(), 320u * 180u);
    for (const std::size_t at : {90u * 320u + 160u, 10u * 320u + 300u})  // the middle, under the bar's place
      EXPECT_EQ(kst::testing::differingPixels({pixels[at]}, {0x20C040u}, 3), 0) << std::hex << pixels[at];
  });
}

TEST_F(Widget, FeedsTheInfoBarAndTurnsItsButtonsIntoPageEvents) {
  onGuiThread([&] {
    HMONITOR right = 0;
    for (const auto& m : EnumDisplayMonitors())
      if (m.szDevice == "RIGHT") right = m.handle;
    kst::video::SharingBorderThread border;
    border.startBorderWindowThread(right, false, false, true);
    const std::string pid = std::to_string(::getpid());
    for (int i = 0; i < 2000 && !FindWindow(kst::video::kInfoBarClass, pid.c_str()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kst::video::BarImage kept;
    {
      Owner owner;
      WinUIWidget w;
      w.setSlaveApi(&owner);
      const UINT message = RegisterWindowMessage(kst::video::kBorderToWidgetMessage);
      EXPECT_FALSE(w.onInfoBarCommand(message, 2));  // not listening
      w.registerBorderMessage(true);
      EXPECT_EQ(border.border().bar.centreText, "You are sharing this Screen");
      EXPECT_EQ(border.border().bar.rightLabel, "Stop Sharing");
      EXPECT_EQ(border.border().bar.leftLabel, "Stop Desktop Control");
      ASSERT_TRUE(border.border().bar.rightImage);
      kept = border.border().bar.rightImage;
      w.setWidgetString(WinUIWidget::kSharingTitle, 0, "Vous partagez cet écran");
      EXPECT_EQ(border.border().bar.centreText, "Vous partagez cet écran");
      w.setWidgetString(WinUIWidget::kSharingTitle, 0, std::string(300, 'x'));  // too long: ignored
      w.setWidgetString(WinUIWidget::kSharingTitle, 0, "\xC3");                // not UTF-8: ignored
      EXPECT_EQ(w.sharingTitleText, "Vous partagez cet écran");
      EXPECT_TRUE(w.onInfoBarCommand(message, 2));
      EXPECT_TRUE(w.onInfoBarCommand(message, 3));
      EXPECT_FALSE(w.onInfoBarCommand(message, 7));
      EXPECT_FALSE(w.onInfoBarCommand(message + 1, 2));
      EXPECT_EQ(owner.buttons, (std::vector<int>{0, 1003}));
    }
    // The widget is gone; the bar still holds the images it was given.
    EXPECT_GE(kept.use_count(), 2);
    EXPECT_FALSE(border.border().bar.rightImage->empty());
    border.stop();
  });
}

}  // namespace
