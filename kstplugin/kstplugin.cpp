#include "kstplugin.h"

#include <curl/curl.h>

#include "EndingBehind.h"
#include "PageGate.h"
#include "common/ksthelpers.h"
#include "LoggingSetup.h"
#include "dft/RealDft.h"
#include "talk/base/logging.h"
#include "common/VoiceLibrary.h"
#include "kstpluginAPI.h"
#include "kstupdateAPI.h"
#include "ScreenCapturerWindows.h"

void kstplugin::StaticInitialize() {
  LOG(LS_INFO) << "Static Initialize";
  curl_global_init(CURL_GLOBAL_ALL);
  realDftSelectCpuLevel();
  KST::refreshElevationPolicy();
  KST::loadVoiceLibrary(FB::PluginCore::getFSPath());
  // The capture program ships beside the plug-in.
  const std::string path = FB::PluginCore::getFSPath();
  const auto slash = path.find_last_of('/');
  KST::installScreenCapturer(slash == std::string::npos ? "." : path.substr(0, slash), KST::getLogsFolder());
}

void kstplugin::StaticDeinitialize() {
  LOG(LS_INFO) << "Static DeInitialize";
  // Main objects still finishing behind their pages run this module's code.
  KST::EndingBehind::waitAll();
  kstupdateAPI::endInstalls();
  KST::unloadVoiceLibrary();
  KST::setScreenCapturerFactory(nullptr);
  // The log file's thread ends here, its last lines written: no thread of this module may
  // still be encrypting them while the process's exit tears down what it uses, or after the
  // browser unloaded the module. A later object opens a new file.
  talk_base::LogMessage::LogToStream(nullptr, talk_base::LS_NONE);
  talk_base::LogMessage::SetConfigured(false);
  curl_global_cleanup();
}

kstplugin::kstplugin(const std::string& mimetype) : m_mimetype(mimetype) {
  KST::startLogging();
  LOG(LS_INFO) << "Creating plugin " << static_cast<const void*>(this) << " with mimetype " << m_mimetype;
}

kstplugin::~kstplugin() {
  releaseRootJSAPI();
  if (m_host) m_host->freeRetainedObjects();
  LOG(LS_INFO) << "Destructing plugin " << static_cast<const void*>(this) << " with mimetype " << m_mimetype;
  talk_base::LogMessage::FlushLogStreams();
  talk_base::LogMessage::SetConfigured(false);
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
  LOG(LS_INFO) << "OnWindowAttached entry " << static_cast<const void*>(this) << " "
               << static_cast<const void*>(window);
  KST::applyAttachGate(*this, window);
  LOG(LS_INFO) << "OnWindowAttached exit " << static_cast<const void*>(this) << " "
               << static_cast<const void*>(window);
  return true;
}

bool kstplugin::onWindowDetached(FB::DetachedEvent*, FB::PluginWindow* window) {
  LOG(LS_INFO) << "OnWindowUnAttached " << static_cast<const void*>(window);
  return true;
}

void kstplugin::onPluginReady() {
  LOG(LS_INFO) << "onPluginReady " << (GetWindow() ? 1 : 0);
  KST::setPluginPath(FB::PluginCore::getFSPath());
}

void kstplugin::shutdown() {
  LOG(LS_INFO) << "kstplugin::shutdown";
  if (m_api) m_api->quit();
}

FB::JSAPIPtr kstplugin::createJSAPI() {
  m_api = std::make_shared<kstpluginAPI>(std::static_pointer_cast<kstplugin>(shared_from_this()), m_host);
  return m_api;
}
