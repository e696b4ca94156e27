/*
 * Draws a toolbar button from one cell of an icon strip and asks the host window to repaint when
 * its look changes. The state picks both the cell and the tooltip text, while visibility drives
 * the blink timer, whose ticks flip the phase that drawing consults. Strip pixels are borrowed, so
 * the bitmap must outlive the button's use of it.
 */
#include "ToolButton.h"

#include <libyuv/scale_argb.h>

#include "WindowProcBase.h"
#include "platform/Clock.h"

using namespace kst::platform;

namespace {

std::uint32_t tickNow() { return static_cast<std::uint32_t>(kst::platform::clock().monotonicMs()); }

void blinkCallback(void* context, UINT_PTR) { static_cast<ToolButton*>(context)->onBlinkTick(); }

// The cell (x, 0, width, height) of the strip scaled into a square of size pixels; empty when
// the cell lies outside the strip.
Bitmap32 cellImage(const Bitmap32& strip, int x, int width, int size) {
  Bitmap32 out;
  // Keeps the scaler from reading past the strip's right edge.
  if (x < 0 || width <= 0 || x + width > strip.width || size <= 0) return out;
  out.width = out.height = size;
  out.pixels.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
  libyuv::ARGBScale(reinterpret_cast<const std::uint8_t*>(strip.pixels.data() + x), strip.width * 4, width,
                    strip.height, reinterpret_cast<std::uint8_t*>(out.pixels.data()), size * 4, size, size,
                    libyuv::kFilterBilinear);
  return out;
}

}  // namespace

// The timer callback holds a raw pointer to this button, so the timer must stop before the object
// goes.
ToolButton::~ToolButton() { stopBlinking(); }

void ToolButton::create(HWND hostWindow, const RECT& rect, int buttonIndex) {
  // A blinking button starts hidden, and the later setVisible(true) starts its timer. For this to
  // work setImage has to run before create.
  if (blinking) visible = false;
  host = hostWindow;
  index = buttonIndex;
  iconRect = rect;
  state = 0;
  phase = true;
  tooltip.create(host, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
}

void ToolButton::showStateTooltip() {
  if (state < 0 || state >= stateCount) return;
  auto it = tooltips.find(state);
  if (it != tooltips.end()) tooltip.createTooltip(it->second);
}

void ToolButton::setImage(const Bitmap32* image, int offset, int width, int count, bool blink) {
  strip = image;
  xOffset = offset;
  cellWidth = width;
  stateCount = count;
  blinking = blink;
  showStateTooltip();
}

void ToolButton::setStateTooltip(int forState, const std::string& text) {
  tooltips[forState] = text;
  if (host && IsWindow(host)) showStateTooltip();
}

void ToolButton::setVisible(bool on) {
  const bool changed = visible != on;
  visible = on;
  if (blinking) {
    // Showing an already blinking button keeps the running timer instead of starting a second one.
    if (on && !blinkTimer) {
      blinkTick = tickNow();
      phase = true;
      blinkTimer = WindowProcBase::startTimer(blinkCallback, this);
    } else if (!on) {
      stopBlinking();
    }
  }
  if (changed) repaintHost(false);
}

void ToolButton::stopBlinking() {
  if (blinkTimer) WindowProcBase::stopTimer(blinkTimer);
  blinkTimer = 0;
}

void ToolButton::onBlinkTick() {
  if (!visible || !blinking) return;
  const std::uint32_t now = tickNow();
  // Unsigned subtraction stays right when the 32-bit tick wraps. The icon shows for at least 700
  // ms, then hides for at least 300 ms.
  if (now - blinkTick >= (phase ? kBlinkOnMs : kBlinkOffMs)) {
    phase = !phase;
    blinkTick = now;
    // Erasing matters here: draw paints nothing in the off phase, so the old icon would otherwise
    // remain.
    repaintHost(true);
  }
}

// The order sets priority: disabled wins over dimmed, and dimmed over hover. Without state drawing
// the icon is fully opaque.
std::uint8_t ToolButton::drawAlpha() const {
  if (!stateDrawing) return 255;
  if (!enabled) return 82;
  if (dimmed) return 61;
  return hover ? 255 : 183;
}

void ToolButton::draw(SoftwareDC& dc) {
  if (!visible || !phase || !strip || strip->empty()) return;
  if (stateDrawing && enabled && !dimmed) {
    if (hover) dc.fillRect(highlightRect, kHoverColour);
    if (pressed) dc.fillRect(highlightRect, kPressColour);
  }
  const int size = iconRect.right - iconRect.left;
  // With xOffset 300, cellWidth 25 and state 2 the cell starts at 350.
  const Bitmap32 cell = cellImage(*strip, drawnCell(), cellWidth, size);
  if (!cell.empty()) dc.alphaBlend(iconRect.left, iconRect.top, cell, drawAlpha());
}

// Visibility, the blinking flag and the stored tooltip texts survive, but setImage is needed again
// before anything can be drawn.
void ToolButton::destroyWindows() {
  stopBlinking();
  tooltip.destroyWindows();
  host = 0;
  state = 0;
  index = 0;
  strip = nullptr;
  xOffset = cellWidth = 0;
  stateCount = 1;
}

// The right and bottom edges are excluded, so adjoining buttons never both claim a point.
bool ToolButton::hitTest(POINT p) const {
  return visible && p.x >= iconRect.left && p.x < iconRect.right && p.y >= iconRect.top && p.y < iconRect.bottom;
}

void ToolButton::setIconRect(const RECT& rect) {
  iconRect = rect;
  tooltip.setToolRect(rect);
}

void ToolButton::setHover(bool on) {
  if (hover == on) return;
  hover = on;
  repaintHost(false);
}

void ToolButton::setPressed(bool on) {
  if (pressed == on) return;
  pressed = on;
  repaintHost(false);
}

void ToolButton::relayMouseMessage(const MSG& message) {
  if (visible) tooltip.relayMouseMessage(message);
}

void ToolButton::repaintHost(bool erase) {
  if (host) InvalidateRect(host, nullptr, erase);
}
