// Base of every video decoder: the output (assembly) buffer, reference selection and the tag.
#pragma once
#include <cstdint>
#include <string>

#include "pjmedia/format.h"
#include "pjmedia/frame.h"
#include "pjmedia/vid_codec.h"

class basevideodecoder {
 public:
  basevideodecoder() = default;
  virtual ~basevideodecoder();
  basevideodecoder(const basevideodecoder&) = delete;
  basevideodecoder& operator=(const basevideodecoder&) = delete;

  virtual pj_status_t open(pjmedia_vid_codec_param* param) = 0;
  virtual pj_status_t decode(pj_size_t count, pjmedia_frame packets[], unsigned outSize, pjmedia_frame* output) = 0;
  virtual int setReferenceFrameSelection(bool on);
  // Replaces the buffer by one of `size` bytes (contents undefined); null when out of memory.
  virtual uint8_t* allocOutputBuffer(uint32_t size);

  const std::string& name() const { return name_; }

 protected:
  // Lays out the decoded picture at the given size in formatInfo_; the format's error as is.
  pj_status_t layoutFor(unsigned width, unsigned height);

  const pjmedia_video_format_info* formatInfo_ = nullptr;
  pjmedia_video_apply_fmt_param decodedLayout_;
  uint8_t* outputBuffer_ = nullptr;
  uint32_t outputBufferSize_ = 0;  // bytes
  uint16_t reserved_ = 0;
  bool referenceFrameSelection_ = false;
  std::string name_;
};
