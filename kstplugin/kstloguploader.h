// kstloguploader: the diagnostic plug-in object, one per element of MIME type
// application/x-kstloguploader. Log collection and upload arrive with their own work; this
// object carries the shared pattern (logging, the gate) and its script object.
#pragma once

#include <string>

#include "FB/JSAPIAuto.h"
#include "FB/PluginCore.h"

class kstloguploader : public FB::PluginCore {
 public:
  explicit kstloguploader(const std::string& mimetype);
  ~kstloguploader() override;

  bool HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) override;
  void SetHost(const FB::BrowserHostPtr& host) override;
  void onPluginReady() override;

 protected:
  FB::JSAPIPtr createJSAPI() override;
  bool onWindowAttached(FB::AttachedEvent* event, FB::PluginWindow* window);
  bool onWindowDetached(FB::DetachedEvent* event, FB::PluginWindow* window);

 private:
  std::string m_mimetype;
};
