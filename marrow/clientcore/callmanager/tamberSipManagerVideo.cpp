// The platform call manager's video: the render and camera devices of the media stack, the
// video codec factory, and the tiles' renderers bound to the call's render streams.
#include <memory>
#include <mutex>
#include <vector>

#include <pjsua.h>

#include "video/KSTExternalRenderer.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"
#include "vid_dev/kst_render_dev.h"
#include "vid_dev/webrtc_capture_dev.h"
#include "video/VideoCodecFactory.h"

namespace kst_loft {
namespace {

// The render devices serve every manager of the process; the cameras belong to the manager
// that made them, which reads its settings for them.
struct ProcessVideoDevices {
  std::mutex lock;
  std::unique_ptr<kst_ren_factory> renderers;
  std::unique_ptr<webrtc_cap_factory> cameras;
  const tamberSipManager* camerasOwner = nullptr;
  VideoCodecFactory* codecs = nullptr;
  // Factories made again (message 30) stay allocated: codecs of running streams still point
  // at the factory that made them.
  std::vector<std::unique_ptr<VideoCodecFactory, pj_status_t (*)(VideoCodecFactory*)>> retired;
};

ProcessVideoDevices& processVideo() {
  static ProcessVideoDevices d;
  return d;
}

// The render stream of the call's media, or none.
pjmedia_vid_dev_stream* renderStream(std::int32_t callId, int mediaIndex) {
  const pjsua_vid_win_id wid = pjsua_call_get_media_vid_win(callId, mediaIndex);
  pjmedia_vid_dev_stream* stream = nullptr;
  if (wid < 0 || pjsua_vid_win_get_dev_stream(wid, false, &stream) != PJ_SUCCESS) return nullptr;
  return stream;
}

// The page's tiles hand over their renderers' render-device view, so the call manager needs no
// renderer class.
KSTExternalRenderer* externalOf(void* renderer) { return static_cast<KSTExternalRenderer*>(renderer); }

// Hands the renderer to the stream, replacing any other; none detaches.
bool bindRenderer(pjmedia_vid_dev_stream* stream, KSTExternalRenderer* renderer) {
  if (!stream) return false;
  KSTExternalRenderer* bound = nullptr;
  stream->get_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, &bound);
  if (bound == renderer) return true;
  if (bound && renderer) stream->set_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, nullptr);
  return stream->set_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, renderer) == PJ_SUCCESS;
}

}  // namespace

webrtc_cap_settings tamberSipManager::cameraSettings() const {
  webrtc_cap_settings s;
  if (cpuParams_.encWidth > 0 && cpuParams_.encHeight > 0) {
    s.cpu_width = cpuParams_.encWidth;
    s.cpu_height = cpuParams_.encHeight;
  }
  // A scaled encoder's size, once one was chosen, is what the camera captures at.
  if (encodeWidth_ > 0 && encodeHeight_ > 0) {
    s.cpu_width = static_cast<int>(encodeWidth_);
    s.cpu_height = static_cast<int>(encodeHeight_);
  }
  if (const ConfigHandler* config = configHandler()) s.chroma_scale_factor = config->chromaScaleFactor;
  return s;
}

void tamberSipManager::initializePlatformVideoCodecs() {
  LOG(LS_INFO) << "In function kst_loft::tamberSipManager::initializePlatformVideoCodecs";
}

void tamberSipManager::initializePlatformVideoDevices() {
  LOG(LS_INFO) << "In function kst_loft::tamberSipManager::initializePlatformVideoDevices";
  ProcessVideoDevices& d = processVideo();
  std::lock_guard<std::mutex> lock(d.lock);
  if (!d.renderers) {
    d.renderers = pjmedia_kst_render_factory();
    pjmedia_vid_register_factory(d.renderers.get());
  }
  if (d.cameras) pjmedia_vid_unregister_factory(d.cameras.get());
  webrtc_cap_host host;
  host.settings = [this] { return cameraSettings(); };
  host.post_cursor_info = [this](const kst_rdc_input& record) { post(MSG_SEND_RDC_CURSOR_INFO, record); };
  d.cameras = pjmedia_webrtc_capture_factory(std::move(host));
  d.camerasOwner = this;
  pjmedia_vid_register_factory(d.cameras.get());
  // A call's camera and content are shown by the remote and content views; the local view
  // is the self view, bound to a preview.
  pjmedia_vid_dev_index remote = PJMEDIA_VID_INVALID_DEV, content = PJMEDIA_VID_INVALID_DEV;
  pjmedia_vid_dev_lookup(kKstRenderDriver, "RenderRemoteView", &remote);
  pjmedia_vid_dev_lookup(kKstRenderDriver, "RenderContentView", &content);
  pjsua_vid_set_default_render_devices({PJMEDIA_VID_DEFAULT_RENDER_DEV, remote, content});
}

void tamberSipManager::refreshPlatformCameras() {
  ProcessVideoDevices& d = processVideo();
  std::lock_guard<std::mutex> lock(d.lock);
  // Running streams keep what they need of their device, so the list may change under them.
  if (d.cameras) d.cameras->refresh();
}

void tamberSipManager::releasePlatformVideoDevices() {
  ProcessVideoDevices& d = processVideo();
  std::lock_guard<std::mutex> lock(d.lock);
  if (d.camerasOwner != this || !d.cameras) return;
  pjmedia_vid_unregister_factory(d.cameras.get());
  d.cameras.reset();
  d.camerasOwner = nullptr;
}

void tamberSipManager::createVideoCodecFactory() {
  ProcessVideoDevices& d = processVideo();
  std::lock_guard<std::mutex> lock(d.lock);
  if (d.codecs) return;
  VideoCodecFactorySettings settings;
  if (cpuParams_.encWidth > 0 && cpuParams_.encHeight > 0) {
    settings.encMaxWidth = cpuParams_.encWidth;
    settings.encMaxHeight = cpuParams_.encHeight;
  }
  if (cpuParams_.encFps > 0) settings.encFps = cpuParams_.encFps;
  if (cpuParams_.decWidth > 0 && cpuParams_.decHeight > 0) {
    settings.decMaxWidth = cpuParams_.decWidth;
    settings.decMaxHeight = cpuParams_.decHeight;
  }
  if (cpuParams_.decFps > 0) settings.decFps = cpuParams_.decFps;
  // The configuration's quantizer bounds; one it leaves unset (below zero) keeps the codecs' own.
  if (const ConfigHandler* config = configHandler()) {
    const auto take = [](int& field, std::int32_t value) {
      if (value >= 0) field = value;
    };
    take(settings.videoMinQp, config->minQP);
    take(settings.videoMaxQp, config->maxQP);
    take(settings.presentationMinQp, config->minQPContent);
    take(settings.presentationMaxQp, config->maxQPContent);
    take(settings.rdcMinQp, config->minQPRDC);
    take(settings.rdcMaxQp, config->maxQPRDC);
    take(settings.videoQpThresholdKbps, config->videoFreeRangeQPBitrate);
  }
  settings.screenCodecEnabled = hasMeetingFeature("kst_screen_codec");
  // H.264 is offered only when the meeting asks for it and the Media SDK session opens.
  settings.h264Wanted = hasMeetingFeature("win_h264_hw_accl_2");
  settings.cameraRestartEnabled = hasMeetingFeature("enable_camera_restart");
  settings.bwmgr2Enabled = hasMeetingFeature("vi_bwmgr2");
  settings.staticModeEnabled = hasMeetingFeature("enable_screen_share_static_mode");
  settings.improvedTemporalScalability = hasMeetingFeature("improved_temporal_scalability");
  settings.reducedTemporalScalabilityCpu = hasMeetingFeature("reduced_temporal_scalability_cpu");
  settings.i420ScaleBoxFilter = hasMeetingFeature("i420scale_use_box_filter");
  // The process's codec manager, which the media endpoint's offers and streams use.
  if (!pjmedia_vid_codec_mgr_instance()) pjmedia_vid_codec_mgr_create(nullptr);
  d.codecs = ::createVideoCodecFactory(nullptr, settings);
  if (!d.codecs) logSip(1, "Video codec factory could not be created");
}

bool tamberSipManager::hasVideoCodecFactory() const {
  ProcessVideoDevices& d = processVideo();
  std::lock_guard<std::mutex> lock(d.lock);
  return d.codecs != nullptr;
}

void tamberSipManager::destroyVideoCodecFactory() {
  ProcessVideoDevices& d = processVideo();
  std::lock_guard<std::mutex> lock(d.lock);
  if (!d.codecs) return;
  // Unregistered, so that new streams take their codecs from the next factory.
  if (d.codecs->base.mgr) d.codecs->base.mgr->unregister_factory(&d.codecs->base);
  d.retired.emplace_back(d.codecs, &::destroyVideoCodecFactory);
  d.codecs = nullptr;
}

void tamberSipManager::releaseVideoCodecFactories() {
  ProcessVideoDevices& d = processVideo();
  std::lock_guard<std::mutex> lock(d.lock);
  ::destroyVideoCodecFactory(d.codecs);
  d.codecs = nullptr;
  d.retired.clear();
}

void tamberSipManager::setRemoteWindow(int mediaIndex) {
  if (mediaIndex < 1 || mediaIndex >= kMediaCount) return;
  KSTExternalRenderer* renderer = externalOf(remoteRenderer(mediaIndex));
  if (!bindRenderer(renderStream(callId(), mediaIndex), renderer))
    logSip(4, "No render stream for media " + std::to_string(mediaIndex) + " yet");
}

void tamberSipManager::setLocalWindow(void* window) {
  localWindow_ = window;
  // The self view is the render side of the camera's preview.
  const pjsua_vid_win_id wid = pjsua_vid_preview_get_win(cameraDevice_);
  pjmedia_vid_dev_stream* stream = nullptr;
  if (wid < 0 || pjsua_vid_win_get_dev_stream(wid, false, &stream) != PJ_SUCCESS) {
    logSip(4, "Invalid Window Id");
    return;
  }
  bindRenderer(stream, externalOf(window));
}

bool tamberSipManager::startCameraPreview() {
  pjmedia_vid_dev_index selfView = PJMEDIA_VID_INVALID_DEV;
  if (pjmedia_vid_dev_lookup(kKstRenderDriver, "RenderLocalView", &selfView) != PJ_SUCCESS) return false;
  const pj_status_t st = pjsua_vid_preview_start(cameraDevice_, selfView);
  if (st != PJ_SUCCESS) logSip(3, "Camera preview did not start: " + std::to_string(st));
  return st == PJ_SUCCESS;
}

void tamberSipManager::stopCameraPreview() { pjsua_vid_preview_stop(cameraDevice_); }

bool tamberSipManager::hardwareCodecAllowed() const {
  ProcessVideoDevices& d = processVideo();
  std::lock_guard<std::mutex> lock(d.lock);
  return d.codecs && d.codecs->h264HwAvailable;
}

void tamberSipManager::clearHardwareCodec() {
  ProcessVideoDevices& d = processVideo();
  std::lock_guard<std::mutex> lock(d.lock);
  if (d.codecs) d.codecs->h264HwAvailable = false;
}

void tamberSipManager::encodeSizeChanged() {
  ProcessVideoDevices& d = processVideo();
  std::lock_guard<std::mutex> lock(d.lock);
  // The cameras read their default format from the settings when refreshed.
  if (d.camerasOwner == this && d.cameras) d.cameras->refresh();
}

}  // namespace kst_loft
