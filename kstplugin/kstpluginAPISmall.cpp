// Small methods of the main script object: versions, error texts, bandwidth information,
// the peer connection, the crash trigger and the indication and token results.
#include "PeerConnectionAPI.h"
#include "common/PluginVersion.h"
#include "common/kstconstants.h"
#include "common/ksthelpers.h"
#include "kstpluginAPI.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

std::string kstpluginAPI::getVersion() {
  return KST::getPluginVersion();
}

std::string kstpluginAPI::getBinaryVersion() {
  return KST::kPluginVersion;
}

std::string kstpluginAPI::getErrorString(std::int32_t code) {
  LOG(LS_INFO) << "kstpluginAPI::getErrorString"
               << ": " << code;
  // Any code outside the table, below it as well as above, answers as the unknown code.
  return std::string(KST::apiErrorText(code));
}

std::string kstpluginAPI::bandwidthInfo() {
  LOG(LS_INFO) << "kstpluginAPI::bandwidthInfo";
  std::string json;
  withCallManager([&](kst_loft::tamberSipManager& manager) {
    registerBrowserThread(this);
    manager.getBandwidthInfoJson(json);
  });
  return json;
}

FB::JSAPIPtr kstpluginAPI::newPeerConnection() {
  LOG(LS_INFO) << "kstpluginAPI::newPeerConnection";
  {
    // One meeting call per main object: the page gets the peer connection it already has.
    std::lock_guard lock(m_peerConnectionLock);
    if (m_peerConnection) {
      LOG(LS_INFO) << "Returing already create peerConnection";
      return m_peerConnection;
    }
  }
  // The peer connection reaches the call manager through this object while both exist.
  std::weak_ptr<FB::JSAPI> self = weak_from_this();
  CallManagerAccess access = [self](const std::function<void(kst_loft::tamberSipManager&)>& request) {
    auto api = std::static_pointer_cast<kstpluginAPI>(self.lock());
    return api && api->withCallManager(request);
  };
  auto peer = std::make_shared<PeerConnectionAPI>(m_host, m_plugin, std::move(access));
  std::lock_guard lock(m_peerConnectionLock);
  m_peerConnection = peer;
  return peer;
}

void kstpluginAPI::crashPlugin() {
  // A diagnostic trigger only: the plug-in logs and goes on, since nothing here collects
  // crash reports.
  LOG(LS_INFO) << "Make plugin crash";
}

void kstpluginAPI::registerContentIndicationCallback(const FB::JSObjectPtr& callback) {
  m_contentIndicationCallback.set(callback);
}

void kstpluginAPI::onContentIndication(const IndicationInfo& info) {
  m_contentIndicationCallback.invoke({info.flag, info.text});
}

void kstpluginAPI::onTokenIndication(const IndicationInfo& info) {
  m_tokenIndicationCallback.invoke({info.flag, info.text});
}

void kstpluginAPI::onTokenResponse(bool granted) {
  // 19: "Presentation request failed".
  if (granted)
    m_tokenRequestSuccessCallback.invoke({std::int32_t{0}});
  else
    m_tokenRequestFailureCallback.invoke({std::int32_t{19}});
}

void kstpluginAPI::registerBrowserThread(kstpluginAPI* api) {
  kst_loft::pjThreadRegister("BrowserMainThread", api->m_browserThreadRegistration);
}
