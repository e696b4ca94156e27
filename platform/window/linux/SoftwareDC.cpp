/*
 * A software drawing surface: fills, blends, scales and writes text into a buffer of premultiplied
 * 0xAARRGGBB pixels in plain memory, then sends the whole buffer to an X window. Drawing calls
 * first cut their rectangle to the buffer, and the inner loops then index without further checks.
 * Text goes from UTF-8 to code points, then to lines, then glyph by glyph through FreeType, whose
 * coverage is blended like any other source. Presenting tries a shared memory segment first and
 * falls back to an ordinary image request.
 */
#include "platform/window/SoftwareDC.h"

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <ft2build.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include FT_FREETYPE_H

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/window/linux/X11Display.h"

namespace kst::platform {
namespace {

// COLORREF keeps red in the low byte and the buffer keeps blue there, so the two are swapped and
// alpha is set to full: 0x00332211 becomes 0xFF112233.
std::uint32_t opaque(COLORREF c) {
  return 0xFF000000u | ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

// x * a / 255, rounded.
std::uint32_t mul255(std::uint32_t x, std::uint32_t a) {
  // Replaces the division with shifts for factors from 0 to 255. With x = 255 and a = 128, t is
  // 32768, and (32768 + 128) >> 8 gives 128.
  const std::uint32_t t = x * a + 128;
  return (t + (t >> 8)) >> 8;
}

// Premultiplied source-over of one pixel.
std::uint32_t over(std::uint32_t dst, std::uint32_t src) {
  // Half-transparent red 0x80800000 over opaque blue 0xFF0000FF: inverse is 127, so blue drops to
  // 127, red is 128 and alpha is 128 + 127 = 255, giving 0xFF80007F.
  const std::uint32_t inverse = 255 - (src >> 24);
  std::uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const std::uint32_t s = (src >> shift) & 0xFF, d = (dst >> shift) & 0xFF;
    // Capped because a source whose colour exceeds its alpha would otherwise carry into the next
    // channel.
    out |= std::min<std::uint32_t>(255, s + mul255(d, inverse)) << shift;
  }
  return out;
}

// Scales alpha together with the colours, so a premultiplied pixel stays premultiplied.
std::uint32_t scaled(std::uint32_t pixel, std::uint32_t alpha) {
  if (alpha == 255) return pixel;
  std::uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) out |= mul255((pixel >> shift) & 0xFF, alpha) << shift;
  return out;
}

constexpr int kMaxExtent = 32767;  // X's largest window

// The result can be inverted when r lies outside: left 900 to 950 in a width of 800 gives left
// 900, right 800. Callers rely on loops that then do not run, or test for it.
RECT clipped(const RECT& r, int width, int height) {
  return {std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, width), std::min(r.bottom, height)};
}

std::u32string decodeUtf8(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits tell how many continuation bytes follow; -1 marks a byte that
    // cannot start a sequence. E2 82 AC has two and yields 0x20AC.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    // The last continuation byte must lie inside the text, or the loop below would read past its
    // end.
    bool good = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
    for (int k = 1; good && k <= extra; ++k) {
      const auto n = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((n & 0xC0) != 0x80) good = false;
      cp = (cp << 6) | (n & 0x3F);
    }
    // Only one byte is skipped, so what follows a broken sequence is tried again as a start: E2 82
    // 41 gives two replacement characters and then 'A'.
    if (!good) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// One open font of the thread's display, its FreeType face locked while it lives.
class TextFace {
 public:
  // Without a display or a font face_ stays null, so ok() must be checked before any other method
  // is used.
  explicit TextFace(const std::string& pattern) {
    display_ = x11::threadDisplay();
    if (!display_) return;
    font_ = XftFontOpenName(display_, DefaultScreen(display_), pattern.c_str());
    if (font_) face_ = XftLockFace(font_);
  }
  ~TextFace() {
    // The face belongs to the Xft font and has to be unlocked before that font is closed.
    if (face_) XftUnlockFace(font_);
    if (font_) XftFontClose(display_, font_);
  }
  TextFace(const TextFace&) = delete;
  TextFace& operator=(const TextFace&) = delete;

  bool ok() const { return face_ != nullptr; }
  int ascent() const { return font_->ascent; }
  int lineHeight() const { return font_->ascent + font_->descent; }

  // FreeType counts advances in 1/64 pixel, so 544 becomes 8. A glyph that fails to load takes no
  // room, here and in draw(), which keeps measured and drawn widths in step.
  int advance(char32_t c) {
    if (FT_Load_Char(face_, c, FT_LOAD_DEFAULT) != 0) return 0;
    return static_cast<int>(face_->glyph->advance.x >> 6);
  }
  int width(const std::u32string& s) {
    int w = 0;
    for (char32_t c : s) w += advance(c);
    return w;
  }
  // Draws the glyph with its origin at (x, baseline), clipped to clip; the pen's advance.
  int draw(SoftwareDC& dc, char32_t c, int x, int baseline, const RECT& clip, std::uint32_t colour) {
    // Rendering overwrites the face's single glyph slot, so the bitmap is valid only until the
    // next load.
    if (FT_Load_Char(face_, c, FT_LOAD_RENDER) != 0) return 0;
    const FT_GlyphSlot g = face_->glyph;
    const FT_Bitmap& b = g->bitmap;
    // Only 8-bit coverage is painted; a glyph in another format leaves a gap as wide as its
    // advance.
    if (b.pixel_mode == FT_PIXEL_MODE_GRAY) {
      for (unsigned row = 0; row < b.rows; ++row) {
        // bitmap_top counts upward from the baseline: with baseline 20 and bitmap_top 9, the first
        // row lands on y = 11.
        const int y = baseline - g->bitmap_top + static_cast<int>(row);
        if (y < clip.top || y >= clip.bottom) continue;
        for (unsigned col = 0; col < b.width; ++col) {
          const int px = x + g->bitmap_left + static_cast<int>(col);
          if (px < clip.left || px >= clip.right) continue;
          const std::uint32_t coverage = b.buffer[row * static_cast<unsigned>(b.pitch) + col];
          if (!coverage) continue;
          std::uint32_t& d = dc.bits()[static_cast<std::size_t>(y) * static_cast<std::size_t>(dc.width()) +
                                       static_cast<std::size_t>(px)];
          // Coverage acts as extra alpha, which smooths the edges. The index is not checked
          // against the buffer, so clip must already lie within it.
          d = over(d, scaled(colour, coverage));
        }
      }
    }
    return static_cast<int>(g->advance.x >> 6);
  }

 private:
  Display* display_ = nullptr;
  XftFont* font_ = nullptr;
  FT_Face face_ = nullptr;
};

// The longest prefix that fits in width with "..." after it.
std::u32string withEllipsis(TextFace& face, const std::u32string& line, int width) {
  const std::u32string dots = U"...";
  if (face.width(line) <= width) return line;
  std::u32string cut = line;
  while (!cut.empty() && face.width(cut) + face.width(dots) > width) cut.pop_back();
  // When even the dots are too wide, cut ends up empty and the dots are returned alone.
  return cut + dots;
}

// Splits at line breaks, then wraps at spaces, then shortens. At least one line comes back even
// for empty text, so its height is one line.
std::vector<std::u32string> layoutLines(TextFace& face, const std::u32string& text, UINT format, int width) {
  std::vector<std::u32string> lines;
  if (format & DT_SINGLELINE) {
    std::u32string one;
    // Breaks are dropped, not turned into spaces: "a\nb" becomes "ab".
    for (char32_t c : text)
      if (c != U'\n' && c != U'\r') one.push_back(c);
    lines.push_back(one);
  } else {
    std::u32string current;
    for (char32_t c : text) {
      if (c == U'\r') continue;
      if (c == U'\n') {
        lines.push_back(current);
        current.clear();
      } else {
        current.push_back(c);
      }
    }
    // Pushed even when empty, so text ending in a line break has a blank last line.
    lines.push_back(current);
  }
  if ((format & DT_WORDBREAK) && !(format & DT_SINGLELINE) && width > 0) {
    std::vector<std::u32string> wrapped;
    for (const auto& line : lines) {
      std::u32string current;
      std::size_t i = 0;
      // i may equal the size, so an empty line passes through once and a space at the end still
      // yields its empty last word.
      while (i <= line.size()) {
        const std::size_t end = std::min(line.find(U' ', i), line.size());
        const std::u32string word = line.substr(i, end - i);
        const std::u32string joined = current.empty() ? word : current + U' ' + word;
        // With glyphs 10 wide and a width of 50, "aa bb cc" breaks before "cc", as "aa bb" needs
        // exactly 50. A single word wider than the box is kept whole on a line of its own.
        if (!current.empty() && face.width(joined) > width) {
          wrapped.push_back(current);
          current = word;
        } else {
          current = joined;
        }
        i = end + 1;
      }
      wrapped.push_back(current);
    }
    lines = std::move(wrapped);
  }
  if (format & DT_END_ELLIPSIS)
    for (auto& line : lines) line = withEllipsis(face, line, width);
  return lines;
}

}  // namespace

// Negative sizes become an empty buffer, and pixels start fully transparent. The buffer size is
// computed from width_ and height_, so the class must declare those two before pixels_.
SoftwareDC::SoftwareDC(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pixels_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), 0) {}

// Outside the buffer the answer is 0, the same as for a transparent pixel.
std::uint32_t SoftwareDC::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  return pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)];
}

// Overwrites what was there, alpha included, without blending.
void SoftwareDC::fillRect(const RECT& rect, COLORREF colour) {
  const RECT r = clipped(rect, width_, height_);
  const std::uint32_t p = opaque(colour);
  for (int y = r.top; y < r.bottom; ++y)
    std::fill_n(pixels_.begin() + static_cast<std::ptrdiff_t>(y) * width_ + r.left, std::max(r.right - r.left, 0), p);
}

bool SoftwareDC::insideRoundRect(const RECT& rect, int ellipseWidth, int ellipseHeight, int x, int y) {
  if (x < rect.left || x >= rect.right || y < rect.top || y >= rect.bottom) return false;
  // The ellipse sizes are full diameters, so they are halved, and they are capped at the rectangle
  // so that opposite corners cannot overlap.
  const double rx = std::min(ellipseWidth, rect.right - rect.left) / 2.0;
  const double ry = std::min(ellipseHeight, rect.bottom - rect.top) / 2.0;
  if (rx <= 0 || ry <= 0) return true;
  // The corner's ellipse centre; pixels are tested at their centres.
  const double px = x + 0.5, py = y + 0.5;
  // Away from the corners the centre is the pixel itself and the distance is 0. In a 10x10
  // rectangle with a 4x4 ellipse, pixel (0, 0) gives 0.75² + 0.75² = 1.125 and is outside; pixel
  // (1, 0) gives 0.625 and is inside.
  const double cx = px < rect.left + rx ? rect.left + rx : px > rect.right - rx ? rect.right - rx : px;
  const double cy = py < rect.top + ry ? rect.top + ry : py > rect.bottom - ry ? rect.bottom - ry : py;
  const double dx = (px - cx) / rx, dy = (py - cy) / ry;
  return dx * dx + dy * dy <= 1.0;
}

void SoftwareDC::fillRoundRect(const RECT& rect, int ellipseWidth, int ellipseHeight, COLORREF colour) {
  // Only the loops use the clipped rectangle. The corner test gets the full one, so a shape cut
  // off by the buffer's edge does not grow new round corners there.
  const RECT r = clipped(rect, width_, height_);
  const std::uint32_t p = opaque(colour);
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x)
      if (insideRoundRect(rect, ellipseWidth, ellipseHeight, x, y))
        pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)] = p;
}

void SoftwareDC::alphaBlend(int x, int y, const Bitmap32& source, std::uint8_t constantAlpha) {
  // A bitmap with fewer pixels than its size claims is skipped, since the loop indexes by that
  // size.
  if (source.empty() || source.pixels.size() < static_cast<std::size_t>(source.width) * source.height) return;
  const RECT r = clipped({x, y, x + source.width, y + source.height}, width_, height_);
  for (int dy = r.top; dy < r.bottom; ++dy)
    for (int dx = r.left; dx < r.right; ++dx) {
      // The clip only shrinks the rectangle, so dx - x and dy - y stay within the source.
      const std::uint32_t s = scaled(
          source.pixels[static_cast<std::size_t>(dy - y) * static_cast<std::size_t>(source.width) +
                        static_cast<std::size_t>(dx - x)],
          constantAlpha);
      std::uint32_t& d = pixels_[static_cast<std::size_t>(dy) * static_cast<std::size_t>(width_) +
                                 static_cast<std::size_t>(dx)];
      d = over(d, s);
    }
}

void SoftwareDC::bitBlt(int x, int y, int width, int height, const SoftwareDC& source, int sourceX, int sourceY) {
  // Trim the rectangle until both ends lie inside their buffers.
  const int left = std::max({0, -x, -sourceX}), top = std::max({0, -y, -sourceY});
  // left, top, right and bottom are offsets into the copied area, shared by both sides. With x =
  // -3, width 10 and enough room elsewhere, columns 3 to 9 of the area go to buffer columns 0 to
  // 6.
  const int right = std::min({width, width_ - x, source.width_ - sourceX});
  const int bottom = std::min({height, height_ - y, source.height_ - sourceY});
  if (right <= left || bottom <= top) return;
  for (int row = top; row < bottom; ++row)
    std::memmove(&pixels_[static_cast<std::size_t>(y + row) * static_cast<std::size_t>(width_) +
                          static_cast<std::size_t>(x + left)],
                 &source.pixels_[static_cast<std::size_t>(sourceY + row) * static_cast<std::size_t>(source.width_) +
                                 static_cast<std::size_t>(sourceX + left)],
                 static_cast<std::size_t>(right - left) * 4);
}

// sourceStride is in pixels and becomes bytes for libyuv. False means bad or refused arguments or
// a failed scale, while a target wholly out of view counts as success.
bool SoftwareDC::stretch(const RECT& dest, const std::uint32_t* source, int sourceWidth, int sourceHeight,
                         int sourceStride, StretchMode mode) {
  const int w = dest.right - dest.left, h = dest.bottom - dest.top;
  if (!source || sourceWidth <= 0 || sourceHeight <= 0 || sourceStride < sourceWidth || w <= 0 || h <= 0)
    return false;
  const RECT r = clipped(dest, width_, height_);
  if (r.right <= r.left || r.bottom <= r.top) return true;  // nothing of it shows
  // libyuv computes the clip's offset in int; rectangles beyond any screen are refused.
  if (w > kMaxExtent || h > kMaxExtent ||
      static_cast<std::int64_t>(r.top - dest.top) * width_ * 4 + static_cast<std::int64_t>(r.left - dest.left) * 4 >
          INT32_MAX)
    return false;
  // Only the visible part is scaled, straight into the buffer; libyuv offsets the origin by the clip.
  const auto origin = reinterpret_cast<std::uintptr_t>(pixels_.data()) +
                      static_cast<std::uintptr_t>((static_cast<std::intptr_t>(dest.top) * width_ + dest.left) * 4);
  // The origin is worked out as an integer because it may lie before the buffer. With dest.left =
  // -10 and top 0 it is 40 bytes early, and the clip offset of 10 pixels brings the first write
  // back to pixel 0.
  return libyuv::ARGBScaleClip(reinterpret_cast<const std::uint8_t*>(source), sourceStride * 4, sourceWidth,
                               sourceHeight, reinterpret_cast<std::uint8_t*>(origin), width_ * 4, w, h,
                               r.left - dest.left, r.top - dest.top, r.right - r.left, r.bottom - r.top,
                               mode == StretchMode::Box ? libyuv::kFilterBox : libyuv::kFilterBilinear) == 0;
}

// Returns the height of all lines, whether drawn or only measured, and 0 without a rectangle or
// font. The font is opened and closed again within each call.
int SoftwareDC::drawText(const std::string& text, RECT* rect, UINT format) {
  if (!rect) return 0;
  TextFace face(font_);
  if (!face.ok()) return 0;
  const int boxWidth = rect->right - rect->left;
  const auto lines = layoutLines(face, decodeUtf8(text), format, boxWidth);
  const int lineHeight = face.lineHeight();
  const int height = lineHeight * static_cast<int>(lines.size());
  // Only measures: the caller's rectangle shrinks or grows to the text and nothing is drawn.
  // Wrapping has already used the width that came in.
  if (format & DT_CALCRECT) {
    int widest = 0;
    for (const auto& line : lines) widest = std::max(widest, face.width(line));
    rect->right = rect->left + widest;
    rect->bottom = rect->top + height;
    return height;
  }
  int top = rect->top;
  // Two lines of 15 in a box from 0 to 40 start at 5. Text taller than the box starts above it,
  // and the clip cuts both ends.
  if (format & DT_VCENTER) top = rect->top + (rect->bottom - rect->top - height) / 2;
  else if (format & DT_BOTTOM) top = rect->bottom - height;
  // Bounds the text by box and buffer at once, which draw() depends on for its unchecked index.
  const RECT clip = clipped(*rect, width_, height_);
  const std::uint32_t colour = opaque(textColour_);
  for (const auto& line : lines) {
    const int w = face.width(line);
    int x = rect->left;
    if (format & DT_CENTER) x = rect->left + (boxWidth - w) / 2;
    else if (format & DT_RIGHT) x = rect->right - w;
    for (char32_t c : line) x += face.draw(*this, c, x, top + face.ascent(), clip, colour);
    top += lineHeight;
  }
  return height;
}

namespace {

// XShmPutImage through a segment of our own; false when the server has no MIT-SHM or cannot
// reach the segment (another IPC namespace).
bool putShared(Display* display, Visual* visual, int depth, Drawable target, GC gc, const std::uint32_t* pixels,
               unsigned w, unsigned h, int x, int y) {
  if (!XShmQueryExtension(display)) return false;
  x11::ErrorTrap trap(display);
  XShmSegmentInfo segment{};
  XImage* image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment, w, h);
  if (!image) return false;
  bool shown = false;
  const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * h;
  segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (segment.shmid >= 0) {
    void* address = shmat(segment.shmid, nullptr, 0);
    if (address != reinterpret_cast<void*>(-1)) {
      segment.shmaddr = image->data = static_cast<char*>(address);
      segment.readOnly = True;
      // Copied row by row, because the image's row length is chosen by Xlib while ours is exactly
      // w pixels.
      for (unsigned row = 0; row < h; ++row)
        std::memcpy(image->data + static_cast<std::size_t>(image->bytes_per_line) * row,
                    pixels + static_cast<std::size_t>(row) * w, w * 4);
      XShmAttach(display, &segment);
      // An attach error comes back from the server later, so the result is awaited before anything
      // is drawn from the segment.
      if (trap.ok()) {
        XShmPutImage(display, target, gc, image, 0, 0, x, y, w, h, False);
        shown = trap.ok();
        XShmDetach(display, &segment);
        // Lets the server finish with the segment before it is unmapped and removed.
        XSync(display, False);
      }
      shmdt(address);
    }
    // Reached also when mapping or attaching failed; a segment without this mark would outlive the
    // process.
    shmctl(segment.shmid, IPC_RMID, nullptr);
  }
  image->data = nullptr;
  XDestroyImage(image);
  return shown;
}

// Sends the pixels over the X connection itself, so it needs no memory shared with the server.
bool putPlain(Display* display, Visual* visual, int depth, Drawable target, GC gc, std::uint32_t* pixels, unsigned w,
              unsigned h, int x, int y) {
  x11::ErrorTrap trap(display);
  XImage* image = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                               reinterpret_cast<char*>(pixels), w, h, 32, static_cast<int>(w * 4));
  if (!image) return false;
  XPutImage(display, target, gc, image, 0, 0, x, y, w, h);
  // XDestroyImage would free the data as well, and that is the caller's buffer.
  image->data = nullptr;  // ours
  XDestroyImage(image);
  return trap.ok();
}

}  // namespace

// Puts the whole buffer at (x, y) in the window; the HWND value is used directly as the X
// drawable.
bool SoftwareDC::present(HWND window, int x, int y) {
  Display* display = x11::threadDisplay();
  if (!display || pixels_.empty()) return false;
  Visual* visual = DefaultVisual(display, DefaultScreen(display));
  const int depth = DefaultDepth(display, DefaultScreen(display));
  // Neither path converts pixels, so the visual has to share the buffer's channel order.
  if (depth < 24 || visual->red_mask != 0xFF0000 || visual->blue_mask != 0xFF) return false;
  GC gc;
  {
    // The block ends this trap before the put functions open their own.
    x11::ErrorTrap trap(display);
    gc = XCreateGC(display, static_cast<Drawable>(window), 0, nullptr);
    if (!trap.ok()) return false;
  }
  const auto w = static_cast<unsigned>(width_), h = static_cast<unsigned>(height_);
  const auto target = static_cast<Drawable>(window);
  const bool shown = putShared(display, visual, depth, target, gc, pixels_.data(), w, h, x, y) ||
                     putPlain(display, visual, depth, target, gc, pixels_.data(), w, h, x, y);
  XFreeGC(display, gc);
  XFlush(display);
  return shown;
}

}  // namespace kst::platform
