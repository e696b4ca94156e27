// The client's reports to the far end: system_info INFO requests within the current call.
#include <pjsua.h>

#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/SystemInfoBody.h"
#include "talk/base/logging.h"

namespace kst_loft {
// Wraps the text in the system_info XML body, its second field left empty, and sends it as one
// INFO. The result says only whether the request was sent; nothing is retried here.
bool SipManager::sendSystemInfo(std::int32_t callId, const std::string& text) {
  const bool sent = sendInfoRequest(callId, "application/system_info+xml", buildSystemInfoXml(text, ""));
  PJ_LOG(4, ("SYSINFO", sent ? "Sipua sending INFO (sysinfo) %s" : "Sipua failed to send sent INFO (sysinfo) %s",
             text.c_str()));
  return sent;
}

void SipManager::sendDeviceInfo() {
  if (callId_ == -1) return;
  // With no report to give, no INFO goes out.
  if (std::optional<std::string> report = deviceReport()) sendSystemInfo(callId_, *report);
}

void SipManager::sendEcModeInfo(std::int32_t mode) {
  if (callId_ == -1) return;
  sendSystemInfo(callId_, ecModeText(mode));
}

// The mode is posted on rather than sent from here, and a failed read posts too, as
// kEcModeUnknown, so that it cannot pass for mode 0.
void SipManager::getEcMode() {
  std::int32_t mode = 0;
  if (pjsua_snd_get_setting(PJMEDIA_AUD_DEV_CAP_EC_MODE, &mode) != PJ_SUCCESS) {
    LOG(LS_INFO) << " Failed getEcMode->pjsua_snd_get_setting";
    mode = kEcModeUnknown;
  }
  post(MSG_SEND_EC_MODE, mode);
}

std::optional<std::string> tamberSipManager::deviceReport() const {
  return deviceReportText(deviceChoice_, selectedMicKey_, selectedSpeakerKey_);
}

}  // namespace kst_loft
