#include "kstloguploader.h"

#include "PageGate.h"
#include "LoggingSetup.h"
#include "kstloguploaderAPI.h"
#include "talk/base/logging.h"

kstloguploader::kstloguploader(const std::string& mimetype) : m_mimetype(mimetype) {
  KST::startLogging();
}

kstloguploader::~kstloguploader() {
  releaseRootJSAPI();
  LOG(LS_INFO) << "Destructing kstloguploader plugin " << this;
  if (m_host) m_host->freeRetainedObjects();
  talk_base::LogMessage::FlushLogStreams();
  talk_base::LogMessage::SetConfigured(false);
}

void kstloguploader::SetHost(const FB::BrowserHostPtr& host) {
  FB::PluginCore::SetHost(host);
  KST::judgePageAtCreation(*this);
}

bool kstloguploader::HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) {
  if (dynamic_cast<FB::AttachedEvent*>(event)) {
    KST::applyAttachGate(*this, &dynamic_cast<FB::PluginWindow&>(*source));
    return true;
  }
  return false;
}

FB::JSAPIPtr kstloguploader::createJSAPI() {
  return std::make_shared<kstloguploaderAPI>(
      std::static_pointer_cast<kstloguploader>(std::static_pointer_cast<FB::PluginCore>(shared_from_this())), m_host);
}
