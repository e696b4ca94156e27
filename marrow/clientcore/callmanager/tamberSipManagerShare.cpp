// The platform's side of a presentation: which source is shared, and the share source's view
// settings handed to the call's content stream.
#include <charconv>

#include <pjsua.h>

#include "marrow/clientcore/callmanager/SipManager.h"
#include "vid_dev/webrtc_capture_stream.h"
#include "video/picker/WindowPicker.h"

namespace kst_loft {
namespace {

// The decimal number after the last backslash of a share source's id; 0 without one.
std::uint32_t sourceNumber(const std::string& deviceId) {
  const std::size_t slash = deviceId.rfind('\\');
  if (slash == std::string::npos) return 0;
  std::uint32_t number = 0;
  const char* first = deviceId.data() + slash + 1;
  std::from_chars(first, deviceId.data() + deviceId.size(), number);
  return number;
}

}  // namespace

bool tamberSipManager::selectShareSource(bool select, const std::string& deviceId, std::uint32_t kind,
                                         std::uint64_t window) {
  if (select) {
    shareSourceNumber_ = sourceNumber(deviceId);
    logSip(4, "Share source " + std::to_string(shareSourceNumber_) + " of kind " + std::to_string(kind) +
                  " selected" + (window ? ", window " + std::to_string(window) : std::string()));
    if (windowPicker_) {
      // Kind 0 shares the monitor of that number; other kinds share the application whose
      // process id ends the id.
      if (kind == 0)
        windowPicker_->SetSharedSource(0, static_cast<int>(shareSourceNumber_));
      else
        windowPicker_->SetSharedSource(shareSourceNumber_, 0);
      if (window != 0) windowPicker_->MoveToFront(static_cast<kst::platform::HWND>(window));
    }
  } else {
    logSip(4, "Share source of kind " + std::to_string(kind) + " released");
    shareSourceNumber_ = 0;
    if (windowPicker_) windowPicker_->StopWatchingSharedProcess();
  }
  return true;
}

void tamberSipManager::applyContentCaptureView(std::int32_t value) {
  int capture = -3, render = -3;
  lookupContentViews(capture, render, shareId_, shareName_);
  webrtc_cap_view_config view;
  // The whole view: its kind (0), the share request's number, then the capture features.
  view.fields[0] = 0;
  view.fields[1] = value;
  const char* const features[] = {"enable_win_screen_share_dd",          "mac_deferred_screen_capture_2",
                                  "mac_delta_screen_capture",            "enable_win_screen_share_dd_complete",
                                  "win_app_share_global_hooks",          "sharing_border_infobar"};
  for (int i = 0; i < 6; ++i) view.fields[2 + i] = hasMeetingFeature(features[i]) ? 1 : 0;
  if (callId() != -1) {
    pjsua_call_vid_strm_op_param op;
    pjsua_call_vid_strm_op_param_default(&op);
    // The line that carries the share: the content line, or the camera's when the screen
    // took its place.
    op.med_idx = dualStreamEnabled_ ? 2 : 1;
    op.cap_dev = capture;
    op.value_ptr = &view;
    pjsua_call_set_vid_strm(callId(), PJSUA_CALL_VID_STRM_SET_CAP_VIEW, &op);
  }
  // A controlled client's share source leaves the mouse to the controller.
  if (rdcMode.load() == RDC_CONTROLLED) setContentCaptureView(false);
}

}  // namespace kst_loft
