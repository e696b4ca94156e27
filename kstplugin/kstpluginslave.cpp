#include "kstpluginslave.h"

#include "LoggingSetup.h"
#include "PageGate.h"
#include "WinKstRenderer.h"
#include "platform/window/Window.h"
#include "talk/base/logging.h"

kstpluginslave::kstpluginslave(const std::string& mimetype) : m_mimetype(mimetype) {
  KST::startLogging();
  LOG(LS_INFO) << "Creating slave plugin " << static_cast<const void*>(this) << " with mimetype " << m_mimetype;
}

kstpluginslave::~kstpluginslave() {
  releaseRootJSAPI();
  if (m_host) m_host->freeRetainedObjects();
  subStreamRenderer_.reset();
  mainRenderer_.reset();
  detachedRenderer_.reset();
  LOG(LS_INFO) << "Destructing slave plugin " << static_cast<const void*>(this) << " with mimetype " << m_mimetype;
  talk_base::LogMessage::FlushLogStreams();
  talk_base::LogMessage::SetConfigured(false);
}

void kstpluginslave::SetHost(const FB::BrowserHostPtr& host) {
  FB::PluginCore::SetHost(host);
  KST::judgePageAtCreation(*this);
}

void kstpluginslave::onPluginReady() {
  if (auto id = getParam("id")) LOG(LS_INFO) << "Pliugin " << static_cast<const void*>(this) << " Id is: " << *id;
}

bool kstpluginslave::HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) {
  auto* window = dynamic_cast<FB::PluginWindow*>(source);
  if (!window) return false;
  if (auto* e = dynamic_cast<FB::MouseDownEvent*>(event)) return onMouseDown(e, window);
  if (auto* e = dynamic_cast<FB::MouseUpEvent*>(event)) return onMouseUp(e, window);
  if (auto* e = dynamic_cast<FB::MouseMoveEvent*>(event)) return onMouseMove(e, window);
  if (auto* e = dynamic_cast<FB::AttachedEvent*>(event)) return OnWindowAttached(e, window);
  if (auto* e = dynamic_cast<FB::DetachedEvent*>(event)) return OnWindowUnAttached(e, window);
  if (auto* e = dynamic_cast<FB::RefreshEvent*>(event)) return onRefresh(e, window);
  if (auto* e = dynamic_cast<FB::KeyDownEvent*>(event)) return onKeyDown(e, window);
  if (auto* e = dynamic_cast<FB::KeyUpEvent*>(event)) return onKeyUp(e, window);
  return false;
}

FB::JSAPIPtr kstpluginslave::createJSAPI() {
  auto self = std::static_pointer_cast<kstpluginslave>(shared_from_this());
  api_ = std::make_shared<kstpluginslaveAPI>(self, m_host);
  mainRenderer_ = std::make_shared<WinKstRenderer>(isWindowless());
  mainRenderer_->slaveScriptObject = api_.get();
  return api_;
}

bool kstpluginslave::OnWindowAttached(FB::AttachedEvent*, FB::PluginWindow* window) {
  LOG(LS_INFO) << "OnWindowAttached entry " << static_cast<const void*>(window) << " "
               << static_cast<const void*>(this);
  KST::applyAttachGate(*this, window);  // raises the gate's script error on refusal
  window_ = window;
  if (mainRenderer_) mainRenderer_->setUpLayer(window, true);
  LOG(LS_INFO) << "OnWindowAttached exit " << static_cast<const void*>(window) << " "
               << static_cast<const void*>(this);
  return true;
}

bool kstpluginslave::OnWindowUnAttached(FB::DetachedEvent*, FB::PluginWindow* window) {
  LOG(LS_INFO) << "OnWindowUnAttached " << static_cast<const void*>(window) << " " << static_cast<const void*>(this);
  if (mainRenderer_) mainRenderer_->releaseLayers();
  window_ = nullptr;
  // Forgotten but kept: the script object and a stream binding may still point at it.
  if (mainRenderer_) detachedRenderer_ = std::move(mainRenderer_);
  return true;
}

bool kstpluginslave::onMouseDown(FB::MouseDownEvent* event, FB::PluginWindow*) {
  if (!api_) return true;
  api_->fireMouseButton("mouseDown", *event);
  api_->fireMouseButton("mouseDragStart", *event);
  mouseHeld_ = true;
  return true;
}

bool kstpluginslave::onMouseUp(FB::MouseUpEvent* event, FB::PluginWindow*) {
  if (!api_) return true;
  api_->fireMouseButton("mouseUp", *event);
  api_->fireMouseButton("mouseDragStop", *event);
  mouseHeld_ = false;
  kst::platform::ReleaseCapture();
  return true;
}

bool kstpluginslave::onMouseMove(FB::MouseMoveEvent* event, FB::PluginWindow*) {
  if (api_) api_->fireMouseMove(*event);
  return true;
}

bool kstpluginslave::onKeyDown(FB::KeyDownEvent* event, FB::PluginWindow*) {
  if (api_) api_->fireKeyDown(event->m_os_key);
  return true;
}

bool kstpluginslave::onKeyUp(FB::KeyUpEvent* event, FB::PluginWindow*) {
  if (api_) api_->fireKeyUp(event->m_os_key);
  return true;
}

bool kstpluginslave::onRefresh(FB::RefreshEvent* event, FB::PluginWindow* window) {
  if (mainRenderer_) mainRenderer_->onPaint(event, window);
  return true;
}

WinKstRenderer* kstpluginslave::createSubStreamRenderer() {
  LOG(LS_INFO) << "kstpluginslave::createSubStreamRenderer";
  if (!subStreamRenderer_) {
    subStreamRenderer_ = std::make_unique<WinKstRenderer>(isWindowless());
    subStreamRenderer_->slaveScriptObject = api_.get();
  }
  return subStreamRenderer_.get();
}
