// kstpluginAPI: the main script object the page calls. Its members arrive with the
// areas that build them; for now it answers the framework's built-in members and the
// binary version.
#pragma once

#include <memory>
#include <string>

#include "FB/BrowserHost.h"
#include "FB/JSAPIAuto.h"

class kstplugin;

class kstpluginAPI : public FB::JSAPIAuto {
 public:
  kstpluginAPI(const std::shared_ptr<kstplugin>& plugin, const FB::BrowserHostPtr& host);

  std::string getBinaryVersion();
  // Stops the object's work before the plug-in object goes away.
  void quit() {}

 private:
  std::weak_ptr<kstplugin> m_plugin;
  FB::BrowserHostPtr m_host;
};
