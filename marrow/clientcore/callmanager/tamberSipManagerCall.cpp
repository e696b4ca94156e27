// The platform's share of placing a call: user-agent texts, INVITE headers, request URI.
#include <pjsua.h>

#include "common/ksthelpers.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/StackCallSetting.h"
#include "marrow/clientcore/callmanager/VideoDeviceLookup.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {

// The warning "Dual stream disabled because of low power cpu".
constexpr std::int32_t kDualStreamDisabledWarning = 35;

void addHeader(pjsua_msg_data& data, const std::string& name, const std::string& value) {
  data.hdr_list.push_back(pjsip_generic_string_hdr_create(name, value));
}

}  // namespace

std::string tamberSipManager::logName() const { return KST::getLogName(); }

void tamberSipManager::userAgent(std::string& text) {
  userAgentText_ = sipUserAgent();
  text = userAgentText_;
}

void tamberSipManager::placeCall(const std::string& destination, CallSetting& setting, bool secure,
                                 const std::string& proxyInfo) {
  pjsua_msg_data data;
  pjsua_msg_data_init(&data);
  addHeader(data, "X-User-Agent", xUserAgent(osVersionTriple(), uiInfo()));
  std::string cpuParams;
  platformCpuMonitor().describeSystem(cpuParams);
  addHeader(data, "X-Cpu-Params", cpuParams);
  if (singleStream) dualStreamEnabled_ = platformCpuMonitor().getCpuParams().dualStream;
  if (std::optional<std::string> info = proxyInfoHeader(proxyInfo)) {
    addHeader(data, "X-Proxy-Info", *info);
    addHeader(data, "X-Proxy-Transport", secure ? "true " : "false");
  }
  const bool ipv6 = hasMeetingFeature("ipv6_nat64") && hasMeetingFeature("prefer_ipv6");
  std::string uri = rewriteRequestUri(destination, secure, ipv6);
  if (destination.find(";transport") != std::string::npos) LOG(LS_INFO) << "New uri for call: " << uri;
  if (!dualStreamEnabled_) {
    setting.videoCount = 1;
    postResult(API_MSG_WARNING, new talk_base::TypedMessageData<std::int32_t>(kDualStreamDisabledWarning));
  }
  pjsua_call_setting stackSetting = toStackCallSetting(setting);
  // A media transport for the camera's line and, with a second video stream, the content's.
  stackSetting.vid_cnt = offersVideo() ? setting.videoCount : 0;
  pjsua_call_id id = PJSUA_INVALID_ID;
  // The first SDP already named the call; a call the stack refused keeps -1.
  placedCall(pjsua_call_make_call(0, uri, &stackSetting, this, &data, &id), id);
}

void tamberSipManager::initializePlatformAccount() {
  LOG(LS_INFO) << "In function kst_loft::tamberSipManager::initializePlatformAccount";
  // A view that is not found keeps the index it had.
  int index = localViewDevice_;
  if (findVideoDeviceIdx("", "RenderLocalView", index, VideoDeviceSide::Render)) localViewDevice_ = index;
  index = remoteViewDevice_;
  if (findVideoDeviceIdx("", "RenderRemoteView", index, VideoDeviceSide::Render)) remoteViewDevice_ = index;
  LOG(LS_INFO) << "In function kst_loft::tamberSipManager::initializePlatformAccount complete";
}

}  // namespace kst_loft
