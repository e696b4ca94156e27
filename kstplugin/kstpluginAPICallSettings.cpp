// Call settings, remote-event subscriptions and utility methods of the main script object.
#include <pj/log.h>

#include "PageObjectMap.h"
#include "PageText.h"
#include "Win/winUtils.h"
#include "common/ksthelpers.h"
#include "common/kstproxy.h"
#include "kstpluginAPI.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

using kst_loft::tamberSipManager;

std::int32_t kstpluginAPI::enableMediaStreams(bool audioSend, bool audioReceive, bool videoSend, bool videoReceive) {
  LOG(LS_INFO) << "kstpluginAPI::enableMediaStreams" << ":Audio send:" << int(audioSend)
               << ";Audio recv:" << int(audioReceive) << ";Video send:" << int(videoSend)
               << ";Video recv:" << int(videoReceive);
  bool posted = true;
  withCallManager([&](tamberSipManager& manager) {
    posted = manager.post(kst_loft::MSG_CALL_MEDIA_DIRECTION,
                          kst_loft::MediaStreamsDirection{audioSend, audioReceive, videoSend, videoReceive, false});
  });
  return posted ? 0 : 4;
}

void kstpluginAPI::setMeetingInfo(const std::string& meetingId, const std::string& endpointGuid) {
  {
    std::lock_guard lock(m_meetingInfoLock);
    m_meetingId = meetingId;
    m_ownEndpointGuid = endpointGuid;
  }
  KST::setLogName(endpointGuid);
  LOG(LS_INFO) << "kstpluginAPI::setMeetingInfo" << "MeetingId: " << meetingId << "GUID: " << endpointGuid;
}

void kstpluginAPI::setMaxBandwidth(std::int32_t kbps) {
  LOG(LS_INFO) << "kstpluginAPI::setMaxBandwidth" << " called with bandwidth: " << kbps << " kbps";
  std::lock_guard lock(m_pendingSettingsLock);
  m_maxBandwidthKbps = kbps;
}

std::int32_t kstpluginAPI::setDelayBandwidth(bool enable) {
  const bool set = withCallManager([enable](tamberSipManager& manager) {
    PJ_LOG(3, ("BwMgr", enable ? "Delay based bandwidth management is enabled"
                               : "Delay based bandwidth management is not enabled"));
    manager.delayBasedBwMgr = enable;
  });
  return set ? 0 : 4;
}

void kstpluginAPI::setSingleStream(bool enable) {
  {
    std::lock_guard lock(m_pendingSettingsLock);
    m_singleStream = enable;
  }
  withCallManager([enable](tamberSipManager& manager) { manager.singleStream = enable; });
}

std::int32_t kstpluginAPI::setCustomConfigXML(const std::string& xml) {
  // Once the SIP thread has started it may already have taken the pending text, so a text
  // given after that is refused even before the call manager exists.
  if (m_threadsStarted || hasCallManager()) return 37;
  std::lock_guard lock(m_pendingSettingsLock);
  m_callManagerText = xml;
  return 0;
}

std::int32_t kstpluginAPI::registerRemoteEvent(const std::string& event, std::uint32_t expiry,
                                               const std::string& contentType, const std::string& contentSubtype) {
  KST::requireLineText("Event", event);
  KST::requireLineText("Content type", contentType);
  KST::requireLineText("Content subtype", contentSubtype);
  if (!m_callSetUp) {
    LOG(LS_INFO) << "call setup not completed, ignoring Register";
    return 4;
  }
  bool posted = false;
  withCallManager([&](tamberSipManager& manager) {
    posted = manager.postRegisterEvent(event, expiry, contentType, contentSubtype);
  });
  return posted ? 0 : 4;
}

std::int32_t kstpluginAPI::subscribeRemoteEvent(const std::string& event, const std::string& second) {
  KST::requireLineText("Event", event);
  KST::requireLineText("Event parameter", second);
  if (!m_remoteEventNotifyCallback) {
    LOG(LS_INFO) << "event notification callback not set, app will not receive any event notifications";
  }
  if (!m_callSetUp) {
    LOG(LS_INFO) << "call setup not completed, ignoring subscribe";
    return 4;
  }
  bool posted = false;
  withCallManager([&](tamberSipManager& manager) { posted = manager.postSubscribeEvent(event, second); });
  return posted ? 0 : 4;
}

std::int32_t kstpluginAPI::unSubscribeRemoteEvent(const std::string& event) {
  KST::requireLineText("Event", event);
  if (!m_callSetUp) {
    LOG(LS_INFO) << "call setup not completed, ignoring unsubscribe";
    return 4;
  }
  bool posted = false;
  withCallManager([&](tamberSipManager& manager) { posted = manager.postUnsubscribeEvent(event); });
  return posted ? 0 : 4;
}

std::int32_t kstpluginAPI::setGracefulEventNotification(const std::string& event) {
  bool posted = true;
  withCallManager(
      [&](tamberSipManager& manager) { posted = manager.postString(kst_loft::MSG_GRACEFUL_EVENT_ADD, event); });
  return posted ? 0 : 4;
}

std::int32_t kstpluginAPI::setGracefulEventNotificationFilter(const FB::JSObjectPtr& filter) {
  if (!hasCallManager()) return 4;
  const std::map<std::string, bool> map = KST::readPageObject<bool>(filter);
  if (map.empty()) return 0;
  bool posted = false;
  withCallManager([&](tamberSipManager& manager) { posted = manager.postGracefulEventSet(map); });
  return posted ? 0 : 4;
}

void kstpluginAPI::setLogLevel(std::uint32_t level) {
  withCallManager([level](tamberSipManager& manager) { manager.post(kst_loft::MSG_SET_WEBRTC_TRACE_LEVEL, level); });
}

void kstpluginAPI::setPJLogLevel(std::int32_t level) {
  withCallManager([level](tamberSipManager& manager) { manager.postSetPJLogLevel(level); });
}

void kstpluginAPI::setUiInfo(const std::string& info) {
  KST::requireLineText("UI information", info);  // it goes into the INVITE's X-User-Agent
  withCallManager([&](tamberSipManager& manager) { manager.setUiInfo(info); });
}

// The page may log its own configuration text; the log masks secrets in it.
void kstpluginAPI::jsLog(const std::string& text) { LOG(LS_INFO) << "JSLog: " << text; }

std::string kstpluginAPI::echo(const std::string& text) { return text; }

void kstpluginAPI::detectProxy(const std::string& url) {
  LOG(LS_INFO) << "Proxy Detection " << url;
  // The proxy's own answer on authentication would be dropped (the detection works on copies)
  // and may take its whole connect limit: the page is not held for it, the proxy is not asked.
  std::string credentials = m_detectedProxyCredentials;
  bool authRequired = false;
  if (KST::detectProxySettingsFB(credentials, authRequired, url, m_host, m_detectedProxy, m_detectedProxyTypes,
                                 /*probe=*/false)) {
    LOG(LS_INFO) << "Proxy for url Detected";
  } else {
    LOG(LS_INFO) << "No Proxy for url Detected";
  }
}

void kstpluginAPI::invokeBrowserFullScreenShortcut() { sendFullScreenKey(); }

std::int32_t kstpluginAPI::isXPVersionSupported() { return osServicePackName() == -1 ? 24 : 0; }

void kstpluginAPI::updatePlugin(const std::string& url, const FB::JSObjectPtr& success,
                                const FB::JSObjectPtr& failure, const FB::JSObjectPtr& progress) {
  m_update.updatePlugin(url, success, failure, progress);
}

std::string kstpluginAPI::getPackageType() { return ""; }

std::string kstpluginAPI::getInstallType() { return "user"; }

void kstpluginAPI::enableVP8(bool) {}
