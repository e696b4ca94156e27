// The composed picture's copy (formats, padded rows) and the magnification manager's filter list
// and failure answers, over a scripted compose service.
#include <gtest/gtest.h>

#include "kstAppCapture/program/KSTMagnificationManager.h"

namespace kst::appcapture {
namespace {

using platform::capture::ComposedFormat;
using platform::capture::ComposedImage;

// One MagnifierImage serves every copy below, so each expectation also shows that the former size
// and bytes were replaced, and that a refused copy clears the valid mark an earlier success left.
TEST(MagnifierImageCopy, FormatsAndStrides) {
  MagnifierImage image;
  ComposedImage red;
  red.width = 1;
  red.height = 1;
  red.stride = 2;
  red.format = ComposedFormat::kBGR565;
  // The bytes are little-endian, so 00 F8 reads as 0xF800: five red bits set, green and blue zero.
  // Red widens as 31 << 3 = 248, not 255, and lands third because the output order is blue, green,
  // red, alpha. The alpha stays 0.
  red.pixels = {0x00, 0xF8};  // 0xF800
  ASSERT_TRUE(copyRenderedImage(&image, red));
  EXPECT_EQ(image.buffer, (std::vector<std::uint8_t>{0, 0, 248, 0}));

  ComposedImage padded;
  padded.width = 2;
  padded.height = 2;
  // A row holds 2 * 4 = 8 picture bytes and 4 of padding. Each byte's value is its own offset, so
  // 8 to 11 and 20 to 23 must be missing from the result.
  padded.stride = 12;
  padded.format = ComposedFormat::kBGRA32;
  for (int i = 0; i < 24; ++i) padded.pixels.push_back(static_cast<std::uint8_t>(i));
  ASSERT_TRUE(copyRenderedImage(&image, padded));
  EXPECT_EQ(image.width, 2);
  const std::vector<std::uint8_t> rows = {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19};
  EXPECT_EQ(image.buffer, rows);

  ComposedImage other = padded;
  other.format = ComposedFormat::kOther;
  EXPECT_FALSE(copyRenderedImage(&image, other));
  EXPECT_FALSE(image.valid);
  ComposedImage truncated = padded;
  // Twenty bytes still hold every picture byte (12 + 8), yet the copy is refused: the whole 12 * 2
  // = 24 bytes must be there, the last row's padding included.
  truncated.pixels.resize(20);
  EXPECT_FALSE(copyRenderedImage(&image, truncated));
}

struct ScriptedCompose : platform::capture::ComposeService {
  std::vector<platform::HWND>* seenFilter;
  bool fail = false, throws = false;
  explicit ScriptedCompose(std::vector<platform::HWND>* seen) : seenFilter(seen) {}
  bool render(const platform::RECT& source, const std::vector<platform::HWND>& filter,
              ComposedImage* image) override {
    // The throw comes before the filter is recorded and before fail is looked at, so it leaves the
    // seen list alone and wins when both flags are set.
    if (throws) throw platform::capture::ComposeError("bad window");
    *seenFilter = filter;
    if (fail) return false;
    image->width = source.right - source.left;
    image->height = source.bottom - source.top;
    image->stride = image->width * 4;
    image->pixels.assign(static_cast<std::size_t>(image->stride) * image->height, 0x7F);
    return true;
  }
};

TEST(MagnificationManager, FilterListAndFailures) {
  std::vector<platform::HWND> seen;
  auto service = std::make_unique<ScriptedCompose>(&seen);
  // The raw pointer is taken before the move, so that the test can still switch fail and throws
  // while the manager holds the service. It must not be used after destroy().
  ScriptedCompose* compose = service.get();
  KSTMagnificationManager* magnifier = KSTMagnificationManager::get(std::move(service));
  ASSERT_NE(magnifier, nullptr);
  const std::uint8_t* buffer = nullptr;
  EXPECT_EQ(magnifier->getCapturedRGBAFrame(&buffer), -1);  // before set-up
  ASSERT_EQ(magnifier->intialize(0, {0, 0, 4, 2}, true), 0);

  const platform::HWND windows[] = {5, 6};
  magnifier->setWindowFilterList(windows, 2);
  ASSERT_EQ(magnifier->getCapturedRGBAFrame(&buffer), 0);
  EXPECT_EQ(seen, (std::vector<platform::HWND>{5, 6}));
  EXPECT_EQ(buffer[0], 0x7F);
  // Count 0 forgets the stored list but leaves the filter applied as it was.
  magnifier->setWindowFilterList(windows, 0);
  EXPECT_EQ(magnifier->filterCount(), 0u);
  int width = 0, height = 0;
  ASSERT_EQ(magnifier->getCapturedRGBAFrame({0, 0, 3, 3}, &buffer, &width, &height), 0);
  EXPECT_EQ(seen, (std::vector<platform::HWND>{5, 6}));
  EXPECT_EQ(width, 3);

  compose->fail = true;
  EXPECT_EQ(magnifier->getCapturedRGBAFrame(&buffer), -1);
  // fail is still set, but render() tests throws first, so this call takes the exception path: a
  // ComposeError has to end as -1 and not leave the manager.
  compose->throws = true;
  EXPECT_EQ(magnifier->getCapturedRGBAFrame(&buffer), -1);
  magnifier->close();
  magnifier->close();
  KSTMagnificationManager::destroy();
  KSTMagnificationManager::destroy();
}

}  // namespace
}  // namespace kst::appcapture
