// A device context drawn in software: a 32-bit BGRA pixel buffer (rows top first, bytes B, G,
// R, A in memory) with the few GDI operations the plug-in's windows use, and its presentation
// into a window. Colours are COLORREFs (0x00BBGGRR); filled pixels are opaque. Everything is
// clipped to the buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/window/Window.h"

namespace kst::platform {

constexpr COLORREF RGB(unsigned r, unsigned g, unsigned b) {
  return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16);
}

// DrawText's format bits.
constexpr UINT DT_TOP = 0x0000, DT_LEFT = 0x0000, DT_CENTER = 0x0001, DT_RIGHT = 0x0002, DT_VCENTER = 0x0004,
               DT_BOTTOM = 0x0008, DT_WORDBREAK = 0x0010, DT_SINGLELINE = 0x0020, DT_CALCRECT = 0x0400,
               DT_END_ELLIPSIS = 0x8000;

// The header a device-independent bitmap starts with (as stored in files and by GDI).
struct BITMAPINFOHEADER {
  std::uint32_t biSize = 40;
  std::int32_t biWidth = 0;
  std::int32_t biHeight = 0;  // negative: rows top first
  std::uint16_t biPlanes = 1;
  std::uint16_t biBitCount = 32;
  std::uint32_t biCompression = 0;  // BI_RGB
  std::uint32_t biSizeImage = 0;
  std::int32_t biXPelsPerMeter = 0;
  std::int32_t biYPelsPerMeter = 0;
  std::uint32_t biClrUsed = 0;
  std::uint32_t biClrImportant = 0;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
constexpr std::uint32_t BI_RGB = 0;

// Premultiplied BGRA pixels of an image, rows top first without padding.
struct Bitmap32 {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // 0xAARRGGBB read as little-endian words
  bool empty() const { return width <= 0 || height <= 0; }
};

enum class StretchMode { Box, Bilinear };

class SoftwareDC {
 public:
  SoftwareDC(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  std::uint32_t* bits() { return pixels_.data(); }
  const std::uint32_t* bits() const { return pixels_.data(); }
  // 0xAARRGGBB; 0 outside the buffer.
  std::uint32_t pixel(int x, int y) const;

  void fillRect(const RECT& rect, COLORREF colour);
  // RoundRect's shape: corners are quarter ellipses of ellipseWidth x ellipseHeight.
  void fillRoundRect(const RECT& rect, int ellipseWidth, int ellipseHeight, COLORREF colour);
  // Whether the pixel (x, y) lies in RoundRect's shape for the rectangle; shared with window regions.
  static bool insideRoundRect(const RECT& rect, int ellipseWidth, int ellipseHeight, int x, int y);

  // Source-over of premultiplied pixels at (x, y), scaled by constantAlpha (AlphaBlend with
  // AC_SRC_ALPHA): dst = src * ca / 255 + dst * (255 - srcAlpha * ca / 255) / 255.
  void alphaBlend(int x, int y, const Bitmap32& source, std::uint8_t constantAlpha = 255);
  // Copies width x height pixels from (sourceX, sourceY) of source to (x, y) (BitBlt, SRCCOPY);
  // what lies outside either buffer is left out.
  void bitBlt(int x, int y, int width, int height, const SoftwareDC& source, int sourceX, int sourceY);
  // Copies source scaled into dest (StretchBlt / StretchDIBits), replacing the pixels.
  // stride is in pixels; false when the source or the rectangle is empty.
  bool stretch(const RECT& dest, const std::uint32_t* source, int sourceWidth, int sourceHeight, int sourceStride,
               StretchMode mode);

  // Font for text: a fontconfig pattern ("Sans-10"); needs the thread's display.
  void setFont(const std::string& pattern) { font_ = pattern; }
  void setTextColor(COLORREF colour) { textColour_ = colour; }
  // DrawText with DT_CENTER, DT_RIGHT, DT_VCENTER, DT_BOTTOM, DT_SINGLELINE, DT_END_ELLIPSIS,
  // DT_WORDBREAK and DT_CALCRECT (which only measures, setting rect's right and bottom). Returns
  // the text's height, 0 when no font could be opened.
  int drawText(const std::string& text, RECT* rect, UINT format);

  // Puts the buffer's pixels at (x, y) of the window: XShmPutImage, or XPutImage when the
  // server has no MIT-SHM. Needs a 24- or 32-bit TrueColor visual.
  bool present(HWND window, int x, int y);

 private:
  int width_;
  int height_;
  std::vector<std::uint32_t> pixels_;
  std::string font_ = "Sans-10";
  COLORREF textColour_ = RGB(0, 0, 0);
};

}  // namespace kst::platform
