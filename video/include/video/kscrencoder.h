// Screen codec encoder for presentation: RGBA screen frames become a session header followed by
// data packets of the changed regions, cut into payloads of at most the MTU.
#pragma once
#include <cstdint>
#include <vector>

#include "video/basevideoencoder.h"
#include "video/kscr_codec.h"

class kscrencoder : public basevideoencoder {
 public:
  // `codec` is the factory's codec handle, which the other codecs publish media events with;
  // this encoder publishes none.
  explicit kscrencoder(const void* codec);
  ~kscrencoder() override;

  pj_status_t open(pjmedia_vid_codec_param* param) override;
  pj_status_t encode(const pjmedia_vid_encode_opt* opt, const pjmedia_frame* input, unsigned outSize,
                     pjmedia_frame* output, pj_bool_t* hasMore, unsigned* packetEstimate) override;
  pj_status_t getPacket(unsigned outSize, pjmedia_frame* output, pj_bool_t* hasMore) override;
  int resize(int width, int height) override;

  // Bits kept per component, allowed block methods and JPEG quality of the next session.
  void setCodingOptions(int bits, int schemes, int quality) {
    bitsPerComponent_ = bits, encodingSchemes_ = schemes, jpegQuality_ = quality;
  }
  bool quadTree() const { return quadTree_; }
  const KscrEncoderParams& config() const { return config_; }
  const KscrEncoderIo& io() const { return io_; }

 private:
  bool allocateBuffers();
  void logConfig();
  bool createSession();
  void close();
  void destroyBuffers();
  void selectResolutionTable();

  KscrEncoderParams config_;
  KscrEncoderIo io_;
  std::vector<uint8_t> input_, output_;
  std::vector<uint8_t> sessionHeader_;
  int32_t sessionHeaderSize_ = 19;
  bool headerPending_ = false;
  bool quadTree_ = false;
  bool presentation_ = false;
  uint32_t encodedBytes_ = 0;
  uint32_t readOffset_ = 0;
  uint64_t rtpTimestamp_ = 0;
  int32_t bitsPerComponent_ = 6;
  int32_t jpegQuality_ = 50;
  int32_t encodingSchemes_ = 6;
  int32_t configuredWidth_ = 0;
  int32_t configuredHeight_ = 0;
};
