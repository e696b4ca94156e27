// FB::PluginWindow: the area of the page an instance draws into and takes input from.
// A windowed instance owns a real X11 window given by the browser; a windowless one gets
// its events from the browser.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "FB/PluginEvents.h"

namespace FB {

class PluginEventSource;

class PluginEventSink {
 public:
  virtual ~PluginEventSink() = default;
  virtual bool HandleEvent(PluginEvent* event, PluginEventSource* source) = 0;
};

class PluginEventSource {
 public:
  virtual ~PluginEventSource() = default;
  void AttachObserver(std::weak_ptr<PluginEventSink> sink);
  void DetachObserver(const std::shared_ptr<PluginEventSink>& sink);
  // Delivers the event to each observer; true when one of them handled it.
  bool SendEvent(PluginEvent* event);

 private:
  std::vector<std::weak_ptr<PluginEventSink>> observers_;
};

class PluginWindow : public PluginEventSource {
 public:
  struct Rect {
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
  };
  virtual bool isWindowless() const = 0;
  // The X11 window id; 0 for a windowless instance.
  virtual unsigned long getWindowId() const = 0;
  // What a windowless instance paints into during a refresh: the browser's drawable, with the
  // instance's area at getBounds(); 0 outside a paint and for a windowed instance.
  virtual unsigned long getDrawable() const { return 0; }
  virtual void setBounds(const Rect& bounds) { bounds_ = bounds; }
  Rect getBounds() const { return bounds_; }
  // Asks for a redraw; delivered as a refresh event.
  virtual void InvalidateWindow();

 private:
  Rect bounds_;
};

}  // namespace FB
