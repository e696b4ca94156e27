#include "kstplugin.h"

#include <curl/curl.h>

#include "PageGate.h"
#include "PluginLog.h"
#include "VoiceLibrary.h"
#include "kstpluginAPI.h"

void kstplugin::StaticInitialize() {
  KST_LOG_INFO << "Static Initialize";
  curl_global_init(CURL_GLOBAL_ALL);
  // The DFT kit's processor choice and the browser elevation policy join here once they exist.
  KST::loadVoiceLibrary(FB::PluginCore::getFSPath());
}

void kstplugin::StaticDeinitialize() {
  KST_LOG_INFO << "Static DeInitialize";
  KST::pluginlog::flushLogStreams();
  curl_global_cleanup();
  KST::unloadVoiceLibrary();
}

kstplugin::kstplugin(const std::string& mimetype) : m_mimetype(mimetype) {
  KST::pluginlog::initLogging();
  KST_LOG_INFO << "Creating plugin " << static_cast<const void*>(this) << " with mimetype " << m_mimetype;
}

kstplugin::~kstplugin() {
  releaseRootJSAPI();
  if (m_host) m_host->freeRetainedObjects();
  KST_LOG_INFO << "Destructing plugin " << static_cast<const void*>(this) << " with mimetype " << m_mimetype;
  KST::pluginlog::flushLogStreams();
  KST::pluginlog::setConfigured(false);
}

void kstplugin::SetHost(const FB::BrowserHostPtr& host) {
  FB::PluginCore::SetHost(host);
  KST::judgePageAtCreation(*this);
}

bool kstplugin::HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) {
  // Every handled event comes from a plug-in window; another source is a programming error.
  auto window = [source] { return &dynamic_cast<FB::PluginWindow&>(*source); };
  if (auto* e = dynamic_cast<FB::MouseDownEvent*>(event)) return onMouseDown(e, window());
  if (auto* e = dynamic_cast<FB::MouseUpEvent*>(event)) return onMouseUp(e, window());
  if (auto* e = dynamic_cast<FB::MouseMoveEvent*>(event)) return onMouseMove(e, window());
  if (auto* e = dynamic_cast<FB::AttachedEvent*>(event)) return onWindowAttached(e, window());
  if (auto* e = dynamic_cast<FB::DetachedEvent*>(event)) return onWindowDetached(e, window());
  if (auto* e = dynamic_cast<FB::RefreshEvent*>(event)) return onRefresh(e, window());
  return false;
}

bool kstplugin::onWindowAttached(FB::AttachedEvent*, FB::PluginWindow* window) {
  KST_LOG_INFO << "OnWindowAttached entry " << static_cast<const void*>(this) << " "
               << static_cast<const void*>(window);
  KST::applyAttachGate(*this, window);
  KST_LOG_INFO << "OnWindowAttached exit " << static_cast<const void*>(this) << " "
               << static_cast<const void*>(window);
  return true;
}

bool kstplugin::onWindowDetached(FB::DetachedEvent*, FB::PluginWindow* window) {
  KST_LOG_INFO << "OnWindowUnAttached " << static_cast<const void*>(window);
  return true;
}

void kstplugin::onPluginReady() {
  KST_LOG_INFO << "onPluginReady " << (GetWindow() ? 1 : 0);
  // The plug-in path is kept by the framework for the module; the per-user helpers read it there.
}

void kstplugin::shutdown() {
  KST_LOG_INFO << "kstplugin::shutdown";
  if (m_api) m_api->quit();
}

FB::JSAPIPtr kstplugin::createJSAPI() {
  m_api = std::make_shared<kstpluginAPI>(std::static_pointer_cast<kstplugin>(shared_from_this()), m_host);
  return m_api;
}
