// The camera's encoder changing under a call: its format (messages 55-57) and a scaled
// output that the camera's capture size follows (message 54).
#include <pjsua.h>

#include "marrow/clientcore/callmanager/MediaDirectionWords.h"
#include "marrow/clientcore/callmanager/ReinviteOffer.h"
#include "marrow/clientcore/callmanager/ScaledCaptureFormat.h"
#include "marrow/clientcore/callmanager/SipManager.h"

namespace kst_loft {
namespace {

constexpr const char* kSender = "SipManager";
constexpr int kCameraMedia = 1;

const char* formatName(std::uint32_t format) { return format == kCodecTagH264 ? "H264" : "VP8"; }

// The capture device the camera index names, with its global id resolved.
bool cameraInfo(std::int32_t camera, pjmedia_vid_dev_info& info, pjmedia_vid_dev_param& param) {
  return pjmedia_vid_dev_default_param(camera, &param) == PJ_SUCCESS &&
         pjmedia_vid_dev_get_info(param.cap_id, &info) == PJ_SUCCESS;
}

}  // namespace

void SipManager::onEncoderFormatChange(std::uint32_t id, const EncoderFormatChange& change) {
  if (change.format == encoderFormat_) return;
  if (id == MSG_SWITCH_ENCODER_FORMAT) {
    PJ_LOG(4, (kSender, "switching encoder format to %s", formatName(change.format)));
    const std::uint32_t previous = encoderFormat_;
    encoderFormat_ = change.format;
    // The stream kept its codec: the stored format stays the one it sends, so that the next
    // request for either format is acted on.
    if (switchEncoderFormat(change.callId, change.format) != PJ_SUCCESS) encoderFormat_ = previous;
  } else {
    PJ_LOG(4, (kSender, "Disable HW codec and switch to VP8"));
    encoderFormat_ = change.format;
    disableHwCodec(change.callId, change.format);
  }
}

void SipManager::updateLastMediaFormat(std::uint32_t format) {
  PJ_LOG(4, (kSender, "Updating last media format = %s", formatName(format)));
  encoderFormat_ = format;
}

pj_status_t SipManager::switchEncoderFormat(std::int32_t call, std::uint32_t format) {
  if (!sends(videoDirection()) || !hardwareCodecAllowed() || call < 0) return PJ_SUCCESS;
  pjsip_dialog* dialog = nullptr;
  if (const pj_status_t st = pjsua_call_acquire_dialog(call, "call_reoffer_sdp()", &dialog)) return st;
  // Both codecs back on the camera line of the active descriptions, whatever the negotiation
  // (a codec lockdown) left there, so that either payload type can be restarted on.
  std::vector<OfferedCodec> codecs = enabledVideoCodecs(kCodecTagVp8);
  const std::vector<OfferedCodec> h264 = enabledVideoCodecs(kCodecTagH264);
  codecs.insert(codecs.end(), h264.begin(), h264.end());
  // Each side's active description must be there before either is edited.
  const pjmedia_sdp_neg* neg = pjsua_call_get_sdp_neg(call);
  const pjmedia_sdp_session* active = nullptr;
  pj_status_t st = neg ? pjmedia_sdp_neg_get_active_local(*neg, &active) : PJMEDIA_SDPNEG_ENOACTIVE;
  if (st == PJ_SUCCESS) {
    st = pjmedia_sdp_neg_get_active_remote(*neg, &active);
    if (st != PJ_SUCCESS) PJ_LOG(3, (kSender, "Unable to retrieve currently active remote SDP status = %d", st));
  } else {
    PJ_LOG(3, (kSender, "Unable to retrieve currently active local SDP status = %d", st));
  }
  if (st == PJ_SUCCESS) {
    st = pjsua_call_edit_active_sdp(call, [&](pjmedia_sdp_session& local, pjmedia_sdp_session& remote) {
      applyCodecTag(local, kCodecTagVp8, codecs);
      applyCodecTag(remote, kCodecTagVp8, codecs);
    });
    if (st != PJ_SUCCESS) PJ_LOG(3, (kSender, "Unable to retrieve currently active local SDP status = %d", st));
  }
  if (st != PJ_SUCCESS) {
    pjsua_call_release_dialog(dialog);
    return st;
  }
  // The stream is made again from the active descriptions, its codec chosen by payload type.
  const char* pt = format == kCodecTagVp8 ? "102" : "97";
  const unsigned dir = receives(videoDirection()) ? PJMEDIA_DIR_ENCODING_DECODING : PJMEDIA_DIR_ENCODING;
  st = pjsua_call_vid_stream_create(call, dir, kCameraMedia, pt, pt);
  if (st != PJ_SUCCESS) {
    PJ_LOG(3, (kSender, "Restart stream failed with status = %d", st));
  } else if (callActive_ && receives(videoDirection())) {
    pjsua_call_vid_strm_op_param op;
    pjsua_call_vid_strm_op_param_default(&op);
    op.med_idx = kCameraMedia;
    pjsua_call_set_vid_strm(call, PJSUA_CALL_VID_STRM_START_RX, &op);
    // The new stream takes RTX and NACK from its line; the retransmission manager's choice
    // holds over it.
    pjsua_call_set_vid_strm(call, rtxActive_ ? PJSUA_CALL_VID_STRM_ENABLE_RTX : PJSUA_CALL_VID_STRM_DISABLE_RTX, &op);
    setRemoteWindow(kCameraMedia);
  }
  pjsua_call_release_dialog(dialog);
  return st;
}

void SipManager::disableHwCodec(std::int32_t call, std::uint32_t format) {
  if (!hardwareCodecAllowed()) return;
  clearHardwareCodec();
  reinviteWithChanges(call, true, {SdpMediaChange{"video", videoDirection(), "", kCameraMedia, false}}, format);
}

void SipManager::onCodecScaling(std::int32_t mediaType, std::uint32_t width) {
  if (!hasMeetingFeature("enable_camera_restart") || mediaType != kCameraMedia) return;
  pjmedia_vid_dev_info info;
  pjmedia_vid_dev_param param;
  if (!cameraInfo(cameraDevice_, info, param)) {
    logSip(3, "unable to get capture device info, video might not be flowing!!!");
    return;
  }
  // The size the camera captures at now: the running preview's, else the one last chosen,
  // else the camera's default.
  pjmedia_rect_size current = param.fmt.det.vid.size;
  pjmedia_vid_dev_stream* preview = nullptr;
  if (const pjsua_vid_win_id wid = pjsua_vid_preview_get_win(cameraDevice_);
      wid >= 0 && pjsua_vid_win_get_dev_stream(wid, true, &preview) == PJ_SUCCESS && preview) {
    current = preview->param.fmt.det.vid.size;
  } else if (encodeWidth_ && encodeHeight_) {
    current = {encodeWidth_, encodeHeight_};
  }
  const std::optional<pjmedia_video_format_detail> chosen = scaledCaptureFormat(info.fmt, width);
  if (!chosen || current.w == chosen->size.w || current.h == chosen->size.h) return;
  const int fps = chosen->fps.denum > 0 ? chosen->fps.num / chosen->fps.denum : 0;
  const int w = static_cast<int>(chosen->size.w), h = static_cast<int>(chosen->size.h);
  PJ_LOG(4, (kSender, "Updating codec to %dx%d@%d because of scaling", w, h, fps));
  const bool inCall = callId_ != -1 && callActive_;
  turnCapturerOff();
  if (inCall) setCallVideoCapture(callId_, false);
  PJ_LOG(3, (kSender, "updateCodecParam %dx%d @ %d fps", w, h, fps));
  encodeWidth_ = chosen->size.w;
  encodeHeight_ = chosen->size.h;
  encodeFps_ = static_cast<std::uint32_t>(fps);
  encodeSizeChanged();
  if (callId_ != -1) {
    pjsua_call_vid_find_and_apply(callId_, kCameraMedia, chosen->size.w, chosen->size.h, chosen->fps.num,
                                  chosen->fps.denum);
    pjsua_call_vid_apply_size(callId_, kCameraMedia, chosen->size.w, chosen->size.h, 0);
  }
  // A camera that sends nothing stays off.
  if (!sends(videoDirection())) return;
  turnCapturerOn();
  if (localWindow_) setLocalWindow(localWindow_);
  if (inCall) setCallVideoCapture(callId_, true);
}

}  // namespace kst_loft
