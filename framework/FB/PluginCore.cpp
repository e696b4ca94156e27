/*
 * Holds the state of one plug-in instance, and the library path that all instances share behind a
 * mutex. A window change detaches the old window before attaching the new one. Windows refer back
 * to the instance weakly, so a shared_ptr must own it before SetWindow is called.
 */
#include "FB/PluginCore.h"

#include <mutex>

namespace FB {

namespace {
std::mutex pathMutex;  // guards pluginPath
std::string pluginPath;
}  // namespace

PluginCore::PluginCore() = default;
PluginCore::~PluginCore() = default;

std::string PluginCore::getFSPath() {
  std::lock_guard lock(pathMutex);
  return pluginPath;
}

void PluginCore::setFSPath(const std::string& path) {
  std::lock_guard lock(pathMutex);
  pluginPath = path;
}

void PluginCore::SetHost(const BrowserHostPtr& host) { m_host = host; }

std::optional<std::string> PluginCore::getParam(const std::string& name) const {
  auto it = m_params.find(name);
  if (it == m_params.end()) return std::nullopt;
  return it->second;
}

JSAPIPtr PluginCore::getRootJSAPI() {
  if (!m_api) m_api = createJSAPI();
  return m_api;
}

bool PluginCore::isWindowless() {
  auto windowless = getParam("windowless");
  return windowless && (*windowless == "true" || *windowless == "1");
}

void PluginCore::SetWindow(const std::shared_ptr<PluginWindow>& window) {
  if (m_window == window) return;
  if (m_window) ClearWindow();
  m_window = window;
  // Must precede the send, or this object would miss its own AttachedEvent.
  window->AttachObserver(weak_from_this());
  AttachedEvent attached;
  window->SendEvent(&attached);
}

void PluginCore::ClearWindow() {
  if (!m_window) return;
  // Taken out of the member first, so a handler of DetachedEvent that calls ClearWindow again
  // returns at once.
  auto window = std::move(m_window);
  m_window.reset();
  DetachedEvent detached;
  window->SendEvent(&detached);
  auto self = shared_from_this();
  window->DetachObserver(self);
}

}  // namespace FB
