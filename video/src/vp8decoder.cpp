/*
 * Turns the RTP payloads of one VP8 frame into an I420 picture and decides what to ask of the
 * sender after a loss. decode() runs the whole path: assembleFrame joins the payloads, picture ids
 * and layer indices reveal gaps, libvpx decodes, and the picture is copied out. Two members carry
 * the loss state from frame to frame: needKeyFrame_ holds decoding back until a complete key frame
 * arrives, and decodable_ says whether pictures may be shown. Requests leave as published events,
 * and open() has to succeed before decode() accepts anything.
 */
#include "video/vp8decoder.h"

#include <cstring>
#include <vpx/vp8dx.h>

#include "pj/log.h"
#include "pjmedia/event.h"
#include "video/codec_helpers.h"
#include "video/vp8_payload_descriptor.h"

namespace {
const char* const kSender = "vp8decoder";
}

vp8decoder::vp8decoder(const void* codec) : codec_(codec) {
  name_ = kst::video::tagFor("vp8de", this);
  allocOutputBuffer(kAssemblyBufferBytes);
}

vp8decoder::~vp8decoder() {
  if (decoderReady_) vpx_codec_destroy(&vpxDecoder_);
}

// decoderReady_ is set last, so after a failed first open decode() refuses work and the destructor
// does not destroy a context that was never initialised.
pj_status_t vp8decoder::open(pjmedia_vid_codec_param* param) {
  if (!param) return PJ_EINVAL;
  formatInfo_ = pjmedia_get_video_format_info(nullptr, PJMEDIA_FORMAT_I420);
  if (!formatInfo_ || !outputBuffer_) return PJ_EINVAL;
  decFmt_ = param->dec_fmt;
  pj_status_t st = layoutFor(decFmt_.det.vid.size.w, decFmt_.det.vid.size.h);
  if (st != PJ_SUCCESS) return st;
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = 1;
  cfg.w = decFmt_.det.vid.size.w;
  cfg.h = decFmt_.det.vid.size.h;
  if (vpx_codec_dec_init(&vpxDecoder_, vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK) {
    PJ_LOG(1, (kSender, "Failed to init vpx decoder: %s", vpx_codec_error(&vpxDecoder_)));
    return PJ_ENOMEM;
  }
  vp8_postproc_cfg_t pp{VP8_DEBLOCK, 5, 0};
  vpx_codec_control(&vpxDecoder_, VP8_SET_POSTPROC, &pp);
  decoderReady_ = true;
  return PJ_SUCCESS;
}

// Strips each payload's descriptor and appends the rest to outputBuffer_. Frame-wide facts (key
// flag, reference flag, layer indices, picture id) come from the first packet with content; later
// descriptors are parsed just to find their length. An error leaves pictureId_ unchanged.
pj_status_t vp8decoder::assembleFrame(pj_size_t count, const pjmedia_frame packets[]) {
  frameLength_ = 0;
  keyFrame_ = false;
  bool first = true;
  Vp8PayloadDescriptor d;
  bool havePictureId = false;
  int framePictureId = -1;
  for (pj_size_t i = 0; i < count; ++i) {
    const pjmedia_frame& pkt = packets[i];
    if (pkt.size == 0 || !pkt.buf) continue;
    const auto* data = static_cast<const uint8_t*>(pkt.buf);
    const int header = vp8ReadDescriptor(data, pkt.size, &d);
    if (header < 0) {
      PJ_LOG(2, (kSender, "VP8 Decoder received a corrupted packet."));
      return PJ_EINVAL;
    }
    const size_t payload = pkt.size - size_t(header);
    if (first) {
      first = false;
      // Bit 0 of the VP8 frame tag is the inverted key-frame flag.
      const bool frameStart = d.startOfPartition && d.partitionId == 0;
      keyFrame_ = frameStart && payload > 0 && (data[header] & 0x01) == 0;
      // A frame always begins with the start of partition 0; without it the head was lost
      // before the stream could see a gap (the stream's first packets).
      incompleteFrame_ = (pkt.bit_info & PJMEDIA_VID_FRM_INCOMPLETE) != 0 || !frameStart;
      if (keyFrame_) PJ_LOG(4, (kSender, "received a key frame, PictureID %d", d.pictureId));
      if (incompleteFrame_) PJ_LOG(4, (kSender, "received an incomplete frame, PictureID %d", d.pictureId));
      isReference_ = !d.nonReference;
      temporalIdx_ = d.temporalIdx;
      if (d.tl0PicIdx >= 0) {
        prevTl0PicIdx_ = tl0PicIdx_;
        tl0PicIdx_ = d.tl0PicIdx;
      }
      havePictureId = d.pictureId >= 0;
      framePictureId = d.pictureId;
    }
    // Compared as a subtraction, which cannot wrap because frameLength_ never exceeds
    // outputBufferSize_.
    if (payload > outputBufferSize_ - frameLength_) {
      PJ_LOG(2, (kSender, "Buffer is too small"));
      return PJ_ETOOSMALL;
    }
    std::memcpy(outputBuffer_ + frameLength_, data + header, payload);
    frameLength_ += uint32_t(payload);
  }
  // Without an id in the stream the count goes on by one, so missedFrames finds no gap.
  pictureId_ = havePictureId ? framePictureId : pictureId_ + 1;
  return PJ_SUCCESS;
}

// Decoding has to restart from a key frame because this picture is dropped. The caller returns at
// once, so the key-frame event goes out from a later decode() that reaches its end.
pj_status_t vp8decoder::refuseTooBig(uint64_t bytes, unsigned w, unsigned h, unsigned outSize) {
  needKeyFrame_ = true;
  PJ_LOG(4, (kSender, "FrameSize(%u resolution %ux%u) too big(Buffer provided by render is %u) for PictureID %d",
             unsigned(bytes), w, h, outSize, pictureId_));
  return PJ_ETOOSMALL;
}

// Gap between the last handled id and this one, across a wrap. A last id below 128 is taken to be
// 7-bit: from 126 to 2 gives 2 + 128 - 126 - 1 = 3 (127, 0 and 1). Otherwise 15 bits are assumed:
// from 32767 to 0 gives 0.
int vp8decoder::missedFrames() const {
  if (lastPictureId_ == -1) return 0;
  if (pictureId_ >= lastPictureId_) return pictureId_ - lastPictureId_ - 1;
  const int space = lastPictureId_ < 128 ? 128 : 32768;
  return pictureId_ + space - lastPictureId_ - 1;
}

// Picks the repair for a damaged frame. With reference selection an SLI message is enough, and a
// non-reference frame in a layered stream needs none. Without it a key frame is required, except
// above temporal layer 0. Losing a reference frame clears decodable_, since later frames predict
// from it; losing any other frame merely hides that one.
void vp8decoder::onLoss(bool* sendSli, bool* showFrame) {
  if (temporalIdx_ == -1) {
    if (rpsEnabled())
      *sendSli = true;
    else
      needKeyFrame_ = true;
  } else if (rpsEnabled()) {
    if (!isReference_) {
      *showFrame = false;
      return;
    }
    *sendSli = true;
  } else if (temporalIdx_ == 0) {
    needKeyFrame_ = true;
  }
  if (isReference_)
    decodable_ = false;
  else
    *showFrame = false;
}

pj_status_t vp8decoder::decode(pj_size_t count, pjmedia_frame packets[], unsigned outSize, pjmedia_frame* output) {
  if (!packets || count == 0 || !output || !decoderReady_) return PJ_EINVAL;
  output->size = 0;
  output->type = PJMEDIA_FRAME_TYPE_NONE;
  output->bit_info = 0;
  bool sendSli = false, showFrame = true;
  const uint64_t timestamp = packets[0].timestamp;

  pj_status_t st = assembleFrame(count, packets);
  // A frame that cannot be assembled is refused with that status; its picture id stays unseen,
  // so the next frame finds the gap and is handled as after a loss.
  if (st != PJ_SUCCESS) return st;
  if (incompleteFrame_) onLoss(&sendSli, &showFrame);
  // Leaving before lastPictureId_ moves lets a later frame with its own id still see this gap.
  if (frameLength_ == 0 && !decodable_) {
    PJ_LOG(4, (kSender, "The frame length is 0. No content in these packets"));
    return PJ_SUCCESS;
  }

  int missed = missedFrames();
  // A complete key frame depends on nothing before it, so it cancels the gap and pending requests;
  // a damaged one cannot restart decoding and another is needed.
  if (keyFrame_) {
    if (incompleteFrame_) {
      needKeyFrame_ = true;
      decodable_ = false;
    } else {
      needKeyFrame_ = false;
      decodable_ = true;
      missed = 0;
      showFrame = true;
      sendSli = false;
    }
  }
  lastPictureId_ = pictureId_;

  if (missed != 0) {
    PJ_LOG(4, (kSender, "VP8 decoder misses %d frames before PictureID %d", missed, pictureId_));
    if (temporalIdx_ == -1) {
      if (rpsEnabled())
        sendSli = true;
      else
        needKeyFrame_ = true;
    } else if (rpsEnabled()) {
      if (missed >= 2 || !isReference_) sendSli = true;
    } else {
      bool handled = false;
      if (prevTl0PicIdx_ != -1) {
        // Frames above layer 0 must carry the base index seen last, and a base frame must carry
        // the next one modulo 256: after 255, 0 is fine while 1 means a base frame was lost and a
        // key frame is needed.
        if ((temporalIdx_ > 0 && tl0PicIdx_ != prevTl0PicIdx_) ||
            (temporalIdx_ == 0 && tl0PicIdx_ != ((prevTl0PicIdx_ + 1) & 0xFF))) {
          needKeyFrame_ = true;
          handled = true;
        }
      }
      if (!handled && !(missed == 1 && isReference_)) decodable_ = false;
    }
    if (sendSli || needKeyFrame_) decodable_ = false;
  }

  // A key frame announces its size; libvpx would allocate for whatever a sender claims, so a
  // picture the renderer's buffer cannot take is refused before decoding.
  if (keyFrame_ && frameLength_ >= 10) {
    // The 10 bytes are the 3-byte frame tag, the 3-byte start code and two little-endian 16-bit
    // fields whose low 14 bits are the size: 0x80 0x02 gives 640.
    const unsigned w = (outputBuffer_[6] | (outputBuffer_[7] << 8)) & 0x3FFF;
    const unsigned h = (outputBuffer_[8] | (outputBuffer_[9] << 8)) & 0x3FFF;
    const uint64_t bytes = uint64_t(w) * h + 2 * ((uint64_t(w) + 1) / 2) * ((uint64_t(h) + 1) / 2);
    if (bytes > outSize) return refuseTooBig(bytes, w, h, outSize);
  }

  bool corrupted = false;
  bool attempted = false;
  if (!needKeyFrame_ && !incompleteFrame_) {
    attempted = true;
    if (vpx_codec_decode(&vpxDecoder_, outputBuffer_, frameLength_, nullptr, 0) != VPX_CODEC_OK) {
      needKeyFrame_ = true;
      const char* detail = vpx_codec_error_detail(&vpxDecoder_);
      PJ_LOG(2, (kSender, "VP8 Decoder error %d %s(%s) decoding PictureID %d", int(vpxDecoder_.err),
                 vpx_codec_error(&vpxDecoder_), detail ? detail : "NULL", pictureId_));
      onLoss(&sendSli, &showFrame);
      corrupted = true;
      attempted = false;
    } else {
      int c = 0;
      if (vpx_codec_control(&vpxDecoder_, VP8D_GET_FRAME_CORRUPTED, &c) != VPX_CODEC_OK) {
        const char* detail = vpx_codec_error_detail(&vpxDecoder_);
        PJ_LOG(2, (kSender, "VP8 Decoder vpx_codec_control error %d %s(%s) decoding PictureID %d",
                   int(vpxDecoder_.err), vpx_codec_error(&vpxDecoder_), detail ? detail : "NULL", pictureId_));
        onLoss(&sendSli, &showFrame);
        corrupted = true;
      } else if (c) {
        PJ_LOG(2, (kSender, "VP8 Decoder decoded a corrupted frame (PictureID %d).", pictureId_));
        onLoss(&sendSli, &showFrame);
        corrupted = true;
      }
    }
  }

  if (attempted) {
    if (rpsEnabled()) {
      int updates = 0;
      // A cleanly decoded frame that refreshed golden or altref is reported by RPSI, which lets
      // the sender predict from that buffer later. A corrupted one has spoiled the buffer, so a
      // key frame is the way back.
      if (vpx_codec_control(&vpxDecoder_, VP8D_GET_LAST_REF_UPDATES, &updates) == VPX_CODEC_OK &&
          (updates & (VP8_GOLD_FRAME | VP8_ALTR_FRAME))) {
        if (corrupted) {
          needKeyFrame_ = true;
          decodable_ = false;
        } else {
          decodable_ = true;
          sendSli = false;
          publishCodecEvent(PJMEDIA_EVENT_RPSI, timestamp, codec_, {pictureId_});
          PJ_LOG(6, (kSender, "RPSI message(G %d, A %d) is sent for picture ID %d.",
                     int((updates & VP8_GOLD_FRAME) != 0), int((updates & VP8_ALTR_FRAME) != 0), pictureId_));
        }
      }
      // A frame that did not predict from the last frame is unaffected by a loss there, so display
      // can resume.
      if (!decodable_ && !incompleteFrame_ && !corrupted) {
        int used = 0;
        if (vpx_codec_control(&vpxDecoder_, VP8D_GET_LAST_REF_USED, &used) == VPX_CODEC_OK &&
            !(used & VP8_LAST_FRAME)) {
          decodable_ = true;
          sendSli = false;
        }
      }
    } else {
      if (keyFrame_ && !corrupted) {
        needKeyFrame_ = false;
        decodable_ = true;
        sendSli = false;
        publishCodecEvent(PJMEDIA_EVENT_KEYFRAME_FOUND, timestamp, codec_, {int64_t(timestamp)});
      }
      // A clean base-layer frame resumes display after a gap that did not call for a key frame.
      if (temporalIdx_ != -1 && !decodable_ && !incompleteFrame_ && !corrupted && temporalIdx_ == 0) {
        decodable_ = true;
        showFrame = true;
      }
    }
  }

  if (decodable_ && showFrame) {
    vpx_codec_iter_t iter = nullptr;
    while (vpx_image_t* img = vpx_codec_get_frame(&vpxDecoder_, &iter)) {
      const unsigned w = img->d_w, h = img->d_h;
      // The first picture of a new size is not delivered: the event is published, the layout is
      // recomputed, and the call ends with PJ_ETOOSMALL even when layoutFor succeeds.
      if (formatPending_ || w != decodedLayout_.size.w || h != decodedLayout_.size.h) {
        formatPending_ = false;
        decFmt_.det.vid.size = {w, h};
        publishCodecEvent(PJMEDIA_EVENT_FMT_CHANGED, timestamp, codec_,
                          {PJMEDIA_VID_CODEC_DIR_DECODING, w, h, decFmt_.id}, &decFmt_);
        pj_status_t ls = layoutFor(w, h);
        return ls != PJ_SUCCESS ? ls : PJ_ETOOSMALL;
      }
      const uint64_t cw = (uint64_t(w) + 1) / 2, ch = (uint64_t(h) + 1) / 2;
      const uint64_t bytes = uint64_t(w) * h + 2 * cw * ch;
      if (bytes > outSize || !output->buf) return refuseTooBig(bytes, w, h, outSize);
      auto* out = static_cast<uint8_t*>(output->buf);
      for (int p = 0; p < 3; ++p) {
        const unsigned pw = p == 0 ? w : unsigned(cw), ph = p == 0 ? h : unsigned(ch);
        const int dstStride = decodedLayout_.strides[p];
        const uint8_t* src = img->planes[p];
        if (img->stride[p] == dstStride) {
          std::memcpy(out, src, size_t(dstStride) * ph);
        } else {
          for (unsigned r = 0; r < ph; ++r) std::memcpy(out + size_t(r) * dstStride, src + size_t(r) * img->stride[p], pw);
        }
        out += decodedLayout_.plane_bytes[p];
      }
      output->size = size_t(bytes);
      output->type = PJMEDIA_FRAME_TYPE_VIDEO;
      output->timestamp = timestamp;
    }
  }

  // needKeyFrame_ persists between calls, so the event repeats with each frame that gets here
  // until a key frame clears it, and it takes precedence over an SLI message.
  if (needKeyFrame_) publishKeyFrameMissing(timestamp, codec_);
  if (sendSli && !needKeyFrame_) {
    // The message covers the whole picture, counted in 16x16 blocks: 640x480 gives 40 * 30 = 1200.
    const int64_t macroblocks = int64_t((decodedLayout_.size.w + 15) / 16) * ((decodedLayout_.size.h + 15) / 16);
    publishCodecEvent(PJMEDIA_EVENT_SLI, timestamp, codec_, {0, macroblocks, pictureId_});
    PJ_LOG(6, (kSender, "SLI message is sent for frame with PictureID %d", pictureId_));
  }
  return PJ_SUCCESS;
}
