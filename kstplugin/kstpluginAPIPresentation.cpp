// Presentation, remote desktop control and token methods of the main script object.
#include "ShareSourceId.h"
#include "Win/WinRDCEventMapper.h"
#include "common/kstconstants.h"
#include "kstpluginAPI.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

using kst_loft::tamberSipManager;

void kstpluginAPI::tokenRequest(const FB::JSObjectPtr& success, const FB::JSObjectPtr& failure) {
  LOG(LS_INFO) << "kstpluginAPI::tokenRequest" << ":" << __LINE__;
  bool posted = false;
  withCallManager([&](tamberSipManager& manager) {
    m_tokenRequestSuccessCallback.set(success);
    m_tokenRequestFailureCallback.set(failure);
    posted = manager.post(kst_loft::MSG_RDC_TOKEN_REQUEST);
  });
  if (!posted && failure) failure->InvokeAsync("", {FB::variant(std::int32_t{4})});
}

void kstpluginAPI::tokenRelease() {
  LOG(LS_INFO) << "kstpluginAPI::tokenRelease" << ":" << __LINE__;
  bool posted = true;
  withCallManager([&](tamberSipManager& manager) { posted = manager.post(kst_loft::MSG_RDC_TOKEN_RELEASE); });
  if (!posted) throw FB::script_error("tokenRelease is not available yet");
}

std::int32_t kstpluginAPI::setPresentationRatio(float ratio) {
  bool posted = false;
  withCallManager([&](tamberSipManager& manager) {
    posted = manager.post(kst_loft::MSG_SEND_PRESENTATION_RATIO, kst_loft::presentation_ratio{1.0f - ratio, ratio});
  });
  return posted ? 0 : 4;
}

void kstpluginAPI::presentationStart(std::optional<std::string> deviceName, std::optional<std::string> deviceId,
                                     std::optional<std::uint64_t> window) {
  LOG(LS_INFO) << "kstpluginAPI::presentationStart" << ":" << __LINE__;
  bool posted = true;
  withCallManager([&](tamberSipManager& manager) {
    std::string name(KST::kScreenShareDeviceName);
    std::string id(KST::kScreenShareDeviceId);
    std::uint32_t number = 0;
    if (deviceName && deviceId) {
      name = *deviceName;
      id = *deviceId;
      if (KST::shareSourceNumberText(id)) {
        // A screen id names the monitor by its number; the pseudo camera captures it.
        number = KST::shareSourceNumber(id);
        name = KST::kScreenShareDeviceName;
        id = KST::kScreenShareDeviceId;
      }
    }
    posted = manager.postPresentationEnable(name, id, number, window.value_or(0));
  });
  if (!posted) throw FB::script_error("presentationStart is not available yet");
}

void kstpluginAPI::presentationStart2(const std::string& monitorName, const std::string& deviceId,
                                      std::optional<std::string> applicationId) {
  LOG(LS_INFO) << "kstpluginAPI::presentationStart2" << ":" << __LINE__;
  bool posted = true;
  withCallManager([&](tamberSipManager& manager) {
    std::uint32_t number = 0;
    if (applicationId) {
      LOG(LS_INFO) << "App presentation start, [monitor name]:" << monitorName << " [monitor id]:" << deviceId
                   << " [app id]:" << *applicationId;
      number = KST::shareSourceNumber(*applicationId);
    }
    posted = manager.postPresentationEnable(monitorName, deviceId, number, 0);
    if (posted) setSharedScreenDeviceId(deviceId);
  });
  if (!posted) throw FB::script_error("presentationStart2 is not available yet");
}

void kstpluginAPI::presentationStop() {
  LOG(LS_INFO) << "kstpluginAPI::presentationStop" << ":" << __LINE__;
  bool posted = true;
  withCallManager([&](tamberSipManager& manager) { posted = manager.post(kst_loft::MSG_PRESENTATION_DISABLE); });
  // Nothing is shared from here on, whatever the call manager did with the stop.
  setSharedScreenDeviceId("");
  if (!posted) throw FB::script_error("presentationStop is not available yet");
}

void kstpluginAPI::setSharedScreenDeviceId(const std::string& deviceId) {
  std::lock_guard lock(m_rdcLock);
  m_sharedScreenDeviceId = deviceId;
  if (m_rdcEventMapper) m_rdcEventMapper->setMonitorFromDeviceId(deviceId);
}

std::int32_t kstpluginAPI::enableTCPPresentation(bool enable) {
  const bool set = withCallManager([enable](tamberSipManager& manager) { manager.tcpPresentation = enable; });
  return set ? 0 : 4;
}

// Desktop composition exists only on Windows 6.0 and 6.1, which this system never is, so the
// switch is never turned off and the flag stays clear.
void kstpluginAPI::startPresentationSession() {}

void kstpluginAPI::stopPresentationSession() { m_desktopCompositionDisabled = false; }

void kstpluginAPI::setFocusApp(std::optional<std::string> application) {
  if (!application) return;
  bool posted = true;
  withCallManager([&](tamberSipManager& manager) {
    LOG(LS_INFO) << "setFocusApp, [screen device id]:" << *application;
    const std::optional<std::string_view> text = KST::shareSourceNumberText(*application);
    if (!text) return;
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (error != std::errc() || end != text->data() + text->size() || text->empty()) {
      throw FB::script_error("bad cast");
    }
    if (number == 0) return;
    LOG(LS_INFO) << "setFocusApp: [app id]:" << number;
    posted = manager.postSetFocusApp(number);
  });
  if (!posted) throw FB::script_error("setFocusApp is not available yet");
}

void kstpluginAPI::rdcRequest(const std::string& peer) {
  LOG(LS_INFO) << "kstpluginAPI::rdcRequest" << " " << this << " " << peer;
  bool posted = true;
  withCallManager([&](tamberSipManager& manager) { posted = manager.postString(kst_loft::MSG_SEND_RDC_REQUEST, peer); });
  if (!posted) throw FB::script_error("rdcRequest is not available yet");
}

void kstpluginAPI::rdcRelease(const std::string& peer) {
  LOG(LS_INFO) << "kstpluginAPI::rdcRelease" << " " << this;
  bool posted = true;
  withCallManager([&](tamberSipManager& manager) {
    if (!manager.handles(kst_loft::MSG_SEND_RDC_RELEASE)) {
      posted = false;
      return;
    }
    manager.rdcMode = kst_loft::RDC_NONE;
    posted = manager.postString(kst_loft::MSG_SEND_RDC_RELEASE, peer);
  });
  if (!posted) throw FB::script_error("rdcRelease is not available yet");
}

void kstpluginAPI::rdcGrantStatus(const std::string& peer, const std::string& status) {
  LOG(LS_INFO) << "kstpluginAPI::rdcGrantStatus" << " " << this << " " << status;
  bool posted = true;
  withCallManager([&](tamberSipManager& manager) {
    // Without a handler the far end never hears of the grant: nothing changes here either.
    if (!manager.handles(kst_loft::MSG_SEND_RDC_GRANT_STATUS)) {
      posted = false;
      return;
    }
    if (status == "granted") {
      {
        std::lock_guard lock(m_rdcLock);
        if (!m_rdcEventMapper) m_rdcEventMapper = std::make_shared<WinRDCEventMapper>(WinRDCEventMapper::kControlled);
        m_rdcEventMapper->registerBlockedKeysMessage(0);
        m_rdcEventMapper->setMonitorFromDeviceId(m_sharedScreenDeviceId);
      }
      // The mapper is complete before the queue thread may see the controlled mode.
      manager.rdcMode = kst_loft::RDC_CONTROLLED;
    } else if (status == "revoke" || status == "revokeWithShare") {
      {
        std::lock_guard lock(m_rdcLock);
        if (m_rdcEventMapper) m_rdcEventMapper->stopEventsMonitor();
      }
      manager.rdcMode = kst_loft::RDC_NONE;
    }
    posted = manager.post(kst_loft::MSG_SEND_RDC_GRANT_STATUS, std::pair<std::string, std::string>(peer, status));
  });
  if (!posted) throw FB::script_error("rdcGrantStatus is not available yet");
}

void kstpluginAPI::rdcPause() { LOG(LS_INFO) << "kstpluginAPI::rdcPause" << " " << this; }

void kstpluginAPI::rdcResume() { LOG(LS_INFO) << "kstpluginAPI::rdcResume" << " " << this; }

void kstpluginAPI::setDeviceState(std::uint16_t value, bool state) {
  LOG(LS_INFO) << "kstpluginAPI::setDeviceState" << ":" << __LINE__;
  bool posted = true;
  withCallManager([&](tamberSipManager& manager) { posted = manager.postDeviceOperation(value, state); });
  if (!posted) throw FB::script_error("setDeviceState is not available yet");
}

bool kstpluginAPI::checkCapability(const std::string& capability) {
  LOG(LS_INFO) << "kstpluginAPI::checkCapability" << " capability: " << capability;
  // The only capability ever asked about ("IsMacRootApplicationFolderWritable") concerns
  // another platform's application folder; nothing is supported here.
  return false;
}
