// The platform's camera index kept in step with the device list, and a shared application's
// windows brought to the front.
#include <pjsua.h>

#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/VideoDeviceLookup.h"
#include "video/picker/WindowPicker.h"

namespace kst_loft {
namespace {

// Looks the chosen camera up again after the platform's list is re-read, and carries its new index
// to the preview window and to the running call. When the camera is no longer found, sending stops
// on the call's medium 1 and the capturer is turned off. Separately, the windows of one process
// are raised through windowPicker_.
constexpr std::int32_t kCameraNotListed = -3;

}  // namespace

void tamberSipManager::updateCaptureDeviceIndex() {
  // Asked for before the refresh, because cameraDevice_ is still an index into the old list here;
  // afterwards the same number may stand for another camera. -1 means there is no preview window
  // to move.
  const pjsua_vid_win_id preview = cameraDevice_ >= 0 ? pjsua_vid_preview_get_win(cameraDevice_) : -1;
  refreshPlatformCameras();
  int index = -1;
  const LocalMediaInfo& chosen = currentDevices();
  const bool found = !chosen.Camera.empty() &&
                     findVideoDeviceIdx(chosen.CameraID, chosen.Camera, index, VideoDeviceSide::Capture);
  const std::int32_t call = callId();
  if (found) {
    cameraDevice_ = index;
    if (preview != -1) pjsua_vid_win_set_cap_dev(preview, index);
  } else {
    if (call != -1 && pjsua_call_vid_stream_is_running(call, 1, PJMEDIA_DIR_ENCODING)) {
      pjsua_call_vid_strm_op_param op;
      pjsua_call_vid_strm_op_param_default(&op);
      op.med_idx = 1;
      pjsua_call_set_vid_strm(call, PJSUA_CALL_VID_STRM_STOP_TRANSMIT, &op);
    }
    turnCapturerOff();
    cameraDevice_ = kCameraNotListed;
  }
  logSip(4, "Updating capture device index to " + std::to_string(cameraDevice_));
  if (call != -1) {
    int remote = PJMEDIA_VID_DEFAULT_RENDER_DEV;
    // remote goes in as the default renderer and keeps that value when the view is not found.
    findVideoDeviceIdx("", "RenderRemoteView", remote, VideoDeviceSide::Render);
    pjsua_call_vid_find_and_apply2(call, 1, cameraDevice_, remote, PJMEDIA_VID_DEFAULT_RENDER_DEV);
  }
}

void tamberSipManager::focusApplication(std::uint32_t application) {
  if (!windowPicker_) {
    logSip(4, "No window picker to bring application " + std::to_string(application) + " forward");
    return;
  }
  talk_base::ApplicationDescriptionList applications;
  if (!windowPicker_->GetWindowList(&applications)) return;
  for (const talk_base::ApplicationDescription& app : applications) {
    if (app.processId != application) continue;
    for (const talk_base::WindowDescription& window : app.windows) windowPicker_->MoveToFront(window.window);
    return;
  }
}

}  // namespace kst_loft
