// The content stream: the page's share source sent as the call's content line (or, without a
// second video stream, in place of the camera), the far end's content announced to the page,
// and the call manager's own steps on the video and content lines of each local SDP.
#include <pjsua.h>

#include "marrow/clientcore/callmanager/MediaDirectionWords.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/ReinviteOffer.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/VideoDeviceLookup.h"
#include "vid_dev/webrtc_capture_dev.h"
#include "vid_dev/webrtc_capture_stream.h"

namespace kst_loft {
namespace {

// Keeps the chosen share source as the pair shareName_ and shareId_ and looks it up as a capture
// device index each time one is needed. presentationEnable either applies the source to the
// running call through addContentStream or leaves it, with its direction word, for the SDP steps
// under decorateMediaLine. With dualStreamEnabled_ the source goes on media 2; otherwise it takes
// the camera's place on media 1, and the saved camera comes back when sharing stops. The remote
// control functions work on the same content stream and depend on presentationEnabled_ and
// rdcMode.
constexpr const char* kSender = "SipManager";
constexpr int kContentMedia = 2;
constexpr int kNoDevice = -3;

// The call's active local line of the media index, when it carries media.
const pjmedia_sdp_media* activeLine(std::int32_t callId, int mediaIndex) {
  if (callId == -1) return nullptr;
  // Before the first offer and answer are settled there is no active local SDP, so callers get
  // null and must defer their work.
  const pjmedia_sdp_neg* neg = pjsua_call_get_sdp_neg(callId);
  const pjmedia_sdp_session* local = nullptr;
  if (!neg || pjmedia_sdp_neg_get_active_local(*neg, &local) != PJ_SUCCESS || !local) return nullptr;
  // An audio and video call has two lines, so index 2 ends here instead of reading past the
  // vector.
  if (static_cast<std::size_t>(mediaIndex) >= local->media.size()) return nullptr;
  const pjmedia_sdp_media& line = local->media[static_cast<std::size_t>(mediaIndex)];
  // In SDP, port 0 marks a refused or disabled line, which counts as absent here.
  return line.desc.port != 0 ? &line : nullptr;
}

// The old direction words go first, so the line ends up with exactly one, such as a=sendonly.
void replaceDirection(pjmedia_sdp_media& media, const std::string& word) {
  std::erase_if(media.attr, [](const pjmedia_sdp_attr& a) { return isDirectionWord(a.name); });
  media.attr.push_back({word, "", false});
}

// The lookup's result is not passed on: the index starts as the default render device and callers
// use whatever it holds afterwards.
int renderDevice(const char* name) {
  int index = PJMEDIA_VID_DEFAULT_RENDER_DEV;
  findVideoDeviceIdx("", name, index, VideoDeviceSide::Render);
  return index;
}

// Video stream operation 5 (set capture view) on the call's content, with a view record.
pj_status_t viewOperation(std::int32_t callId, int device, webrtc_cap_view_config view) {
  pjsua_call_vid_strm_op_param op;
  pjsua_call_vid_strm_op_param_default(&op);
  op.med_idx = kContentMedia;
  op.cap_dev = device;
  // The operation holds only a pointer, here to this function's own copy of the view, which lives
  // until the call below returns.
  op.value_ptr = &view;
  return pjsua_call_set_vid_strm(callId, PJSUA_CALL_VID_STRM_SET_CAP_VIEW, &op);
}

}  // namespace

void SipManager::lookupContentViews(int& capture, int& render, const std::string& driverName,
                                    const std::string& deviceName) {
  // A failed lookup always leaves -3, so callers can test the index alone.
  if (!findVideoDeviceIdx(driverName, deviceName, capture, VideoDeviceSide::Capture)) capture = kNoDevice;
  if (!findVideoDeviceIdx("", "RenderContentView", render, VideoDeviceSide::Render)) render = kNoDevice;
}

// On false the index is -3 when no source is chosen or found, but it keeps the found device when
// only reading its default parameters failed. The share id is passed as the driver name and the
// share name as the device name.
bool SipManager::contentCaptureDevice(int& index, pjmedia_vid_dev_param* param) {
  int render = kNoDevice;
  index = kNoDevice;
  if (shareName_.empty() && shareId_.empty()) return false;
  lookupContentViews(index, render, shareId_, shareName_);
  if (index == kNoDevice) return false;
  return !param || pjmedia_vid_dev_default_param(index, param) == PJ_SUCCESS;
}

// True means that there was a call and the source was found; the results of the stream operations
// do not enter into it.
bool SipManager::bindContentCapture() {
  int device = kNoDevice;
  if (callId_ == -1 || !contentCaptureDevice(device)) return false;
  pjsua_call_vid_find_and_apply2(callId_, kContentMedia, device, renderDevice("RenderContentView"),
                                 PJMEDIA_VID_DEFAULT_RENDER_DEV);
  // A content stream already sending takes the share source at once.
  if (pjsua_call_vid_stream_is_running(callId_, kContentMedia, PJMEDIA_DIR_ENCODING) == 1) {
    pjsua_call_vid_strm_op_param op;
    pjsua_call_vid_strm_op_param_default(&op);
    op.med_idx = kContentMedia;
    op.cap_dev = device;
    pjsua_call_set_vid_strm(callId_, PJSUA_CALL_VID_STRM_CHANGE_CAP_DEV, &op);
  }
  return true;
}

void SipManager::updateCodecParamForMedia(unsigned width, unsigned height, int fpsNum, int fpsDenum, int mediaIndex) {
  // The whole number is for the log only: 30000/1001 prints as 29, while the call below gets the
  // exact ratio. A zero denominator prints 0 instead of dividing.
  const int fps = fpsDenum > 0 ? fpsNum / fpsDenum : 0;
  PJ_LOG(3, (kSender, "updateCodecParam %dx%d @ %d fps", int(width), int(height), fps));
  if (callId_ != -1) pjsua_call_vid_find_and_apply(callId_, mediaIndex, width, height, fpsNum, fpsDenum);
}

void SipManager::presentationEnable(bool enable, const screen_share_param& share) {
  // Each call drops the grant, on start as on stop, so ratio messages are held back until the far
  // end's next response or indication sets it again.
  presentationGranted_ = false;
  if (enable) contentShareValue_ = static_cast<std::int32_t>(share.number);
  // This runs before the early return, so a new source picked while already sharing still reaches
  // selectShareSource; only the direction and stream work below is skipped.
  const bool follow = selectShareSource(enable, share.deviceId, 0, share.window);
  if (enable == presentationEnabled_) return;
  presentationEnabled_ = enable;
  std::string content = contentDirection();
  if (follow) content = enable ? "sendrecv" : "recvonly";
  // A stop names no source: the one being shared goes.
  const std::string name = enable ? share.deviceName : shareName_;
  // Name and id are copied before the branches below write shareName_ and shareId_, which are
  // their origin on a stop.
  const std::string id = enable ? share.deviceId : shareId_;
  pjsua_call_info info;
  if (callId_ == -1 || pjsua_call_get_info(callId_, &info) != PJ_SUCCESS) {
    PJ_LOG(4, (kSender, "pjsua_call_get_info failed: %d", callId_));
    // The next offer carries the word; the source is bound once the call's media are up.
    shareName_ = name;
    shareId_ = id;
    DirectionWords words = directions();
    words.content = content;
    setDirections(words);
  } else if (activeLine(callId_, dualStreamEnabled_ ? kContentMedia : 1)) {
    // Without a second video stream the call has no content line to wait for: the share
    // source goes on the camera's line.
    addContentStream(enable, name, id, content);
  } else {
    PJ_LOG(4, (kSender, "presentationEnable deferring adding Content stream state (%d) ci.media[CONTENT_MED_IDX].status = %d",
               int(info.state), 0));
    // The call is up but its line is not active yet: the pair and the word are stored, and
    // prepareContentOffer picks them up when the content line is built.
    shareName_ = name;
    shareId_ = id;
    DirectionWords words = directions();
    words.content = content;
    setDirections(words);
  }
  // Comes last because it reads presentationEnabled_, which has just changed.
  updateRdcState();
}

void SipManager::addContentStream(bool enable, const std::string& screenName, const std::string& screenId,
                                  const std::string& contentWord) {
  shareName_ = screenName;
  shareId_ = screenId;
  // Here contentWord is not used: the swap sends its own direction for the camera's line.
  if (!dualStreamEnabled_) {
    swapCameraForScreen(enable, screenName, screenId);
    return;
  }
  PJ_LOG(4, (kSender, "addContentStream %d", enable ? 1 : 0));
  int device = kNoDevice;
  pjmedia_vid_dev_param param;
  // The codec takes the source's size and frame rate before the source is bound and the new
  // directions are offered.
  if (contentCaptureDevice(device, &param)) {
    const pjmedia_video_format_detail& size = param.fmt.det.vid;
    updateCodecParamForMedia(size.size.w, size.size.h, size.fps.num, size.fps.denum, kContentMedia);
    const int fps = size.fps.denum > 0 ? size.fps.num / size.fps.denum : 0;
    PJ_LOG(4, (kSender, "Updated codec to %ux%u@%d", size.size.w, size.size.h, fps));
    if (callId_ != -1) pjsua_call_vid_apply_size(callId_, kContentMedia, size.size.w, size.size.h, 0);
  } else {
    PJ_LOG(3, (kSender, "unable to get screen device info, video might not be flowing!!!"));
  }
  // The pair is already stored by now, but a call that is gone or being hung up gets no new offer.
  if (callId_ == -1 || hangupRequested_) return;
  if (enable) bindContentCapture();
  // The audio and video words go along unchanged, so that only the content line's direction
  // differs.
  const DirectionWords words = directions();
  applyMediaDirections(words.audio, words.video, contentWord);
  if (!enable) postResult(23);
}

void SipManager::swapCameraForScreen(bool enable, const std::string& screenName, const std::string& screenId) {
  if (enable) {
    // The camera must be saved before changeVideoDevice is asked for the screen, because
    // currentDevices_ is the only place it is read from.
    savedCameraName_ = currentDevices_.Camera;
    savedCameraId_ = currentDevices_.CameraID;
    // Starting from a copy of the current devices keeps every other field as it is; only the
    // camera pair differs.
    LocalMediaInfo next = currentDevices_;
    next.Camera = screenName;
    next.CameraID = screenId;
    bool changed = false;
    changeVideoDevice(next, false, changed);
    reinviteWithChanges(callId_, true, {SdpMediaChange{"video", "sendonly", "", 1, true}}, kCodecTagUndefined);
    return;
  }
  LocalMediaInfo next = currentDevices_;
  next.Camera = savedCameraName_;
  next.CameraID = savedCameraId_;
  bool changed = false;
  changeVideoDevice(next, false, changed);
  reinviteWithChanges(callId_, true, {SdpMediaChange{"video", videoDirection(), "", 1, true}}, kCodecTagUndefined);
}

// Picking another camera during a single-stream share replaces the saved pair, so the stop
// switches to the new camera and not to the one in use when sharing began.
void SipManager::keepCameraForPresentation(const LocalMediaInfo& next) {
  if (dualStreamEnabled_ || !presentationEnabled_) return;
  // The screen device itself is what replaces the camera, not a camera to restore.
  if (KST::isScreenShareDeviceId(next.CameraID)) return;
  savedCameraName_ = next.Camera;
  savedCameraId_ = next.CameraID;
}

void SipManager::updateRemoteContentStream(bool on) {
  remoteContentActive_ = on;
  if (!on) {
    postResult(API_MSG_REMOVE_STREAM, new talk_base::TypedMessageData<std::int32_t>(kContentMedia));
    return;
  }
  pjsua_call_info info;
  std::string contact;
  // Without a call or its info the contact stays empty, and the page is still told of the stream.
  if (callId_ != -1 && pjsua_call_get_info(callId_, &info) == PJ_SUCCESS) contact = info.remote_contact;
  PJ_LOG(4, (kSender, "Create remote content stream with %s %u %u", contact.c_str(), 0u, 0u));
  postResult(API_MSG_CREATE_REMOTE_STREAM, new talk_base::TypedMessageData<CreateRemoteStream>(
                                               CreateRemoteStream{"remoteContentStream", contact, 0, 0, kContentMedia}));
}

void SipManager::setContentCaptureView(bool view) {
  int device = kNoDevice;
  contentCaptureDevice(device);
  if (callId_ == -1) return;
  webrtc_cap_view_config config;
  // mouse_only is 1 either way; the argument decides only mouse_capture. A remote release passes
  // true, and a grant status passes false while rdcMode is RDC_CONTROLLED.
  config.mouse_only = 1;
  config.mouse_capture = view ? 1 : 0;
  viewOperation(callId_, device, config);
}

std::int32_t SipManager::updateRdcState() {
  if (callId_ == -1) return -1;
  // Control is on only while a share runs and the mode is RDC_CONTROLLED, so this has to run again
  // whenever either may have changed.
  return setContentRdcState(presentationEnabled_ && rdcMode.load() == RDC_CONTROLLED);
}

// Does not check for a call itself; updateRdcState does that first.
std::int32_t SipManager::setContentRdcState(bool on) { return pjsua_call_vid_set_rdc_state(callId_, kContentMedia, on ? 1 : 0); }

bool SipManager::pushRdcInput(const kst_rdc_input& input) {
  if (callId_ == -1) return false;
  // The result of the push is not looked at: true says only that there was a call to push to.
  pjsua_call_vid_push_rdc_input(callId_, kContentMedia, input);
  return true;
}

void SipManager::takeRdcInput(unsigned mediaIndex) {
  if (callId_ == -1 || mediaIndex != kContentMedia) return;
  // Drained whatever the mode, so that the ring never holds old input for a later grant.
  std::vector<kst_rdc_input> records;
  pjsua_call_vid_drain_rdc_input(callId_, kContentMedia, &records);
  if (records.empty()) return;
  postResult(API_MSG_RDC_INPUT, new talk_base::TypedMessageData<std::vector<kst_rdc_input>>(std::move(records)));
}

void SipManager::updateCodecParam(std::uint32_t width, std::uint32_t height, int mediaIndex) {
  // Only the content line or the camera's line that the screen replaced carries the source.
  if (mediaIndex != 1 && mediaIndex != kContentMedia) return;
  // Read once, so that the stop here and the restart below always come as a pair even if
  // callActive_ changes in between.
  const bool active = callId_ != -1 && callActive_;
  if (active) setCaptureRunning(false, mediaIndex);
  int device = kNoDevice;
  pjmedia_vid_dev_param param;
  if (contentCaptureDevice(device, &param)) {
    // Width and height come from the caller, but the frame rate is the source's own default.
    const pjmedia_ratio fps = param.fmt.det.vid.fps;
    updateCodecParamForMedia(width, height, fps.num, fps.denum, mediaIndex);
    if (callId_ != -1) pjsua_call_vid_apply_size(callId_, mediaIndex, width, height, 0);
  }
  if (active) setCaptureRunning(true, mediaIndex);
  applyContentCaptureView(contentShareValue_);
  postResult(24);
}

// Share name and id are left alone. Only "sendrecv" falls back to "recvonly"; other content words
// stay as they are.
void SipManager::clearContentState() {
  presentationEnabled_ = false;
  presentationGranted_ = false;
  remoteContentActive_ = false;
  DirectionWords words = directions();
  if (words.content == "sendrecv") {
    words.content = "recvonly";
    setDirections(words);
  }
}

// Media 0, the audio line, passes through untouched.
void SipManager::decorateMediaLine(int mediaIndex, pjmedia_sdp_media& media) {
  if (mediaIndex == 1) prepareVideoOffer(media);
  if (mediaIndex == kContentMedia) prepareContentOffer(media);
}

void SipManager::prepareVideoOffer(pjmedia_sdp_media& media) {
  if (cameraUnavailable_) {
    const std::string word = videoDirection();
    // Takes away the sending half: "sendrecv" becomes "recvonly" and "sendonly" becomes
    // "inactive". It has to come before replaceDirection, which writes the stored word into the
    // line.
    setVideoDirection(word == "recvonly" || word == "sendrecv" ? "recvonly" : "inactive");
  }
  replaceDirection(media, videoDirection());
  pjmedia_vid_dev_param camera;
  if (cameraDevice_ != kNoDevice && pjmedia_vid_dev_default_param(cameraDevice_, &camera) == PJ_SUCCESS &&
      camera.dir == PJMEDIA_DIR_CAPTURE && callId_ != -1) {
    // Stored for the camera stream the answer makes.
    if (pjsua_call_vid_find_and_apply2(callId_, 1, cameraDevice_, renderDevice("RenderRemoteView"),
                                       PJMEDIA_VID_DEFAULT_RENDER_DEV) == PJ_SUCCESS) {
      const pjmedia_video_format_detail& size = camera.fmt.det.vid;
      updateCodecParamForMedia(size.size.w, size.size.h, size.fps.num, size.fps.denum, 1);
    }
  }
  const MediaPathRecord& path = mediaPaths_[1];
  // The path's limit is multiplied by 1000, so 512 gives 512000. It goes to setBandwidthMaxRate
  // and into the bandwidth entries the line already has; none is added.
  if (path.pathKind >= kPathUdp && path.browserbw > 0) {
    const std::uint32_t rate = static_cast<std::uint32_t>(path.browserbw) * 1000;
    setBandwidthMaxRate(rate);
    for (pjmedia_sdp_bandw& b : media.bandw) b.value = rate;
  }
}

void SipManager::prepareContentOffer(pjmedia_sdp_media& media) {
  removePayload(media, "97");
  // The content attribute doubles as the mark of a line already prepared: a second pass strips
  // payload 97 again but leaves direction and source alone.
  if (pjmedia_sdp_attr_find(media.attr, "content")) return;
  media.attr.push_back({"content", "slides", true});
  replaceDirection(media, contentDirection());
  int device = kNoDevice;
  pjmedia_vid_dev_param param;
  // The order counts: parameters are read first, then the source is bound, and the codec is sized
  // only if both worked.
  if (callId_ != -1 && contentCaptureDevice(device, &param) && bindContentCapture()) {
    const pjmedia_video_format_detail& size = param.fmt.det.vid;
    updateCodecParamForMedia(size.size.w, size.size.h, size.fps.num, size.fps.denum, kContentMedia);
  }
}

}  // namespace kst_loft
