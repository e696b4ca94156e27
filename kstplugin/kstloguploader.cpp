/*
 * Carries a browser plug-in object from construction to teardown. Logging starts first, the
 * arriving host triggers the page's judgement, readiness sets the plug-in folder, and an attached
 * window passes through the attach gate. The page's script object is built from this object and
 * its host.
 */
#include "kstloguploader.h"

#include "LoggingSetup.h"
#include "PageGate.h"
#include "common/ksthelpers.h"
#include "kstloguploaderAPI.h"
#include "talk/base/logging.h"

kstloguploader::kstloguploader(const std::string& mimetype) : m_mimetype(mimetype) {
  KST::startLogging();
}

kstloguploader::~kstloguploader() {
  releaseRootJSAPI();
  LOG(LS_INFO) << "Destructing kstloguploader plugin " << this;
  // m_host is null if no host was ever set. Flushing comes after the last log line, so that line
  // is written out too.
  if (m_host) m_host->freeRetainedObjects();
  talk_base::LogMessage::FlushLogStreams();
  talk_base::LogMessage::SetConfigured(false);
}

void kstloguploader::SetHost(const FB::BrowserHostPtr& host) {
  // The base stores the host before the judgement, which is handed only this object.
  FB::PluginCore::SetHost(host);
  KST::judgePageAtCreation(*this);
}

void kstloguploader::onPluginReady() {
  LOG(LS_INFO) << "onPluginReady " << (GetWindow() ? 1 : 0);
  // A page may hold only this object: the plug-in folder (configuration, updater) comes from here too.
  KST::setPluginPath(FB::PluginCore::getFSPath());
}

bool kstloguploader::HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) {
  auto* window = dynamic_cast<FB::PluginWindow*>(source);
  // Events from any other source, null included, are reported as unhandled.
  if (!window) return false;
  if (auto* e = dynamic_cast<FB::AttachedEvent*>(event)) return onWindowAttached(e, window);
  if (auto* e = dynamic_cast<FB::DetachedEvent*>(event)) return onWindowDetached(e, window);
  return false;
}

bool kstloguploader::onWindowAttached(FB::AttachedEvent*, FB::PluginWindow* window) {
  LOG(LS_INFO) << "OnWindowAttached entry " << static_cast<const void*>(window) << " " << static_cast<const void*>(this);
  KST::applyAttachGate(*this, window);
  LOG(LS_INFO) << "OnWindowAttached exit " << static_cast<const void*>(window);
  return true;
}

bool kstloguploader::onWindowDetached(FB::DetachedEvent*, FB::PluginWindow* window) {
  LOG(LS_INFO) << "OnWindowUnAttached " << static_cast<const void*>(window);
  return true;
}

FB::JSAPIPtr kstloguploader::createJSAPI() {
  // shared_from_this needs a shared_ptr already owning the object, so this cannot run from the
  // constructor.
  return std::make_shared<kstloguploaderAPI>(
      std::static_pointer_cast<kstloguploader>(std::static_pointer_cast<FB::PluginCore>(shared_from_this())), m_host);
}
