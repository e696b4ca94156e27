/*
 * Joins the packets of a screen frame into one run of bytes, decodes it into a kept RGBA picture
 * and copies that picture to the caller. decode drives the work: assemble picks out session
 * headers and gathers the remaining bytes in outputBuffer_, then the decoder draws them into
 * frame_. open has to succeed first, and data is decoded only after a session header has been
 * parsed. A new picture size is announced before a picture of that size is delivered.
 */
#include "video/kscrdecoder.h"

#include <cstring>

#include "pj/log.h"
#include "pjmedia/event.h"
#include "video/codec_helpers.h"

namespace {
const char* const kSender = "kscrdecoder";
}

kscrdecoder::kscrdecoder(const void* codec) : codec_(codec) {
  name_ = kst::video::tagFor("kscrde", this);
  // A failed allocation here shows up later: open returns PJ_ENOMEM while outputBuffer_ is null.
  allocOutputBuffer(kAssemblyBufferBytes);
}

kscrdecoder::~kscrdecoder() { kscrDestroyDecoder(&context_); }

pj_status_t kscrdecoder::open(pjmedia_vid_codec_param* param) {
  if (!param) return PJ_EINVAL;
  formatInfo_ = pjmedia_get_video_format_info(nullptr, PJMEDIA_FORMAT_RGBA);
  if (!formatInfo_) return PJ_EINVAL;
  decFmt_ = param->dec_fmt;
  if (pj_status_t st = layoutFor(decFmt_.det.vid.size.w, decFmt_.det.vid.size.h); st != PJ_SUCCESS) return st;
  // assemble recognises a session header by this exact length, so it has to match the encoder,
  // which derives 19 or 24 from the same quad-tree-mode parameter.
  sessionHeaderSize_ = 19;
  quadTree_ = false;
  for (const auto& [name, value] : param->enc_fmtp.param) {
    if (name == "quad-tree-mode" && value == "1") {
      PJ_LOG(4, (kSender, "Quad tree mode is enabled"));
      sessionHeaderSize_ = 24;
      quadTree_ = true;
    }
  }
  context_.mColorFormat = 3;
  if (int rc = kscrCreateDecoder(&context_); rc != 0) {
    PJ_LOG(2, (kSender, "ScreenCodec decoder creation failed with error %d ", rc));
    return PJ_ENOMEM;
  }
  if (frame_.empty()) {
    try {
      frame_.assign(kFrameBufferBytes, 0);
    } catch (const std::bad_alloc&) {
      return PJ_ENOMEM;
    }
  }
  sessionReady_ = false;
  return outputBuffer_ ? PJ_SUCCESS : PJ_ENOMEM;
}

// Sets nothing: it works out the byte size of a decoded picture from the header just parsed. 720
// rows of stride 5120 give 3686400 for formats 1 to 3; format 4 adds half, so stride 1280 gives
// 1382400. An unknown format gives 0, which makes assemble keep its buffers.
uint32_t kscrdecoder::configureOutput() {
  uint64_t size = 0;
  const uint64_t rows = uint64_t(context_.mFrameHeight), stride = uint64_t(context_.mFrameStrideBytes);
  if (context_.mColorFormat >= 1 && context_.mColorFormat <= 3)
    size = rows * stride;
  else if (context_.mColorFormat == 4)
    size = rows * stride * 3 / 2;
  else
    PJ_LOG(2, (kSender, "ERROR - unknown color %d\n", context_.mColorFormat));
  PJ_LOG(4, (kSender, "FrameSize for input buffer %d mFrameStrideBytes %d mFrameWidth %d mFrameHeight %d", int(size),
             context_.mFrameStrideBytes, context_.mFrameWidth, context_.mFrameHeight));
  return uint32_t(size);
}

// Appends the payloads in array order, skipping empty ones. Headers are consumed here and not
// copied, so packets of 19, 1200 and 300 bytes, the first starting with byte 1, leave frameLength_
// at 1500.
pj_status_t kscrdecoder::assemble(pj_size_t count, const pjmedia_frame packets[]) {
  frameLength_ = 0;
  for (pj_size_t i = 0; i < count; ++i) {
    const pjmedia_frame& pkt = packets[i];
    if (pkt.size == 0 || !pkt.buf) continue;
    const auto* data = static_cast<const uint8_t*>(pkt.buf);
    if (pkt.size == size_t(sessionHeaderSize_) && data[0] == 1) {
      PJ_LOG(4, (kSender, "received SessionHeader frame"));
      context_.mFrameStrideBytes = 0;
      size_t consumed = 0;
      if (int rc = kscrParseSessionHeader(&context_, data, pkt.size, &consumed); rc != 0) {
        PJ_LOG(2, (kSender, "Failed to parse SessionHeader with error %d.", rc));
        display_ = false;
        // Makes decode announce the format again after the next good header, even if the size is
        // unchanged.
        formatPending_ = true;
        frameLength_ = 0;
        sessionReady_ = false;
        return PJ_EINVAL;
      }
      sessionReady_ = true;
      needKeyFrame_ = false;
      const uint32_t size = configureOutput();
      if (size > frame_.size() || size > outputBufferSize_) {
        PJ_LOG(4, (kSender, "Received a large frame, reallocating In and Out Buffers, "));
        try {
          if (size > frame_.size()) frame_.assign(size, 0);
        } catch (const std::bad_alloc&) {
          return PJ_ENOMEM;
        }
        if (size > outputBufferSize_ && !allocOutputBuffer(size)) return PJ_ENOMEM;
      }
      continue;
    }
    // Compared by subtraction so that a large pkt.size cannot overflow a sum. With 1000 bytes of
    // room and 900 used, a packet of 200 fails because 200 exceeds 100.
    if (pkt.size > outputBufferSize_ - frameLength_) {
      PJ_LOG(2, (kSender, "This shouldn't happen-> Buffer is too small m_decFrameLen %d packetLen %d m_decBufSize %d",
                 int(frameLength_), int(pkt.size), int(outputBufferSize_)));
      return PJ_ETOOSMALL;
    }
    std::memcpy(outputBuffer_ + frameLength_, data, pkt.size);
    frameLength_ += uint32_t(pkt.size);
  }
  return PJ_SUCCESS;
}

pj_status_t kscrdecoder::decode(pj_size_t count, pjmedia_frame packets[], unsigned outSize, pjmedia_frame* output) {
  if (!packets || count == 0 || !output || !context_.state) return PJ_EINVAL;
  output->size = 0;
  output->type = PJMEDIA_FRAME_TYPE_NONE;
  output->bit_info = 0;
  ++callCount_;
  const uint64_t timestamp = packets[0].timestamp;
  if (pj_status_t st = assemble(count, packets); st != PJ_SUCCESS) {
    if (sessionReady_)
      PJ_LOG(2, (kSender, "Packet aggregation failed with error %d", st));
    else
      PJ_LOG(2, (kSender, "SessionHeader is not received"));
    display_ = false;
  } else {
    display_ = true;
  }
  if (frameLength_ == 0) {
    if (!display_) {
      PJ_LOG(4, (kSender, "The frame length is 0. No content in these packets"));
      return PJ_SUCCESS;
    }
    // A session header alone: nothing to draw yet.
    return PJ_SUCCESS;
  }
  if (sessionReady_) {
    if (int rc = kscrDecodeData(&context_, outputBuffer_, frameLength_, frame_.data()); rc != 0) {
      display_ = false;
      needKeyFrame_ = true;
      PJ_LOG(2, (kSender, "KSCR Decoder error %d", rc));
    } else {
      display_ = true;
      needKeyFrame_ = false;
    }
  } else {
    // Data without a header cannot be decoded; a key frame cures this because the encoder starts
    // it with a new session header.
    display_ = false;
    needKeyFrame_ = true;
    PJ_LOG(2, (kSender, "SessionHeader is not received"));
    PJ_LOG(4, (kSender, "Decode m_isSessionInitialized %d m_bDisplay %d", int(sessionReady_), int(display_)));
  }
  pj_status_t result = PJ_SUCCESS;
  if (!display_) {
    // Still asks for a key frame below (rate-limited): the next packet would decode cleanly over
    // the damaged picture, and the sender sends key frames only when asked.
    result = PJ_EINVAL;
  } else if (unsigned(context_.mFrameWidth) != decodedLayout_.size.w ||
             unsigned(context_.mFrameHeight) != decodedLayout_.size.h || formatPending_) {
    // This call only announces the size. It returns PJ_ETOOSMALL even when the new layout is
    // accepted, and the decoded picture stays in frame_ while the caller gets none.
    formatPending_ = false;
    decFmt_.det.vid.size = {unsigned(context_.mFrameWidth), unsigned(context_.mFrameHeight)};
    publishCodecEvent(PJMEDIA_EVENT_FMT_CHANGED, timestamp, codec_,
                      {PJMEDIA_VID_CODEC_DIR_DECODING, context_.mFrameWidth, context_.mFrameHeight, decFmt_.id},
                      &decFmt_);
    const pj_status_t st = layoutFor(decFmt_.det.vid.size.w, decFmt_.det.vid.size.h);
    return st != PJ_SUCCESS ? st : PJ_ETOOSMALL;
  } else {
    const uint64_t bytes = uint64_t(context_.mFrameStrideBytes) * uint64_t(context_.mFrameHeight);
    if (bytes > outSize || !output->buf) {
      needKeyFrame_ = true;
      PJ_LOG(4, (kSender, "FrameSize(%u resolution %ux%u) too big(Buffer provided by render is %u)", unsigned(bytes),
                 unsigned(context_.mFrameWidth), unsigned(context_.mFrameHeight), outSize));
      return PJ_ETOOSMALL;
    }
    std::memcpy(output->buf, frame_.data(), size_t(bytes));
    output->size = size_t(bytes);
    output->type = PJMEDIA_FRAME_TYPE_VIDEO;
    output->timestamp = timestamp;
  }
  // callCount_ counts decode calls since the last request, so a run of bad frames causes one
  // request per interval instead of one per frame.
  if (needKeyFrame_ && callCount_ > keyFrameInterval_) {
    PJ_LOG(4, (kSender, "Requesting a key frame"));
    callCount_ = 0;
    publishKeyFrameMissing(timestamp, codec_);
  }
  return result;
}
