// Base of every video encoder: configuration and options the codec factory sets, the size
// ladder lookup with its hold-off against quick increases, and input scaling and rotation.
#pragma once
#include <climits>
#include <cstdint>
#include <string>

#include "pj/clock.h"
#include "pjmedia/format.h"
#include "pjmedia/frame.h"
#include "pjmedia/vid_codec.h"

// One row of a size ladder: from `threshold` kbit/s up, send width x height.
namespace webrtc {
class I420VideoFrame;
}

struct SizeLadderEntry {
  uint32_t threshold;
  uint32_t width;
  uint32_t height;
};

// The ladders of one encoder by aspect ratio; `up16x9` is the upward (hysteresis) twin.
struct SizeLadderSet {
  const SizeLadderEntry* l16x9;
  unsigned n16x9;
  const SizeLadderEntry* up16x9;
  const SizeLadderEntry* l8x5;
  unsigned n8x5;
  const SizeLadderEntry* l4x3;
  unsigned n4x3;
  const SizeLadderEntry* l11x9;
  unsigned n11x9;
};

class basevideoencoder {
 public:
  basevideoencoder();
  virtual ~basevideoencoder();
  basevideoencoder(const basevideoencoder&) = delete;
  basevideoencoder& operator=(const basevideoencoder&) = delete;

  virtual pj_status_t open(pjmedia_vid_codec_param* param) = 0;
  virtual pj_status_t encode(const pjmedia_vid_encode_opt* opt, const pjmedia_frame* input, unsigned outSize,
                             pjmedia_frame* output, pj_bool_t* hasMore, unsigned* packetEstimate) = 0;
  virtual pj_status_t getPacket(unsigned outSize, pjmedia_frame* output, pj_bool_t* hasMore) = 0;
  // Largest size and rate, and the size the processor allows.
  virtual void configure(int maxWidth, int maxHeight, int fps, int cpuWidth, int cpuHeight);
  virtual void setProfile(int profile) {}
  // With it on, an input size change by a factor of two or more asks the camera for the new size.
  virtual void enableFormatChangeEvents(bool on) { formatChangeEvents_ = on; }
  virtual void setUnusedFlag(bool on) { unusedFlag_ = on; }
  virtual int setDynamicSize(bool on);
  virtual int resize(int width, int height) { return 0; }
  virtual int setReferenceFrameSelection(bool on);
  virtual pj_status_t setScaling(int width, int height);
  virtual pj_status_t setRotation(bool on);
  virtual void proposeSize(unsigned bitrateKbps, unsigned* width, unsigned* height, unsigned* fps, float scale);

  void setResolutionHysteresis(bool on);
  void setScreenShareStaticMode(bool on);
  void setImprovedTemporalScalability(bool on);
  void setReducedTemporalScalabilityCpu(bool on);
  // Box filter when true, else bilinear.
  void setScaleFilter(bool box);
  // The clock of the hold-off; tests drive it by hand.
  void setClock(const pj::Clock* clock) { clock_ = clock; }

  const std::string& name() const { return name_; }
  int currentWidth() const { return currentWidth_; }
  int currentHeight() const { return currentHeight_; }
  int scaleFilter() const { return scaleFilter_; }

 protected:
  void sizeForBitrate(const SizeLadderEntry* ladder, unsigned bitrateKbps, unsigned* width, unsigned* height,
                      unsigned* fps, float scale);
  // Picks the ladder nearest the largest size's aspect and the highest row the processor
  // allows; the rows of the chosen ladder. Log lines start with `logPrefix`.
  unsigned selectLadder(const SizeLadderSet& set, const char* logPrefix);
  // Lays out the input picture of the given size; the format's error as is.
  pj_status_t setInputSize(unsigned width, unsigned height);
  // Whether a frame fits the laid-out input picture: PJ_ETOOSMALL or PJ_ETOOBIG (logged) by
  // its planes' bytes, PJ_EINVAL when missing or of another width or height.
  pj_status_t checkInputFrame(const webrtc::I420VideoFrame* frame) const;

  bool forceKeyFrame_ = false;
  int32_t keyFrameInterval_ = INT_MAX;  // frames
  int32_t framesSinceKeyFrame_ = 0;
  int32_t maxWidth_ = 1280;
  int32_t maxHeight_ = 720;
  int32_t frameRate_ = 30;
  int32_t maxBitrateKbps_ = 2048;
  bool rotation_ = false;
  uint8_t* scaledBuffer_ = nullptr;
  bool dynamicSize_ = true;
  const SizeLadderEntry* ladder_ = nullptr;
  const SizeLadderEntry* holdOffLadder_ = nullptr;
  int32_t highestLadderIndex_ = 0;
  bool resolutionHysteresis_ = false;
  bool decreasedOnce_ = false;
  int64_t lastDownwardResizeMs_ = 0;
  bool referenceFrameSelection_ = false;
  std::string name_;
  const pjmedia_video_format_info* pictureFormat_ = nullptr;
  pjmedia_video_apply_fmt_param m_vafp;    // input picture
  pjmedia_video_apply_fmt_param scaled_;   // picture handed to the codec
  int32_t channelType_ = 1;                // non-zero: unreliable
  int32_t sizeMode_ = 1;                   // 2: width follows the input's aspect ratio
  int32_t currentWidth_ = 0;
  int32_t currentHeight_ = 0;
  int32_t cpuMaxWidth_ = 1280;
  int32_t cpuMaxHeight_ = 720;
  int32_t currentFrameRate_ = 30;
  int32_t maxPayload_ = 1200;  // bytes
  int32_t ladderLength_ = 0;  // rows of the ladder in use (the current index)
  bool formatChangeEvents_ = false;
  bool unusedFlag_ = false;
  bool frameEncoded_ = false;
  bool screenShareStaticMode_ = false;
  bool improvedTemporalScalability_ = false;
  bool reducedTemporalScalabilityCpu_ = false;
  int32_t scaleFilter_ = 2;  // libyuv: 2 bilinear, 3 box
  const pj::Clock* clock_ = &pj::SystemClock::instance();
};
