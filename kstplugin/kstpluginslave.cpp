#include "kstpluginslave.h"

#include "PageGate.h"
#include "LoggingSetup.h"
#include "talk/base/logging.h"
#include "PluginVersion.h"

kstpluginslave::kstpluginslave(const std::string& mimetype) : m_mimetype(mimetype) {
  KST::startLogging();
}

kstpluginslave::~kstpluginslave() {
  releaseRootJSAPI();
  if (m_host) m_host->freeRetainedObjects();
  talk_base::LogMessage::FlushLogStreams();
  talk_base::LogMessage::SetConfigured(false);
}

void kstpluginslave::SetHost(const FB::BrowserHostPtr& host) {
  FB::PluginCore::SetHost(host);
  KST::judgePageAtCreation(*this);
}

bool kstpluginslave::HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) {
  if (dynamic_cast<FB::AttachedEvent*>(event)) {
    KST::applyAttachGate(*this, &dynamic_cast<FB::PluginWindow&>(*source));
    return true;
  }
  return false;
}

FB::JSAPIPtr kstpluginslave::createJSAPI() { return std::make_shared<kstpluginslaveAPI>(); }

kstpluginslaveAPI::kstpluginslaveAPI() {
  registerMethod("getBinaryVersion", FB::make_method(this, &kstpluginslaveAPI::getBinaryVersion));
}

std::string kstpluginslaveAPI::getBinaryVersion() { return KST::kPluginVersion; }
