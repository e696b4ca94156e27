/*
 * Gives decoders their shared base: it owns the single output buffer and works out a decoded
 * picture's layout from formatInfo_, which must be set first.
 */
#include "video/basevideodecoder.h"

#include <new>

#include "pj/log.h"

basevideodecoder::~basevideodecoder() { delete[] outputBuffer_; }

int basevideodecoder::setReferenceFrameSelection(bool on) {
  referenceFrameSelection_ = on;
  PJ_LOG(4, (name_.c_str(), "Decoder set reference frame selection to: %s ", on ? "TRUE" : "FALSE"));
  return 0;
}

// Frees the old buffer before allocating, so earlier pointers into it die even when this returns
// null.
uint8_t* basevideodecoder::allocOutputBuffer(uint32_t size) {
  delete[] outputBuffer_;
  outputBuffer_ = new (std::nothrow) uint8_t[size];
  outputBufferSize_ = outputBuffer_ ? size : 0;
  return outputBuffer_;
}

pj_status_t basevideodecoder::layoutFor(unsigned width, unsigned height) {
  if (!formatInfo_) return PJ_EINVAL;
  decodedLayout_ = pjmedia_video_apply_fmt_param{};
  decodedLayout_.size = {width, height};
  return formatInfo_->apply_fmt(formatInfo_, &decodedLayout_);
}
