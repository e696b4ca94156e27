// The two-stream renderer: its layouts for each view, where the widget's sub stream is drawn,
// refused buffer indexes, the empty view, the switch to GDI, and over a real X server the two
// streams each exactly in their place, through the shared-memory device and through GDI.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "D3DMultiVideoRenderer.h"
#include "VideoWindowFixture.h"
#include "platform/window/tests/GuiThread.h"
#include "talk/tests/LogCapture.h"
#include "tests/peers/XvfbDisplay.h"

namespace {

using namespace kst::platform;
using kst::testing::windowPixels;
using R = D3DMultiVideoRenderer;

// A frame of one opaque colour (0xRRGGBB), so that scaling keeps it exact.
std::unique_ptr<webrtc::RGBVideoFrame> solid(int width, int height, std::uint32_t rgb) {
  auto frame = std::make_unique<webrtc::RGBVideoFrame>();
  frame->CreateEmptyFrame(width, height, webrtc::kVideoARGB);
  auto* p = reinterpret_cast<std::uint32_t*>(frame->buffer());
  // The top byte is set to 0xFF over the given colour, so 0xFF0000 is stored as the opaque pixel
  // 0xFFFF0000.
  for (int i = 0; i < width * height; ++i) p[i] = 0xFF000000u | rgb;
  return frame;
}
// Dereferences a temporary unique_ptr, so the frame lives until the end of the full expression.
// That is enough for an argument of DeliverFrame; a reference bound to the result would dangle
// after the statement.
#define solidFrame(w, h, c) (*solid(w, h, c))

// Whether two 0xRRGGBB colours agree within the filter's rounding.
bool near(std::uint32_t a, std::uint32_t b) {
  // Shifts 0, 8 and 16 take out blue, green and red in turn, and the top byte is ignored. A
  // difference of 4 in a channel still passes, 5 does not.
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 4) return false;
  return true;
}

// Pixels whose colour is not the one expected inside the box (and other outside it; black above top).
int misplaced(const std::vector<std::uint32_t>& pixels, int width, const RECT& box, std::uint32_t inside,
              std::uint32_t outside, int top = 0) {
  int bad = 0;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // Pixels are stored row after row: with width 640, index 1283 is column 3 of row 2.
    const int x = static_cast<int>(i) % width, y = static_cast<int>(i) / width;
    // Rows above top must be black whatever the box says, so they are settled before the box is
    // looked at.
    if (y < top) {
      bad += !near(pixels[i], 0);
      continue;
    }
    // Right and bottom are exclusive: {360, 20, 620, 166} covers 260 columns and 146 rows, and
    // column 620 already belongs to the outside.
    const bool in = x >= box.left && x < box.right && y >= box.top && y < box.bottom;
    bad += !near(pixels[i], in ? inside : outside);
  }
  return bad;
}

class MultiViewRenderer : public ::testing::Test {
 protected:
  MultiViewRenderer() {
    // log_ has a default member initialiser, which runs before this body, so the stream gets a
    // valid text buffer. The tests keep reading the same buffer through their own shared pointer.
    talk_base::LogMessage::AddLogToStream(new talk_base::testing::CaptureStream(log_), talk_base::LS_INFO);
  }
  ~MultiViewRenderer() override { talk_base::testing::resetLogging(); }
  std::shared_ptr<talk_base::testing::CapturedText> log_ = std::make_shared<talk_base::testing::CapturedText>();
};

TEST_F(MultiViewRenderer, LayoutsFollowTheViewAndTheWindowSize) {
  struct Case {
    bool widget;
    int width, height;
    R::ViewRecord view;
    RECT primary, sub, subDrawn;
  };
  // In the widget rows 31 pixels at the top stay free: a height of 301 leaves 270, halved to 135,
  // so the two streams meet at 31 + 135 = 166. At width 1000 the sub stream's layout box is 280
  // wide but it is drawn 200 wide against the right edge, which is why sub and subDrawn are
  // separate.
  const Case cases[] = {
      {false, 640, 360, {R::PiP_VIEW, 0, 1}, {0, 0, 640, 360}, {360, 20, 620, 166}, {360, 20, 620, 166}},
      {false, 640, 360, {R::TOP_BOTTOM_VIEW, 0, 1}, {0, 0, 640, 180}, {0, 180, 640, 360}, {0, 180, 640, 360}},
      {true, 400, 300, {R::PiP_VIEW, 0, 1}, {0, 31, 400, 300}, {288, 31, 400, 106}, {288, 31, 400, 106}},
      {true, 1000, 600, {R::PiP_VIEW, 0, 1}, {0, 31, 1000, 600}, {720, 31, 1000, 190}, {800, 31, 1000, 143}},
      {true, 240, 301, {R::TOP_BOTTOM_VIEW, 1, 0}, {0, 31, 240, 166}, {0, 166, 240, 301}, {0, 166, 240, 301}},
  };
  for (const auto& c : cases) {
    R r(0, false, c.widget);
    // There is no window or device here, so the back buffer size is set by hand; it has to be in
    // place before ChangeRenderViewMode, which computes the rectangles from it.
    r.backBufferWidth = c.width;
    r.backBufferHeight = c.height;
    r.ChangeRenderViewMode(c.view);
    // The rectangles are indexed by stream, not by position on screen: in the last case first is
    // 1, so stream 1 takes the upper half.
    EXPECT_EQ(r.streamRects[static_cast<std::size_t>(c.view.first)], c.primary) << c.width;
    EXPECT_EQ(r.streamRects[static_cast<std::size_t>(c.view.second)], c.sub) << c.width;
    EXPECT_EQ(r.drawnRect(c.view.second, c.width), c.subDrawn) << c.width;
  }
  R resizable(0, false, false);
  resizable.backBufferWidth = 1300;
  resizable.backBufferHeight = 730;
  resizable.resizablePip = true;
  // 1300 * 0.4 = 520 and 730 * 0.4 = 292. The left edge is then 1300 - 40 - 520 = 740 and the
  // bottom 40 + 292 = 332.
  resizable.pipScale = 0.4f;
  resizable.ChangeRenderViewMode({R::PiP_VIEW, 0, 1});
  // 520 x 292, margins 40 and 40.
  EXPECT_EQ(resizable.streamRects[1], (RECT{740, 40, 1260, 332}));
}

TEST_F(MultiViewRenderer, DisplayStreamsChooseTheViewOutsideWidgetsOnly) {
  R r(0, false, false);
  r.backBufferWidth = 640;
  r.backBufferHeight = 360;
  r.ChangeDisplayStreams(true, true);
  EXPECT_EQ(r.renderMode, R::PiP_VIEW);
  EXPECT_EQ(r.zOrder, (std::map<int, int>{{0, 0}, {1, 1}}));
  r.ChangeDisplayStreams(false, true);
  EXPECT_EQ(r.renderMode, R::SINGLE_VIEW);
  // The key is the depth and the value the stream: shown alone, stream 1 moves from depth 1 to
  // depth 0 and gets the whole area.
  EXPECT_EQ(r.zOrder, (std::map<int, int>{{0, 1}}));
  EXPECT_EQ(r.streamRects[1], (RECT{0, 0, 640, 360}));
  // Asking for no stream at all is refused with a log line, and the order from the previous call
  // stays in force.
  r.ChangeDisplayStreams(false, false);
  EXPECT_EQ(r.zOrder, (std::map<int, int>{{0, 1}}));
  EXPECT_NE(log_->text.find(": ChangeDisplayStreams failed. Invalid arguments"), std::string::npos);
  // Unlike the refused call above, an unknown view mode does take effect: it becomes NO_VIEW and
  // empties the drawing order.
  r.ChangeRenderViewMode({7, 0, 1});
  EXPECT_EQ(r.renderMode, R::NO_VIEW);
  EXPECT_TRUE(r.zOrder.empty());

  R widget(0, false, true);
  widget.ChangeDisplayStreams(true, true);
  widget.SetSubStream(true);
  EXPECT_EQ(widget.renderMode, R::SINGLE_VIEW);
  EXPECT_NE(log_->text.find(": ChangeDisplayStreams failed as this is called for widget "), std::string::npos);
}

TEST_F(MultiViewRenderer, FramesForOtherBufferIndexesChangeNothing) {
  R r(0, false, false);
  const auto frame = solid(64, 36, 0xFF0000);
  // The valid indexes are 0 and 1, so 2 is the first one past the end.
  for (int index : {2, -1, 999}) EXPECT_EQ(r.DeliverFrame(*frame, index), 0);
  for (auto& slot : r.slots) {
    EXPECT_EQ(slot.holder.width(), 0);
    EXPECT_FALSE(slot.newFrame);
  }
  EXPECT_NE(log_->text.find(": Invalid bufferIndex = 2"), std::string::npos);
  EXPECT_NE(log_->text.find(": Invalid bufferIndex = -1"), std::string::npos);
  EXPECT_EQ(r.ResetOffScreenSurface(64, 36, -1), R::E_FAIL);
  EXPECT_EQ(r.UpdateOffScreenSurface(2), R::E_FAIL);
}

TEST_F(MultiViewRenderer, AGdiTargetWithoutAreaDrawsNothingAndSaysSo) {
  R r(0, false, false);
  kst::platform::SoftwareDC dc(8, 8);
  r.drawGdi(dc, 0, 0, 0, 8);
  const auto at = log_->text.find(": CreateCompatibleDC failed");
  ASSERT_NE(at, std::string::npos);
  // If the message is on the first line, rfind answers npos, and npos + 1 wraps to 0, the start of
  // the text.
  const auto line = log_->text.rfind('\n', at) + 1;
  // The line's text starts with the object's address.
  EXPECT_EQ(log_->text.find("): :this=0x", line), log_->text.find("): ", line)) << log_->text.substr(line, at - line);
}

class MultiViewOnX : public MultiViewRenderer {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test here goes on without its
  // display.
  void SetUp() override { ASSERT_TRUE(xvfb_.ready()); }
  kst::testing::XvfbDisplay xvfb_;
};

TEST_F(MultiViewOnX, EmptyViewDrawsBlackAndSaysSo) {
  onGuiThread([&] {
    const HWND window = kst::testing::videoWindow("MultiViewEmpty", 320, 180);
    R r(window, false, false);
    ASSERT_TRUE(r.initDevice(false, false));
    // 9 is no known view, so the drawing order is empty. The red frame delivered next would show
    // up in the pixel check if it were drawn regardless.
    r.ChangeRenderViewMode({9, 0, 1});
    r.DeliverFrame(solidFrame(64, 36, 0xFF0000), 0);
    r.render();
    EXPECT_EQ(windowPixels(window, 320, 180), std::vector<std::uint32_t>(320 * 180, 0u));
    DestroyWindow(window);
  });
  EXPECT_EQ(kst::testing::occurrences(log_->text, ": zorder buffer list is 0, so only black frames will be seen!"), 1u);
}

TEST_F(MultiViewOnX, EachStreamShowsExactlyInItsBoxOnBothPaths) {
  onGuiThread([&] {
    struct Case {
      bool widget;
      int width, height;
      RECT subBox;
    };
    // The boxes are where the sub stream is drawn, not its layout box: at 800 wide the widget
    // shows it 200 wide, from column 600, and 143 - 31 = 112 rows high.
    for (const Case& c : {Case{false, 640, 360, {360, 20, 620, 166}}, Case{true, 400, 300, {288, 31, 400, 106}},
                          Case{true, 800, 450, {600, 31, 800, 143}}}) {
      const HWND window = kst::testing::videoWindow(c.widget ? "MultiViewWidget" : "MultiViewTile", c.width, c.height);
      R r(window, false, c.widget);
      ASSERT_TRUE(r.initDevice(false, false));
      r.ChangeRenderViewMode({R::PiP_VIEW, 0, 1});
      r.DeliverFrame(solidFrame(320, 180, 0x0000FF), 0);
      r.DeliverFrame(solidFrame(160, 90, 0xFF0000), 1);
      r.render();
      const int top = c.widget ? 31 : 0;
      EXPECT_EQ(misplaced(windowPixels(window, c.width, c.height), c.width, c.subBox, 0xFF0000, 0x0000FF, top), 0)
          << c.width;
      // Stream 0 gets a new colour for the second pass, so a picture left over from the first
      // cannot pass. Stream 1 gets no new frame and must still appear from the one it holds.
      r.gdiMode = true;
      r.DeliverFrame(solidFrame(320, 180, 0x00FF00), 0);
      r.render();
      EXPECT_EQ(misplaced(windowPixels(window, c.width, c.height), c.width, c.subBox, 0xFF0000, 0x00FF00, top), 0)
          << c.width << " gdi";
      DestroyWindow(window);
    }
  });
}

TEST_F(MultiViewOnX, The201stFailedRepaintTurnsOnGdi) {
  onGuiThread([&] {
    // The server knows no such window, so presenting fails on each pass.
    R r(static_cast<HWND>(0x7fffff0), false, false);
    r.DeliverFrame(solidFrame(64, 36, 0xFF0000), 0);
    // After 201 renders GDI is still off; the next call finds too many failures and switches.
    for (int i = 0; i < 201; ++i) r.render();
    EXPECT_FALSE(r.gdiMode);
    r.render();
    EXPECT_TRUE(r.gdiMode);
  });
  EXPECT_EQ(kst::testing::occurrences(log_->text, ": Switching D3D rendering to GDI as we have had too many D3D failures"),
            1u);
}

}  // namespace
