/*
 * Supplies a bitmap for a system cursor id. The pictures are drawn as text rows, turned into
 * 32-bit pixels by fromArt, or computed in noSign; withBadge combines two of them into one.
 * makeTable builds the whole set once, and cursorImage looks ids up in it, falling back to the
 * arrow.
 */
#include "CursorImages.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>
#include <vector>

namespace {

using kst::platform::Bitmap32;
using Art = std::vector<std::string_view>;

// Both colours have a nonzero top byte, so even black differs from 0, the transparent pixel that
// withBadge skips.
constexpr std::uint32_t kBlack = 0xFF000000, kWhite = 0xFFFFFFFF;

// 'X' black, 'o' white, anything else transparent.
Bitmap32 fromArt(const Art& art) {
  Bitmap32 b;
  b.height = static_cast<int>(art.size());
  // The longest row sets the width. Shorter rows leave their right side transparent, so the art
  // needs leading spaces but no trailing ones: "   X" in the I-beam fills 4 of 7 columns.
  for (auto row : art) b.width = std::max(b.width, static_cast<int>(row.size()));
  b.pixels.assign(static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height), 0);
  for (int y = 0; y < b.height; ++y)
    for (std::size_t x = 0; x < art[static_cast<std::size_t>(y)].size(); ++x) {
      const char c = art[static_cast<std::size_t>(y)][x];
      if (c == 'X' || c == 'o')
        b.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(b.width) + x] = c == 'X' ? kBlack : kWhite;
    }
  return b;
}

// Draws the badge's opaque pixels over base at (x, y), growing base as needed.
Bitmap32 withBadge(Bitmap32 base, const Bitmap32& badge, int x, int y) {
  Bitmap32 out;
  // The result covers both pictures. The 11 x 17 arrow with the 11 x 14 wait badge at (10, 10)
  // gives max(11, 21) by max(17, 24), so 21 x 24. The offsets must not be negative, since put does
  // no clipping.
  out.width = std::max(base.width, x + badge.width);
  out.height = std::max(base.height, y + badge.height);
  out.pixels.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height), 0);
  // Copies only nonzero pixels, so whatever lies under a transparent part of the badge stays
  // visible.
  auto put = [&](const Bitmap32& from, int ox, int oy) {
    for (int r = 0; r < from.height; ++r)
      for (int c = 0; c < from.width; ++c)
        if (auto p = from.pixels[static_cast<std::size_t>(r * from.width + c)])
          out.pixels[static_cast<std::size_t>((r + oy) * out.width + c + ox)] = p;
  };
  // The base goes first; where both have a pixel, the badge wins.
  put(base, 0, 0);
  put(badge, x, y);
  return out;
}

const Art kArrow = {
    "X",           "XX",          "XoX",          "XooX",        "XoooX",        "XooooX",      "XoooooX",
    "XooooooX",    "XoooooooX",   "XooooooooX",   "XoooooXXXXX", "XooXooX",      "XoX XooX",    "XX  XooX",
    "X    XooX",   "     XooX",   "      XX",
};
const Art kIBeam = {
    "XXX XXX", "   X", "   X", "   X", "   X", "   X", "   X", "   X",
    "   X",    "   X", "   X", "   X", "   X", "   X", "XXX XXX",
};
const Art kHand = {
    "     XX",           "    XooX",          "    XooX",         "    XooX",          "    XooXXX",
    "    XooXooXXX",     "    XooXooXooXX",   " XX XooXooXooXoX", "XooXXooooooooXoX", "XoooXoooooooooooX",
    " XooXooooooooooX",  "  XoXooooooooooX",  "  XoooooooooooX",  "   XooooooooooX",  "    XoooooooooX",
    "    XooooooooX",    "     XooooooX",     "     XXXXXXXX",
};
const Art kCross = {
    "        X", "        X", "        X", "        X", "        X", "        X", "        X", "        X",
    "XXXXXXXXXXXXXXXXX",
    "        X", "        X", "        X", "        X", "        X", "        X", "        X", "        X",
};
const Art kSizeWE = {
    "    X           X",
    "   XX           XX",
    "  XoX           XoX",
    " XooXXXXXXXXXXXXXooX",
    "XoooooooooooooooooooX",
    " XooXXXXXXXXXXXXXooX",
    "  XoX           XoX",
    "   XX           XX",
    "    X           X",
};
const Art kSizeNS = {
    "    X",      "   XoX",    "  XoooX",   " XoooooX",  "XXXXoXXXX", "   XoX",    "   XoX",
    "   XoX",     "   XoX",    "   XoX",    "   XoX",    "   XoX",    "   XoX",    "   XoX",
    "   XoX",     "   XoX",    "XXXXoXXXX", " XoooooX",  "  XoooX",   "   XoX",    "    X",
};
const Art kSizeNWSE = {
    "XXXXXXX",          "XoooooX",          "XooooX",           "XoooooX",         "XoXXoooX",
    "XX  XoooX",        "X    XoooX",       "      XoooX",      "       XoooX   X", "        XoooX XX",
    "         XoooXXoX", "          XoooooX", "           XooooX", "          XoooooX", "          XXXXXXX",
};
const Art kSizeNESW = {
    "        XXXXXXX",   "        XoooooX",   "         XooooX",  "        XoooooX",  "       XoooXXoX",
    "      XoooX  XX",   "     XoooX    X",   "    XoooX",        "X  XoooX",         "XX XoooX",
    "XoXXoooX",          "XoooooX",           "XooooX",           "XoooooX",          "XXXXXXX",
};
const Art kSizeAll = {
    "         X",          "        XoX",         "       XoooX",        "      XoooooX",
    "     XXXXoXXXX",      "    XX   XoX   XX",   "   XoX   XoX   XoX",  "  XooXXXXXoXXXXXooX",
    " XoooooooooooooooooX", "  XooXXXXXoXXXXXooX", "   XoX   XoX   XoX",  "    XX   XoX   XX",
    "     XXXXoXXXX",      "      XoooooX",        "       XoooX",        "        XoX",
    "         X",
};
// Used both as a cursor of its own and as the badge on the arrow, so a change here alters two
// table entries.
const Art kWait = {
    "XXXXXXXXXXX", "XoooooooooX", " XoooooooX", " XoXoXoXoX", "  XoXoXoX", "   XoXoX", "    XoX",
    "    XoX",     "   XoooX",    "  XoooooX",  " XooXoXooX", " XoXoXoXoX", "XoXoXoXoXoX", "XXXXXXXXXXX",
};
const Art kUpArrow = {
    "    X",  "   XoX", "  XoooX", " XoooooX", "XoooooooX", "XXXXoXXXX", "   XoX", "   XoX", "   XoX",
    "   XoX", "   XoX", "   XoX",  "   XoX",   "   XoX",    "   XXX",
};
// Used only as a badge, placed to the right of the arrow.
const Art kQuestion = {
    " XXXXX", "XoooooX", "XoXXXooX", " X  XooX", "   XooX", "  XooX", "  XooX", "  XXXX", "  XooX", "  XXXX",
};

// The "no" sign: a ring with a diagonal bar, drawn at 19 x 19.
Bitmap32 noSign() {
  Bitmap32 b;
  b.width = b.height = 19;
  b.pixels.assign(19 * 19, 0);
  // The middle pixel of 0 to 18, so the sign is symmetric about it.
  const double c = 9.0;
  for (int y = 0; y < 19; ++y)
    for (int x = 0; x < 19; ++x) {
      const double dx = x - c, dy = y - c, r = std::sqrt(dx * dx + dy * dy);
      // Distance from the diagonal dx = dy, which runs from top left to bottom right.
      const double bar = std::abs(dx - dy) / std::sqrt(2.0);
      const bool ring = r >= 6.0 && r <= 9.0, slash = bar <= 1.5 && r <= 9.0;
      // A thin outline just outside the white shapes. On the middle row, dx = 2 gives bar 1.41 and
      // is white, dx = 3 gives 2.12 and is black, and dx = 4 gives 2.83 and stays transparent.
      const bool edge = (r > 9.0 && r <= 9.6) || (r >= 5.4 && r < 6.0 && bar > 1.5) || (bar > 1.5 && bar <= 2.2 && r < 6.0);
      auto& p = b.pixels[static_cast<std::size_t>(y * 19 + x)];
      // White is tested first, so the outline never cuts into the ring or the bar.
      if (ring || slash) p = kWhite;
      else if (edge) p = kBlack;
    }
  return b;
}

// Keys are the ids that cursorImage receives. The entry 32512 must stay, because it is the
// fallback for the ids not listed, such as 32647.
std::map<std::int32_t, Bitmap32> makeTable() {
  std::map<std::int32_t, Bitmap32> t;
  t[32512] = fromArt(kArrow);
  t[32513] = fromArt(kIBeam);
  t[32514] = fromArt(kWait);
  t[32515] = fromArt(kCross);
  t[32516] = fromArt(kUpArrow);
  t[32642] = fromArt(kSizeNWSE);
  t[32643] = fromArt(kSizeNESW);
  t[32644] = fromArt(kSizeWE);
  t[32645] = fromArt(kSizeNS);
  t[32646] = fromArt(kSizeAll);
  t[32648] = noSign();
  t[32649] = fromArt(kHand);
  t[32650] = withBadge(fromArt(kArrow), fromArt(kWait), 10, 10);
  t[32651] = withBadge(fromArt(kArrow), fromArt(kQuestion), 11, 0);
  return t;
}

}  // namespace

// The table is built on the first call, and C++ makes that initialization safe when threads race
// to it. It is const afterwards, so the returned reference stays valid until static objects are
// destroyed at exit.
const Bitmap32& cursorImage(std::int32_t systemCursorId) {
  static const auto table = makeTable();
  auto it = table.find(systemCursorId);
  // at() is needed because operator[] does not work on a const map; it would throw if the arrow
  // entry were gone.
  return it != table.end() ? it->second : table.at(32512);
}
