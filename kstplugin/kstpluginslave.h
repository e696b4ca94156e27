// kstpluginslave: the video-tile plug-in object, one per element of MIME type
// application/x-kstpluginslave. Rendering arrives with the video tile's own work; this
// object carries the shared pattern (logging, the gate) and its script object.
#pragma once

#include <string>

#include "FB/JSAPIAuto.h"
#include "FB/PluginCore.h"

class kstpluginslave : public FB::PluginCore {
 public:
  explicit kstpluginslave(const std::string& mimetype);
  ~kstpluginslave() override;

  bool HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) override;
  void SetHost(const FB::BrowserHostPtr& host) override;

 protected:
  FB::JSAPIPtr createJSAPI() override;

 private:
  std::string m_mimetype;
};

class kstpluginslaveAPI : public FB::JSAPIAuto {
 public:
  kstpluginslaveAPI();
  std::string getBinaryVersion();
};
