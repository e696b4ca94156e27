// H.264 decoder on a Media SDK session: reassembles a frame from RTP payloads, checks that
// it starts a picture, decodes it into the renderer's I420 buffer and asks the sender for a
// key frame when the picture cannot be trusted; hardware trouble ends in a VP8 fall-back.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pjmedia/h264_packetizer.h"
#include "video/basevideodecoder.h"
#include "video/codec_helpers.h"
#include "video/h264qs_utils.h"

// What the frame-start inspection of one payload found.
enum class H264FrameStart { undecided, start, noStart };
// Inspects one RTP payload: a slice with first macroblock 0 or a sequence parameter set
// starts a frame; an IDR slice marks a key frame; a fragment without its start bit or an
// aggregation unit running past the payload is no start.
H264FrameStart inspectH264FrameStart(const uint8_t* payload, size_t length, bool* keyFrame);

class h264qsdecoder : public basevideodecoder {
 public:
  static constexpr uint32_t kAssemblyBufferBytes = 983040;
  static constexpr size_t kBitstreamBytes = 1 << 20;

  explicit h264qsdecoder(const void* codec);
  ~h264qsdecoder() override;

  pj_status_t open(pjmedia_vid_codec_param* param) override;
  pj_status_t decode(pj_size_t count, pjmedia_frame packets[], unsigned outSize, pjmedia_frame* output) override;

  bool needKeyFrame() const { return needKeyFrame_; }
  bool sessionReady() const { return sessionReady_; }
  unsigned sessionWidth() const { return sessionWidth_; }
  unsigned sessionHeight() const { return sessionHeight_; }
  // The clock of the surface-failure rate; tests drive it by hand.
  void setClock(const pj::Clock* clock) { clock_ = clock; }

 private:
  pj_status_t initSession();
  pj_status_t close();
  void keyFrameMissing(uint64_t ts);
  bool tooBig(unsigned w, unsigned h) const;
  pj_status_t decodeLoop(unsigned outSize, pjmedia_frame* output, uint64_t ts);

  const void* codec_;
  std::unique_ptr<MfxSession> session_;
  bool decoderInit_ = false;
  mfxVideoParam decParams_{};
  std::vector<uint8_t> bitstreamBytes_;
  mfxBitstream bitstream_{};
  std::vector<mfxFrameSurface1> surfaces_;
  std::vector<uint8_t> surfaceMemory_;
  std::optional<FrameRateMeter> surfaceFailures_;
  const pj::Clock* clock_ = &pj::SystemClock::instance();
  pjmedia_format decFmt_;
  int recoverAttempts_ = 0;
  unsigned outSize_ = 0;  // the renderer's buffer of the current call
  pjmedia_h264_packetizer unpacketizer_{1500, pjmedia_h264_packetizer_mode::non_interleaved};
  unsigned sessionWidth_ = 0;
  unsigned sessionHeight_ = 0;
  bool keyFrameDecoded_ = false;
  bool needKeyFrame_ = false;
  bool keyFrameInFrame_ = false;
  bool incompleteFrame_ = false;
  bool resetPending_ = true;
  bool formatPending_ = true;
  bool sessionReady_ = false;
};
