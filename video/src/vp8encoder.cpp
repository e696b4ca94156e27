/*
 * Encodes I420 frames to VP8 with libvpx and hands the result out as RTP payloads, one per call.
 * encode() applies the caller's options, checks and if necessary scales the frame, paces it, picks
 * the reference flags and encodes; it then calls getPacket() for the first payload, and the caller
 * fetches the rest with getPacket() while hasMore is set. Size changes rebuild the libvpx context
 * through resize() and reinit(), whereas bitrate changes at the same size just update its
 * configuration. Receiver feedback is stored by onSli() and onRpsi() and takes effect when
 * reference flags are next chosen.
 */
#include "video/vp8encoder.h"

#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vpx/vp8cx.h>

#include "pj/log.h"
#include "pjmedia/event.h"
#include "video/size_ladders.h"
#include "video/video_frame.h"

namespace {

using kst::video::kLadder11x9;
using kst::video::kLadder16x9;
using kst::video::kLadder16x9Up;
using kst::video::kLadder4x3;
using kst::video::kLadder8x5;

// Bitrate threshold in kbps, then minimum and maximum quantizer; selectQpRow needs the thresholds
// in ascending order.
const QpTableRow kPresentationQp[] = {{0, 4, 40}, {384, 4, 30}};

constexpr int kRtpOverhead = 10;  // bytes of the MTU kept back for the stream
constexpr uint64_t kClock = 90000;

uint16_t randomPictureId() {
  std::random_device rd;
  return uint16_t(rd() & 0x7FFF);
}

const char* onOff(bool on) { return on ? "enabled" : "disabled"; }

}  // namespace

vp8encoder::vp8encoder(const void* codec) : codec_(codec) {
  name_ = kst::video::tagFor("vp8en", this);
  pictureFormat_ = pjmedia_get_video_format_info(nullptr, PJMEDIA_FORMAT_I420);
}

vp8encoder::~vp8encoder() { destroyEncoder(); }

// Settles limits and mode first, then creates the encoder through resize() or initEncoder(),
// because both read the limits when they fill the libvpx configuration.
pj_status_t vp8encoder::open(pjmedia_vid_codec_param* param) {
  if (!param) return PJ_EINVAL;
  param->enc_mtu = std::min(param->enc_mtu, 1200u);
  if (!pictureFormat_) return PJ_EINVAL;
  // A payload must hold the longest descriptor and a byte of the frame.
  if (param->enc_mtu <= kRtpOverhead + kVp8DescriptorMaxBytes) {
    PJ_LOG(2, (name_.c_str(), "MTU %u too small for the VP8 payload descriptor", param->enc_mtu));
    return PJ_EINVAL;
  }
  encFmt_ = param->enc_fmt;
  pj_status_t st = setInputSize(encFmt_.det.vid.size.w, encFmt_.det.vid.size.h);
  if (st != PJ_SUCCESS) return st;

  channelType_ = param->reliable_channel == 0;
  sizeMode_ = int32_t(param->stream_mode);
  maxPayload_ = int32_t(param->enc_mtu) - kRtpOverhead;
  maxBitrateKbps_ = int32_t(param->enc_fmt.det.vid.max_bps / 1000);
  PJ_LOG(4, (name_.c_str(),
             "Opening with size %ux%u frame rate %d maxbit rate(kbps) %u max payload size %u channeltype = %s",
             unsigned(maxWidth_), unsigned(maxHeight_), frameRate_, unsigned(maxBitrateKbps_),
             unsigned(maxPayload_), channelType_ ? "UNRELIABLE" : "RELIABLE"));

  // libvpx quantizers run from 0 to 63; a larger value means not specified and keeps the current
  // setting, which presentation mode replaces with 4 and 47 below.
  if (param->min_qp <= 63) minQp_ = param->min_qp;
  if (param->max_qp <= 63) maxQp_ = param->max_qp;
  if (!presentation()) {
    dynamicSize_ = true;
    dynamicQp_ = false;
    selectResolutionTable();
    layers_.setImproved(improvedTemporalScalability_);
    PJ_LOG(4, (name_.c_str(), "Video mode selected"));
  } else {
    dynamicSize_ = false;
    qpTable_ = kPresentationQp;
    qpTableRows_ = 2;
    dynamicQp_ = screenShareStaticMode_;
    highestLadderIndex_ = ladderLength_ = int32_t(ladderRows_);
    if (param->min_qp > 63) minQp_ = 4;
    if (param->max_qp > 63) maxQp_ = 47;
    if (!screenShareStaticMode_ && param->min_qp < 20) minQp_ = 20;
    if (param->rdc_min_qp <= 63) rdcMinQp_ = param->rdc_min_qp;
    if (param->rdc_max_qp <= 63) rdcMaxQp_ = param->rdc_max_qp;
    if (rdcMinQp_ > rdcMaxQp_) rdcMinQp_ = rdcMaxQp_;
    PJ_LOG(4, (name_.c_str(), "Presentation mode selected"));
  }
  PJ_LOG(4, (name_.c_str(), "Dynamic sizing is %s", onOff(dynamicSize_)));
  PJ_LOG(4, (name_.c_str(), "Dynamic QP is %s", onOff(dynamicQp_)));
  if (minQp_ > maxQp_) minQp_ = maxQp_;
  PJ_LOG(4, (name_.c_str(), "VP8 encoder minQP: %u maxQP: %u", unsigned(minQp_), unsigned(maxQp_)));

  // If the size differs from the current one, resize() already creates the encoder and the
  // initEncoder() below returns at once; if not, initEncoder() does the work. Either way
  // setBitrate() has run before success is reported.
  resize(maxWidth_, maxHeight_);
  setBitrate(param->enc_fmt.det.vid.avg_bps);
  return initEncoder() == PJ_SUCCESS ? PJ_SUCCESS : PJMEDIA_CODEC_EFAILED;
}

void vp8encoder::selectResolutionTable() {
  static const SizeLadderSet kLadders{kLadder16x9, std::size(kLadder16x9), kLadder16x9Up,
                                      kLadder8x5,  std::size(kLadder8x5),  kLadder4x3,
                                      std::size(kLadder4x3), kLadder11x9, std::size(kLadder11x9)};
  ladderRows_ = selectLadder(kLadders, "");
}

// Clamps to at least 64000 bps, but maxBitrateKbps_ wins even below that floor. With a maximum of
// 2000 kbps, a request of 30000 gives bitrate_ 64000 while requestedBitrate_ stays 30000, the
// figure presentation mode sizes by.
void vp8encoder::setBitrate(uint32_t b) {
  requestedBitrate_ = b;
  uint32_t effective = std::max<uint32_t>(b, 64000);
  const uint32_t maximum = uint32_t(maxBitrateKbps_) * 1000;
  if (maximum < effective) {
    effective = maximum;
    if (requestedBitrate_ > maximum) requestedBitrate_ = maximum;
  }
  if (effective != bitrate_) {
    bitrate_ = effective;
    updateQpRange();
  }
  updateSizeForBitrate();
}

// The last row whose scaled threshold is reached wins, and row 0 applies otherwise. With a factor
// of 1.5 the 384 threshold becomes 576, so 400 kbps still selects row 0.
const QpTableRow& vp8encoder::selectQpRow(unsigned kbps, float factor) const {
  unsigned row = 0;
  for (unsigned i = 1; i < qpTableRows_; ++i)
    if (unsigned(float(qpTable_[i].threshold) * factor) <= kbps) row = i;
  return qpTable_[row];
}

// Edits minQp_, maxQp_ and config_; libvpx sees them when updateSizeForBitrate, which setBitrate
// calls next, sets the configuration or rebuilds the encoder.
void vp8encoder::updateQpRange() {
  if (!encoderReady_ || !dynamicQp_ || !qpTable_) return;
  const QpTableRow& row = selectQpRow(bitrate_ / 1000, layerFactor());
  if (row.minQp != minQp_ || row.maxQp != maxQp_) {
    minQp_ = row.minQp;
    maxQp_ = row.maxQp;
    config_.vpx.rc_min_quantizer = minQp_;
    config_.vpx.rc_max_quantizer = maxQp_;
    PJ_LOG(4, (name_.c_str(), "Updating video encoder qp range: minQP %u maxQP %u", unsigned(minQp_),
               unsigned(maxQp_)));
  }
}

void vp8encoder::updateSizeForBitrate() {
  if (!encoderReady_) return;
  const unsigned kbps = (presentation() ? requestedBitrate_ : bitrate_) / 1000;
  unsigned w = 0, h = 0, fps = 0;
  proposeSize(kbps, &w, &h, &fps, layerFactor());
  PJ_LOG(4, (name_.c_str(),
             "Updating video encoder bitrate to %u (kbps). getDynamicSize with bitrate %u(kbps) returned value: fps "
             "%u width %u height %u",
             bitrate_ / 1000, kbps, fps, w, h));
  // An unchanged size and frame rate need no rebuild, which would cost a key frame and reset the
  // reference state.
  if (int(w) == currentWidth_ && int(h) == currentHeight_ && int(fps) == currentFrameRate_) {
    config_.vpx.rc_target_bitrate = bitrate_ / 1000;
    layers_.configure(bitrate_ / 1000, &config_);
    if (vpx_codec_enc_config_set(&codecCtx_, &config_.vpx) != VPX_CODEC_OK)
      PJ_LOG(2, (name_.c_str(), "VP8 encoder error calling vpx_codec_enc_config_set: %s",
                 vpx_codec_error(&codecCtx_)));
  } else {
    currentFrameRate_ = int32_t(fps);
    resize(int(w), int(h));
  }
}

// A limit applies when both sides reach it: with a maximum of 1280x720, 1920x1080 is cut to
// 1280x720. The CPU limit is skipped for presentations. A size equal to the current one returns
// early and keeps the running encoder with its references.
int vp8encoder::resize(int w, int h) {
  PJ_LOG(4, (name_.c_str(), "VP8 encoder new size %dx%d  old=%dX%d max=%dX%d CPUmax=%dX%d", w, h, currentWidth_,
             currentHeight_, maxWidth_, maxHeight_, cpuMaxWidth_, cpuMaxHeight_));
  if (w >= maxWidth_ && h >= maxHeight_) w = maxWidth_, h = maxHeight_;
  if (!presentation() && w >= cpuMaxWidth_ && h >= cpuMaxHeight_) w = cpuMaxWidth_, h = cpuMaxHeight_;
  if (w == currentWidth_ && h == currentHeight_) return 0;
  currentWidth_ = w;
  currentHeight_ = h;
  PJ_LOG(4, (name_.c_str(), "VP8 encoder reinitialized with size %dx%d", w, h));
  reinit(w, h);
  return 0;
}

// destroyEncoder() has to come first: initEncoder() returns at once while encoderReady_ is set.
// Scaling is set up last, after the old scaledBuffer_ is gone.
void vp8encoder::reinit(int w, int h) {
  destroyEncoder();
  initEncoder();
  setScaling(w, h);
  if (!formatChangeEvents_) return;
  const unsigned sw = m_vafp.size.w, sh = m_vafp.size.h;
  // The source counts as near when each side is at least the target and less than twice it. For
  // 640x360, a 960x540 source is near and causes no event, while 1280x720 leads to a format change
  // event.
  const bool near = sw >= unsigned(w) && sw < 2u * unsigned(w) && sh >= unsigned(h) && sh < 2u * unsigned(h);
  if (near) return;
  encFmt_.det.vid.size = {unsigned(w), unsigned(h)};
  publishCodecEvent(PJMEDIA_EVENT_FMT_CHANGED, 0, codec_, {PJMEDIA_VID_CODEC_DIR_ENCODING, w, h, encFmt_.id},
                    &encFmt_);
}

// Starts a new stream state: reference ids, acknowledgements and pending loss reports from the
// previous context are void, the picture id restarts at a random value and the first frame is
// forced to be a key frame.
pj_status_t vp8encoder::initEncoder() {
  if (encoderReady_) return PJ_SUCCESS;
  forceKeyFrame_ = true;
  lastSentRefId_ = establishedRefId_ = 0;
  sliPictureId_ = keyFramePictureId_ = -1;
  framesSinceRefUpdate_ = 0;
  lastRefUpdateTs_ = 0;
  refAcked_ = establishedGolden_ = false;
  updateGoldenNext_ = true;
  pictureId_ = lastRefreshId_ = randomPictureId();
  PJ_LOG(4, (name_.c_str(), "VP8 encoder initial picture ID is %d", int(pictureId_)));
  config_ = Vp8EncoderConfig{};
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &config_.vpx, 0) != VPX_CODEC_OK) {
    PJ_LOG(1, (name_.c_str(), "VP8 encoder error calling vpx_codec_enc_config_default"));
    return PJMEDIA_CODEC_EFAILED;
  }
  vpx_codec_enc_cfg_t& c = config_.vpx;
  c.g_w = unsigned(currentWidth_);
  c.g_h = unsigned(currentHeight_);
  c.rc_target_bitrate = bitrate_ / 1000;
  layers_.configure(bitrate_ / 1000, &config_);
  c.g_timebase = {1, int(kClock)};
  c.g_error_resilient = 1;
  // The descriptor points at each frame's planes when it is encoded; it owns no buffer.
  image_ = vpx_image_t{};
  // No lookahead, so the output of a frame is ready when encode() calls getPacket() right after
  // encoding.
  c.g_lag_in_frames = 0;
  c.g_threads = 1;
  // Rate control may drop a frame; getPacket() then finds no output and reports
  // CODEC_STATUS_NO_FRAME.
  c.rc_dropframe_thresh = 30;
  c.rc_end_usage = VPX_CBR;
  c.g_pass = VPX_RC_ONE_PASS;
  c.rc_resize_allowed = 0;
  c.rc_min_quantizer = minQp_;
  c.rc_max_quantizer = maxQp_;
  c.rc_undershoot_pct = 100;
  c.rc_overshoot_pct = 15;
  // libvpx places no periodic key frames; they are requested with VPX_EFLAG_FORCE_KF by
  // forceKeyFrame().
  c.kf_mode = VPX_KF_DISABLED;
  c.rc_buf_initial_sz = 500;
  c.rc_buf_optimal_sz = 600;
  c.rc_buf_sz = 1000;
  config_.enc_flags = 0;
  if (improvedTemporalScalability_ && layers_.layerCount() > 1) {
    config_.enc_flags = kEncFlagSet | kEncFlagSceneCut | (reducedTemporalScalabilityCpu_ ? kEncFlagReducedCpu : 0);
    PJ_LOG(4, (name_.c_str(), "VP8 encoder enable scene cut detection for multi layer encoding"));
  }
  if (presentation()) {
    applyPresentationConfig();
    setTemporalLayers(1);
  }
  resetTiming();
  return createEncoder(presentation());
}

// A zero threshold turns frame dropping off, so rate control cannot skip a screen update. Error
// resilience, on for video, is kept here just for an unreliable channel.
void vp8encoder::applyPresentationConfig() {
  config_.vpx.rc_undershoot_pct = 0;
  config_.vpx.rc_overshoot_pct = 100;
  config_.vpx.rc_dropframe_thresh = 0;
  if (screenShareStaticMode_) config_.enc_flags |= kEncFlagSet;
  config_.vpx.g_error_resilient = channelType_ ? 1 : 0;
}

pj_status_t vp8encoder::createEncoder(bool isPresentation) {
  const Vp8EncoderConfig kept = config_;
  if (vpx_codec_enc_init(&codecCtx_, vpx_codec_vp8_cx(), &config_.vpx, 0) != VPX_CODEC_OK) {
    PJ_LOG(1, (name_.c_str(), "VP8 encoder error calling vpx_codec_enc_init"));
    return PJMEDIA_CODEC_EFAILED;
  }
  encoderReady_ = true;
  vpx_codec_control(&codecCtx_, VP8E_SET_SCREEN_CONTENT_MODE, isPresentation ? 1u : 0u);
  vpx_codec_control(&codecCtx_, VP8E_SET_NOISE_SENSITIVITY, isPresentation ? 0u : 1u);
  if (isPresentation) vpx_codec_control(&codecCtx_, VP8E_SET_SHARPNESS, 0u);
  vpx_codec_control(&codecCtx_, VP8E_SET_CPUUSED, isPresentation && !screenShareStaticMode_ ? -3 : -5);
  vpx_codec_control(&codecCtx_, VP8E_SET_STATIC_THRESHOLD, isPresentation && screenShareStaticMode_ ? 500u : 1u);
  vpx_codec_control(&codecCtx_, VP8E_SET_TOKEN_PARTITIONS, 0);
  // Caps key-frame size as a percentage of the average frame budget: 600 * 0.5 * 30 / 10 gives 900
  // at 30 fps; at 5 fps the 150 is raised to 300.
  const unsigned intraPct =
      std::max(300u, unsigned(config_.vpx.rc_buf_optimal_sz * 0.5 * double(currentFrameRate_) / 10));
  vpx_codec_control(&codecCtx_, VP8E_SET_MAX_INTRA_BITRATE_PCT, intraPct);
  config_ = kept;
  return PJ_SUCCESS;
}

// May run before any encoder exists and more than once, since it leaves its members in their empty
// state. Payloads still waiting in packetizer_ are dropped.
void vp8encoder::destroyEncoder() {
  delete[] scaledBuffer_;
  scaledBuffer_ = nullptr;
  if (encoderReady_) vpx_codec_destroy(&codecCtx_);
  codecCtx_ = vpx_codec_ctx_t{};
  packetizer_.reset();
  pendingBytes_ = 0;
  encoderReady_ = false;
}

void vp8encoder::resetTiming() {
  timing_.reset(presentation() ? 10 : 45, currentFrameRate_);
}

void vp8encoder::setTemporalLayers(unsigned n) {
  if (referenceFrameSelection_ && n > 2) {
    PJ_LOG(4, (name_.c_str(),
               "VP8 encoder set number of temporal layer from %u to 2 because long term reference is enabled.", n));
    n = 2;
  }
  layers_.setImproved(improvedTemporalScalability_);
  layers_.setLayerCount(n);
  layers_.configure(bitrate_ / 1000, &config_);
  config_.enc_flags = improvedTemporalScalability_ && layers_.layerCount() > 1
                          ? kEncFlagSet | kEncFlagSceneCut | (reducedTemporalScalabilityCpu_ ? kEncFlagReducedCpu : 0)
                          : 0;
  PJ_LOG(4, (name_.c_str(), "VP8 encoder set number of temporal layer to %u", layers_.layerCount()));
}

bool vp8encoder::admitFrame(uint64_t ts90) { return timing_.admit(ts90, currentFrameRate_, !presentation()); }

// A key frame refreshes all reference buffers, so the sent, refresh and key ids all become this
// frame's id and the temporal pattern restarts. refUpdatesWithoutAck_ starts at 1 because the key
// frame itself awaits an acknowledgement.
uint32_t vp8encoder::forceKeyFrame(uint64_t ts90) {
  lastSentRefId_ = pictureId_;
  keyFramePictureId_ = pictureId_;
  lastRefreshId_ = pictureId_;
  lastRefUpdateTs_ = ts90;
  forceKeyFrame_ = false;
  framesSinceRefUpdate_ = 0;
  refUpdatesWithoutAck_ = 1;
  layers_.restartPattern();
  refUpdatedThisFrame_ = true;
  return VPX_EFLAG_FORCE_KF;
}

// Chooses references when the receiver acknowledges long-term ones. It either forces a key frame,
// on a refresh with forceKeyFrame_ set or once 4 updates went unacknowledged, or builds flags in
// two steps: a refresh drops the last frame as reference, then golden or altref is renewed or both
// are protected.
uint32_t vp8encoder::encodeFlags(bool sendRefresh, uint64_t ts90) {
  if ((sendRefresh && forceKeyFrame_) || refUpdatesWithoutAck_ >= 4) return forceKeyFrame(ts90);
  uint32_t f = 0;
  if (sendRefresh && refAcked_) {
    // Just the acknowledged buffer is left to predict from, as the receiver is known to have it;
    // the last frame may be the one it lost.
    f = establishedGolden_ ? VP8_EFLAG_NO_REF_LAST | VP8_EFLAG_NO_REF_ARF : VP8_EFLAG_NO_REF_LAST | VP8_EFLAG_NO_REF_GF;
    refUpdatedThisFrame_ = true;
    lastRefreshId_ = pictureId_;
  }
  const uint64_t elapsedMs = (ts90 - lastRefUpdateTs_) / (kClock / 1000);
  // An acknowledged reference is renewed after 5 seconds and more than 4 frames. If the last one
  // sent is still unacknowledged, another goes out as soon as minRefIntervalMs_ has passed.
  const bool update = refAcked_ && ((elapsedMs > 5000 && framesSinceRefUpdate_ > 4) ||
                                    (establishedRefId_ != lastSentRefId_ && elapsedMs > minRefIntervalMs_));
  if (update) {
    f |= VP8_EFLAG_NO_REF_LAST;
    // The buffer not acknowledged is overwritten and the acknowledged one is kept and predicted
    // from, so a usable reference survives if this frame is lost. This relies on updateGoldenNext_
    // and establishedGolden_ staying opposite, as initEncoder() and onRpsi() keep them.
    f |= updateGoldenNext_ ? VP8_EFLAG_FORCE_GF | VP8_EFLAG_NO_UPD_ARF | VP8_EFLAG_NO_REF_GF
                           : VP8_EFLAG_FORCE_ARF | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_REF_ARF;
    lastRefUpdateTs_ = ts90;
    ++refUpdatesWithoutAck_;
    framesSinceRefUpdate_ = 0;
    lastRefreshId_ = lastSentRefId_ = pictureId_;
    refUpdatedThisFrame_ = true;
  } else {
    f |= VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF;
    // An ordinary frame predicts from the last frame alone; a refresh has already excluded it and
    // keeps its long-term reference.
    if (!(f & VP8_EFLAG_NO_REF_LAST)) f |= VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_REF_ARF;
  }
  return f;
}

// Decides whether a reported loss still matters. Without an acknowledged reference a key frame is
// the one repair left. Ids before the last refresh are already repaired, and an id more than
// 0x3FFF ahead of the last sent reference is an old one from before the wrap: 32760 against 10 is
// ignored.
bool vp8encoder::sliNeedsRefresh() {
  if (!refAcked_) {
    forceKeyFrame_ = true;
    return true;
  }
  const int s = sliPictureId_ & 0x7FFF;
  if (s < lastRefreshId_) return false;
  if (s > lastSentRefId_ && s - lastSentRefId_ > 0x3FFF) return false;
  return true;
}

void vp8encoder::onRpsi(uint32_t id) {
  if (!referenceFrameSelection_) return;
  if ((id & 0x3FFF) == (lastSentRefId_ & 0x3FFFu)) {
    establishedRefId_ = lastSentRefId_;
    refAcked_ = true;
    // A key frame fills golden and altref alike; golden is taken as the established one and altref
    // is written next. Later acknowledgements swap the roles.
    if (keyFramePictureId_ > 0 && uint32_t(keyFramePictureId_) == id) {
      establishedGolden_ = true;
      updateGoldenNext_ = false;
      keyFramePictureId_ = -1;
    } else {
      establishedGolden_ = !establishedGolden_;
      updateGoldenNext_ = !updateGoldenNext_;
    }
  }
  // Any RPSI restarts the count, even one whose id does not match, so the forced key frame at 4
  // unacknowledged updates is put off.
  refUpdatesWithoutAck_ = 0;
  PJ_LOG(6, (name_.c_str(), "VP8 encoder received golden_frame(%s) RPSI message for picture id: %d",
             establishedGolden_ ? "true" : "false", int(id)));
}

// Rebuilds a full id from its low 6 bits, taking the latest id not after pictureId. From 130, 60
// gives 128 + 60 = 188, which is ahead, so 64 is taken off: 124. From 2, it gives -4, masked to
// 32764.
int vp8encoder::sliPictureIdFor(uint16_t pictureId, uint32_t id6) {
  id6 &= 0x3F;
  int id = (pictureId & ~0x3F) | int(id6);
  if ((pictureId & 0x3F) < int(id6)) id -= 64;
  // Picture ids wrap at 15 bits; a negative one would read as "no SLI pending".
  return id & 0x7FFF;
}

void vp8encoder::onSli(uint32_t id6) {
  const int id = sliPictureIdFor(pictureId_, id6);
  sliPictureId_ = id;
  PJ_LOG(6, (name_.c_str(), "VP8 encoder received SLI message for pictureID: %d", id));
}

// Options are applied before the frame is checked, so a key-frame request or new bitrate takes
// effect even if checkInputFrame refuses this frame or pacing skips it. Returns
// CODEC_STATUS_NO_FRAME for a frame that is paced out or dropped; on success the first payload is
// in output.
pj_status_t vp8encoder::encode(const pjmedia_vid_encode_opt* opt, const pjmedia_frame* input, unsigned outSize,
                               pjmedia_frame* output, pj_bool_t* hasMore, unsigned* packetEstimate) {
  refUpdatedThisFrame_ = false;
  refFrameSent_ = false;
  if (!input || !output || !hasMore) return PJ_EINVAL;
  auto* frame = dynamic_cast<webrtc::I420VideoFrame*>(input->image);
  PJ_LOG(6, (name_.c_str(),
             "REFCOUNT: Input frame size: %dx%d; current frame size: %ux%u; input size: %u opt size: %dx%d; "
             "pInput=0x%x; ts=%lld",
             frame ? frame->width() : 0, frame ? frame->height() : 0, unsigned(currentWidth_),
             unsigned(currentHeight_), unsigned(input->size), opt ? int(opt->width) : 0, opt ? int(opt->height) : 0,
             unsigned(uintptr_t(input->image)), (long long)input->timestamp));
  if (opt) {
    if (opt->force_keyframe) {
      PJ_LOG(4, (name_.c_str(), "Forcing idr in video encoder"));
      forceKeyFrame_ = true;
    }
    if (opt->size_changed && opt->width > 0 && opt->height > 0) {
      if (presentation() || int(opt->width) >= maxWidth_ || int(opt->height) >= maxHeight_) {
        maxWidth_ = int32_t(opt->width);
        maxHeight_ = int32_t(opt->height);
      }
      frameRate_ = currentFrameRate_ = int32_t(opt->fps);
      PJ_LOG(4, (name_.c_str(), "Updating framerate to %d", int(opt->fps)));
      if (setInputSize(opt->width, opt->height) == PJ_SUCCESS) resize(int(opt->width), int(opt->height));
    }
    if (opt->layers_changed) setTemporalLayers(opt->layer_count);
    if (opt->rdc_changed) {
      config_.vpx.rc_min_quantizer = opt->rdc_active ? rdcMinQp_ : minQp_;
      config_.vpx.rc_max_quantizer = opt->rdc_active ? rdcMaxQp_ : maxQp_;
      if (encoderReady_) vpx_codec_enc_config_set(&codecCtx_, &config_.vpx);
      PJ_LOG(4, (name_.c_str(), "Updating rdc state to %s. RDC qp range: %u~%u", opt->rdc_active ? "on" : "off",
                 unsigned(rdcMinQp_), unsigned(rdcMaxQp_)));
    }
    if (opt->bitrate_changed) setBitrate(opt->bitrate);
    if (opt->sli_received) onSli(opt->sli_picture_id);
    if (opt->rpsi_received) onRpsi(opt->rpsi_picture_id);
    if (opt->restart_encoder) {
      PJ_LOG(4, (name_.c_str(), "Restart libvpx encoder."));
      reinit(currentWidth_, currentHeight_);
    }
    if (opt->resolution_step == 1 && ladderLength_ > 1) {
      --ladderLength_;
      updateSizeForBitrate();
    } else if (opt->resolution_step == 2) {
      ladderLength_ = std::min(ladderLength_ + 1, highestLadderIndex_);
      updateSizeForBitrate();
    }
  }
  setRotation((input->bit_info & PJMEDIA_VID_FRM_ROTATE) != 0);

  if (const pj_status_t st = checkInputFrame(frame); st != PJ_SUCCESS) return st;
  if (!encoderReady_) return PJMEDIA_CODEC_EFAILED;

  if (m_vafp.size.w == scaled_.size.w && m_vafp.size.h == scaled_.size.h) {
    // No pixels are copied: image_ borrows the frame's planes, which must stay valid until
    // vpx_codec_encode returns. vpx_img_wrap assumes one contiguous buffer, so the loop replaces
    // its pointers and strides with those of the three separate planes.
    vpx_img_wrap(&image_, VPX_IMG_FMT_I420, m_vafp.size.w, m_vafp.size.h, 1, frame->buffer(webrtc::kYPlane));
    for (int p = 0; p < 3; ++p) {
      image_.planes[p] = frame->buffer(p);
      image_.stride[p] = frame->stride(p);
    }
  } else {
    if (!scaledBuffer_) return PJMEDIA_CODEC_EFAILED;
    uint8_t* y = scaledBuffer_;
    uint8_t* u = y + scaled_.plane_bytes[0];
    uint8_t* v = u + scaled_.plane_bytes[1];
    libyuv::I420Scale(frame->buffer(0), frame->stride(0), frame->buffer(1), frame->stride(1), frame->buffer(2),
                      frame->stride(2), int(m_vafp.size.w), int(m_vafp.size.h), y, scaled_.strides[0], u,
                      scaled_.strides[1], v, scaled_.strides[2], int(scaled_.size.w), int(scaled_.size.h),
                      libyuv::FilterMode(scaleFilter_));
    vpx_img_wrap(&image_, VPX_IMG_FMT_I420, scaled_.size.w, scaled_.size.h, 1, y);
    image_.planes[0] = y, image_.planes[1] = u, image_.planes[2] = v;
    for (int p = 0; p < 3; ++p) image_.stride[p] = scaled_.strides[p];
  }

  if (input->timestamp == 0) return CODEC_STATUS_NO_FRAME;
  // Input timestamps are in milliseconds: 1000 becomes 90000 ticks.
  const uint64_t ts90 = input->timestamp * 90;
  if (!admitFrame(ts90)) {
    PJ_LOG(6, (name_.c_str(),
               "VP8 encoder skipping frame (ts=%llu) to meet FPS requirements. m_timeStamp=%llu m_lastTimeStamp=%llu "
               "avg duration=%llu buffer size=%lu",
               (unsigned long long)ts90, (unsigned long long)timing_.pts(), (unsigned long long)timing_.lastInputTs(),
               (unsigned long long)timing_.avgDuration(), (unsigned long)timing_.samples()));
    return CODEC_STATUS_NO_FRAME;
  }

  // The temporal pattern's flags are the default; a forced key frame or encodeFlags() replaces
  // them entirely instead of adding to them.
  uint32_t flags = layers_.nextFrameFlags();
  ++framesSinceKeyFrame_;
  if (framesSinceKeyFrame_ >= keyFrameInterval_ || forceKeyFrame_) {
    forceKeyFrame_ = false;
    flags = forceKeyFrame(timing_.pts());
  } else if (layers_.isReferenceSelectionFrame()) {
    if (referenceFrameSelection_) {
      bool sendRefresh = false;
      if (sliPictureId_ >= 0) {
        sendRefresh = sliNeedsRefresh();
        sliPictureId_ = -1;
      }
      flags = encodeFlags(sendRefresh, timing_.pts());
    } else if (sliPictureId_ >= 0) {
      sliPictureId_ = -1;
      flags = forceKeyFrame(timing_.pts());
    }
  }
  if (layers_.layerCount() > 1)
    vpx_codec_control(&codecCtx_, VP8E_SET_TEMPORAL_LAYER_ID, layers_.currentLayerId());

  ++framesSinceRefUpdate_;
  const vpx_codec_err_t err =
      vpx_codec_encode(&codecCtx_, &image_, vpx_codec_pts_t(timing_.pts()), timing_.avgDuration(), vpx_enc_frame_flags_t(flags),
                       VPX_DL_REALTIME);
  int q64 = 0, q = 0;
  vpx_codec_control(&codecCtx_, VP8E_GET_LAST_QUANTIZER_64, &q64);
  vpx_codec_control(&codecCtx_, VP8E_GET_LAST_QUANTIZER, &q);
  PJ_LOG(6, (name_.c_str(),
             "VP8 encoder m_pictureID %d m_timeStamp %llu m_duration %llu m_lastTimeStamp %llu lastQP64 %d lastQP %d "
             "(K %d G %d A %d)",
             int(pictureId_), (unsigned long long)timing_.pts(), (unsigned long long)timing_.avgDuration(),
             (unsigned long long)timing_.lastInputTs(), q64, q, int((flags & VPX_EFLAG_FORCE_KF) != 0),
             int((flags & VP8_EFLAG_FORCE_GF) != 0), int((flags & VP8_EFLAG_FORCE_ARF) != 0)));
  if (err != VPX_CODEC_OK) {
    PJ_LOG(2, (name_.c_str(), "VP8 encoder error calling vpx_codec_encode: %s(%s)", vpx_codec_error(&codecCtx_),
               vpx_codec_error_detail(&codecCtx_) ? vpx_codec_error_detail(&codecCtx_) : "NULL"));
    layers_.onFrameDropped(true);
    return PJMEDIA_CODEC_EFAILED;
  }
  rtpTimestamp_ = ts90;
  // Leftover payloads of the previous frame are thrown away here; getPacket() asks libvpx for
  // output just when pendingBytes_ is 0.
  pendingBytes_ = 0;
  packetizer_.reset();
  frameEncoded_ = true;
  pj_status_t st = getPacket(outSize, output, hasMore);
  if (packetEstimate) {
    // pendingBytes_ is the whole frame's size until its last payload has left, then 0. With
    // maxPayload_ 1190 and 5000 bytes this gives 5000 / 1180 + 1 = 5; a frame sent in one payload
    // gives 1.
    const unsigned per = unsigned(std::max(maxPayload_ - kRtpOverhead, 0));
    *packetEstimate = maxPayload_ < 10 || per == 0 ? 1 : pendingBytes_ / per + 1;
    PJ_LOG(5, (name_.c_str(), "VP8 frameLen: %u, maxPayload: %u, est_packets: %u", pendingBytes_,
               unsigned(maxPayload_), *packetEstimate));
  }
  return st;
}

// The first call for a frame pulls the output from libvpx and builds the packetizer; later calls
// take the next payload from it.
pj_status_t vp8encoder::getPacket(unsigned outSize, pjmedia_frame* output, pj_bool_t* hasMore) {
  if (!output || !hasMore) return PJ_EINVAL;
  const size_t capacity = outSize;
  output->size = 0;
  output->type = PJMEDIA_FRAME_TYPE_NONE;
  *hasMore = PJ_FALSE;
  if (pendingBytes_ == 0) {
    if (!encoderReady_) return PJMEDIA_CODEC_EFAILED;
    vpx_codec_iter_t iter = nullptr;
    const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codecCtx_, &iter);
    if (!pkt) {
      if (codecCtx_.err != VPX_CODEC_OK) {
        PJ_LOG(2, (name_.c_str(), "Failed to get cx data: %s", vpx_codec_error(&codecCtx_)));
        return PJMEDIA_CODEC_EFAILED;
      }
      // No packet without an error means rate control dropped the frame; pictureId_ does not
      // advance, so the receiver sees no gap.
      layers_.onFrameDropped(true);
      PJ_LOG(6, (name_.c_str(), "VP8 encoder dropping frame"));
      return CODEC_STATUS_NO_FRAME;
    }
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) {
      PJ_LOG(6, (name_.c_str(), "Vpx packet kind %d not take into account", int(pkt->kind)));
      return PJ_SUCCESS;
    }
    layers_.onFrameDropped(false);
    const bool key = (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    if (key) layers_.restartPattern();
    pendingBytes_ = uint32_t(pkt->data.frame.sz);
    Vp8PayloadDescriptor header;
    header.nonReference = (pkt->data.frame.flags & VPX_FRAME_IS_DROPPABLE) != 0;
    header.pictureId = pictureId_;
    const LayerInfo info = layers_.getLayerInfo(uint32_t(timing_.pts()));
    header.tl0PicIdx = info.tl0PicIdx;
    header.temporalIdx = info.temporalIdx;
    header.layerSync = info.layerSync || (key && info.temporalIdx == 0);
    refFrameSent_ = info.temporalIdx == 0 || refUpdatedThisFrame_ || key;
    // Vp8Packetizer copies the data, so the payloads outlive libvpx's output buffer.
    packetizer_ = std::make_unique<Vp8Packetizer>(static_cast<const uint8_t*>(pkt->data.frame.buf),
                                                  pkt->data.frame.sz, header, size_t(maxPayload_));
    keyFrameSent_ = key;
    if (key) {
      framesSinceKeyFrame_ = 0;
      // The key frame replaced the acknowledged reference, so a new RPSI is needed before
      // encodeFlags() may rely on one.
      refAcked_ = false;
      PJ_LOG(4, (name_.c_str(), "Key frame sent for picture id %d", int(pictureId_)));
    }
    // Advanced after the header is built, so during encoding pictureId_ is the id of the frame in
    // progress. 32767 is followed by 0.
    pictureId_ = uint16_t((pictureId_ + 1) & 0x7FFF);
  }
  if (!packetizer_) return CODEC_STATUS_NO_FRAME;
  bool last = true;
  const int n = packetizer_->nextPacket(static_cast<uint8_t*>(output->buf), output->buf ? capacity : 0, &last);
  if (n < 0) {
    PJ_LOG(2, (name_.c_str(), "VP8 payload does not fit (%u bytes offered)", unsigned(capacity)));
    packetizer_.reset();
    pendingBytes_ = 0;
    return PJ_ETOOSMALL;
  }
  output->type = PJMEDIA_FRAME_TYPE_VIDEO;
  output->size = size_t(n);
  output->timestamp = rtpTimestamp_;
  output->bit_info = (keyFrameSent_ ? PJMEDIA_VID_FRM_KEYFRAME : 0) | (refFrameSent_ ? PJMEDIA_VID_FRM_REFERENCE : 0);
  *hasMore = last ? PJ_FALSE : PJ_TRUE;
  if (last) {
    packetizer_.reset();
    pendingBytes_ = 0;
  }
  return PJ_SUCCESS;
}
