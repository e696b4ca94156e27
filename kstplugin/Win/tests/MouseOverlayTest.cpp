// The cursor overlay: where the cursor lands and which image it draws.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "CursorImages.h"
#include "MouseOverlay.h"

namespace {

using kst::platform::SoftwareDC;

// The top-left opaque pixel of what the overlay drew, scanning rows first.
std::pair<int, int> drawnAt(MouseOverlay& overlay, int width, int height) {
  SoftwareDC dc(width, height);
  overlay.draw(dc);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (dc.pixel(x, y)) return {x, y};
  return {-1, -1};
}

std::vector<std::uint32_t> drawn(int type) {
  MouseOverlay overlay;
  overlay.loadCursorImage(type);
  SoftwareDC dc(40, 40);
  overlay.draw(dc);
  return {dc.bits(), dc.bits() + 40 * 40};
}

TEST(MouseOverlay, PositionIsAFractionOfTheFrame) {
  struct Case {
    int frameWidth, frameHeight, x, y, atX, atY;
  };
  const Case cases[] = {
      {1280, 720, 32768, 65536, 640, 720},  // the bottom edge
      {0, 0, 50000, 50000, 0, 0},           // no size yet
      {1280, 720, 0, 0, 0, 0},
      {1000, 100, 6554, 32767, 100, 49},    // floored
  };
  for (const auto& c : cases) {
    MouseOverlay overlay;
    if (c.frameWidth) overlay.setFrameSize(c.frameWidth, c.frameHeight);
    overlay.setPosition(c.x, c.y);
    EXPECT_EQ(drawnAt(overlay, 1300, 760), std::make_pair(c.atX, c.atY)) << c.x << "," << c.y;
  }
  // Far outside the picture nothing is drawn, and nothing breaks.
  MouseOverlay overlay;
  overlay.setFrameSize(1 << 30, 1 << 30);
  overlay.setPosition(1 << 30, -(1 << 30));
  EXPECT_EQ(drawnAt(overlay, 64, 64), std::make_pair(-1, -1));
}

TEST(MouseOverlay, ImageFollowsTheCursorType) {
  const auto arrow = drawn(0);
  EXPECT_EQ(arrow[0], 0xFF000000u);  // the arrow's tip at the corner
  EXPECT_EQ(drawn(99), arrow);       // unknown types draw the arrow
  EXPECT_EQ(drawn(-1), arrow);
  EXPECT_NE(drawn(1), arrow);  // I-beam
  EXPECT_EQ(drawn(3), drawn(9));  // both west-east

  std::set<std::vector<std::uint32_t>> images;
  for (int id : {32512, 32513, 32514, 32515, 32516, 32642, 32643, 32644, 32645, 32646, 32648, 32649, 32650, 32651}) {
    const auto& image = cursorImage(id);
    ASSERT_FALSE(image.empty()) << id;
    images.insert(image.pixels);
  }
  EXPECT_EQ(images.size(), 14u);
}

}  // namespace
