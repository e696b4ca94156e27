// The screen composed without chosen windows: the stand-in for rendering through a window filter.
// The X11 service redirects the root's children and composes the viewable top-levels in stacking
// order, leaving the filtered ones out.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/window/Window.h"

namespace kst::platform::capture {

enum class ComposedFormat { kBGR32, kBGRA32, kRGBA32, kBGR565, kOther };

struct ComposedImage {
  int width = 0, height = 0;
  int stride = 0;  // bytes per row
  ComposedFormat format = ComposedFormat::kBGRA32;
  std::vector<std::uint8_t> pixels;  // at least stride x height bytes
};

// An X error (or a lost connection) while composing.
struct ComposeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ComposeService {
 public:
  virtual ~ComposeService() = default;
  // Renders the rectangle (screen coordinates) without the filtered windows; false when nothing
  // could be rendered. Throws ComposeError on an X error inside the compose.
  virtual bool render(const RECT& source, const std::vector<HWND>& filter, ComposedImage* image) = 0;
};

// On $DISPLAY; nullptr without Composite or XRender.
std::unique_ptr<ComposeService> openX11Compose();

}  // namespace kst::platform::capture
