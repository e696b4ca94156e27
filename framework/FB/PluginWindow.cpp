/*
 * Passes window events to weakly held observers; expired ones are skipped when sending and removed
 * at the next detach.
 */
#include "FB/PluginWindow.h"

#include <algorithm>

namespace FB {

void PluginEventSource::AttachObserver(std::weak_ptr<PluginEventSink> sink) { observers_.push_back(std::move(sink)); }

void PluginEventSource::DetachObserver(const std::shared_ptr<PluginEventSink>& sink) {
  std::erase_if(observers_, [&](const auto& w) {
    auto s = w.lock();
    return !s || s == sink;
  });
}

bool PluginEventSource::SendEvent(PluginEvent* event) {
  auto observers = observers_;  // a handler may detach itself
  bool handled = false;
  // HandleEvent stands left of the ||, so later observers still receive an event that an earlier
  // one handled.
  for (auto& w : observers)
    if (auto sink = w.lock()) handled = sink->HandleEvent(event, this) || handled;
  return handled;
}

void PluginWindow::InvalidateWindow() {
  RefreshEvent refresh;
  SendEvent(&refresh);
}

}  // namespace FB
