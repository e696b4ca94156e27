// kstplugin: the main plug-in object, one per element of MIME type application/x-kstplugin.
// It owns the main script object and applies the page-origin gate.
#pragma once

#include <memory>
#include <string>

#include "FB/PluginCore.h"

class kstpluginAPI;

class kstplugin : public FB::PluginCore {
 public:
  // Module start and stop, run by the factory once per module start.
  static void StaticInitialize();
  static void StaticDeinitialize();

  explicit kstplugin(const std::string& mimetype);
  ~kstplugin() override;

  bool HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) override;
  void SetHost(const FB::BrowserHostPtr& host) override;
  void onPluginReady() override;
  void shutdown() override;
  bool isWindowless() override { return FB::PluginCore::isWindowless(); }

  virtual bool onMouseDown(FB::MouseDownEvent* event, FB::PluginWindow* window) { return true; }
  virtual bool onMouseUp(FB::MouseUpEvent* event, FB::PluginWindow* window) { return true; }
  virtual bool onMouseMove(FB::MouseMoveEvent* event, FB::PluginWindow* window) { return true; }
  virtual bool onWindowAttached(FB::AttachedEvent* event, FB::PluginWindow* window);
  virtual bool onWindowDetached(FB::DetachedEvent* event, FB::PluginWindow* window);
  virtual bool onRefresh(FB::RefreshEvent* event, FB::PluginWindow* window) { return true; }

  const std::string& mimetype() const { return m_mimetype; }

 protected:
  FB::JSAPIPtr createJSAPI() override;

 private:
  std::shared_ptr<kstpluginAPI> m_api;
  std::string m_mimetype;
};
