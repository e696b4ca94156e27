// Screen codec decoder: joins a frame's payloads, takes session headers as they come and
// decodes data packets into the renderer's RGBA frame; asks for key frames, at most once per
// 50 calls.
#pragma once
#include <cstdint>
#include <vector>

#include "video/basevideodecoder.h"
#include "video/kscr_codec.h"

class kscrdecoder : public basevideodecoder {
 public:
  static constexpr uint32_t kAssemblyBufferBytes = 983040;
  static constexpr uint32_t kFrameBufferBytes = 1920 * 1080 * 3;

  explicit kscrdecoder(const void* codec);
  ~kscrdecoder() override;

  pj_status_t open(pjmedia_vid_codec_param* param) override;
  pj_status_t decode(pj_size_t count, pjmedia_frame packets[], unsigned outSize, pjmedia_frame* output) override;

  bool sessionReady() const { return sessionReady_; }
  bool needKeyFrame() const { return needKeyFrame_; }
  size_t frameBufferBytes() const { return frame_.size(); }
  const KscrDecoderParams& context() const { return context_; }

 private:
  pj_status_t assemble(pj_size_t count, const pjmedia_frame packets[]);
  uint32_t configureOutput();

  bool needKeyFrame_ = false;
  KscrDecoderParams context_;
  std::vector<uint8_t> frame_;
  const void* codec_;
  pjmedia_format decFmt_;
  bool sessionReady_ = false;
  uint32_t frameLength_ = 0;
  bool display_ = true;
  bool formatPending_ = true;
  int32_t callCount_ = 50;
  int32_t keyFrameInterval_ = 50;
  int32_t sessionHeaderSize_ = 19;
  bool quadTree_ = false;
};
