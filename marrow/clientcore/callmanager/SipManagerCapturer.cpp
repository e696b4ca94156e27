// The camera preview the self view shows: started and stopped by the page's local stream
// (messages 17 and 16), the page told of each change.
#include <string>

#include "marrow/clientcore/callmanager/CallManagerTypes.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"

namespace kst_loft {
namespace {

// Results the page has no handler for; they only mark the change in its queue.
constexpr std::uint32_t kResultLocalWindow = 20;
constexpr std::uint32_t kResultCapturerOff = 21;
constexpr std::int32_t kCameraForgotten = -3;

}  // namespace

void SipManager::turnCapturerOn() {
  const bool wasOn = capturerOn_.exchange(true);
  logSip(4, "Turn Capturer On " + std::to_string(wasOn ? 1 : 0));
  const bool streamControls = hasMeetingFeature("capturer_control_under_stream");
  if (!wasOn && !startCameraPreview()) {
    logSip(4, "Capturer already in use...");
    capturerOn_ = false;
    if (streamControls) {
      cameraUnavailable_ = true;
      cameraDevice_ = kCameraForgotten;
      postResult(API_MSG_CAPTURE_DEVICE_STATUS, new talk_base::TypedMessageData<capturer_dev_status_t>(1));
    }
    return;
  }
  // This platform has no window handle of its own for the preview.
  postResult(kResultLocalWindow);
  if (streamControls)
    postResult(API_MSG_CAPTURE_DEVICE_STATUS, new talk_base::TypedMessageData<capturer_dev_status_t>(0));
}

void SipManager::turnCapturerOff() {
  logSip(4, "Turn Capturer Off " + std::to_string(capturerOn_.load() ? 1 : 0));
  if (!capturerOn_.exchange(false)) return;
  stopCameraPreview();
  postResult(kResultCapturerOff);
}

}  // namespace kst_loft
