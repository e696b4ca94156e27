// H.264 encoder on a Media SDK session: camera frames are uploaded and converted to NV12
// surfaces, encoded and cut into RTP payloads; the send size follows the bitrate along the
// profile's ladders, the encode rate follows the camera's measured rate in steps of 5, and
// hardware trouble ends, after bounded retries, in a request to fall back to VP8.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pjmedia/h264_packetizer.h"
#include "video/basevideoencoder.h"
#include "video/codec_helpers.h"
#include "video/h264qs_utils.h"
#include "video/temporal_layers.h"

class h264qsencoder : public basevideoencoder {
 public:
  // `codec` is the source of the events the encoder publishes.
  explicit h264qsencoder(const void* codec);
  ~h264qsencoder() override;

  pj_status_t open(pjmedia_vid_codec_param* param) override;
  pj_status_t encode(const pjmedia_vid_encode_opt* opt, const pjmedia_frame* input, unsigned outSize,
                     pjmedia_frame* output, pj_bool_t* hasMore, unsigned* packetEstimate) override;
  pj_status_t getPacket(unsigned outSize, pjmedia_frame* output, pj_bool_t* hasMore) override;
  int resize(int width, int height) override;
  void setProfile(int profile) override { setHighProfile(profile); }
  void setHighProfile(int value) { highProfile_ = value != 0; }

  // What tests read back.
  bool initialised() const { return initialised_; }
  int packetizationMode() const { return packetizationMode_; }
  unsigned targetKbps() const { return targetKbps_; }
  const mfxVideoParam& encoderParams() const { return params_.video; }
  unsigned maxKbpsForSize() const;
  int ladderIndex() const { return ladderLength_; }
  unsigned lastMeasuredFps() const { return lastMeasuredFps_; }

 private:
  pj_status_t initSession();
  void closeSession();
  pj_status_t setEncoderParams();
  pj_status_t setBitrate(unsigned kbps);
  pj_status_t setFps(unsigned fps);
  void selectResolutionTable();
  void onPli();
  void onRpsi(uint32_t id);
  unsigned packetCount() const;
  // Counts a missing free surface; true when they come 5 a second or more.
  bool surfaceFailureTooFrequent();
  pj_status_t recover(mfxStatus st, int line);
  void fallBack();

  const void* codec_;
  std::unique_ptr<MfxSession> session_;
  bool sessionOpen_ = false;
  mfxVersion apiVersion_{};
  H264EncoderParams params_;
  std::unique_ptr<h264qsvideomem> allocator_;
  std::unique_ptr<h264qsvpp> vpp_;
  std::vector<mfxFrameSurface1> surfaces_;
  mfxFrameAllocResponse surfaceResponse_{};
  bool haveSurfaces_ = false;
  bool encoderInit_ = false;
  std::vector<uint8_t> bitstreamBytes_;
  mfxBitstream bitstream_{};
  size_t bitstreamPos_ = 0;
  std::unique_ptr<pjmedia_h264_packetizer> packetizer_;
  std::optional<FrameRateMeter> surfaceFailures_;
  int recoverAttempts_ = 0;
  unsigned targetKbps_ = 512;
  int packetizationMode_ = 1;
  bool highProfile_ = false;
  bool initialised_ = false;
  bool packetPending_ = false;
  bool idrFrame_ = false;
  FrameTiming timing_;
  unsigned lastMeasuredFps_ = 0;
  unsigned ladderRows_ = 0;
  int32_t frameCounter_ = 0;
};
