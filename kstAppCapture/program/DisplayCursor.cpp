/*
 * Fetches the current pointer image from the X server and blends it pixel by pixel into a caller's
 * buffer, skipping the parts that fall outside it.
 */
#include "kstAppCapture/program/DisplayCursor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>

#include "platform/window/linux/X11Display.h"

namespace kst::appcapture {

void drawDisplayCursor(std::uint8_t* bgra, int width, int height, std::size_t pitch,
                       const platform::RECT& area) {
  Display* display = platform::x11::threadDisplay();
  if (!display) return;
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  if (!cursor) return;
  if (cursor->x >= area.left && cursor->x < area.right && cursor->y >= area.top && cursor->y < area.bottom) {
    // The cursor's x and y give its hot spot, so xhot and yhot are taken off to reach the image's
    // corner: x 500, xhot 4 and area.left 100 start it at column 396.
    const int left = cursor->x - cursor->xhot - area.left, top = cursor->y - cursor->yhot - area.top;
    for (int y = 0; y < cursor->height; ++y) {
      const int ty = top + y;
      if (ty < 0 || ty >= height) continue;
      for (int x = 0; x < cursor->width; ++x) {
        const int tx = left + x;
        if (tx < 0 || tx >= width) continue;
        // Premultiplied ARGB over the picture.
        const auto argb =
            static_cast<std::uint32_t>(cursor->pixels[static_cast<std::size_t>(y) * cursor->width + x]);
        const std::uint32_t alpha = argb >> 24;
        std::uint8_t* out = bgra + static_cast<std::size_t>(ty) * pitch + static_cast<std::size_t>(tx) * 4;
        for (int channel = 0; channel < 3; ++channel) {
          const std::uint32_t src = (argb >> (8 * channel)) & 0xFF, dst = out[channel];
          // The source colour is already multiplied by alpha, so only the old value is scaled:
          // source 100 at alpha 128 over 200 gives 100 + 99 = 199.
          out[channel] =
              static_cast<std::uint8_t>(std::min<std::uint32_t>(255, src + dst * (255 - alpha) / 255));
        }
        out[3] = 0;
      }
    }
  }
  XFree(cursor);
}

}  // namespace kst::appcapture
