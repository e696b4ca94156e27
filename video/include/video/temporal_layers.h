// VP8 temporal scalability: the layer pattern for 1 to 4 layers, the per-frame reference
// and update flags, the payload descriptor's layer fields; and the encoder's configuration
// record, which carries beside libvpx's own the fields this libvpx does not have.
#pragma once
#include <cstdint>
#include <vpx/vpx_encoder.h>

#include "video/codec_helpers.h"

// libvpx's configuration plus the encoder flags word and the per-layer quantizer bounds.
// The installed libvpx has no such fields; they are kept here and not passed to the library.
struct Vp8EncoderConfig {
  vpx_codec_enc_cfg_t vpx{};
  uint32_t enc_flags = 0;  // bit 0 static/scene-cut set, 1 scene-cut detection, 2 reduced CPU
  unsigned ts_min_quantizer[5] = {};
  unsigned ts_max_quantizer[5] = {};
};

constexpr uint32_t kEncFlagSet = 1u << 0;
constexpr uint32_t kEncFlagSceneCut = 1u << 1;
constexpr uint32_t kEncFlagReducedCpu = 1u << 2;

// One row of a per-layer quantizer table: from `threshold` kbit/s up, min..max.
struct LayerQpRow {
  uint32_t threshold;
  uint8_t minQp;
  uint8_t maxQp;
};

struct LayerInfo {
  int tl0PicIdx;      // -1 without temporal layers
  int temporalIdx;    // -1 without temporal layers
  bool layerSync;
};

class TemporalLayers {
 public:
  TemporalLayers();
  virtual ~TemporalLayers() = default;

  // Advances the pattern and answers the frame's VP8 encode flags.
  virtual uint32_t nextFrameFlags();
  // Writes the layer settings for the current count; false above 4 layers or without a config.
  virtual bool configure(unsigned bitrateKbps, Vp8EncoderConfig* config);
  virtual bool isReferenceSelectionFrame() const;
  virtual LayerInfo getLayerInfo(uint32_t timestamp);
  virtual void setLayerCount(unsigned n);
  // Per-layer quantizer bounds from a table of two rows per layer.
  virtual void setLayerQp(unsigned bitrateKbps, Vp8EncoderConfig* config, const LayerQpRow (*table)[2]);
  virtual unsigned layerCount() const { return layerCount_; }
  // A key frame takes the base position.
  virtual void restartPattern() { position_ = 0; }
  virtual void setImproved(bool on) { improved_ = on; }
  virtual bool improved() const { return improved_; }
  // A frame the encoder dropped gives its position to the next frame.
  virtual void onFrameDropped(bool dropped);

  // Layer id of the current position, as libvpx is told it.
  int currentLayerId() const;
  uint8_t position() const { return position_; }

 private:
  unsigned layerCount_ = 3;
  unsigned period_ = 0;
  unsigned layerIds_[16] = {};
  uint8_t syncMarks_[16] = {};
  uint8_t refSelMarks_[16] = {};
  unsigned flagPatternLength_ = 0;
  unsigned flagPattern_[16] = {};
  uint8_t position_ = 255;
  uint8_t tl0PicIdx_;
  uint32_t lastTl0Timestamp_ = 0;
  bool improved_ = false;
};

// Drops frames arriving faster than the limit, at most a measured number in a row.
class FpsLimiter {
 public:
  FpsLimiter();
  virtual ~FpsLimiter() = default;
  // Both 90 kHz.
  bool SkipThisFrame(uint64_t timestamp, uint64_t avgDuration);
  void recalculate(uint64_t timestamp);
  void setFpsLimit(double fps);
  void reset();

  uint8_t maxConsecutiveSkips() const { return maxConsecutiveSkips_; }
  uint64_t minDuration() const { return minDuration_; }

 private:
  double fpsLimit_ = 30;
  uint32_t clockFreq_ = 90000;
  uint8_t maxConsecutiveSkips_ = 0;
  uint8_t skipCount_ = 0;
  bool recalculated_ = false;
  uint16_t framesSinceRecalc_ = 0;
  uint64_t firstFrameTimestamp_ = 0;
  uint16_t windowStartFrame_ = 0;  // framesSinceRecalc_ when firstFrameTimestamp_ was taken
  uint16_t firstWindow_ = 45;
  uint16_t recalcPeriod_ = 500;
  uint64_t minDuration_ = 3000;
  char tag_[32];
};

// An encoder's input timing: presentation time, moving average of input durations (90 kHz)
// and the frame-rate gate in front of the codec.
class FrameTiming {
 public:
  // Empties the average, which then holds `window` samples, and limits to `fps` (30 when 0).
  void reset(unsigned window, int fps);
  // Takes the frame's 90 kHz timestamp; false when the limiter skips it.
  bool admit(uint64_t ts90, int fps, bool useLimiter);

  uint64_t pts() const { return pts_; }
  uint64_t lastInputTs() const { return lastInputTs_; }
  uint64_t avgDuration() const { return avgDuration_; }
  unsigned samples() const { return durations_.count(); }
  bool windowFull() const { return durations_.count() >= durations_.window(); }
  FpsLimiter& limiter() { return limiter_; }

 private:
  uint64_t pts_ = 0;
  uint64_t lastInputTs_ = 0;
  uint64_t avgDuration_ = 0;
  MovingAverage<unsigned long long> durations_;
  FpsLimiter limiter_;
};
