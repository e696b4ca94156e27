/*
 * Spreads VP8 frames over temporal layers and thins out frames that arrive too fast. For layers,
 * setLayerCount and then configure load a repeating pattern; nextFrameFlags steps position_ once
 * per frame, and the layer queries describe the frame at that position until the next step.
 * FrameTiming turns 90 kHz input timestamps into a running average duration, and FpsLimiter
 * compares that average with its minimum to decide whether a frame is skipped.
 */
#include "video/temporal_layers.h"

#include <cstdio>
#include <random>
#include <vpx/vp8cx.h>

#include "pj/log.h"

namespace {

// Pattern::flags holds indexes into this table. Code 0 predicts from and updates the last frame
// only; codes 1 and 2 predict from last and update golden or altref; code 3 predicts from golden
// and updates altref. Codes 4 to 6 update no reference, so no later frame depends on them.
constexpr uint32_t kFlagCodes[7] = {
    VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF,
    VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_ARF,
    VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_GF,
    VP8_EFLAG_NO_REF_LAST | VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_GF,
    VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_ENTROPY | VP8_EFLAG_NO_REF_ARF |
        VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF,
    VP8_EFLAG_NO_REF_LAST | VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_ENTROPY | VP8_EFLAG_NO_REF_ARF |
        VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF,
    VP8_EFLAG_NO_REF_LAST | VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_UPD_LAST | VP8_EFLAG_NO_UPD_ENTROPY |
        VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF,
};

struct Pattern {
  unsigned period;
  unsigned ids[8];
  unsigned flags[8];
  uint8_t sync[8];
  uint8_t refSel[8];
  unsigned decimators[4];
};

// Indexed by layer count minus one. With three layers the ids run 0, 2, 1, 2, and the decimators
// 4, 2, 1 mean that at 30 fps the base layer alone gives 7.5, layers 0 and 1 give 15 and all three
// give 30.
const Pattern kPatterns[4] = {
    {1, {0}, {0}, {0}, {1}, {1}},
    {2, {0, 1}, {0, 4}, {0, 1}, {1, 0}, {2, 1}},
    {4, {0, 2, 1, 2}, {0, 4, 1, 5}, {0, 1, 1, 0}, {1, 0, 1, 0}, {4, 2, 1}},
    {8, {0, 3, 2, 3, 1, 3, 2, 3}, {0, 4, 2, 6, 1, 5, 3, 6}, {0, 1, 1, 0, 1, 0, 0, 0}, {1, 0, 1, 0, 1, 0, 1, 0},
     {8, 4, 2, 1}},
};

const LayerQpRow kLayerQp2[4][2] = {{{0, 4, 40}, {1200, 4, 40}}, {{0, 4, 46}, {1200, 4, 44}}};
const LayerQpRow kLayerQp3[4][2] = {
    {{0, 4, 38}, {1200, 4, 38}}, {{0, 4, 44}, {1200, 4, 42}}, {{0, 4, 48}, {1200, 4, 48}}};
const LayerQpRow kLayerQp4[4][2] = {{{0, 4, 38}, {1200, 4, 38}},
                                    {{0, 4, 44}, {1200, 4, 42}},
                                    {{0, 4, 48}, {1200, 4, 48}},
                                    {{0, 4, 48}, {1200, 4, 48}}};

uint8_t randomByte() {
  std::random_device rd;
  return uint8_t(rd());
}

}  // namespace

TemporalLayers::TemporalLayers() : tl0PicIdx_(randomByte()) {}

// Call once per frame, before asking for its layer. With three layers the codes run 0, 4, 1, 5 and
// repeat; without a pattern the result is 0, which puts no limit on references.
uint32_t TemporalLayers::nextFrameFlags() {
  ++position_;
  if (flagPatternLength_ == 0) return 0;
  const unsigned code = flagPattern_[position_ % flagPatternLength_];
  return code < 7 ? kFlagCodes[code] : 0;
}

// b is the total bitrate, and each layer's target includes the layers below it: with three layers,
// no improved split and b at 1000, the targets are 400, 600 and 1000. More than four layers or a
// null config returns false with nothing changed.
bool TemporalLayers::configure(unsigned b, Vp8EncoderConfig* config) {
  const unsigned n = layerCount_ == 0 ? 1 : layerCount_;
  if (n > 4 || !config) return false;
  const Pattern& p = kPatterns[n - 1];
  period_ = p.period;
  flagPatternLength_ = p.period;
  for (unsigned i = 0; i < 16; ++i) {
    layerIds_[i] = i < p.period ? p.ids[i] : 0;
    syncMarks_[i] = i < p.period ? p.sync[i] : 0;
    refSelMarks_[i] = i < p.period ? p.refSel[i] : 0;
    flagPattern_[i] = i < p.period ? p.flags[i] : 0;
  }
  vpx_codec_enc_cfg_t& c = config->vpx;
  c.ts_number_layers = n;
  c.ts_periodicity = p.period;
  for (unsigned i = 0; i < VPX_TS_MAX_PERIODICITY; ++i) c.ts_layer_id[i] = i < p.period ? p.ids[i] : 0;
  for (unsigned i = 0; i < VPX_TS_MAX_LAYERS; ++i) {
    c.ts_rate_decimator[i] = i < n ? p.decimators[i] : 0;
    c.ts_target_bitrate[i] = 0;
  }
  // The normal split is worked in double precision; the improved and four-layer splits in
  // single precision.
  switch (n) {
    case 1: break;
    case 2:
      c.ts_target_bitrate[0] = improved_ ? unsigned(float(b) * 0.7f) : unsigned(double(b) * 0.6);
      break;
    case 3:
      c.ts_target_bitrate[0] = improved_ ? unsigned(float(b) * 0.6f) : unsigned(double(b) * 0.4);
      c.ts_target_bitrate[1] = improved_ ? unsigned(float(b) * 0.8f) : unsigned(double(b) * 0.6);
      break;
    case 4:
      c.ts_target_bitrate[0] = unsigned(float(b) * 0.25f);
      c.ts_target_bitrate[1] = unsigned(float(b) * 0.4f);
      c.ts_target_bitrate[2] = unsigned(float(b) * 0.6f);
      break;
  }
  c.ts_target_bitrate[n - 1] = b;
  if (improved_ && n >= 2) setLayerQp(b, config, n == 2 ? kLayerQp2 : n == 3 ? kLayerQp3 : kLayerQp4);
  return true;
}

void TemporalLayers::setLayerQp(unsigned b, Vp8EncoderConfig* config, const LayerQpRow (*table)[2]) {
  if (!config || !table) return;
  for (unsigned i = 0; i < layerCount_ && i < 4; ++i) {
    const LayerQpRow& row = b >= table[i][1].threshold ? table[i][1] : table[i][0];
    config->ts_min_quantizer[i] = row.minQp;
    config->ts_max_quantizer[i] = row.maxQp;
  }
}

bool TemporalLayers::isReferenceSelectionFrame() const {
  // Before a pattern is set up every frame counts as a base frame.
  if (period_ == 0) return true;
  return refSelMarks_[position_ % period_] != 0;
}

int TemporalLayers::currentLayerId() const { return period_ == 0 ? 0 : int(layerIds_[position_ % period_]); }

// The base-layer index moves once per base frame: repeated calls with the same timestamp get the
// same value, and higher layers carry the index of the base frame before them. Without layering
// both numbers are -1.
LayerInfo TemporalLayers::getLayerInfo(uint32_t timestamp) {
  if (layerCount_ <= 1 || period_ <= 1) return {-1, -1, false};
  const unsigned p = position_ % period_;
  const int tid = int(layerIds_[p]);
  if (tid == 0 && timestamp != lastTl0Timestamp_) {
    ++tl0PicIdx_;
    lastTl0Timestamp_ = timestamp;
  }
  return {tl0PicIdx_, tid, syncMarks_[p] != 0};
}

void TemporalLayers::setLayerCount(unsigned n) {
  layerCount_ = n == 0 ? 1 : n;
  // The next step gives 256 or, if the counter wraps at 8 bits, 0; both are multiples of the
  // periods 1, 2, 4 and 8, so the pattern starts at its first slot.
  position_ = 255;
}

void TemporalLayers::onFrameDropped(bool dropped) {
  // Steps back so the next frame takes the slot of the dropped one; otherwise a lost base frame
  // would leave a gap in the pattern.
  if (dropped) --position_;
}

// ---- FpsLimiter

FpsLimiter::FpsLimiter() { std::snprintf(tag_, sizeof tag_, "fpsLmt%p", static_cast<void*>(this)); }

void FpsLimiter::setFpsLimit(double fps) {
  fpsLimit_ = fps <= 0 ? 30 : fps;
  minDuration_ = uint64_t(clockFreq_ / fpsLimit_);
}

void FpsLimiter::reset() {
  skipCount_ = 0;
  recalculated_ = false;
  framesSinceRecalc_ = 0;
  firstFrameTimestamp_ = 0;
  windowStartFrame_ = 0;
  const unsigned limit = unsigned(fpsLimit_);
  // A first guess for input near 30 fps, replaced once a rate of 33 or more is measured: a limit
  // of 15 allows 1 skip in a row, 10 allows 2 and 30 none.
  maxConsecutiveSkips_ = limit ? uint8_t(29 / limit) : 0;
}

bool FpsLimiter::SkipThisFrame(uint64_t t, uint64_t avg) {
  ++framesSinceRecalc_;
  PJ_LOG(6, (tag_,
             "SkipThisFrame state: m_fpsLimit=%2.2f m_clockFreq=%u m_maxConsecutiveFramesToSkip=%hu m_skipCount=%hu "
             "m_maxSkipFramesRecalculated=%d m_totalFramesSinceRecalc=%u m_firstFrameTimestamp=%llu "
             "m_minDuration=%llu timestamp=%llu avgDuration=%llu",
             fpsLimit_, clockFreq_, (unsigned short)maxConsecutiveSkips_, (unsigned short)skipCount_,
             int(recalculated_), unsigned(framesSinceRecalc_), (unsigned long long)firstFrameTimestamp_,
             (unsigned long long)minDuration_, (unsigned long long)t, (unsigned long long)avg));
  if (firstFrameTimestamp_ == 0 || framesSinceRecalc_ == recalcPeriod_ - firstWindow_) {
    firstFrameTimestamp_ = t;
    windowStartFrame_ = framesSinceRecalc_;
  }
  if (avg < minDuration_) {
    if (skipCount_ < maxConsecutiveSkips_) {
      ++skipCount_;
      PJ_LOG(6, (tag_,
                 "Skipping this frame because measured FPS is too high. avgDuration=%llu m_minDuration=%llu "
                 "m_skipCount=%hu m_maxConsecutiveFramesToSkip=%hu timestamp=%llu m_fpsLimit=%2.2f",
                 (unsigned long long)avg, (unsigned long long)minDuration_, (unsigned short)skipCount_,
                 (unsigned short)maxConsecutiveSkips_, (unsigned long long)t, fpsLimit_));
      recalculate(t);
      return true;
    }
    if (skipCount_ != 0)
      PJ_LOG(6, (tag_, "duration below min, but we've already skipped %hu frames in a row, so NOT skipping this one.",
                 (unsigned short)skipCount_));
  }
  skipCount_ = 0;
  recalculate(t);
  return false;
}

void FpsLimiter::recalculate(uint64_t t) {
  const bool due = (!recalculated_ && framesSinceRecalc_ == firstWindow_) ||
                   (recalculated_ && framesSinceRecalc_ % recalcPeriod_ == 0);
  if (!due) return;
  const double elapsed = double(t - firstFrameTimestamp_) / clockFreq_;
  // The rate is the frame intervals seen since the window's first timestamp over the time
  // they took; counting the first frame too would read a 60 fps camera as 61.4 fps.
  const unsigned intervals = framesSinceRecalc_ - windowStartFrame_;
  if (elapsed > 0 && intervals > 0) {
    const double measured = intervals / elapsed;
    const unsigned limit = unsigned(fpsLimit_) & 0xFF;
    if (measured >= 33 && limit != 0) {
      // While the input is too fast, up to this many frames are skipped before one passes. At 60
      // fps and a limit of 15, 59 / 15 gives 3, so one in four passes; without the minus one it
      // would be 4, and only 12 fps would remain.
      maxConsecutiveSkips_ = uint8_t((measured - 1) / limit);
      PJ_LOG(6, (tag_,
                 "Adjusting m_maxConsecutiveFramesToSkip to %hu. MeasuredFPS=%f, FPS limit=%u, elapsedSecs=%f, "
                 "m_totalFramesSinceRecalc=%u",
                 (unsigned short)maxConsecutiveSkips_, measured, limit, elapsed, unsigned(framesSinceRecalc_)));
    }
  }
  recalculated_ = true;
  framesSinceRecalc_ = 0;
}

void FrameTiming::reset(unsigned window, int fps) {
  pts_ = lastInputTs_ = avgDuration_ = 0;
  durations_.setWindow(window);
  limiter_.setFpsLimit(fps > 0 ? double(fps) : 30.0);
  limiter_.reset();
}

bool FrameTiming::admit(uint64_t ts90, int fps, bool useLimiter) {
  uint64_t sample;
  if (avgDuration_ != 0 || durations_.count() != 0) {
    pts_ += avgDuration_;
    sample = ts90 - lastInputTs_;
  } else {
    // No average yet, so the nominal duration is used: 30 fps gives 3000, and pts_ starts one
    // frame before ts90, but not below 0.
    sample = 90000 / uint64_t(fps > 0 ? fps : 30);
    pts_ = ts90 >= sample ? ts90 - sample : 0;
  }
  avgDuration_ = durations_.addSample(sample);
  if (useLimiter && limiter_.SkipThisFrame(ts90, avgDuration_)) {
    durations_.removeSample();
    // Once an average exists, pts_ has already moved on for this frame, and a zero here keeps the
    // next call from adding it again. lastInputTs_ stays at the last admitted frame, so the next
    // sample spans the gap.
    avgDuration_ = 0;
    return false;
  }
  lastInputTs_ = ts90;
  return true;
}
