// VP8 encoder over libvpx: camera frames (video mode) or screen frames (presentation mode)
// become VP8 RTP payloads, with a send size that follows the bit rate, temporal layers,
// reference selection driven by RPSI and SLI, and a frame-rate gate.
#pragma once
#include <cstdint>
#include <memory>
#include <vpx/vpx_encoder.h>

#include "video/basevideoencoder.h"
#include "video/codec_helpers.h"
#include "video/temporal_layers.h"
#include "video/vp8_payload_descriptor.h"

struct QpTableRow {
  uint32_t threshold;  // kbit/s
  uint8_t minQp;
  uint8_t maxQp;
};

class vp8encoder : public basevideoencoder {
 public:
  // `codec` is the source of the events the encoder publishes.
  explicit vp8encoder(const void* codec);
  ~vp8encoder() override;

  pj_status_t open(pjmedia_vid_codec_param* param) override;
  pj_status_t encode(const pjmedia_vid_encode_opt* opt, const pjmedia_frame* input, unsigned outSize,
                     pjmedia_frame* output, pj_bool_t* hasMore, unsigned* packetEstimate) override;
  pj_status_t getPacket(unsigned outSize, pjmedia_frame* output, pj_bool_t* hasMore) override;
  int resize(int width, int height) override;

  // What tests and the stream read back.
  const Vp8EncoderConfig& config() const { return config_; }
  uint32_t bitrate() const { return bitrate_; }
  uint32_t requestedBitrate() const { return requestedBitrate_; }
  uint8_t minQp() const { return minQp_; }
  uint8_t maxQp() const { return maxQp_; }
  const TemporalLayers& layers() const { return layers_; }
  bool encoderReady() const { return encoderReady_; }
  const pjmedia_format& encFmt() const { return encFmt_; }
  void setTemporalLayers(unsigned count);
  void setBitrate(uint32_t bitsPerSecond);
  // The most recent picture id, not after `pictureId`, whose low six bits are `id6`.
  static int sliPictureIdFor(uint16_t pictureId, uint32_t id6);

 private:
  pj_status_t initEncoder();
  pj_status_t createEncoder(bool isPresentation);
  void destroyEncoder();
  void reinit(int width, int height);
  void updateSizeForBitrate();
  void updateQpRange();
  const QpTableRow& selectQpRow(unsigned bitrateKbps, float factor) const;
  void selectResolutionTable();
  void applyPresentationConfig();
  void resetTiming();
  bool admitFrame(uint64_t ts90);
  uint32_t encodeFlags(bool sendRefresh, uint64_t ts90);
  uint32_t forceKeyFrame(uint64_t ts90);
  bool sliNeedsRefresh();
  void onRpsi(uint32_t pictureId);
  void onSli(uint32_t pictureId6);
  float layerFactor() const { return layers_.layerCount() > 1 ? 1.15f : 1.0f; }
  bool presentation() const { return sizeMode_ == 2; }

  vpx_codec_ctx_t codecCtx_{};
  Vp8EncoderConfig config_;
  vpx_image_t image_{};
  bool encoderReady_ = false;
  uint16_t pictureId_ = 0;
  uint16_t lastSentRefId_ = 0;
  uint16_t establishedRefId_ = 0;
  uint16_t framesSinceRefUpdate_ = 0;
  int32_t sliPictureId_ = -1;
  int32_t keyFramePictureId_ = -1;
  uint64_t lastRefUpdateTs_ = 0;
  bool refAcked_ = false;
  bool establishedGolden_ = false;
  bool updateGoldenNext_ = true;
  uint16_t lastRefreshId_ = 0;
  uint16_t refUpdatesWithoutAck_ = 0;
  uint32_t minRefIntervalMs_ = 150;
  uint32_t bitrate_ = 512000;
  uint32_t requestedBitrate_ = 512000;
  uint32_t pendingBytes_ = 0;
  uint64_t rtpTimestamp_ = 0;
  TemporalLayers layers_;
  bool refUpdatedThisFrame_ = false;
  uint8_t minQp_ = 4;
  uint8_t maxQp_ = 40;
  uint8_t rdcMinQp_ = 4;
  uint8_t rdcMaxQp_ = 47;
  FrameTiming timing_;
  const void* codec_;
  pjmedia_format encFmt_;
  bool dynamicQp_ = false;
  const QpTableRow* qpTable_ = nullptr;
  unsigned qpTableRows_ = 0;
  std::unique_ptr<Vp8Packetizer> packetizer_;
  bool keyFrameSent_ = false;
  bool refFrameSent_ = false;
  unsigned ladderRows_ = 0;
};
