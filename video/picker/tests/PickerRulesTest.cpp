/*
 * Pins down the window picker's rules with tables of inputs and expected answers: the name shown
 * for a program path, the cutting of titles, the bits returned when the monitor layout changes,
 * and the choice and scaling of icons. The layout test checks the returned bits together with the
 * captured log text, so the wording of those log lines is part of what it fixes. The icon tests
 * build raw word lists with entry and join, and read the result back with pixel, comparing through
 * near where scaling may round.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "talk/tests/LogCapture.h"
#include "video/picker/NetWmIcon.h"
#include "video/picker/PickerRules.h"

namespace talk_base {
namespace {

// The result is the whole path without its last extension, not the base name. Dots in directories,
// as in Office.16, do not count, and a last element that starts with its only dot vanishes, so
// /srv/.hidden gives /srv/.
TEST(PickerRulesTest, ApplicationNameDropsOnlyTheLastElementsExtension) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/usr/bin/xterm", "/usr/bin/xterm"},
      {"/opt/tools/run.sh", "/opt/tools/run"},
      {"/usr/lib/x86_64-linux-gnu/helper", "/usr/lib/x86_64-linux-gnu/helper"},
      {"/home/a.b/c.d/app.tar.gz", "/home/a.b/c.d/app.tar"},
      {"C:\\Program Files\\Office.16\\POWERPNT.EXE", "C:\\Program Files\\Office.16\\POWERPNT"},
      {"/srv/.hidden", "/srv/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(applicationNameFromImagePath(c.path), c.name) << c.path;
}

// The limit counts characters, not bytes: 600 two-byte characters are cut to 500, which is 1000
// bytes.
TEST(PickerRulesTest, TitlesAreCutAtFiveHundredCharactersOnACharacterBoundary) {
  EXPECT_EQ(cutWindowTitle(std::string(500, 'a')), std::string(500, 'a'));
  EXPECT_EQ(cutWindowTitle(std::string(501, 'a')), std::string(500, 'a'));
  // Two-byte and four-byte characters are kept whole.
  std::string accented;
  for (int i = 0; i < 600; ++i) accented += "\xC3\xA9";
  const std::string cut = cutWindowTitle(accented);
  EXPECT_EQ(cut.size(), 1000u);
  EXPECT_EQ(cut, accented.substr(0, 1000));
  // 499 letters and one four-byte character make exactly 500 characters in 503 bytes, so only the
  // tail is dropped.
  const std::string mixed = std::string(499, 'x') + "\xF0\x9F\x98\x80" + "tail";
  EXPECT_EQ(cutWindowTitle(mixed), std::string(499, 'x') + "\xF0\x9F\x98\x80");
}

// Routes the log into log_ for each test. The member's initializer runs before the constructor
// body, so the stream gets a live object, and the destructor resets logging so that no later test
// writes into this capture.
class LayoutTest : public ::testing::Test {
 protected:
  LayoutTest() { LogMessage::AddLogToStream(new testing::CaptureStream(log_), LS_INFO); }
  ~LayoutTest() override { testing::resetLogging(); }
  std::shared_ptr<testing::CapturedText> log_ = std::make_shared<testing::CapturedText>();
};

TEST_F(LayoutTest, DecisionFollowsTheSharedMonitor) {
  // The first number is the handle that `shared` is matched against, and the last flag marks the
  // primary. Each variant of left changes one of these alone, so its row tests just that
  // difference.
  const DesktopDescription left{11, 0, "", true}, right{22, 1, "", false}, leftNotPrimary{11, 0, "", false},
      other{33, 0, "", true};
  const struct {
    const char* name;
    DesktopDescriptionList before, after;
    // 0 means that no monitor is shared, as with an application share. Such a share ends when a
    // monitor is added, yet survives the single monitor being replaced.
    kst::platform::HMONITOR shared;
    unsigned bits;
    const char* logged;
  } cases[] = {
      {"second unplugged, first shared", {left, right}, {left}, 11, kLayoutChanged,
       "Supressing end sharing as shared monitor is still active"},
      {"shared second unplugged", {left, right}, {left}, 22, kLayoutChanged | kEndSharing, "endSharing: 1"},
      {"application shared, monitor added", {left}, {left, right}, 0, kLayoutChanged | kEndSharing, "endSharing: 1"},
      {"single monitor resized", {left}, {left}, 11, 0, "Supressing end sharing as single monitor before and after"},
      {"single monitor replaced", {left}, {other}, 0, kLayoutChanged,
       "Supressing end sharing as single monitor before and after"},
      {"primary moved", {left, right}, {leftNotPrimary, right}, 22, kLayoutChanged, "shared monitor is still active"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(onMonitorLayoutChanged(c.before, c.after, c.shared), c.bits) << c.name;
    const std::string text = log_->take();
    EXPECT_NE(text.find(c.logged), std::string::npos) << c.name << "\n" << text;
    EXPECT_NE(text.find("=== Monitor layout has changed, sharedId: "), std::string::npos) << c.name;
  }
}

// Builds one icon entry in the layout netWmIconImage reads: width, height, then width times height
// pixels. A 16 by 16 entry is therefore 258 words long.
std::vector<std::uint32_t> entry(std::uint32_t w, std::uint32_t h, std::uint32_t argb) {
  std::vector<std::uint32_t> words{w, h};
  words.insert(words.end(), static_cast<std::size_t>(w) * h, argb);
  return words;
}

// Keeps the given order, which lets a test put the largest entry first and show that position does
// not decide the choice.
std::vector<std::uint32_t> join(std::initializer_list<std::vector<std::uint32_t>> parts) {
  std::vector<std::uint32_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Whether two 0xAARRGGBB colours differ by at most 3 in every channel: box scaling in fixed
// point may lose that much on a non-integer factor.
bool near(std::uint32_t a, std::uint32_t b) {
  // The channels are compared one by one as signed numbers, so a difference in either direction
  // counts: 0xFF and 0xFC pass, 0xFF and 0xFB do not.
  for (int shift = 0; shift < 32; shift += 8)
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 3) return false;
  return true;
}

// The colour of the pixel at (x, y) as 0xAARRGGBB.
std::uint32_t pixel(const std::vector<std::uint8_t>& image, int width, int x, int y) {
  // The image holds four bytes per pixel in the order blue, green, red, alpha, without padding
  // between rows.
  const std::uint8_t* p = &image[(static_cast<std::size_t>(y) * width + x) * 4];
  return static_cast<std::uint32_t>(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
}

TEST(NetWmIconTest, TheSmallestCoveringEntryIsScaledElseTheLargest) {
  // Each size has its own colour, so the colour of the result tells which entry was scaled.
  const auto small = entry(16, 16, 0xFF0000FF), middle = entry(48, 48, 0xFF00FF00), large = entry(64, 64, 0xFFFF0000);
  const struct {
    const char* name;
    std::vector<std::uint32_t> words;
    int size;
    // 0 is the answer when no entry is usable: the image still has its full size but is
    // transparent. In the overflow row the product of the sides wraps to 1 in 32 bits, which would
    // match the one pixel word given, so the size has to be computed wider.
    std::uint32_t colour;
  } cases[] = {
      {"covering", join({large, small, middle}), 32, 0xFF00FF00},
      {"exact", join({large, small, middle}), 16, 0xFF0000FF},
      {"none covers", join({small, middle}), 96, 0xFF00FF00},
      {"entry past the end skipped", join({small, {64, 64, 1, 2, 3}}), 32, 0xFF0000FF},
      {"zero side passed over", join({{0, 7}, middle}), 24, 0xFF00FF00},
      {"sides overflowing 32 bits", join({{0xFFFFFFFF, 0xFFFFFFFF, 1}}), 8, 0},
      {"no property", {}, 8, 0},
      {"half a header", {5}, 8, 0},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> image = netWmIconImage(c.words, c.size, c.size);
    ASSERT_EQ(image.size(), static_cast<std::size_t>(c.size) * c.size * 4) << c.name;
    // The first and last pixels are checked, so an image filled only in part fails.
    EXPECT_PRED2(near, pixel(image, c.size, 0, 0), c.colour) << c.name;
    EXPECT_PRED2(near, pixel(image, c.size, c.size - 1, c.size - 1), c.colour) << c.name;
  }
  // An empty target gives an empty result, unlike a missing source, which gives a transparent
  // image.
  EXPECT_TRUE(netWmIconImage(small, 0, 16).empty());
}

TEST(NetWmIconTest, BoxScalingAveragesAndKeepsAlpha) {
  // Left half opaque white, right half transparent black, scaled 4x2 -> 2x1.
  std::vector<std::uint32_t> words{4, 2};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) words.push_back(x < 2 ? 0xFFFFFFFF : 0x00000000);
  // Each target pixel covers a block of two by two: the left block is all white and the right one
  // all clear, so neither mixes.
  const std::vector<std::uint8_t> image = netWmIconImage(words, 2, 1);
  EXPECT_EQ(pixel(image, 2, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(pixel(image, 2, 1, 0), 0x00000000u);
  // One pixel now covers four white and four clear ones. The mean is 127.5, hence 0x80 with a
  // tolerance of 1 for alpha and colour alike.
  const std::vector<std::uint8_t> one = netWmIconImage(words, 1, 1);
  EXPECT_NEAR(one[3], 0x80, 1);
  EXPECT_NEAR(one[0], 0x80, 1);
}

// Exactly four times as wide and an even, not fourfold, whole factor as tall as the thumbnail: a
// window's icon or a page's thumbnail size may ask for it, and libyuv's box path aborts there.
TEST(NetWmIconTest, FourTimesAsWideAndAnEvenFactorTallStillScales) {
  // The width factor is 4 in every row, while the height factors are 10, 6, 10 and 8.
  const struct {
    std::uint32_t width, height;
    int targetWidth, targetHeight;
  } cases[] = {{4, 10, 1, 1}, {8, 12, 2, 2}, {128, 120, 32, 12}, {4, 8, 1, 1}};
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> image = netWmIconImage(entry(c.width, c.height, 0xFF00FF00), c.targetWidth, c.targetHeight);
    ASSERT_EQ(image.size(), static_cast<std::size_t>(c.targetWidth) * c.targetHeight * 4) << c.width << "x" << c.height;
    EXPECT_PRED2(near, pixel(image, c.targetWidth, c.targetWidth - 1, c.targetHeight - 1), 0xFF00FF00u)
        << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace talk_base
