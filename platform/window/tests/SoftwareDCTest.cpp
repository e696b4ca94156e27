// Software drawing: shapes, blends, scaling and text in the buffer, and its presentation into a
// window of a real X server, read back with XGetImage, with and without MIT-SHM.
#include <gtest/gtest.h>
// Xlib's macros clash with gtest's names; gtest comes first.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <vector>

#include "platform/window/SoftwareDC.h"
#include "platform/window/Window.h"
#include "platform/window/tests/GuiThread.h"
#include "tests/peers/XvfbDisplay.h"

// fontconfig keeps its configuration for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace kst::platform {
namespace {

constexpr std::uint32_t kWhite = 0xFFFFFFFF;

TEST(SoftwareDC, FillsAndRoundedCornersAreClipped) {
  SoftwareDC dc(20, 20);
  dc.fillRect({-5, -5, 3, 3}, RGB(255, 0, 0));
  EXPECT_EQ(dc.pixel(0, 0), 0xFFFF0000u);
  EXPECT_EQ(dc.pixel(2, 2), 0xFFFF0000u);
  EXPECT_EQ(dc.pixel(3, 3), 0u);
  EXPECT_EQ(dc.pixel(-1, 0), 0u);

  SoftwareDC round(20, 20);
  round.fillRoundRect({0, 0, 20, 20}, 6, 6, RGB(255, 255, 255));
  EXPECT_EQ(round.pixel(0, 0), 0u);  // the corners stay out
  EXPECT_EQ(round.pixel(19, 0), 0u);
  EXPECT_EQ(round.pixel(0, 19), 0u);
  EXPECT_EQ(round.pixel(19, 19), 0u);
  EXPECT_EQ(round.pixel(3, 0), kWhite);  // the straight edges are in
  EXPECT_EQ(round.pixel(0, 3), kWhite);
  EXPECT_EQ(round.pixel(1, 1), kWhite);
  EXPECT_EQ(round.pixel(10, 10), kWhite);
}

TEST(SoftwareDC, BitBltCopiesWhatBothBuffersHold) {
  SoftwareDC source(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) source.bits()[y * 4 + x] = 0xFF000000u | static_cast<std::uint32_t>(y * 16 + x);
  struct Case {
    int x, y, width, height, sourceX, sourceY;
    std::vector<std::pair<int, int>> copied;  // destination pixel <- source pixel, as y * 16 + x
  };
  const Case cases[] = {
      {1, 1, 2, 2, 2, 2, {{1 * 16 + 1, 0x22}, {2 * 16 + 2, 0x33}}},
      {-1, 0, 3, 1, 0, 0, {{0, 0x01}, {1, 0x02}}},     // left of the destination
      {0, 0, 3, 1, -1, 0, {{1, 0x00}, {2, 0x01}}},     // left of the source
      {2, 3, 8, 8, 0, 0, {{3 * 16 + 2, 0x00}, {3 * 16 + 3, 0x01}}},  // beyond both ends
  };
  for (const auto& c : cases) {
    SoftwareDC dc(4, 4);
    dc.bitBlt(c.x, c.y, c.width, c.height, source, c.sourceX, c.sourceY);
    int filled = 0;
    for (int i = 0; i < 16; ++i) filled += dc.bits()[i] != 0;
    EXPECT_EQ(filled, c.width == 2 ? 4 : 2) << c.x << "," << c.y;
    for (auto [at, from] : c.copied)
      EXPECT_EQ(dc.pixel(at % 16, at / 16), 0xFF000000u | static_cast<std::uint32_t>(from)) << c.x << "," << c.y;
  }
  SoftwareDC dc(4, 4);
  dc.bitBlt(0, 0, 4, 4, source, 4, 0);  // nothing of the source
  dc.bitBlt(0, 0, -1, 4, source, 0, 0);
  EXPECT_EQ(dc.pixel(0, 0), 0u);
}

TEST(SoftwareDC, BlendsFollowThePremultipliedFormula) {
  struct Case {
    std::uint32_t dst, src;
    std::uint8_t constantAlpha;
  };
  const Case cases[] = {
      {0xFF204060, 0x80400000, 255}, {0xFF204060, 0xFFFFFFFF, 128}, {0xFF000000, 0x00000000, 255},
      {0x00000000, 0x7F7F7F7F, 255}, {0xFFFFFFFF, 0x40102030, 200}, {0x80402010, 0xC0A08060, 77},
  };
  for (const auto& c : cases) {
    SoftwareDC dc(1, 1);
    dc.bits()[0] = c.dst;
    dc.alphaBlend(0, 0, Bitmap32{1, 1, {c.src}}, c.constantAlpha);
    const double ca = c.constantAlpha / 255.0, sa = (c.src >> 24) / 255.0 * ca;
    for (int shift = 0; shift < 32; shift += 8) {
      const double expected = ((c.src >> shift) & 0xFF) * ca + ((c.dst >> shift) & 0xFF) * (1 - sa);
      EXPECT_NEAR(static_cast<double>((dc.pixel(0, 0) >> shift) & 0xFF), expected, 1.0)
          << std::hex << c.dst << " " << c.src << " channel " << shift;
    }
  }
}

TEST(SoftwareDC, StretchScalesWithBoxOrBilinearFilter) {
  // Box averages when shrinking: alternate black and white become grey.
  const std::uint32_t stripes[] = {0xFF000000, 0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF};
  SoftwareDC box(2, 1);
  ASSERT_TRUE(box.stretch({0, 0, 2, 1}, stripes, 4, 1, 4, StretchMode::Box));
  EXPECT_NEAR(static_cast<int>(box.pixel(0, 0) & 0xFF), 0x80, 2);
  EXPECT_NEAR(static_cast<int>(box.pixel(1, 0) & 0xFF), 0x80, 2);
  // Bilinear growth passes from black to white through grey.
  const std::uint32_t two[] = {0xFF000000, 0xFFFFFFFF};
  SoftwareDC bilinear(8, 1);
  ASSERT_TRUE(bilinear.stretch({0, 0, 8, 1}, two, 2, 1, 2, StretchMode::Bilinear));
  EXPECT_LT(bilinear.pixel(0, 0) & 0xFF, 0x40u);
  EXPECT_GT(bilinear.pixel(7, 0) & 0xFF, 0xC0u);
  int greys = 0;
  for (int x = 0; x < 8; ++x) {
    const auto g = bilinear.pixel(x, 0) & 0xFF;
    if (g > 0x20 && g < 0xE0) ++greys;
  }
  EXPECT_GE(greys, 2);
  EXPECT_FALSE(box.stretch({0, 0, 0, 1}, two, 2, 1, 2, StretchMode::Box));
  EXPECT_FALSE(box.stretch({0, 0, 8, 1}, two, 2, 1, 1, StretchMode::Box));  // stride below width
  // Parts outside the buffer are clipped.
  const std::uint32_t white[] = {kWhite, kWhite};
  SoftwareDC small(4, 4);
  EXPECT_TRUE(small.stretch({-8, -8, 8, 8}, white, 2, 1, 2, StretchMode::Box));
  EXPECT_GE(small.pixel(0, 0) & 0xFF, 0xF8u);  // libyuv's growth rounds down a little
  EXPECT_GE(small.pixel(3, 3) & 0xFF, 0xF8u);
  EXPECT_FALSE(small.stretch({-(1 << 28), -(1 << 28), 1 << 28, 1 << 28}, white, 2, 1, 2, StretchMode::Box));
}

class SoftwareDCOnX : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.ready()); }
  testing::XvfbDisplay xvfb_;
};

std::vector<std::uint32_t> pixelsOf(const SoftwareDC& dc) {
  return {dc.bits(), dc.bits() + dc.width() * dc.height()};
}

std::vector<std::uint32_t> textPixels(const std::string& text, const RECT& box, UINT format) {
  SoftwareDC dc(200, 30);
  dc.setTextColor(RGB(255, 255, 255));
  RECT r = box;
  EXPECT_GT(dc.drawText(text, &r, format), 0);
  return pixelsOf(dc);
}

TEST_F(SoftwareDCOnX, EllipsisEndsTextThatDoesNotFit) {
  onGuiThread([] {
    const std::string text = "Presentation from a participant with a long name";
    const RECT box{10, 0, 130, 30};
    const UINT centred = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
    const auto drawn = textPixels(text, box, centred | DT_END_ELLIPSIS);
    // The picture is that of some prefix followed by "..." drawn without the flag.
    bool matched = false;
    for (std::size_t n = 0; n < text.size() && !matched; ++n)
      matched = textPixels(text.substr(0, n) + "...", box, centred) == drawn;
    EXPECT_TRUE(matched);
    // Nothing is drawn outside the rectangle.
    for (int y = 0; y < 30; ++y) {
      EXPECT_EQ(drawn[static_cast<std::size_t>(y * 200 + 9)], 0u);
      EXPECT_EQ(drawn[static_cast<std::size_t>(y * 200 + 130)], 0u);
    }
    // Text that fits is drawn as it stands.
    EXPECT_EQ(textPixels("Hi", box, centred | DT_END_ELLIPSIS), textPixels("Hi", box, centred));

    SoftwareDC dc(10, 10);
    RECT one{0, 0, 100, 0}, wrapped{0, 0, 100, 0};
    const int line = dc.drawText("one two three four five six", &one, DT_CALCRECT | DT_SINGLELINE);
    ASSERT_GT(line, 0);
    EXPECT_GT(one.right, 0);
    EXPECT_EQ(one.bottom, line);
    EXPECT_GE(dc.drawText("one two three four five six", &wrapped, DT_CALCRECT | DT_WORDBREAK), 2 * line);
    EXPECT_LE(wrapped.right, 100);
    EXPECT_EQ(pixelsOf(dc), std::vector<std::uint32_t>(100, 0u));  // measuring draws nothing
  });
}

// Draws a pattern into a window, presents it and reads the window back.
std::vector<std::uint32_t> presentedPixels() {
  std::vector<std::uint32_t> read;
  onGuiThread([&] {
    WNDCLASS c;
    c.lpfnWndProc = DefWindowProc;
    c.lpszClassName = "Presented";
    RegisterClass(c);
    const HWND window = CreateWindowEx(0, "Presented", "", WS_POPUP | WS_VISIBLE, 10, 10, 40, 30, 0, nullptr);
    ASSERT_NE(window, 0u);
    SoftwareDC dc(40, 30);
    dc.fillRect({0, 0, 40, 30}, RGB(10, 20, 30));
    dc.fillRoundRect({5, 5, 35, 25}, 6, 6, RGB(200, 100, 50));
    dc.alphaBlend(0, 0, Bitmap32{2, 1, {0x80800000, 0x40004000}});
    ASSERT_TRUE(dc.present(window, 0, 0));
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XImage* image = XGetImage(display, window, 0, 0, 40, 30, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        const auto got = static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
        EXPECT_EQ(got, dc.pixel(x, y) & 0xFFFFFF) << x << "," << y;
        read.push_back(got);
      }
    XDestroyImage(image);
    XCloseDisplay(display);
    DestroyWindow(window);
    UnregisterClass("Presented");
  });
  return read;
}

TEST_F(SoftwareDCOnX, PresentationShowsTheBufferWithAndWithoutSharedMemory) {
  const auto shared = presentedPixels();
  ASSERT_EQ(shared.size(), 40u * 30);
  testing::XvfbDisplay::Options options;
  options.missingExtensions = {"MIT-SHM"};
  testing::XvfbDisplay plain(options);
  ASSERT_TRUE(plain.ready());
  EXPECT_EQ(presentedPixels(), shared);
}

}  // namespace
}  // namespace kst::platform
