/*
 * Encodes I420 camera frames to H.264 on the GPU through an mfx session and hands the result out
 * as packets sized for the network. open() fixes limits and starts the session, then encode()
 * applies pending option changes, scales the frame into a pooled surface, encodes it synchronously
 * and returns the first packet. The caller drains the rest with getPacket() before the next
 * encode(), because both work on the one shared bitstream buffer. Size changes rebuild the
 * session, while bitrate and frame rate changes reset the running encoder. Failures that cannot be
 * recovered end in a request to switch to VP8.
 */
#include "video/h264qsencoder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "pj/log.h"
#include "video/video_frame.h"

namespace {

// Each row is a threshold in kbps, then width and height, in rising order. The high-profile rows
// ask for less bitrate than the base rows for the same size, for example 400 against 512 for
// 848x480. The Up variants hold the same sizes with thresholds about a quarter higher, such as 500
// in place of 400.
const SizeLadderEntry kHigh16x9[] = {{0, 320, 180}, {175, 512, 288}, {300, 640, 360}, {400, 848, 480}, {600, 1280, 720}};
const SizeLadderEntry kHigh16x9Up[] = {{0, 320, 180}, {218, 512, 288}, {375, 640, 360}, {500, 848, 480}, {750, 1280, 720}};
const SizeLadderEntry kBase16x9[] = {{0, 320, 180}, {250, 512, 288}, {384, 640, 360}, {512, 848, 480}, {860, 1280, 720}};
const SizeLadderEntry kBase16x9Up[] = {{0, 320, 180}, {312, 512, 288}, {480, 640, 360}, {640, 848, 480}, {1075, 1280, 720}};
const SizeLadderEntry k8x5[] = {{0, 160, 100}, {64, 320, 200}, {384, 640, 400}};
const SizeLadderEntry k4x3[] = {{512, 640, 480}, {564, 704, 528}, {616, 768, 576}, {668, 832, 624},
                                {720, 896, 672}, {768, 960, 720}, {960, 1024, 768}};
const SizeLadderEntry k11x9[] = {{0, 176, 144}, {128, 352, 288}, {448, 704, 576}};

// This is the largest value that fits the 16-bit IdrInterval field it is cast to, so periodic key
// frames are rare and most come on request.
constexpr int kKeyFrameInterval = 65535;
constexpr mfxU32 kSyncWaitMs = 60000;

// Rounds up to the next multiple of 16, as the encoder wants for surface dimensions: 360 becomes
// 368, while 720 stays 720.
mfxU16 align16(int v) { return mfxU16((v + 15) & ~15); }

}  // namespace

h264qsencoder::h264qsencoder(const void* codec) : codec_(codec) {
  name_ = kst::video::tagFor("h264qsenc:", this);
  // The lookup result may be null; open() checks it and refuses to start in that case.
  pictureFormat_ = pjmedia_get_video_format_info(nullptr, PJMEDIA_FORMAT_I420);
  keyFrameInterval_ = kKeyFrameInterval;
}

h264qsencoder::~h264qsencoder() { closeSession(); }

// Asks for the switch to VP8 but changes nothing in this object, so callers still have to return
// an error or carry on themselves.
void h264qsencoder::fallBack() { requestVp8Fallback(codec_, kFallbackEncoder); }

// Reads limits from the parameters, picks the size ladder and starts the session. A hardware
// failure here still returns PJ_SUCCESS: initialised_ stays false, and the first encode() sees
// that and requests the VP8 fallback. Bad parameters and stream mode 2 are reported as errors at
// once.
pj_status_t h264qsencoder::open(pjmedia_vid_codec_param* param) {
  if (!param) return PJ_EINVAL;
  // The cap is written back into the caller's parameters, and maxPayload_ is later taken from the
  // capped value.
  param->enc_mtu = std::min(param->enc_mtu, 1200u);
  if (!pictureFormat_) return PJ_EINVAL;
  pj_status_t st = setInputSize(param->enc_fmt.det.vid.size.w, param->enc_fmt.det.vid.size.h);
  if (st != PJ_SUCCESS) return st;
  sizeMode_ = int32_t(param->stream_mode);
  maxPayload_ = int32_t(param->enc_mtu);
  // The parameters are in bits per second while the ladders and the mfx fields use kbps, hence the
  // division by 1000.
  maxBitrateKbps_ = int32_t(param->enc_fmt.det.vid.max_bps / 1000);
  targetKbps_ = param->enc_fmt.det.vid.avg_bps / 1000;
  currentFrameRate_ = frameRate_;
  currentWidth_ = maxWidth_;
  currentHeight_ = maxHeight_;
  keyFrameInterval_ = kKeyFrameInterval;
  if (sizeMode_ != 2) {
    dynamicSize_ = true;
    selectResolutionTable();
    PJ_LOG(4, (name_.c_str(), " Video mode selected"));
  } else {
    dynamicSize_ = false;
    PJ_LOG(4, (name_.c_str(), " Presentation mode is not supported"));
    return PJMEDIA_CODEC_EFAILED;
  }
  PJ_LOG(4, (name_.c_str(), " Dynamic sizing is %s", dynamicSize_ ? "enabled" : "disabled"));
  for (const auto& [name, value] : param->enc_fmtp.param) {
    if (name != "packetization-mode") continue;
    if (value == "0") {
      packetizationMode_ = 0;
    } else if (value == "1" || value == "2") {
      packetizationMode_ = 1;
    } else {
      packetizationMode_ = 0;
      PJ_LOG(3, (name_.c_str(), " invalid H.264 packetization mode (%s) using single NAL", value.c_str()));
    }
  }
  currentWidth_ = maxWidth_;
  currentHeight_ = maxHeight_;
  if (initSession() != PJ_SUCCESS) {
    PJ_LOG(2, (name_.c_str(),
               "H264 hardware acceleration encoder init failed in open,will switch vp8 once encoding is started"));
    return PJ_SUCCESS;
  }
  // Although initSession() has already applied targetKbps_, this call also clamps it to
  // maxBitrateKbps_ and moves to the size proposed for that bitrate, which may rebuild the
  // session.
  if (setBitrate(targetKbps_) != PJ_SUCCESS) {
    PJ_LOG(2, (name_.c_str(),
               "H264 hardware acceleration encoder setbitrate failed in open,will switch vp8 once encoding is started"));
    initialised_ = false;
    return PJ_SUCCESS;
  }
  PJ_LOG(4, (name_.c_str(), " Opening with size %ux%u kbps %u fps %u", unsigned(currentWidth_),
             unsigned(currentHeight_), targetKbps_, unsigned(frameRate_)));
  return PJ_SUCCESS;
}

// Hands over the tables for each aspect ratio and keeps the returned row count, which
// maxKbpsForSize() uses as a bound. The literal 5 is the row count of all four 16x9 tables and
// must change with them.
void h264qsencoder::selectResolutionTable() {
  const SizeLadderSet set{highProfile_ ? kHigh16x9 : kBase16x9,
                          5,
                          highProfile_ ? kHigh16x9Up : kBase16x9Up,
                          k8x5,
                          std::size(k8x5),
                          k4x3,
                          std::size(k4x3),
                          k11x9,
                          std::size(k11x9)};
  ladderRows_ = selectLadder(set, " ");
}

// Finds the bitrate at which the next larger size would take over and uses it as the ceiling for
// the current one. With kHigh16x9 at 640x360, the first row larger in both directions is 848x480,
// so the result is 400. At the top usable row nothing is larger and the overall maximum applies.
// Lowering ladderLength_ to 4 makes 848x480 that top row. The search starts at 1 because the
// lowest row has no smaller size beneath it.
unsigned h264qsencoder::maxKbpsForSize() const {
  const SizeLadderEntry* ladder = holdOffLadder_ ? holdOffLadder_ : ladder_;
  if (ladder)
    for (int i = 1; i < ladderLength_ && unsigned(i) < ladderRows_; ++i)
      if (int(ladder[i].width) > currentWidth_ && int(ladder[i].height) > currentHeight_) return ladder[i].threshold;
  return unsigned(maxBitrateKbps_);
}

// Builds params_ afresh from the defaults and the current size, rate and bitrate, so a rebuilt
// session picks up whatever those members hold at that moment.
pj_status_t h264qsencoder::setEncoderParams() {
  params_.setDefaults(highProfile_, apiVersion_);
  auto& m = params_.video.mfx;
  m.IdrInterval = mfxU16(keyFrameInterval_);
  m.TargetKbps = mfxU16(targetKbps_);
  // VCM gets 20 percent of headroom over the target, for example 600 for a target of 500. Other
  // rate control methods are capped by the size ladder.
  m.MaxKbps = m.RateControlMethod == MFX_RATECONTROL_VCM ? mfxU16(double(targetKbps_) * 1.2) : mfxU16(maxKbpsForSize());
  auto& fi = m.FrameInfo;
  fi.FrameRateExtN = mfxU32(currentFrameRate_ > 0 ? currentFrameRate_ : 30);
  fi.FrameRateExtD = 1;
  fi.CropX = fi.CropY = 0;
  // The crop holds the real picture size and Width and Height the padded surface size. For 640x360
  // the surface is 640x368 and the crop keeps the 8 padding rows out of the visible picture.
  fi.CropW = mfxU16(currentWidth_);
  fi.CropH = mfxU16(currentHeight_);
  fi.Width = align16(currentWidth_);
  fi.Height = align16(currentHeight_);
  // Input and output are the same structure, so the encoder may correct values in place. Warnings
  // are positive and pass; negative codes are errors.
  const mfxStatus st = session_->encodeQuery(&params_.video, &params_.video);
  if (st < MFX_ERR_NONE) {
    mfxStatusText(name_.c_str(), st, __LINE__);
    return PJMEDIA_CODEC_EFAILED;
  }
  return PJ_SUCCESS;
}

// Brings up session, allocator, scaler, surface pool, encoder and packetizer in that order, since
// each stage needs the earlier ones. Calling it while initialised does nothing. A failure returns
// midway with initialised_ still false; the flags sessionOpen_, haveSurfaces_ and encoderInit_
// record how far it got, so that closeSession() undoes just those steps.
pj_status_t h264qsencoder::initSession() {
  if (initialised_) return PJ_SUCCESS;
  packetPending_ = false;
  if (!surfaceFailures_) surfaceFailures_.emplace(*clock_);
  session_ = newMfxSession();
  // mfxVersion stores the minor number first, so this asks for API version 1.3 as the minimum.
  mfxStatus st = session_->open(MFX_IMPL_HARDWARE_ANY, mfxVersion{{3, 1}});
  if (st != MFX_ERR_NONE) {
    mfxStatusText(name_.c_str(), st, __LINE__);
    return PJMEDIA_CODEC_EFAILED;
  }
  sessionOpen_ = true;
  session_->queryVersion(&apiVersion_);
  if (!allocator_) allocator_ = std::make_unique<h264qsvideomem>();
  if (allocator_->attach(*session_) != MFX_ERR_NONE) return PJMEDIA_CODEC_EFAILED;

  vpp_ = std::make_unique<h264qsvpp>();
  // The scaler takes frames at the negotiated input size and writes them at the current encoding
  // size, which is why a resize needs a new one.
  st = vpp_->init(session_.get(), allocator_.get(), int(m_vafp.size.w), int(m_vafp.size.h), currentWidth_,
                  currentHeight_);
  // Partial acceleration means that some of the work would run in software. It is a warning and
  // not an error, so VP8 is requested but setup goes on, leaving this encoder usable until the
  // switch happens. The two later checks work the same way.
  if (st == MFX_WRN_PARTIAL_ACCELERATION) {
    PJ_LOG(3, (name_.c_str(), "H264 partial acceleration is active(Initialize video allocator)"));
    fallBack();
  } else if (st < MFX_ERR_NONE) {
    return PJMEDIA_CODEC_EFAILED;
  }
  if (setEncoderParams() != PJ_SUCCESS) return PJMEDIA_CODEC_EFAILED;

  mfxFrameAllocRequest request{};
  st = session_->encodeQueryIOSurf(&params_.video, &request);
  if (st == MFX_WRN_PARTIAL_ACCELERATION) {
    PJ_LOG(3, (name_.c_str(), "H264 partial acceleration is active(QueryIOSurf)"));
    fallBack();
  } else if (st < MFX_ERR_NONE) {
    mfxStatusText(name_.c_str(), st, __LINE__);
    return PJMEDIA_CODEC_EFAILED;
  }
  // One pool serves both stages: the scaler writes a surface and the encoder reads the same one.
  // It therefore has to cover the needs of both, so an encoder asking for 4 and a scaler asking
  // for 2 give 6. The minimum is raised to match, and the type flag marks the surfaces as scaler
  // output too.
  request.NumFrameSuggested = mfxU16(request.NumFrameSuggested + vpp_->suggestedOutput());
  request.NumFrameMin = request.NumFrameSuggested;
  request.Type |= MFX_MEMTYPE_FROM_VPPOUT;
  st = allocator_->alloc(&request, &surfaceResponse_);
  if (st != MFX_ERR_NONE) {
    mfxStatusText(name_.c_str(), st, __LINE__);
    return PJMEDIA_CODEC_EFAILED;
  }
  haveSurfaces_ = true;
  // The vector is sized by what the allocator really granted. It must not be resized while the
  // encoder runs, because the encoder is given pointers to its elements.
  surfaces_.assign(surfaceResponse_.NumFrameActual, mfxFrameSurface1{});
  for (size_t i = 0; i < surfaces_.size(); ++i) {
    surfaces_[i].Info = vpp_->outputInfo();
    surfaces_[i].Data.MemId = surfaceResponse_.mids[i];
  }

  st = session_->encodeInit(&params_.video);
  if (st == MFX_WRN_PARTIAL_ACCELERATION) {
    PJ_LOG(3, (name_.c_str(), "H264 partial acceleration is active(Init)"));
    fallBack();
  } else if (st < MFX_ERR_NONE) {
    mfxStatusText(name_.c_str(), st, __LINE__);
    return PJMEDIA_CODEC_EFAILED;
  }
  encoderInit_ = true;
  mfxVideoParam current = params_.video;
  // The encoder settles its buffer size during init, so the parameters are read back before the
  // output buffer is sized.
  session_->encodeGetVideoParam(&current);
  const size_t bytes = size_t(current.mfx.BufferSizeInKB) * 1000;
  if (bytes == 0) {
    PJ_LOG(2, (name_.c_str(), "Could not allocate memory. line: %d", __LINE__));
    return PJMEDIA_CODEC_EFAILED;
  }
  bitstreamBytes_.assign(bytes, 0);
  bitstream_ = mfxBitstream{};
  // bitstream_ points into bitstreamBytes_, so the vector must keep its storage for as long as the
  // bitstream is in use.
  bitstream_.Data = bitstreamBytes_.data();
  bitstream_.MaxLength = mfxU32(bytes);
  bitstreamPos_ = 0;

  packetizer_ = std::make_unique<pjmedia_h264_packetizer>(unsigned(maxPayload_),
                                                          pjmedia_h264_packetizer_mode::non_interleaved);
  timing_.reset(45, currentFrameRate_);
  // A missing or zero frame rate falls back to 30 here, as it does in setEncoderParams().
  timing_.limiter().setFpsLimit(double(currentFrameRate_ > 0 ? currentFrameRate_ : 30));
  initialised_ = true;
  return PJ_SUCCESS;
}

// Tears down in reverse order: the encoder and scaler let go of the surfaces before these are
// freed, and the session they all depend on closes last. It can be called after a partial init or
// twice in a row, since each step checks its flag or pointer. The allocator object, bitrate, size
// and ladder survive for the next initSession().
void h264qsencoder::closeSession() {
  delete[] scaledBuffer_;
  scaledBuffer_ = nullptr;
  if (encoderInit_ && session_) session_->encodeClose();
  encoderInit_ = false;
  if (vpp_) vpp_->release();
  vpp_.reset();
  if (haveSurfaces_ && allocator_) allocator_->free(&surfaceResponse_);
  haveSurfaces_ = false;
  surfaces_.clear();
  if (sessionOpen_ && session_) session_->close();
  sessionOpen_ = false;
  session_.reset();
  bitstreamBytes_.clear();
  bitstream_ = mfxBitstream{};
  packetizer_.reset();
  packetPending_ = false;
  surfaceFailures_.reset();
  frameCounter_ = 0;
  initialised_ = false;
}

pj_status_t h264qsencoder::setBitrate(unsigned kbps) {
  // The target is stored before the session check, so a later initSession() uses it even when this
  // call fails.
  targetKbps_ = std::min(kbps, unsigned(maxBitrateKbps_));
  if (!initialised_) return PJMEDIA_CODEC_EFAILED;
  mfxVideoParam current = params_.video;
  session_->encodeGetVideoParam(&current);
  if (current.mfx.TargetKbps != targetKbps_) {
    current.mfx.TargetKbps = mfxU16(targetKbps_);
    // Outside VCM the target may not exceed the peak, which belongs to the current size. At
    // 640x360 with a peak of 400, a request for 700 is set to 400 for now. targetKbps_ keeps 700,
    // so if the step below moves to a larger size, the new session starts from the full value.
    if (current.mfx.RateControlMethod != MFX_RATECONTROL_VCM && current.mfx.MaxKbps < current.mfx.TargetKbps)
      current.mfx.TargetKbps = current.mfx.MaxKbps;
    const mfxStatus st = session_->encodeReset(&current);
    // Read back whether or not the reset worked, so that params_ and the log show what the encoder
    // really uses.
    session_->encodeGetVideoParam(&params_.video);
    if (st < MFX_ERR_NONE) {
      PJ_LOG(2, (name_.c_str(), "Failed to set target bitrate %d (internal bitrate %d max %d) (kbps)", int(targetKbps_),
                 int(params_.video.mfx.TargetKbps), int(params_.video.mfx.MaxKbps)));
      return PJMEDIA_CODEC_EFAILED;
    }
    PJ_LOG(4, (name_.c_str(), "Updating video encoder bitrate to %d max %d (kbps)", int(params_.video.mfx.TargetKbps),
               int(params_.video.mfx.MaxKbps)));
  }
  // A new bitrate can call for another ladder size. The comparison uses the crop, because the
  // padded height would differ even when the picture size is the same.
  unsigned w = 0, h = 0, fps = 0;
  proposeSize(targetKbps_, &w, &h, &fps, 1.0f);
  if (int(w) != int(params_.video.mfx.FrameInfo.CropW) || int(h) != int(params_.video.mfx.FrameInfo.CropH))
    return resize(int(w), int(h));
  return PJ_SUCCESS;
}

// Changes the rate on the running encoder without rebuilding it, and skips the reset if the
// encoder already has that rate. The session must be open, as it is used without a check; encode()
// makes sure of this before calling.
pj_status_t h264qsencoder::setFps(unsigned fps) {
  PJ_LOG(4, (name_.c_str(), "Changing encode fps from %d to %d", int(frameRate_), int(fps)));
  frameRate_ = currentFrameRate_ = int32_t(fps);
  mfxVideoParam current = params_.video;
  session_->encodeGetVideoParam(&current);
  if (current.mfx.FrameInfo.FrameRateExtN == fps) return PJ_SUCCESS;
  current.mfx.FrameInfo.FrameRateExtN = fps;
  current.mfx.FrameInfo.FrameRateExtD = 1;
  const mfxStatus st = session_->encodeReset(&current);
  if (st < MFX_ERR_NONE) {
    mfxStatusText(name_.c_str(), st, __LINE__);
    return PJMEDIA_CODEC_EFAILED;
  }
  session_->encodeGetVideoParam(&params_.video);
  return PJ_SUCCESS;
}

// Rebuilds the whole session, because the scaler, surfaces and output buffer all depend on the
// size. With unchanged dimensions it returns early, but only while initialised, so it can also
// revive a closed session.
int h264qsencoder::resize(int w, int h) {
  PJ_LOG(4, (name_.c_str(), " new size %dx%d  old=%dX%d max=%dX%d CPUmax=%dX%d", w, h, currentWidth_, currentHeight_,
             maxWidth_, maxHeight_, cpuMaxWidth_, cpuMaxHeight_));
  // The limits replace the request only when both dimensions reach them: 1280x720 against a limit
  // of 640x360 becomes 640x360. The CPU limit is applied second and so can lower the result
  // further.
  if (w >= maxWidth_ && h >= maxHeight_) w = maxWidth_, h = maxHeight_;
  if (w >= cpuMaxWidth_ && h >= cpuMaxHeight_) w = cpuMaxWidth_, h = cpuMaxHeight_;
  if (w == currentWidth_ && h == currentHeight_ && initialised_) return 0;
  currentWidth_ = w;
  currentHeight_ = h;
  closeSession();
  const pj_status_t st = initSession();
  if (st != PJ_SUCCESS)
    PJ_LOG(2, (name_.c_str(), "h264qsenc: Resize failed"));
  else
    PJ_LOG(4, (name_.c_str(), "h264qsenc: Updated size %ux%u", unsigned(w), unsigned(h)));
  return st;
}

void h264qsencoder::onPli() {
  PJ_LOG(4, (name_.c_str(), " H264 Encoder received PLI message"));
  // encode() handles this before it decides on the frame type, so the flag takes effect within the
  // same call.
  if (!referenceFrameSelection_) forceKeyFrame_ = true;
}

void h264qsencoder::onRpsi(uint32_t id) {
  if (referenceFrameSelection_)
    PJ_LOG(4, (name_.c_str(), " H264 Encoder received RPSI message with long term refernce number: %d", int(id)));
}

// Estimates the packets for the current frame: 5000 bytes at a payload of 1200 give 4 + 2 = 6. The
// lower bound of 1 prevents a division by zero.
unsigned h264qsencoder::packetCount() const {
  const unsigned n = unsigned(bitstream_.DataLength) / unsigned(std::max(maxPayload_, 1)) + 2;
  PJ_LOG(6, (name_.c_str(), " Number of packets = %d", int(n)));
  return n;
}

// Call once per failure, as each call updates the tracker. The tracker is created on demand
// because closeSession() discards it.
bool h264qsencoder::surfaceFailureTooFrequent() {
  if (!surfaceFailures_) surfaceFailures_.emplace(*clock_);
  return surfaceFailures_->update();
}

// Rebuilds the session for the first two failures in a row and requests VP8 on the third. It
// returns an error even if the rebuild works, since the current frame is lost; the next encode()
// uses the new session, or falls back if there is none. A successful encode sets the counter back
// to zero.
pj_status_t h264qsencoder::recover(mfxStatus st, int line) {
  mfxStatusText(name_.c_str(), st, line);
  if (recoverAttempts_ < 2) {
    PJ_LOG(2, (name_.c_str(), "Error in encoder,trying to recovere attempt = %d", recoverAttempts_ + 1));
    ++recoverAttempts_;
    closeSession();
    initSession();
    return PJMEDIA_CODEC_EFAILED;
  }
  PJ_LOG(2, (name_.c_str(), "Switching to vp8 as recover attempts are over"));
  fallBack();
  return PJMEDIA_CODEC_EFAILED;
}

pj_status_t h264qsencoder::encode(const pjmedia_vid_encode_opt* opt, const pjmedia_frame* input, unsigned outSize,
                                  pjmedia_frame* output, pj_bool_t* hasMore, unsigned* packetEstimate) {
  if (!input || !output || !hasMore) return PJ_EINVAL;
  if (!initialised_) {
    PJ_LOG(2, (name_.c_str(), "Encoder is not initialized switching to vp8"));
    fallBack();
    return PJMEDIA_CODEC_EFAILED;
  }
  auto* frame = dynamic_cast<webrtc::I420VideoFrame*>(input->image);
  PJ_LOG(6, (name_.c_str(),
             "Input frame size: %dx%d; current frame size: %ux%u; input size: %u opt size: %dx%d; pInput=0x%x; ts=%lld",
             frame ? frame->width() : 0, frame ? frame->height() : 0, unsigned(currentWidth_), unsigned(currentHeight_),
             unsigned(input->size), opt ? int(opt->width) : 0, opt ? int(opt->height) : 0,
             unsigned(uintptr_t(input->image)), (long long)input->timestamp));
  *hasMore = PJ_FALSE;
  if (opt) {
    if (opt->force_keyframe) forceKeyFrame_ = true;
    if (opt->size_changed && opt->width > 0 && opt->height > 0) {
      // The maximum is raised or lowered first, since resize() clamps against it and would
      // otherwise hold the new size to the old limit.
      maxWidth_ = int32_t(opt->width);
      maxHeight_ = int32_t(opt->height);
      if (opt->fps) frameRate_ = currentFrameRate_ = int32_t(opt->fps);
      pj_status_t st = setInputSize(opt->width, opt->height);
      if (st == PJ_SUCCESS) st = resize(int(opt->width), int(opt->height));
      if (st != PJ_SUCCESS) return st;
    }
    if (opt->bitrate_changed) {
      const pj_status_t st = setBitrate(opt->bitrate / 1000);
      if (st != PJ_SUCCESS) return st;
    }
    if (opt->pli_received) onPli();
    if (opt->rpsi_received) onRpsi(opt->rpsi_picture_id);
    if (opt->restart_encoder) {
      PJ_LOG(4, (name_.c_str(), " Restart encoder."));
      closeSession();
      const pj_status_t st = initSession();
      if (st != PJ_SUCCESS) return st;
    }
    // Step 1 takes the top row off the usable ladder and step 2 gives one back. At least one row
    // remains, and growth stops at highestLadderIndex_. The size is then proposed again for the
    // unchanged bitrate, and the session is rebuilt only if the answer differs.
    if (opt->resolution_step == 1 || opt->resolution_step == 2) {
      if (opt->resolution_step == 1) {
        if (ladderLength_ > 1) --ladderLength_;
        PJ_LOG(4, (name_.c_str(), "cpu load high decreasing max dynamic entries to %d", int(ladderLength_)));
      } else {
        ladderLength_ = std::min(ladderLength_ + 1, highestLadderIndex_);
        PJ_LOG(4, (name_.c_str(), "cpu load low increasing max dynamic entries to %d", int(ladderLength_)));
      }
      unsigned w = 0, h = 0, fps = 0;
      proposeSize(targetKbps_, &w, &h, &fps, 1.0f);
      if (int(w) != currentWidth_ || int(h) != currentHeight_) {
        const pj_status_t st = resize(int(w), int(h));
        if (st != PJ_SUCCESS) return st;
      }
    }
  }
  setRotation((input->bit_info & PJMEDIA_VID_FRM_ROTATE) != 0);
  if (!initialised_) return PJMEDIA_CODEC_EFAILED;
  if (const pj_status_t st = checkInputFrame(frame); st != PJ_SUCCESS) return st;

  mfxEncodeCtrl ctrl{};
  ++frameCounter_;
  if (frameCounter_ >= keyFrameInterval_ || forceKeyFrame_) {
    forceKeyFrame_ = false;
    PJ_LOG(4, (name_.c_str(), "Forcing key frame"));
    // An IDR lets a receiver start decoding without earlier frames. For other frames FrameType
    // stays 0 and no control structure is passed, leaving the choice to the encoder.
    ctrl.FrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
  }
  if (input->timestamp == 0) return CODEC_STATUS_NO_FRAME;
  idrFrame_ = false;

  const int index = findFreeSurface(surfaces_.data(), int(surfaces_.size()));
  if (index < 0) {
    mfxStatusText(name_.c_str(), index, __LINE__);
    // A single shortage of surfaces just drops this frame. VP8 is requested once the tracker
    // reports that shortages come too often.
    if (surfaceFailureTooFrequent()) {
      PJ_LOG(2, (name_.c_str(), "Switching to vp8 as GetFreeSurfaceIndex failure rate (%u) is more frequent",
                 unsigned(surfaceFailures_->lastRate())));
      fallBack();
    }
    return PJMEDIA_CODEC_EFAILED;
  }
  mfxFrameSurface1& surface = surfaces_[size_t(index)];
  const uint8_t* planes[3] = {frame->buffer(0), frame->buffer(1), frame->buffer(2)};
  const int strides[3] = {frame->stride(0), frame->stride(1), frame->stride(2)};
  mfxStatus st = vpp_->processFrame(planes, strides, &surface);
  // The scaler can also run out of surfaces. That is treated as a passing shortage like the one
  // above, while its other errors go to recover() and rebuild the session.
  if (st == mfxStatus(kNoFreeSurface)) {
    mfxStatusText(name_.c_str(), st, __LINE__);
    if (surfaceFailureTooFrequent()) {
      PJ_LOG(2, (name_.c_str(), "Switching to vp8 as GetFreeSurfaceIndex failure rate (%u) is more frequent",
                 unsigned(surfaceFailures_->lastRate())));
      fallBack();
    }
    return PJMEDIA_CODEC_EFAILED;
  }
  if (st < MFX_ERR_NONE) return recover(st, __LINE__);

  // Converts milliseconds to the 90 kHz clock used for video timestamps, so 40 ms becomes 3600
  // ticks.
  const uint64_t ts90 = uint64_t(input->timestamp) * 90;
  if (!timing_.admit(ts90, currentFrameRate_, true)) {
    PJ_LOG(6, (name_.c_str(),
               "h264qs encoder frame ts = %llu m_timeStamp=%llu m_lastTimeStamp=%llu avg duration=%llu buffer size=%lu",
               (unsigned long long)ts90, (unsigned long long)timing_.pts(), (unsigned long long)timing_.lastInputTs(),
               (unsigned long long)timing_.avgDuration(), (unsigned long)timing_.samples()));
    return CODEC_STATUS_NO_FRAME;
  }
  // Follows the real input rate once the averaging window is full. An average gap of 3600 ticks
  // means 90000 / 3600 = 25 fps. The rate must differ from the last adopted measurement by at
  // least 5, which keeps small jitter from resetting the encoder.
  if (timing_.avgDuration() != 0 && timing_.windowFull()) {
    const unsigned measured = unsigned(90000 / timing_.avgDuration());
    const unsigned diff = measured > lastMeasuredFps_ ? measured - lastMeasuredFps_ : lastMeasuredFps_ - measured;
    if (measured > 15 && diff >= 5) {
      // Rounds to the nearest multiple of 5: 27 gives 25 and 28 gives 30.
      const unsigned fps = ((measured + 2) / 5) * 5;
      if (int(fps) != frameRate_) {
        const unsigned old = unsigned(frameRate_);
        if (setFps(fps) != PJ_SUCCESS) {
          PJ_LOG(2, (name_.c_str(), "Changing encode fps failed New Fps = %u,Old Fps = %u", fps, old));
          return PJMEDIA_CODEC_EFAILED;
        }
        lastMeasuredFps_ = measured;
      }
    }
  }

  surface.Data.TimeStamp = ts90;
  // Offset and length are cleared so the frame is written at the start of the buffer; any packets
  // left from the previous frame are lost here.
  bitstream_.DataOffset = 0;
  bitstream_.DataLength = 0;
  mfxSyncPoint sync = nullptr;
  for (;;) {
    st = session_->encodeFrameAsync(ctrl.FrameType ? &ctrl : nullptr, &surface, &bitstream_, &sync);
    // A warning without a sync point means nothing was submitted, so the same frame is tried
    // again, after a short sleep if the device is busy. A warning with a sync point means output
    // is on its way and counts as success. Errors leave the loop.
    if (st > MFX_ERR_NONE && !sync) {
      if (st == MFX_WRN_DEVICE_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (st > MFX_ERR_NONE && sync) st = MFX_ERR_NONE;
    break;
  }
  // Waits for the frame to finish, as the packetizer reads the buffer right afterwards. A timeout
  // yields a nonzero status and so also goes to recover().
  if (st == MFX_ERR_NONE) st = session_->syncOperation(sync, kSyncWaitMs);
  if (st != MFX_ERR_NONE) return recover(st, __LINE__);

  packetPending_ = true;
  bitstreamPos_ = bitstream_.DataOffset;
  packetizer_->reset();
  idrFrame_ = (bitstream_.FrameType & MFX_FRAMETYPE_IDR) != 0;
  recoverAttempts_ = 0;
  if (idrFrame_) {
    frameCounter_ = 0;
    PJ_LOG(4, (name_.c_str(), "generating keyframe"));
  } else {
    ++frameCounter_;
  }
  const pj_status_t out = getPacket(outSize, output, hasMore);
  // getPacket() clears the length after the last packet, so packetCount() is used only while more
  // remain; otherwise the single packet already returned is the whole frame.
  if (packetEstimate) *packetEstimate = *hasMore ? packetCount() : 1;
  frameEncoded_ = true;
  PJ_LOG(6, (name_.c_str(), " H264 est_packets=%u, maxPayload=%u, packmode=%d", packetEstimate ? *packetEstimate : 0,
             unsigned(maxPayload_), packetizationMode_));
  return out;
}

// Copies the next packet of the encoded frame into the caller's buffer and reports whether another
// follows. With nothing pending it returns an error and an empty frame. bitstreamPos_ carries the
// position between calls.
pj_status_t h264qsencoder::getPacket(unsigned outSize, pjmedia_frame* output, pj_bool_t* hasMore) {
  if (!output || !hasMore) return PJ_EINVAL;
  output->size = 0;
  *hasMore = PJ_FALSE;
  // Both this end and bitstreamPos_ count from the start of Data, so the offset is part of the
  // sum.
  const size_t end = size_t(bitstream_.DataOffset) + bitstream_.DataLength;
  if (!packetPending_ || !packetizer_ || bitstreamPos_ >= end) {
    output->type = PJMEDIA_FRAME_TYPE_NONE;
    packetPending_ = false;
    return PJMEDIA_CODEC_EFAILED;
  }
  const uint8_t* payload = nullptr;
  size_t length = 0;
  pj_status_t st;
  do {
    st = packetizer_->packetize(bitstream_.Data, end, &bitstreamPos_, &payload, &length);
  } while (st == PJ_ETOOBIG && bitstreamPos_ < end);
  // Any failure discards the rest of the frame. A packet larger than outSize or a missing buffer
  // gives PJ_ETOOSMALL, and a packetizer error gives PJMEDIA_CODEC_EFAILED.
  if (st != PJ_SUCCESS || length > outSize || !output->buf) {
    if (st == PJ_SUCCESS) PJ_LOG(2, (name_.c_str(), "H264 payload does not fit (%u bytes offered)", outSize));
    packetPending_ = false;
    bitstream_.DataOffset = bitstream_.DataLength = 0;
    bitstreamPos_ = 0;
    output->type = PJMEDIA_FRAME_TYPE_NONE;
    return st == PJ_SUCCESS ? PJ_ETOOSMALL : PJMEDIA_CODEC_EFAILED;
  }
  std::memcpy(output->buf, payload, length);
  output->size = length;
  output->type = PJMEDIA_FRAME_TYPE_VIDEO;
  // This is the 90 kHz time set on the surface, so all packets of one frame carry the same
  // timestamp.
  output->timestamp = bitstream_.TimeStamp;
  output->bit_info = idrFrame_ ? PJMEDIA_VID_FRM_KEYFRAME | PJMEDIA_VID_FRM_REFERENCE : 0;
  size_t s = 0, e = 0;
  // Leftover bytes alone do not count as more; a further NAL unit must be found in them, so the
  // caller is not sent back for trailing padding.
  const bool more = bitstreamPos_ < end && pjmedia_h264_find_nal_unit(bitstream_.Data, end, bitstreamPos_, &s, &e);
  *hasMore = more ? PJ_TRUE : PJ_FALSE;
  PJ_LOG(6, (name_.c_str(), " has more pkts: %d", int(more)));
  PJ_LOG(6, (name_.c_str(), " Is IDR NAL: %d", int(idrFrame_)));
  if (!more) {
    packetPending_ = false;
    bitstream_.DataOffset = bitstream_.DataLength = 0;
    bitstreamPos_ = 0;
  }
  return PJ_SUCCESS;
}
