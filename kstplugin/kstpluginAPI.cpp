#include "kstpluginAPI.h"

#include "PluginVersion.h"

kstpluginAPI::kstpluginAPI(const std::shared_ptr<kstplugin>& plugin, const FB::BrowserHostPtr& host)
    : m_plugin(plugin), m_host(host) {
  registerMethod("getBinaryVersion", FB::make_method(this, &kstpluginAPI::getBinaryVersion));
}

std::string kstpluginAPI::getBinaryVersion() { return KST::kPluginVersion; }
