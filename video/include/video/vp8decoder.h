// VP8 decoder over libvpx: reassembles a frame from RTP payloads, decodes it into the
// renderer's I420 buffer and asks the sender for help (key frame, SLI, RPSI) through media
// events when the picture cannot be trusted.
#pragma once
#include <cstdint>
#include <vpx/vpx_decoder.h>

#include "video/basevideodecoder.h"

class vp8decoder : public basevideodecoder {
 public:
  static constexpr uint32_t kAssemblyBufferBytes = 983040;

  // `codec` is the source of the events the decoder publishes.
  explicit vp8decoder(const void* codec);
  ~vp8decoder() override;

  pj_status_t open(pjmedia_vid_codec_param* param) override;
  pj_status_t decode(pj_size_t count, pjmedia_frame packets[], unsigned outSize, pjmedia_frame* output) override;

  bool decodable() const { return decodable_; }
  bool needKeyFrame() const { return needKeyFrame_; }
  int pictureId() const { return pictureId_; }

 private:
  pj_status_t assembleFrame(pj_size_t count, const pjmedia_frame packets[]);
  int missedFrames() const;
  void onLoss(bool* sendSli, bool* showFrame);
  // A picture the renderer's buffer cannot take: ask for a key frame, deliver nothing.
  pj_status_t refuseTooBig(uint64_t bytes, unsigned w, unsigned h, unsigned outSize);

  bool keyFrame_ = false;
  // Nothing decodes before a key frame: the decoder starts waiting for one.
  bool needKeyFrame_ = true;
  bool rpsEnabled() const { return referenceFrameSelection_; }
  const void* codec_;
  vpx_codec_ctx_t vpxDecoder_{};
  bool decoderReady_ = false;
  pjmedia_format decFmt_;
  uint32_t frameLength_ = 0;
  int32_t pictureId_ = -1;
  int32_t lastPictureId_ = -1;
  bool incompleteFrame_ = false;
  bool isReference_ = true;
  int32_t temporalIdx_ = -1;
  int32_t tl0PicIdx_ = -1;
  int32_t prevTl0PicIdx_ = -1;
  bool decodable_ = false;
  bool formatPending_ = true;
};
